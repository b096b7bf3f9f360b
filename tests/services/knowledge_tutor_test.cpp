/*
 * Exercises the knowledge tutor's note functions and its three model-backed calls (chat, rewrite,
 * slide page) against real files in the resolved knowledge base folder. The fixture empties that
 * folder before a test, and its scripted model stores the messages it receives in `sent`, then
 * answers with `reply` or throws `fail`. A test therefore writes notes, sets those fields, runs
 * the coroutine and checks both the returned text and the request. The last test leaves the
 * scripted model aside and reaches a fake server through the saved configuration.
 */
#include "services/knowledge_tutor.hpp"

#include "core/config.hpp"
#include "services/_services_ai.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_model.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"
#include "support/test_root.hpp"

#include <stdexcept>

namespace fs = std::filesystem;

namespace mirawen::services {
namespace {

using test::run_coroutine;

// Counts matches that do not overlap, because the search resumes after the whole match: "aa" is
// found once in "aaa". The part must not be empty, or the search position would never move
// forward.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A fresh knowledge base, and a tutor whose model answers from a script and keeps what it was sent.
class TutorTest : public ::testing::Test {
 protected:
  // Notes left in the folder by an earlier test would change listings and counts, so the tree is
  // removed and made anew.
  void SetUp() override {
    test::remove_test_tree(kb);
    fs::create_directories(kb);
  }
  fs::path note(const std::string& rel, const std::string& text) const {
    test::write_file(kb / rel, text);
    return kb / rel;
  }
  // The lambda holds `this`, so the tutor must not outlive the fixture. In return a test can
  // change `reply` or `fail` between calls without building a new tutor.
  KnowledgeTutor scripted() {
    return KnowledgeTutor([this](Json messages) -> awaitable<std::string> {
      // Recorded before the throw, so failed calls show up in `sent` too, and an empty `sent`
      // proves that the model was not asked.
      sent.push_back(messages);
      if (!fail.empty()) throw std::runtime_error(fail);
      co_return reply;
    });
  }
  // The note text the tutor sent in its first user message.
  std::string sent_notes() const { return sent.at(0).at(1).at("content").get<std::string>(); }

  const fs::path kb = core::resolve_knowledge_base_dir();
  std::vector<Json> sent;
  std::string reply = "好的";
  // While this is not empty it wins over `reply`, and the model call throws it as a runtime_error.
  std::string fail;
};

// Three of the five files are expected, in the order root note, 编程, 编程/Python. The note in the dot
// folder and the .txt file are left out.
TEST_F(TutorTest, NoteListShowsEveryMarkdownFileOutsideDotFolders) {
  note("编程/Python/[BV1xx411c7mD] - 装饰器.md", "# 装饰器\n**UP主**:  码农老王 \n正文");
  // 2048 one-byte characters give a size of exactly 2.0 KB, and a name without a bracketed id
  // leaves bvid empty and uses the stem as title.
  note("readme.md", std::string(2048, 'x'));
  // The dash has no spaces around it here, yet the title must still come out as 生成器.
  note("编程/[BV1yy411c7mE]-生成器.md", "无作者");
  note(".versions/old.md", "x");
  note("编程/notes.txt", "x");
  auto notes = scan_md_files();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].category_path, "未分类");
  EXPECT_EQ(notes[0].title, "readme");
  EXPECT_EQ(notes[0].bvid, "");
  EXPECT_EQ(notes[0].rel_path, "readme.md");
  EXPECT_DOUBLE_EQ(notes[0].size_kb, 2.0);
  EXPECT_EQ(notes[1].category_path, "编程");
  EXPECT_EQ(notes[1].title, "生成器");
  EXPECT_EQ(notes[1].up_name, "");
  EXPECT_EQ(notes[2].category_path, "编程/Python");
  EXPECT_EQ(notes[2].bvid, "BV1xx411c7mD");
  EXPECT_EQ(notes[2].title, "装饰器");
  EXPECT_EQ(notes[2].up_name, "码农老王");
  EXPECT_EQ(notes[2].rel_path, "编程/Python/[BV1xx411c7mD] - 装饰器.md");
  EXPECT_EQ(notes[2].file_path, (kb / "编程/Python/[BV1xx411c7mD] - 装饰器.md").string());
  EXPECT_TRUE(scan_md_files(kb / "missing").empty());
}

