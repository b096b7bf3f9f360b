#pragma once
// The captcha the site demands before a password login, a login SMS or the safety-centre SMS.
// Geetest fetches a challenge, lets a person solve it in a browser on a small page server bound to
// 127.0.0.1 (its own thread), and hands the solution to the login calls; a program that solved the
// challenge elsewhere passes the solution in with complete_test.

#include "utils/awaitable.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mirawen::vidkit {

// Which captcha entry of the login table a challenge comes from.
enum class GeetestType { LOGIN, VERIFY };
std::string_view geetest_type_value(GeetestType type);  // "password", "safecenter"

struct GeetestMeta {
  std::string gt;
  std::string challenge;
  std::string token;
  std::string seccode = "";
  std::string validate = "";
};

// A page server's answer to one GET.
struct GeetestPage {
  std::string content_type;
  std::string body;
};

class Geetest {
 public:
  Geetest();
  // Closes a page server that still runs.
  ~Geetest();
  Geetest(const Geetest&) = delete;
  Geetest& operator=(const Geetest&) = delete;

  // Fetches a new challenge of `type` and discards an earlier solution.
  awaitable<void> generate_test(GeetestType type = GeetestType::LOGIN);
  // Before any challenge: GeetestException.
  GeetestType get_test_type() const;
  bool test_generated() const;
  GeetestMeta get_info() const;
  bool has_done() const;
  // Before a solution: GeetestException.
  GeetestMeta get_result() const;
  void complete_test(std::string validate, std::string seccode);

  // Starts the page server on a port the system picks; one already running: GeetestException.
  // When the server cannot be built the call returns and the failure stays stored (server_error).
  void start_geetest_server();
  // "http://127.0.0.1:<port>/"; no running server: GeetestException.
  std::string get_geetest_server_url() const;
  // Stops the server and waits for its thread; no running server: GeetestException.
  void close_geetest_server();
  // Why the last page server could not start ("" when it did).
  std::string server_error() const;

  // The page server's answer to a GET of `target` (path and query as sent): the captcha page, the
  // solution recorded from "/result/<pieces>", or an empty body.
  GeetestPage answer_page(std::string_view target);

 private:
  struct Server;

  mutable std::mutex mutex_;  // the page server's thread writes the solution the caller polls
  std::string gt_;
  std::string challenge_;
  std::string key_;
  std::string validate_;
  std::string seccode_;
  bool done_ = false;
  std::optional<GeetestType> test_type_;
  std::unique_ptr<Server> server_;
  std::string server_error_;
};

}  // namespace mirawen::vidkit
