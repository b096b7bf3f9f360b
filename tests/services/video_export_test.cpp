/*
 * Drives the video export from request to written files and checks the note text, the result
 * entries, the removal of temporary notes and the requests sent to the fakes. Each requested and
 * known format gets its own entry in the results, holding "path" on success or "error" on failure,
 * so one failing writer does not hide the others. The fixture moves the temporary folder through
 * TMPDIR and clears the mind-map folder before a case. The slide case must set up the fake site,
 * the fake model and the saved configuration before it exports.
 */
#include "services/video_export.hpp"

#include "api/subtitles.hpp"
#include "core/config.hpp"
#include "core/user_data.hpp"
#include "services/_services_ai.hpp"
#include "support/fake_model.hpp"
#include "support/fake_site.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"
#include "support/test_root.hpp"
#include "vidkit/utils/site_get.hpp"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace mirawen::services::video_export_test {
namespace {

namespace fs = std::filesystem;
using test::FakeModel;
using test::FakeSite;
using test::run_coroutine;

constexpr const char* kBvid = "BV1Ab4y1C7dE";

// Leaves stats, description and cookies unset; cases that need them fill them in afterwards.
VideoExportRequest request(std::vector<std::string> formats) {
  VideoExportRequest r;
  r.title = "向量数据库 入门";
  r.uploader = "讲师甲";
  r.url = std::string("https://www.bilibili.com/video/") + kBvid;
  r.content = "索引的原理与实践";
  r.formats = std::move(formats);
  r.bvid = kBvid;
  return r;
}

// Temporary notes of this video still lying in the temporary folder.
std::vector<fs::path> temporary_notes() {
  std::vector<fs::path> out;
  // temp_directory_path() consults TMPDIR, so this looks into the fixture's own folder and a note
  // found here comes from the running case.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    if (e.path().filename().string().starts_with(std::string("[") + kBvid + "] - ")) out.push_back(e.path());
  }
  return out;
}

// Makes fontconfig see no font at all while it lives: the PDF writer is then missing.
class NoFonts {
 public:
  // Takes a reference of its own to the current configuration, which keeps it alive while the
  // empty one is in place.
  NoFonts() : previous_(FcConfigReference(nullptr)) {
    FcConfig* empty = FcConfigCreate();
    FcConfigSetCurrent(empty);
    // Drops only the creating reference; fontconfig holds another for the configuration made
    // current.
    FcConfigDestroy(empty);
  }
  ~NoFonts() {
    // Reinstated before the reference is released: the other way round, the configuration could be
    // freed before it is current again.
    FcConfigSetCurrent(previous_);
    FcConfigDestroy(previous_);
  }

 private:
  FcConfig* previous_;
};

class VideoExportTest : public testing::Test {
 protected:
  void SetUp() override {
    test::remove_test_tree(core::MINDMAPS_DIR());
  }

  // A temporary folder of the test's own: other tests that run at the same time export the same
  // video and leave their notes in the system's one for a moment.
  test::TempDir tmp_;
  // Must stay declared after tmp_: members are initialised in declaration order and this one reads
  // tmp_.path(). It is also destroyed first, while the folder still exists.
  test::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
};

TEST_F(VideoExportTest, NoteLayout) {
  VideoExportRequest r = request({});
  // With no stats every figure prints as "?", and with no description its section is left out
  // entirely.
  EXPECT_EQ(build_video_note(r),
            "# 向量数据库 入门\n\n"
            "> UP主: 讲师甲 · 链接: https://www.bilibili.com/video/BV1Ab4y1C7dE\n"
            "> 播放:? 点赞:? 投币:? 收藏:? 弹幕:? 评论:? 时长:?\n\n"
            "## 内容\n\n索引的原理与实践\n");
  // There is no danmaku key here, so that single figure stays "?" while the others are filled.
  r.stats = {{"view", "1.2万"}, {"like", "999"}, {"coin", "3"}, {"favorite", "4"}, {"comment", "5"}, {"duration", "2:05"}};
  r.description = "一段简介";
  EXPECT_EQ(build_video_note(r),
            "# 向量数据库 入门\n\n"
            "> UP主: 讲师甲 · 链接: https://www.bilibili.com/video/BV1Ab4y1C7dE\n"
            "> 播放:1.2万 点赞:999 投币:3 收藏:4 弹幕:? 评论:5 时长:2:05\n\n"
            "**视频简介**：一段简介\n\n"
            "## 内容\n\n索引的原理与实践\n");
}

