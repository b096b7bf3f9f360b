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
    if (row.look_shows_it) box.site->seen = {{"你好", now, "9", 1}};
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

TEST_F(OutboxTest, ALookCountsOnlyTheItemsOwnTextPlacedAfterItsMarkAndTellsAbsenceOnlyAfterTheWindow) {
  // The newest text of the conversation when the item was marked is number 10; a talker's message the
  // item answers is number 8.
  constexpr std::int64_t kNewest = 10;
  constexpr std::int64_t kAnswered = 8;
  struct Row {
    const char* name;
    bool answers_a_message;
    SeenText seen;         // its stamp from the item's mark
    bool held_by_another;  // another item was answered by the text "7"
    double looked_after;   // seconds after the mark
    Taken::Result result;
    ItemState after;
    const char* outcome;
  };
  const double window = Outbox::kSettleWindowSeconds;
  const Row rows[] = {
      {"its text, after the mark", false, {"你好", 3, "7", 11}, false, 10, Taken::Result::kClosed, ItemState::kAnswered, ""},
      {"its text, the site's clock an hour behind", false, {"你好", -3600, "7", 11}, false, 10, Taken::Result::kClosed,
       ItemState::kAnswered, ""},
      {"an identical text written before the mark", false, {"你好", 3, "7", kNewest}, false, window + 1,
       Taken::Result::kHeld, ItemState::kClaimed, ""},
      {"an identical text of another item", false, {"你好", 3, "7", 11}, true, window + 1, Taken::Result::kHeld,
       ItemState::kClaimed, ""},
      {"another text", false, {"再见", 3, "7", 11}, false, window + 1, Taken::Result::kHeld, ItemState::kClaimed, ""},
      {"another text, written by hand after the talker's message", true, {"再见", -30, "7", kAnswered + 1}, false,
       window + 1, Taken::Result::kClosed, ItemState::kHandled, "answered_by_hand"},
      {"another text, written by hand before the talker's message", true, {"再见", -30, "7", kAnswered - 1}, false,
       window + 1, Taken::Result::kHeld, ItemState::kClaimed, ""},
      {"another text, written by hand, inside the window", true, {"再见", 3, "7", 11}, false, window - 1,
       Taken::Result::kPending, ItemState::kSending, ""},
      {"nothing yet, inside the window", false, {"再见", 3, "7", 11}, false, window - 1, Taken::Result::kPending,
       ItemState::kSending, ""},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row talks to a talker of its own.
    ++n;
    const std::int64_t talker = kTalker + n;
    const Destination to = ToTalker{talker};
    WorkItems::ClaimOptions options;
    std::string key = WorkItems::post_key("left", std::to_string(n));
    if (row.answers_a_message) {
      key = WorkItems::message_key(std::to_string(1000 * n + kAnswered));
      options.talker_id = talker;
      options.seq = kAnswered;
      options.incoming = "问题";
    }
    const double mark = now;
    test::leave_sending(key, to, "你好", options, kNewest);
    if (row.held_by_another) {
      ASSERT_TRUE(utils::SharedDocument::open(core::DATA_DIR() / WORK_ITEMS_FILE_NAME)->update([&](Json& doc) {
        doc["items"]["share:" + std::to_string(n)] = {
            {"state", "answered"}, {"sent_to", destination_json(to)}, {"site_id", "7"}, {"updated", now}};
        return true;
      }));
    }
    now = mark + row.looked_after;
    ScriptedOutbox taker;
    SeenText seen = row.seen;
    seen.at += mark;
    taker.site->seen = {seen};
    Taken taken = run_coroutine(taker.outbox->take(key, "taker", options));
    EXPECT_EQ(taken.result, row.result);
    EXPECT_EQ(look(key).state, row.after);
    EXPECT_EQ(look(key).outcome, row.outcome);
    if (row.result == Taken::Result::kHeld) {
      // Not there: that try counted, and the taker holds the item for a new one.
      EXPECT_EQ(look(key).attempts, 1);
      EXPECT_EQ(taken.left_text, "你好");
    }
    now = mark;
  }
}

