// The knowledge-base note list as the panel answers a browser (`/api/kb/list-files` over HTTP on
// a logged-in panel: 10,000 notes, each enriched from 200 history cards and their cached
// metadata, as JSON text) beside `scan_md_files` alone over the same tree.
//
// Goal: the route within 1.5x of the scan.

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/user_data.hpp"
#include "services/knowledge_tutor.hpp"
#include "support/kb_generator.hpp"
#include "web_panel/watch_history.hpp"
#include "web_panel/web_panel.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using mirawen::Json;

// A user-data root of its own, set before anything reads it, never the user's real one.
struct ScratchRoot {
  fs::path path;
  ScratchRoot() {
    std::string tmpl = (fs::temp_directory_path() / "mirawen-bench-XXXXXX").string();
    // mkdtemp creates the directory and overwrites the X's inside this buffer, so tmpl holds the
    // real name only after the call.
    if (!mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
    setenv("BILI_USER_DATA_DIR", tmpl.c_str(), 1);
  }
  ~ScratchRoot() {
    // With an error code remove_all reports failure without throwing, which would end the program
    // from a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};
// As a namespace-scope object it is built before main, so the variable is set when the fixture
// first asks for its folders. It is also destroyed after the fixture, once the server thread has
// been joined.
ScratchRoot scratch;

std::string bvid_of(int n) {
  char id[16];
  std::snprintf(id, sizeof id, "BV1%09d", n);  // the generator's note ids
  return id;
}

struct Fixture {
  Fixture() {
    mirawen::test::generate_knowledge_base(kb);
    Json videos = Json::array();
    Json metadata = Json::object();
    for (int i = 0; i < 200; ++i) {
      // Every 50th note gets a card: notes 0, 50, 100 and so on up to 9950.
      const std::string bvid = bvid_of(i * 50);
      char time[32];
      // The remainders keep each field valid: i = 30 gives 2024-05-03T06:30:00.
      std::snprintf(time, sizeof time, "2024-05-%02dT%02d:%02d:00", 1 + i % 28, i % 24, i % 60);
      videos.push_back({{"bvid", bvid},
                        {"action", i % 7 == 0 ? "like" : "view"},
                        {"title", "视频标题 " + std::to_string(i) + " 向量数据库与检索"},
                        {"up", "UP主" + std::to_string(i % 40)},
                        {"duration", 60 + i * 13},
                        {"score", (i % 10) + 0.5},
                        {"result", "AI 判断通过"},
                        {"source", "推荐流"},
                        {"time", time}});
      // Keyed by the card's own id. The duration differs from the card's: i = 3 has 303 here and
      // 99 there.
      metadata[bvid] = {{"pic", "https://i0.example/" + bvid + ".jpg"}, {"duration", 300 + i},
                        {"view_count", 1000 * i}, {"like_count", 10 * i}, {"favorite_count", i},
                        {"published_at", 1714500000 + i}};
    }
    if (!mirawen::web_panel::write_json(mirawen::core::DATA_DIR() / "history_videos.json", Json{{"videos", videos}}) ||
        !mirawen::web_panel::write_json(mirawen::core::DATA_DIR() / mirawen::web_panel::WATCH_HISTORY_METADATA_FILE,
                                        metadata)) {
      throw std::runtime_error("cannot write the history");
    }

    fs::create_directories(scratch.path / "base");
    panel = std::make_unique<mirawen::web_panel::Panel>(mirawen::web_panel::PanelOptions{
        scratch.path / "base", mirawen::core::USER_DATA_DIR(), mirawen::core::DATA_DIR(), "127.0.0.1", {"/bin/false"}});
    // Binding comes before the thread starts because post reads the port straight afterwards.
    if (!panel->bind(0)) std::abort();
    server = std::thread([this] { panel->serve(); });
    post("/api/disclaimer/confirm", {{"agree", "我同意"}});
    post("/api/auth/setup", {{"username", "bench"}, {"password", "pass1234"}});
  }
  ~Fixture() {
    // The thread sits in serve, so stop has to come before join. Destroying a thread that is still
    // joinable would terminate the program.
    panel->stop();
    server.join();
  }

  // Each call opens its own client, so the session is carried from one post to the next only by
  // the cookie member.
  void post(const char* path, const Json& body) {
    httplib::Client client("127.0.0.1", panel->port());
    httplib::Headers headers;
    if (!cookie.empty()) headers.emplace("Cookie", cookie);
    auto r = client.Post(path, headers, body.dump(), "application/json");
    if (r && r->has_header("Set-Cookie")) {
      std::string value = r->get_header_value("Set-Cookie");
      // Keeps the name=value pair and drops the attributes after the first semicolon. Without a
      // semicolon, find returns npos and the whole value stays.
      cookie = value.substr(0, value.find(';'));
    }
  }

  // This initializer runs before the constructor body, which generates the notes into kb.
  const fs::path kb = mirawen::web_panel::active_knowledge_base_dir(mirawen::core::CONFIG_FILE());
  std::unique_ptr<mirawen::web_panel::Panel> panel;
  std::thread server;
  std::string cookie;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ListFilesRoute(benchmark::State& state) {
  auto& f = fixture();
  httplib::Client client("127.0.0.1", f.panel->port());
  client.set_read_timeout(120);
  // What the panel page's browser offers.
  const httplib::Headers headers{{"Cookie", f.cookie}, {"Accept-Encoding", "gzip, deflate, br"}};
  for (auto _ : state) {
    auto r = client.Get("/api/kb/list-files", headers);
    // The floor is 1,000,000 bytes, 100 for each note, so a short or empty list fails too.
    if (!r || r->status != 200 || r->body.size() < 10000 * 100) {
      // SkipWithError does not leave the loop by itself, hence the break.
      state.SkipWithError("the route did not list the notes");
      break;
    }
    benchmark::DoNotOptimize(r->body.data());
  }
}
BENCHMARK(BM_ListFilesRoute)->Unit(benchmark::kMillisecond);

void BM_ScanMdFiles(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(mirawen::services::scan_md_files(f.kb));
}
BENCHMARK(BM_ScanMdFiles)->Unit(benchmark::kMillisecond);

}  // namespace
