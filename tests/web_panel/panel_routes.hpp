#pragma once
// A logged-in panel on a free port with the site's hosts mapped to a fake site, and JSON requests
// to it. The files of what the agent watched start absent in every test.

#include "core/config.hpp"
#include "core/user_data.hpp"
#include "support/fake_site.hpp"
#include "support/temp_dir.hpp"
#include "web_panel/web_panel.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace mirawen::test {

class PanelRoutes : public ::testing::Test {
 protected:
  PanelRoutes() {
    for (const char* name : {"history_videos.json", "watch_history_metadata.json", "video_favorites.json",
                             "subtitle_timelines.json", "subtitle_timeline_backfill.json", "bot_runtime_state.json",
                             "web_bot_runtime.log", "bilibili_cookies.json", "bot.lock"}) {
      std::filesystem::remove(data / name);
    }
    open_panel({"/bin/false"});
  }
  ~PanelRoutes() override { close_panel(); }

  // A new panel whose children run `program` and whose queued actions go to `actions` (none: the
  // program's own); the account is set up once per data folder.
  void open_panel(const std::vector<std::string>& program, brain::WebActionHandlers actions = {}) {
    close_panel();
    std::filesystem::create_directories(dir / "base");
    panel = std::make_unique<web_panel::Panel>(
        web_panel::PanelOptions{dir / "base", core::USER_DATA_DIR(), data, "127.0.0.1", program, std::move(actions)});
    EXPECT_TRUE(panel->bind(0));
    server = std::thread([this] { panel->serve(); });
    cookie.clear();
    post("/api/disclaimer/confirm", {{"agree", "我同意"}});
    if (post("/api/auth/setup", {{"username", "alice"}, {"password", "pass1234"}})["ok"] != true) {
      EXPECT_EQ(post("/api/auth/login", {{"username", "alice"}, {"password", "pass1234"}})["ok"], true);
    }
  }
  void close_panel() {
    if (!panel) return;
    (void)panel->children().stop_bot_process(true);  // teardown: the stop logs its own outcome
    panel->stop();
    server.join();
    panel.reset();
  }

  Json get(const std::string& path, int* status = nullptr) {
    httplib::Client client("127.0.0.1", panel->port());
    client.set_read_timeout(60);
    return answer(client.Get(path.c_str(), headers()), status);
  }
  // `version`: takes the version (ETag) the answer names.
  Json post(const std::string& path, const Json& body, int* status = nullptr, std::string* version = nullptr) {
    httplib::Client client("127.0.0.1", panel->port());
    client.set_read_timeout(60);
    return answer(client.Post(path.c_str(), headers(), body.dump(), "application/json"), status, version);
  }
  // A save of values a page read, naming the settings version as stored right now (If-Match).
  Json save(const std::string& path, const Json& body, int* status = nullptr) {
    return post_naming(path, body, "\"" + core::config_version().value_or("") + "\"", status);
  }
  // A save naming the version `if_match` (a quoted tag, as an answer's ETag names it).
  Json post_naming(const std::string& path, const Json& body, const std::string& if_match, int* status = nullptr) {
    httplib::Client client("127.0.0.1", panel->port());
    client.set_read_timeout(60);
    httplib::Headers sent = headers();
    sent.emplace("If-Match", if_match);
    return answer(client.Post(path.c_str(), sent, body.dump(), "application/json"), status);
  }
  // The same for a form read from `read`, naming the version (ETag) that read answers now.
  Json save_read(const std::string& read, const std::string& path, const Json& body, int* status = nullptr) {
    httplib::Client client("127.0.0.1", panel->port());
    client.set_read_timeout(60);
    auto shown = client.Get(read.c_str(), headers());
    httplib::Headers sent = headers();
    if (shown) sent.emplace("If-Match", shown->get_header_value("ETag"));
    return answer(client.Post(path.c_str(), sent, body.dump(), "application/json"), status);
  }
  Json put(const std::string& path, const Json& body, int* status = nullptr) {
    httplib::Client client("127.0.0.1", panel->port());
    return answer(client.Put(path.c_str(), headers(), body.dump(), "application/json"), status);
  }
  Json del(const std::string& path, const Json& body, int* status = nullptr) {
    httplib::Client client("127.0.0.1", panel->port());
    return answer(client.Delete(path.c_str(), headers(), body.dump(), "application/json"), status);
  }

  Json stored(const char* name) const { return Json::parse(read_file(data / name)); }
  void store(const char* name, const Json& value) const { write_file(data / name, value.dump(2)); }

  ScopedEnv scale{"MIRAWEN_TIME_SCALE", "0.05"};
  TempDir dir;
  std::filesystem::path data = core::DATA_DIR();
  FakeSite site;
  std::unique_ptr<ScopedEnv> hosts = site.map_hosts();
  std::unique_ptr<web_panel::Panel> panel;
  std::thread server;
  std::string cookie;

 private:
  httplib::Headers headers() const { return cookie.empty() ? httplib::Headers{} : httplib::Headers{{"Cookie", cookie}}; }
  Json answer(const httplib::Result& r, int* status, std::string* version = nullptr) {
    if (r && r->has_header("Set-Cookie")) {
      std::string value = r->get_header_value("Set-Cookie");
      cookie = value.substr(0, value.find(';'));
    }
    if (status) *status = r ? r->status : 0;
    if (version) *version = r ? r->get_header_value("ETag") : "";
    return r ? Json::parse(r->body, nullptr, false) : Json();
  }
};

}  // namespace mirawen::test