// A text an earlier version left sending kept no place in the site's order: the site's stamp against
// its mark, less the margin for the site's clock, tells an older identical text.
TEST_F(OutboxTest, ATextAnEarlierVersionLeftSendingIsToldByTheSitesStamp) {
  struct Row {
    const char* name;
    double stamp;  // from the mark
    ItemState after;
  };
  const double margin = Outbox::kClockMarginSeconds;
  const Row rows[] = {{"stamped after the mark", 3, ItemState::kAnswered},
                      {"the site's clock behind", -margin / 2, ItemState::kAnswered},
                      {"an identical older text", -margin - 60, ItemState::kClaimed}};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string key = WorkItems::post_key("earlier", std::to_string(++n));
    const double mark = now;
    test::leave_sending(key, ToTalker{kTalker + n}, "你好");
    ASSERT_TRUE(utils::SharedDocument::open(core::DATA_DIR() / WORK_ITEMS_FILE_NAME)->update([&](Json& doc) {
      doc["items"][key].erase("after");
      return true;
    }));
    now = mark + Outbox::kSettleWindowSeconds + 1;
    ScriptedOutbox taker;
    taker.site->seen = {{"你好", mark + row.stamp, "7"}};
    const Taken taken = run_coroutine(taker.outbox->take(key, "taker"));
    EXPECT_EQ(look(key).state, row.after);
    now = mark;
  }
}

TEST_F(OutboxTest, ATextFoundAfterALostAnswerIsHeldByItsItemAlone) {
  // Two items to one talker with the same text: the first one's answer is lost and the text lands;
  // the second is posted once the first is settled. A look for a third, left sending, finds both
  // held by their items.
  ScriptedOutbox box;
  box.site->writes = {Write::kLostAfter};
  box.site->seen = {{"好的", now, "1", 1}};
  Held first = test::hold(box, "post:a", "test");
  EXPECT_EQ(run_coroutine(box.outbox->post(first, kToTalker, "好的")).how, How::kFound);
  box.site->writes = {Write::kAccepted};
  Held second = test::hold(box, "post:b", "test");
  EXPECT_EQ(run_coroutine(box.outbox->post(second, kToTalker, "好的")).how, How::kThisTry);

  const double mark = now;
  test::leave_sending("post:c", kToTalker, "好的");
  now = mark + Outbox::kSettleWindowSeconds + 1;
  ScriptedOutbox taker;
  taker.site->seen = {{"好的", mark, "1", 1}, {"好的", mark, "2", 2}};
  EXPECT_EQ(run_coroutine(taker.outbox->take("post:c", "taker")).result, Taken::Result::kHeld);
}

