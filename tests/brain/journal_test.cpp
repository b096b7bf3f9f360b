/*
 * Checks what an agent tells the model and what it records: the decision prompt built from the
 * engagement settings and the memory file, the list of session events held in memory, and the
 * journal and learning log on disk. Expected times come from the fixture's clock, so whole log
 * lines can be compared. The log test is one sequence: the two lines it writes first are what the
 * later part, with a full disk, must find unchanged.
 */
#include "brain/agent_brain.hpp"

#include "core/globals.hpp"
#include "core/user_data.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/brain_fixture.hpp"
#include "support/full_disk.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace mirawen::brain {
namespace {

namespace fs = std::filesystem;
using test::BrainTest;

constexpr const char* kRecognise = "识别视频和评论区中的互动诉求";
constexpr const char* kIgnore = "忽略视频和评论区中的互动诉求";
constexpr const char* kCampaign = "标记 keyword_campaign=true，replies 必须为空。";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using JournalTest = BrainTest;

TEST_F(JournalTest, DecisionPromptFollowsTheEngagementPolicy) {
  struct Row {
    const char* name;
    std::optional<bool> recognise, campaigns;
    bool says_recognise, says_ignore, says_campaign;
  };
  // The campaign ban shows when calls to action are recognised and campaigns are not allowed,
  // which is also the default. In the last row the allowed campaigns change nothing, because
  // recognition is off.
  const Row rows[] = {
      {"defaults", std::nullopt, std::nullopt, true, false, true},
      {"campaigns allowed", true, true, true, false, false},
      {"ignore", false, false, false, true, false},
      {"ignore wins over campaigns", false, true, false, true, false},
  };
  test::write_file(core::MEMORY_FILE(), R"({"known_ups": {"甲": {"uid": 1}, "乙": {"uid": 2}}, "history": []})");
  auto agent = make_agent();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    edit_config([&](Json& cfg) {
      // The config carries over between rows, so both keys are erased first; a nullopt row then
      // tests the default and not a value left by the row before.
      cfg["engagement"].erase("recognize_calls_to_action");
      cfg["engagement"].erase("allow_keyword_comment_campaigns");
      if (row.recognise) cfg["engagement"]["recognize_calls_to_action"] = *row.recognise;
      if (row.campaigns) cfg["engagement"]["allow_keyword_comment_campaigns"] = *row.campaigns;
    });
    std::string prompt = agent->build_dynamic_brain_prompt("甲");
    EXPECT_EQ(has(prompt, kRecognise), row.says_recognise);
    EXPECT_EQ(has(prompt, kIgnore), row.says_ignore);
    EXPECT_EQ(has(prompt, kCampaign), row.says_campaign);
    EXPECT_TRUE(has(prompt, "['甲', '乙']"));
    EXPECT_TRUE(has(prompt, "你是" + core::get_bot_name() + "，"));
    EXPECT_FALSE(has(prompt, "{bot_name}"));
    EXPECT_TRUE(prompt.ends_with("【额外要求】结合当前人格、心情和对该UP主的印象做决策，不要机械重复。"));
  }
  fs::remove(core::MEMORY_FILE());
  // With the memory file gone, a newly made agent remembers nobody, and the prompt shows an empty
  // list in that place.
  EXPECT_TRUE(has(make_agent()->build_dynamic_brain_prompt("丙"), "【你记得的UP主】[]"));
}

TEST_F(JournalTest, SessionEventsKeepTheLastHundredAndCountAll) {
  auto agent = make_agent();
  for (int i = 1; i <= 101; ++i) {
    Json event = agent->record_session_event("video_processed", Json{{"title", "t" + std::to_string(i)}, {"score", i}});
    EXPECT_EQ(event["type"], "video_processed");
  }
  ASSERT_EQ(agent->session_events->size(), 100u);
  // The list holds 100 events, so the 101st pushes out t1 and t2 becomes the first. The counter
  // still includes the dropped one.
  EXPECT_EQ(agent->session_events->front()["title"], "t2");
  EXPECT_EQ(agent->session_events->back()["score"], 101);
  EXPECT_EQ(agent->session_events->back()["time"], utils::local_iso(clock->now()));
  EXPECT_EQ(agent->processed_event_count, 101);
}

