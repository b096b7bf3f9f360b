// The panel through its HTTP interface: the gate, the account routes, sessions and the request
// checks that keep other sites out.

#include "web_panel/web_panel.hpp"

#include "core/config.hpp"
#include "core/test_seams.hpp"
#include "core/version.hpp"
#include "support/temp_dir.hpp"
#include "web_panel/account.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"
#include "vidkit/utils/utils.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace mirawen::web_panel {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

class RunningPanel {
 public:
  explicit RunningPanel(const TempDir& dir, std::function<std::chrono::steady_clock::time_point()> limit_clock = {})
      : panel_(std::make_unique<Panel>(
            PanelOptions{dir / "base", dir.path(), dir / "Data", "127.0.0.1", {}, {}, std::move(limit_clock)})) {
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
    client.set_read_timeout(60);
    add_cookie(headers);
    auto r = client.Get(path.c_str(), headers);
    keep_cookie(r);
    return r;
  }
  httplib::Result post(const std::string& path, const Json& body, httplib::Headers headers = {},
                       const std::string& type = "application/json") {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60);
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

// One connection to the panel driven byte by byte, for requests no client library sends.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  int local_port() const {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    return ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) == 0 ? ntohs(addr.sin_port) : -1;
  }
  // Sends `data` while taking in whatever the panel answers meanwhile; false once the panel stopped
  // reading (it answered and closed).
  bool send(std::string_view data) {
    while (!data.empty()) {
      pollfd p{fd_, POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      if ((p.revents & POLLIN) && !take_in()) return false;
      if (!(p.revents & POLLOUT)) continue;
      // Never blocked in a send: an answer that arrives meanwhile is taken in at once.
      const ssize_t n = ::send(fd_, data.data(), std::min<std::size_t>(data.size(), 65536), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // What the panel sent, once its answer's head is complete or `wait` has passed.
  std::string answer(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (received_.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && !take_in()) break;
    }
    // The body of a short answer follows its head at once.
    for (pollfd p{fd_, POLLIN, 0}; ::poll(&p, 1, 50) > 0 && take_in();) {
    }
    return received_;
  }

 private:
  bool take_in() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    received_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::string received_;
};

// This process's descriptor of its TCP socket from 127.0.0.1:<port> to <peer port> (0: the
// listening one), or -1: the panel keeps its sockets to itself. The socket is looked up by name in
// the kernel's table and among the process's open files, so no descriptor that the panel may be
// closing meanwhile is touched.
int socket_of(int port, int peer) {
  std::ifstream table("/proc/net/tcp");
  std::string line, inode;
  std::getline(table, line);  // the heading
  const auto port_of = [](const std::string& address) { return std::stoi(address.substr(address.find(':') + 1), nullptr, 16); };
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
    if (port_of(local) == port && port_of(remote) == peer) inode = node;
  }
  if (inode.empty()) return -1;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec).string() == "socket:[" + inode + "]") return std::atoi(entry.path().filename().c_str());
  }
  return -1;
}

int socket_option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  return ::getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
}

// The resident memory of this process in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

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

  // Moves the clock of the panel's attempt limits on; it stands still otherwise.
  void pass(std::chrono::seconds time) { limit_clock_seconds += time.count(); }

  ScopedEnv fast_waits{"MIRAWEN_TIME_SCALE", "0.001"};
  ScopedEnv no_ai_key{"BILI_AI_API_KEY", std::nullopt};
  TempDir dir;
  std::atomic<std::int64_t> limit_clock_seconds{3600};
  RunningPanel panel{dir, [this] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds(limit_clock_seconds.load()); }};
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
  EXPECT_EQ(b.post_json("/api/auth/setup", {{"username", "alice"}, {"password", "abcd"}, {"recovery_question", " ? "},
                                            {"recovery_answer", "x"}})["message"],
            "密保问题至少2个字符");
  EXPECT_FALSE(config().contains("web"));

  Json ok = b.post_json("/api/auth/setup", {{"username", " alice "},
                                            {"password", "pass1234"},
                                            {"recovery_question", "父亲的名字是什么？"},
                                            {"recovery_answer", "Zhang San"}});
  EXPECT_EQ(ok, (Json{{"ok", true}, {"message", "设置成功"}, {"recovery_file", (dir / "账号恢复" / "网页端账号恢复.txt").string()}}));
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

