// The panel's QR login against the fake site: the flow to a saved cookie file, reuse and
// conflicts of starts, superseded workers, incomplete and wrapped completion events, the account
// switch, the profile cache, a site that keeps failing, and the logout.

#include "web_panel/web_panel.hpp"

#include "core/user_data.hpp"
#include "services/like_review.hpp"
#include "support/fake_site.hpp"
#include "support/fake_site_login.hpp"
#include "support/temp_dir.hpp"
#include "vidkit/utils/network.hpp"
#include "web_panel/stand_in.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <memory>
#include <thread>

namespace mirawen::web_panel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test::LoginRoutes;

// Drives the panel over HTTP on a local port while a fake site answers its login, profile and
// callback requests. The fixture runs the panel on a thread of its own and sets up a user; a test
// then scripts the poll answers, posts a start and reads the status route until the session ends.
// Results are judged from outside: the status, the cookie file, the code images left behind and
// the requests the site counted. Completion events of a special shape come from the fixture's own
// poll route, reached through a global API override that has to be undone after each test.
constexpr const char* kCustomPoll = "/test/qr-poll";

class SiteLogin : public ::testing::Test {
 protected:
  SiteLogin() {
    test::install_login_routes(site, routes);
    site.route("GET", kCustomPoll, [this](const httplib::Request&, httplib::Response& res) {
      // The event is read at request time, so use_custom_event can change the answer without
      // installing the route again.
      std::lock_guard lock(custom_mutex);
      res.set_content(test::FakeSite::envelope(0, "0", custom_event), "application/json");
    });
    fs::create_directories(dir / "base");
    // The trap runs at once from `wait` and copies with builtins only: the stop allows the
    // stand-in a scaled grace of a few hundredths of a second before it kills it.
    fs::path program = test::write_stand_in(
        dir.path(), {{"--standby",
                      "trap 'while IFS= read -r l || [ -n \"$l\" ]; do printf \"%s\\n\" \"$l\"; done < \"" +
                          data.string() + "/bilibili_cookies.json\" > \"$DIR/at_stop\"; exit 0' TERM\n"
                      ": > \"$DIR/trap_set\"\n"
                      "while :; do sleep 1 & wait $!; done"}});
    panel = std::make_unique<Panel>(PanelOptions{dir / "base", core::USER_DATA_DIR(), data, "127.0.0.1", {program.string()}});
    EXPECT_TRUE(panel->bind(0));
    server = std::thread([this] { panel->serve(); });
    post("/api/disclaimer/confirm", {{"agree", "我同意"}});
    EXPECT_EQ(post("/api/auth/setup", {{"username", "alice"}, {"password", "pass1234"}})["ok"], true);
  }
  // The order matters: the override outlives the fixture unless it is reset, the standby child is
  // stopped while the panel still exists, and stop lets serve return so that the join can end. The
  // panel goes last because the server thread uses it until then.
  ~SiteLogin() override {
    vidkit::detail::reset_api_entry_overrides_for_tests();
    panel->children()._stop_automation_for_account_switch();
    panel->stop();
    server.join();
    panel.reset();
  }

  // The completion event the custom poll route answers from now on.
  void use_custom_event(Json event) {
    {
      // Locked just for the swap: the block ends before the override is set, so a poll being
      // answered is not held up by it.
      std::lock_guard lock(custom_mutex);
      custom_event = std::move(event);
    }
    // Points the login's event query at the custom route by GET. The override stays in force for
    // every later start of the same test, so a second call has only the event to change.
    vidkit::detail::override_api_entry_for_tests(
        "login", "qrcode.web.get_events", {{"url", "https://passport.bilibili.com" + std::string(kCustomPoll)}, {"method", "GET"}});
  }

