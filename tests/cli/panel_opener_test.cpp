// The console's panel opener against stand-in panels: a child role of this test program that binds
// and answers /api/health as the panel does, foreign programs on ports, a panel that is already up,
// and a browser opener that records the address it was given.

#include "cli/panel_opener.hpp"
#include "core/globals.hpp"
#include "support/child_role.hpp"
#include "support/scripted_console.hpp"
#include "support/temp_dir.hpp"
#include "utils/web_launcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace mirawen::test {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

constexpr const char* kHealthy = R"({"ok": true, "service": "mirawen-bot-web"})";

// A panel that binds as the real one does: past ports that other programs hold, and when the port it
// was given looked free but cannot be bound, it ends with CANNOT_LISTEN_STATUS. It names its process
// in its health answer, which says it is not ready for the first five checks. In the folder `dir` it
// records its environment and how many checks it answered, and appends the port it was given.
int slow_panel(const std::string& dir) {
  const char* given = std::getenv("WEB_PORT");
  const int port = std::atoi(given ? given : "0");
  std::ofstream(fs::path(dir) / "given.txt", std::ios::app) << port << "\n";
  {
    std::ofstream env(fs::path(dir) / "env.txt");
    for (const char* name : {"WEB_PORT", "BILI_TRAY_DISABLED", "BILI_DISCLAIMER_SKIP", "BILI_WEB_AUTO_OPEN", "BILI_BOT_AUTO_START"}) {
      const char* value = std::getenv(name);
      env << name << "=" << (value ? value : "<unset>") << "\n";
    }
  }
  std::atomic<int> checks{0};
  httplib::Server server;
  server.Get("/api/health", [&](const httplib::Request&, httplib::Response& res) {
    int n = ++checks;
    std::ofstream(fs::path(dir) / "checks.txt", std::ios::trunc) << n;
    if (n < 6) {
      res.status = 503;
      return;
    }
    res.set_content(nlohmann::json{{"ok", true}, {"service", "mirawen-bot-web"}, {"pid", ::getpid()}}.dump(),
                    "application/json");
  });
  int bound = 0;
  if (utils::is_port_open(port)) {
    for (int next = port + 1; next <= port + utils::PANEL_FALLBACK_PORTS && !bound; ++next) {
      if (server.bind_to_port("127.0.0.1", next)) bound = next;
    }
    if (!bound) return 1;
  } else if (server.bind_to_port("127.0.0.1", port)) {
    bound = port;
  } else {
    return utils::CANNOT_LISTEN_STATUS;
  }
  // The port it took: the one after those the test holds, unless another program of the machine
  // took that one first.
  std::ofstream(fs::path(dir) / "bound.txt", std::ios::trunc) << bound;
  std::thread stop([&] {
    std::this_thread::sleep_for(std::chrono::seconds(60));  // never outlive a failed test for long
    server.stop();
  });
  stop.detach();
  server.listen_after_bind();
  return 0;
}
const bool kSlowPanel = register_child_role("cli-slow-panel", slow_panel);