TEST_F(VideoExportTest, FormatsInFixedOrderAndAFailingWriterLeavesTheOthers) {
  ExportResults results;
  {
    // Lives only for the export, so the checks below run with the previous fonts back in place.
    const NoFonts no_fonts;
    // Names match regardless of case, the unknown "gif" gets no entry, and the results come as
    // docx, pdf, mindmap whatever the order asked for.
    results = run_coroutine(export_video_content(request({"MindMap", "pdf", "gif", "Word"})));
  }
  std::vector<std::string> keys;
  for (const auto& [k, v] : results.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"docx", "pdf", "mindmap"})) << results.dump();

  EXPECT_TRUE(results["pdf"].contains("error")) << results.dump();
  EXPECT_NE(results["pdf"]["error"].get<std::string>().find("PDF"), std::string::npos);
  ASSERT_TRUE(results["docx"].contains("path")) << results.dump();
  // The space in the title becomes an underscore in the file name.
  EXPECT_EQ(fs::path(results["docx"]["path"].get<std::string>()), core::WORD_DIR() / "向量数据库_入门.docx");
  ASSERT_TRUE(results["mindmap"].contains("path")) << results.dump();
  const fs::path page = results["mindmap"]["path"].get<std::string>();
  EXPECT_EQ(page.parent_path(), core::MINDMAPS_DIR());
  EXPECT_TRUE(page.filename().string().starts_with(std::string("[") + kBvid + "] - ")) << page;
  // In the raw string \n is a backslash and an n: the page holds the headings as an escaped string
  // literal. The closing quote right after the second heading shows that the body text is not part
  // of it.
  EXPECT_NE(test::read_file(page).find(R"("# 向量数据库 入门\n## 内容")"), std::string::npos);
  EXPECT_TRUE(temporary_notes().empty());
}

TEST_F(VideoExportTest, TemporaryNoteIsRemovedWhenTheMindMapFails) {
  // A file where the mind-map folder belongs: the page cannot be written.
  const fs::path folder = core::MINDMAPS_DIR();
  // SetUp has removed the folder, so a plain file can take its path.
  test::write_file(folder, "not a folder");
  const ExportResults results = run_coroutine(export_video_content(request({"mindmap"})));
  // The file has to go before a folder can be created at the same path. Both steps precede the
  // assertion, so a failure there does not leave the blocking file behind.
  fs::remove(folder);
  fs::create_directories(folder);
  ASSERT_TRUE(results["mindmap"].contains("error")) << results.dump();
  EXPECT_TRUE(temporary_notes().empty());

  // An id with a path in it still names a note in the temporary folder.
  VideoExportRequest odd = request({"mindmap"});
  odd.bvid = "../../x";
  const ExportResults named = run_coroutine(export_video_content(odd));
  ASSERT_TRUE(named["mindmap"].contains("path")) << named.dump();
  // The slashes of "../../x" turn into underscores and the dots stay, so the id remains one file
  // name component.
  EXPECT_TRUE(fs::path(named["mindmap"]["path"].get<std::string>()).filename().string().starts_with("[.._.._x] - "))
      << named.dump();
}

TEST_F(VideoExportTest, SlidesUseTheLiveModelSettingsAndTheAgentsCookies) {
  test::ScopedEnv fast{"MIRAWEN_TIME_SCALE", "0.001"};
  FakeSite site;
  auto hosts = site.map_hosts();
  FakeModel model;
  // Signing keys, the stored subtitle timelines and the cooldown outlive a single case; clearing
  // them keeps the result independent of what ran earlier.
  vidkit::detail::forget_site_wbi_keys_for_tests();
  fs::remove(core::DATA_DIR() / "subtitle_timelines.json");
  site.set_direct_signature(true);
  api::detail::set_strict_check_for_tests(false);
  detail::reset_cooldown_for_tests();

  FakeSite::Video v;
  v.bvid = kBvid;
  v.aid = 1501;
  v.cid = 501;
  v.title = "向量数据库 入门";
  v.owner = "讲师甲";
  v.duration = 125;
  v.stat = R"({"view": 1, "like": 2, "coin": 3, "favorite": 4, "danmaku": 0, "reply": 5, "share": 6})";
  v.tracks = R"([{"lan": "zh-Hans", "subtitle_url": "/bfs/subtitle/zh.json"}])";
  v.subtitle_files = {{"zh.json", Json{{"body", {{{"from", 0}, {"to", 2}, {"content", "大家好 今天讲索引"}}}}}.dump()}};
  site.add_video(v);
  std::string deck = "<div class=\"ppt-container\">";
  for (int i = 0; i < 10; ++i) deck += "<div class=\"slide\"><h2>第" + std::to_string(i + 1) + "页</h2></div>";
  model.reply_text(deck + "</div>");

  Json cfg = core::load_config();
  cfg["api"]["unified_api_key"] = "sk-live";
  cfg["api"]["unified_base_url"] = model.api_base();
  cfg["api"]["model_brain"] = "live-brain";
  // The request carries no model settings, so the address, key and model name have to be saved
  // before the export starts.
  ASSERT_TRUE(core::save_config(cfg));

  VideoExportRequest r = request({"ppt"});
  r.cookies = {{"SESSDATA", "s1"}};
  const ExportResults results = run_coroutine(export_video_content(r));
  // Withdraws the process-wide override before the assertions, which may end the case early.
  api::detail::set_strict_check_for_tests(std::nullopt);

  ASSERT_TRUE(results["ppt"].contains("path")) << results.dump();
  const fs::path page = results["ppt"]["path"].get<std::string>();
  EXPECT_EQ(page.parent_path(), core::HTML_EXPORTS_DIR());
  EXPECT_TRUE(fs::is_regular_file(page));
  const auto sent = model.model_requests();
  // One request means the ten-slide reply was accepted at the first attempt.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].model(), "live-brain");
  EXPECT_EQ(sent[0].authorization, "Bearer sk-live");
  const auto views = site.requests_to("/x/web-interface/view");
  ASSERT_FALSE(views.empty());
  EXPECT_EQ(views[0].header("Cookie"), "SESSDATA=s1");

  // A deck that fails reports its error.
  site.clear_requests();
  VideoExportRequest unknown = request({"ppt"});
  // This id was never added to the fake site, so the export has no video to work from.
  unknown.bvid = "BV1xx411c7mD";
  const ExportResults failed = run_coroutine(export_video_content(unknown));
  ASSERT_TRUE(failed["ppt"].contains("error")) << failed.dump();
  EXPECT_FALSE(failed["ppt"]["error"].get<std::string>().empty());
}

}  // namespace
}  // namespace mirawen::services::video_export_test
