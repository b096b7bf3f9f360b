// One writer at a time in a user-data folder, from outside: the agent, the monitor and standby share
// the bot lock, take it before they touch the folder, and a role that is refused leaves the folder
// byte for byte as it found it; a restore in the panel holds the same lock from its first write to
// its last, so a role started in the middle of it is refused and the restore completes whole.

#include "e2e/program.hpp"
#include "support/fake_site.hpp"
#include "support/fake_site_comments.hpp"
#include "support/fake_site_login.hpp"
#include "support/fake_site_mentions.hpp"
#include "support/fake_site_messages.hpp"
#include "support/temp_dir.hpp"
#include "utils/text.hpp"
#include "utils/web_launcher.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <zip.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <thread>

namespace mirawen::test::one_writer_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr const char* kCookies = R"({"SESSDATA": "sess%2C0123456789", "bili_jct": "jct0123", "DedeUserID": "7"})";

// Everything below `root`: each entry's kind, modification time and, for a file, its content.
std::string snapshot(const fs::path& root) {
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out += e.path().string() + " " + std::to_string(e.last_write_time().time_since_epoch().count());
    out += e.is_regular_file() ? " " + read_file(e.path()) + "\n" : " folder\n";
  }
  return out + std::to_string(fs::last_write_time(root).time_since_epoch().count());
}

std::string lock_text(const fs::path& data) {
  std::error_code ec;
  return fs::exists(data / "bot.lock", ec) ? read_file(data / "bot.lock") : "";
}

// The state letter of /proc/<pid>/stat ('T' once a stop signal has taken effect).
char process_state(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto end = stat.rfind(") ");
  return end == std::string::npos ? '?' : stat[end + 2];
}

class OneWriter : public ::testing::Test {
 protected:
  EnvChanges env(const EnvChanges& extra = {}) const {
    EnvChanges all = {{"BILI_BACKUP_DIR", (dir / "backups").string()}};
    all.insert(all.end(), extra.begin(), extra.end());
    return role_environment(root, hosts, port, all);
  }
  // A model service that is configured; nothing reaches it while these tests look.
  void configure_model() const { write_unreached_model_settings(data, "sk-one"); }
  // Starts `args` and waits until the lock names it; false when it ended or never took the lock.
  bool start_holder(std::unique_ptr<Program>& holder, const std::vector<std::string>& args, const EnvChanges& extra,
                    const fs::path& input = "/dev/null") {
    holder = std::make_unique<Program>(args, env(extra), dir.path(), input);
    return wait_until([&] { return lock_text(data) == std::to_string(holder->pid()); }, 30s);
  }

  TempDir dir;
  fs::path root = dir / "root";
  fs::path data = root / "Data";
  FakeSite site;
  const std::string hosts = site.host_map();
  int port = free_port();
};

// The roles that take the lock, each as it is started to run unattended.
struct Starter {
  const char* name;
  std::vector<std::string> args;
  EnvChanges env;
};
const Starter kStarters[] = {
    {"bot", {"--bot"}, {{"BILI_AUTO_START", "1"}}},
    {"unattended console", {"--console"}, {{"BILI_AUTO_START", "1"}, {"BILI_DISCLAIMER_SKIP", "1"}}},
    {"monitor", {"--monitor"}, {}},
    {"standby", {"--standby"}, {}},
};

TEST_F(OneWriter, ARoleRefusedByTheLockLeavesANewFolderAsItFoundIt) {
  // The holder keeps a folder of its own: this one holds nothing but the lock and a cookie file
  // that a role which got to run would set aside as damaged.
  EnvChanges elsewhere = {{"BILI_USER_DATA_DIR", (dir / "holder-root").string()}};
  Program holder({"--serve"}, env(elsewhere), dir.path());
  ASSERT_TRUE(wait_until([&] { return utils::is_our_panel(port, 1.0); }, 30s)) << holder.out() << holder.err();
  for (const Starter& s : kStarters) {
    SCOPED_TRACE(s.name);
    fs::remove_all(root);
    write_file(data / "bot.lock", std::to_string(holder.pid()));
    write_file(data / "bilibili_cookies.json", R"({"SESSDATA": "sess%2C0123)");
    const std::string before = snapshot(root);
    Program p(s.args, env(s.env), dir.path());
    const auto status = p.wait(60s);
    ASSERT_TRUE(status) << p.out() << p.err();
    EXPECT_EQ(*status, 1) << p.out() << p.err();
    // A panel holds the lock only for work of its own.
    EXPECT_NE(p.err().find("网页面板正在恢复备份、恢复出厂设置或执行排队任务（PID: " + std::to_string(holder.pid()) + "）"), std::string::npos)
        << p.err();
    EXPECT_EQ(snapshot(root), before);
  }
  holder.signal(SIGTERM);
  EXPECT_TRUE(holder.wait(20s));
}