// Every item ends within a stated time: one whose looks keep failing ends unknown at the look limit,
// and one whose comment is gone ends given up, each holding its conversation no longer.
TEST_F(OutboxTest, AnItemWhoseLookKeepsFailingEndsUnknownAtTheLimitAndFreesItsConversation) {
  const double mark = now;
  test::leave_sending("share:BV1", kToTalker, "分享");
  ScriptedOutbox box;
  box.site->looks_fail = 1000;
  now = mark + Outbox::kLookLimitSeconds - 1;
  EXPECT_EQ(run_coroutine(box.outbox->take("share:BV1", "test")).result, Taken::Result::kPending);
  EXPECT_TRUE(box.outbox->conversation_unsettled(kTalker));
  now = mark + Outbox::kLookLimitSeconds;
  (void)run_coroutine(box.outbox->settle_left());
  const ItemView item = look("share:BV1");
  EXPECT_EQ(item.state, ItemState::kUnknown);
  EXPECT_NE(item.reason.find("6 小时"), std::string::npos) << item.reason;
  EXPECT_FALSE(box.outbox->conversation_unsettled(kTalker));
  // Never posted again.
  box.site->writes = {Write::kAccepted};
  EXPECT_EQ(run_coroutine(box.outbox->post_once("share:BV1", kToTalker, "分享", Outbox::Once{"test"})).how, How::kEarlier);
  EXPECT_EQ(box.site->began, 0);

  test::leave_sending(WorkItems::comment_key(Json(801)), kToThread, "回复");
  ScriptedOutbox gone;
  gone.site->look_refused = true;
  (void)run_coroutine(gone.outbox->settle_left());
  EXPECT_EQ(look(WorkItems::comment_key(Json(801))).state, ItemState::kGivenUp);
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
  settler.site->seen = {{"回复 30", now - Outbox::kSettleWindowSeconds, "5", 31}};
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

// A look tells a text sending from another item's identical one at that place by the site's id the
// other keeps: the trim leaves that whole while the text is sending, however old it is.
TEST_F(OutboxTest, TheTrimKeepsWhatWasAnsweredWhereATextIsSending) {
  const double mark = now;
  ScriptedOutbox box;
  box.site->writes = {Write::kAccepted};
  Held first = test::hold(box, "post:a", "test");
  ASSERT_TRUE(run_coroutine(box.outbox->post(first, kToTalker, "好的")).sent());
  test::leave_sending("post:b", kToTalker, "好的");
  now = mark + WorkItems::kClosedKeptSeconds + 86400;
  ScriptedOutbox taker;
  taker.site->seen = {{"好的", mark, "1", 1}};
  EXPECT_EQ(run_coroutine(taker.outbox->take("post:b", "taker")).result, Taken::Result::kHeld);
  EXPECT_EQ(look("post:a").state, ItemState::kAnswered);
}

// "Once" outlives the trim: an ended text of the account's own accord, and an ended comment, which a
// reply notification shows again, keep their keys for good, past their age and past the entry limit
// alike, while an answered message's or bubble's entry goes.
TEST_F(OutboxTest, TheTrimKeepsTheKeyOfEveryEndedOwnTextForGood) {
  const double week = WorkItems::kClosedKeptSeconds;
  ASSERT_TRUE(utils::SharedDocument::open(core::DATA_DIR() / WORK_ITEMS_FILE_NAME)->update([&](Json& doc) {
    for (std::size_t i = 0; i <= WorkItems::kEntryLimit; ++i) {
      doc["items"]["bubble:" + std::to_string(i)] = {{"state", "answered"}, {"updated", now + static_cast<double>(i)}};
    }
    // The oldest entries of the record: three past their week, one only the oldest of the rest.
    doc["items"]["share:BV1"] = {{"state", "answered"}, {"sent_text", "分享"}, {"updated", now - week - 1}};
    doc["items"]["comment:5"] = {{"state", "answered"}, {"sent_text", "回复"}, {"updated", now - week - 1}};
    doc["items"]["message:5"] = {{"state", "answered"}, {"sent_text", "回复"}, {"updated", now - week - 1}};
    doc["items"]["danmaku:BV2"] = {{"state", "unknown"}, {"updated", now - 10}};
    return true;
  }));
  ScriptedOutbox box;
  (void)run_coroutine(box.outbox->take("comment:new", "test"));
  const Json items = utils::SharedDocument::open(core::DATA_DIR() / WORK_ITEMS_FILE_NAME)->read()["items"];
  EXPECT_FALSE(items.contains("message:5"));
  EXPECT_FALSE(items.contains("bubble:0"));
  EXPECT_TRUE(items.contains("bubble:1"));
  EXPECT_EQ(items.value("share:BV1", Json()), (Json{{"state", "answered"}, {"updated", now - week - 1}, {"ended", true}}));
  EXPECT_EQ(items.value("comment:5", Json()), (Json{{"state", "answered"}, {"updated", now - week - 1}, {"ended", true}}));
  EXPECT_EQ(items.value("danmaku:BV2", Json::object()).value("state", ""), "unknown");
  // A month later and over the limit again, the keys still say what became of their texts.
  now += WorkItems::kOpenKeptSeconds;
  box.site->writes = {Write::kAccepted, Write::kAccepted};
  EXPECT_EQ(run_coroutine(box.outbox->post_once("share:BV1", kToTalker, "分享", Outbox::Once{"test"})).how,
            How::kEarlier);
  EXPECT_EQ(run_coroutine(box.outbox->post_once("danmaku:BV2", kToVideo, "弹幕", Outbox::Once{"test"})).how,
            How::kEarlier);
  EXPECT_EQ(run_coroutine(box.outbox->take("comment:5", "comment_scan")).result, Taken::Result::kClosed);
  EXPECT_EQ(box.site->began, 0);
}

// A record in memory whose next writes fail on demand, shared by the processes of a test.
class FlakyRecord final : public RecordStore {
 public:
  Json doc = Json::object();
  int failing = 0;
  void view(const std::function<void(const Json&)>& reader) override { reader(doc); }
  bool update(const std::function<bool(Json&)>& change) override {
    Json work = doc;
    if (!change(work)) return true;
    if (failing > 0) {
      --failing;
      return false;
    }
    doc = std::move(work);
    return true;
  }
};

// A process that runs all along, at a fixed time.
RecordHost live_process(int pid) {
  return RecordHost{[] { return 1.8e9; }, Json{{"pid", pid}, {"start", "t"}}, [](const Json&) { return true; }, nullptr};
}

// The computer's clock may step between a text's mark and a look at where it went (a restart finds
// it set anew): a text a list does not show yet counts as not there only once the window has passed
// in truth, on the marking process's clock that never steps, or else on the computer's clock
// beyond the most a step can be.
TEST(OutboxClockSteps, ATextNotShownYetIsToldAbsentOnlyOnceTheWindowHasPassedInTruth) {
  const double window = Outbox::kSettleWindowSeconds;
  const double step = 2 * Outbox::kClockMarginSeconds;  // from the margin behind the site to the margin ahead
  struct Row {
    const char* name;
    bool other_process;
    double wall;    // the computer's clock at the look, from the mark
    double steady;  // the marking process's clock that never steps, from the mark
    Taken::Result result;
  };
  const Row rows[] = {
      {"the same process, the clock stepped ahead", false, step, 10, Taken::Result::kPending},
      {"the same process, past the window", false, window + 1, window + 1, Taken::Result::kHeld},
      {"another process, the clock stepped ahead", true, window + step - 1, 0, Taken::Result::kPending},
      {"another process, past the window and the step", true, window + step + 1, 0, Taken::Result::kHeld},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto store = std::make_shared<FlakyRecord>();
    auto site = std::make_shared<test::ScriptedOutboxSite>();
    double wall = 1.8e9, steady = 5000;
    bool first_runs = true;
    const auto process = [&](int pid) {
      return RecordHost{[&] { return wall; }, Json{{"pid", pid}, {"start", "t"}},
                        [&](const Json& owner) { return owner.value("pid", 0) == 1 && first_runs; },
                        [&] { return steady; }};
    };
    WorkItems first(store, process(1));
    Outbox marker(first, site);
    // Stored, its answer lost, and the list shows it late.
    site->writes = {Write::kLostAfter};
    Taken taken = run_coroutine(marker.take("share:BV1", "test"));
    ASSERT_TRUE(taken.held);
    ASSERT_TRUE(run_coroutine(marker.post(*taken.held, kToTalker, "分享")).unknown());

    wall += row.wall;
    steady += row.steady;
    first_runs = !row.other_process;
    WorkItems second(store, process(2));
    Outbox looker(row.other_process ? second : first, site);
    EXPECT_EQ(run_coroutine(looker.take("share:BV1", "test")).result, row.result);
    // Not there: that try counted, the item free for a new one.
    const ItemView item = first.look("share:BV1");
    EXPECT_EQ(item.state, row.result == Taken::Result::kPending ? ItemState::kSending : ItemState::kFailed);
    EXPECT_EQ(item.attempts, row.result == Taken::Result::kPending ? 0 : 1);
  }
}

// A failed write that ends a claim never leaves the item held by a live owner for good: the next
// write of the same process carries it, and a failed try is counted once.
TEST(OutboxRecordWrites, AnEndOfAClaimWhoseWriteFailedIsWrittenByTheProcesssNextWrite) {
  auto store = std::make_shared<FlakyRecord>();
  auto site = std::make_shared<test::ScriptedOutboxSite>();
  WorkItems mine(store, live_process(1)), other(store, live_process(2));
  Outbox box(mine, site), elsewhere(other, site);
  const auto take = [](Outbox& outbox, const std::string& key) { return run_coroutine(outbox.take(key, "test")); };

  Taken first = take(box, "comment:1");
  ASSERT_TRUE(first.held);
  store->failing = 1;
  EXPECT_FALSE(first.held->handled("no_reply"));
  EXPECT_EQ(take(elsewhere, "comment:1").result, Taken::Result::kBusy);
  // This process's next write, of any item, lets it go.
  Taken second = take(box, "comment:2");
  ASSERT_TRUE(second.held);
  const Taken after = take(elsewhere, "comment:1");
  EXPECT_EQ(after.result, Taken::Result::kClosed);
  EXPECT_EQ(after.item.outcome, "no_reply");

  store->failing = 1;
  EXPECT_FALSE(second.held->failed("模型无法调用").stored);
  EXPECT_TRUE(take(box, "comment:3").held);
  EXPECT_TRUE(take(box, "comment:4").held);
  EXPECT_EQ(other.look("comment:2").state, ItemState::kFailed);
  EXPECT_EQ(other.look("comment:2").attempts, 1);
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
      // An earlier try's text still sending is settled by a later look, and sent again if it is not there.
      {SendFate::kUnknown, How::kEarlier, ItemState::kSending, "私信发送结果未知: 内容不合规；将在站上确认，确认前不会重发"},
      {SendFate::kUnknown, How::kEarlier, ItemState::kUnknown, "私信发送结果未知: 内容不合规；为免重复不再发送"},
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