// A recovery login reads the account before its slow check of the code and stores the next code
// after it: a password reset saved in between stays, and an account removed in between gets no code.
TEST_F(PanelHttp, ARecoveryLoginStoresOnlyItsCodeOverWhatWasSavedWhileItCheckedIt) {
  set_up();
  Browser other(panel.port());
  other.confirm_disclaimer();
  // Logs in with the current recovery code while `change` is saved: the change holds the settings
  // lock until the login's store of the next code waits for it.
  auto recovery_login_during = [&](const std::function<void(Json&)>& change) {
    std::mutex m;
    std::condition_variable cv;
    bool change_holds_lock = false, login_waits = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    core::set_config_lock_wait_hook_for_tests([&] {
      std::lock_guard lock(m);
      login_waits = true;
      cv.notify_all();
    });
    std::thread changer([&] {
      const core::ConfigSave saved = core::update_config([&](Json& stored) {
        std::unique_lock lock(m);
        change_holds_lock = true;
        cv.notify_all();
        EXPECT_TRUE(cv.wait_until(lock, deadline, [&] { return login_waits; })) << "the login never stored a code";
        change(stored);
        return true;
      }, std::nullopt, dir / "Data" / "config.json");
      EXPECT_TRUE(saved.ok()) << saved.message;
    });
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return change_holds_lock; });
    }
    const Json answer = other.login("alice", recovery_code());
    changer.join();
    core::set_config_lock_wait_hook_for_tests({});
    return answer.value("message", "");
  };

  std::string code = recovery_code();
  EXPECT_EQ(recovery_login_during([](Json& stored) { stored["web"]["password"] = _hash_password("reset5678"); }),
            "恢复登录成功，恢复码已更新");
  EXPECT_TRUE(_verify_password("reset5678", config()["web"]["password"].get<std::string>())) << "the reset was undone";
  EXPECT_NE(recovery_code(), code);
  Browser third(panel.port());
  third.confirm_disclaimer();
  EXPECT_EQ(third.login("alice", "reset5678")["message"], "登录成功");

  code = recovery_code();
  EXPECT_EQ(recovery_login_during([](Json& stored) { stored.erase("web"); }), "恢复登录成功，但恢复码更新失败");
  EXPECT_FALSE(config().contains("web")) << "the removed account came back";
  EXPECT_EQ(recovery_code(), code) << "no file for an account that is gone";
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
  auto refused = thief.get("/api/config");
  EXPECT_EQ(refused->status, 401);
  // Not sent to the login: a page of such a browser stays as it is (a finished reset's result, say).
  EXPECT_EQ(Json::parse(refused->body), (Json{{"ok", false}, {"message", "请先确认免责声明"}, {"auth_required", true}}));
  EXPECT_EQ(thief.get("/")->get_header_value("Location"), "/disclaimer?next=/") << "the copy names no session at all";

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

// A logged-in browser changes the password by giving the current one; a wrong one is the user's
// mistake (4xx, plain words) and changes nothing, and guesses are limited like logins. The other
// browsers then log in again, with the new password only.
TEST_F(PanelHttp, ThePasswordChangesOnlyWithTheCurrentOneAndGuessesAreLimited) {
  Browser owner = set_up();
  Browser other(panel.port());
  other.confirm_disclaimer();
  EXPECT_TRUE(other.login("alice", "pass1234")["ok"]);
  const std::string stored_before = config()["web"]["password"];

  const struct {
    const char* name;
    Json body;
    int status;
    const char* message;
  } refused[] = {
      {"a wrong current password", {{"current_password", "wrong"}, {"new_password", "newpass9"}}, 403, "当前密码不正确"},
      {"no current password", {{"new_password", "newpass9"}}, 400, "请输入当前密码"},
      {"a new password too short", {{"current_password", "pass1234"}, {"new_password", "abc"}}, 400, "新密码至少4位"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.name);
    auto r = owner.post("/api/auth/change-password", row.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, row.status);
    EXPECT_EQ(Json::parse(r->body), (Json{{"ok", false}, {"message", row.message}}));
    EXPECT_EQ(config()["web"]["password"], stored_before);
  }
  Browser stranger(panel.port());
  stranger.confirm_disclaimer();
  EXPECT_EQ(stranger.post("/api/auth/change-password", {{"current_password", "pass1234"}, {"new_password", "newpass9"}})->status, 401);

  auto changed = owner.post("/api/auth/change-password", {{"current_password", "pass1234"}, {"new_password", "newpass9"}});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 200);
  EXPECT_EQ(Json::parse(changed->body), (Json{{"ok", true}, {"message", "密码已修改，其他浏览器需要用新密码重新登录"}}));
  const std::string stored = config()["web"]["password"];
  EXPECT_TRUE(stored.starts_with(HASH_PREFIX)) << "stored hashed, as every password";
  EXPECT_TRUE(_verify_password("newpass9", stored));
  EXPECT_TRUE(owner.authenticated());
  EXPECT_FALSE(other.authenticated()) << "a browser that knew the old password logs in again";
  EXPECT_EQ(other.login("alice", "pass1234")["message"], "用户名或密码错误");
  EXPECT_TRUE(other.login("alice", "newpass9")["ok"]);

  // Guesses of the current password are counted like logins: after the limit even the right one waits.
  for (std::size_t i = 0; i < LOGIN_ATTEMPTS; ++i) {
    EXPECT_EQ(owner.post("/api/auth/change-password", {{"current_password", "guess"}, {"new_password", "x12345"}})->status, 403) << i;
  }
  auto limited = owner.post("/api/auth/change-password", {{"current_password", "newpass9"}, {"new_password", "x12345"}});
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(Json::parse(limited->body)["message"], "尝试次数过多，请5分钟后再试");
  EXPECT_TRUE(_verify_password("newpass9", config()["web"]["password"].get<std::string>()));
}