TEST_F(OneWriter, TheAgentTheMonitorAndStandbyNeverRunSideBySide) {
  LoginRoutes login;
  login.set_web_polls({86101});  // nobody scans: the agent waits at its login, holding the lock
  install_login_routes(site, login);
  const StopFirst stop_site(site);
  configure_model();
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const std::string tty = ::ptsname(terminal);
  struct Row {
    const char* name;
    std::vector<std::string> holder;
    EnvChanges holder_env;
    bool logged_in;
    std::vector<std::string> starter;
    const char* refusal;
  };
  const Row rows[] = {
      {"standby beside the agent", {"--bot"}, {{"BILI_AUTO_START", "1"}}, false, {"--standby"},
       "[LOCK] 检测到另一个机器人实例正在运行（PID: #），待机模式无法启动"},
      {"the monitor beside the agent", {"--bot"}, {{"BILI_AUTO_START", "1"}}, false, {"--monitor"},
       "[LOCK] 检测到另一个机器人实例正在运行（PID: #），实时监听无法启动"},
      {"the agent beside standby", {"--standby"}, {}, true, {"--bot"}, "[LOCK] 检测到待机模式正在运行（PID: #），机器人无法启动"},
      {"the monitor beside standby", {"--standby"}, {}, true, {"--monitor"},
       "[LOCK] 检测到待机模式正在运行（PID: #），实时监听无法启动"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    fs::remove(data / "bilibili_cookies.json", ec);
    if (row.logged_in) write_file(data / "bilibili_cookies.json", kCookies);
    std::unique_ptr<Program> holder;
    ASSERT_TRUE(start_holder(holder, row.holder, row.holder_env, tty)) << holder->out() << holder->err();
    Program starter(row.starter, env({{"BILI_AUTO_START", "1"}}), dir.path());
    const auto status = starter.wait(60s);
    ASSERT_TRUE(status) << starter.out() << starter.err();
    EXPECT_EQ(*status, 1) << starter.out() << starter.err();
    // Said once, in Chinese, on standard error: who holds the folder and its id.
    const std::string refusal = utils::replace_all(row.refusal, "#", std::to_string(holder->pid()));
    EXPECT_NE(starter.err().find(refusal), std::string::npos) << starter.err();
    EXPECT_EQ(starter.err().find("[LOCK]"), starter.err().rfind("[LOCK]")) << starter.err();
    EXPECT_EQ(starter.out().find("[LOCK]"), std::string::npos) << starter.out();
    EXPECT_EQ(lock_text(data), std::to_string(holder->pid())) << "the holder keeps its lock";
    holder->signal(SIGTERM);
    EXPECT_TRUE(holder->wait(30s)) << holder->out();
  }
  ::close(terminal);
}

// A lock left by a process that no longer runs goes at the start of a panel or a console too, not
// only at the next agent's: one left by a killed owner, and one whose id a later process of this
// program got (its record names the owner's start, which is not that process's).
TEST_F(OneWriter, APanelOrAConsoleClearsALockThatItsOwnerLeft) {
  FakeAccountComments account(site);
  FakeMentionSite mentions(site);
  FakeMessageSite messages(site);
  const StopFirst stop_site(site);
  configure_model();
  write_file(data / "bilibili_cookies.json", kCookies);
  // A running process of this program that holds no lock here.
  Program elsewhere({"--serve"}, env({{"BILI_USER_DATA_DIR", (dir / "elsewhere").string()}}), dir.path());
  ASSERT_TRUE(wait_until([&] { return utils::is_our_panel(port, 1.0); }, 30s)) << elsewhere.out() << elsewhere.err();
  struct Row {
    const char* name;
    std::vector<std::string> args;
    bool id_reused;
  };
  const Row rows[] = {
      {"a panel after a killed owner", {"--serve"}, false},
      {"a console after a killed owner", {"--console"}, false},
      {"a panel after an owner whose id runs again", {"--serve"}, true},
      {"a console after an owner whose id runs again", {"--console"}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<Program> owner;
    ASSERT_TRUE(start_holder(owner, {"--monitor"}, {})) << owner->out() << owner->err();
    ASSERT_TRUE(wait_until([&] { return fs::exists(data / "bot.lock-owner"); }, 10s));
    owner->signal(SIGKILL);
    ASSERT_TRUE(owner->wait(20s));
    std::string left = std::to_string(owner->pid());
    if (row.id_reused) {
      left = std::to_string(elsewhere.pid());
      Json record = Json::parse(read_file(data / "bot.lock-owner"));
      record["pid"] = elsewhere.pid();
      write_file(data / "bot.lock-owner", record.dump());
    }
    write_file(data / "bot.lock", left);

    const int own_port = free_port();
    Program p(row.args, env({{"WEB_PORT", std::to_string(own_port)}, {"BILI_DISCLAIMER_SKIP", "1"}}), dir.path());
    EXPECT_TRUE(wait_until([&] { return !fs::exists(data / "bot.lock") && !fs::exists(data / "bot.lock-owner"); }, 30s))
        << p.out() << p.err();
    EXPECT_TRUE(wait_until([&] { return p.out().find("[LOCK] Clearing stale lock file (PID: " + left + ")") != std::string::npos; }, 10s))
        << p.out() << p.err();
    EXPECT_FALSE(elsewhere.wait(0ms).has_value()) << "the process that has the id runs on";
  }
  elsewhere.signal(SIGTERM);
  EXPECT_TRUE(elsewhere.wait(20s));
}

// A console whose auto-start switch says no (in any of the forms the switch reader takes) is the
// interactive console: it takes no lock, so a monitor runs beside it, and the console leaves on key 0.
TEST_F(OneWriter, AConsoleWithAutoStartOffLeavesTheFolderToAMonitorBesideIt) {
  FakeAccountComments account(site);
  FakeMentionSite mentions(site);
  FakeMessageSite messages(site);
  const StopFirst stop_site(site);
  configure_model();
  write_file(data / "bilibili_cookies.json", kCookies);
  struct Row {
    const char* name;
    std::vector<std::string> args;
    const char* value;
  };
  const Row rows[] = {
      {"console, 0", {"--console"}, "0"}, {"console entry of the bot role, false", {"--bot"}, "false"}, {"console, off", {"--console"}, " OFF "}};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The console waits at its menu for what the test writes here.
    const fs::path fifo = dir / ("console-input-" + std::to_string(++n));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int input = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(input, 0);
    Program console(row.args, env({{"BILI_AUTO_START", row.value}, {"BILI_DISCLAIMER_SKIP", "1"}, {"BILI_TRAY_DISABLED", "1"}}),
                    dir.path(), fifo);
    ASSERT_TRUE(wait_until([&] { return console.out().find("请输入选项") != std::string::npos; }, 60s))
        << console.out() << console.err();
    EXPECT_EQ(lock_text(data), "") << "the console holds no lock";

    std::unique_ptr<Program> monitor;
    ASSERT_TRUE(start_holder(monitor, {"--monitor"}, {})) << monitor->out() << monitor->err();
    EXPECT_FALSE(console.wait(0ms).has_value()) << "the console runs on beside the monitor";

    ASSERT_EQ(::write(input, "0\n", 2), 2);
    EXPECT_EQ(console.wait(60s), 0) << console.out() << console.err();
    EXPECT_EQ(lock_text(data), std::to_string(monitor->pid())) << "the monitor keeps its lock";
    EXPECT_FALSE(monitor->wait(0ms).has_value()) << monitor->out() << monitor->err();
    monitor->signal(SIGTERM);
    EXPECT_TRUE(monitor->wait(30s)) << monitor->out();
    ::close(input);
  }
}

// One browser of the panel: its session cookie goes with every request.
class PanelSession {
 public:
  explicit PanelSession(int port) : port_(port) {}
  bool log_in() {
    return post("/api/disclaimer/confirm", {{"agree", "我同意"}}) &&
           post("/api/auth/setup", {{"username", "alice"}, {"password", "pass1234"}});
  }
  httplib::Result post(const std::string& path, const Json& body) {
    httplib::Client client("127.0.0.1", port_);
    // The panel may be stopped in the middle of an answer.
    client.set_read_timeout(300);
    const httplib::Headers headers = cookie_.empty() ? httplib::Headers{} : httplib::Headers{{"Cookie", cookie_}};
    auto r = client.Post(path.c_str(), headers, body.dump(), "application/json");
    if (r && r->has_header("Set-Cookie")) {
      cookie_ = r->get_header_value("Set-Cookie");
      cookie_ = cookie_.substr(0, cookie_.find(';'));
    }
    return r;
  }

 private:
  int port_;
  std::string cookie_;
};

TEST_F(OneWriter, ARoleStartedDuringARestoreIsRefusedAndTheRestoreCompletesWhole) {
  configure_model();
  write_file(data / "bilibili_cookies.json", kCookies);
  // Enough notes that a restore takes a while to write.
  constexpr int kNotes = 3000;
  fs::create_directories(dir / "backups");
  {
    int error = 0;
    zip_t* z = zip_open((dir / "backups" / "b.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(z, nullptr);
    std::vector<std::string> texts = {Json{{"version", "t"}, {"groups", {"knowledge"}}}.dump()};
    ASSERT_GE(zip_file_add(z, "manifest.json", zip_source_buffer(z, texts[0].data(), texts[0].size(), 0), 0), 0);
    texts.reserve(kNotes + 1);
    for (int i = 0; i < kNotes; ++i) {
      texts.push_back("# 笔记 " + std::to_string(i) + "\n");
      const std::string name = "knowledge/KnowledgeBase/数学/note_" + std::to_string(i) + ".md";
      ASSERT_GE(zip_file_add(z, name.c_str(), zip_source_buffer(z, texts.back().data(), texts.back().size(), 0),
                             ZIP_FL_ENC_UTF_8),
                0);
    }
    ASSERT_EQ(zip_close(z), 0);
  }
  Program panel({"--serve"}, env(), dir.path());
  ASSERT_TRUE(wait_until([&] { return utils::is_our_panel(port, 1.0); }, 30s)) << panel.out() << panel.err();
  PanelSession session(port);
  ASSERT_TRUE(session.log_in());
  const std::string panel_pid = std::to_string(panel.pid());

  // The panel is stopped the moment its restore is seen holding the lock, and so stays in the
  // middle of it while the roles start. A restore that ended before the stop took effect is tried again.
  std::future<httplib::Result> answer;
  bool frozen = false;
  for (int attempt = 0; attempt < 5 && !frozen; ++attempt) {
    answer = std::async(std::launch::async, [&] { return session.post("/api/import/apply", {{"filename", "b.zip"}}); });
    bool seen = false;
    while (!seen && answer.wait_for(0s) != std::future_status::ready) {
      seen = lock_text(data) == panel_pid;
      if (!seen) std::this_thread::sleep_for(200us);
    }
    if (!seen) continue;
    panel.signal(SIGSTOP);
    ASSERT_TRUE(wait_until([&] { return process_state(panel.pid()) == 'T'; }, 10s));
    frozen = lock_text(data) == panel_pid;
    if (!frozen) {
      panel.signal(SIGCONT);
      answer.wait();
    }
  }
  ASSERT_TRUE(frozen) << "no restore was seen holding the lock\n" << panel.out() << panel.err();

  for (const Starter& s : {kStarters[0], kStarters[2], kStarters[3]}) {
    SCOPED_TRACE(s.name);
    const std::string before = snapshot(root);
    Program p(s.args, env(s.env), dir.path());
    const auto status = p.wait(60s);
    ASSERT_TRUE(status) << p.out() << p.err();
    EXPECT_EQ(*status, 1) << p.out() << p.err();
    EXPECT_NE(p.err().find("网页面板正在恢复备份、恢复出厂设置或执行排队任务（PID: " + panel_pid + "）"), std::string::npos) << p.err();
    EXPECT_EQ(snapshot(root), before);
  }

  panel.signal(SIGCONT);
  httplib::Result r = answer.get();
  ASSERT_TRUE(r) << panel.out() << panel.err();
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(Json::parse(r->body)["message"], "已恢复 " + std::to_string(kNotes) + " 个文件") << r->body;
  for (int i = 0; i < kNotes; ++i) {
    const fs::path note = root / "KnowledgeBase" / "数学" / ("note_" + std::to_string(i) + ".md");
    ASSERT_TRUE(fs::exists(note)) << note;
    ASSERT_EQ(read_file(note), "# 笔记 " + std::to_string(i) + "\n") << note;
  }
  EXPECT_EQ(lock_text(data), "") << "the restore gave its lock back";
  panel.signal(SIGTERM);
  EXPECT_EQ(panel.wait(20s), 0);
}

}  // namespace
}  // namespace mirawen::test::one_writer_test
