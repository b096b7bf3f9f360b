// The page generator's dialogue stretches: options, generation, preview, fixes, saving, export.

#include "cli/page_generator.hpp"

#include "support/run_coroutine.hpp"
#include "support/scripted_console.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace mirawen::test {
namespace {

namespace fs = std::filesystem;
using cli::PageRequest;

// A model stand-in: answers from a script (a text, or a failure when it starts with "!") and
// records every prompt.
struct ScriptedChat {
  explicit ScriptedChat(std::vector<std::string> script = {}) : replies(std::move(script)) {}
  std::vector<std::string> replies;
  std::vector<std::string> prompts;
  // The lambda is a coroutine that reaches its capture through the lambda object, so both the
  // returned PageChat and this struct must stay alive until the awaitable has finished. The prompt
  // is recorded before a reply is chosen, so calls that fail are counted in prompts too.
  cli::PageChat chat() {
    return [this](std::string prompt) -> awaitable<std::string> {
      prompts.push_back(prompt);
      // A call beyond the script fails like a model error, so a test with no replies shows at once
      // that nothing should have been asked.
      if (replies.empty()) throw std::runtime_error("no reply");
      std::string reply = replies.front();
      replies.erase(replies.begin());
      // Drops the mark and throws the rest: "!超时" arrives at the caller as an error with the text
      // 超时.
      if (reply.starts_with("!")) throw std::runtime_error(reply.substr(1));
      co_return reply;
    };
  }
};

bool printed(const ScriptedConsole& console, const std::string& text) {
  return console.output().find(text) != std::string::npos;
}

TEST(PageGeneratorOptions, AnswersInOrder) {
  {
    // The answers are style, animations, format, detail and extra wish. The number of questions
    // depends on the earlier answers, so the count of reads is checked along with the values.
    ScriptedConsole console({"1", "1", "1", "3", "侧重数据"});
    PageRequest r;
    run_coroutine(cli::ask_page_options(r));
    EXPECT_EQ(console.reads(), 5);  // webpage asks no page count
    EXPECT_EQ(r.style, "claude_slides");
    EXPECT_TRUE(r.enhanced_animations);
    EXPECT_EQ(r.format, "webpage");
    EXPECT_EQ(r.detail, "long");
    EXPECT_EQ(r.custom_prompt, "侧重数据");
  }
  struct Row {
    std::string count_answer, line;
    cli::PageCount count;
  };
  // A typed 0 is a real count and is kept as 0, while unreadable text falls back to the empty
  // PageCount, which leaves the number to the model.
  const Row rows[] = {
      {"5-10", "  ✓ 页数范围: 5~10 页", std::pair{5, 10}},
      {"0", "  ✓ 页数: 0 页", 0},
      {"x", "  ⚠ 格式无效，使用AI自动决定", cli::PageCount{}},
  };
  for (const auto& row : rows) {
    // "99" is no known style and becomes auto, which brings no animation question. Format "6" adds
    // the question answered by 七三开, and the two empty lines give the medium detail and no extra
    // wish: six reads in all.
    ScriptedConsole console({"99", "6", "七三开", row.count_answer, "", ""});
    PageRequest r;
    run_coroutine(cli::ask_page_options(r));
    EXPECT_EQ(console.reads(), 6);
    EXPECT_EQ(r.style, "auto");
    EXPECT_EQ(r.format, "ppt_explainer");
    EXPECT_EQ(r.blend, "七三开");
    EXPECT_EQ(r.count, row.count) << row.count_answer;
    EXPECT_EQ(r.detail, "medium");
    EXPECT_TRUE(printed(console, row.line)) << console.output();
  }
}

class PageFlowTest : public testing::Test {
 protected:
  void SetUp() override {
    // Takes the place of the real browser: the address is only noted and success reported. The
    // tests use the noted address to count previews and to fetch the served page.
    cli::detail::set_page_browser_opener_for_tests([this](const std::string& address) {
      opened.push_back(address);
      return true;
    });
  }
  // The opener holds a pointer to this fixture, so it must be taken out before the fixture is
  // destroyed.
  void TearDown() override { cli::detail::set_page_browser_opener_for_tests({}); }

  static PageRequest request() {
    PageRequest r;
    r.title = "矩阵 入门";
    r.up_name = "老师";
    r.video_url = "https://www.bilibili.com/video/BV1xx411c7mD";
    r.bvid = "BV1xx411c7mD";
    r.ctx = "矩阵乘法";
    return r;
  }
  static services::VideoExportRequest video() {
    services::VideoExportRequest v;
    v.title = "矩阵 入门";
    return v;
  }
  // Plays the stretch after generation, from preview to export. A test prepares its console first,
  // with answers for the repair questions, the saving and the export in that order.
  void finish(const std::string& page, ScriptedChat& chat) {
    run_coroutine(cli::finish_page(page, request(), chat.chat(), web.path(), video()));
  }
  // Directory order is unspecified, so callers first make sure that there is exactly one entry
  // before they use its index.
  std::vector<fs::path> saved() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(web.path())) out.push_back(e.path());
    return out;
  }

  ScopedEnv fast{"MIRAWEN_TIME_SCALE", "0.001"};
  TempDir web;
  std::vector<std::string> opened;
};

