// The knowledge tutor console through a scripted console, the fake model and the test process's
// knowledge base: the multiple choice, the note list, and the session's commands (view, rewrite
// and save, the page written and opened through a recording xdg-open) and its history.

#include "cli/tutor_console.hpp"

#include "core/globals.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/brain_fixture.hpp"
#include "support/scripted_console.hpp"
#include "support/test_root.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace mirawen::cli::tutor_console_test {
namespace {

namespace fs = std::filesystem;

// These phrases tell the three kinds of request apart by their system prompt. The fake model's
// rules choose a reply by them, and sent() uses them to pick out the recorded requests, so each
// must occur in its own prompt.
constexpr const char* kTutorMarker = "知识导师";
constexpr const char* kRewriteMarker = "资深的知识编辑";
constexpr const char* kPageMarker = "幻灯片式学习网页的设计师";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Counts matches that do not overlap, since the search goes on behind the match just found: "aa"
// occurs twice in "aaaa". The part must not be empty, because the position would then stop
// advancing and the loop would not end.
std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(ParseMultiChoice, ReadsNumbersRangesAndAll) {
  struct Case {
    const char* input;
    int highest;
    std::vector<int> chosen;
  };
  // One bad item empties the whole answer: "2-1,3" gives nothing, not {3}. Blank items between
  // commas are skipped, duplicates are merged and the result is sorted, so "3,1,3" gives {1, 3}.
  // Numbers run from 1 to highest, both included.
  const Case cases[] = {
      {"all", 3, {1, 2, 3}},
      {" ALL ", 2, {1, 2}},
      {"1-3,7", 10, {1, 2, 3, 7}},
      {"1-3,7,9-11", 11, {1, 2, 3, 7, 9, 10, 11}},
      {"3,1,3", 5, {1, 3}},
      {" 2 , ,4 ", 5, {2, 4}},
      {"5", 5, {5}},
      {"2-1", 5, {}},
      {"2-1,3", 5, {}},
      {"1-3,x", 5, {}},
      {"0", 5, {}},
      {"6", 5, {}},
      {"4-6", 5, {}},
      {"-2", 5, {}},
      {"1.5", 5, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_parse_multi_choice(c.input, c.highest), c.chosen) << "input '" << c.input << "'";
  }
}

class TutorConsoleTest : public test::BrainTest {
 protected:
  void SetUp() override {
    BrainTest::SetUp();
    model.clear_rules();
    // The knowledge base belongs to the process and not to one test, so it is emptied before each
    // test; otherwise leftover notes would shift the numbers typed in the scripts.
    test::remove_test_tree(kb);
    fs::create_directories(kb);
    // A small shell script takes the place of the browser opener and appends each argument on a
    // line of its own to opened.txt, where opened_files() reads it.
    test::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened.string() + "'\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    // The folder goes in front of the existing PATH, so the recording script is found before an
    // installed xdg-open while other programs stay reachable. The member keeps the setting alive
    // beyond SetUp.
    path_env = std::make_unique<test::ScopedEnv>("PATH", bin.string() + ":" + std::getenv("PATH"));
  }

  // The folder part of rel becomes the note's category in the list; a note placed directly in the
  // knowledge base is listed under 未分类.
  fs::path note(const std::string& rel, const std::string& body) {
    test::write_file(kb / rel, body);
    return kb / rel;
  }
  // Two notes of one category: "Alpha" (listed first) and "Beta".
  void two_notes() {
    // The UP主 line supplies the author shown as @老王. In UTF-8 the text is 28 bytes, the size the
    // list is expected to print.
    alpha = note("学习/[BV1aa411c7aa] - Alpha.md", "**UP主**: 老王\nalpha line");
    std::string beta_text;
    // Eighty-five lines exceed the 80 that :view prints. Nine lines of 7 bytes and 76 of 8 make
    // the 671 bytes expected in the list.
    for (int i = 1; i <= 85; ++i) beta_text += "beta " + std::to_string(i) + "\n";
    beta = note("学习/[BV1bb411c7bb] - Beta.md", beta_text);
  }

