// The learning tools' console fronts driven by scripted answers: the session menu, the chat loop,
// the deep-dive, deep-research, re-export and multi-topic dialogues. Without a model key every
// dive ends at once, which is enough to see what the dialogues asked for.

#include "cli/deep_dive_menu.hpp"
#include "cli/learning_menus.hpp"

#include "core/config.hpp"
#include "core/user_data.hpp"
#include "services/deep_dive.hpp"
#include "services/learning_agent.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/run_coroutine.hpp"
#include "support/scripted_console.hpp"
#include "support/temp_dir.hpp"
#include "support/test_root.hpp"

#include <chrono>
#include <functional>

namespace fs = std::filesystem;

namespace mirawen::cli {
namespace {

using test::ScriptedConsole;

// Each test starts with no sessions, no exports and no model key in either the settings file or
// the environment. Tests that need a model call configure_refusing_model() themselves, after SetUp
// has blanked the key, so the order matters.
class LearningMenusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::remove_test_tree(services::SESSION_DIR());
    test::remove_test_tree(core::HTML_EXPORTS_DIR());
    // Other suites of this program leave a model key in config.json; these dialogues run without one.
    Json cfg = core::load_config();
    cfg["api"]["unified_api_key"] = "";
    ASSERT_TRUE(core::save_config(cfg));
  }
  // A saved session whose file is `age` minutes old.
  static std::string session(const std::string& type, const std::string& topic, int age, Json messages = Json::array()) {
    // The age drives the menu's numbering, since the lists show the most recently written session
    // first. Give sessions in one test different ages, or their order is left to chance. Returns
    // the id that was saved.
    services::LearningAgentSession s("", type);
    s.topic = topic;
    s.messages() = std::move(messages);
    s.save();
    // Has to follow save(), because writing the file sets its time to now and would undo the
    // ageing.
    fs::last_write_time(services::SESSION_DIR() / (s.session_id + ".json"),
                        fs::file_time_type::clock::now() - std::chrono::minutes(age));
    return s.session_id;
  }
  // The console must exist before the task runs, as it supplies the answers and collects the
  // output. A test that also needs the number of reads or the single lines builds its own
  // ScriptedConsole instead.
  static std::string run(awaitable<void> task, std::vector<std::string> answers) {
    ScriptedConsole console(std::move(answers));
    test::run_coroutine(std::move(task));
    return console.output();
  }
  bool has(const std::string& out, const std::string& text) const { return out.find(text) != std::string::npos; }

  // A member rather than a line in SetUp, so the variable is already out of the way before SetUp
  // runs and stays so until the test object is destroyed.
  test::ScopedEnv key{"BILI_AI_API_KEY", std::nullopt};
};

// An id typed by the user becomes a file name, so "../config" would reach the settings file if it
// were joined to the session folder unchecked. The menu must answer that no such session exists,
// then still delete a real id. Both "D" and "d" open the dialogue.
TEST_F(LearningMenusTest, DeleteTakesOnlySessionIds) {
  const std::string id = session("deep_dive", "主题", 1);
  // Known text is written so that the comparison after the menu catches a rewritten file as well
  // as a deleted one.
  const std::string config = R"({"api": {"unified_api_key": ""}})";
  test::write_file(core::CONFIG_FILE(), config);  // Data/config.json, one folder above the sessions
  const std::string out = run(learning_agent_menu_cli("deep_dive"), {"D", "../config", "d", id, "x", "0"});
  EXPECT_TRUE(has(out, "输入要删除的会话ID: ../config\n[INFO] 会话不存在\n")) << out;
  EXPECT_EQ(test::read_file(core::CONFIG_FILE()), config);
  EXPECT_TRUE(has(out, "[OK] 已删除会话: " + id + "\n")) << out;
  EXPECT_FALSE(fs::exists(services::SESSION_DIR() / (id + ".json")));
  EXPECT_TRUE(has(out, "请选择: x\n[INFO] 无效选项\n")) << out;
  EXPECT_TRUE(has(out, "  M. 🚀 多Agent协调（仅深入了解）\n"));
}

