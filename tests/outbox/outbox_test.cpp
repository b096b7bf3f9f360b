// The outbox's rules one at a time, on the record in the Data folder and a site the test scripts.

#include "brain/outbox.hpp"

#include "core/user_data.hpp"
#include "utils/outcome.hpp"
#include "utils/store_kit.hpp"
#include "vidkit/exceptions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/outbox_fakes.hpp"
#include "support/run_coroutine.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace mirawen::brain {
namespace {

using test::run_coroutine;
using test::ScriptedOutbox;
using Write = test::ScriptedOutboxSite::Write;
using How = PostOutcome::How;

constexpr std::int64_t kTalker = 4242;
const Destination kToTalker = ToTalker{kTalker};
const Destination kToThread = ToThread{500, ReplyPlace{801, 801}};
const Destination kToVideo = ToVideo{"BV1xx411c7mD"};

// The record's clock, fixed and moved by the test.
class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override { set_clock(); }
  void TearDown() override { utils::detail::set_now_for_tests(nullptr); }
  void set_clock() {
    utils::detail::set_now_for_tests([this] {
      return utils::TimePoint(std::chrono::duration_cast<utils::TimePoint::duration>(std::chrono::duration<double>(now)));
    });
  }
  ItemView look(const std::string& key) { return WorkItems(core::DATA_DIR()).look(key); }

  double now = 1.8e9;
};

// ---- one post ------------------------------------------------------------------------------------

TEST_F(OutboxTest, APostEndsItsItemByWhatBecameOfTheWrite) {
  struct Row {
    const char* name;
    Destination to;
    std::optional<Write> write;  // none: the read before the write fails
    bool look_shows_it;
    SendFate fate;
    How how;
    ItemState after;
    int attempts;
  };
  const Row rows[] = {
      {"accepted", kToTalker, Write::kAccepted, false, SendFate::kSent, How::kThisTry, ItemState::kAnswered, 0},
      {"refused", kToTalker, Write::kRefused, false, SendFate::kNotSent, How::kThisTry, ItemState::kFailed, 1},
      {"the comment is gone", kToThread, Write::kGone, false, SendFate::kNotSent, How::kThisTry, ItemState::kGivenUp, 0},
      {"no connection", kToTalker, Write::kNeverLeft, false, SendFate::kNotSent, How::kThisTry, ItemState::kFailed, 1},
      {"the read before the write fails", kToVideo, std::nullopt, false, SendFate::kNotSent, How::kThisTry,
       ItemState::kFailed, 1},
      {"the answer lost, the text found", kToThread, Write::kLostAfter, true, SendFate::kSent, How::kFound,
       ItemState::kAnswered, 0},
      {"the answer lost, the text not shown yet", kToTalker, Write::kLostAfter, false, SendFate::kUnknown, How::kThisTry,
       ItemState::kSending, 0},
      {"the answer of a bullet comment lost", kToVideo, Write::kLostBefore, false, SendFate::kUnknown, How::kThisTry,
       ItemState::kUnknown, 0},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string key = WorkItems::post_key("post", std::to_string(++n));
    ScriptedOutbox box;
    box.site->prepare_fails = !row.write;
    if (row.write) box.site->writes = {*row.write};
    if (row.look_shows_it) box.site->seen = {{"你好", now, "9"}};
    Held held = test::hold(box, key, "test");
    const PostOutcome out = run_coroutine(box.outbox->post(held, row.to, "你好"));
    EXPECT_EQ(out.fate, row.fate);
    EXPECT_EQ(out.how, row.how);
    EXPECT_FALSE(held.holding());
    const ItemView item = look(key);
    EXPECT_EQ(item.state, row.after);
    EXPECT_EQ(item.attempts, row.attempts);
    EXPECT_EQ(out.item.state, row.after);
    EXPECT_EQ(box.site->began, row.write ? 1 : 0);
    // What is left sending has no owner: whoever comes next settles it.
    if (row.after == ItemState::kSending) {
      ScriptedOutbox next;
      EXPECT_EQ(run_coroutine(next.outbox->take(key, "next")).result, Taken::Result::kPending);
    }
  }
}

// What a record keeps and an outcome says of a failure is the user's words, never a library's text.
TEST_F(OutboxTest, AFailureIsRecordedAndToldInTheUsersWords) {
  const std::string key = WorkItems::post_key("post", "words");
  ScriptedOutbox box;
  Held held = test::hold(box, key, "test");
  const std::string lost = "评论回复发送失败: curl: (52) Empty reply from server";
  (void)held.failed(lost);
  const std::string words = "评论回复发送失败: 连接被中途断开，请检查网络和代理设置后重试";
  EXPECT_EQ(look(key).reason, words);
  EXPECT_EQ(utils::Outcome::failed(lost).message, words);
}

