// The illustrated visual note driven by scripted answers, with the real ffmpeg on a short test
// video served by the fake site and the note written by the fake model.

#include "cli/visual_note_menu.hpp"

#include "core/config.hpp"
#include "core/user_data.hpp"
#include "corvane_bot/video_modes.hpp"

#include "settings_menu_fixture.hpp"
#include "support/fake_model.hpp"
#include "support/fake_site.hpp"
#include "support/grid_media.hpp"
#include "support/run_coroutine.hpp"
#include "support/test_root.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace mirawen::cli::visual_note_menu_test {
namespace {

using test::ScriptedConsole;

constexpr const char* kBvid = "BV1Ab4y1C7dE";
constexpr const char* kTitle = "向量数据库 入门教程";

// A folder that does not exist gives an empty list: the error code keeps the iterator from
// throwing, and the loop ends at the first error.
std::vector<fs::path> files_below(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(it->path());
  }
  return out;
}

class VisualNoteTest : public test::SettingsMenuTest {
 protected:
  void SetUp() override {
    SettingsMenuTest::SetUp();
    // Signing keys are kept between calls, so those from an earlier test are dropped and this
    // test's site is asked for its own.
    corvane_bot::detail::forget_wbi_keys_for_tests();
    // The notes folder lies in the knowledge base, not in `dir`, so it is not removed with the
    // temporary folder. It is cleared before each test, and a test can then take its absence as
    // proof that nothing was filed.
    test::remove_test_tree(notes);
    preset("api", "unified_api_key", "sk-test");
    preset("api", "unified_base_url", model.api_base());
    preset("video", "download_dir", (dir / "cache").string());
    // The presets above count once the configuration has been read again, so this comes last.
    core::refresh_config();
  }
  void TearDown() override { test::remove_test_tree(notes); }

  // Without media streams, which is enough for tests that end at the length check. A test that
  // needs the download adds them itself.
  test::FakeSite::Video video(int duration) const {
    test::FakeSite::Video v;
    v.bvid = kBvid;
    v.aid = 11;
    v.cid = 22;
    v.title = kTitle;
    v.owner = "讲师";
    v.desc = "简介";
    v.duration = duration;
    return v;
  }

  std::string run(std::vector<std::string> answers) {
    ScriptedConsole console(std::move(answers));
    test::run_coroutine(manual_visual_note_analysis());
    return console.output();
  }

  test::TempDir dir;
  // Both variables are unset for the test, so that values from the surrounding environment cannot
  // take the place of the key and address preset in SetUp.
  test::ScopedEnv key{"BILI_AI_API_KEY", std::nullopt}, base{"BILI_AI_BASE_URL", std::nullopt};
  test::FakeModel model;
  test::FakeSite site;
  // Declared after `site`, so the mapping is undone before the server it points to is destroyed.
  std::unique_ptr<test::ScopedEnv> hosts = site.map_hosts();
  const fs::path notes = core::KNOWLEDGE_BASE_DIR() / "图文笔记";
};

