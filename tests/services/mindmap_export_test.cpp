/*
 * Checks how a Markdown note becomes a mind map page, from the trimmed outline through the HTML to
 * the file on disk. The plain tests hand texts straight to the trimmer, the page builder and the
 * script tag builder. The fixture tests run export_mindmap as a whole: they save settings that
 * point at a fake model server, write a note into a temporary folder and read the resulting page
 * back. Stored settings and the output folder outlive a single test, so SetUp saves the model
 * settings again and removes the folder first.
 */
#include "services/doc_export.hpp"

#include "core/config.hpp"
#include "core/user_data.hpp"
#include "services/_services_ai.hpp"
#include "support/fake_model.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"
#include "support/test_root.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace mirawen::services {
namespace {

namespace fs = std::filesystem;
using test::FakeModel;
using test::read_file;
using test::run_coroutine;
using test::write_file;

// Numbers the lines from 0, so lines(2, "- 点") gives "- 点0\n- 点1\n". The number in the last kept
// line then tells where a cut fell.
std::string lines(int n, const std::string& prefix) {
  std::string out;
  for (int i = 0; i < n; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

TEST(MindmapTrimTest, KeepsHeadingsListsAndImagesWithinTheLimits) {
  struct Row {
    const char* name;
    std::string markdown;
    int max_depth;
    bool images;
    std::string expected;
  };
  // Comes back when no line of the note can become a node, as with the two paragraphs of the first
  // row.
  const std::string placeholder = "# 知识笔记\n\n- 暂无可用于生成思维导图的标题层级";
  // In the row on sibling headings, ### 深 and ## 浅 both lie directly under # 根, so 深 is raised to
  // level 2 and the added 概要 gets level 2 as well. #### 更深 lies under 深 and keeps its four marks,
  // although a level is now skipped. In the last row the same rule gives level 1 to 概要, 根 and 顶.
  const Row rows[] = {
      {"only paragraphs give the placeholder", "第一段文字\n\n第二段文字\n", 3, true, placeholder},
      {"deeper headings dropped", "# 根\n## y\n### x\n#### z\n", 2, true, "# 根\n## y"},
      {"depth below one counts as one", "# 根\n## y\n", 0, true, "# 根"},
      {"heading text trimmed, seven marks are no heading", "##   两边空白   \n####### 七级\n", 3, true, "## 两边空白"},
      {"list lines kept as they are, other lists dropped",
       "- 甲\n    * 乙\n+ 丙\n1. 丁\n| 表 | 格 |\n-无空格\n", 3, true, "- 甲\n    * 乙"},
      {"image lines become image items",
       "![图一](a.png) 后面的字\n  ![](data:image/png;base64,AAAA)\n![有空格](a b.png)\n", 3, true,
       "  - ![ 图一 ](a.png)\n  - ![ 图 ](data:image/png;base64,AAAA)"},
      {"images off", "# 根\n![图一](a.png)\n", 3, false, "# 根"},
      {"a list line holding an image stays a list line", "- ![图](a.png)\n", 3, true, "- ![图](a.png)"},
      // The renderer draws only one level of children under a heading.
      {"items beside sub-headings get a sub-heading of their own", "# 根\n- 甲\n## 节\n- 乙\n", 3, true,
       "# 根\n## 概要\n- 甲\n## 节\n- 乙"},
      {"sibling headings take the highest level among them, the sub-node too",
       "# 根\n- 甲\n### 深\n#### 更深\n- 乙\n## 浅\n", 4, true, "# 根\n## 概要\n- 甲\n## 深\n#### 更深\n- 乙\n## 浅"},
      {"items before the first heading", "- 前言\n## 根\n# 顶\n", 3, true, "# 概要\n- 前言\n# 根\n# 顶"},
  };
  for (const auto& r : rows) EXPECT_EQ(_trim_markdown(r.markdown, r.max_depth, r.images), r.expected) << r.name;

  // 20 image lines keep 16.
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "![i" + std::to_string(i) + "](p" + std::to_string(i) + ".png)\n";
  // Called without limits, so the test also relies on images being on by default.
  const std::string trimmed = _trim_markdown(twenty);
  // The outline has no break after its last line, so 16 lines hold 15 breaks. Counting from i0,
  // the sixteenth image is i15.
  EXPECT_EQ(std::count(trimmed.begin(), trimmed.end(), '\n'), 15);
  EXPECT_TRUE(trimmed.ends_with("  - ![ i15 ](p15.png)"));

  // Reading stops at 800 kept lines; dropped lines do not count.
  const std::string long_note = lines(300, "正文") + lines(900, "- 点");
  // If the 300 paragraph lines counted towards the limit, just 500 list lines would fit and the
  // last one would be 点499.
  const std::string kept = _trim_markdown(long_note);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 799);
  EXPECT_TRUE(kept.ends_with("- 点799"));
}

TEST(MindmapPageTest, OutlineIsEmbeddedSoThatNoNoteTextCanEndTheScript) {
  const std::string page =
      markdown_to_mindmap_html("# 标题 </script><script>alert(1)</script>\n- 项 <b>", "A&B <笔记>", "dark");
  EXPECT_NE(page.find("<title>A&amp;B &lt;笔记&gt;</title>"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"toolbar\"><h1>A&amp;B &lt;笔记&gt;</h1>"), std::string::npos);
  EXPECT_EQ(page.find("<笔记>"), std::string::npos) << "the title stands raw somewhere";
  EXPECT_EQ(page.find("<script>alert(1)"), std::string::npos);
  EXPECT_NE(page.find(R"("# 标题 \u003c/script>\u003cscript>alert(1)\u003c/script>\n- 项 \u003cb>")"), std::string::npos);
  // The background colours tell the themes apart: this one marks the dark page, and the call below
  // without a theme gives #ffffff.
  EXPECT_NE(page.find("#0d1117"), std::string::npos);
  EXPECT_NE(page.find("<svg id=\"mindmap\"></svg>"), std::string::npos);
  EXPECT_NE(markdown_to_mindmap_html("# x").find("#ffffff"), std::string::npos);
}

TEST(MindmapPageTest, RendererScriptsComeFromLocalCopiesWhenPresent) {
  test::TempDir assets;
  // Just one of the scripts has a local copy, so a single result shows both sources side by side:
  // this one inlined, the others as links.
  write_file(assets / "markmap-view.js", "window.v = '</script>';");
  const std::string tags = _mindmap_script_tags(assets.path());
  const auto d3 = tags.find("<script src=\"https://cdn.jsdelivr.net/npm/d3@7/");
  // A closing tag inside inlined code would end the script element early. Within a JavaScript
  // string <\/ means the same as </, so the code keeps its value.
  const auto view = tags.find("<script>window.v = '<\\/script>';</script>");
  const auto lib = tags.find("<script src=\"https://cdn.jsdelivr.net/npm/markmap-lib");
  // These must be fatal: npos is the largest possible position, so a missing library tag would
  // still pass the order check below.
  ASSERT_NE(d3, std::string::npos) << tags;
  ASSERT_NE(view, std::string::npos) << tags;
  ASSERT_NE(lib, std::string::npos) << tags;
  EXPECT_LT(d3, view);
  EXPECT_LT(view, lib);
}

class MindmapExportTest : public testing::Test {
 protected:
  // Members are built before SetUp runs, so the fake server's address is already known here.
  // Removing the folder lets pages() show what the current test wrote.
  void SetUp() override {
    detail::reset_cooldown_for_tests();
    Json cfg = core::load_config();
    cfg["api"]["unified_api_key"] = "sk-mm";
    cfg["api"]["unified_base_url"] = model.api_base();
    cfg["api"]["model_brain"] = "mm-model";
    ASSERT_TRUE(core::save_config(cfg));
    test::remove_test_tree(core::MINDMAPS_DIR());
  }

  // The default text passes the trimmer unchanged except for its last line break, so tests can
  // search a page for it literally.
  fs::path note(const std::string& name = "[BV1xx411c7mD] - 标题.md",
                const std::string& text = "# 原始笔记\n## 第一节\n- 要点\n") {
    const fs::path path = notes / name;
    write_file(path, text);
    return path;
  }
  static Json with_mindmap(Json section) { return Json{{"mindmap", std::move(section)}}; }
  // With an error code the iterator over a missing folder is simply empty, so "nothing was
  // written" needs no folder to exist.
  static std::vector<fs::path> pages() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(core::MINDMAPS_DIR(), ec)) out.push_back(e.path());
    return out;
  }

  // Declared before the model, so it is set before the fake server is built and restored after the
  // server is gone.
  test::ScopedEnv fast{"MIRAWEN_TIME_SCALE", "0.001"};
  FakeModel model;
  test::TempDir notes;
};

TEST_F(MindmapExportTest, NamesAndFolders) {
  test::TempDir absolute;
  struct Row {
    const char* name;
    std::string note;
    std::optional<fs::path> folder;
    Json config;
    fs::path expected;
  };
  // A null Json stands for a caller that passes no configuration. In the second row the run ?:
  // becomes one _, and the dot and blank at the end of the stem are dropped, which leaves a_b.
  const Row rows[] = {
      {"default folder, name kept", "[BV1xx411c7mD] - 标题.md", std::nullopt, Json(),
       core::MINDMAPS_DIR() / "[BV1xx411c7mD] - 标题.mindmap.html"},
      {"refused characters in runs become one _", "a?:b. .md", std::nullopt, Json(),
       core::MINDMAPS_DIR() / "a_b.mindmap.html"},
      {"relative configured folder lies among the default folders", "n.md", std::nullopt,
       with_mindmap({{"output_dir", "exports/mm"}}), core::ARTIFACTS_DIR() / "exports" / "mm" / "n.mindmap.html"},
      {"the default configured folder is MindMaps", "n.md", std::nullopt, with_mindmap({{"output_dir", "MindMaps/"}}),
       core::MINDMAPS_DIR() / "n.mindmap.html"},
      {"absolute configured folder used", "n.md", std::nullopt, with_mindmap({{"output_dir", absolute.path().string()}}),
       absolute / "n.mindmap.html"},
      {"folder argument wins", "n.md", absolute / "sub", with_mindmap({{"output_dir", "/nonexistent/x"}}),
       absolute / "sub" / "n.mindmap.html"},
  };
  for (const auto& r : rows) {
    // The folder "sub" does not exist beforehand, so the export has to create its target folder
    // itself.
    const fs::path written = export_mindmap(note(r.note), r.folder, r.config.is_null() ? nullptr : &r.config);
    EXPECT_EQ(written, r.expected) << r.name;
    EXPECT_TRUE(fs::is_regular_file(r.expected)) << r.name;
  }
  EXPECT_TRUE(model.model_requests().empty());  // no prompt, no require_ai: no model step
  EXPECT_THROW(export_mindmap(notes / "missing.md"), NoteNotFound);
}

TEST_F(MindmapExportTest, PageTakesThemeDepthAndImagesFromTheConfiguration) {
  // The depth is given as text on purpose: "2" has to work like the number 2.
  const Json cfg = with_mindmap({{"theme", "dark"}, {"max_depth", "2"}, {"include_images", false}});
  const std::string page = read_file(export_mindmap(note("n.md", "# 根\n## 二\n### 三\n![图](a.png)\n"), std::nullopt, &cfg));
  // The closing quote belongs to the search: it proves that neither ### 三 nor the image follows ##
  // 二.
  EXPECT_NE(page.find(R"("# 根\n## 二")"), std::string::npos);
  EXPECT_NE(page.find("#0d1117"), std::string::npos);
  EXPECT_NE(page.find("<title>n</title>"), std::string::npos);
}

TEST_F(MindmapExportTest, ModelOutlineOffTheLoopButNeverFromAnEventLoopThread) {
  model.reply_text("# 模型大纲\n- 新要点", 5);
  const Json cfg = with_mindmap({{"prompt", "  只保留定义  "}});
  const fs::path source = note("n.md");

  // A plain thread (the panel's request thread, the console menu) waits for the outline.
  const std::string plain = read_file(export_mindmap(source, std::nullopt, &cfg));
  EXPECT_NE(plain.find(R"("# 模型大纲\n- 新要点")"), std::string::npos);
  const auto sent = model.model_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].temperature(), 0.3);
  // The blanks around the configured prompt are gone, and the prompt ends the system message. The
  // note itself travels untrimmed as the user message.
  EXPECT_EQ(sent[0].messages()[0]["content"],
            "你负责把知识笔记转换为思维导图大纲，只输出 Markdown 标题层级（#/##/###）和要点列表。\n"
            "要求：保留核心知识与逻辑结构，剔除冗余铺垫；不要输出代码块以外的解释文字。\n"
            "用户附加要求：只保留定义");
  EXPECT_EQ(sent[0].last_user_text(), "# 原始笔记\n## 第一节\n- 要点\n");

  // From inside a running loop (the agent's case) the note is used as it is.
  const fs::path from_loop = run_coroutine([&]() -> awaitable<fs::path> { co_return export_mindmap(source, std::nullopt, &cfg); }());
  EXPECT_NE(read_file(from_loop).find(R"("# 原始笔记\n## 第一节\n- 要点")"), std::string::npos);
  // The prompt is still configured, so an unchanged count shows that the model was not asked at
  // all.
  EXPECT_EQ(model.model_requests().size(), 1u);

  // There, a required outline fails.
  const Json required = with_mindmap({{"require_ai", true}});
  // A try block instead of EXPECT_THROW, because the message is compared too.
  try {
    run_coroutine([&]() -> awaitable<void> {
      export_mindmap(source, std::nullopt, &required);
      co_return;
    }());
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "当前异步上下文无法同步强制生成 AI 思维导图大纲");
  }
}

TEST_F(MindmapExportTest, RequiredOutlineThatNeverComesWritesNothing) {
  model.reply_empty(50);
  const Json cfg = with_mindmap({{"require_ai", true}});
  try {
    export_mindmap(note("n.md"), std::nullopt, &cfg);
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "AI 思维导图大纲生成失败：未返回有效内容");
  }
  // Fatal, since the next check indexes the first request. The number of requests is left open
  // because an empty reply may be asked for again.
  ASSERT_FALSE(model.model_requests().empty());
  // No prompt is configured here, so a built-in instruction takes its place.
  EXPECT_TRUE(model.model_requests()[0].messages()[0]["content"].get<std::string>().ends_with(
      "用户附加要求：请将这份笔记整理成适合思维导图的结构化大纲。"));
  // The outline is settled before the page is written, so a failure leaves no file behind.
  EXPECT_TRUE(pages().empty());

  // Without require_ai an empty answer leaves the note as it is.
  const Json optional = with_mindmap({{"prompt", "x"}});
  EXPECT_NE(read_file(export_mindmap(note("n.md"), std::nullopt, &optional)).find(R"("# 原始笔记)"), std::string::npos);
}

}  // namespace
}  // namespace mirawen::services