// The list prints ten rows, but numbers count through the whole filtered list. Ages run from 1 to
// 15 minutes, so number n is ids[n - 1]: typing 11 loads ids[10], whose topic is 题目11, although
// row 11 was never printed.
TEST_F(LearningMenusTest, ANumberBeyondTheTenShownStillLoads) {
  std::vector<std::string> ids;
  for (int i = 0; i < 15; ++i) ids.push_back(session("quiz", "题目" + std::to_string(i + 1), i + 1));
  // Age 0 makes this the newest session of all. If the type filter failed, it would take number 1
  // and shift every quiz session down by one.
  session("deep_dive", "别的类型", 0);
  const std::string out = run(learning_agent_menu_cli("quiz"), {"C", "11", "done", "0"});
  EXPECT_TRUE(has(out, "  10. [" + ids[9] + "] 题目10 (0条消息, ")) << out;
  EXPECT_FALSE(has(out, "  11. [")) << out;
  EXPECT_FALSE(has(out, "别的类型"));
  EXPECT_FALSE(has(out, "  M. "));
  EXPECT_TRUE(has(out, "[AGENT] 已加载会话: " + ids[10] + "\n  主题: 题目11\n  历史消息: 0 条\n")) << out;
  EXPECT_TRUE(has(out, "[AGENT] 会话已保存，会话ID: " + ids[10] + "\n")) << out;
}

TEST_F(LearningMenusTest, DoneClaimsASavedSessionOnlyWhenItsFileExists) {
  // Without an API key the first turn never reaches the model, and nothing is saved.
  const std::string fresh = run(learning_agent_menu_cli("deep_dive"), {"N", "向量数据库", "", "done", "0"});
  EXPECT_FALSE(has(fresh, "会话已保存")) << fresh;
  EXPECT_TRUE(has(fresh, "✏️ > done\n[AGENT] 会话未保存：还没有完成任何一轮对话（请先配置 API），会话ID: ")) << fresh;
  EXPECT_TRUE(services::LearningAgentSession::list_sessions().empty());

  // A loaded session whose file was deleted meanwhile (from the panel, say).
  const std::string id = session("quiz", "主题", 1, Json::array({{{"role", "user"}, {"content", "u"}}}));
  auto loaded = services::LearningAgentSession::load(id);
  ASSERT_TRUE(loaded);
  fs::remove(services::SESSION_DIR() / (id + ".json"));
  // The session object still holds its message, so the loop has to look at the disk to tell that
  // the file is gone. The wording differs from the case above, where no turn was ever completed.
  const std::string gone = run(_continue_chat_loop(*loaded), {"done"});
  EXPECT_FALSE(has(gone, "会话已保存")) << gone;
  EXPECT_TRUE(has(gone, "[AGENT] 会话未保存：会话文件已不存在（可能已被删除），会话ID: " + id + "\n")) << gone;
}

// The commands are accepted in any letter case. The saved file keeps all three messages, so
// leaving after a retry loses nothing on disk.
TEST_F(LearningMenusTest, RetryRemovesTheReplyOnlyInMemory) {
  const Json messages = Json::array({{{"role", "system"}, {"content", "s"}},
                                     {{"role", "user"}, {"content", "u"}},
                                     {{"role", "assistant"}, {"content", "回复"}}});
  const std::string id = session("deep_dive", "主题", 1, messages);
  auto loaded = services::LearningAgentSession::load(id);
  ASSERT_TRUE(loaded);
  const std::string out = run(_continue_chat_loop(*loaded), {"", "RETRY", "retry", "Done"});
  EXPECT_TRUE(has(out, "✏️ > RETRY\n[AGENT] 已回退最后一条回复，请重新输入\n")) << out;
  // The first retry takes the assistant's reply, 3 messages down to 2. The second finds the user's
  // message last and removes nothing, so the count stays at 2.
  EXPECT_EQ(loaded->messages().size(), 2u);
  EXPECT_EQ(Json::parse(test::read_file(services::SESSION_DIR() / (id + ".json")))["messages"], messages);
}

