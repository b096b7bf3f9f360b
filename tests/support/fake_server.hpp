#pragma once
// Base of the loopback fakes: a cpp-httplib server on 127.0.0.1 with an ephemeral port, run on
// its own thread, that records every request and can be scripted to answer the next requests of
// a path differently (status, body, delay). Fakes of the site and the model service derive from it.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirawen::test {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> query;   // decoded query parameters
  std::multimap<std::string, std::string> form;    // decoded url-encoded or multipart text fields
  std::map<std::string, std::string> files;        // multipart file field -> content
  std::map<std::string, std::string> cookies;      // from the Cookie header
  std::multimap<std::string, std::string> headers; // header names as sent (case-insensitive lookup via header())
  std::string body;

  std::string param(const std::string& name) const;  // query, else form
  std::string header(const std::string& name) const;  // case-insensitive
};

// A scripted answer for the next request(s) of a path.
struct ScriptedAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  std::map<std::string, std::string> headers;
  bool cut = false;  // no answer: the connection closes after the headers (see cut_connection)
};

// Answers with headers that promise a body and then closes the connection: the client's request
// ends in a transport error, although the server handled it.
void cut_connection(httplib::Response& res);

class FakeServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeServer();
  virtual ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  // Routes (path is a regular expression as in cpp-httplib, which sets req.matches; GET routes
  // also answer HEAD). A route may be added at any time, also while requests are answered; the
  // first one added that matches answers.
  void get(const std::string& pattern, Handler h);
  void post(const std::string& pattern, Handler h);
  void route(const std::string& method, const std::string& pattern, Handler h);  // GET, POST, PUT, DELETE, PATCH

  // Stops answering and waits for the requests being answered: what the handlers use may go
  // after it. A fake whose handlers use its own members calls it first in its destructor; a test
  // whose helpers (routes of its own on a fake) go before the fake calls it before they go.
  void stop();

  // The next `times` requests whose path equals `path` get `answer` instead of their route.
  void script(const std::string& path, ScriptedAnswer answer, int times = 1);
  // Sees every request first, with its index in requests(); true when it answered the request
  // (before any script or route). One at a time: a later call replaces it.
  using Interceptor = std::function<bool(const httplib::Request&, httplib::Response&, std::size_t index)>;
  void intercept(Interceptor interceptor);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  // The requests no route and no script answered (each got a plain 404 "not found").
  std::vector<RecordedRequest> unserved() const;
  std::size_t count(const std::string& path) const;
  void clear_requests();

 protected:
  // Records the request and, when an answer is scripted for its path, answers it (true).
  bool handle_scripted(const httplib::Request& req, httplib::Response& res);
  // Waits like a slow server for `delay`, but ends at once when the fake stops, so a client that
  // timed out long ago does not hold up the test's end.
  void delay_reply(std::chrono::milliseconds delay);

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    // Kept as long as the fake: what an answer's content provider reads after the handler returned
    // may lie in the handler.
    std::shared_ptr<const Handler> handler;
  };
  void dispatch(const std::string& method, const httplib::Request& req, httplib::Response& res);
  Handler wrap(Handler h);

  // Guards routes_: cpp-httplib's own route table may not change while it answers.
  mutable std::shared_mutex routes_mutex_;
  std::vector<Route> routes_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::vector<RecordedRequest> unserved_;
  std::map<std::string, std::deque<ScriptedAnswer>> scripts_;
  Interceptor interceptor_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
};

// Stops a fake when it goes. Declared after the helpers of a test that add routes to the fake
// (which go before the fake itself), it stops the fake before they go.
class StopFirst {
 public:
  explicit StopFirst(FakeServer& server) : server_(server) {}
  ~StopFirst() { server_.stop(); }
  StopFirst(const StopFirst&) = delete;
  StopFirst& operator=(const StopFirst&) = delete;

 private:
  FakeServer& server_;
};

}  // namespace mirawen::test
