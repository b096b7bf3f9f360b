#pragma once
// The panel's HTTP server: cpp-httplib's request handling over a connection loop of our own. The
// library refuses a request line whose query holds a second "?" (RFC 3986 allows it there), and
// after an answer given before the body was read it would read that body as the next request; the
// loop mends the first and ends the connection in the second case. Only .cpp files of web_panel
// include this header.

#include <httplib.h>

#include <string>
#include <string_view>

namespace mirawen::web_panel {

class PanelServer : public httplib::Server {
 public:
  // Called while a request is handled (a pre-routing or Expect handler): the connection ends once
  // the answer is written, and whatever body the client still sends is thrown away, never stored.
  static void close_after_answer();

  // The library listens with a queue of 5 connections: a page that opens many at once on a busy
  // machine overflows it, and each dropped handshake costs its client seconds or its answer.
  // Listening again on the bound socket widens the queue to the system's bound.
  [[nodiscard]] bool widen_accept_queue();

 private:
  bool process_and_close_socket(socket_t sock) override;
};

// A "?" after the first one in the request line's target as "%3F", so the library takes it as
// part of the query; any other line unchanged.
std::string _mend_request_line(std::string_view line);

}  // namespace mirawen::web_panel