  // The tutor menu with the typed lines.
  void tutor(std::vector<std::string> lines) {
    // Each call plays one whole session on a new console and replaces screen, so later checks see
    // the last session alone. Requests recorded by the model and the lines in opened.txt, by
    // contrast, add up within a test.
    test::ScriptedConsole console(std::move(lines));
    run(show_knowledge_tutor_menu());
    screen = console.output();
  }

  // The messages of every request sent with the system prompt carrying `marker`.
  std::vector<Json> sent(const std::string& marker) const {
    std::vector<Json> out;
    for (const auto& r : model.model_requests()) {
      const Json messages = r.messages();
      // The system prompt is the first message; an empty request or one without that text is
      // passed over. The results keep the order in which the requests were recorded.
      if (!messages.empty() && contains(messages[0].value("content", ""), marker)) out.push_back(messages);
    }
    return out;
  }
  std::string opened_files() const { return fs::exists(opened) ? test::read_file(opened) : ""; }

  const fs::path kb = core::FROZEN_KNOWLEDGE_BASE_DIR();
  fs::path alpha, beta;
  test::TempDir temp;
  // Members are initialised in the order they are declared, so temp has to stay above the two
  // paths built from it.
  fs::path bin = temp.path() / "bin";
  fs::path opened = temp.path() / "opened.txt";
  std::unique_ptr<test::ScopedEnv> path_env;
  std::string screen;
};

TEST_F(TutorConsoleTest, ListsNotesByCategoryAndRefusesABadChoice) {
  two_notes();
  note("[BV1cc411c7cc] - Top.md", "top");
  struct Case {
    const char* answer;
    const char* line;
  };
  for (const Case& c : {Case{"1-3,x", "[ERROR] 无效选项"}, Case{"0", "[INFO] 已取消"}, Case{"", "[INFO] 已取消"}}) {
    SCOPED_TRACE(c.answer);
    tutor({c.answer});
    EXPECT_TRUE(contains(screen, c.line));
    EXPECT_FALSE(contains(screen, "已选择"));
  }
  EXPECT_TRUE(contains(screen, "共找到 3 个知识文件，分布在 2 个分类:\n"));
  // Numbering runs on across the categories: 1 and 2 under 学习, then 3 for the note without a
  // folder. A choice therefore needs no category.
  EXPECT_TRUE(contains(screen, "[学习] (2个)\n  1. Alpha @老王 (28 B)\n  2. Beta (671 B)\n\n[未分类] (1个)\n  3. Top (3 B)\n"));
  EXPECT_TRUE(contains(screen, "请选择要辅导的知识文件 (1-3): "));

  fs::remove_all(kb);
  tutor({""});
  EXPECT_TRUE(contains(screen, "[WARN] 知识库中没有找到学习归档文件！"));
  EXPECT_TRUE(contains(screen, "按回车返回..."));
}

TEST_F(TutorConsoleTest, ViewAsksWhichNoteUnlessANumberInRangeFollows) {
  two_notes();
  // With two notes, 3 is out of range, so :view asks and the blank answer shows nothing. The bare
  // :VIEW asks again and 1 shows Alpha, while :view 2 goes straight to Beta. Commands are
  // recognised in either case.
  tutor({"all", ":view 3", "", ":VIEW", "1", ":view 2", ":quit"});
  EXPECT_TRUE(contains(screen, "已选择 2 个文件:\n  • Alpha  [学习] (28 B) @老王\n  • Beta  [学习] (671 B)\n"));
  EXPECT_TRUE(contains(screen, "📚 多文件辅导 (2个文件)"));
  EXPECT_TRUE(contains(screen, "输入 :view N → 查看第N个文件（如 :view 2）"));
  // ":view 3" and the bare ":view" ask; ":view 2" does not.
  EXPECT_EQ(occurrences(screen, "请选择要操作的文件:"), 2u);
  EXPECT_EQ(occurrences(screen, "── 文件原始内容: Alpha ──\n  **UP主**: 老王\n  alpha line\n\n"), 1u);
  EXPECT_EQ(occurrences(screen, "── 文件原始内容: Beta ──"), 1u);
  EXPECT_TRUE(contains(screen, "  beta 80\n... (共 85 行，仅显示前80行) ...\n"));
  EXPECT_FALSE(contains(screen, "beta 81"));
  EXPECT_TRUE(contains(screen, "[INFO] 退出辅导"));
}

TEST_F(TutorConsoleTest, RewriteOfTheNamedNoteIsSavedAfterYesAndEmptiesTheHistory) {
  two_notes();
  const std::string beta_text = test::read_file(beta);
  // The reply is split at the --- line: what stands before it is shown as the explanation, and
  // what follows becomes the new text of the note.
  model.add_rule("rewrite", kRewriteMarker, "改成了口语\n---\n# Beta 新版\n正文");
  model.add_rule("tutor", kTutorMarker, "回答");
  tutor({"1-2", "第一个问题", ":rewrite 2 更口语化", "Y", "第二个问题", ":quit"});

  const auto rewrites = sent(kRewriteMarker);
  ASSERT_EQ(rewrites.size(), 1u);
  const std::string request = rewrites[0][1]["content"].get<std::string>();
  EXPECT_TRUE(contains(request, "更口语化\n"));
  // The leading 2 names the note and is taken off; the model must receive the instructions without
  // it.
  EXPECT_FALSE(contains(request, "2 更口语化"));
  EXPECT_TRUE(contains(request, "beta 1\n"));
  EXPECT_FALSE(contains(request, "alpha line"));
  EXPECT_TRUE(contains(screen, "✍️ AI正在二次创作: Beta...\n📝 修改说明:\n  改成了口语\n── 改写后的内容（前40行预览）──\n  # Beta 新版\n  正文\n"));
  EXPECT_TRUE(contains(screen, "[OK] 文件已更新！（原文件已备份为 .md.bak）"));
  EXPECT_EQ(test::read_file(beta), "# Beta 新版\n正文");
  EXPECT_EQ(test::read_file(beta.string() + ".bak"), beta_text);

  // system, notes, acknowledgement, question: the question after the save carries no history.
  const auto chats = sent(kTutorMarker);
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0].size(), 4u);
  EXPECT_EQ(chats[1].size(), 4u);
  // The message with the notes carries the saved text, so questions after a rewrite are answered
  // from the new version.
  EXPECT_TRUE(contains(chats[1][1]["content"].get<std::string>(), "# Beta 新版"));
}