TEST_F(PageFlowTest, SlidePathFallsBackToThePagePath) {
  ScriptedConsole console;
  // The first reply fails the slide path and the second, wrapped in a code fence, serves the page
  // path. Both prompts are recorded, which lets the test compare each with its own builder.
  ScriptedChat chat{{"!模型不可用", "```html\n<!DOCTYPE html><html>页</html>\n```"}};
  PageRequest r = request();
  r.style = "claude_slides";
  r.format = "webpage";
  const std::string page = run_coroutine(cli::generate_page(r, chat.chat()));
  EXPECT_EQ(page, "<!DOCTYPE html><html>页</html>");
  ASSERT_EQ(chat.prompts.size(), 2u);
  EXPECT_EQ(chat.prompts[0], cli::build_slide_path_prompt(r));
  EXPECT_EQ(chat.prompts[1], cli::build_page_path_prompt(r));
  // Falling back must not lose the chosen style, so its description has to be in the second prompt
  // as well.
  EXPECT_NE(chat.prompts[1].find(std::string(cli::style_description("claude_slides"))), std::string::npos);
  EXPECT_TRUE(printed(console, "  [WARN] Claude管道失败: 模型不可用，回退通用模式"));
  EXPECT_TRUE(printed(console, "[2/3] AI生成完成!"));
  // Counts characters, not bytes: 15 for the doctype, 6 for the opening tag, 1 for 页 and 7 for the
  // closing tag make 29, while the UTF-8 text has 31 bytes.
  EXPECT_TRUE(printed(console, "[3/3] HTML已生成! 文件大小: 29 字符"));

  // The slide path assembles the fragment into a whole page.
  ScriptedChat slides{{"<div class=\"ppt-container\"><div class=\"slide\">一</div></div>"}};
  const std::string deck = run_coroutine(cli::generate_page(r, slides.chat()));
  EXPECT_EQ(slides.prompts.size(), 1u);
  EXPECT_NE(deck.find("<div class=\"slide\">一</div>"), std::string::npos);
  // The reply had no doctype of its own, so finding one at the start proves that the fragment was
  // put into a full document.
  EXPECT_TRUE(deck.starts_with("<!DOCTYPE html>"));
}

TEST_F(PageFlowTest, TwoFixesSaveTheSecondReplyWhileThePreviewKeepsTheFirstPage) {
  const std::string original = "<!DOCTYPE html><html><body>" + std::string(20000, 'o') + "</body></html>";
  ScriptedChat chat{{"```html\n<!DOCTYPE html><html>第一次</html>\n```", "<!DOCTYPE html><html>第二次</html>"}};
  // "1" asks for an automatic repair and "2" for one with a description, which is the next answer.
  // The three empty lines leave the repair loop, accept the default save place and skip the
  // export.
  ScriptedConsole console({"1", "2", "字体太小", "", "", ""});
  finish(original, chat);

  ASSERT_EQ(chat.prompts.size(), 2u);
  EXPECT_NE(chat.prompts[0].find(original), std::string::npos);  // the whole page, not its first 15000 characters
  EXPECT_NE(chat.prompts[1].find("字体太小"), std::string::npos);
  // The second repair works on the result of the first, not on the page that was generated, so
  // successive repairs add up.
  EXPECT_NE(chat.prompts[1].find("<!DOCTYPE html><html>第一次</html>"), std::string::npos);
  const auto files = saved();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(read_file(files[0]), "<!DOCTYPE html><html>第二次</html>");
  EXPECT_TRUE(files[0].filename().string().starts_with("矩阵 入门_auto_"));
  EXPECT_TRUE(printed(console, "[OK] 已保存到: " + files[0].string()));
  EXPECT_TRUE(printed(console, "📦 是否同时把该视频内容导出为其他格式？"));

  // Repairs open no further preview. The server goes on answering after finish_page has returned,
  // and it serves the page as it was when the preview started.
  ASSERT_EQ(opened.size(), 1u);
  httplib::Client client(opened[0]);
  const auto got = client.Get("/");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, original);
}

TEST_F(PageFlowTest, FailedFixesKeepThePageAndNSkipsSavingButNotTheExport) {
  ScriptedChat chat{{"!超时", "抱歉，无法修复"}};
  // "3" is unknown and "2" gets an empty description, so neither reaches the model. The two "1"
  // answers use up both replies, the empty line leaves the loop, "N" declines the saving and the
  // last line answers the export.
  ScriptedConsole console({"3", "2", "", "1", "1", "", "N", ""});
  finish("<!DOCTYPE html><html>原页</html>", chat);
  EXPECT_EQ(chat.prompts.size(), 2u);  // the empty description sent nothing
  EXPECT_TRUE(printed(console, "无效选项，直接回车跳过"));
  EXPECT_TRUE(printed(console, "[ERROR] AI修复失败: 超时，使用原始HTML")) << console.output();
  EXPECT_TRUE(printed(console, "[ERROR] AI修复失败: 回复不是完整的HTML文档，使用原始HTML"));
  EXPECT_TRUE(printed(console, "[SKIP] 未保存文件（预览页面仍可访问）"));
  EXPECT_TRUE(saved().empty());
  EXPECT_TRUE(printed(console, "📦 是否同时把该视频内容导出为其他格式？"));

  // A kept page is what a later save writes.
  ScriptedChat none;
  ScriptedConsole again({"", ""});
  finish("<!DOCTYPE html><html>原页</html>", none);
  // The first run saved nothing into the same folder, so the single file must come from the second
  // one.
  ASSERT_EQ(saved().size(), 1u);
  EXPECT_EQ(read_file(saved()[0]), "<!DOCTYPE html><html>原页</html>");
}

}  // namespace
}  // namespace mirawen::test
