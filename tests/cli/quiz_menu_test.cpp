// The console quiz dialogue driven by scripted answers against the fake model and site.

#include "cli/quiz_menu.hpp"

#include "core/config.hpp"
#include "core/globals.hpp"
#include "services/_services_ai.hpp"
#include "services/quiz_generator.hpp"
#include "utils/regex.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_model.hpp"
#include "support/fake_site.hpp"
#include "support/run_coroutine.hpp"
#include "support/scripted_console.hpp"
#include "support/temp_dir.hpp"
#include "support/test_root.hpp"

namespace fs = std::filesystem;

namespace mirawen::cli::quiz_menu_test {
namespace {

using test::FakeModel;
using test::FakeSite;
using test::ScriptedConsole;

constexpr const char* kBvid = "BV1Ab4y1C7dE";

// Each test gets its own fixture, whose members are built before SetUp runs, so the environment
// changes and the fake model are in place when the configuration is loaded and saved. The
// configuration points at the fake model's address, which is how requests made by the dialogue end
// up in the model's list for the sent_ helpers to read.
class QuizMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services::detail::reset_cooldown_for_tests();
    test::remove_test_tree(kb);
    Json cfg = core::load_config();
    cfg["api"]["unified_api_key"] = "sk-test";
    cfg["api"]["unified_base_url"] = model.api_base();
    cfg["api"]["model_brain"] = "brain-model";
    ASSERT_TRUE(core::save_config(cfg));
    model.set_default_reply("# 题目\n1. 问题");
  }
  // Runs the dialogue with `answers`; the console's output.
  static std::string run(std::vector<std::string> answers) {
    // Answers are consumed in the order the dialogue asks, so each list has to follow the menu
    // path exactly, including the empty answer for a closing Enter prompt.
    ScriptedConsole console(std::move(answers));
    test::run_coroutine(quiz_menu_cli());
    return console.output();
  }
  // Reads the latest request only, so a run must have reached the model before this is called.
  std::string sent_user() const { return model.model_requests().back().last_user_text(); }
  std::string sent_system() const { return model.model_requests().back().messages()[0]["content"]; }
  // The 300 single-byte characters are what the file list shows as "300 B".
  void note(const std::string& rel) const { test::write_file(kb / rel, std::string(300, 'n')); }

  const fs::path kb = core::FROZEN_KNOWLEDGE_BASE_DIR();
  test::ScopedEnv scale{"MIRAWEN_TIME_SCALE", "0.001"};
  // Unset while a test runs, so values from the environment of whoever starts the tests cannot
  // take the place of the ones SetUp saves.
  test::ScopedEnv key{"BILI_AI_API_KEY", std::nullopt}, base{"BILI_AI_BASE_URL", std::nullopt};
  test::ScopedEnv brain{"BILI_AI_MODEL_BRAIN", std::nullopt}, proxy{"HTTPS_PROXY", std::nullopt};
  FakeModel model;
};

TEST_F(QuizMenuTest, AVideoAddressGivesAQuizNamedByItsBvId) {
  FakeSite site;
  site.set_direct_signature(true);
  auto hosts = site.map_hosts();
  FakeSite::Video v;
  v.bvid = kBvid;
  v.aid = 1;
  v.cid = 2;
  v.title = "视频";
  // The file name at the end of this address must match the key in subtitle_files below.
  v.tracks = R"([{"lan": "ai-zh", "subtitle_url": "//i0.hdslb.com/bfs/subtitle/ai.json"}])";
  v.subtitle_files = {
      {"ai.json", Json{{"body", Json::array({{{"from", 0}, {"to", 1}, {"content", std::string(200, 's')}}})}}.dump()}};
  site.add_video(v);

  const std::string out = run({"1", std::string("https://www.bilibili.com/video/") + kBvid + "?p=1", "1", ""});
  EXPECT_NE(out.find("  📝 出题考试 — AI 智能出题\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[QUIZ] 正在生成考题...\n" + std::string(50, '=') + "\n# 题目\n1. 问题\n" + std::string(50, '=') +
                     "\n[OK] 考题已保存至: "),
            std::string::npos)
      << out;
  // The name carries the time of saving, so only its shape is checked: eight digits, an
  // underscore, six digits.
  EXPECT_TRUE(utils::Regex(std::string(R"(\[OK\] 考题已保存至: \S+/quizzes/quiz_)") + kBvid + R"(_\d{8}_\d{6}\.md\n按 Enter 继续\.\.\.)")
                  .contains(out))
      << out;
  EXPECT_NE(sent_user().find(std::string("# 考试题目 — ") + kBvid + "\n"), std::string::npos);
  EXPECT_NE(sent_user().find("生成 5 道题目"), std::string::npos);
}

