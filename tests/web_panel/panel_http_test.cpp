// The panel through its HTTP interface: the gate, the account routes, sessions and the request
// checks that keep other sites out.

#include "web_panel/web_panel.hpp"

#include "core/version.hpp"
#include "support/temp_dir.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"
#include "vidkit/utils/utils.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

namespace mirawen::web_panel {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

class RunningPanel {
 public:
  explicit RunningPanel(const TempDir& dir)
      : panel_(std::make_unique<Panel>(PanelOptions{dir / "base", dir.path(), dir / "Data", "127.0.0.1"})) {
    EXPECT_TRUE(panel_->bind(0));
    thread_ = std::thread([this] { panel_->serve(); });
  }
  ~RunningPanel() {
    panel_->stop();
    thread_.join();
  }
  int port() const { return panel_->port(); }

 private:
  std::unique_ptr<Panel> panel_;
  std::thread thread_;
};

// One browser: its own cookie, sent back on every request.
struct Browser {
  explicit Browser(int port) : port(port) {}

  httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
    httplib::Client client("127.0.0.1", port);
    add_cookie(headers);
    auto r = client.Get(path.c_str(), headers);
    keep_cookie(r);
    return r;
  }
  httplib::Result post(const std::string& path, const Json& body, httplib::Headers headers = {},
                       const std::string& type = "application/json") {
    httplib::Client client("127.0.0.1", port);
    add_cookie(headers);
    auto r = client.Post(path.c_str(), headers, body.dump(), type.c_str());
    keep_cookie(r);
    return r;
  }
  Json post_json(const std::string& path, const Json& body) {
    auto r = post(path, body);
    EXPECT_TRUE(r);
    return r ? Json::parse(r->body) : Json();
  }
  bool authenticated() {
    auto r = get("/api/auth/status");
    return r && Json::parse(r->body).value("authenticated", false);
  }
  void confirm_disclaimer() { EXPECT_TRUE(post_json("/api/disclaimer/confirm", {{"agree", "我同意"}}).value("ok", false)); }
  Json login(const std::string& user, const std::string& password) {
    return post_json("/api/auth/login", {{"username", user}, {"password", password}});
  }

  void add_cookie(httplib::Headers& headers) const {
    if (!cookie.empty()) headers.emplace("Cookie", cookie);
  }
  void keep_cookie(const httplib::Result& r) {
    if (!r || !r->has_header("Set-Cookie")) return;
    std::string value = r->get_header_value("Set-Cookie");
    cookie = value.substr(0, value.find(';'));
  }

  int port;
  std::string cookie;
};

class PanelHttp : public ::testing::Test {
 protected:
  Json config() { return utils::_load_json_file(dir / "Data" / "config.json", Json::object()); }
  std::string recovery_code() {
    std::string text = test::read_file(dir / "账号恢复" / "网页端账号恢复.txt");
    auto at = text.find("一次性恢复码: ");
    return text.substr(at + std::string("一次性恢复码: ").size(), 29);
  }
  // A browser that has confirmed the disclaimer and set the account up.
  Browser set_up(const std::string& user = "alice", const std::string& password = "pass1234") {
    Browser b(panel.port());
    b.confirm_disclaimer();
    Json r = b.post_json("/api/auth/setup", {{"username", user},
                                             {"password", password},
                                             {"recovery_question", "父亲的名字是什么？"},
                                             {"recovery_answer", "Zhang San"}});
    EXPECT_EQ(r.value("message", ""), "设置成功");
    return b;
  }

  ScopedEnv fast_waits{"MIRAWEN_TIME_SCALE", "0.001"};
  ScopedEnv no_ai_key{"BILI_AI_API_KEY", std::nullopt};
  TempDir dir;
  RunningPanel panel{dir};
};