TEST_F(TutorTest, SavingARewriteKeepsTheOldTextAsBackup) {
  auto path = note("a/[BV1xx411c7mD] - 笔记.md", "第一版");
  EXPECT_EQ(read_md_file(path), "第一版");
  // A missing file inside the knowledge base reads as empty text; only a path outside it throws
  // invalid_argument.
  EXPECT_EQ(read_md_file(kb / "a/missing.md"), "");
  ASSERT_TRUE(write_md_file(path, "第二版"));
  ASSERT_TRUE(write_md_file(path, "第三版"));
  EXPECT_EQ(test::read_file(path), "第三版");
  EXPECT_EQ(test::read_file(path.string() + ".bak"), "第二版");  // the earlier backup replaced

  // Writing is for existing notes only: a missing target is refused and must not be created on the
  // way.
  EXPECT_FALSE(write_md_file(kb / "a/missing.md", "x"));
  EXPECT_FALSE(fs::exists(kb / "a/missing.md"));
  // A failed step leaves the note with its text.
  fs::remove(path.string() + ".bak");
  // A folder with something in it takes the backup's name, so the old text cannot be stored there
  // and the write has to stop before it touches the note.
  fs::create_directories(fs::path(path.string() + ".bak") / "occupied");
  EXPECT_FALSE(write_md_file(path, "第四版"));
  EXPECT_EQ(test::read_file(path), "第三版");
}

// Covers a name that fits the usual 255-byte limit itself but would exceed it with ".bak" added:
// 254 + 4 = 258.
TEST_F(TutorTest, ANoteNamedNearTheLimitIsRewrittenWithAShortenedBackupName) {
  std::string title;
  for (int i = 0; i < 78; ++i) title += "长";
  const auto path = note("a/[BV1xx411c7mD] - " + title + ".md", "第一版");
  // The limit counts bytes, not characters: 14 for the bracketed id, 3 for " - ", 78 * 3 = 234 for
  // the title and 3 for ".md" make 254.
  ASSERT_EQ(path.filename().string().size(), 254u);
  ASSERT_TRUE(write_md_file(path, "第二版"));
  EXPECT_EQ(test::read_file(path), "第二版");
  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(path.parent_path())) {
    // The shortened name can't be predicted here, so the backup is found by its ending, which the
    // shortening must preserve.
    if (e.path().filename().string().ends_with(".md.bak")) backups.push_back(e.path());
  }
  ASSERT_EQ(backups.size(), 1u);
  const std::string name = backups[0].filename().string();
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(name.starts_with("[BV1xx411c7mD] - 长")) << name;
  EXPECT_EQ(test::read_file(backups[0]), "第一版");
}

TEST_F(TutorTest, PathsOutsideTheKnowledgeBaseAreRefused) {
  test::TempDir outside;
  test::write_file(outside / "secret.md", "secret");
  note("inside.md", "ok");
  fs::create_symlink(outside / "secret.md", kb / "link.md");
  // The sibling's path begins with the knowledge base's own path as text, so a plain string prefix
  // comparison would accept it.
  fs::path sibling = kb.string() + "-x";
  test::write_file(sibling / "n.md", "sibling");
  KnowledgeTutor tutor = scripted();
  // Four ways out: a relative climb, a link whose target lies outside, the sibling with the shared
  // prefix, and an unrelated absolute path.
  for (const fs::path& bad : {fs::path("../config.json"), kb / "link.md", sibling / "n.md", outside / "secret.md"}) {
    SCOPED_TRACE(bad.string());
    EXPECT_THROW(read_md_file(bad), std::invalid_argument);
    EXPECT_FALSE(write_md_file(bad, "overwritten"));
    // One bad path among good ones refuses the whole call; the check on `sent` below shows that no
    // note text reached the model first.
    EXPECT_THROW(run_coroutine(tutor.chat_about_file({kb / "inside.md", bad}, "?")), std::invalid_argument);
    EXPECT_THROW(run_coroutine(tutor.rewrite_file(bad)), std::invalid_argument);
    EXPECT_THROW(run_coroutine(tutor.generate_html({bad})), std::invalid_argument);
  }
  EXPECT_EQ(test::read_file(outside / "secret.md"), "secret");
  EXPECT_EQ(test::read_file(sibling / "n.md"), "sibling");
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(read_md_file("inside.md"), "ok");  // a relative path is taken below the knowledge base
  // The knowledge base folder itself passes the confinement check but is no file, hence a
  // different exception type.
  EXPECT_THROW(read_md_file(kb), std::filesystem::filesystem_error);
  // The sibling lies outside the tree that SetUp clears, so the test has to remove it itself.
  fs::remove_all(sibling);
}