// Holds 127.0.0.1:<port> as another program. Listening, it takes every connection and closes it (a
// program that speaks no HTTP). Not listening, it only holds the port: a probe finds nothing there,
// yet nobody else can bind it, as with a port another program takes between a probe and a bind.
class Listener {
 public:
  explicit Listener(int port, bool listening = true) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (listening && ::listen(fd_, 16) != 0)) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    if (listening) {
      closer_ = std::thread([fd = fd_] {
        for (int taken; (taken = ::accept(fd, nullptr, nullptr)) >= 0 || errno == EINTR;) {
          if (taken >= 0) ::close(taken);
        }
      });
    }
  }
  ~Listener() {
    if (closer_.joinable()) {
      ::shutdown(fd_, SHUT_RDWR);  // ends the accept
      closer_.join();
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
  std::thread closer_;
};

// Consecutive ports from a base nothing uses, held as `listening` says.
std::vector<std::unique_ptr<Listener>> hold_ports(const std::vector<bool>& listening, int& base) {
  for (base = 20000 + static_cast<int>(::getpid() % 2000) * 16; base < 60000; base += 97) {
    std::vector<std::unique_ptr<Listener>> held;
    for (bool listens : listening) {
      auto l = std::make_unique<Listener>(base + static_cast<int>(held.size()), listens);
      if (!l->ok()) break;
      held.push_back(std::move(l));
    }
    if (held.size() == listening.size()) return held;
  }
  return {};
}

class PanelOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "bin");
    std::ofstream(dir / "bin" / "xdg-open") << "#!/bin/sh\necho \"$1\" >> '" << (dir / "opened.txt").string() << "'\n";
    ::chmod((dir / "bin" / "xdg-open").c_str(), 0755);
  }

  std::string opened() const { return fs::exists(dir / "opened.txt") ? read_file(dir / "opened.txt") : ""; }

  // The process id in the last line that names one; -1 when none does.
  static pid_t last_pid(const std::vector<std::string>& lines) {
    pid_t pid = -1;
    for (const auto& line : lines) {
      if (auto at = line.find("(PID="); at != std::string::npos) pid = std::stoi(line.substr(at + 5));
    }
    return pid;
  }

  // Opens the panel with the slow panel as the child; ends the child that runs afterwards (those
  // started before it have ended).
  void open_with_slow_panel() {
    ScopedEnv role("MIRAWEN_TEST_CHILD_ROLE", "cli-slow-panel");
    ScopedEnv arg("MIRAWEN_TEST_CHILD_ARG", dir.path().string());
    cli::open_web_panel({{"/proc/self/exe"}, dir / "panel.log"});
    if (const pid_t pid = last_pid(console.lines()); pid > 0) ::kill(pid, SIGTERM);
  }

  TempDir dir;
  ScopedEnv path{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"};
  ScopedEnv scale{"MIRAWEN_TIME_SCALE", "0.25"};
  ScriptedConsole console;
};

// The panel of an earlier start may have moved past a foreign port; it is still the one opened.
TEST_F(PanelOpener, APanelAlreadyUpIsOpenedWithoutAChild) {
  struct Row {
    const char* name;
    std::vector<bool> below;  // the ports below the panel's: listening, or only bound (free again by now)
  };
  const Row rows[] = {{"on the panel port", {}}, {"past a foreign port", {true}}, {"past a port free again", {true, false}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedConsole fresh;
    fs::remove(dir / "opened.txt");
    int base = 0;
    std::vector<bool> ports = row.below;
    ports.push_back(false);  // held for the panel until it binds
    auto held = hold_ports(ports, base);
    ASSERT_EQ(held.size(), ports.size());
    const int port = base + static_cast<int>(row.below.size());
    held.pop_back();
    if (!row.below.empty() && !row.below.back()) held.pop_back();
    httplib::Server panel;
    panel.Get("/api/health", [](const httplib::Request&, httplib::Response& res) { res.set_content(kHealthy, "application/json"); });
    ASSERT_TRUE(panel.bind_to_port("127.0.0.1", port));
    std::thread serving([&] { panel.listen_after_bind(); });
    while (!panel.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ScopedEnv web_port("WEB_PORT", std::to_string(base));

    cli::open_web_panel({{"/bin/false"}, dir / "panel.log"});
    panel.stop();
    serving.join();
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(fresh.lines(), (std::vector<std::string>{"[OK] 网页端已在运行: " + url, "[OK] 已在浏览器打开: " + url}));
    EXPECT_EQ(opened(), url + "\n");
  }
}

TEST_F(PanelOpener, ABrowserThatFailsToOpenLeavesTheAddressToTheUser) {
  std::ofstream(dir / "bin" / "xdg-open", std::ios::trunc) << "#!/bin/sh\nexit 3\n";
  httplib::Server panel;
  panel.Get("/api/health", [](const httplib::Request&, httplib::Response& res) { res.set_content(kHealthy, "application/json"); });
  int port = panel.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { panel.listen_after_bind(); });
  while (!panel.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ScopedEnv web_port("WEB_PORT", std::to_string(port));

  cli::open_web_panel({{"/bin/false"}, dir / "panel.log"});
  panel.stop();
  serving.join();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"[OK] 网页端已在运行: " + url,
                                                       "[WARN] 无法自动打开浏览器，请手动访问 " + url + " (xdg-open 未能打开页面)"}));
}

