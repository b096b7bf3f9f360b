// The uploader-follow and bullet-comment menu, its learning-workflow menu, the manual bullet
// comment against the fake site (after the texts earlier runs left sending are settled) and the list of followed uploaders from the agent's memory file.

#include "cli/menu_up_danmaku.hpp"
#include "brain/outbox.hpp"
#include "cli/settings_state.hpp"
#include "core/user_data.hpp"
#include "support/brain_fixture.hpp"
#include "support/fake_site_messages.hpp"
#include "support/fake_site_video_actions.hpp"
#include "support/outbox_fakes.hpp"
#include "support/scripted_console.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

namespace mirawen::test::menu_up_danmaku_test {
namespace {

namespace fs = std::filesystem;

// Visits the menu with scripted answers and checks a setting in up to three places: the printed
// line, the variable read through cli::setting() and config.json. A change shows at once while the
// menu is open, reaches the file only with "S", and is taken back on leaving if it was not saved.
// The remaining tests send a bullet comment to the fake site or list uploaders from the memory
// file. The fixture keeps a copy of the configuration, because the menu works on the shared
// in-process document.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class UpDanmakuMenuTest : public BrainTest {
 protected:
  void SetUp() override {
    BrainTest::SetUp();
    saved = cli::config();
  }
  void TearDown() override {
    cli::config() = saved;
    // Restoring the document is not enough: the variables that cli::setting() reads are held apart
    // from it and have to be loaded from it again.
    cli::_reload_all_globals(saved);
    BrainTest::TearDown();
  }

  // The answers must close every menu they open, so a visit to the learning menu in row 18 ends
  // with two zeros.
  std::vector<std::string> visit(std::vector<std::string> answers) {
    ScriptedConsole console(std::move(answers));
    cli::show_up_danmaku_menu();
    shown = console.output();
    return console.lines();
  }

  Json saved;
  std::string shown;
};

TEST_F(UpDanmakuMenuTest, AnswersAreConvertedClampedAndWrittenOnlyOnS) {
  struct Row {
    const char* row;
    const char* answer;
    const char* section;
    const char* key;
    const char* variable;
    Json want;  // null: unchanged
    const char* line;
  };
  // Probabilities and scores out of range are clamped: 1.5 becomes 1.0, -0.2 becomes 0.0, and an
  // exceptional score of 3 rises to 5.0. The daily limits refuse instead: -4 is out of range and
  // 3.5 is no integer. Text such as "abc" is refused for a probability too.
  const Row rows[] = {
      {"2", "1.5", "up_follow", "auto_follow_prob", "UP_FOLLOW_AUTO_PROB", 1.0, "已更新: 1.0"},
      {"5", "-0.2", "up_follow", "browse_up_videos_prob", "UP_FOLLOW_BROWSE_PROB", 0.0, "已更新: 0.0"},
      {"10", "3", "up_follow", "exceptional_score", "UP_FOLLOW_EXCEPTIONAL_SCORE", 5.0,
       "已更新: 5.0 (首看评分 ≥ 5.0 即可直接关注)"},
      {"9", "0", "up_follow", "min_impressions", "UP_FOLLOW_MIN_IMPRESSIONS", 1, "已更新: 1 (至少看 1 次才可能关注)"},
      {"8", "12", "up_follow", "min_score", "UP_FOLLOW_MIN_SCORE", 10.0, "已更新: 10.0 (评分 ≥ 10.0 才进入关注候选池)"},
      {"3", "-4", "up_follow", "max_daily_follows", "UP_FOLLOW_MAX_DAILY", nullptr,
       "[WARN] 每日关注上限（up_follow.max_daily_follows）超出允许范围 0–100：-4，已保持原样"},
      {"7", "400", "up_follow", "unfollow_inactive_days", "UP_FOLLOW_UNFOLLOW_INACTIVE_DAYS", 400, "已更新: 400"},
      {"16", "3.5", "danmaku", "max_daily_send", "DANMAKU_MAX_DAILY_SEND", nullptr,
       "[WARN] 每日弹幕发送上限（danmaku.max_daily_send）必须是整数（允许范围 0–100），已保持原样"},
      {"13", "abc", "danmaku", "like_prob", "DANMAKU_LIKE_PROB", nullptr,
       "[WARN] 点赞弹幕概率（danmaku.like_prob）必须是数字（允许范围 0–1），已保持原样"},
      {"2", "2", "up_follow", "auto_follow_prob", "UP_FOLLOW_AUTO_PROB", 1.0,
       "[WARN] 自动关注概率（up_follow.auto_follow_prob）已调整为 1（允许范围 0–1）"},
      {"12", "0.25", "danmaku", "read_prob", "DANMAKU_READ_PROB", 0.25, "已更新: 0.25"},
  };
  const std::string file_before = read_file(core::CONFIG_FILE());
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.row) + " " + row.answer);
    // Read before the visit, since it is the value that leaving without a save has to bring back.
    const Json old_variable = cli::setting(row.variable);
    const auto lines = visit({row.row, row.answer, "0"});
    EXPECT_TRUE(has_line(lines, row.line)) << shown;
    EXPECT_EQ(cli::setting(row.variable), old_variable) << "leaving with 0 puts the stored value back";
  }
  // Compared as text after all the visits, so even a rewrite that only changed the formatting
  // would fail.
  EXPECT_EQ(read_file(core::CONFIG_FILE()), file_before);  // leaving with 0 writes nothing

  const auto lines = visit({"2", "1.5", "3", "40", "12", "0.25", "1", "11", "s", "0"});
  // The expected word is derived from the saved copy, so the test passes whether the feature
  // starts on or off.
  EXPECT_TRUE(has_line(lines, "UP主关注功能已" + std::string(saved["up_follow"]["enabled"] == true ? "关闭" : "开启")));
  EXPECT_TRUE(has_line(lines, "[OK] 配置已保存！")) << shown;
  const Json file = Json::parse(read_file(core::CONFIG_FILE()));
  EXPECT_EQ(file["up_follow"]["auto_follow_prob"], 1.0);
  EXPECT_EQ(file["up_follow"]["max_daily_follows"], 40);
  EXPECT_EQ(file["danmaku"]["read_prob"], 0.25);
  // Written as a comparison with true, so a missing or null value counts as off and the switch is
  // expected to turn it on.
  EXPECT_EQ(file["danmaku"]["enabled"], saved["danmaku"]["enabled"] != true);
  EXPECT_TRUE(has_line(lines, "    12. 读取弹幕概率: 0.25")) << shown;
}

