/*
 * Probes loopback ports at two depths: a bare TCP connect tells whether something listens, and a
 * health request over HTTP tells whether that is our panel and which process it is. The range
 * scans and the wait for the browser are built on these two. start_panel adds the caller's start
 * and wait callbacks and recognises its child by process id, because the port may differ from the
 * one given. Nothing is remembered between calls, so an answer is a snapshot that can be outdated
 * by the time a port is used.
 */
#include "utils/web_launcher.hpp"

#include "utils/clock.hpp"
#include "utils/json.hpp"
#include "utils/process.hpp"
#include "utils/text.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

// Handed to posix_spawn so that the opener inherits this process's environment, including the
// desktop session's variables.
extern char** environ;

namespace mirawen::utils {
namespace {

constexpr std::size_t kMaxHealthBody = 1 << 20;

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  std::size_t n = size * count;
  // A return value other than `n` makes libcurl abort the transfer with an error, so an oversized
  // body ends as a failed request and not as a truncated answer.
  if (body->size() + n > kMaxHealthBody) return 0;  // no identity answer is this large
  body->append(data, n);
  return n;
}

// The lower bound matters: libcurl takes a timeout of 0 as no limit, and poll waits forever on a
// negative one. So 0.5 gives 500, 0 gives 1, and the upper bound of 3600 seconds keeps the product
// well within int.
int to_ms(double seconds) { return static_cast<int>(std::clamp(seconds, 0.001, 3600.0) * 1000); }

}  // namespace

std::optional<int> parse_web_port(std::string_view text) {
  text = strip(text);
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops at the first character that is no digit, so "18083x" yields 18083 with `end`
  // before the x and is refused. A number too large for int sets `ec`.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (port < 1024 || port > 65535) return std::nullopt;
  return port;
}

int get_web_port() {
  const char* raw = std::getenv("WEB_PORT");
  return parse_web_port(raw ? raw : "").value_or(DEFAULT_WEB_PORT);
}

std::string panel_url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

bool is_port_open(int port, double timeout_seconds) {
  if (port < 1 || port > 65535) return false;
  // Non-blocking, so that connect returns at once and the poll below can bound the wait.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    open = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // The socket also turns writable when the connection is refused; only SO_ERROR tells the two
    // apart.
    if (::poll(&p, 1, to_ms(timeout_seconds)) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return open;
}

namespace {

// The health answer of our panel on that port; nothing when the port holds none.
std::optional<Json> our_panel_health(int port, double timeout_seconds) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::nullopt;
  std::string url = panel_url(port) + "/api/health";
  std::string body;
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // the loopback panel is never reached through a proxy
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(to_ms(timeout_seconds)));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // libcurl does not copy the header list, so it must outlive the transfer; freeing it here, ahead
  // of the returns below, covers success and failure alike.
  curl_slist_free_all(headers);
  if (rc != CURLE_OK || status < 200 || status >= 300 || !is_valid_utf8(body)) return std::nullopt;
  // With exceptions off, malformed text gives a discarded value, which the object check then turns
  // away.
  Json answer = Json::parse(body, nullptr, false);
  if (!answer.is_object()) return std::nullopt;
  auto ok = answer.find("ok");
  auto service = answer.find("service");
  const bool ours = ok != answer.end() && ok->is_boolean() && ok->get<bool>() && service != answer.end() &&
                    service->is_string() && service->get_ref<const std::string&>() == WEB_SERVICE_ID;
  if (!ours) return std::nullopt;
  return answer;
}

}  // namespace

bool is_our_panel(int port, double timeout_seconds) { return our_panel_health(port, timeout_seconds).has_value(); }

std::optional<long long> our_panel_pid(int port, double timeout_seconds) {
  const std::optional<Json> health = our_panel_health(port, timeout_seconds);
  if (!health) return std::nullopt;
  auto pid = health->find("pid");
  // is_number_integer holds for signed and unsigned values alike, so a positive id passes
  // whichever way the parser stored it.
  if (pid == health->end() || !pid->is_number_integer() || pid->get<long long>() <= 0) return std::nullopt;
  return pid->get<long long>();
}