TEST_F(QuizMenuTest, SourceAnswersThatEndTheDialogue) {
  struct Row {
    std::vector<std::string> answers;
    std::string last_line;
    bool kb_notes = false;
  };
  const Row rows[] = {
      {{"0"}, "请选择 (1/2/0): 0"},
      {{"1", ""}, "[ERROR] BV 号不能为空"},
      {{"1", "av170001"}, "[ERROR] 无效的 BV 号格式"},
      {{"2"}, "[INFO] 知识库为空，请先学习一些视频"},
      {{"2", "第一"}, "[ERROR] 请输入数字", true},
      {{"2", "3"}, "[ERROR] 无效编号", true},
  };
  // SetUp clears the folder once per test, not per row; notes left by one row would break the
  // empty knowledge base case.
  for (const auto& row : rows) {
    fs::remove_all(kb);
    if (row.kb_notes) {
      note("A/一.md");
      note("二.md");
    }
    ScriptedConsole console(row.answers);
    test::run_coroutine(quiz_menu_cli());
    EXPECT_EQ(console.lines().back(), row.last_line) << console.output();
    // An equal count shows that the dialogue stopped right after the last answer, with no further
    // prompt.
    EXPECT_EQ(console.reads(), static_cast<int>(row.answers.size())) << console.output();
  }
  EXPECT_TRUE(model.model_requests().empty());
}

// The answer 9 is not refused at the source menu: the settings question still follows, and the
// error comes only afterwards, before any request to the model.
TEST_F(QuizMenuTest, AnUnknownSourceAnswerEndsInTheMissingBvId) {
  const std::string out = run({"9", "1", ""});
  EXPECT_NE(out.find("[ERROR] 请提供 BV 号\n按 Enter 继续..."), std::string::npos) << out;
  EXPECT_TRUE(model.model_requests().empty());
}

TEST_F(QuizMenuTest, KnowledgeFileWithCustomSettings) {
  note("A/一.md");
  note("二.md");
  // In order: knowledge base, second file, custom settings, custom count, 80 questions (cut to
  // 50), hard, 9 as question type (which gives the mixed one), mock exam, Enter.
  const std::string out = run({"2", "2", "2", "5", "80", "3", "9", "3", ""});
  EXPECT_NE(out.find("知识库文件列表：\n   1. [A] 一.md (300 B)\n   2. [未分类] 二.md (300 B)\n请选择文件编号 (1-2): "),
            std::string::npos)
      << out;
  const std::string user = sent_user();
  EXPECT_NE(user.find("生成 50 道题目"), std::string::npos) << user;
  EXPECT_NE(user.find("难度级别：困难 — 分析和综合评价能力\n题型要求：混合题型（单选+多选+判断+简答）\n"
                      "出题风格：模拟考试 — 限时、计分\n"),
            std::string::npos)
      << user;
  EXPECT_NE(user.find("# 考试题目 — 二.md\n"), std::string::npos);
  EXPECT_EQ(sent_system(), services::QUIZ_SYSTEM_PROMPTS[0].prompt);
}

TEST_F(QuizMenuTest, CountAnswersAndCustomPrompts) {
  note("n.md");
  struct Row {
    std::vector<std::string> settings;
    const char* count;
    std::string system;
  };
  // A count that is no number gives 5, and 0 is raised to 1. A typed prompt ends at END even with
  // spaces around it, and its lines are trimmed and joined by a newline; prompt choice 6 gives the
  // first built-in prompt.
  const Row rows[] = {
      {{"2", "4", "", "", ""}, "生成 15 道题目", std::string(services::QUIZ_SYSTEM_PROMPTS[0].prompt)},
      {{"2", "5", "很多", "", "", ""}, "生成 5 道题目", std::string(services::QUIZ_SYSTEM_PROMPTS[0].prompt)},
      {{"2", "5", "0", "", "", ""}, "生成 1 道题目", std::string(services::QUIZ_SYSTEM_PROMPTS[0].prompt)},
      {{"3", "2"}, "生成 5 道题目", std::string(services::QUIZ_SYSTEM_PROMPTS[1].prompt)},
      {{"3", "5", "第一行", "  第二行", " END "}, "生成 5 道题目", "第一行\n第二行"},
      {{"3", "6"}, "生成 5 道题目", std::string(services::QUIZ_SYSTEM_PROMPTS[0].prompt)},
  };
  for (const auto& row : rows) {
    // Source 2 and file 1, the only note; the row's settings follow, then the closing Enter.
    std::vector<std::string> answers{"2", "1"};
    answers.insert(answers.end(), row.settings.begin(), row.settings.end());
    answers.push_back("");
    const std::string out = run(answers);
    EXPECT_NE(sent_user().find(row.count), std::string::npos) << out;
    EXPECT_EQ(sent_system(), row.system) << out;
  }
}

}  // namespace
}  // namespace mirawen::cli::quiz_menu_test