TEST_F(UpDanmakuMenuTest, AFailedSaveShowsOnlyTheWritersErrorLine) {
  // The bad entry has nothing to do with this menu. It shows that the document is saved as a
  // whole, so one value that cannot be stored also holds back a valid 0.5.
  cli::config()["reply_safety"]["blocked_keywords"] = Json::array({"词语", 42});  // cannot be stored
  const Json stored = cli::setting("UP_FOLLOW_AUTO_PROB");
  const auto lines = visit({"2", "0.5", "S", "0"});
  EXPECT_FALSE(has_line(lines, "[OK] 配置已保存！")) << shown;
  EXPECT_TRUE(has_line(lines, "    2. 自动关注概率: 0.5")) << "the change stays while the menu is open";
  EXPECT_EQ(cli::setting("UP_FOLLOW_AUTO_PROB"), stored) << "leaving without a save puts the stored value back";
}

TEST_F(UpDanmakuMenuTest, TheManualBulletCommentGoesOutAsTypedWithTheCookieFilesCsrf) {
  FakeVideoActionSite actions(site);
  FakeSite::Video video;
  video.bvid = "BV1Pq4y1A7xZ";
  video.aid = 501;
  video.cid = 502;
  video.title = "矩阵";
  site.add_video(video);

  auto lines = visit({"17", "BV1Pq4y1A7xZ", "  这一段讲得真清楚，感谢up主的耐心推导过程和板书，学到了很多！！  ", "0"});
  // The typed text has 32 characters once its outer blanks are gone. The confirmation shows the
  // first 30, so the two closing marks are missing here, while the request below carries all 32.
  EXPECT_TRUE(has_line(lines, "[OK] 弹幕发送成功: 这一段讲得真清楚，感谢up主的耐心推导过程和板书，学到了很多")) << shown;
  const auto posts = site.requests_to(FakeVideoActionSite::kPostPath);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].param("csrf"), "jct0123");
  EXPECT_EQ(posts[0].param("msg"), "这一段讲得真清楚，感谢up主的耐心推导过程和板书，学到了很多！！");
  // The comment is addressed by the video's cid, 502, not by its aid, 501. The two differ in this
  // test so that a mix-up shows.
  EXPECT_EQ(posts[0].param("oid"), "502");
  EXPECT_EQ(posts[0].param("progress"), "0");

  struct Row {
    const char* name;
    std::vector<std::string> answers;
    const char* cookies;  // null: no cookie file
    const char* line;     // the start of the line shown
  };
  // Each row stops at a different point: the video lookup, the missing cookie file, its parsing,
  // the empty BV id and the empty text. A lone blank counts as empty text, and after an empty BV
  // id no text is asked for.
  const Row rows[] = {
      {"unknown video", {"17", "BV1Zz4y1Z9zZ", "你好", "0"}, "{\"SESSDATA\": \"s\", \"bili_jct\": \"j\"}",
       "[ERROR] 弹幕发送失败: "},
      {"no login", {"17", "BV1Pq4y1A7xZ", "你好", "0"}, nullptr, "[ERROR] 未登录，请先扫码登录"},
      {"cookie file no JSON", {"17", "BV1Pq4y1A7xZ", "你好", "0"}, "SESSDATA=s", "[ERROR] 发送失败: "},
      {"no BV id", {"17", "", "0"}, "{}", "BV号不能为空"},
      {"no text", {"17", "BV1Pq4y1A7xZ", " ", "0"}, "{}", "弹幕内容不能为空"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Removed for every row, because the file of the previous row would otherwise stand in for the
    // one that should be missing.
    fs::remove(core::COOKIE_FILE());
    if (row.cookies) write_file(core::COOKIE_FILE(), row.cookies);
    lines = visit(row.answers);
    const auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(row.line); });
    EXPECT_NE(found, lines.end()) << shown;
    // For this row the site's own message has to reach the user, not just the general failure
    // text.
    if (std::string_view(row.name) == "unknown video" && found != lines.end()) {
      EXPECT_NE(found->find("啥都木有"), std::string::npos) << *found;
    }
  }
  // Still the single post of the successful visit, so none of the rows above got as far as
  // sending.
  EXPECT_EQ(site.requests_to(FakeVideoActionSite::kPostPath).size(), 1u);
}