  // A status of 0 means that no answer came at all. The parse does not throw: a missing answer
  // gives a null value and an unreadable body a discarded one, so callers that index the result in
  // a loop check for an object first.
  Json get(const std::string& path, int* status = nullptr) {
    httplib::Client client("127.0.0.1", panel->port());
    client.set_read_timeout(60);
    auto r = client.Get(path.c_str(), headers());
    if (status) *status = r ? r->status : 0;
    return r ? Json::parse(r->body, nullptr, false) : Json();
  }
  Json post(const std::string& path, const Json& body, int* status = nullptr) {
    httplib::Client client("127.0.0.1", panel->port());
    client.set_read_timeout(60);
    auto r = client.Post(path.c_str(), headers(), body.dump(), "application/json");
    if (r && r->has_header("Set-Cookie")) {
      std::string value = r->get_header_value("Set-Cookie");
      // Keeps the name and value and drops the attributes: "a=b; Path=/" becomes "a=b". Without a
      // semicolon the find gives npos and the whole value is kept. Later calls send it back
      // through headers().
      cookie = value.substr(0, value.find(';'));
    }
    if (status) *status = r ? r->status : 0;
    return r ? Json::parse(r->body, nullptr, false) : Json();
  }
  httplib::Headers headers() const { return cookie.empty() ? httplib::Headers{} : httplib::Headers{{"Cookie", cookie}}; }

  // The status once the session is no longer active.
  Json finished_status() {
    Json s;
    EXPECT_TRUE(test::eventually([&] {
      s = get("/api/bili/qr/status");
      // The object check comes first because indexing a discarded value would throw. "generating"
      // is excluded on its own, so an inactive session that still reports it is not taken for an
      // ended one.
      return s.is_object() && s["active"] == false && s["status"] != "generating";
    }));
    // After a timeout this is the last answer seen, with the failure already recorded, so the
    // caller's expectations still show what the panel said.
    return s;
  }
  // A missing folder counts as 0, so a test that expects 0 accepts both a deleted image and a
  // folder that was never made.
  std::size_t qr_files() const {
    std::error_code ec;
    fs::path qr = core::USER_DATA_DIR() / "qr_codes";
    if (!fs::is_directory(qr, ec)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(qr), fs::directory_iterator()));
  }
  Json saved_cookies() const { return Json::parse(test::read_file(cookie_file), nullptr, false); }

  // Declared first, so the scale is set before the site and the panel exist and is restored only
  // after both are gone.
  test::ScopedEnv scale{"MIRAWEN_TIME_SCALE", "0.01"};
  test::FakeSite site;
  LoginRoutes routes;
  // With this host mapped to the fake site, a request sent to it would appear in the site's
  // counts, which lets a test show that none was made.
  std::unique_ptr<test::ScopedEnv> hosts = site.map_hosts({"evil.example"});
  test::TempDir dir;
  fs::path data = core::DATA_DIR();
  // Built from `data`, so it has to stay declared after it: members are initialised in the order
  // of their declaration.
  fs::path cookie_file = data / "bilibili_cookies.json";
  std::unique_ptr<Panel> panel;
  std::thread server;
  std::string cookie;
  // Guards custom_event, which the test thread replaces while the fake site's handler may be
  // reading it.
  std::mutex custom_mutex;
  Json custom_event;
};