// A model service that refuses the connection: each dive ends at its first model call, before any
// material is gathered, and says why.
void configure_refusing_model() {
  // The key only has to be non-empty to get past the check that stops an unconfigured dive.
  // ASSERT_TRUE here returns from this helper alone; the calling test would carry on.
  Json cfg = core::load_config();
  cfg["api"]["unified_api_key"] = "sk-test";
  cfg["api"]["unified_base_url"] = "http://127.0.0.1:9/v1";
  cfg["api"]["model_brain"] = "brain-model";
  ASSERT_TRUE(core::save_config(cfg));
}
// Stops after curl's code 7, could not connect, because the text that follows it varies.
constexpr const char* kRefused = "[ERROR] 无法调用 AI 服务: curl: (7) ";

// The count is the fourth answer. It is held between 1 and 50, so 0 becomes 1 and 80 becomes 50,
// while "ten" and an empty answer fall back to 10. The single answer "52" picks two export formats
// at once.
TEST_F(LearningMenusTest, DeepDiveDialogueTakesFormatsAnywhereAndClampsTheCount) {
  configure_refusing_model();
  struct Row {
    std::string count;
    std::string shown;
  };
  for (const Row& row : {Row{"0", "1"}, Row{"80", "50"}, Row{"ten", "10"}, Row{"", "10"}}) {
    const std::string out =
        run(deep_dive_menu_cli(), {"向量数据库", "2", "3", row.count, "", "", "3", "52", ""});
    EXPECT_TRUE(has(out, "  主题: 向量数据库\n  模式: B站视频\n  数量: " + row.shown + "\n  保存方式: both\n"
                         "  附加导出: docx, mindmap\n"))
        << out;
    EXPECT_TRUE(has(out, kRefused)) << out;
    // A refused connection must be reported as such, not also as an empty reply from the model.
    EXPECT_FALSE(has(out, "AI 返回了空内容")) << out;
  }
  const std::string empty = run(deep_dive_menu_cli(), {""});
  EXPECT_TRUE(has(empty, "[ERROR] 主题不能为空"));
}

// The typed 8 is raised to 12 sources. Only the lower bound is exercised here.
TEST_F(LearningMenusTest, DeepResearchDialogueClampsTheSourceCount) {
  configure_refusing_model();
  const std::string out = run(deep_research_menu_cli(), {"向量数据库", "1", "8", "", "", ""});
  EXPECT_TRUE(has(out, "[RESEARCH] 正在收集 12 个来源并生成证据链报告...\n")) << out;
  EXPECT_TRUE(has(out, kRefused)) << out;
}

// Without a model the dialogues end before their first question, not after their last.
TEST_F(LearningMenusTest, WithoutAModelTheDivesAskNothing) {
  struct Row {
    const char* name;
    // Holds the function, not a started task, so each row's coroutine is created while its own
    // console is in place.
    std::function<awaitable<void>()> menu;
  };
  const Row rows[] = {{"deep dive", deep_dive_menu_cli}, {"deep research", deep_research_menu_cli}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedConsole console({"向量数据库"});
    test::run_coroutine(row.menu());
    EXPECT_EQ(console.reads(), 0) << console.output();
    EXPECT_TRUE(has(console.output(), "[ERROR] API 未配置，请在用户数据目录的 config.json 中设置 unified_api_key\n"))
        << console.output();
  }
}