// The rows follow from a budget of 8000 characters shared equally, with at least 500 for a shown
// note. Three notes get 8000 / 3 = 2666 each. Twenty would get only 400, so 16 are shown with 500
// each and 4 are reported as left out.
TEST_F(TutorTest, NotesShareTheBudget) {
  struct Row {
    const char* name;
    std::size_t files, chars;
    std::size_t shown;        // files whose text reached the model
    std::size_t kept;         // characters kept of each shown file
    const char* left_out;     // the closing line, "" for none
  };
  const Row rows[] = {
      {"three long notes", 3, 5000, 3, 2666, ""},
      {"twenty notes", 20, 600, 16, 500, "(还有 4 个文件因长度限制未展示)"},
      {"one note longer than the budget", 1, 20000, 1, 8000, ""},
      {"short notes", 4, 100, 4, 100, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from an empty folder and an empty `sent`, since sent_notes() reads the first
    // recorded request.
    fs::remove_all(kb);
    sent.clear();
    std::vector<fs::path> paths;
    for (std::size_t i = 0; i < row.files; ++i) {
      // The head is four characters long, such as 第A篇。, which is why the filling loop starts at 4
      // and the body ends up with exactly row.chars characters.
      std::string body = "第" + std::string(1, static_cast<char>('A' + i)) + "篇。";
      for (std::size_t n = 4; n < row.chars; ++n) body += "知";
      paths.push_back(note("c/[BV1xx411c7m" + std::string(1, static_cast<char>('A' + i)) + "] - 笔记" +
                               std::to_string(i + 1) + ".md",
                           body));
    }
    KnowledgeTutor tutor = scripted();
    EXPECT_EQ(run_coroutine(tutor.chat_about_file(paths, "讲讲")), "好的");
    std::string notes = sent_notes();
    EXPECT_TRUE(notes.starts_with(row.files == 1 ? "以下是我要学习的知识文件内容：\n\n### 文件 1: 笔记1\n**路径**: "
                                                 : "以下是我要学习的 " + std::to_string(row.files) +
                                                       " 个知识文件的内容：\n\n### 文件 1: 笔记1\n**路径**: "))
        << utils::cp_cut(notes, 200);
    EXPECT_EQ(count_of(notes, "### 文件 "), row.shown);
    // The separator stands only between shown notes, so 16 notes have 15 of them; the closing line
    // about omitted files is not preceded by one.
    EXPECT_EQ(count_of(notes, "\n\n---\n\n"), row.shown - 1);
    if (row.chars > row.kept) {
      // Each shown note is cut after `kept` characters, where its truncation line follows.
      std::string cut = "篇。" + utils::replace_all(std::string(row.kept - 4, 'z'), "z", "知") + "\n... (全文共 " +
                        std::to_string(row.chars) + " 字符，已截断至前" + std::to_string(row.kept) + "字符)";
      EXPECT_EQ(count_of(notes, cut), row.shown);
    }
    // Compares two truths: the closing line is absent exactly when the row expects none.
    EXPECT_EQ(std::string(row.left_out).empty(), notes.find("(还有") == std::string::npos);
    if (*row.left_out) EXPECT_TRUE(notes.ends_with(std::string("\n\n") + row.left_out)) << notes.substr(notes.size() - 80);
  }
}

TEST_F(TutorTest, ConversationCarriesTheHistoryAndReportsFailures) {
  auto a = note("[BV1xx411c7mD] - 装饰器.md", "装饰器笔记");
  note("empty.md", "");
  KnowledgeTutor tutor = scripted();
  EXPECT_EQ(run_coroutine(tutor.chat_about_file({a, kb / "empty.md"}, "再举个例子",
                                                {{"user", "什么是装饰器"}, {"assistant", "一种包装函数"}})),
            "好的");
  const Json& m = sent.at(0);
  // Six messages: the system prompt, the notes, an assistant message after them, the two history
  // entries and the new question last.
  ASSERT_EQ(m.size(), 6u);
  std::vector<std::string> roles;
  for (const auto& msg : m) roles.push_back(msg.at("role"));
  EXPECT_EQ(roles, (std::vector<std::string>{"system", "user", "assistant", "user", "assistant", "user"}));
  EXPECT_EQ(m[3]["content"], "什么是装饰器");
  EXPECT_EQ(m[5]["content"], "再举个例子");
  EXPECT_EQ(count_of(m[1]["content"], "### 文件 "), 1u);  // the empty note is skipped

  // A reply of blanks alone counts as empty.
  reply = "  ";
  EXPECT_EQ(run_coroutine(tutor.chat_about_file({a}, "?")), "（AI 返回了空内容）");
  fail = "连接被拒绝";
  EXPECT_EQ(run_coroutine(tutor.chat_about_file({a}, "?")), "❌ AI 调用失败: 连接被拒绝");
  // The three calls turn a model exception into a result of their own shape: plain text, a pair
  // with empty new content, or a small HTML page.
  EXPECT_EQ(run_coroutine(tutor.rewrite_file(a)), (std::pair<std::string, std::string>{"❌ 改写失败: 连接被拒绝", ""}));
  EXPECT_EQ(run_coroutine(tutor.generate_html({a})), "<html><body><h1>❌ 生成失败: 连接被拒绝</h1></body></html>");
  // The error text ends up inside a page, so its markup characters must arrive there escaped.
  fail = "<img src=x onerror=alert(1)>";
  EXPECT_EQ(run_coroutine(tutor.generate_html({a})),
            "<html><body><h1>❌ 生成失败: &lt;img src=x onerror=alert(1)&gt;</h1></body></html>");
  // With the model still set to fail, the messages below show that missing or unreadable notes are
  // reported before the model is asked.
  fail = "连接被拒绝";
  EXPECT_EQ(run_coroutine(tutor.chat_about_file({}, "?")), "❌ 未指定知识文件。");
  EXPECT_EQ(run_coroutine(tutor.generate_html({})), "<html><body><h1>❌ 未指定知识文件</h1></body></html>");
  EXPECT_EQ(run_coroutine(tutor.rewrite_file(kb / "empty.md")), (std::pair<std::string, std::string>{"❌ 无法读取文件", ""}));

  // An empty chat function makes the tutor unavailable, which the calls report as text and not by
  // throwing.
  KnowledgeTutor without(TutorChat{});
  EXPECT_FALSE(without.is_available());
  EXPECT_EQ(run_coroutine(without.chat_about_file({a}, "?")), "❌ AI 接口不可用，请先配置 API Key。");
  EXPECT_EQ(run_coroutine(without.rewrite_file(a)).first, "❌ AI 接口不可用");
  EXPECT_EQ(run_coroutine(without.generate_html({a})), "<html><body><h1>❌ AI 接口不可用</h1></body></html>");
  EXPECT_TRUE(get_tutor().is_available());
}

TEST_F(TutorTest, RewriteReplyIsSplitAtTheFirstRuleLine) {
  auto a = note("[BV1xx411c7mD] - 装饰器.md", std::string(7000, 'k'));
  // One model reply with the summary and the new note text expected from it.
  struct Row {
    const char* reply;
    const char* summary;
    const char* text;
  };
  // Only the first rule line splits, so 说明 / 正文 / 附录 keeps its second rule inside the text. A
  // reply that starts with the rule, or has none, gets the stock summary; an empty reply gives an
  // empty text.
  const Row rows[] = {
      {"补充了例子。\n---\n# 装饰器\n新正文\n", "补充了例子。", "# 装饰器\n新正文"},
      {"说明\n---\n正文\n---\n附录", "说明", "正文\n---\n附录"},
      {"---\n# 装饰器\n只有正文", "AI 已完成改写", "# 装饰器\n只有正文"},
      {"# 装饰器\n没有分隔线\n", "AI 已完成改写", "# 装饰器\n没有分隔线"},
      {"", "（空内容）", ""},
  };
  KnowledgeTutor tutor = scripted();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reply);
    reply = row.reply;
    auto [summary, text] = run_coroutine(tutor.rewrite_file(a));
    EXPECT_EQ(summary, row.summary);
    EXPECT_EQ(text, row.text);
  }
  std::string request = sent.at(0).at(1).at("content");
  // The note has 7000 characters, and the request carries the first 6000 of them.
  EXPECT_TRUE(request.starts_with("【文件标题】: 装饰器\n\n【当前内容】:\n" + std::string(6000, 'k') + "\n\n请优化结构"));
  EXPECT_TRUE(request.ends_with("请按格式输出：先说明修改了什么，再用 --- 分隔，输出完整的新内容。"));
  run_coroutine(tutor.rewrite_file(a, "  改成问答体  "));
  // A custom instruction is trimmed and stands between the note and the format request.
  EXPECT_NE(sent.back().at(1).at("content").get<std::string>().find("\n\n改成问答体\n\n请按格式输出"), std::string::npos);
}