// ---- the look after a lost answer ------------------------------------------------------------------

TEST_F(OutboxTest, ALookCountsOnlyTheItemsOwnTextAfterItsMarkAndTellsAbsenceOnlyAfterTheWindow) {
  struct Row {
    const char* name;
    double stamp;  // of the text the look shows, from the item's mark
    const char* text;
    bool held_by_another;
    double looked_after;  // seconds after the mark
    Taken::Result result;
    ItemState after;
  };
  const double margin = Outbox::kClockMarginSeconds;
  const double window = Outbox::kSettleWindowSeconds;
  const Row rows[] = {
      {"its text, stamped after the mark", 3, "你好", false, 10, Taken::Result::kClosed, ItemState::kAnswered},
      {"its text, the site's clock behind", -margin / 2, "你好", false, 10, Taken::Result::kClosed, ItemState::kAnswered},
      {"an identical older text", -margin - 60, "你好", false, window + 1, Taken::Result::kHeld, ItemState::kClaimed},
      {"an identical text of another item", 3, "你好", true, window + 1, Taken::Result::kHeld, ItemState::kClaimed},
      {"another text", 3, "再见", false, window + 1, Taken::Result::kHeld, ItemState::kClaimed},
      {"nothing yet, inside the window", 3, "再见", false, window - 1, Taken::Result::kPending, ItemState::kSending},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row talks to a talker of its own.
    const std::string key = WorkItems::post_key("left", std::to_string(++n));
    const Destination to = ToTalker{kTalker + n};
    const double mark = now;
    test::leave_sending(key, to, "你好");
    if (row.held_by_another) {
      // Another item to the same talker was answered by that text, whose id the site gave as "7".
      ASSERT_TRUE(utils::SharedDocument::open(core::DATA_DIR() / WORK_ITEMS_FILE_NAME)->update([&](Json& doc) {
        doc["items"]["share:" + std::to_string(n)] = {
            {"state", "answered"}, {"sent_to", destination_json(to)}, {"site_id", "7"}, {"updated", now}};
        return true;
      }));
    }
    now = mark + row.looked_after;
    ScriptedOutbox taker;
    taker.site->seen = {{row.text, mark + row.stamp, "7"}};
    Taken taken = run_coroutine(taker.outbox->take(key, "taker"));
    EXPECT_EQ(taken.result, row.result);
    EXPECT_EQ(look(key).state, row.after);
    if (row.result == Taken::Result::kHeld) {
      // Not there: that try counted, and the taker holds the item for a new one.
      EXPECT_EQ(look(key).attempts, 1);
      EXPECT_EQ(taken.left_text, "你好");
    }
    now = mark;
  }
}

TEST_F(OutboxTest, ATextFoundAfterALostAnswerIsHeldByItsItemAlone) {
  // Two items to one talker with the same text: the first one's answer is lost and the text lands;
  // the second is posted once the first is settled. A look for a third, left sending, finds both
  // held by their items.
  ScriptedOutbox box;
  box.site->writes = {Write::kLostAfter};
  box.site->seen = {{"好的", now, "1"}};
  Held first = test::hold(box, "post:a", "test");
  EXPECT_EQ(run_coroutine(box.outbox->post(first, kToTalker, "好的")).how, How::kFound);
  box.site->writes = {Write::kAccepted};
  Held second = test::hold(box, "post:b", "test");
  EXPECT_EQ(run_coroutine(box.outbox->post(second, kToTalker, "好的")).how, How::kThisTry);

  const double mark = now;
  test::leave_sending("post:c", kToTalker, "好的");
  now = mark + Outbox::kSettleWindowSeconds + 1;
  ScriptedOutbox taker;
  taker.site->seen = {{"好的", mark, "1"}, {"好的", mark, "2"}};
  EXPECT_EQ(run_coroutine(taker.outbox->take("post:c", "taker")).result, Taken::Result::kHeld);
}

// ---- a conversation's order ---------------------------------------------------------------------------

WorkItems::ClaimOptions message(std::int64_t seq) {
  WorkItems::ClaimOptions options;
  options.talker_id = kTalker;
  options.seq = seq;
  options.incoming = "问题 " + std::to_string(seq);
  return options;
}