TEST_F(PanelHttp, ANewBrowserWalksThroughDisclaimerAndSetupToThePanel) {
  Browser b(panel.port());
  auto r = b.get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Location"), "/disclaimer?next=/");
  r = b.get("/api/config");
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(Json::parse(r->body),
            (Json{{"ok", false}, {"message", "请先确认免责声明"}, {"auth_required", true}}));
  EXPECT_EQ(b.get("/disclaimer")->status, 200);

  EXPECT_EQ(b.post_json("/api/disclaimer/confirm", {{"agree", "我同意 "}})["message"], "请手动输入 我同意");
  auto malformed = httplib::Client("127.0.0.1", panel.port()).Post("/api/disclaimer/confirm", "{\"agree\": ", "application/json");
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->status, 400);
  b.confirm_disclaimer();
  EXPECT_NE(b.cookie.find("mirawen_session="), std::string::npos);
  r = b.get("/");
  EXPECT_EQ(r->get_header_value("Location"), "/setup");

  EXPECT_EQ(b.post_json("/api/auth/setup", {{"username", " a "}, {"password", "pass"}})["message"], "用户名至少2个字符");
  EXPECT_EQ(b.post_json("/api/auth/setup", {{"username", "alice"}, {"password", "abc"}})["message"], "密码至少4位");
  EXPECT_EQ(b.post_json("/api/auth/setup", {{"username", "alice"}, {"password", "abcd"}, {"recovery_answer", "x"}})["message"],
            "密保问题和答案需要同时填写");
  EXPECT_FALSE(config().contains("web"));

  Json ok = b.post_json("/api/auth/setup", {{"username", " alice "},
                                            {"password", "pass1234"},
                                            {"recovery_question", "父亲的名字是什么？"},
                                            {"recovery_answer", "Zhang San"}});
  EXPECT_EQ(ok, (Json{{"ok", true}, {"message", "设置成功"}}));
  Json web = config()["web"];
  EXPECT_EQ(web["username"], "alice");
  EXPECT_TRUE(web["password"].get<std::string>().starts_with("$sha256$"));
  EXPECT_TRUE(web["recovery_answer"].get<std::string>().starts_with("$sha256$"));
  EXPECT_EQ(web["onboarding_state"], "pending");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "账号恢复" / "网页端账号恢复.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  r = b.get("/");
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store, max-age=0");
  EXPECT_NE(r->body.find("<title>控制面板</title>"), std::string::npos);
  EXPECT_NE(r->body.find("id=\"pg-tutor\""), std::string::npos) << "the views are joined into the page";
  EXPECT_EQ(r->body.find("{{ACCOUNT_"), std::string::npos);
  EXPECT_EQ(b.get("/setup")->get_header_value("Location"), "/");

  r = b.get("/assets/js/chart.umd.js");
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/javascript");
  EXPECT_TRUE(r->body.starts_with("/*!\n * Chart.js v4.4.0"));
  EXPECT_EQ(b.get("/assets/js/deep/folder/chart.umd.js")->status, 200);
  EXPECT_EQ(b.get("/assets/js/chart.umd.js.LICENSE.md")->status, 404);
  EXPECT_EQ(b.get("/ppt")->status, 404);
}

TEST_F(PanelHttp, TheRecoveryCodeWorksOnceAndTheFileShowsANewOne) {
  set_up();
  std::string code = recovery_code();
  Browser other(panel.port());
  other.confirm_disclaimer();
  Json r = other.login("alice", code);
  EXPECT_EQ(r, (Json{{"ok", true},
                     {"message", "恢复登录成功，恢复码已更新"},
                     {"recovery", true},
                     {"security_question_configured", true}}));
  EXPECT_TRUE(other.authenticated());
  std::string next = recovery_code();
  EXPECT_NE(next, code);

  Browser third(panel.port());
  third.confirm_disclaimer();
  EXPECT_EQ(third.login("alice", code)["message"], "用户名或密码错误");
  EXPECT_EQ(third.login("Alice", next)["message"], "用户名或密码错误") << "the user name is compared exactly";
  EXPECT_EQ(third.login("alice", "pass1234")["recovery"], false);
}

TEST_F(PanelHttp, ResetTakesTheAnswerInAnyCaseAndSpacingAndTheSixthTryIsRefused) {
  set_up();
  Browser b(panel.port());
  b.confirm_disclaimer();
  EXPECT_EQ(b.post_json("/api/auth/recovery-question", {{"username", "alice"}}),
            (Json{{"ok", true}, {"question", "父亲的名字是什么？"}}));
  EXPECT_EQ(b.post_json("/api/auth/recovery-question", {{"username", "bob"}})["message"], "账号不存在或尚未设置密保问题");

  Json r = b.post_json("/api/auth/reset-password", {{"username", "alice"}, {"answer", "  ZHANG   san "}, {"password", "newpass"}});
  EXPECT_EQ(r, (Json{{"ok", true}, {"message", "密码已重置"}}));
  EXPECT_TRUE(b.authenticated());
  EXPECT_TRUE(b.login("alice", "newpass")["ok"]);

  // The success cleared the count: five more tries are answered, the sixth is refused even
  // though its answer is right.
  for (int i = 0; i < 5; ++i) {
    auto wrong = b.post("/api/auth/reset-password", {{"username", "alice"}, {"answer", "Li Si"}, {"password", "other1"}});
    EXPECT_EQ(wrong->status, 200) << i;
    EXPECT_EQ(Json::parse(wrong->body)["message"], "用户名或密保答案错误");
  }
  auto limited = b.post("/api/auth/reset-password", {{"username", "alice"}, {"answer", "zhang san"}, {"password", "other1"}});
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(Json::parse(limited->body)["message"], "尝试次数过多，请10分钟后再试");
  EXPECT_TRUE(b.login("alice", "newpass")["ok"]);
}