TEST_F(TutorTest, SlidePageWrapsTheFragmentWithoutItsFence) {
  auto a = note("编程/[BV1xx411c7mD] - 装饰器.md", "装饰器笔记");
  // This note has no id in its name and is passed first, so the id in the request must come from
  // the second file.
  auto b = note("编程/readme.md", "说明");
  KnowledgeTutor tutor = scripted();
  reply = "```html\n<div class=\"ppt-container\"><div class=\"slide\"><h2 class=\"slide-title\">装饰器原理</h2></div></div>\n```";
  std::string page = run_coroutine(tutor.generate_html({b, a}, "modern"));
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>")) << page.substr(0, 80);
  EXPECT_NE(page.find("<div class=\"slide\"><h2 class=\"slide-title\">装饰器原理</h2></div>"), std::string::npos);
  // The model wrapped its fragment in a code fence, which must not show up in the finished page.
  EXPECT_EQ(page.find("```"), std::string::npos);
  std::string request = sent.at(0).at(1).at("content");
  EXPECT_TRUE(request.starts_with("【知识来源】: 2 个知识文件的综合讲解\n【BV号】: BV1xx411c7mD\n文件数量: 2\n")) << request;
  EXPECT_NE(request.find("设计风格：Claude 极简亮色主题"), std::string::npos);

  // An unknown style such as "neon" falls back to the light theme.
  for (auto [style, text] : {std::pair{"dark", "Claude 暗色主题"}, std::pair{"light", "Claude 亮色主题"},
                             std::pair{"neon", "Claude 亮色主题"}}) {
    run_coroutine(tutor.generate_html({b}, style));
    std::string r = sent.back().at(1).at("content");
    EXPECT_NE(r.find(std::string("设计风格：") + text), std::string::npos) << style;
    EXPECT_EQ(r.find("【BV号】"), std::string::npos);  // no note name among the files
  }
  // A reply without the container becomes one slide under the page title.
  reply = "只有<一段>文字";
  page = run_coroutine(tutor.generate_html({a}));
  // The title is the file name without its extension, so the bracketed id stays in it.
  EXPECT_NE(page.find("[BV1xx411c7mD] - 装饰器</h1>"), std::string::npos);
  // Plain text from the model is escaped before it goes into the slide.
  EXPECT_NE(page.find("只有&lt;一段&gt;文字"), std::string::npos);
  reply = "";
  EXPECT_EQ(run_coroutine(tutor.generate_html({a})), "<html><body><h1>AI 返回空内容</h1></body></html>");
}

