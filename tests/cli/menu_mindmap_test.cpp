// The mind-map menu driven by scripted answers over a temporary knowledge base, and its video flow
// against the fake site and the fake model.

#include "cli/menu_mindmap.hpp"

#include "core/config.hpp"
#include "core/user_data.hpp"
#include "services/_services_ai.hpp"
#include "vidkit/utils/hosts.hpp"

#include "settings_menu_fixture.hpp"
#include "support/fake_model.hpp"
#include "support/fake_site.hpp"
#include "support/test_root.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace fs = std::filesystem;

namespace mirawen::cli::menu_mindmap_test {
namespace {

using test::ScriptedConsole;

// Exercises the mind-map menu: exporting all notes, exporting one by number, and making a map from
// a video. The first fixture clears the knowledge base and the pages folder around each test. The
// second builds on it with a fake site for the video data, a fake model that returns the outline,
// and a private temporary folder in which leftover outline files can be found. Assertions compare
// printed text with the files on disk, since a page has to exist exactly when success is reported.
constexpr const char* kBvid = "BV1Ab4y1C7dE";
constexpr const char* kTitle = "向量数据库 入门教程";

// A folder that is missing or cannot be read gives an empty list and no exception, so tests can
// also use this where no page was ever made.
std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

// Cleans before as well as after, so files left by an interrupted run cannot change the counts.
class MindmapMenuTest : public test::SettingsMenuTest {
 protected:
  void SetUp() override {
    SettingsMenuTest::SetUp();
    test::remove_test_tree(kb);
    test::remove_test_tree(core::MINDMAPS_DIR());
  }
  void TearDown() override {
    test::remove_test_tree(kb);
    test::remove_test_tree(core::MINDMAPS_DIR());
  }
  void note(const std::string& rel, const std::string& text) const { test::write_file(kb / rel, text); }
  // Only the stem of the note goes into the page name, not its folder: sub/坏.md becomes
  // 坏.mindmap.html directly in the pages folder.
  static std::string page(const std::string& stem) { return (core::MINDMAPS_DIR() / (stem + ".mindmap.html")).string(); }

  // Initialised when the fixture object is created, before SetUp runs, so the data folder must
  // already be settled by then.
  const fs::path kb = core::KNOWLEDGE_BASE_DIR();
};

TEST_F(MindmapMenuTest, TheBatchCoversHiddenFoldersAndCountsFailures) {
  note("a.md", "# A\n## 甲\n");
  note(".hidden/b.md", "# B\n## 乙\n");
  note("sub/坏.md", "# C\n");
  // Its page cannot be written: a folder that is not empty holds the page's name.
  test::write_file(core::MINDMAPS_DIR() / "坏.mindmap.html" / "keep", "x");

  // The empty answer is for the prompt to return after the batch, and "0" leaves the menu.
  ScriptedConsole console({"1", "", "0"});
  show_mindmap_menu();
  EXPECT_TRUE(has_line(console, "[INFO] 正在批量导出 3 个文件...")) << console.output();
  EXPECT_TRUE(has_line(console, "  ✓ " + page("b")));
  EXPECT_TRUE(has_line(console, "  ✓ " + page("a")));
  // Only the start of the line is fixed, because the reason after the colon comes from the system.
  EXPECT_TRUE(any_line_starts(console, "  ✗ " + (kb / "sub/坏.md").string() + ": ")) << console.output();
  // One failed note does not stop the others: three files give two pages and one failure.
  EXPECT_TRUE(has_line(console, "[OK] 批量思维导图完成：成功 2，失败 1"));
  EXPECT_TRUE(mentions(console, "批量思维导图完成：成功 2，失败 1\n按回车返回..."));
  EXPECT_NE(test::read_file(page("b")).find("乙"), std::string::npos);
}

TEST_F(MindmapMenuTest, OneNoteByItsNumber) {
  note("a.md", "# A\n## 甲\n");
  note(".hidden/b.md", "# B\n");
  note("sub/c.md", "# C\n");
  struct Row {
    const char* name;
    std::vector<std::string> answers;
    std::string line;  // empty: nothing is exported and nothing printed
  };
  const Row rows[] = {
      {"second in path order", {"2", "2", ""}, "[OK] 思维导图已生成: " + page("a")},
      {"below the range", {"2", "-1", ""}, "[ERROR] 无效编号"},
      {"above the range", {"2", "4", ""}, "[ERROR] 无效编号"},
      {"not a number", {"2", "a", ""}, "[ERROR] 无效编号"},
      {"cancelled", {"2", "0"}, ""},
  };
  for (const Row& row : rows) {
    // Pages of the previous row are removed, otherwise the final check would find a.mindmap.html
    // from the first row.
    fs::remove_all(core::MINDMAPS_DIR());
    std::vector<std::string> answers = row.answers;
    // Closes the menu. The "0" inside the cancelled row answers the number prompt instead.
    answers.push_back("0");
    ScriptedConsole console(answers);
    show_mindmap_menu();
    // Notes are numbered in path order, with .hidden first, so 2 is a.md. The double dot in the
    // first entry is the dot after the number followed by the one in the folder name.
    EXPECT_TRUE(mentions(console, "知识库文件 (共 3 个):\n  1..hidden/b.md\n  2.a.md\n  3.sub/c.md\n")) << console.output();
    if (row.line.empty()) {
      // After a cancel the menu's ruled line follows at once, with no message and no prompt to
      // return.
      EXPECT_TRUE(mentions(console, "输入编号 (0=取消): 0\n═")) << row.name << "\n" << console.output();
    } else {
      EXPECT_TRUE(mentions(console, row.line + "\n按回车返回...")) << row.name << "\n" << console.output();
    }
    EXPECT_EQ(fs::exists(page("a")), row.line.starts_with("[OK]")) << row.name;
  }
}

TEST_F(MindmapMenuTest, AnEmptyKnowledgeBase) {
  // Options 1 and 2 each wait for Enter even when there is nothing to export. The unknown x does
  // not, so no empty answer follows it.
  ScriptedConsole console({"1", "", "2", "", "x", "0"});
  show_mindmap_menu();
  EXPECT_TRUE(mentions(console, "请选择: 1\n[INFO] 知识库为空，无法导出\n按回车返回...")) << console.output();
  EXPECT_TRUE(mentions(console, "请选择: 2\n[INFO] 知识库为空\n按回车返回...")) << console.output();
  EXPECT_TRUE(mentions(console, "请选择: x\n[INFO] 无效选项\n"));
}

// ---- the video flow -------------------------------------------------------------------------------

class MindmapVideoTest : public MindmapMenuTest {
 protected:
  void SetUp() override {
    MindmapMenuTest::SetUp();
    // The cooldown is process state, so one left by an earlier test could affect the model call
    // here.
    services::detail::reset_cooldown_for_tests();
    site.set_direct_signature(true);
    // Key, address and model are all needed before a request is made. A test can blank one of them
    // after this set-up.
    preset("api", "unified_api_key", "sk-test");
    preset("api", "unified_base_url", model.api_base());
    preset("api", "model_brain", "brain-model");
    model.set_default_reply("## 索引\n- 倒排列表\n## 检索\n- 相似度");
  }