TEST_F(PanelHttp, ACopiedCookieFailsAfterLogoutAndAfterAResetFromAnotherBrowser) {
  Browser owner = set_up();
  Browser thief(panel.port());
  thief.cookie = owner.cookie;
  EXPECT_TRUE(thief.authenticated());
  EXPECT_EQ(owner.post_json("/api/auth/logout", Json::object()), (Json{{"ok", true}, {"message", "已退出登录"}}));
  EXPECT_FALSE(thief.authenticated());
  EXPECT_EQ(thief.get("/api/config")->status, 401);
  EXPECT_EQ(thief.get("/")->get_header_value("Location"), "/disclaimer?next=/") << "logout ends the disclaimer too";

  owner.confirm_disclaimer();
  EXPECT_TRUE(owner.login("alice", "pass1234")["ok"]);
  thief.cookie = owner.cookie;
  EXPECT_TRUE(thief.authenticated());
  Browser elsewhere(panel.port());
  elsewhere.confirm_disclaimer();
  EXPECT_TRUE(elsewhere.post_json("/api/auth/reset-password", {{"username", "alice"}, {"answer", "zhang san"}, {"password", "fresh-pass"}})["ok"]);
  EXPECT_TRUE(elsewhere.authenticated());
  EXPECT_FALSE(thief.authenticated());
  EXPECT_FALSE(owner.authenticated());
}

