#include "web_panel/panel_server.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace mirawen::web_panel {
namespace {

// Set by a handler of the request being handled on this thread.
thread_local bool t_close_after_answer = false;

// The request line is mended only within the length the library accepts at all.
constexpr std::size_t kLineLimit = CPPHTTPLIB_REQUEST_URI_MAX_LENGTH + 64;
constexpr std::size_t kReadChunk = 4096;
// After an answer to a request whose body was left unread, the client may still be sending it:
// reading and dropping it while it comes lets the client read the answer rather than a reset.
// The connection ends once the client is quiet for a moment, or after a bounded time in all.
constexpr auto kDrainQuiet = std::chrono::seconds(1);
constexpr auto kDrainTime = std::chrono::seconds(10);

int wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int r = 0;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  return r;
}

int milliseconds(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

void name_of(socket_t sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  auto* a = reinterpret_cast<sockaddr*>(&addr);
  if ((peer ? ::getpeername(sock, a, &len) : ::getsockname(sock, a, &len)) != 0) return;
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (::getnameinfo(a, len, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) return;
  ip = host;
  port = std::atoi(service);
}

// One client connection. Reads go through a small buffer, which also holds the mended request line
// until the library reads it.
class Connection final : public httplib::Stream {
 public:
  Connection(socket_t sock, int read_ms, int write_ms) : sock_(sock), read_ms_(read_ms), write_ms_(write_ms) {}

  bool is_readable() const override { return buffered() > 0 || wait_for(sock_, POLLIN, read_ms_) > 0; }
  bool is_writable() const override { return wait_for(sock_, POLLOUT, write_ms_) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (buffered() == 0) {
      if (size >= kReadChunk) return receive(ptr, size);
      if (!fill()) return closed_ ? 0 : -1;
    }
    const std::size_t n = std::min(size, buffered());
    std::memcpy(ptr, buffer_.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n = 0;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { name_of(sock_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { name_of(sock_, false, ip, port); }
  socket_t socket() const override { return sock_; }

  // Waits up to `seconds` for the next request while the server runs; false when none comes.
  bool wait_for_request(time_t seconds, const std::atomic<socket_t>& server_socket) const {
    if (buffered() > 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (server_socket != INVALID_SOCKET) {
      // In short slices, so a stopped server does not wait for its idle connections.
      const int r = wait_for(sock_, POLLIN, 50);
      if (r != 0) return r > 0;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    return false;
  }

  // Reads the request line (as far as it is within the limit) and mends it in the buffer.
  void mend_request_line() {
    std::size_t end = 0;
    while ((end = buffer_.find('\n', offset_)) == std::string::npos && buffered() <= kLineLimit) {
      if (!fill()) return;
    }
    if (end == std::string::npos) return;
    const std::string line = buffer_.substr(offset_, end + 1 - offset_);
    const std::string mended = _mend_request_line(line);
    if (mended != line) buffer_.replace(offset_, line.size(), mended);
  }

  // Sends nothing more, and drops what the client still sends (see kDrainTime).
  void drain() {
    ::shutdown(sock_, SHUT_WR);
    char scrap[65536];
    const auto quiet = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kDrainQuiet).count());
    const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
    while (std::chrono::steady_clock::now() < deadline) {
      if (wait_for(sock_, POLLIN, quiet) <= 0) return;
      if (receive(scrap, sizeof scrap) <= 0) return;
    }
  }

 private:
  std::size_t buffered() const { return buffer_.size() - offset_; }

  ssize_t receive(char* ptr, std::size_t size) {
    ssize_t n = 0;
    do {
      n = ::recv(sock_, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    if (n == 0) closed_ = true;
    return n;
  }

  // Appends what arrives within the read time-out; false at the end of the stream or on time-out.
  bool fill() {
    if (offset_ == buffer_.size()) {
      buffer_.clear();
      offset_ = 0;
    }
    if (wait_for(sock_, POLLIN, read_ms_) <= 0) return false;
    char chunk[kReadChunk];
    const ssize_t n = receive(chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  socket_t sock_;
  int read_ms_;
  int write_ms_;
  std::string buffer_;
  std::size_t offset_ = 0;
  bool closed_ = false;
};

}  // namespace

std::string _mend_request_line(std::string_view line) {
  const auto target = line.find(' ');
  if (target == std::string_view::npos) return std::string(line);
  const auto target_end = line.find(' ', target + 1);
  const auto query = line.find('?', target + 1);
  if (target_end == std::string_view::npos || query == std::string_view::npos || query > target_end) {
    return std::string(line);
  }
  std::string out(line.substr(0, query + 1));
  for (std::size_t i = query + 1; i < target_end; ++i) {
    if (line[i] == '?') {
      out += "%3F";
    } else {
      out += line[i];
    }
  }
  out += line.substr(target_end);
  return out;
}

void PanelServer::close_after_answer() { t_close_after_answer = true; }

bool PanelServer::widen_accept_queue() { return ::listen(svr_sock_, SOMAXCONN) == 0; }

bool PanelServer::process_and_close_socket(socket_t sock) {
  Connection connection(sock, milliseconds(read_timeout_sec_, read_timeout_usec_),
                        milliseconds(write_timeout_sec_, write_timeout_usec_));
  bool ok = false;
  for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
    if (!connection.wait_for_request(keep_alive_timeout_sec_, svr_sock_)) break;
    connection.mend_request_line();
    t_close_after_answer = false;
    bool closed = false;
    ok = process_request(connection, left == 1, closed, nullptr);
    if (t_close_after_answer) {
      t_close_after_answer = false;
      connection.drain();
      break;
    }
    if (!ok || closed) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace mirawen::web_panel
