#pragma once
// A bare HTTP/1.1 server on 127.0.0.1 (an ephemeral port) over plain sockets, for what cpp-httplib
// cannot do: read a request whole and close its connection without a byte of answer, as a server
// does that carried out a write and then lost the connection. Every other request is answered 200
// "ok" on a kept-alive connection, so a client reuses it for its next request.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirawen::test {

class RawHttpServer {
 public:
  // Requests with method `dropped_method` (e.g. "POST") are read and their connection closed unanswered.
  explicit RawHttpServer(std::string dropped_method);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:<port>"
  // "METHOD /path" of every request read whole, in arrival order.
  std::vector<std::string> requests() const;
  // How many connections were accepted.
  std::size_t connections() const { return connections_; }

 private:
  void accept_loop();
  void serve(int fd);

  std::string dropped_method_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<int> open_;  // connections being served, shut down at the end
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace mirawen::test