TEST_F(PanelHttp, CrossSiteRequestsAndForeignHostNamesAreRefusedAndChangeNothing) {
  Browser b = set_up();
  const std::string before = test::read_file(dir / "Data" / "config.json");
  const Json takeover = {{"username", "mallory"}, {"password", "owned1234"}};
  struct Row {
    const char* name;
    httplib::Headers headers;
    std::string type;
    int status;
  };
  const std::string port = std::to_string(panel.port());
  const std::string own = "http://127.0.0.1:" + port;
  const Row rows[] = {
      {"text/plain form post", {}, "text/plain", 415},
      {"url-encoded form post", {}, "application/x-www-form-urlencoded", 415},
      {"foreign origin", {{"Origin", "http://evil.example"}}, "application/json", 403},
      {"null origin", {{"Origin", "null"}}, "application/json", 403},
      {"other local port", {{"Origin", "http://127.0.0.1:1"}}, "application/json", 403},
      // Look-alikes of the panel's own origin: only the whole origin matches.
      {"origin ending in the panel's address", {{"Origin", "http://evil-127.0.0.1:" + port}}, "application/json", 403},
      {"origin starting with the panel's address", {{"Origin", own + ".evil.example"}}, "application/json", 403},
      {"origin holding the panel's address", {{"Origin", "http://evil.example/" + own}}, "application/json", 403},
      {"other scheme", {{"Origin", "https://127.0.0.1:" + port}}, "application/json", 403},
      {"origin with user info", {{"Origin", "http://evil.example@127.0.0.1:" + port}}, "application/json", 403},
      {"cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}, "application/json", 403},
      {"foreign host", {{"Host", "evil.example"}}, "application/json", 403},
  };
  for (const auto& row : rows) {
    auto r = b.post("/api/auth/setup", takeover, row.headers, row.type);
    ASSERT_TRUE(r) << row.name;
    EXPECT_EQ(r->status, row.status) << row.name;
  }
  EXPECT_EQ(test::read_file(dir / "Data" / "config.json"), before);

  // The panel's own page passes: same origin, JSON.
  auto mine = b.post("/api/auth/security-question", {{"question", "宠物的名字？"}, {"answer", "Mao"}},
                     {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, "application/json; charset=utf-8");
  EXPECT_EQ(Json::parse(mine->body)["message"], "密保问题已保存");

  for (const char* host : {"evil.example", "evil.example:80", "127.0.0.1:1"}) {
    EXPECT_EQ(b.get("/api/health", {{"Host", host}})->status, 403) << host;
  }
  for (std::string host : {std::string("127.0.0.1:"), std::string("localhost:"), std::string("LOCALHOST:")}) {
    EXPECT_EQ(b.get("/api/health", {{"Host", host + std::to_string(panel.port())}})->status, 200) << host;
  }
}

// The directives of every Content-Security-Policy header of an answer, trimmed, one list per header.
std::vector<std::vector<std::string>> policies(const httplib::Response& r) {
  std::vector<std::vector<std::string>> out;
  for (std::size_t i = 0; i < r.get_header_value_count("Content-Security-Policy"); ++i) {
    std::vector<std::string> directives;
    for (const std::string& part : utils::split(r.get_header_value("Content-Security-Policy", i), ";")) {
      if (!utils::strip(part).empty()) directives.emplace_back(utils::strip(part));
    }
    out.push_back(std::move(directives));
  }
  return out;
}

// Each kind of answer keeps every header that protects it, whatever other header it carries: a
// browser that honours only one of X-Frame-Options and frame-ancestors still refuses to frame it.
TEST_F(PanelHttp, EveryKindOfAnswerRefusesToBeFramedAndTheModelsPagesAreSandboxed) {
  test::write_file(dir / "base" / "MindMaps" / "p.mindmap.html", "<html><script>fetch('/api/config')</script></html>");
  Browser stranger(panel.port());
  Browser b = set_up();
  const std::string viewer = "/api/action/mindmap/view?path=" + vidkit::quote((dir / "base" / "MindMaps" / "p.mindmap.html").string());
  struct Row {
    const char* kind;
    Browser* browser;
    std::string path;
    httplib::Headers headers;
    int status;
  };
  const Row rows[] = {
      {"a page before the disclaimer", &stranger, "/disclaimer", {}, 200},
      {"a redirect to the disclaimer", &stranger, "/", {}, 302},
      {"a refusal without a session", &stranger, "/api/config", {}, 401},
      {"a refusal of a foreign host", &b, "/api/health", {{"Host", "evil.example"}}, 403},
      {"the panel page", &b, "/", {}, 200},
      {"a redirect of a logged-in session", &b, "/login", {}, 302},
      {"a JSON answer", &b, "/api/health", {}, 200},
      {"a script", &b, "/assets/js/chart.umd.js", {}, 200},
      {"the icon", &b, "/app-icon", {}, 200},
      {"a missing page", &b, "/ppt", {}, 404},
      {"a mind map outside the roots", &b, "/api/action/mindmap/view?path=%2Fetc%2Fpasswd", {}, 404},
      {"a mind map written by the model", &b, viewer, {}, 200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    auto r = row.browser->get(row.path, row.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, row.status);
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY");
    const auto found = policies(*r);
    ASSERT_EQ(found.size(), 1u) << "one policy, not two that a browser would both apply";
    EXPECT_NE(std::find(found[0].begin(), found[0].end(), "frame-ancestors 'none'"), found[0].end());
    const bool sandboxed = std::find(found[0].begin(), found[0].end(), "sandbox allow-scripts allow-popups") != found[0].end();
    EXPECT_EQ(sandboxed, row.path == viewer) << "only the model's page runs in an opaque origin";
  }
  EXPECT_EQ(b.get("/")->get_header_value("Cache-Control"), "no-store, max-age=0") << "the panel page is never kept";
}

TEST_F(PanelHttp, APlainTextPasswordOfAnEarlierVersionIsHashedAtItsFirstLogin) {
  utils::_save_json_file(dir / "Data" / "config.json", {{"web", {{"username", "bob"}, {"password", "plain-pw"}}}});
  Browser b(panel.port());
  b.confirm_disclaimer();
  EXPECT_EQ(b.login("bob", "plain-pw!")["message"], "用户名或密码错误");
  EXPECT_EQ(config()["web"]["password"], "plain-pw");
  EXPECT_TRUE(b.login("bob", "plain-pw")["ok"]);
  std::string stored = config()["web"]["password"];
  EXPECT_TRUE(stored.starts_with("$sha256$")) << stored;
  Browser again(panel.port());
  again.confirm_disclaimer();
  EXPECT_TRUE(again.login("bob", "plain-pw")["ok"]);
}

TEST_F(PanelHttp, StatusRoutesAnswerAtEveryStageAndHideServiceDetailsWithoutLogin) {
  utils::_save_json_file(dir / "Data" / "config.json",
                         {{"api", {{"unified_api_key", "sk-secret-key"}, {"unified_base_url", "http://model.local/v1"},
                                   {"model_brain", "brain-1"}}}});
  Browser stranger(panel.port());
  auto r = stranger.get("/api/health");
  ASSERT_EQ(r->status, 200);
  Json health = Json::parse(r->body);
  EXPECT_EQ(health["ok"], true);
  EXPECT_EQ(health["service"], "mirawen-bot-web");
  EXPECT_EQ(health["status"], "ok");
  // The build's version, as --version prints it.
  EXPECT_EQ(health["version"], std::string(core::program_version()));
  EXPECT_EQ(health["ai_configured"], true);
  EXPECT_EQ(health["metrics_available"], true);
  EXPECT_GT(health["memory"]["rss_mb"].get<double>(), 1.0);
  EXPECT_TRUE(health["memory"].contains("cpu_percent"));
  EXPECT_EQ(health["timestamp"].get<std::string>().size(), 26u);
  // A later save shows in the next answer at once.
  Json cfg = config();
  utils::_save_json_file(dir / "Data" / "config.json", {{"api", {{"unified_api_key", ""}}}});
  EXPECT_EQ(Json::parse(stranger.get("/api/health")->body)["ai_configured"], false);
  utils::_save_json_file(dir / "Data" / "config.json", cfg);
  EXPECT_EQ(Json::parse(stranger.get("/api/health")->body)["ai_configured"], true);

  r = stranger.get("/deploy_status");
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->body.find("sk-secret-key"), std::string::npos);
  Json status = Json::parse(r->body);
  EXPECT_EQ(status["checks"]["ai"], (Json{{"configured", true}}));
  EXPECT_EQ(status["checks"]["bilibili"], (Json{{"cookie_file_exists", false}, {"logged_in", false}}));

  Browser owner = set_up();
  status = Json::parse(owner.get("/deploy_status")->body);
  EXPECT_EQ(status["checks"]["ai"],
            (Json{{"configured", true}, {"base_url", "http://model.local/v1"}, {"model", "brain-1"}}));
}

TEST_F(PanelHttp, APageFileBesideTheProgramIsServedFreshAndTheMetricsHistoryKeepsSixty) {
  Browser b = set_up();
  test::write_file(dir / "base" / "web_panel.html", "<title>{{ACCOUNT_TITLE}}</title><h1>{{ACCOUNT_HEADER}}</h1>");
  EXPECT_EQ(b.get("/")->body, "<title>控制面板</title><h1>控制面板</h1>");
  test::write_file(dir / "base" / "web_panel.html", "second");
  EXPECT_EQ(b.get("/")->body, "second") << "the page is read on every request";

  Json first;
  for (int i = 1; i <= 61; ++i) {
    auto r = b.get("/api/system/metrics");
    ASSERT_EQ(r->status, 200);
    Json answer = Json::parse(r->body);
    if (i == 2) first = answer["history"][1];
    if (i == 61) {
      ASSERT_EQ(answer["history"].size(), 60u);
      EXPECT_EQ(answer["history"][0], first) << "the oldest sample was dropped";
      EXPECT_EQ(answer["history"][59], answer["current"]);
      EXPECT_GT(answer["current"]["memory_total_gb"].get<double>(), 0.0);
      EXPECT_EQ(answer["current"]["asr_backend"], "funasr");
    }
  }
}

TEST_F(PanelHttp, CookieCompletenessDecidesTheSiteLogin) {
  struct Row {
    const char* name;
    Json cookies;
    bool logged_in;
  };
  const Row rows[] = {
      {"complete", {{"SESSDATA", "0123456789"}, {"bili_jct", "01234567"}, {"DedeUserID", "42"}}, true},
      {"short SESSDATA", {{"SESSDATA", "012345678"}, {"bili_jct", "01234567"}, {"DedeUserID", "42"}}, false},
      {"short bili_jct after trimming", {{"SESSDATA", "0123456789"}, {"bili_jct", " 0123456 "}, {"DedeUserID", "42"}}, false},
      {"uid not numeric", {{"SESSDATA", "0123456789"}, {"bili_jct", "01234567"}, {"DedeUserID", "4a"}}, false},
      {"not a map", Json::array(), false},
  };
  Browser b(panel.port());
  for (const auto& row : rows) {
    utils::_save_json_file(dir / "Data" / "bilibili_cookies.json", row.cookies);
    Json status = Json::parse(b.get("/deploy_status")->body);
    EXPECT_EQ(status["checks"]["bilibili"]["logged_in"], row.logged_in) << row.name;
  }
}

}  // namespace
}  // namespace mirawen::web_panel
