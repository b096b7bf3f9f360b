#pragma once
// A logged-in panel beside a fake site that serves one short video (streams made by the real
// ffmpeg, a Chinese subtitle track) and a fake model that writes an illustrated note with two
// sections and one screenshot marker; and waits for what the panel's background work leaves.

#include "core/config.hpp"
#include "corvane_bot/video_modes.hpp"
#include "support/fake_model.hpp"
#include "support/grid_media.hpp"
#include "web_panel/panel_routes.hpp"

#include <chrono>
#include <functional>
#include <thread>

namespace mirawen::test {

inline constexpr const char* kNoteBvid = "BV1Ab4y1C7dE";
inline constexpr const char* kNoteReply = "## 概览 Vector DB\n要点 *Screenshot-[00:03]\n## 细节\n完";

class VideoNoteRoutes : public PanelRoutes {
 protected:
  VideoNoteRoutes() {
    corvane_bot::detail::forget_wbi_keys_for_tests();
    std::filesystem::remove(data / "research_archive.json");
    Json cfg = core::load_config();
    cfg["api"]["unified_api_key"] = "sk-test";
    cfg["api"]["unified_base_url"] = model.api_base();
    cfg["video"]["download_dir"] = (dir / "downloads").string();
    EXPECT_TRUE(core::save_config(cfg));
    core::refresh_config();  // the note's settings come from the in-memory document
    model.set_default_reply(kNoteReply);
  }

  void add_video(const std::string& bvid = kNoteBvid) {
    TestMedia media{.seconds = 8, .picture = Picture::kMoving, .fps = 5, .size = "320x180"};
    make_test_streams(dir / "v.m4s", dir / "a.m4s", media);
    FakeSite::Video v;
    v.bvid = bvid;
    v.aid = 1501;
    v.cid = 501;
    v.title = "向量数据库 入门";
    v.owner = "讲师";
    v.duration = 8;
    v.tracks = R"([{"lan": "ai-zh", "subtitle_url": "//i0.hdslb.com/bfs/subtitle/zh.json"}])";
    v.subtitle_files = {{"zh.json", R"({"body": [{"from": 0, "to": 1, "content": "向量数据库 的索引"}]})"}};
    v.dash_video = read_file(dir / "v.m4s");
    v.dash_audio = read_file(dir / "a.m4s");
    site.add_video(v);
  }

  // Polls `probe` until it gives true; fails the test after a minute.
  static bool eventually(const std::function<bool()>& probe) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!probe()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // The task record once it has left "running".
  Json finished_task(const std::string& id) {
    Json task;
    EXPECT_TRUE(eventually([&] {
      task = get("/api/action/task?id=" + id);
      return task.value("status", "") != "running";
    })) << task;
    return task;
  }

  // A panel log line holding `part`, once one appears.
  std::string log_line_with(const std::string& part) {
    std::string found;
    EXPECT_TRUE(eventually([&] {
      for (const auto& line : panel->log().lines()) {
        if (line.find(part) != std::string::npos) return found = line, true;
      }
      return false;
    })) << part;
    return found;
  }

  FakeModel model;
  ScopedEnv key{"BILI_AI_API_KEY", std::nullopt}, base{"BILI_AI_BASE_URL", std::nullopt};
};

}  // namespace mirawen::test