// A tool that posts settles what earlier runs left sending first, whichever features are on.
TEST_F(UpDanmakuMenuTest, TheManualBulletCommentSettlesWhatEarlierRunsLeftSendingFirst) {
  FakeVideoActionSite actions(site);
  FakeSite::Video video;
  video.bvid = "BV1Pq4y1A7xZ";
  video.aid = 501;
  video.cid = 502;
  site.add_video(video);
  FakeMessageSite conversations(site);
  const std::string share = brain::WorkItems::post_key("owner_share", "BV1Ab4y1C7dE");
  // Sets up an earlier run that stopped while sending: the item is still marked as sending, but
  // the conversation with 42 already holds the same text from the own account. That is the
  // evidence by which it can be settled.
  leave_sending(share, brain::ToTalker{42}, "这期讲得好，推荐给你");
  conversations.set_conversation(
      42, "主人", FakeMessageSite::text_message(5001, FakeMessageSite::kSelf, "这期讲得好，推荐给你", 1700000000));
  const auto lines = visit({"17", "BV1Pq4y1A7xZ", "讲得真清楚", "0"});
  EXPECT_TRUE(has_line(lines, "[OK] 弹幕发送成功: 讲得真清楚")) << shown;
  // Looked up through a new WorkItems on the Data folder. The unrelated share must be settled
  // although the user only asked for a bullet comment.
  EXPECT_EQ(brain::WorkItems(core::DATA_DIR()).look(share).state, brain::ItemState::kAnswered);
}

TEST_F(UpDanmakuMenuTest, FollowedUploadersNewestFirstAndUndatedLast) {
  auto lines = visit({"V", "0"});
  EXPECT_TRUE(has_line(lines, "[WARN]  暂无关注记录（bot_memory.json 不存在）")) << shown;

  // A damaged file must give an error, not the message for a missing one, which would look as if
  // nobody were followed.
  write_file(core::MEMORY_FILE(), "{not json");
  lines = visit({"v", "0"});
  EXPECT_TRUE(has_line(lines, "[ERROR] 读取关注记录失败")) << shown;

  // The entries cover each case: two dated follows, one without a date or any figures, one only
  // favorited and one neither. The last must not be listed at all.
  write_file(core::MEMORY_FILE(), Json{{"known_ups",
                                        {{"早关注", {{"uid", 1}, {"followed", true}, {"followed_at", "2025-03-01T10:00:00"},
                                                      {"favorited", true}, {"views", 4}, {"avg_score", 8.25}}},
                                         {"未注明", {{"followed", true}}},
                                         {"新关注", {{"uid", 2}, {"followed", true}, {"followed_at", "2025-05-02T08:30:15.5"},
                                                      {"views", 3}, {"avg_score", 7.5}}},
                                         {"只收藏", {{"uid", 4}, {"favorited", true}, {"favorited_at", "2025-01-01T00:00:00"},
                                                      {"views", 1}, {"avg_score", 6.0}}},
                                         {"路人", {{"uid", 5}}}}},
                                       {"history", Json::array()}}
                                      .dump());
  lines = visit({"V", "", "0"});
  // Dates are cut to the minute, so 08:30:15.5 shows as 08:30, and missing figures show as "?".
  // The favorited heading lists only uploaders who are not followed; one who is both gets the mark
  // in the first list.
  const std::vector<std::string> want = {
      "  已关注 3 位UP主:",
      "  1. 新关注  | UID:2 | 观看3次 | 均分7.5 | 关注于 2025-05-02T08:30",
      "  2. 早关注 [STAR] | UID:1 | 观看4次 | 均分8.25 | 关注于 2025-03-01T10:00",
      "  3. 未注明  | UID:? | 观看?次 | 均分? | 关注于 未知",
      "",
      "  [STAR] 已收藏但未关注的UP主:",
      "    只收藏 | UID:4 | 观看1次 | 均分6.0",
  };
  const auto start = std::find(lines.begin(), lines.end(), want.front());
  ASSERT_NE(start, lines.end()) << shown;
  // The length is capped at the lines left, so a list that is too short fails the comparison
  // instead of reading past the end.
  EXPECT_EQ(std::vector<std::string>(start, start + std::min<std::ptrdiff_t>(want.size(), lines.end() - start)), want)
      << shown;
  EXPECT_EQ(shown.find("路人"), std::string::npos);
}