TEST_F(TutorConsoleTest, RewriteWithoutANumberAsksAndKeepsTheWholeInstructions) {
  two_notes();
  const std::string alpha_text = test::read_file(alpha);
  model.add_rule("rewrite", kRewriteMarker, "说明\n---\n新");
  // The instructions do not begin with a number, so the console asks for the note and 1 picks
  // Alpha. The 3 inside the sentence is left alone as part of the instructions.
  tutor({"all", ":rewrite 更口语化 第3节", "1", "n", ":quit"});
  const auto rewrites = sent(kRewriteMarker);
  ASSERT_EQ(rewrites.size(), 1u);
  const std::string request = rewrites[0][1]["content"].get<std::string>();
  EXPECT_TRUE(contains(request, "alpha line"));
  EXPECT_TRUE(contains(request, "\n更口语化 第3节\n"));
  EXPECT_TRUE(contains(screen, "请选择要操作的文件:"));
  EXPECT_EQ(test::read_file(alpha), alpha_text);  // "n" keeps the note
  EXPECT_FALSE(fs::exists(alpha.string() + ".bak"));
}

TEST_F(TutorConsoleTest, PageIsWrittenInTheStyleNamedOrDarkAndOpened) {
  two_notes();
  // The colon and the question mark are each replaced by an underscore in the page's file name.
  // With the separator before the style this gives a_b_ + _dark, hence the double underscore
  // below.
  note("资料/a:b?.md", "内容");
  model.add_rule("page", kPageMarker, "<div class=\"ppt-container\"><div class=\"slide\">页</div></div>");
  const fs::path pages = kb / ".html_exports";
  struct Case {
    const char* choice;
    const char* command;
    const char* file;
    const char* style_text;
  };
  // The unknown style neon falls back to dark, while Light is matched regardless of case. A page
  // made from several notes is named after their count instead of a title.
  for (const Case& c : {Case{"3", ":html neon", "a_b__dark.html", "设计风格：Claude 暗色主题"},
                        Case{"1,2", ":HTML Light", "multi_2files_light.html", "设计风格：Claude 亮色主题"}}) {
    SCOPED_TRACE(c.command);
    tutor({c.choice, c.command, ":quit"});
    ASSERT_TRUE(fs::exists(pages / c.file)) << screen;
    EXPECT_TRUE(contains(test::read_file(pages / c.file), "<div class=\"slide\">页</div>"));
    // Requests from both rounds of the loop are recorded, so the latest one is the one to check.
    EXPECT_TRUE(contains(sent(kPageMarker).back()[1]["content"].get<std::string>(), c.style_text));
    EXPECT_TRUE(contains(screen, "[OK] HTML已保存到: " + (pages / c.file).string()));
    EXPECT_TRUE(contains(opened_files(), "file://" + (pages / c.file).string() + "\n"));
    EXPECT_TRUE(contains(screen, "[OK] 已用默认浏览器打开"));
  }
  EXPECT_TRUE(contains(screen, "🎨 正在生成HTML网页 [2个文件] (风格: light)..."));
}

