// The loopback preview of generated pages and the small output and request helpers of the slide
// deck service.

#include "services/video_to_ppt.hpp"

#include "utils/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace mirawen::services {
namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr int kFirstPort = 18800;
constexpr int kEndPort = 18900;  // not included
// A model-written page must not run with the rights of a loopback service such as the panel.
constexpr const char* kSandbox = "sandbox allow-scripts allow-popups";

struct PreviewServer {
  httplib::Server http;
  std::thread thread;
  std::atomic<bool> ended{false};
};

// The servers stay up for the life of the process; the page they show is swapped whole, so a
// request sees the old page or the new one, never a mixture.
class PreviewState {
 public:
  ~PreviewState() {
    std::vector<std::unique_ptr<PreviewServer>> servers;
    {
      std::lock_guard lock(mutex_);
      servers.swap(servers_);
    }
    for (auto& s : servers) {
      s->http.stop();
      if (s->thread.joinable()) s->thread.join();
    }
  }

  std::shared_ptr<const std::string> page() const {
    std::lock_guard lock(mutex_);
    return page_;
  }
  void set_page(std::string html) {
    auto page = std::make_shared<const std::string>(std::move(html));
    std::lock_guard lock(mutex_);
    page_ = std::move(page);
  }
  void keep(std::unique_ptr<PreviewServer> server) {
    std::lock_guard lock(mutex_);
    servers_.push_back(std::move(server));
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const std::string> page_ = std::make_shared<const std::string>();
  std::vector<std::unique_ptr<PreviewServer>> servers_;
};

PreviewState& state() {
  static PreviewState s;
  return s;
}

std::unique_ptr<PreviewServer> make_server() {
  auto server = std::make_unique<PreviewServer>();
  // httplib's default also sets SO_REUSEPORT, which would let a second preview bind a port that an
  // earlier one still listens on.
  server->http.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server->http.new_task_queue = [] { return new httplib::ThreadPool(2); };
  // Headers and body leave in two writes; without this a reused connection waits for a delayed ACK.
  server->http.set_tcp_nodelay(true);
  server->http.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    const auto page = state().page();
    res.status = 200;
    res.set_header("Content-Security-Policy", kSandbox);
    res.set_content(*page, "text/html; charset=utf-8");
  });
  return server;
}

}  // namespace

std::string start_preview_server(std::string_view html_content, int port) {
  stop_preview_server();
  auto server = make_server();
  int bound = 0;
  if (port != 0) {
    if (!server->http.bind_to_port(kHost, port)) {
      throw std::runtime_error("预览服务器无法监听端口 " + std::to_string(port));
    }
    bound = port;
  } else {
    for (int p = kFirstPort; p < kEndPort && bound == 0; ++p) {
      if (server->http.bind_to_port(kHost, p)) bound = p;
    }
    if (bound == 0) {
      throw std::runtime_error("预览服务器无法启动：端口 " + std::to_string(kFirstPort) + "-" +
                               std::to_string(kEndPort - 1) + " 均被占用");
    }
  }
  state().set_page(std::string(html_content));
  server->thread = std::thread([s = server.get()] {
    s->http.listen_after_bind();
    s->ended = true;
  });
  // The socket accepts connections from the bind on; waiting for the loop keeps a stop at process
  // exit from racing the start.
  while (!server->http.is_running() && !server->ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!server->http.is_running()) {
    server->thread.join();
    throw std::runtime_error("预览服务器无法在端口 " + std::to_string(bound) + " 上运行");
  }
  state().keep(std::move(server));
  return "http://127.0.0.1:" + std::to_string(bound);
}

void stop_preview_server() { state().set_page(std::string()); }

awaitable<void> _heartbeat_dots(double interval) {
  // A timer suspends even for a zero wait, so a zero time scale cannot starve the request.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(utils::scaled_seconds(interval)));
  try {
    for (;;) {
      timer.expires_after(wait);
      co_await timer.async_wait(boost::asio::use_awaitable);
      std::fputs(".", stdout);
      _safe_flush(stdout);
    }
  } catch (const boost::system::system_error&) {
    // Cancelled: the request it accompanied is over.
  }
}

void _safe_flush(std::FILE* stream) {
  if (stream) std::fflush(stream);
}

std::pair<std::string, std::vector<std::pair<std::string, std::string>>> _utf8_json_request(const Json& payload) {
  std::string body = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/json; charset=utf-8"}, {"Content-Length", std::to_string(body.size())}};
  return {std::move(body), std::move(headers)};
}

}  // namespace mirawen::services