TEST_F(OutboxTest, ATalkersMessageIsNeverAnsweredOnceANewerOneWas) {
  // A slower channel holds an older message all along.
  ScriptedOutbox other;
  other.site->writes = {Write::kAccepted};
  Held slow = test::hold(other, WorkItems::message_key("8"), "private_message", message(8));
  ScriptedOutbox box;
  box.site->writes = {Write::kAccepted, Write::kAccepted};
  // The older message was taken up and its try failed; the newer one is answered.
  (void)test::hold(box, WorkItems::message_key("10"), "private_message", message(10)).failed("模型无法调用");
  Held newer = test::hold(box, WorkItems::message_key("11"), "private_message", message(11));
  EXPECT_TRUE(run_coroutine(box.outbox->post(newer, kToTalker, "回复 11")).sent());
  EXPECT_EQ(look(WorkItems::message_key("10")).state, ItemState::kHandled);
  EXPECT_EQ(look(WorkItems::message_key("10")).outcome, "superseded");

  // Taken up once the newer one was answered, or held all along: nothing is posted for it.
  EXPECT_EQ(run_coroutine(box.outbox->take(WorkItems::message_key("9"), "private_message", message(9))).result,
            Taken::Result::kClosed);
  EXPECT_EQ(look(WorkItems::message_key("9")).outcome, "superseded");
  const PostOutcome late = run_coroutine(other.outbox->post(slow, kToTalker, "回复 8"));
  EXPECT_EQ(late.how, How::kSuperseded);
  EXPECT_EQ(other.site->began, 0);
  EXPECT_EQ(box.site->stored, (std::vector<std::string>{"回复 11"}));
}

TEST_F(OutboxTest, AConversationHoldsOneUnsettledTextAtATime) {
  test::leave_sending(WorkItems::message_key("20"), kToTalker, "回复 20", message(20));
  ScriptedOutbox box;
  box.site->writes = {Write::kAccepted};
  // Another text to the talker waits, and so does the talker's older message; another talker is free.
  Held share = test::hold(box, "share:BV1", "test");
  EXPECT_EQ(run_coroutine(box.outbox->post(share, kToTalker, "分享")).how, How::kDeferred);
  Held older = test::hold(box, WorkItems::message_key("19"), "private_message", message(19));
  EXPECT_EQ(run_coroutine(box.outbox->post(older, kToTalker, "回复 19")).how, How::kDeferred);
  Held elsewhere = test::hold(box, "share:BV2", "test");
  EXPECT_TRUE(run_coroutine(box.outbox->post(elsewhere, ToTalker{kTalker + 1}, "分享")).sent());
  // Nothing was counted for the waiting ones.
  EXPECT_EQ(look("share:BV1").attempts, 0);
  EXPECT_EQ(box.site->began, 1);
}

// ---- what processes left ---------------------------------------------------------------------------

TEST_F(OutboxTest, SettlingEndsWhatEndedProcessesLeftEachByItsOwnLook) {
  // Two texts to two talkers left sending, a claim of a process that has ended, and a talker's open
  // message behind a newer answered one.
  test::leave_sending(WorkItems::message_key("30"), kToTalker, "回复 30", message(30));
  test::leave_sending("chat:5", ToTalker{5}, "你好呀");
  ASSERT_TRUE(utils::SharedDocument::open(core::DATA_DIR() / WORK_ITEMS_FILE_NAME)->update([](Json& doc) {
    doc["items"]["comment:7"] = {{"state", "claimed"},
                                 {"attempts", 0},
                                 {"updated", 1.8e9},
                                 {"owner", {{"pid", 999999999}, {"start", "1"}, {"holder", "1"}, {"at", 1.8e9}}}};
    return true;
  }));
  {
    ScriptedOutbox box;
    box.site->writes = {Write::kAccepted};
    (void)test::hold(box, WorkItems::message_key("28"), "private_message", message(28)).failed("模型无法调用");
  }
  now += Outbox::kSettleWindowSeconds + 1;
  ScriptedOutbox settler;
  // The look at the first talker shows its reply; the second talker's shows nothing.
  settler.site->seen = {{"回复 30", now - Outbox::kSettleWindowSeconds, "5"}};
  (void)run_coroutine(settler.outbox->settle_left());
  EXPECT_EQ(look(WorkItems::message_key("30")).state, ItemState::kAnswered);
  EXPECT_EQ(look(WorkItems::message_key("28")).outcome, "superseded");
  EXPECT_EQ(look("chat:5").state, ItemState::kFailed);
  EXPECT_EQ(look("comment:7").state, ItemState::kFailed);
  EXPECT_EQ(look("comment:7").attempts, 1);
}

TEST_F(OutboxTest, TheTrimNeverDropsATextThatIsSending) {
  test::leave_sending("chat:6", ToTalker{6}, "你好呀");
  // A month and more later, with the record over its limit, the text is still there to be settled.
  ASSERT_TRUE(utils::SharedDocument::open(core::DATA_DIR() / WORK_ITEMS_FILE_NAME)->update([&](Json& doc) {
    for (std::size_t i = 0; i <= WorkItems::kEntryLimit; ++i) {
      doc["items"]["comment:" + std::to_string(i)] = {{"state", "answered"}, {"updated", now}};
    }
    return true;
  }));
  now += WorkItems::kOpenKeptSeconds + 86400;
  ScriptedOutbox box;
  (void)run_coroutine(box.outbox->take("comment:x", "test"));
  EXPECT_EQ(look("chat:6").state, ItemState::kSending);
}

