// The panel as the other front ends meet it: time from starting `mirawen --serve` to its first
// /api/health answer and its resident memory then, beside a bare cpp-httplib hello server started
// the same way (this program in its --hello-server role); and the health answer's latency when
// idle and while 200 slow clients hold connections that dribble request headers; and 200 health
// requests in a row on one kept-alive connection, as a browser sends them, beside the same 200 on
// new connections.
//
// Goals: start < 50 ms, RSS < 30 MB, health under 200 slow clients within 2x of idle, the
// kept-alive row within 1.5x of the new-connection row.

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path self_path() { return fs::read_symlink("/proc/self/exe"); }

fs::path mirawen_binary() {
  if (const char* v = std::getenv("MIRAWEN_BINARY"); v && *v) return v;
  return self_path().parent_path().parent_path() / "mirawen";
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One GET on a new connection; true on a 200 answer.
bool get_ok(int port, const std::string& path) {
  int fd = connect_to(port);
  if (fd < 0) return false;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  bool ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  std::string reply;
  char buf[4096];
  for (ssize_t n; ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply.starts_with("HTTP/1.1 200");
}

double rss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Starts `args` with a fresh user-data folder and the port, output discarded.
pid_t spawn_server(const std::vector<std::string>& args, int port, const fs::path& data_dir) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    if (!kv.starts_with("DISPLAY=") && !kv.starts_with("WAYLAND_DISPLAY=") && !kv.starts_with("WEB_PORT=") &&
        !kv.starts_with("BILI_USER_DATA_DIR="))
      env.push_back(kv);
  }
  env.push_back("WEB_PORT=" + std::to_string(port));
  env.push_back("BILI_USER_DATA_DIR=" + data_dir.string());
  env.push_back("BILI_TRAY_DISABLED=1");
  std::vector<char*> envp;
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = args;
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void start_to_first_health(benchmark::State& state, const std::vector<std::string>& args) {
  double rss_total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path dir = fs::temp_directory_path() / ("mirawen-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    int port = free_port();
    state.ResumeTiming();
    Child child{spawn_server(args, port, dir)};
    if (child.pid < 0) throw std::runtime_error("cannot start " + args[0]);
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!get_ok(port, "/api/health")) {
      if (Clock::now() > deadline) throw std::runtime_error("no health answer from " + args[0]);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    state.PauseTiming();
    rss_total += rss_mb(child.pid);
    ::kill(child.pid, SIGTERM);
    ::waitpid(child.pid, nullptr, 0);
    child.pid = -1;
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["rss_MiB"] = rss_total / static_cast<double>(state.iterations());
}

void BM_PanelStartToFirstHealth(benchmark::State& state) {
  start_to_first_health(state, {mirawen_binary().string(), "--serve"});
}
BENCHMARK(BM_PanelStartToFirstHealth)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_BareHelloServerStartToFirstAnswer(benchmark::State& state) {
  start_to_first_health(state, {self_path().string(), "--hello-server"});
}
BENCHMARK(BM_BareHelloServerStartToFirstAnswer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// A running panel, shared by the latency benchmarks.
struct RunningPanel {
  RunningPanel() : dir(fs::temp_directory_path() / ("mirawen-bench-latency-" + std::to_string(::getpid()))) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    port = free_port();
    child.pid = spawn_server({mirawen_binary().string(), "--serve"}, port, dir);
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!get_ok(port, "/api/health")) {
      if (Clock::now() > deadline) throw std::runtime_error("the panel did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~RunningPanel() { fs::remove_all(dir); }
  fs::path dir;
  int port = 0;
  Child child;
};

RunningPanel& panel() {
  static RunningPanel p;
  return p;
}

// Clients that open a request and send one more header line every 500 ms, never finishing it.
class SlowClients {
 public:
  SlowClients(int port, int count) {
    for (int i = 0; i < count; ++i) {
      int fd = connect_to(port);
      if (fd < 0) continue;
      std::string start = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
      ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
      fds_.push_back(fd);
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        for (int fd : fds_) ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
        for (int i = 0; i < 50 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~SlowClients() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  std::size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_HealthIdle(benchmark::State& state) {
  int port = panel().port;
  for (auto _ : state) {
    if (!get_ok(port, "/api/health")) state.SkipWithError("health failed");
  }
}
BENCHMARK(BM_HealthIdle)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HealthUnder200SlowClients(benchmark::State& state) {
  int port = panel().port;
  SlowClients slow(port, 200);
  state.counters["slow_clients"] = static_cast<double>(slow.size());
  for (auto _ : state) {
    if (!get_ok(port, "/api/health")) state.SkipWithError("health failed");
  }
}
BENCHMARK(BM_HealthUnder200SlowClients)->Unit(benchmark::kMicrosecond)->UseRealTime();

struct Response {
  bool ok = false;
  bool closing = false;  // the server ends the connection after this answer
};

// Reads one whole response (headers and a Content-Length body) from `fd`, keeping any bytes past
// it in `pending`.
Response read_response(int fd, std::string& pending) {
  char buf[4096];
  std::size_t head_end;
  while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    pending.append(buf, static_cast<std::size_t>(n));
  }
  std::string head = pending.substr(0, head_end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return {};
  std::size_t total = head_end + 4 + std::stoul(head.substr(at + 17));
  while (pending.size() < total) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    pending.append(buf, static_cast<std::size_t>(n));
  }
  Response out{pending.starts_with("HTTP/1.1 200"), head.find("\r\nconnection: close") != std::string::npos};
  pending.erase(0, total);
  return out;
}

constexpr int kRequestsInARow = 200;

void BM_Health200OnNewConnections(benchmark::State& state) {
  int port = panel().port;
  for (auto _ : state) {
    for (int i = 0; i < kRequestsInARow; ++i) {
      if (!get_ok(port, "/api/health")) state.SkipWithError("health failed");
    }
  }
}
BENCHMARK(BM_Health200OnNewConnections)->Unit(benchmark::kMillisecond)->UseRealTime();

// As a browser: the next request goes out when the last answer is in, on the same connection until
// the server ends it. The client sets TCP_NODELAY, as browsers do; the server's setting is measured.
void BM_Health200OnOneKeptAliveConnection(benchmark::State& state) {
  int port = panel().port;
  std::string req = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  int connections = 0;
  for (auto _ : state) {
    int fd = -1;
    std::string pending;
    for (int i = 0; i < kRequestsInARow; ++i) {
      if (fd < 0) {
        fd = connect_to(port);
        ++connections;
        pending.clear();
      }
      Response r;
      if (fd >= 0 && ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        r = read_response(fd, pending);
      }
      if (!r.ok) {
        state.SkipWithError("health failed");
        break;
      }
      if (r.closing) {
        ::close(fd);
        fd = -1;
      }
    }
    if (fd >= 0) ::close(fd);
  }
  state.counters["connections_per_200"] = connections / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Health200OnOneKeptAliveConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

int hello_server() {
  const char* port = std::getenv("WEB_PORT");
  httplib::Server server;
  server.Get("/api/health", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
  return server.listen("127.0.0.1", port ? std::atoi(port) : 0) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::string(argv[1]) == "--hello-server") return hello_server();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
