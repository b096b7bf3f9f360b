// The panel (`--serve`) started on a damaged settings file, which also held the panel account: the
// file is set aside, the panel says so on every page, in its log and on its output, and offers no
// first-time setup until the user restores the file or confirms a fresh start.

#include "e2e/program.hpp"
#include "support/temp_dir.hpp"
#include "support/test_root.hpp"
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

constexpr const char* kAccount = R"({"web": {"username": "alice", "password": "pass1234"}})";

// One browser: its session cookie goes with every request; redirects are not followed.
class PanelBrowser {
 public:
  // A set-up hashes its password: a sanitizer build on a busy machine answers it in far more than
  // the client's default five seconds.
  explicit PanelBrowser(int port) : client_(std::make_unique<httplib::Client>("127.0.0.1", port)) {
    client_->set_read_timeout(120);
  }

  httplib::Result get(const std::string& path) { return keep(client_->Get(path.c_str(), headers())); }
  httplib::Result post(const std::string& path, const Json& body) {
    return keep(client_->Post(path.c_str(), headers(), body.dump(), "application/json"));
  }
  // The body of the page at `path`; a failure of the test and "" when no answer came.
  std::string page(const std::string& path) { return body_of(get(path), path); }
  // The JSON answer of a post; a failure of the test and null when no answer came.
  Json answer(const std::string& path, const Json& body) {
    const std::string text = body_of(post(path, body), path);
    return text.empty() ? Json() : Json::parse(text, nullptr, false);
  }
  // Where a page sends this browser ("" when it is served).
  std::string location(const std::string& path) {
    auto r = get(path);
    return r && r->status / 100 == 3 ? r->get_header_value("Location") : std::string();
  }

 private:
  httplib::Headers headers() const {
    return cookie_.empty() ? httplib::Headers{} : httplib::Headers{{"Cookie", cookie_}};
  }
  static std::string body_of(const httplib::Result& r, const std::string& path) {
    if (r) return r->body;
    ADD_FAILURE() << "no answer to " << path << ": " << httplib::to_string(r.error());
    return "";
  }
  httplib::Result keep(httplib::Result r) {
    if (r && r->has_header("Set-Cookie")) {
      cookie_ = r->get_header_value("Set-Cookie");
      cookie_ = cookie_.substr(0, cookie_.find(';'));
    }
    return r;
  }
  std::unique_ptr<httplib::Client> client_;
  std::string cookie_;
};

class DamagedSettingsPanel : public ::testing::Test {
 protected:
  fs::path data() const { return dir / "root" / "Data"; }

  // Starts the panel on a settings file holding `text`; true once it answers.
  bool start(const std::string& text) {
    fs::create_directories(data());
    write_file(data() / "config.json", text);
    port = free_port();
    panel = std::make_unique<Program>(std::vector<std::string>{"--serve"},
                                      EnvChanges{{"BILI_USER_DATA_DIR", (dir / "root").string()},
                                                 {"WEB_PORT", std::to_string(port)},
                                                 {"WEB_HOST", std::nullopt},
                                                 {"BILI_TRAY_DISABLED", "1"},
                                                 {"DISPLAY", std::nullopt},
                                                 {"WAYLAND_DISPLAY", std::nullopt}},
                                      dir.path());
    return wait_until([&] { return utils::is_our_panel(port, 1.0); }, 20s);
  }
  void TearDown() override {
    if (!panel) return;
    panel->signal(SIGTERM);
    EXPECT_EQ(panel->wait(20s), 0);
  }
  // The set-aside copies of the settings file.
  std::vector<fs::path> copies() const {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(data())) {
      if (e.path().filename().string().starts_with("config.json.corrupt-")) found.push_back(e.path());
    }
    return found;
  }

  TempDir dir;
  int port = 0;
  std::unique_ptr<Program> panel;
};

TEST_F(DamagedSettingsPanel, SaysSoEverywhereAndOffersNoFirstSetupUntilAFreshStart) {
  struct Row {
    const char* name;
    std::string text;
    const char* reason;
  };
  const Row rows[] = {
      {"cut off", std::string(kAccount).substr(0, 40), "JSON 格式错误"},
      {"an array", std::string("[") + kAccount + "]", "内容不是 JSON 对象（而是数组）"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    remove_test_tree(dir / "root");
    ASSERT_TRUE(start(row.text)) << panel->out() << panel->err();
    const auto moved = copies();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(read_file(moved[0]), row.text);
    const std::string copy = moved[0].filename().string();

    PanelBrowser browser(port);
    EXPECT_NE(browser.page("/disclaimer").find(copy), std::string::npos) << "every page says so";
    ASSERT_TRUE(browser.post("/api/disclaimer/confirm", {{"agree", "我同意"}}));
    EXPECT_EQ(browser.location("/"), "/settings-set-aside");
    EXPECT_EQ(browser.location("/setup"), "/settings-set-aside");
    auto setup = browser.post("/api/auth/setup", {{"username", "mallory"}, {"password", "pass1234"}});
    ASSERT_TRUE(setup);
    EXPECT_EQ(setup->status, 401);
    EXPECT_EQ(Json::parse(setup->body)["message"], "设置文件已损坏并已另存，请先恢复它或确认重新开始");
    auto page = browser.get("/settings-set-aside");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    for (const std::string& part : {copy, std::string(row.reason), std::string("改名为 config.json"),
                                    std::string("确认重新开始")}) {
      EXPECT_NE(page->body.find(part), std::string::npos) << part << "\n" << page->body;
    }
    const std::string logged = "[Web] 设置文件已损坏（" + std::string(row.reason);
    EXPECT_NE(read_file(data() / "web_bot_runtime.log").find(logged), std::string::npos);
    EXPECT_NE(panel->out().find(logged), std::string::npos) << panel->out();

    // A fresh start confirmed: now the account is set up anew, and the copy stays.
    auto fresh = browser.post("/api/settings/fresh-start", Json::object());
    ASSERT_TRUE(fresh);
    EXPECT_EQ(Json::parse(fresh->body)["ok"], true);
    EXPECT_EQ(browser.location("/"), "/setup");
    EXPECT_EQ(browser.page("/setup").find(copy), std::string::npos);
    EXPECT_EQ(browser.answer("/api/auth/setup", {{"username", "alice"}, {"password", "pass1234"}})["ok"], true);
    EXPECT_EQ(browser.location("/"), "");
    EXPECT_EQ(read_file(moved[0]), row.text);
  }
}

TEST_F(DamagedSettingsPanel, TheMendedCopyRenamedBackBringsTheAccountBack) {
  ASSERT_TRUE(start(std::string(kAccount).substr(0, 40))) << panel->out() << panel->err();
  const auto moved = copies();
  ASSERT_EQ(moved.size(), 1u);
  PanelBrowser browser(port);
  ASSERT_TRUE(browser.post("/api/disclaimer/confirm", {{"agree", "我同意"}}));
  EXPECT_EQ(browser.location("/"), "/settings-set-aside");

  write_file(moved[0], kAccount);
  fs::rename(moved[0], data() / "config.json");
  EXPECT_EQ(browser.location("/"), "/login?next=/");
  EXPECT_EQ(browser.page("/login").find("config.json.corrupt-"), std::string::npos) << "no notice any more";
  auto login = browser.post("/api/auth/login", {{"username", "alice"}, {"password", "pass1234"}});
  ASSERT_TRUE(login);
  EXPECT_EQ(Json::parse(login->body)["ok"], true) << login->body;
}

}  // namespace
}  // namespace mirawen::test