TEST_F(TutorConsoleTest, FailedSavesPrintTheirErrorAndKeepTheNote) {
  two_notes();
  const std::string alpha_text = test::read_file(alpha);
  model.add_rule("rewrite", kRewriteMarker, "说明\n---\n新");
  // The folder has contents, so a backup file can neither be written there nor simply replace it.
  fs::create_directories(fs::path(alpha.string() + ".bak") / "occupied");  // the backup cannot be written
  test::write_file(kb / ".html_exports", "a file where the page folder belongs");
  // With a single note chosen, :rewrite does not ask which one is meant, so y already answers the
  // question about saving.
  tutor({"1", ":rewrite", "y", ":html", ":quit"});
  EXPECT_TRUE(contains(screen, "[ERROR] 保存失败\n"));
  EXPECT_FALSE(contains(screen, "[OK] 文件已更新"));
  // A failed backup must stop the save before the note is touched, or the old text would be lost
  // without a copy.
  EXPECT_EQ(test::read_file(alpha), alpha_text);
  EXPECT_TRUE(contains(screen, "[ERROR] 保存HTML失败: "));
  EXPECT_FALSE(contains(screen, "[OK] HTML已保存到"));
  EXPECT_EQ(opened_files(), "");
}

TEST_F(TutorConsoleTest, HistoryKeepsTheLastTwentyMessages) {
  two_notes();
  model.add_rule_replies("tutor", kTutorMarker, {"答1", "答2", "答3", "答4", "答5", "答6", "答7", "答8", "答9", "答10", "答11", "答12"});
  std::vector<std::string> lines{"1"};
  for (int i = 1; i <= 12; ++i) lines.push_back("问" + std::to_string(i));
  lines.push_back(":quit");
  tutor(lines);
  const auto chats = sent(kTutorMarker);
  ASSERT_EQ(chats.size(), 12u);
  const Json& last = chats.back();
  // Before the twelfth question the history holds 11 pairs, 22 messages, and is cut to 20, which
  // drops 问1 and 答1. Three leading messages, 20 of history and the new question make 24, so
  // history fills places 3 to 22 and the question is at 23.
  ASSERT_EQ(last.size(), 3u + 20u + 1u);
  EXPECT_EQ(last[3]["content"], "问2");
  EXPECT_EQ(last[4]["content"], "答2");
  EXPECT_EQ(last[22]["content"], "答11");
  EXPECT_EQ(last[23]["content"], "问12");
  EXPECT_TRUE(contains(screen, "🎓 AI导师:\n  答12\n"));
}

TEST_F(TutorConsoleTest, EndOfInputOrCtrlCAtThePromptEndsTheSession) {
  two_notes();
  // The first script runs out after the choice, which the prompt sees as end of input; the second
  // presses Ctrl+C there. Both must leave like :quit, without the message for an interrupted
  // action.
  for (const std::vector<std::string>& lines : {std::vector<std::string>{"1"}, {"1", "<Ctrl+C>"}}) {
    tutor(lines);
    EXPECT_TRUE(contains(screen, "📖 Alpha"));
    EXPECT_TRUE(contains(screen, "[INFO] 退出辅导"));
    EXPECT_FALSE(contains(screen, "用户中断"));
  }
}

}  // namespace
}  // namespace mirawen::cli::tutor_console_test