TEST_F(VisualNoteTest, TheNoteIsFiledWithItsContentsAndTheDownloadIsRemoved) {
  // Twelve seconds leave room for the screenshot that the scripted note asks for at 00:03.
  const test::TestMedia media{.seconds = 12, .picture = test::Picture::kMoving, .fps = 5, .size = "320x180"};
  test::make_test_streams(dir / "v.m4s", dir / "a.m4s", media);
  auto v = video(12);
  v.dash_video = test::read_file(dir / "v.m4s");
  v.dash_audio = test::read_file(dir / "a.m4s");
  site.add_video(v);
  model.reply_text("## 第一章 安装\n*Screenshot-[00:03]\n## 第二章\n正文\n### 小节");

  // The link carries a slash and query parameters after the id, which must not end up in it. The
  // second answer is the user's own prompt and has to reach the model.
  const std::string out = run({std::string("https://www.bilibili.com/video/") + kBvid + "/?p=1&t=3", "重点讲命令"});

  const fs::path note = notes / (std::string(kTitle) + "_" + kBvid + ".md");
  ASSERT_TRUE(fs::exists(note)) << out;
  // The screenshot mark is replaced by the picture itself, embedded as JPEG data, so the note does
  // not depend on the deleted download.
  EXPECT_TRUE(test::read_file(note).starts_with("## 第一章 安装\n![](data:image/jpeg;base64,"));
  const std::string rule(60, '=');
  EXPECT_NE(out.find("正在生成图文笔记，请稍候...\n"), std::string::npos) << out;
  // The contents list the two second-level headings, numbered and without their marks. The
  // third-level 小节 is left out.
  EXPECT_NE(out.find(rule + "\n[OK] 图文笔记生成完成: " + kTitle + "\n[FILE] 已保存: " + note.string() +
                     "\n📑 目录:\n  1. 第一章 安装\n  2. 第二章\n" + rule + "\n"),
            std::string::npos)
      << out;

  const auto sent = model.model_requests();
  ASSERT_EQ(sent.size(), 1u);
  const std::string task = sent[0].messages()[1]["content"][0]["text"];
  EXPECT_NE(task.find("重点讲命令"), std::string::npos) << task;
  // The first part of the message is the task text, so at least two parts mean that at least one
  // picture grid was sent with it.
  EXPECT_GE(sent[0].messages()[1]["content"].size(), 2u) << "the grids go with the task";
  EXPECT_TRUE(files_below(dir / "cache").empty()) << "the download is deleted after the note";
}

TEST_F(VisualNoteTest, ATooLongVideoEndsBeforeAnyDownload) {
  // One second over the limit of 900. The length is known from the video's details, so the run can
  // stop before it asks for a play address.
  site.add_video(video(901));
  // Two ids in the text: the first one is taken.
  const std::string out = run({std::string("看 ") + kBvid + " 和 BV1xx4y1C000", ""});

  EXPECT_NE(out.find("[ERROR] 视频时长 901s 超过上限 900s\n"), std::string::npos) << out;
  EXPECT_EQ(site.count("/x/player/wbi/playurl"), 0u);
  for (const auto& r : site.requests()) EXPECT_FALSE(r.path.starts_with("/media/")) << r.path;
  EXPECT_TRUE(model.model_requests().empty());
  EXPECT_FALSE(fs::exists(notes));
}

TEST_F(VisualNoteTest, AShortLinkIsResolvedBeforeTheIdIsTaken) {
  // The length error serves as a signal here: it can appear only if the short link led to the
  // right video, and it ends the run without a download.
  site.add_video(video(901));
  // GET routes answer HEAD too, which is what the resolution sends first.
  site.route("GET", "/Ab3xYz", [this](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(site.base_url() + "/video/" + kBvid + "?share_source=copy_web", 302);
  });
  // Leads to an article, an address without a video id. Following the link must then end in the
  // error about the id.
  site.route("GET", "/Zz9Qq", [this](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(site.base_url() + "/read/cv123", 302);
  });
  std::string out = run({"看看 https://b23.tv/Ab3xYz", ""});
  EXPECT_NE(out.find("[ERROR] 视频时长 901s 超过上限 900s\n"), std::string::npos) << out;
  // One answer is enough, because the run ends before the question about the prompt.
  out = run({"https://b23.tv/Zz9Qq"});
  EXPECT_NE(out.find("[ERROR] 无法识别BV号，请提供完整链接或BV号\n"), std::string::npos) << out;
}

TEST_F(VisualNoteTest, InputsWithoutAVideoEndAtOnce) {
  const std::pair<const char*, const char*> rows[] = {
      {"", "[WARN] 输入为空，已取消\n"},
      {"随便写点 BV123", "[ERROR] 无法识别BV号，请提供完整链接或BV号\n"},
  };
  for (const auto& [input, line] : rows) {
    const std::string out = run({input});
    // The console echoes each answer after its question, so the expected text joins prompt, input
    // and message. BV123 begins like an id but is too short to be taken for one.
    EXPECT_NE(out.find(std::string("请输入视频链接或BV号: ") + input + "\n" + line), std::string::npos) << out;
    EXPECT_EQ(out.find("自定义提示词"), std::string::npos);
  }
  // Neither input may cause a request, not even to look up the video.
  EXPECT_TRUE(site.requests().empty());
}

}  // namespace
}  // namespace mirawen::cli::visual_note_menu_test
