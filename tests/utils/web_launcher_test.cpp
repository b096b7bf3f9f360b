/*
 * Checks how a launcher picks a port, starts a panel, recognises it and opens a browser on it.
 * Fake HTTP servers stand for the panel and for strangers, and plain listening sockets stand for
 * taken ports. Recognition rests on the JSON that the health path answers, and finding the panel
 * of one process also compares the process id in it. The start logic gets its two steps, starting
 * a child and waiting for it, as callbacks, so no real process is run. The tests use real local
 * ports, so ports held by other programs can matter.
 */
#include "utils/web_launcher.hpp"

#include "support/fake_server.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>

namespace mirawen::utils {
namespace {

using test::ScopedEnv;
using test::ScriptedAnswer;

// Builds one scripted health answer; the defaults describe a prompt JSON reply, so a row names
// only what differs.
ScriptedAnswer answer(int status, std::string body, std::string content_type = "application/json",
                      std::chrono::milliseconds delay = {}) {
  ScriptedAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.content_type = std::move(content_type);
  a.delay = delay;
  return a;
}

TEST(WebLauncher, PortComesFromTheEnvironmentWhenValid) {
  struct Row {
    const char* name;
    std::optional<std::string> value;
    int port;
  };
  // A value that cannot be used falls back to 18083 instead of failing. Blanks around the number
  // are accepted, but the rest must be a number as a whole: " 18090 " gives 18090 and "18090x"
  // gives 18083.
  const Row rows[] = {{"unset", std::nullopt, 18083}, {"words", "abc", 18083}, {"privileged", "80", 18083},
                      {"too high", "70000", 18083},  {"valid", "18090", 18090}, {"blanks around", " 18090 ", 18090},
                      {"trailing text", "18090x", 18083}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ScopedEnv env("WEB_PORT", r.value);
    EXPECT_EQ(get_web_port(), r.port);
  }
  EXPECT_EQ(panel_url(18083), "http://127.0.0.1:18083");
}

TEST(WebLauncher, RecognisesOnlyOurOwnPanel) {
  test::FakeServer server;
  struct Row {
    const char* name;
    ScriptedAnswer answer;
    double timeout;
    bool ours;
  };
  const std::string ours = R"({"ok": true, "service": "mirawen-bot-web", "version": 3})";
  // Each refused row breaks one condition: the service name, the type of "ok", the object at the
  // top level, the status, the encoding or the time. In the last one the answer is right but held
  // back 1500 ms against a timeout of 0.3.
  const Row rows[] = {
      {"our panel", answer(200, ours), 1.0, true},
      {"another service", answer(200, R"({"ok": true, "service": "other-web"})"), 1.0, false},
      {"no service member", answer(200, R"({"ok": true})"), 1.0, false},
      {"ok as text", answer(200, R"({"ok": "true", "service": "mirawen-bot-web"})"), 1.0, false},
      {"an array", answer(200, R"([{"ok": true, "service": "mirawen-bot-web"}])"), 1.0, false},
      {"error status", answer(500, ours), 1.0, false},
      {"not JSON", answer(200, "<html>hello</html>", "text/html"), 1.0, false},
      {"not UTF-8", answer(200, "{\"ok\": true, \"service\": \"\xff\"}"), 1.0, false},
      {"too slow", answer(200, ours, "application/json", std::chrono::milliseconds(1500)), 0.3, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    server.script("/api/health", r.answer);
    EXPECT_EQ(is_our_panel(server.port(), r.timeout), r.ours);
  }
  auto asked = server.requests_to("/api/health");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].method, "GET");
  EXPECT_EQ(asked[0].header("Accept"), "application/json");
}

// How a launcher finds the panel it started after that panel moved past ports other programs hold.
TEST(WebLauncher, FindsThePortOfThePanelOfAProcessWithinTheRange) {
  // The handler captures the body by value because it runs long after this call, when the string
  // built from the literal is gone.
  const auto serve_health = [](test::FakeServer& server, const std::string& body) {
    server.get("/api/health", [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
  };
  test::FakeServer panel, stranger;
  serve_health(panel, R"({"ok": true, "service": "mirawen-bot-web", "pid": 4242})");
  // The stranger reports the same process id as the panel, so the id alone must not be enough for
  // a match.
  serve_health(stranger, R"({"ok": true, "service": "other-web", "pid": 4242})");
  const int at = panel.port();
  struct Row {
    const char* name;
    long long pid;
    int from;
    int attempts;
    std::optional<int> port;
  };
  // The second number is how many ports are tried, counting the first. From at - 2, three attempts
  // cover at - 2, at - 1 and at; from at - 3, they end at at - 1 and miss the panel.
  const Row rows[] = {
      {"inside the range", 4242, at - 2, 5, at},
      {"the range's last port", 4242, at - 2, 3, at},
      {"the range ends below it", 4242, at - 3, 3, std::nullopt},
      {"the range starts above it", 4242, at + 1, 5, std::nullopt},
      {"the panel of another process", 4243, at - 2, 5, std::nullopt},
      {"another service naming that process", 4242, stranger.port(), 1, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(port_of_panel_process(r.pid, r.from, r.attempts), r.port);
  }
}

// The one way every front end starts a panel: its child is given the preferred port and found by its
// process id on whichever port it took; one that could not listen on the port it was given makes way
// for one given the next port, to the end of the range.
TEST(WebLauncher, StartsAPanelFromThePreferredPortAndFindsThePortItsChildTook) {
  test::FakeServer panel;
  panel.get("/api/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok": true, "service": "mirawen-bot-web", "pid": 4242})", "application/json");
  });
  const int at = panel.port();
  using Kind = PanelStart::Kind;
  using Waited = PanelStartOutcome::Kind;
  // One child: its process id (-1: it cannot start) and what its wait comes to; without an outcome
  // the wait looks for the child's panel once and gives up when it is not there.
  struct Child {
    long long pid;
    std::optional<PanelStartOutcome> waited = std::nullopt;
  };
  // The exit status that makes the launcher try the next port; a child that exits with another
  // status, such as 1 below, ends the start at once.
  const PanelStartOutcome cannot_listen{Waited::kExited, CANNOT_LISTEN_STATUS};
  struct Row {
    const char* name;
    int preferred;
    std::vector<Child> children;
    PanelStart outcome;
    std::vector<int> given;  // the ports the children were given, in turn
  };
  // One child for the preferred port and one for each fallback port, so the script lasts exactly
  // to the end of the range.
  std::vector<Child> none_listens(PANEL_FALLBACK_PORTS + 1, Child{4242, cannot_listen});
  std::vector<int> whole_range;
  for (int port = at; port <= at + PANEL_FALLBACK_PORTS; ++port) whole_range.push_back(port);
  // The port in an outcome is the one the panel answers on when it is ready, otherwise the one
  // last given. With at - 3 preferred, the child is given at - 3 but found on at. When every child
  // fails, the result carries the last child's process id and status, and a range that starts at
  // 65532 stops after four children, at 65535.
  const Row rows[] = {
      {"it answers on the port it was given", at, {{4242}}, {Kind::kReady, at, 4242, 0}, {at}},
      {"it moved past taken ports", at - 3, {{4242}}, {Kind::kReady, at, 4242, 0}, {at - 3}},
      {"one that could not listen makes way for the next port",
       at - 1,
       {{4100, cannot_listen}, {4242}},
       {Kind::kReady, at, 4242, 0},
       {at - 1, at}},
      {"another process's panel is not it", at, {{4243}}, {Kind::kGaveUp, at, 4243, 0}, {at}},
      {"it ends for another reason", at, {{4242, PanelStartOutcome{Waited::kExited, 1}}}, {Kind::kExited, at, 4242, 1}, {at}},
      {"a stop is asked for", at, {{4242, PanelStartOutcome{Waited::kStopped}}}, {Kind::kStopped, at, 4242, 0}, {at}},
      {"the next child cannot start", at - 1, {{4100, cannot_listen}, {-1}}, {Kind::kNotStarted, at, -1, 0}, {at - 1, at}},
      {"none can listen in the range", at, none_listens, {Kind::kAllTaken, at + PANEL_FALLBACK_PORTS, 4242, 3}, whole_range},
      {"none can listen up to the last port",
       65532,
       {4, Child{4242, cannot_listen}},
       {Kind::kAllTaken, 65535, 4242, 3},
       {65532, 65533, 65534, 65535}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<int> given;
    std::size_t child = 0;
    const PanelStart started = start_panel(
        r.preferred,
        {.start =
             [&](int port) {
               given.push_back(port);
               // Only the wait moves on to the next child, so a start and the wait after it see
               // the same one. A start beyond the script gets 9999, and its extra port makes the
               // comparison with the expected ports fail.
               return child < r.children.size() ? r.children[child].pid : 9999;
             },
         .wait = [&](long long, const std::function<bool()>& answers) {
           const std::optional<PanelStartOutcome> waited = r.children.at(child++).waited;
           if (waited) return *waited;
           // answers() is the launcher's own look for the child's panel. The server names process
           // 4242, so for child 4243 it is false and the wait gives up.
           return answers() ? PanelStartOutcome{Waited::kReady} : PanelStartOutcome{Waited::kGaveUp};
         }});
    // Cast to int so that a failure prints a number, as a scoped enum has no stream output of its
    // own.
    EXPECT_EQ(static_cast<int>(started.kind), static_cast<int>(r.outcome.kind));
    EXPECT_EQ(started.port, r.outcome.port);
    EXPECT_EQ(started.pid, r.outcome.pid);
    EXPECT_EQ(started.exit_status, r.outcome.exit_status);
    EXPECT_EQ(given, r.given);
  }
}

// A listening socket on 127.0.0.1; port 0 takes any free port.
struct Listener {
  int fd = -1;
  int port = 0;
  // Failure is reported only through port, which stays 0; the caller has to check it before
  // relying on the socket.
  explicit Listener(int wanted = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(wanted));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // getsockname writes the bound address back into addr, which is how the port chosen by the
    // system for a request of 0 becomes known.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }
};

TEST(WebLauncher, FindsTheFirstFreePort) {
  Listener taken;
  ASSERT_GT(taken.port, 0);
  // Open means that something is listening there, so the free port found next must be reported as
  // not open.
  EXPECT_TRUE(is_port_open(taken.port));
  int free_port = find_available_port(taken.port, 20);
  EXPECT_NE(free_port, taken.port);
  EXPECT_FALSE(is_port_open(free_port));
  try {
    // One attempt covers only the taken port, so the search must throw, and the range in its
    // message starts and ends with the same number.
    find_available_port(taken.port, 1);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    std::string p = std::to_string(taken.port);
    EXPECT_EQ(std::string(e.what()), "端口 " + p + "-" + p + " 均被占用");
  }
}

TEST(WebLauncher, NeverSearchesBeyondTheLastPort) {
  // Held by pointer so that a growing vector never copies a Listener, whose destructor closes its
  // socket.
  std::vector<std::unique_ptr<Listener>> top;
  for (int port = 65530; port <= 65535; ++port) {
    top.push_back(std::make_unique<Listener>(port));
    // The test needs all six top ports in its own hands; if one cannot be taken it proves nothing
    // and is skipped.
    if (top.back()->port != port) GTEST_SKIP() << "port " << port << " is in use elsewhere";
  }
  try {
    find_available_port(65530, 20);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // The message names the range asked for, 65530 + 20 - 1 = 65549, although port numbers end at
    // 65535.
    EXPECT_EQ(std::string(e.what()), "端口 65530-65549 均被占用");
  }
}

TEST(WebLauncher, OpensTheBrowserOnlyForOurPanel) {
  test::TempDir dir;
  test::write_file(dir / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + (dir / "opened").string() + "\"\n");
  ::chmod((dir / "xdg-open").c_str(), 0755);
  ScopedEnv path("PATH", dir.path().string());
  ScopedEnv scale("MIRAWEN_TIME_SCALE", "0.01");

  test::FakeServer stranger;
  stranger.get("/api/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok": true, "service": "someone-else"})", "application/json");
  });
  EXPECT_FALSE(open_browser_when_ready(stranger.port(), 0.3));
  EXPECT_FALSE(std::filesystem::exists(dir / "opened"));

  test::FakeServer panel;
  // The scripted 503 is used up by the first request, and the handler set next answers the later
  // ones.
  panel.script("/api/health", answer(503, "starting", "text/plain"));  // not ready at the first look
  panel.get("/api/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok": true, "service": "mirawen-bot-web"})", "application/json");
  });
  EXPECT_TRUE(open_browser_when_ready(panel.port(), 10.0));
  // Read straight after the call, so the opener must have done its work by the time
  // open_browser_when_ready returns.
  EXPECT_EQ(test::read_file(dir / "opened"), panel_url(panel.port()));
  EXPECT_GE(panel.count("/api/health"), 2u);
}

}  // namespace
}  // namespace mirawen::utils