// A browser left logged in cannot take the account over: the security question (the way into a
// password reset), the password and the account itself change only with the current password, or
// the one-time recovery code that stands in for a forgotten one, which the change then spends.
TEST_F(PanelHttp, WhatGuardsTheAccountChangesOnlyWithTheCurrentPassword) {
  Browser owner = set_up();
  const Json account_before = config()["web"];
  const std::string code = recovery_code();
  const Json takeover_question = {{"question", "宠物的名字？"}, {"answer", "mallory"}};
  auto with = [](Json body, const char* current) {
    body["current_password"] = current;
    return body;
  };
  const struct {
    const char* name;
    const char* path;
    Json body;
    int status;
    const char* message;
  } refused[] = {
      {"a question without the password", "/api/auth/security-question", takeover_question, 400, "请输入当前密码"},
      {"a question with a wrong password", "/api/auth/security-question", with(takeover_question, "guess"), 403, "当前密码不正确"},
      {"a question with a used-up code", "/api/auth/security-question", with(takeover_question, "0000-0000-0000-0000-0000-0000"), 403,
       "当前密码不正确"},
      {"a password without the current one", "/api/auth/change-password", {{"new_password", "owned1234"}}, 400, "请输入当前密码"},
      {"a new setup", "/api/auth/setup", {{"username", "mallory"}, {"password", "owned1234"}}, 409, "面板账号已存在，请直接登录"},
      {"a new setup with the password", "/api/auth/setup", with({{"username", "mallory"}, {"password", "owned1234"}}, "pass1234"),
       409, "面板账号已存在，请直接登录"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.name);
    auto r = owner.post(row.path, row.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, row.status);
    EXPECT_EQ(Json::parse(r->body), (Json{{"ok", false}, {"message", row.message}}));
    EXPECT_EQ(config()["web"], account_before);
    EXPECT_EQ(recovery_code(), code);
  }
  // The way the account was taken over before: a question of one's own, then the forgotten password.
  Browser stranger(panel.port());
  stranger.confirm_disclaimer();
  EXPECT_EQ(stranger.post_json("/api/auth/reset-password", {{"username", "alice"}, {"answer", "mallory"}, {"password", "owned1234"}})["message"],
            "用户名或密保答案错误");
  EXPECT_EQ(stranger.post("/api/auth/security-question", with(takeover_question, "pass1234"))->status, 401);
  EXPECT_EQ(config()["web"], account_before);

  // The owner with the password: the new question opens the forgotten-password path.
  EXPECT_EQ(owner.post_json("/api/auth/security-question", with({{"question", "宠物的名字？"}, {"answer", "Mao"}}, "pass1234")),
            (Json{{"ok", true}, {"message", "密保问题已保存"}}));
  EXPECT_EQ(config()["web"]["recovery_question"], "宠物的名字？");
  EXPECT_EQ(recovery_code(), code) << "a proof by the password leaves the code as it is";
  EXPECT_EQ(stranger.post_json("/api/auth/reset-password", {{"username", "alice"}, {"answer", " mao "}, {"password", "fresh123"}})["message"],
            "密码已重置");

  // Who logged in with the recovery code and forgot the password proves it with the code of the
  // file; the code is spent, as at a login.
  Browser forgetful(panel.port());
  forgetful.confirm_disclaimer();
  EXPECT_TRUE(forgetful.login("alice", recovery_code())["recovery"]);
  const std::string current = recovery_code();
  EXPECT_EQ(forgetful.post_json("/api/auth/change-password", {{"current_password", current}, {"new_password", "mine5678"}})["ok"], true);
  EXPECT_TRUE(_verify_password("mine5678", config()["web"]["password"].get<std::string>()));
  EXPECT_NE(recovery_code(), current);
  EXPECT_EQ(stranger.login("alice", current)["message"], "用户名或密码错误") << "the code was used";
  EXPECT_TRUE(stranger.login("alice", recovery_code())["ok"]);
}

