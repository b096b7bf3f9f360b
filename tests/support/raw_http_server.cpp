// The bare HTTP/1.1 server (see RawHttpServer).

#include "support/raw_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace mirawen::test {
namespace {

// The value of Content-Length in a request head; 0 when there is none.
std::size_t content_length(const std::string& head) {
  std::string lower(head.size(), '\0');
  std::transform(head.begin(), head.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Searching from the line break on matches the name only at the start of a header line, so
  // "X-Content-Length:" is passed over.
  const auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // 17 is the length of the searched text, line break and colon included. For the last header no
  // further line break is found, and substr then stops at the end of the head.
  return static_cast<std::size_t>(std::stoull(head.substr(at + 17, head.find("\r\n", at + 2) - at - 17)));
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection closed
    // by the client into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

RawHttpServer::RawHttpServer(std::string dropped_method) : dropped_method_(std::move(dropped_method)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left 0, so the system picks a free one and getsockname reads it back. The socket
  // is closed by hand on failure because the destructor does not run when a constructor throws.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawHttpServer::~RawHttpServer() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // Joined before the lists are walked: afterwards no connection or worker can be added.
  acceptor_.join();
  ::close(listener_);
  {
    std::lock_guard lock(mutex_);
    // Wakes workers blocked in recv. The lock is released before they are joined, since each needs
    // it to close its descriptor.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& worker : workers_) worker.join();
}

std::string RawHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> RawHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RawHttpServer::accept_loop() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    // Waits 100 ms at most, so `stopping_` is looked at again even when nobody connects.
    if (::poll(&waiting, 1, 100) <= 0) continue;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    ++connections_;
    // Held until the worker is listed too; the worker needs the same lock to take its descriptor
    // off the list.
    std::lock_guard lock(mutex_);
    open_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void RawHttpServer::serve(int fd) {
  std::string buffer;
  char chunk[4096];
  bool open = true;
  while (open && !stopping_) {
    const auto head_end = buffer.find("\r\n\r\n");
    // A request is whole once head, blank line and body are in: a head of 60 bytes with a
    // Content-Length of 5 needs 60 + 4 + 5 = 69 bytes.
    if (head_end == std::string::npos || buffer.size() < head_end + 4 + content_length(buffer.substr(0, head_end))) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    const std::string head = buffer.substr(0, head_end);
    // Bytes beyond this request stay in the buffer as the start of the next one.
    buffer.erase(0, head_end + 4 + content_length(head));
    const std::string line = head.substr(0, head.find("\r\n"));
    const std::string method = line.substr(0, line.find(' '));
    const auto path_start = line.find(' ') + 1;
    {
      std::lock_guard lock(mutex_);
      // "GET /a HTTP/1.1" is kept as "GET /a". Noted before the drop below, so a request left
      // without an answer is listed as well.
      requests_.push_back(method + " " + line.substr(path_start, line.find(' ', path_start) - path_start));
    }
    // Carried out, and the connection lost before the answer.
    if (method == dropped_method_) break;
    open = send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok");
  }
  // Under the lock: the end of the server shuts down the descriptors it lists, never a reused number.
  std::lock_guard lock(mutex_);
  ::close(fd);
  std::erase(open_, fd);
}

}  // namespace mirawen::test