TEST_F(SiteLogin, ScanAndConfirmSaveTheCookieFilePrivatelyAndDeleteTheCode) {
  // One answer for each poll in turn; the closing 0 is the one that completes the login.
  routes.set_web_polls({86101, 86090, 0});
  post("/api/bili/qr/start", Json::object());

  Json done = finished_status();
  EXPECT_EQ(done["status"], "success");
  EXPECT_EQ(done["uid"], LoginRoutes::kDedeUserID);
  EXPECT_EQ(done["message"], std::string("登录成功！UID: ") + LoginRoutes::kDedeUserID);

  Json saved = saved_cookies();
  // buvid3 is written as an empty string when the login gave none, and the event's refresh token
  // is stored under ac_time_value.
  Json expected = {{"SESSDATA", LoginRoutes::kSessdata}, {"bili_jct", LoginRoutes::kBiliJct},
                   {"DedeUserID", LoginRoutes::kDedeUserID}, {"buvid3", ""}, {"ac_time_value", LoginRoutes::kRefreshToken}};
  EXPECT_EQ(saved, expected);
  // Sorted by name, DedeUserID would come first; SESSDATA in front shows that the file keeps the
  // order of insertion.
  EXPECT_EQ(saved.begin().key(), "SESSDATA");
  struct stat st {};
  ASSERT_EQ(::stat(cookie_file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(qr_files(), 0u);
  EXPECT_EQ(get("/api/info")["bili_logged_in"], true);
}

TEST_F(SiteLogin, ASecondStartReusesTheShownCodeAndIsRefusedWhileGenerating) {
  routes.set_web_polls({86101});
  // The first code takes a while to come: a start meanwhile is refused.
  test::ScriptedAnswer code;
  code.body = test::FakeSite::envelope(0, "0", {{"url", LoginRoutes::web_link()}, {"qrcode_key", LoginRoutes::kQrKey}});
  site.script(LoginRoutes::kWebGeneratePath, test::FakeSite::delayed(code, std::chrono::milliseconds(400)));
  // Posted from a second thread, so that this one can look at the session while the code is still
  // on its way.
  std::thread first([&] { post("/api/bili/qr/start", Json::object()); });
  // Without this wait the post below could arrive first and become the start that generates the
  // code.
  ASSERT_TRUE(test::eventually([&] { return get("/api/bili/qr/status")["status"] == "generating"; }));
  int status = 0;
  Json refused = post("/api/bili/qr/start", Json::object(), &status);
  first.join();
  EXPECT_EQ(status, 409);
  EXPECT_EQ(refused["message"], "二维码正在生成，请稍候再试");

  ASSERT_TRUE(test::eventually([&] { return get("/api/bili/qr/status")["has_image"] == true; }));
  Json again = post("/api/bili/qr/start", Json::object(), &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(again["reused"], true);
  EXPECT_FALSE(again["img"].get<std::string>().empty());
  // One request for two successful starts: the second was served from the code already shown, not
  // from a new one.
  EXPECT_EQ(site.count(LoginRoutes::kWebGeneratePath), 1u);

  httplib::Client client("127.0.0.1", panel->port());
  auto png = client.Get("/api/bili/qr/image", headers());
  ASSERT_TRUE(png);
  EXPECT_EQ(png->get_header_value("Content-Type"), "image/png");
  // A PNG file opens with the byte 0x89 followed by these three letters, hence the offset of 1.
  EXPECT_EQ(png->body.substr(1, 3), "PNG");
}

TEST_F(SiteLogin, ASupersededWorkerWritesNothingEvenWhenItsUserConfirmsLater) {
  routes.set_web_polls({86101});
  post("/api/bili/qr/start", Json::object());
  ASSERT_TRUE(test::eventually([&] { return get("/api/bili/qr/status")["has_image"] == true; }));
  // The forced restart's own code is slow to come, so its session is still generating when the
  // old code's user confirms on the phone.
  test::ScriptedAnswer code;
  code.body = test::FakeSite::envelope(0, "0", {{"url", LoginRoutes::web_link()}, {"qrcode_key", LoginRoutes::kQrKey}});
  site.script(LoginRoutes::kWebGeneratePath, test::FakeSite::delayed(code, std::chrono::milliseconds(1500)));
  std::thread forced([&] { post("/api/bili/qr/start", {{"force", true}}); });
  ASSERT_TRUE(test::eventually([&] { return get("/api/bili/qr/status")["status"] == "generating"; }));
  // From here a poll by the old worker is told that the login is confirmed.
  routes.set_web_polls({0});
  // Long enough for the old worker to poll again, yet well under the 1500 ms of the new code: once
  // that code arrived, its own session could log in on the same scripted 0 and write the file
  // rightly.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  forced.join();
  EXPECT_FALSE(fs::exists(cookie_file));
  Json now = get("/api/bili/qr/status");
  // The old worker's success must not show in the new session either: the state is still the one
  // the forced start set.
  EXPECT_EQ(now["status"], "generating");
  EXPECT_EQ(now["active"], true);
}

TEST_F(SiteLogin, IncompleteCookiesAreNeverWritten) {
  struct Row {
    const char* name;
    const char* query;
  };
  // Each row spoils one field and keeps the other two acceptable, so the error can be traced to
  // that field. In the first, SESSDATA has nine characters while bili_jct has sixteen and the uid
  // is all digits.
  const Row rows[] = {
      {"SESSDATA of 9", "SESSDATA=123456789&bili_jct=0123456789abcdef&DedeUserID=42"},
      {"bili_jct of 7", "SESSDATA=0123456789abcdef&bili_jct=1234567&DedeUserID=42"},
      {"uid with a letter", "SESSDATA=0123456789abcdef&bili_jct=0123456789abcdef&DedeUserID=42a"},
  };
  for (const Row& row : rows) {
    // The code is 0 in every row, so the site reports success and the refusal comes from the check
    // of the cookies alone.
    use_custom_event({{"code", 0}, {"url", std::string("https://passport.bilibili.com/cb?") + row.query}, {"refresh_token", "rt"}});
    post("/api/bili/qr/start", {{"force", true}});
    Json done = finished_status();
    EXPECT_EQ(done["status"], "error") << row.name;
    EXPECT_EQ(done["message"], "B站未返回完整登录凭据，请重新生成二维码后扫码确认") << row.name;
    EXPECT_FALSE(fs::exists(cookie_file)) << row.name;
  }
}

TEST_F(SiteLogin, CallbackLinksAreFoundOneLevelDeeperAndFollowedOnlyOnTheSite) {
  // Wrapped inside `data`, with an empty link at the top.
  use_custom_event({{"code", 0}, {"url", ""}, {"data", {{"url", LoginRoutes::login_link()}, {"refresh_token", "rt-deep"}}}});
  post("/api/bili/qr/start", Json::object());
  EXPECT_EQ(finished_status()["status"], "success");
  EXPECT_EQ(saved_cookies()["SESSDATA"], LoginRoutes::kSessdata);
  EXPECT_EQ(saved_cookies()["ac_time_value"], "rt-deep");
  // Removed so that the next case cannot pass on the file this one saved.
  fs::remove(cookie_file);

  // A link without the cookies is followed through the site's redirects, collecting what they set.
  site.route("GET", "/cb/start", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "SESSDATA=abcdef0123456789; Path=/; HttpOnly");
    res.set_redirect("https://www.bilibili.com/cb/next");
  });
  site.route("GET", "/cb/next", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "bili_jct=fedcba9876543210");
    // set_header adds a header rather than replacing one of the same name, so both cookies are
    // sent.
    res.set_header("Set-Cookie", "DedeUserID=777");
    res.set_content("ok", "text/plain");
  });
  use_custom_event({{"code", 0}, {"url", "https://passport.bilibili.com/cb/start?gourl=x"}, {"refresh_token", "rt"}});
  post("/api/bili/qr/start", {{"force", true}});
  // Success needs both hops: SESSDATA is set by the first answer, before its redirect, and the
  // other two cookies by the second.
  EXPECT_EQ(finished_status()["status"], "success");
  EXPECT_EQ(saved_cookies()["DedeUserID"], "777");
  EXPECT_EQ(saved_cookies()["bili_jct"], "fedcba9876543210");
  fs::remove(cookie_file);

  // A hop to another host is not taken, so no cookie can leave for it.
  site.route("GET", "/cb/away", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("https://evil.example/steal");
  });
  use_custom_event({{"code", 0}, {"url", "https://passport.bilibili.com/cb/away"}, {"refresh_token", "rt"}});
  post("/api/bili/qr/start", {{"force", true}});
  EXPECT_EQ(finished_status()["status"], "error");
  EXPECT_EQ(site.count("/steal"), 0u);
  EXPECT_FALSE(fs::exists(cookie_file));
}