// Every proof of the password counts against one limit, whichever route takes it: guesses spread
// over the security question, the password change and the login are no more than the login's own.
TEST_F(PanelHttp, GuessesOfThePasswordCountTogetherOnEveryRouteThatTakesIt) {
  Browser owner = set_up();
  Browser guesser(panel.port());
  guesser.confirm_disclaimer();
  const Json question = {{"question", "宠物的名字？"}, {"answer", "mallory"}, {"current_password", "guess"}};
  const Json password = {{"current_password", "guess"}, {"new_password", "owned1234"}};
  for (std::size_t i = 0; i < LOGIN_ATTEMPTS; ++i) {
    auto r = i % 3 == 0 ? owner.post("/api/auth/security-question", question)
             : i % 3 == 1 ? owner.post("/api/auth/change-password", password)
                          : guesser.post("/api/auth/login", {{"username", "alice"}, {"password", "guess"}});
    ASSERT_TRUE(r);
    EXPECT_NE(r->status, 429) << i;
  }
  auto right = owner.post("/api/auth/security-question", {{"question", "宠物的名字？"}, {"answer", "Mao"}, {"current_password", "pass1234"}});
  EXPECT_EQ(right->status, 429);
  EXPECT_EQ(Json::parse(right->body)["message"], "尝试次数过多，请5分钟后再试");
  EXPECT_EQ(guesser.post("/api/auth/login", {{"username", "alice"}, {"password", "pass1234"}})->status, 429);
  EXPECT_EQ(config()["web"]["recovery_question"], "父亲的名字是什么？");
}