// Four cases in turn: a number outside the list, a quoted path, an unknown format, and no reports
// at all.
TEST_F(LearningMenusTest, ReExportPicksANumberOrAPath) {
  const fs::path report = services::REPORT_EXPORT_DIR() / "deepdive_主题_20250301_140509.md";
  test::write_file(report, "# 标题\n\n## 第一节\n");
  {
    // The list starts at 1, so "0" is not a pick from it; it is tried as a path and fails as a
    // missing file.
    ScriptedConsole console({"0", "1"});
    export_deep_dive_menu_cli();
    EXPECT_TRUE(has(console.output(), "  1. deepdive_主题_20250301_140509.md  (" + report.parent_path().string() + ")\n"));
    EXPECT_TRUE(has(console.output(), "[ERROR] 导出失败: 文件不存在: ")) << console.output();
  }
  {
    // The quotes, as a pasted path may carry them, are stripped before the file is opened. "41"
    // asks for two formats, and the results go to the "converted" subfolder.
    ScriptedConsole console({"\"" + report.string() + "\"", "41"});
    export_deep_dive_menu_cli();
    const std::string html = (services::REPORT_EXPORT_DIR() / "converted" / "deepdive_主题_20250301_140509.html").string();
    EXPECT_TRUE(has(console.output(), "[OK] 导出完成:\n  html: " + html + "\n  ppt: ")) << console.output();
  }
  {
    ScriptedConsole console({"1", "9"});
    export_deep_dive_menu_cli();
    EXPECT_TRUE(has(console.output(), "[INFO] 未选择格式，已取消")) << console.output();
  }
  // With the folder gone the menu must stop before asking anything, which is why the next console
  // has no answers.
  fs::remove_all(services::REPORT_EXPORT_DIR());
  ScriptedConsole console;
  export_deep_dive_menu_cli();
  EXPECT_EQ(console.lines().back(), "[WARN] 暂无已保存的深入学习 Markdown 文件");
}

TEST_F(LearningMenusTest, ModeChoosersRunTheChosenFrontOnce) {
  struct Row {
    bool deep_dive;
    std::vector<std::string> answers;
    std::string last_line;
  };
  const Row rows[] = {
      // Without a model key the dives stop before their first question.
      {true, {"4"}, "[ERROR] API 未配置，请在用户数据目录的 config.json 中设置 unified_api_key"},
      {true, {"1"}, "[ERROR] API 未配置，请在用户数据目录的 config.json 中设置 unified_api_key"},
      {true, {"3", ""}, "请输入多个主题（逗号分隔，如：机器学习,深度学习,强化学习）: "},
      {true, {"9"}, "[INFO] 无效选项"},
      {false, {"2", "0"}, "请选择: 0"},
      {false, {"1", "0"}, "请选择 (1/2/0): 0"},
      {false, {" 0 "}, "请选择 (1/2/0):  0 "},
  };
  for (const auto& row : rows) {
    ScriptedConsole console(row.answers);
    test::run_coroutine(row.deep_dive ? deep_dive_with_mode() : quiz_with_mode());
    EXPECT_EQ(console.lines().back(), row.last_line) << console.output();
    // Every scripted answer is used and no further one is asked for, so the chooser neither stops
    // early nor comes back after the chosen front ends.
    EXPECT_EQ(console.reads(), static_cast<int>(row.answers.size())) << console.output();
  }
}

// Twelve topics are cut to the first ten, with the spaces around each trimmed. All ten dives fail
// for want of a key, yet one combined report is still written, named after the first three topics.
TEST_F(LearningMenusTest, TwelveTopicsGiveTenDives) {
  std::string topics;
  for (int i = 1; i <= 12; ++i) topics += (i > 1 ? "," : "") + std::string(" 主题") + std::to_string(i) + " ";
  const std::string out = run(_multi_agent_menu_cli(), {topics + ",,", "1", "", "", ""});
  EXPECT_TRUE(has(out, "[WARN] 最多10个主题，已截取前10个\n将并行探索 10 个主题：主题1, 主题2")) << out;
  EXPECT_TRUE(has(out, "  成功: 0/10\n")) << out;
  EXPECT_EQ(out.find("开始探索: 主题11"), std::string::npos);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(services::REPORT_EXPORT_DIR())) files.push_back(e.path());
  // Counts everything in the export folder, so it relies on SetUp having cleared earlier reports.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().starts_with("deepdive_multi_主题1_主题2_主题3_")) << files[0];
  const std::string text = test::read_file(files[0]);
  // The rule directly after 主题10 shows that the report's topic list ends there, without the two
  // topics that were cut.
  EXPECT_NE(text.find("- 主题10\n\n---"), std::string::npos);
}

}  // namespace
}  // namespace mirawen::cli