TEST_F(UpDanmakuMenuTest, LearningWorkflowFillsItsDefaultsAndSavesOnlyOnS) {
  Json& doc = cli::config();
  // These keys are removed so that the menu has to supply the defaults checked below: comments on,
  // 40% and 2 videos.
  doc.erase("learning_workflow");
  doc["agent"].erase("deep_learning_max_videos");
  doc["danmaku"].erase("read_prob");
  const std::string file_before = read_file(core::CONFIG_FILE());
  std::vector<std::string> lines;
  {
    // The shown default of row 3 is not written into the document.
    ScriptedConsole console({"18", "0", "0"});
    bool written = false;
    console.on_write([&](std::string_view bytes) {
      // Checked at each prompt while the menu is open, because leaving puts the stored settings
      // back and could hide a key added in between. Once true, the flag stays true.
      if (bytes.find("请输入选项 (0-6/S): ") != std::string_view::npos) written = written || doc["danmaku"].contains("read_prob");
    });
    cli::show_up_danmaku_menu();
    shown = console.output();
    lines = console.lines();
    EXPECT_FALSE(written);
  }
  EXPECT_TRUE(has_line(lines, "    1. 关闭评论读取 → 当前: True")) << shown;
  EXPECT_TRUE(has_line(lines, "    3. 弹幕读取概率 → 当前: 40%")) << shown;
  EXPECT_TRUE(has_line(lines, "    5. 每次真实学习视频数 → 当前: 2")) << shown;
  EXPECT_EQ(read_file(core::CONFIG_FILE()), file_before);

  // Comment reading is switched off, 1.7 becomes 1.0 and 9 videos become 5. The timeout of 10 is
  // raised to 30, and the following "x" is refused, so 30 is what the save stores. "z" is no
  // option.
  lines = visit({"18", "1", "3", "1.7", "5", "9", "6", "10", "6", "x", "z", "s", "0", "0"});
  EXPECT_TRUE(has_line(lines, "    1. 开启评论读取 → 当前: False")) << shown;
  EXPECT_TRUE(has_line(lines, "    3. 弹幕读取概率 → 当前: 100%")) << shown;
  EXPECT_TRUE(has_line(lines, "[WARN] 单视频深入学习超时（秒）（agent.deep_learning_timeout_seconds）必须是整数（允许范围 30–1800），已保持原样"))
      << shown;
  EXPECT_TRUE(has_line(lines, "[WARN] 每次真实学习视频数（agent.deep_learning_max_videos）已调整为 5（允许范围 1–5）")) << shown;
  EXPECT_TRUE(has_line(lines, "[ERROR] 无效选项")) << shown;
  EXPECT_TRUE(has_line(lines, "[OK] 学习流程配置已保存")) << shown;
  const Json file = Json::parse(read_file(core::CONFIG_FILE()));
  EXPECT_EQ(file["learning_workflow"]["read_comments"], false);
  // No answer touched this switch. It is in the file because the save also writes the defaults
  // filled in for the erased section.
  EXPECT_EQ(file["learning_workflow"]["read_danmaku"], true);
  EXPECT_EQ(file["danmaku"]["read_prob"], 1.0);
  EXPECT_EQ(file["agent"]["deep_learning_max_videos"], 5);
  EXPECT_EQ(file["agent"]["deep_learning_timeout_seconds"], 30);
}

}  // namespace
}  // namespace mirawen::test::menu_up_danmaku_test