// Every tab of a browser shares its cookie: whichever way its login ended, the next request of any
// tab leads to the login page, which says why, never to the disclaimer's words.
TEST_F(PanelHttp, ABrowserWhoseLoginEndedIsLedToTheLoginPageWithTheReason) {
  Browser owner = set_up();
  const struct {
    const char* name;
    std::function<void(Browser& tab)> end;
    const char* reason;
  } rows[] = {
      {"退出面板 in another tab", [](Browser& tab) { EXPECT_TRUE(tab.post_json("/api/auth/logout", Json::object())["ok"]); },
       "已退出面板，请重新登录"},
      {"the password changed in another browser",
       [&](Browser&) {
         EXPECT_TRUE(owner.post_json("/api/auth/change-password", {{"current_password", "pass1234"}, {"new_password", "pass1234"}})["ok"]);
       },
       "面板密码已修改，请用新密码重新登录"},
      {"the password reset in another browser",
       [&](Browser&) {
         Browser other(panel.port());
         other.confirm_disclaimer();
         EXPECT_TRUE(other.post_json("/api/auth/reset-password", {{"username", "alice"}, {"answer", "zhang san"}, {"password", "pass1234"}})["ok"]);
       },
       "面板密码已通过密保问题重置，请用新密码重新登录"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Browser tab(panel.port());
    tab.confirm_disclaimer();
    ASSERT_TRUE(tab.login("alice", "pass1234")["ok"]);
    Browser second_tab = tab;
    row.end(tab);
    second_tab.cookie = tab.cookie;  // the browser's one cookie jar
    auto refused = second_tab.post("/api/bot/start", Json::object());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(Json::parse(refused->body),
              (Json{{"ok", false}, {"message", row.reason}, {"auth_required", true}, {"login_required", true}}));
    EXPECT_EQ(second_tab.get("/")->get_header_value("Location"), "/login?next=/");
    auto page = second_tab.get("/login?next=/");
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->body.find(std::string("<div id=\"msg\" class=\"msg\">") + row.reason + "</div>"), std::string::npos);
    EXPECT_TRUE(second_tab.login("alice", "pass1234")["ok"]) << "no disclaimer to confirm again";
    EXPECT_EQ(second_tab.get("/login")->get_header_value("Location"), "/");
    EXPECT_EQ(second_tab.get("/api/auth/status")->body, R"({"authenticated":true})");
  }
  // A browser that never logged in is told nothing on its login page.
  Browser fresh(panel.port());
  fresh.confirm_disclaimer();
  EXPECT_NE(fresh.get("/login")->body.find("<div id=\"msg\" class=\"msg\"></div>"), std::string::npos);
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
  auto mine = b.post("/api/auth/security-question", {{"question", "宠物的名字？"}, {"answer", "Mao"}, {"current_password", "pass1234"}},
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
// browser that honours only one of X-Frame-Options and frame-ancestors still refuses to frame it,
// and none guesses a script or a page from an answer's bytes.
TEST_F(PanelHttp, EveryKindOfAnswerRefusesToBeFramedOrSniffedAndTheModelsPagesAreSandboxed) {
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
      {"a missing script", &b, "/assets/js/missing.js", {}, 404},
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
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    const auto found = policies(*r);
    ASSERT_EQ(found.size(), 1u) << "one policy, not two that a browser would both apply";
    EXPECT_NE(std::find(found[0].begin(), found[0].end(), "frame-ancestors 'none'"), found[0].end());
    const bool sandboxed = std::find(found[0].begin(), found[0].end(), "sandbox allow-scripts allow-popups") != found[0].end();
    EXPECT_EQ(sandboxed, row.path == viewer) << "only the model's page runs in an opaque origin";
  }
  EXPECT_EQ(b.get("/")->get_header_value("Cache-Control"), "no-store, max-age=0") << "the panel page is never kept";
}

TEST_F(PanelHttp, APlainTextPasswordOfAnEarlierVersionIsHashedAtItsFirstLogin) {
  ASSERT_TRUE(
      utils::_save_json_file(dir / "Data" / "config.json", {{"web", {{"username", "bob"}, {"password", "plain-pw"}}}}));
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
  ASSERT_TRUE(utils::_save_json_file(dir / "Data" / "config.json",
                                     {{"api", {{"unified_api_key", "sk-secret-key"},
                                               {"unified_base_url", "http://model.local/v1"},
                                               {"model_brain", "brain-1"}}}}));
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
  ASSERT_TRUE(utils::_save_json_file(dir / "Data" / "config.json", {{"api", {{"unified_api_key", ""}}}}));
  EXPECT_EQ(Json::parse(stranger.get("/api/health")->body)["ai_configured"], false);
  ASSERT_TRUE(utils::_save_json_file(dir / "Data" / "config.json", cfg));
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
    ASSERT_TRUE(utils::_save_json_file(dir / "Data" / "bilibili_cookies.json", row.cookies));
    Json status = Json::parse(b.get("/deploy_status")->body);
    EXPECT_EQ(status["checks"]["bilibili"]["logged_in"], row.logged_in) << row.name;
  }
}

TEST_F(PanelHttp, ADeepLinkKeepsItsQueryThroughTheGateAndAQuestionMarkInAQueryIsServed) {
  set_up();
  Browser fresh(panel.port());
  // The Location header as sent (the client library would decode it).
  auto location = [&](const std::string& target) {
    RawConnection c(panel.port());
    std::string cookie = fresh.cookie.empty() ? "" : "Cookie: " + fresh.cookie + "\r\n";
    (void)c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(panel.port()) + "\r\n" + cookie +
                 "Connection: close\r\n\r\n");  // (void): the answer below tells
    const std::string answer = c.answer(std::chrono::seconds(10));
    const auto at = answer.find("Location: ");
    return at == std::string::npos ? answer : answer.substr(at + 10, answer.find("\r\n", at) - at - 10);
  };
  const std::string to_disclaimer = location("/?page=reviews");
  EXPECT_EQ(to_disclaimer, "/disclaimer?next=/%3Fpage%3Dreviews");
  EXPECT_EQ(fresh.get(to_disclaimer)->status, 200);
  fresh.confirm_disclaimer();
  const std::string to_login = location("/?page=reviews&tab=2");
  EXPECT_EQ(to_login, "/login?next=/%3Fpage%3Dreviews%26tab%3D2") << "the whole query stays one value";
  EXPECT_EQ(fresh.get(to_login)->status, 200);

  // A "?" inside a query is part of it: links built the older way still open.
  struct Row {
    const char* target;
    int status;
  };
  for (const Row& row : {Row{"/login?next=/?page=reviews", 200}, Row{"/api/health?x=1?2", 200},
                         Row{"/forgot-password?next=/?a=1?b=2", 200}}) {
    EXPECT_EQ(fresh.get(row.target)->status, row.status) << row.target;
  }
}