TEST_F(PanelOpener, AChildThatCannotStartEndsTheCallWithItsError) {
  int base = 0;
  { auto probe = hold_ports({true}, base); }  // a port that was free a moment ago
  ScopedEnv web_port("WEB_PORT", std::to_string(base));
  const fs::path missing_folder = dir / "missing" / "panel.log";
  const struct {
    const char* name;
    cli::PanelChildCommand command;
    std::string error;
  } rows[] = {
      {"no such program", {{(dir / "no-such-program").string(), "--serve"}, dir / "panel.log"}, "No such file or directory"},
      {"output file in a missing folder", {{"/bin/true"}, missing_folder}, missing_folder.string() + ": No such file or directory"},
  };
  for (const auto& row : rows) {
    ScriptedConsole fresh;
    cli::open_web_panel(row.command);
    EXPECT_EQ(fresh.lines(), (std::vector<std::string>{"[INFO] 网页端未运行，正在后台启动...", "[ERROR] 启动网页端失败: " + row.error}))
        << row.name;
  }
  EXPECT_EQ(opened(), "");
}

TEST_F(PanelOpener, APanelThatNeverAnswersIsAskedFortyTimesAndNotOpened) {
  ScopedEnv fast("MIRAWEN_TIME_SCALE", "0.02");
  int port = 0;
  { auto probe = hold_ports({true}, port); }
  ScopedEnv web_port("WEB_PORT", std::to_string(port));
  // The stand-in panel listens from the moment the child (alive meanwhile) is reported started, and is
  // never ready.
  std::atomic<int> checks{0};
  httplib::Server never_ready;
  never_ready.Get("/api/health", [&](const httplib::Request&, httplib::Response& res) {
    ++checks;
    res.status = 503;
  });
  std::thread serving;
  console.on_write([&](std::string_view text) {
    if (serving.joinable() || text.find("已启动网页端进程") == std::string_view::npos) return;
    ASSERT_TRUE(never_ready.bind_to_port("127.0.0.1", port));
    serving = std::thread([&] { never_ready.listen_after_bind(); });
  });

  cli::open_web_panel({{"/bin/sleep", "30"}, dir / "panel.log"});
  if (const pid_t pid = last_pid(console.lines()); pid > 0) ::kill(pid, SIGTERM);
  ASSERT_TRUE(serving.joinable()) << console.output();
  while (!never_ready.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  never_ready.stop();
  serving.join();
  EXPECT_EQ(checks.load(), 40);
  EXPECT_EQ(console.lines().back(), "[WARN] 等待超时，网页端可能仍在启动，请稍后手动打开 http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(opened(), "");
}

// The panel a console started outlives it: the console's way out says so while it runs.
TEST_F(PanelOpener, APanelItStartedIsNamedAtTheEndWhileItRuns) {
  ScopedEnv fast("MIRAWEN_TIME_SCALE", "0.02");
  int port = 0;
  { auto probe = hold_ports({true}, port); }
  ScopedEnv web_port("WEB_PORT", std::to_string(port));
  cli::open_web_panel({{"/bin/sleep", "30"}, dir / "panel.log"});
  pid_t pid = -1;
  for (const auto& line : console.lines()) {
    if (auto at = line.find("(PID="); at != std::string::npos) pid = std::stoi(line.substr(at + 5));
  }
  ASSERT_GT(pid, 0) << console.output();

  ScriptedConsole closing;
  cli::print_started_panel_still_running();
  EXPECT_EQ(closing.lines(), (std::vector<std::string>{"[INFO] 由 WB 启动的网页端仍在后台运行: http://127.0.0.1:" +
                                                       std::to_string(port) + " (PID=" + std::to_string(pid) +
                                                       ")，退出命令端不会关闭它；需要时用 kill " + std::to_string(pid) +
                                                       " 结束。"}));

  ::kill(pid, SIGTERM);
  std::string said = "?";
  for (int i = 0; i < 500 && !said.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ScriptedConsole after;
    cli::print_started_panel_still_running();
    said = after.output();
  }
  EXPECT_EQ(said, "") << "a panel that has ended is not mentioned";
}

// The child gets the panel port and binds its way past the foreign program; the console names the port
// it took.
TEST_F(PanelOpener, AForeignProgramOnThePortMovesTheChildToTheNextFreePort) {
  int base = 0;
  auto held = hold_ports({true}, base);
  ASSERT_EQ(held.size(), 1u);
  ScopedEnv web_port("WEB_PORT", std::to_string(base));
  ScopedEnv parent_tray("BILI_PARENT_TRAY", "1");
  ScopedEnv tray("BILI_TRAY_DISABLED", "0");

  open_with_slow_panel();
  ASSERT_TRUE(fs::exists(dir / "bound.txt")) << console.output();
  const std::string took = read_file(dir / "bound.txt");
  EXPECT_GE(std::stoi(took), base + 1);
  const std::string url = "http://127.0.0.1:" + took;
  auto lines = console.lines();
  ASSERT_EQ(lines.size(), 4u) << console.output();
  EXPECT_EQ(lines[0], "[INFO] 网页端未运行，正在后台启动...");
  EXPECT_EQ(lines[2], "[WARN] 端口 " + std::to_string(base) + " 已被其他程序占用，网页端改用 " + took);
  EXPECT_EQ(lines[3], "[OK] 已在浏览器打开: " + url);
  EXPECT_EQ(opened(), url + "\n");
  EXPECT_EQ(read_file(dir / "env.txt"), "WEB_PORT=" + std::to_string(base) +
                                            "\nBILI_TRAY_DISABLED=1\nBILI_DISCLAIMER_SKIP=1\nBILI_WEB_AUTO_OPEN=0\n"
                                            "BILI_BOT_AUTO_START=0\n");
}

// A port the console sees free may be taken before its panel binds it; a port that is only bound
// stands for that moment without a race. Past a foreign port the panel binds its way on by itself; on
// the panel port itself it cannot listen and the console starts one on the next port. Either way the
// console reports and opens the port its panel took, and names it when it ends.
TEST_F(PanelOpener, ItReportsThePortItsPanelTookWhenAPortSeenFreeIsTakenBeforeTheBind) {
  ScopedEnv unscaled("MIRAWEN_TIME_SCALE", "1");  // the whole wait, however slow the child's start
  struct Row {
    const char* name;
    std::vector<bool> listening;  // of the ports held from the panel port on
    int took;                     // above the panel port, at least (another program may take that one)
    std::vector<int> given;       // the ports the children were given, above the panel port
  };
  const Row rows[] = {
      {"the port after a foreign one", {true, false}, 2, {0}},
      {"the panel port", {false}, 1, {0, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedConsole fresh;
    fs::remove(dir / "opened.txt");
    fs::remove(dir / "given.txt");
    fs::remove(dir / "bound.txt");
    int base = 0;
    auto held = hold_ports(row.listening, base);
    ASSERT_EQ(held.size(), row.listening.size());
    ScopedEnv web_port("WEB_PORT", std::to_string(base));

    ScopedEnv role("MIRAWEN_TEST_CHILD_ROLE", "cli-slow-panel");
    ScopedEnv arg("MIRAWEN_TEST_CHILD_ARG", dir.path().string());
    cli::open_web_panel({{"/proc/self/exe"}, dir / "panel.log"});
    const std::vector<std::string> lines = fresh.lines();
    const pid_t pid = last_pid(lines);
    ASSERT_TRUE(fs::exists(dir / "bound.txt")) << fresh.output();
    const std::string took = read_file(dir / "bound.txt");
    EXPECT_GE(std::stoi(took), base + row.took);
    const std::string url = "http://127.0.0.1:" + took;
    ASSERT_GE(lines.size(), 3u) << fresh.output();
    EXPECT_EQ(lines[lines.size() - 2], "[WARN] 端口 " + std::to_string(base) + " 已被其他程序占用，网页端改用 " + took)
        << fresh.output();
    EXPECT_EQ(lines.back(), "[OK] 已在浏览器打开: " + url);
    EXPECT_EQ(opened(), url + "\n");
    // Another program may also take the port given next (the tests bind ports too): the children go
    // on from there.
    std::string given;
    for (int above : row.given) given += std::to_string(base + above) + "\n";
    EXPECT_THAT(read_file(dir / "given.txt"), StartsWith(given));

    ScriptedConsole closing;
    cli::print_started_panel_still_running();
    EXPECT_NE(closing.output().find("仍在后台运行: " + url + " (PID=" + std::to_string(pid) + ")"), std::string::npos)
        << closing.output();
    if (pid > 0) ::kill(pid, SIGTERM);
  }
}

// A child that ends before its panel answers ends the wait at once; one that could not listen on any
// port of the range ends it with the range.
TEST_F(PanelOpener, AChildThatEndsBeforeItsPanelAnswersIsReported) {
  int base = 0;
  { auto probe = hold_ports({true}, base); }  // a port that was free a moment ago
  ScopedEnv web_port("WEB_PORT", std::to_string(base));
  const fs::path log = dir / "panel.log";
  struct Row {
    const char* name;
    std::string exit;
    std::size_t children;
    std::string said;
  };
  const Row rows[] = {
      {"it fails", "exit 7", 1, "[ERROR] 启动网页端失败: 网页端进程已退出 (状态 7)，详见 " + log.string()},
      {"none can listen", "exit " + std::to_string(utils::CANNOT_LISTEN_STATUS), 21,
       "[ERROR] 端口 " + std::to_string(base + 1) + "-" + std::to_string(base + 20) + " 均被占用"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedConsole fresh;
    cli::open_web_panel({{"/bin/sh", "-c", row.exit}, log});
    const std::vector<std::string> lines = fresh.lines();
    ASSERT_EQ(lines.size(), row.children + 2) << fresh.output();
    EXPECT_EQ(lines.front(), "[INFO] 网页端未运行，正在后台启动...");
    EXPECT_EQ(lines.back(), row.said);
  }
  EXPECT_EQ(opened(), "");
}

TEST_F(PanelOpener, TheBrowserOpensAtTheFirstHealthyAnswerAndTheTrayVariablePassesThrough) {
  int base = 0;
  { auto probe = hold_ports({true}, base); }  // a port that was free a moment ago
  ScopedEnv web_port("WEB_PORT", std::to_string(base));
  ScopedEnv parent_tray("BILI_PARENT_TRAY", std::nullopt);
  ScopedEnv tray("BILI_TRAY_DISABLED", "0");

  open_with_slow_panel();
  EXPECT_EQ(read_file(dir / "checks.txt"), "6");
  EXPECT_EQ(opened(), "http://127.0.0.1:" + std::to_string(base) + "\n");
  EXPECT_NE(read_file(dir / "env.txt").find("BILI_TRAY_DISABLED=0\n"), std::string::npos);
  EXPECT_EQ(console.output().find("[WARN]"), std::string::npos) << console.output();
}

TEST_F(PanelOpener, TwentyOneHeldPortsEndTheCallWithTheRange) {
  int base = 0;
  auto held = hold_ports(std::vector<bool>(21, true), base);
  ASSERT_EQ(held.size(), 21u);
  ScopedEnv web_port("WEB_PORT", std::to_string(base));

  cli::open_web_panel({{"/bin/false"}, dir / "panel.log"});
  EXPECT_EQ(console.lines(), std::vector<std::string>{"[ERROR] 端口 " + std::to_string(base + 1) + "-" +
                                                      std::to_string(base + 20) + " 均被占用"});
  EXPECT_EQ(opened(), "");
}

}  // namespace
}  // namespace mirawen::test