TEST_F(OutboxTest, AgainPostsWhatIsKnownButNeverWhatMayBeOnTheSite) {
  struct Row {
    const char* name;
    Destination to;
    Write first;
    bool posted_again;
  };
  const Row rows[] = {
      {"sent", kToVideo, Write::kAccepted, true},
      {"refused three times", kToVideo, Write::kRefused, true},
      {"its answer lost", kToVideo, Write::kLostBefore, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string key = WorkItems::post_key("manual", std::to_string(++n));
    ScriptedOutbox box;
    const int tries = row.first == Write::kRefused ? 3 : 1;
    for (int i = 0; i < tries; ++i) {
      box.site->writes = {row.first};
      (void)run_coroutine(box.outbox->post_once(key, row.to, "弹幕", Outbox::Once{"manual", true}));
    }
    box.site->writes = {Write::kAccepted};
    const PostOutcome again = run_coroutine(box.outbox->post_once(key, row.to, "弹幕", Outbox::Once{"manual", true}));
    EXPECT_EQ(again.sent() && again.how == How::kThisTry, row.posted_again);
    EXPECT_EQ(box.site->began, tries + (row.posted_again ? 1 : 0));
  }
}

// ---- what the user reads ----------------------------------------------------------------------------

TEST(OutboxWords, AnItemClosedEarlierIsSaidAsWhatItIsNeverAsANewConfirmation) {
  struct Row {
    SendFate fate;
    How how;
    ItemState after;
    const char* words;
  };
  const Row rows[] = {
      {SendFate::kSent, How::kThisTry, ItemState::kAnswered, "私信已发出，B 站已确认"},
      {SendFate::kSent, How::kFound, ItemState::kAnswered, "私信已发出：B 站的答复丢失，已在站上找到这条内容"},
      {SendFate::kSent, How::kEarlier, ItemState::kAnswered, "私信此前已发出，未重复发送"},
      {SendFate::kNotSent, How::kThisTry, ItemState::kFailed, "私信发送失败: 内容不合规"},
      {SendFate::kNotSent, How::kEarlier, ItemState::kGivenUp, "私信未发送: 内容不合规"},
      {SendFate::kNotSent, How::kSuperseded, ItemState::kHandled, "私信未发送: 对方之后的消息已经回复"},
      {SendFate::kUnknown, How::kThisTry, ItemState::kSending, "私信发送结果未知: 内容不合规；将在站上确认，确认前不会重发"},
      {SendFate::kUnknown, How::kThisTry, ItemState::kUnknown, "私信发送结果未知: 内容不合规；为免重复不再发送"},
      {SendFate::kUnknown, How::kEarlier, ItemState::kSending, "私信发送结果未知: 内容不合规；为免重复不再发送"},
  };
  for (const Row& row : rows) {
    PostOutcome out;
    out.fate = row.fate;
    out.how = row.how;
    out.reason = "内容不合规";
    out.item.state = row.after;
    EXPECT_EQ(outcome_words(out, "私信"), row.words);
  }
}

// ---- the site's answers -------------------------------------------------------------------------------

// Only the site's own refusal proves a write was not carried out; whatever else stopped it leaves
// its fate to a look.
TEST(SendFailure, OnlyTheSitesRefusalOrARequestThatNeverLeftIsNotSent) {
  struct Row {
    const char* name;
    std::shared_ptr<std::exception> error;
    SendFate fate;
  };
  const Json rate_limit = Json::parse(R"({"code": -799, "message": "请求过于频繁，请稍后再试"})");
  const Json without_code = Json::parse(R"({"message": "0", "data": null})");
  const Row rows[] = {
      {"the rate limit", std::make_shared<vidkit::ResponseCodeException>(-799, "请求过于频繁", rate_limit),
       SendFate::kNotSent},
      {"an answer without a code",
       std::make_shared<vidkit::ResponseCodeException>(-1, "API 返回数据未含 code 字段", without_code), SendFate::kUnknown},
      {"a refusal without the answer", std::make_shared<vidkit::ResponseCodeException>(-799, "请求过于频繁"),
       SendFate::kUnknown},
      {"a server error", std::make_shared<vidkit::NetworkException>(502, "Bad Gateway"), SendFate::kUnknown},
      {"no session cookie", std::make_shared<vidkit::CredentialNoSessdataException>(), SendFate::kNotSent},
  };
  for (const Row& row : rows) EXPECT_EQ(vidkit::send_failure(*row.error).fate, row.fate) << row.name;
}

}  // namespace
}  // namespace mirawen::brain