  test::FakeSite::Video video() const {
    test::FakeSite::Video v;
    v.bvid = kBvid;
    v.aid = 11;
    v.cid = 22;
    v.title = kTitle;
    v.owner = "讲师";
    v.desc = "一个关于向量数据库的视频";
    v.duration = 60;
    // The address has no scheme, and its file name matches the key in subtitle_files below.
    // Renaming only one of them would leave the track without its text.
    v.tracks = R"([{"lan": "ai-zh", "subtitle_url": "//i0.hdslb.com/bfs/subtitle/zh.json"}])";
    const Json body = Json::array({{{"from", 0}, {"to", 1}, {"content", "大家好 今天我们来讲 向量数据库 的索引"}}});
    v.subtitle_files = {{"zh.json", Json{{"body", body}}.dump()}};
    return v;
  }

  // Returns a reference to the console owned by the fixture. A second call replaces that console,
  // so references from the first must not be used afterwards.
  ScriptedConsole& run(const std::string& input) {
    console = std::make_unique<ScriptedConsole>(std::vector<std::string>{"3", input, "", "0"});
    show_mindmap_menu();
    return *console;
  }
  // Looks for the outline in the temporary folder by its mm_video_ prefix. An empty result after a
  // run means the flow removed its intermediate file.
  std::vector<fs::path> outline_files() const {
    std::vector<fs::path> out;
    for (const fs::path& p : files_in(tmp.path())) {
      if (p.filename().string().starts_with("mm_video_")) out.push_back(p);
    }
    return out;
  }