TEST_F(PanelHttp, TwoHostHeadersAreRefusedAndAnswersCarryTheirSafetyHeadersAndOwnWords) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(panel.port()) + "\r\n";
  RawConnection twice(panel.port());
  ASSERT_TRUE(twice.connected());
  ASSERT_TRUE(twice.send("GET /api/health HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n"));
  const std::string refused = twice.answer(std::chrono::seconds(10));
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 400")) << refused;
  EXPECT_NE(refused.find("请求头 Host 重复"), std::string::npos) << refused;

  Browser b(panel.port());
  for (const char* path : {"/api/health", "/disclaimer", "/app-icon", "/no-such-page"}) {
    EXPECT_EQ(b.get(path)->get_header_value("X-Content-Type-Options"), "nosniff") << path;
  }
  EXPECT_EQ(b.get("/api/health")->get_header_value("Cache-Control"), "no-store");
  EXPECT_FALSE(b.get("/disclaimer")->has_header("Cache-Control")) << "pages keep their own caching";

  // Answers the library would leave empty or fill with its own text speak the panel's words.
  RawConnection broken(panel.port());
  ASSERT_TRUE(broken.send("GET /api/health HTTP/9.9\r\n" + host + "\r\n"));
  const std::string bad_line = broken.answer(std::chrono::seconds(10));
  EXPECT_TRUE(bad_line.starts_with("HTTP/1.1 400")) << bad_line;
  EXPECT_NE(bad_line.find("请求格式无效"), std::string::npos) << bad_line;
  EXPECT_NE(bad_line.find("X-Content-Type-Options: nosniff"), std::string::npos) << bad_line;
  Browser owner = set_up();
  httplib::Client client("127.0.0.1", panel.port());
  auto malformed = client.Post("/api/config", {{"Cookie", owner.cookie}}, "{\"api\": ", "application/json");
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->status, 400);
  EXPECT_EQ(Json::parse(malformed->body)["message"], "请求体不是有效的 JSON");
}

