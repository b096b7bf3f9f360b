/*
 * Checks how a learned video is shared with the owner, and the short note written for the panel's
 * test share. Most tests send one video through the service and look at three things: the returned
 * status, the messages the sender recorded and the state file. Services are made anew over the
 * same file, so limits, cooldown and earlier shares carry over through the disk and not through an
 * object. The test share part has no state file; it gives material to the note writer and checks
 * what comes back.
 */
#include "services/owner_share.hpp"

#include "core/config.hpp"
#include "core/user_data.hpp"
#include "services/_services_ai.hpp"
#include "utils/store_kit.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_model.hpp"
#include "support/read_only_dir.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"

#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace mirawen::services::owner_share_test {
namespace {

using test::run_coroutine;

constexpr const char* kBvid = "BV1Ab4y1C7dE";

// The service over a state file of its own and a configuration the test sets; the sender records
// what it was asked to send and answers `reply` (or throws when `reply` is a text).
class OwnerShareTest : public testing::Test {
 protected:
  // The settings open every gate: sharing is certain, the cooldown is zero and no generated note
  // is added. A test then closes just the gate it is about. The random seed is fixed as well.
  void SetUp() override {
    utils::detail::seed_random_for_tests(3);
    detail::reset_cooldown_for_tests();
    Json cfg = core::load_config();  // the note's model call reads the stored settings
    cfg["api"]["unified_api_key"] = "sk-test";
    cfg["api"]["unified_base_url"] = model.api_base();
    cfg["api"]["model_brain"] = "m";
    ASSERT_TRUE(core::save_config(cfg));
    settings = {{"enabled", true},       {"owner_bili_uid", "123"}, {"probability", 1},
                {"extra_message_probability", 0}, {"cooldown_minutes", 0}};
  }
  // The replaced clock is global, so a frozen time would reach into later tests if it stayed.
  void TearDown() override { utils::detail::set_now_for_tests(nullptr); }

  // The settings are read through the fixture when the service asks for them, so a test may change
  // them after making the service. The service must not outlive the fixture.
  OwnerShareService service() {
    return OwnerShareService(dir / "owner_share_state.json", [this] {
      return Json{{"owner_share", settings}};
    });
  }

  // Records the message before it answers or throws, so sent also holds the attempts that failed.
  OwnerShareSender sender() {
    return [this](std::int64_t receiver, std::string text) -> awaitable<Json> {
      sent.emplace_back(receiver, text);
      if (reply.is_string()) throw std::runtime_error(reply.get<std::string>());
      co_return reply;
    };
  }

  // The service is a named local because the coroutine works on it; run_coroutine finishes before
  // it goes out of scope.
  Json share(const std::string& bvid = kBvid, double score = 8.0, const std::string& url = "") {
    auto s = service();
    return run_coroutine(s.share_learned_video(sender(), bvid, "好视频", url, score, "主题", "分析"));
  }

  test::ScopedEnv key{"BILI_AI_API_KEY", std::nullopt}, base{"BILI_AI_BASE_URL", std::nullopt};
  test::ScopedEnv brain{"BILI_AI_MODEL_BRAIN", std::nullopt};
  test::TempDir dir;
  test::FakeModel model;
  Json settings;
  // An empty object, with neither a refusal nor a queue mark, counts as sent.
  Json reply = Json::object();
  std::vector<std::pair<std::int64_t, std::string>> sent;
};

TEST_F(OwnerShareTest, OwnerIdMustBeDigitsAndNotZero) {
  struct Case {
    const char* owner;
    // A null pointer marks the owner id that must be accepted; its blanks are trimmed off and 123
    // is used as the receiver.
    const char* skip;
  } cases[] = {{"00", "未设置有效的主人 B 站 UID"}, {"12a", "未设置有效的主人 B 站 UID"}, {"", "未设置有效的主人 B 站 UID"}, {" 123 ", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner);
    settings["owner_bili_uid"] = c.owner;
    sent.clear();
    const Json out = share();
    if (c.skip) {
      EXPECT_EQ(out, Json({{"status", "skipped"}, {"reason", c.skip}}));
      EXPECT_TRUE(sent.empty());
    } else {
      EXPECT_EQ(out["status"], "sent") << out;
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].first, 123);
    }
  }
}

TEST_F(OwnerShareTest, ChanceZeroNeverSharesAndOneAlwaysDoes) {
  for (double chance : {0.0, 1.0}) {
    SCOPED_TRACE(chance);
    settings["probability"] = chance;
    int shared = 0;
    // Forty seeds give forty different draws. The video is the same each time, so with the old
    // state left in place it would be refused as already shared after the first success.
    for (int seed = 0; seed < 40; ++seed) {
      utils::detail::seed_random_for_tests(seed);
      const Json out = share();
      if (out["status"] == "sent") ++shared;
      else EXPECT_EQ(out["reason"], "概率检定未触发");
      // Start each draw from an empty state so only the chance decides.
      std::filesystem::remove(dir / "owner_share_state.json");
    }
    EXPECT_EQ(shared, chance == 0.0 ? 0 : 40);
  }
}