TEST_F(SiteLogin, AnotherAccountStopsAutomationAndCancelsProposalsBeforeTheFileIsReplaced) {
  test::save_complete_cookies(data);  // uid 42
  // Opened on the panel's data folder, so its lists show what the panel did to proposals made
  // here.
  services::ActionReviewInbox inbox(data);
  ASSERT_TRUE(inbox.propose("video_like", "like a video"));
  ASSERT_TRUE(panel->children().start_standby_process(Json::object()).ok);
  ASSERT_TRUE(panel->children()._refresh_standby_state());
  // A stop that came before the stand-in set its trap would end it without a trace.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(dir / "trap_set"); }));

  routes.set_web_polls({0});
  post("/api/bili/qr/start", Json::object());
  EXPECT_EQ(finished_status()["status"], "success");

  EXPECT_FALSE(panel->children()._refresh_standby_state());
  // When standby was told to stop, the old account's cookies were still saved.
  // The shell creates the file before `cat` fills it: wait for the content, not the name.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(dir / "at_stop") && !test::read_file(dir / "at_stop").empty(); }));
  EXPECT_THAT(test::read_file(dir / "at_stop"), HasSubstr("\"DedeUserID\": \"42\""));
  EXPECT_TRUE(inbox.list("pending").empty());
  EXPECT_EQ(saved_cookies()["DedeUserID"], LoginRoutes::kDedeUserID);
  EXPECT_THAT(test::read_file(data / "web_bot_runtime.log"),
              HasSubstr(std::string("[LOGIN] Account changed (42 -> ") + LoginRoutes::kDedeUserID + ")"));

  // The same account again stops nothing and keeps the proposals.
  ASSERT_TRUE(inbox.propose("video_like", "like another video"));
  post("/api/bili/qr/start", {{"force", true}});
  EXPECT_EQ(finished_status()["status"], "success");
  EXPECT_EQ(inbox.list("pending").size(), 1u);
}

