// A damaged store that another process of the folder sets aside, here the monitor at its start, is
// named by the panel that runs beside it, with where its copy went: every role of the program notes
// what it sets aside in the one record the panel reads.

#include "e2e/program.hpp"
#include "support/fake_site.hpp"
#include "support/temp_dir.hpp"
#include "utils/web_launcher.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <csignal>

namespace mirawen::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

std::vector<fs::path> copies_of(const fs::path& file) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(file.parent_path(), ec)) {
    if (e.path().filename().string().starts_with(file.filename().string() + ".corrupt-")) found.push_back(e.path());
  }
  return found;
}

TEST(StoresSetAside, OneSetAsideByTheMonitorIsNamedByThePanelBesideIt) {
  TempDir dir;
  FakeSite site;
  const fs::path root = dir / "root";
  const fs::path data = root / "Data";
  write_unreached_model_settings(data, "sk-set-aside");
  write_file(data / "bilibili_cookies.json", R"({"SESSDATA": "sess%2C0123456789", "bili_jct": "jct0123", "DedeUserID": "7"})");
  const int port = free_port();
  const EnvChanges env = role_environment(root, site.host_map(), port, {{"MIRAWEN_TIME_SCALE", "0.01"}});
  Program panel({"--serve"}, env, dir.path());
  ASSERT_TRUE(wait_until([&] { return utils::is_our_panel(port, 1.0); }, 30s)) << panel.out() << panel.err();

  // A set-up hashes its password: a sanitizer build on a busy machine takes far longer than the
  // client's default five seconds.
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(120);
  std::string cookie;
  auto post = [&](const std::string& path, const Json& body) {
    httplib::Headers headers;
    if (!cookie.empty()) headers.emplace("Cookie", cookie);
    auto r = client.Post(path.c_str(), headers, body.dump(), "application/json");
    if (r && r->has_header("Set-Cookie")) {
      const std::string value = r->get_header_value("Set-Cookie");
      cookie = value.substr(0, value.find(';'));
    }
    return r ? Json::parse(r->body, nullptr, false) : Json();
  };
  auto set_aside_files = [&] {
    auto r = client.Get("/api/set-aside-files", httplib::Headers{{"Cookie", cookie}});
    return r ? Json::parse(r->body, nullptr, false) : Json();
  };
  ASSERT_EQ(post("/api/disclaimer/confirm", {{"agree", "我同意"}})["ok"], true);
  ASSERT_EQ(post("/api/auth/setup", {{"username", "alice"}, {"password", "pass1234"}})["ok"], true);
  ASSERT_EQ(set_aside_files()["files"], Json::array());

  write_file(data / "comment_log.json", "{\"history\": [");
  Program monitor({"--monitor"}, env, dir.path());
  Json shown;
  EXPECT_TRUE(wait_until(
      [&] {
        shown = set_aside_files();
        return shown["files"].is_array() && !shown["files"].empty();
      },
      60s))
      << monitor.out() << monitor.err();
  monitor.signal(SIGTERM);
  EXPECT_TRUE(monitor.wait(30s).has_value());
  const auto copies = copies_of(data / "comment_log.json");
  ASSERT_EQ(copies.size(), 1u) << monitor.out();
  EXPECT_NE(monitor.out().find("文件 comment_log.json 无法解析，已另存为 " + copies[0].string()), std::string::npos)
      << "the monitor set it aside:\n" << monitor.out();
  EXPECT_EQ(panel.out().find("无法解析，已另存为"), std::string::npos) << panel.out();

  ASSERT_EQ(shown["files"].size(), 1u) << shown.dump();
  EXPECT_EQ(shown["files"][0]["file"], (data / "comment_log.json").string());
  EXPECT_EQ(shown["files"][0]["copy"], copies[0].string());
  const std::string notice = shown["notice"].get<std::string>();
  EXPECT_NE(notice.find("<b>comment_log.json</b>（内容不是有效的 JSON"), std::string::npos) << notice;
  EXPECT_NE(notice.find("已原样移到 <code>" + copies[0].string() + "</code>"), std::string::npos) << notice;

  panel.signal(SIGTERM);
  EXPECT_EQ(panel.wait(20s), 0);
}

}  // namespace
}  // namespace mirawen::test
