#pragma once
// A panel on a loopback port with a user-data folder of its own, set up and logged in, and the
// small helpers route tests use: requests with the session cookie, and the Data files.

#include "core/config.hpp"
#include "core/user_data.hpp"
#include "support/temp_dir.hpp"
#include "web_panel/web_panel.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace mirawen::test {

namespace fs = std::filesystem;

class RouteTest : public ::testing::Test {
 protected:
  RouteTest() {
    fs::create_directories(dir / "base");
    panel = std::make_unique<web_panel::Panel>(web_panel::PanelOptions{dir / "base", core::USER_DATA_DIR(), data, "127.0.0.1", {"/bin/false"}});
    EXPECT_TRUE(panel->bind(0));
    server = std::thread([this] { panel->serve(); });
    send("POST", "/api/disclaimer/confirm", {{"agree", "我同意"}});
    EXPECT_EQ(send("POST", "/api/auth/setup", {{"username", "alice"}, {"password", "pass1234"}})["ok"], true);
  }
  ~RouteTest() override {
    panel->stop();
    server.join();
  }

  // `if_match`: the settings version a save names (sent as If-Match); `version`: takes the version
  // (ETag) the answer names.
  Json send(const std::string& method, const std::string& path, const Json& body = Json::object(), int* status = nullptr,
            const std::string& if_match = "", std::string* version = nullptr) {
    httplib::Client client("127.0.0.1", panel->port());
    client.set_read_timeout(60);
    httplib::Headers headers;
    if (!cookie.empty()) headers.emplace("Cookie", cookie);
    if (!if_match.empty()) headers.emplace("If-Match", if_match);
    httplib::Result r = method == "GET"    ? client.Get(path.c_str(), headers)
                        : method == "PUT"  ? client.Put(path.c_str(), headers, body.dump(), "application/json")
                        : method == "DELETE" ? client.Delete(path.c_str(), headers, body.dump(), "application/json")
                                             : client.Post(path.c_str(), headers, body.dump(), "application/json");
    if (r && r->has_header("Set-Cookie")) {
      std::string value = r->get_header_value("Set-Cookie");
      cookie = value.substr(0, value.find(';'));
    }
    if (status) *status = r ? r->status : 0;
    if (version) *version = r ? r->get_header_value("ETag") : "";
    return r ? Json::parse(r->body, nullptr, false) : Json();
  }
  Json get(const std::string& path, int* status = nullptr) { return send("GET", path, Json::object(), status); }
  // A save of values a page read, naming the settings version as stored right now.
  Json save(const std::string& path, const Json& body, int* status = nullptr) {
    return send("POST", path, body, status, "\"" + core::config_version().value_or("") + "\"");
  }
  Json file(const std::string& name) const { return Json::parse(read_file(data / name)); }
  void put_file(const std::string& name, const Json& value) const { write_file(data / name, value.dump(2)); }
  void configure(const std::function<void(Json&)>& change) const {
    Json cfg = file("config.json");
    change(cfg);
    put_file("config.json", cfg);
  }

  TempDir dir;
  fs::path data = core::DATA_DIR();
  std::unique_ptr<web_panel::Panel> panel;
  std::thread server;
  std::string cookie;
};

}  // namespace mirawen::test