TEST_F(OwnerShareTest, DailyLimitSettingIsClampedOrDefaulted) {
  struct Case {
    Json stored;
    // Numbers are held between 1 and 50, so 0 gives 1 and 99 gives 50. Digits in a text are read
    // as a number, and what cannot be read gives the default of 3.
    int limit;
  } cases[] = {{0, 1}, {"abc", 3}, {99, 50}, {"4", 4}, {nullptr, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    settings["daily_limit"] = c.stored;
    EXPECT_EQ(service().status()["daily_limit"], c.limit);
  }
  // The stored 0 works as 1, so the second share is refused. It uses another video id, so that the
  // limit and not the repeated video is the reason.
  settings["daily_limit"] = 0;
  EXPECT_EQ(share("BV1Ab4y1C7d1")["status"], "sent");
  EXPECT_EQ(share("BV1Ab4y1C7d2"), Json({{"status", "skipped"}, {"reason", "今日分享已达上限"}}));
}

TEST_F(OwnerShareTest, TheNextShareWaitsForTheWholeCooldown) {
  settings["cooldown_minutes"] = 30;
  const auto start = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours{4};
  // Freezes the clock at t until the next call; TearDown takes it off again.
  const auto at = [](utils::TimePoint t) { utils::detail::set_now_for_tests([t] { return t; }); };
  at(start);
  ASSERT_EQ(share("BV1Ab4y1C7d1")["status"], "sent");
  // One second short of the 30 minutes is still too early, and exactly 30 minutes is enough. The
  // same video goes out then, so a skipped attempt does not mark it as shared.
  at(start + std::chrono::minutes{30} - std::chrono::seconds{1});
  EXPECT_EQ(share("BV1Ab4y1C7d2"), Json({{"status", "skipped"}, {"reason", "仍在分享冷却时间内"}}));
  at(start + std::chrono::minutes{30});
  EXPECT_EQ(share("BV1Ab4y1C7d2")["status"], "sent");
  // A last share time that does not parse holds nothing back.
  Json state = Json::parse(test::read_file(dir / "owner_share_state.json"));
  // The clock still stands at the moment of the last share, so a readable time here would hold the
  // next one back.
  state["last_sent_at"] = "昨天";
  test::write_file(dir / "owner_share_state.json", state.dump());
  EXPECT_EQ(share("BV1Ab4y1C7d3")["status"], "sent");
}

TEST_F(OwnerShareTest, QueuedSharesCountAndRefusedOnesDoNot) {
  reply = {{"queued", true}};
  EXPECT_EQ(share("BV1Ab4y1C7d1")["status"], "queued");
  // A refusal comes back as an answer and its code becomes the reason, as text. The next case
  // throws instead, and there the exception's message is the reason.
  reply = {{"sent", false}, {"code", 21047}};
  EXPECT_EQ(share("BV1Ab4y1C7d2"), Json({{"status", "failed"}, {"reason", "21047"}}));
  reply = "连接被重置";
  EXPECT_EQ(share("BV1Ab4y1C7d3"), Json({{"status", "failed"}, {"reason", "连接被重置"}}));

  auto s = service();
  const Json state = s.get_state();
  // Three attempts are listed, but just the queued one uses up the daily count.
  EXPECT_EQ(state["count"], 1);
  ASSERT_EQ(state["items"].size(), 3u);
  EXPECT_EQ(state["items"][0]["status"], "queued");
  EXPECT_EQ(state["items"][0]["detail"], "已进入 AI 行为审核");
  EXPECT_EQ(state["items"][0]["receiver_id"], "123");
  EXPECT_EQ(state["items"][1]["status"], "failed");
  EXPECT_EQ(s.status()["today_count"], 1);
  EXPECT_EQ(sent[0].second, "《好视频》\nhttps://www.bilibili.com/video/BV1Ab4y1C7d1");
  // Even a failed share is remembered, so the same video is not offered again.
  EXPECT_EQ(share("BV1Ab4y1C7d2")["reason"], "该视频已分享或已进入审核");
}

TEST_F(OwnerShareTest, ReviewOutcomeIsWrittenBackToTheQueuedItem) {
  reply = {{"queued", true}};
  ASSERT_EQ(share()["status"], "queued");
  auto s = service();
  // An id without a queued item changes nothing and gives false.
  EXPECT_FALSE(s.mark_review_result("BV1xx411c7m0", "rejected", "用户在审核中拒绝"));
  EXPECT_TRUE(s.mark_review_result(kBvid, "rejected", "用户在审核中拒绝"));
  const Json item = s.get_state()["items"][0];
  EXPECT_EQ(item["status"], "rejected");
  EXPECT_EQ(item["detail"], "用户在审核中拒绝");
  EXPECT_TRUE(item.contains("reviewed_at"));
  EXPECT_FALSE(s.mark_review_result(kBvid, "executed"));  // no longer queued
  // A rejected video stays in the list and still blocks another share of itself.
  EXPECT_EQ(share()["reason"], "该视频已分享或已进入审核");
}

TEST_F(OwnerShareTest, ExecutedAndFailedOutcomesReachTheNewestQueuedItemOfTheVideo) {
  // Items run from old to new. The file has neither a count nor a last share time, so the service
  // must cope without them.
  test::write_file(dir / "owner_share_state.json",
                   Json{{"items", Json::array({{{"bvid", kBvid}, {"status", "queued"}, {"detail", "较早"}},
                                               {{"bvid", kBvid}, {"status", "sent"}, {"detail", "已发送"}},
                                               {{"bvid", kBvid}, {"status", "queued"}, {"detail", "较晚"}}})}}
                       .dump());
  auto s = service();
  const std::string long_detail(250, 'x');
  // The search runs from the newest item back and takes the first queued one, at index 2. The
  // detail of 250 characters is cut to 200.
  EXPECT_TRUE(s.mark_review_result(kBvid, "executed", long_detail));
  Json items = s.get_state()["items"];
  EXPECT_EQ(items[2]["status"], "executed");
  EXPECT_EQ(items[2]["detail"], std::string(200, 'x'));
  EXPECT_TRUE(items[2].contains("reviewed_at"));
  EXPECT_EQ(items[0]["status"], "queued");
  EXPECT_EQ(items[1]["status"], "sent");

  // Without a detail the item keeps its own.
  EXPECT_TRUE(s.mark_review_result(kBvid, "failed"));
  items = s.get_state()["items"];
  EXPECT_EQ(items[0]["status"], "failed");
  EXPECT_EQ(items[0]["detail"], "较早");
  // No queued item is left, so the call fails and the list stays as it is.
  EXPECT_FALSE(s.mark_review_result(kBvid, "failed", "再一次"));
  EXPECT_EQ(s.get_state()["items"], items);
}

TEST_F(OwnerShareTest, AnOutcomeThatCannotBeWrittenIsNotReportedAsWritten) {
  const auto queued = [](const char* bvid) { return Json{{"bvid", bvid}, {"status", "queued"}, {"detail", "已进入 AI 行为审核"}}; };
  test::write_file(dir / "owner_share_state.json", Json{{"items", Json::array({queued("BV1xx411c7m0"), queued(kBvid)})}}.dump());
  auto s = service();
  // Succeeds while the folder is still writable, which shows that the state and the call are in
  // order. The false below then comes from the folder alone.
  ASSERT_TRUE(s.mark_review_result("BV1xx411c7m0", "rejected", "用户在审核中拒绝"));
  const std::string before = test::read_file(dir / "owner_share_state.json");
  {
    // Lives just for this block, so the folder is no longer held read-only when the file is
    // compared and the temporary folder is cleaned up.
    test::ReadOnlyDir frozen(dir.path());
    EXPECT_FALSE(s.mark_review_result(kBvid, "executed", "私信发送成功"));
  }
  EXPECT_EQ(test::read_file(dir / "owner_share_state.json"), before);
}

TEST_F(OwnerShareTest, AddressFallsBackOnlyForAMalformedId) {
  // The id has 11 characters where a full one has 12, so no address can be built from it. Without
  // a given address the share is skipped; with one, that address is trimmed and used.
  EXPECT_EQ(share("BV1Ab4y1C7d", 8.0, ""), Json({{"status", "skipped"}, {"reason", "没有可分享的视频链接"}}));
  EXPECT_EQ(share("BV1Ab4y1C7d", 8.0, " https://example.org/v ")["status"], "sent");
  EXPECT_EQ(sent.back().second, "《好视频》\nhttps://example.org/v");
  // With a well-formed id the address is built from it, and the given one is ignored.
  const Json answer = share("BV1Ab4y1C7dE", 8.0, "https://example.org/v");
  EXPECT_EQ(answer["status"], "sent") << answer;
  EXPECT_EQ(sent.back().second, "《好视频》\nhttps://www.bilibili.com/video/BV1Ab4y1C7dE");
}

TEST_F(OwnerShareTest, GeneratedNoteLeadsTheMessage) {
  settings["extra_message_probability"] = 1;
  settings["custom_prompt"] = "语气轻松";
  model.reply_text("  这期把索引讲得\n很透，\t你会喜欢。 ");
  ASSERT_EQ(share()["status"], "sent");
  // The note stands above the usual two lines. Its ends are trimmed, and the line break and the
  // tab inside each become a single blank, so it stays on one line.
  EXPECT_EQ(sent[0].second, "这期把索引讲得 很透， 你会喜欢。\n《好视频》\nhttps://www.bilibili.com/video/BV1Ab4y1C7dE");
  const auto request = model.model_requests().at(0);
  // The whole prompt is compared, including the score with one decimal place. The custom prompt
  // does not belong here but in the system message checked below.
  EXPECT_EQ(request.last_user_text(), "Title: 好视频\nTopic: 主题\nExisting analysis: 分析\nScore: 8.0/10");
  EXPECT_NE(request.messages()[0]["content"].get<std::string>().find("\nExtra instruction: 语气轻松"), std::string::npos);
  EXPECT_DOUBLE_EQ(request.temperature(), 0.55);
}

// ---- the panel's test share ------------------------------------------------------------------

class TestShareNote : public testing::Test {
 protected:
  void SetUp() override {
    detail::reset_cooldown_for_tests();
    Json cfg = core::load_config();
    cfg["api"]["unified_api_key"] = "sk-test";
    cfg["api"]["unified_base_url"] = model.api_base();
    cfg["api"]["model_brain"] = "m";
    ASSERT_TRUE(core::save_config(cfg));
  }
  // The flags change while the texts stay filled in, so a test can tell that the flags decide what
  // counts as ready and not the mere presence of a text.
  static Json evidence(bool metadata, bool comments, bool subtitle) {
    return {{"title", "向量 数据库\n入门"},
            {"author", "讲师"},
            {"description", "本期讲解向量数据库的索引结构以及它在检索中的用法和取舍"},
            {"subtitle_excerpt", "大家好 今天我们来讲 向量数据库"},
            {"recent_comments", Json::array({"讲得真清楚 期待下一期的内容更新啊朋友们"})},
            {"inspection", {{"metadata_ready", metadata}, {"comments_ready", comments}, {"subtitle_ready", subtitle}}}};
  }
  test::ScopedEnv key{"BILI_AI_API_KEY", std::nullopt}, base{"BILI_AI_BASE_URL", std::nullopt};
  test::ScopedEnv brain{"BILI_AI_MODEL_BRAIN", std::nullopt};
  test::ScopedEnv fast{"MIRAWEN_TIME_SCALE", "0.0001"};  // the call layer's waits between attempts
  test::FakeModel model;
};

TEST_F(TestShareNote, NeedsTitleAndOneMoreMaterial) {
  // Comments and subtitles cannot make up for missing metadata, and metadata alone, on the next
  // line, is not enough either.
  EXPECT_THROW(run_coroutine(compose_test_share_message(evidence(false, true, true))), std::runtime_error);
  EXPECT_THROW(run_coroutine(compose_test_share_message(evidence(true, false, false))), std::runtime_error);
  model.reply_text("适合想弄懂检索原理的你。");
  auto [note, materials, source] = run_coroutine(compose_test_share_message(evidence(true, false, true)));
  EXPECT_EQ(note, "适合想弄懂检索原理的你。");
  EXPECT_EQ(source, "ai");
  // The blank and the line break of the title both end up as single blanks.
  EXPECT_EQ(materials["title"], "向量 数据库 入门");
}

TEST_F(TestShareNote, ANoteCopiedFromTheMaterialsIsDropped) {
  // Blanks are ignored in the comparison. The copies run to 22 characters of the description and
  // 19 of the comment and are dropped, while a quote of 10 characters is kept.
  struct Case {
    const char* name;
    const char* answer;
    const char* source;
  } cases[] = {
      {"copies the description, blanks aside", "讲解向量数据库的 索引结构以及它在检索中的用法", "link_only"},
      {"copies a comment", "讲得真清楚期待下一期的内容更新啊朋友们", "link_only"},
      {"a short quote is no copy", "向量数据库的索引结构", "ai"},
      {"new words", "这期把向量索引讲得很透彻，推荐你抽空看看，收获会很多的", "ai"},
      {"empty answer", "", "link_only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.answer) model.reply_text(c.answer);
    else model.reply_empty(10);  // the call layer asks again after an empty reply
    auto [note, materials, source] = run_coroutine(compose_test_share_message(evidence(true, true, true)));
    EXPECT_EQ(source, c.source);
    // Dropping a note is not an error: the source says link_only and the note is empty, and the
    // two must go together.
    EXPECT_EQ(note.empty(), std::string(c.source) == "link_only");
  }
}

}  // namespace
}  // namespace mirawen::services::owner_share_test