TEST_F(TutorTest, ProcessWideTutorAsksTheConfiguredModel) {
  // These variables get no value for the length of the test, so that the saved configuration
  // decides which address and model are used.
  test::ScopedEnv key{"BILI_AI_API_KEY", std::nullopt}, base{"BILI_AI_BASE_URL", std::nullopt};
  test::ScopedEnv brain{"BILI_AI_MODEL_BRAIN", std::nullopt}, proxy{"HTTPS_PROXY", std::nullopt};
  test::FakeModel fake;
  Json cfg = core::load_config();
  cfg["api"]["unified_api_key"] = "sk-test";
  cfg["api"]["unified_base_url"] = fake.api_base();
  cfg["api"]["model_brain"] = "brain-model";
  ASSERT_TRUE(core::save_config(cfg));
  detail::reset_cooldown_for_tests();
  auto a = note("[BV1xx411c7mD] - 装饰器.md", "装饰器笔记");
  fake.reply_text("装饰器就是包装函数。");
  EXPECT_EQ(run_coroutine(tutor_chat({a}, "什么是装饰器")), "装饰器就是包装函数。");
  auto requests = fake.model_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_DOUBLE_EQ(requests[0].temperature(), 0.7);
  // The brain model's name from the configuration shows that the request went through the saved
  // settings.
  EXPECT_EQ(requests[0].model(), "brain-model");
  EXPECT_EQ(requests[0].last_user_text(), "什么是装饰器");

  // A call that failed is reported as one; only a reply with nothing in it is an empty reply.
  test::ScopedEnv fast{"MIRAWEN_TIME_SCALE", "0.001"};
  fake.fail(test::ModelFailure::kQuota402);
  // The HTTP status has to survive into the text shown to the user, behind the chat's own failure
  // prefix.
  EXPECT_TRUE(run_coroutine(tutor_chat({a}, "?")).starts_with("❌ AI 调用失败: HTTP 402 Payment Required"));
  fake.reply_empty(6);
  EXPECT_EQ(run_coroutine(tutor_chat({a}, "?")), "（AI 返回了空内容）");
}

}  // namespace
}  // namespace mirawen::services