TEST_F(PanelHttp, ABodyOverItsLimitIsRefusedBeforeAnyOfItIsRead) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(panel.port()) + "\r\n";
  // Only the head is sent: the answer must come without waiting for the 20 MB.
  RawConnection big(panel.port());
  ASSERT_TRUE(big.send("POST /api/disclaimer/confirm HTTP/1.1\r\n" + host +
                       "Content-Type: application/json\r\nContent-Length: 20971520\r\n\r\n"));
  const std::string answer = big.answer(std::chrono::seconds(3));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
  EXPECT_NE(answer.find("请求体过大（上限 1 MB）"), std::string::npos) << answer;

  RawConnection chunked(panel.port());
  ASSERT_TRUE(chunked.send("POST /api/disclaimer/confirm HTTP/1.1\r\n" + host +
                           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"));
  EXPECT_TRUE(chunked.answer(std::chrono::seconds(3)).starts_with("HTTP/1.1 411"));

  // A JSON route takes 1 MiB; a route that saves a whole document takes more.
  Browser owner = set_up();
  const std::string over(1024 * 1024, 'x');
  auto r = owner.post("/api/config", {{"note", over}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  r = owner.post("/api/kb/tutor-save", {{"rel_path", "missing.md"}, {"content", over + over}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404) << r->body;
  // The connection of a refused body is not read on: the next request is answered as usual.
  EXPECT_TRUE(owner.authenticated());
}

TEST_F(PanelHttp, SixteenParallelTwentyMegabyteBodiesLeaveTheMemoryBounded) {
  const std::string head = "POST /api/disclaimer/confirm HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(panel.port()) +
                           "\r\nContent-Type: application/json\r\nContent-Length: 20971520\r\n\r\n";
  const std::string open = "{\"agree\": \"", close = "\"}";
  const std::string body = open + std::string(20971520 - open.size() - close.size(), 'x') + close;
  ASSERT_EQ(body.size(), 20971520u);
  const std::size_t before = resident_bytes();
  std::atomic<bool> sending{true};
  std::atomic<std::size_t> peak{before};
  std::thread sampler([&] {
    while (sending) {
      peak = std::max(peak.load(), resident_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<std::string> answers(16);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    clients.emplace_back([&, i] {
      RawConnection c(panel.port());
      if (c.send(head)) (void)c.send(body);  // (void): a panel that stopped reading is the point
      answers[i] = c.answer(std::chrono::seconds(30));
    });
  }
  for (auto& t : clients) t.join();
  sending = false;
  sampler.join();
  for (const auto& a : answers) EXPECT_TRUE(a.starts_with("HTTP/1.1 413")) << a.substr(0, 200);
  const double grown_mb = static_cast<double>(peak.load() - before) / (1024.0 * 1024.0);
  EXPECT_LT(grown_mb, 64.0) << "the bodies were read into memory";
}

TEST_F(PanelHttp, ALoggedInSessionOutlastsTwiceAsManyAnonymousOnesAsTheStoreHolds) {
  Browser owner = set_up();
  const fs::path file = dir / "Data" / ".web_sessions.json";
  // A write replaces the file (a new inode) and gives it a new time.
  auto identity = [&] {
    struct stat st {};
    ::stat(file.c_str(), &st);
    return std::make_pair(st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
  };
  const auto stored = identity();
  httplib::Client stranger("127.0.0.1", panel.port());
  for (std::size_t i = 0; i < 2 * SessionStore::MAX_ANONYMOUS_SESSIONS; ++i) {
    auto r = stranger.Post("/api/disclaimer/confirm", R"({"agree": "我同意"})", "application/json");
    ASSERT_TRUE(r && r->status == 200) << i;
  }
  EXPECT_TRUE(owner.authenticated());
  EXPECT_EQ(identity(), stored) << "a session that is not logged in is never written";

  // The newest anonymous sessions still work: such a browser goes on to log in.
  Browser late(panel.port());
  late.confirm_disclaimer();
  EXPECT_TRUE(late.login("alice", "pass1234")["ok"]);
  EXPECT_TRUE(owner.authenticated());
}

TEST_F(PanelHttp, LoginAttemptsAreLimitedForThePanelAsAWhole) {
  set_up();
  std::vector<Browser> guessers;
  for (int i = 0; i < 30; ++i) {
    guessers.emplace_back(panel.port());
    guessers.back().confirm_disclaimer();
  }
  std::vector<std::pair<int, std::string>> answers(guessers.size());  // status, message
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < guessers.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = guessers[i].post("/api/auth/login", {{"username", "alice"}, {"password", "guess" + std::to_string(i)}});
      answers[i] = r ? std::pair{r->status, Json::parse(r->body).value("message", "")}
                     : std::pair{-1, httplib::to_string(r.error())};
    });
  }
  for (auto& t : threads) t.join();
  std::size_t checked = 0, limited = 0;
  for (const auto& [status, message] : answers) {
    if (status == 200 && message == "用户名或密码错误") ++checked;
    else if (status == 429 && message == "登录尝试次数过多，请5分钟后再试") ++limited;
    else ADD_FAILURE() << "unexpected answer: " << status << " " << message;
  }
  EXPECT_EQ(checked, LOGIN_ATTEMPTS);
  EXPECT_EQ(limited, guessers.size() - LOGIN_ATTEMPTS);
  // Within the window even the right password is refused unchecked.
  auto right = guessers[0].post("/api/auth/login", {{"username", "alice"}, {"password", "pass1234"}});
  EXPECT_EQ(right->status, 429);
  EXPECT_FALSE(guessers[0].authenticated());
}

TEST_F(PanelHttp, TheLoginLimitHoldsForFiveMinutesFromTheFirstCountedAttempt) {
  set_up();
  Browser guesser(panel.port());
  guesser.confirm_disclaimer();
  for (std::size_t i = 0; i < LOGIN_ATTEMPTS; ++i, pass(std::chrono::seconds(1))) {
    EXPECT_EQ(guesser.login("alice", "guess")["message"], "用户名或密码错误") << i;
  }
  struct Row {
    const char* when;
    std::chrono::seconds since_first;
    int status;
  };
  // The first attempt leaves the window only once more than 300 s have passed since it; the
  // others follow one by one.
  const Row rows[] = {{"6 s after the first", std::chrono::seconds(6), 429},
                      {"at 300 s", std::chrono::seconds(300), 429},
                      {"at 301 s", std::chrono::seconds(301), 200}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.when);
    limit_clock_seconds = 3600 + row.since_first.count();
    auto r = guesser.post("/api/auth/login", {{"username", "alice"}, {"password", "pass1234"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, row.status) << r->body;
  }
  EXPECT_TRUE(guesser.authenticated());
}

// A reply goes out in two writes (head, then body): with Nagle's algorithm on a connection, the
// second waits for the client's delayed acknowledgement, about 40 ms per request on a reused
// connection. Every connection the panel accepts sends at once.
TEST_F(PanelHttp, TheConnectionsThePanelAcceptsSendWithoutWaitingForAcknowledgements) {
  const std::string request = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(panel.port()) + "\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawConnection>(panel.port()));
    ASSERT_TRUE(clients.back()->send(request));
    // Answered and kept open for the next request.
    ASSERT_TRUE(clients.back()->answer(std::chrono::seconds(30)).starts_with("HTTP/1.1 200"));
  }
  for (const auto& client : clients) {
    const int served = socket_of(panel.port(), client->local_port());
    ASSERT_GE(served, 0) << "the panel's end of the connection from port " << client->local_port();
    EXPECT_EQ(socket_option(served, IPPROTO_TCP, TCP_NODELAY), 1) << "connection from port " << client->local_port();
  }
}

// Binding is how a panel finds a free port: one on which another panel listens is not free, even
// for a panel of the same user.
TEST(PanelListen, APortOnWhichAnotherPanelListensCannotBeBound) {
  TempDir dir;
  Panel first(PanelOptions{dir / "base", dir.path(), dir / "Data", "127.0.0.1"});
  ASSERT_TRUE(first.bind(0));
  Panel second(PanelOptions{dir / "base", dir.path(), dir / "Data", "127.0.0.1"});
  EXPECT_FALSE(second.bind(first.port()));
}

// A page that opens many connections at once, on a machine too busy to accept them at once: each
// handshake completes at once and waits its turn, none is dropped to be retried seconds later.
TEST(PanelListen, ManyConnectionsOpenedAtOnceAreEachTakenWhileNoneIsYetAccepted) {
  TempDir dir;
  Panel panel(PanelOptions{dir / "base", dir.path(), dir / "Data", "127.0.0.1"});
  ASSERT_TRUE(panel.bind(0));  // bound and listening, but nothing accepts: as under a burst
  constexpr int kConnections = 64;
  // The listening socket's queue holds them all: the kernel shows its length as tcpi_sacked.
  const int listening = socket_of(panel.port(), 0);
  ASSERT_GE(listening, 0);
  ASSERT_EQ(socket_option(listening, SOL_SOCKET, SO_ACCEPTCONN), 1);
  tcp_info info{};
  socklen_t info_length = sizeof info;
  ASSERT_EQ(::getsockopt(listening, IPPROTO_TCP, TCP_INFO, &info, &info_length), 0) << std::strerror(errno);
  EXPECT_GE(info.tcpi_sacked, static_cast<unsigned>(kConnections)) << "the accept queue's length";

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(panel.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<pollfd> pending;
  for (int i = 0; i < kConnections; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    const int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << std::strerror(errno);
    pending.push_back({fd, POLLOUT, 0});
  }
  // A handshake dropped by a full queue is retried, and dropped again while nothing accepts: the
  // wait can be long enough for a busy machine without letting a short queue pass.
  int established = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (established < kConnections && std::chrono::steady_clock::now() < deadline) {
    ASSERT_GE(::poll(pending.data(), pending.size(), 50), 0);
    for (auto& p : pending) {
      if (p.fd < 0 || !(p.revents & (POLLOUT | POLLERR | POLLHUP))) continue;
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      EXPECT_EQ(error, 0) << std::strerror(error);
      ++established;
      ::close(p.fd);
      p.fd = -1;
    }
  }
  for (const auto& p : pending) {
    if (p.fd >= 0) ::close(p.fd);
  }
  EXPECT_EQ(established, kConnections);
}

}  // namespace
}  // namespace mirawen::web_panel