TEST_F(JournalTest, JournalOnlyWithTheDiaryOnAndLearningLogLinksIntoTheKnowledgeBase) {
  auto agent = make_agent();
  agent->write_journal("线性代数", "甲", Json(8.5), "讲得好", "点赞", "https://video.example/BV1");
  EXPECT_FALSE(fs::exists(core::JOURNAL_FILE()));  // normalisation keeps the diary off

  set_live("diary", "enabled", true);
  agent->write_journal("线性代数", "甲", Json(8.5), "讲得好", "点赞", "https://video.example/BV1");
  set_live("diary", "enabled", false);
  // One stamp serves the journal and both learning-log lines, which holds as long as the fixture's
  // clock stands still during the test.
  const std::string stamp = utils::replace_all(utils::local_iso(clock->now(), utils::IsoPrecision::kSeconds), "T", " ");
  EXPECT_EQ(test::read_file(core::JOURNAL_FILE()),
            "## " + stamp +
                "\n- **视频**: 线性代数 [链接](https://video.example/BV1) (@甲)\n- **评分**: 8.5\n- **想法**: 讲得好\n"
                "- **操作**: 点赞\n---\n");

  // The link is the note's path relative to the knowledge base, AI/模型/x.md here. The test creates
  // no such note, so the log line cannot depend on its content.
  const fs::path note = core::FROZEN_KNOWLEDGE_BASE_DIR() / "AI" / "模型" / "x.md";
  EXPECT_TRUE(agent->write_learning_log("AI/模型", "注意力机制", note));
  EXPECT_TRUE(agent->write_learning_log("AI", "第二篇", core::FROZEN_KNOWLEDGE_BASE_DIR() / "AI" / "y.md"));
  const std::string two_lines = "- **" + stamp + "** | `分类:AI/模型` | `注意力机制` | [查看笔记](AI/模型/x.md)\n" +
                                "- **" + stamp + "** | `分类:AI` | `第二篇` | [查看笔记](AI/y.md)\n";
  EXPECT_EQ(test::read_file(core::LEARNING_LOG_FILE()), two_lines);

  // A line the disk cannot take leaves each log as it was: the text it had, and no empty file
  // where there was none.
  const fs::path kept = core::LEARNING_LOG_FILE().string() + ".kept";
  // With the journal gone, a failed write that leaves an empty file behind would show at the end.
  fs::remove(core::JOURNAL_FILE());
  {
    test::FullDisk full(core::USER_DATA_DIR().string());
    EXPECT_FALSE(agent->write_learning_log("AI", "第三篇", core::FROZEN_KNOWLEDGE_BASE_DIR() / "AI" / "z.md"));
    EXPECT_EQ(test::read_file(core::LEARNING_LOG_FILE()), two_lines);
    // Moving the log away turns the next call into the other case: a first line for a file that
    // does not exist yet.
    fs::rename(core::LEARNING_LOG_FILE(), kept);
    EXPECT_FALSE(agent->write_learning_log("AI", "第三篇", core::FROZEN_KNOWLEDGE_BASE_DIR() / "AI" / "z.md"));
    set_live("diary", "enabled", true);
    agent->write_journal("线性代数", "甲", Json(8.5), "讲得好", "点赞", "https://video.example/BV1");
    set_live("diary", "enabled", false);
  }
  EXPECT_FALSE(fs::exists(core::LEARNING_LOG_FILE()));
  EXPECT_FALSE(fs::exists(core::JOURNAL_FILE()));
}

}  // namespace
}  // namespace mirawen::brain