std::optional<int> port_of_panel_process(long long pid, int from, int attempts) {
  // `last` is exclusive: from 65530 with 21 attempts it is 65536, so 65530 to 65535 are tried.
  // Zero or negative attempts still try one port.
  const int last = std::min(from + std::max(1, attempts), 65536);
  for (int port = from; port < last; ++port) {
    // An empty optional never equals `pid`, so ports without our panel are passed over, as is a
    // panel of ours run by another process.
    if (our_panel_pid(port) == pid) return port;
  }
  return std::nullopt;
}

int find_available_port(int preferred, int attempts) {
  int last = std::min(preferred + std::max(1, attempts), 65536);
  for (int port = preferred; port < last; ++port) {
    // The port is not reserved: another program can still take it before the caller binds it.
    if (!is_port_open(port)) return port;
  }
  throw std::runtime_error("端口 " + std::to_string(preferred) + "-" + std::to_string(preferred + attempts - 1) +
                           " 均被占用");
}

namespace {

// Inclusive, unlike the bounds of the scans above: 18083 gives 18103, and 65530 gives 65535.
int last_panel_port(int preferred) { return std::min(preferred + PANEL_FALLBACK_PORTS, 65535); }

}  // namespace

PanelPorts look_over_panel_ports(int preferred) {
  PanelPorts found;
  found.last = last_panel_port(preferred);
  for (int port = preferred; port <= found.last && !found.running; ++port) {
    // The cheap connect comes first, so the health request is spent only on ports where something
    // listens.
    if (!is_port_open(port)) {
      found.any_free = true;
    } else if (is_our_panel(port)) {
      found.running = port;
    }
  }
  return found;
}

PanelStart start_panel(int preferred, const PanelStarter& starter) {
  using Kind = PanelStart::Kind;
  const int last = last_panel_port(preferred);
  for (int from = preferred;; ++from) {
    const long long pid = starter.start(from);
    if (pid < 0) return {Kind::kNotStarted, from, pid, 0};
    std::optional<int> took;
    // `took` is captured by reference: the look that finds the child also leaves its port there
    // for the kReady case. `wait` must therefore report kReady only after `answers()` has returned
    // true, or value() throws.
    const PanelStartOutcome waited =
        starter.wait(pid, [&] { return (took = port_of_panel_process(pid, from)).has_value(); });
    switch (waited.kind) {
      case PanelStartOutcome::Kind::kReady:
        return {Kind::kReady, took.value(), pid, 0};
      case PanelStartOutcome::Kind::kStopped:
        return {Kind::kStopped, from, pid, 0};
      case PanelStartOutcome::Kind::kGaveUp:
        return {Kind::kGaveUp, from, pid, 0};
      case PanelStartOutcome::Kind::kExited:
        // Only a failed bind is worth another port; a child that ended for another reason would
        // likely do so again.
        if (waited.exit_status != CANNOT_LISTEN_STATUS) return {Kind::kExited, from, pid, waited.exit_status};
        if (from >= last) return {Kind::kAllTaken, from, pid, waited.exit_status};
        // Leaves the switch only, so the loop goes on with the next port. From 18083 the last
        // child is given 18103, which makes at most 21 children.
        break;
    }
  }
}

bool open_browser_when_ready(int port, double timeout_seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(to_ms(timeout_seconds));
  while (std::chrono::steady_clock::now() < deadline) {
    // The identity is checked rather than the open port, so another program listening there is
    // never opened in the browser.
    if (is_our_panel(port)) return open_in_browser(panel_url(port));
    sleep_for(0.25);
  }
  return false;
}

bool open_in_browser(const std::string& url) {
  std::filesystem::path opener = find_program("xdg-open");
  if (opener.empty()) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own detaches the opener from our terminal, so a Ctrl-C there does not reach
  // the browser it may be running.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string name = "xdg-open";
  char* argv[] = {name.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, opener.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  // xdg-open normally hands the page to the desktop and exits at once; where it runs a browser in
  // the foreground instead, the page is open and the process is reaped in the background.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0) return errno == ECHILD;  // reaped elsewhere: it did start
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Without this wait the finished opener would stay a zombie as long as we run. `pid` is captured
  // by value because the thread outlives this call.
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return true;
}

}  // namespace mirawen::utils