TEST_F(SiteLogin, TheProfileAnswerIsCachedAndLogoutForgetsIt) {
  const std::string nav = "/x/web-interface/nav";
  test::save_complete_cookies(data);
  site.script(nav, test::FakeSite::http_500());
  EXPECT_TRUE(get("/api/info")["bili_profile"].is_null());
  EXPECT_TRUE(get("/api/info")["bili_profile"].is_null());
  // Two reads and one request: a failed answer is cached too, so a failing site is not asked on
  // each page load.
  EXPECT_EQ(site.count(nav), 1u);

  // Logout forgets the cached answer at once; a new login fetches the profile anew and keeps it.
  EXPECT_EQ(post("/api/bili/logout", Json::object())["message"], "已退出登录");
  EXPECT_FALSE(fs::exists(cookie_file));
  test::save_complete_cookies(data);
  get("/api/info");
  get("/api/info");
  // One more request for two more reads. Had logout kept the cached answer the count would still
  // be 1; without caching it would be 3.
  EXPECT_EQ(site.count(nav), 2u);
  EXPECT_THAT(site.requests_to(nav).back().header("Cookie"), HasSubstr("SESSDATA=0123456789abcdef"));
}

TEST_F(SiteLogin, ASiteThatKeepsFailingEndsTheWorkerWhenTheCodeExpires) {
  test::ScopedEnv short_life{"MIRAWEN_TIME_LIMIT_SCALE", "0.01"};  // the code's 180 s as 1.8 s
  routes.set_web_polls({LoginRoutes::kServerError});
  post("/api/bili/qr/start", Json::object());
  Json done = finished_status();
  EXPECT_EQ(done["status"], "timeout");
  EXPECT_EQ(qr_files(), 0u);
  std::size_t polls = site.count(LoginRoutes::kWebPollPath);
  // More than one poll shows that a single server error does not end the worker.
  EXPECT_GT(polls, 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A worker still alive would go on polling during the pause and raise the count.
  EXPECT_EQ(site.count(LoginRoutes::kWebPollPath), polls);
}

TEST_F(SiteLogin, LogoutStopsTheChildrenBeforeForgettingTheAccount) {
  test::save_complete_cookies(data);
  // No wait for the trap here: this test checks only that the child is gone, not what it did when
  // it was stopped.
  ASSERT_TRUE(panel->children().start_standby_process(Json::object()).ok);
  Json answer = post("/api/bili/logout", Json::object());
  EXPECT_EQ(answer["ok"], true);
  EXPECT_FALSE(panel->children()._refresh_standby_state());
  EXPECT_FALSE(fs::exists(cookie_file));
  EXPECT_EQ(get("/api/info")["bili_logged_in"], false);
}

}  // namespace
}  // namespace mirawen::web_panel