  // The member order matters. The folder must exist before TMPDIR is pointed at it and the site
  // before its hosts are mapped, and since destruction runs in reverse, the variables go back
  // before the folder does.
  test::TempDir tmp;
  test::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  test::ScopedEnv scale{"MIRAWEN_TIME_SCALE", "0.001"};
  // Values set on the machine must not replace the key, address and model that SetUp presets, or
  // the request could go elsewhere and the test without a key would mean nothing.
  test::ScopedEnv key{"BILI_AI_API_KEY", std::nullopt}, base{"BILI_AI_BASE_URL", std::nullopt};
  test::ScopedEnv brain{"BILI_AI_MODEL_BRAIN", std::nullopt};
  test::FakeModel model;
  test::FakeSite site;
  std::unique_ptr<test::ScopedEnv> hosts = site.map_hosts();
  std::unique_ptr<ScriptedConsole> console;
};

TEST_F(MindmapVideoTest, SubtitlesAndDescriptionBecomeAnOutlineUnderTheTitle) {
  site.add_video(video());
  const ScriptedConsole& out = run(kBvid);

  const auto sent = model.model_requests();
  ASSERT_EQ(sent.size(), 1u) << out.output();
  EXPECT_EQ(sent[0].model(), "brain-model");
  EXPECT_DOUBLE_EQ(sent[0].temperature(), 0.3);
  const std::string user = sent[0].last_user_text();
  // The prompt has a fixed order: title, uploader, description, then subtitles. The subtitle text
  // is checked separately, so its exact layout stays open.
  EXPECT_TRUE(user.starts_with(std::string("视频标题：") + kTitle +
                               "\nUP主：讲师\n\n【视频简介】\n一个关于向量数据库的视频\n\n【视频字幕】\n"))
      << user;
  EXPECT_NE(user.find("今天我们来讲"), std::string::npos) << user;

  const auto pages = files_in(core::MINDMAPS_DIR());
  ASSERT_EQ(pages.size(), 1u) << out.output();
  const std::string name = pages[0].filename().string();
  // The page is named after the temporary outline file, not the video, so the title is looked for
  // inside the HTML.
  EXPECT_TRUE(name.starts_with("mm_video_") && name.ends_with(".mindmap.html")) << name;
  EXPECT_TRUE(mentions(out, "[OK] 思维导图已生成: " + pages[0].string() + "\n按回车返回...")) << out.output();
  const std::string html = test::read_file(pages[0]);
  EXPECT_NE(html.find(kTitle), std::string::npos);
  EXPECT_NE(html.find("倒排列表"), std::string::npos);
  EXPECT_TRUE(outline_files().empty());
  EXPECT_FALSE(any_line_starts(out, "[WARN] 未获取到字幕"));
}

TEST_F(MindmapVideoTest, WithoutSubtitlesTheDescriptionAloneIsSent) {
  auto v = video();
  v.tracks.clear();
  site.add_video(v);
  // A full address with a query is accepted in place of the bare id.
  const ScriptedConsole& out = run(std::string("https://www.bilibili.com/video/") + kBvid + "?p=1");

  EXPECT_TRUE(has_line(out, "[WARN] 未获取到字幕，将仅用视频简介生成思维导图")) << out.output();
  const auto sent = model.model_requests();
  ASSERT_EQ(sent.size(), 1u);
  // Ending on the description shows that the subtitle section is left out altogether, heading
  // included.
  EXPECT_TRUE(sent[0].last_user_text().ends_with("\n\n【视频简介】\n一个关于向量数据库的视频")) << sent[0].last_user_text();
  EXPECT_EQ(files_in(core::MINDMAPS_DIR()).size(), 1u);
  EXPECT_TRUE(outline_files().empty());
}

TEST_F(MindmapVideoTest, WithoutAModelSettingNothingIsAskedOrLeft) {
  site.add_video(video());
  // Address and model remain set, so one missing value out of the three is enough to stop the flow
  // before any request.
  preset("api", "unified_api_key", "");
  const ScriptedConsole& out = run(kBvid);

  EXPECT_TRUE(has_line(out, "  [WARN] 未配置 AI（密钥/地址/模型缺失），无法生成思维导图")) << out.output();
  EXPECT_TRUE(has_line(out, "[ERROR] AI 未成功生成大纲，已停止生成思维导图。请先配置可用的 AI 密钥/地址/模型。"));
  EXPECT_TRUE(model.model_requests().empty());
  EXPECT_TRUE(files_in(core::MINDMAPS_DIR()).empty());
  EXPECT_TRUE(outline_files().empty());
}

TEST_F(MindmapVideoTest, AFailedExportStillRemovesTheOutlineFile) {
  site.add_video(video());
  // The pages folder cannot be made: a file holds its name.
  test::write_file(core::MINDMAPS_DIR(), "x");
  const ScriptedConsole& out = run(kBvid);

  // The model has already answered by now, so this is the path where an outline exists but the
  // page cannot be written, and the clean-up must still happen.
  EXPECT_TRUE(any_line_starts(out, "[ERROR] 生成失败: ")) << out.output();
  EXPECT_TRUE(outline_files().empty());
  // Frees the name again, since other tests need a folder there.
  fs::remove(core::MINDMAPS_DIR());
}

}  // namespace
}  // namespace mirawen::cli::menu_mindmap_test
