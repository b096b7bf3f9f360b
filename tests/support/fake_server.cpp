/*
 * Runs an HTTP server on a loopback port that records requests and answers them from test-defined
 * routes. Catch-all handlers pass each request to dispatch, which finds a route in the fake's own
 * table; the wrapped handler then records it and offers it to the interceptor and the scripted
 * answers before the route's own code runs. Unrouted requests take the same steps through the
 * error handler. mutex_ guards the records, scripts and interceptor, routes_mutex_ the route
 * table. Derived classes must call stop() in their own destructor, before members their handlers
 * use are gone.
 */
#include "support/fake_server.hpp"

#include <stdexcept>

namespace mirawen::test {
namespace {

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for negative values, which a plain char may hold
  // for non-ASCII bytes.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Splits at ';' and then at the first '=', so "a=1; b=x=y" gives a as "1" and b as "x=y". Parts
// without '=' are dropped, and the last of several equal names wins.
std::map<std::string, std::string> parse_cookies(const std::string& header) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(pos, end - pos);
    while (!part.empty() && part.front() == ' ') part.erase(part.begin());
    auto eq = part.find('=');
    if (eq != std::string::npos) out[part.substr(0, eq)] = part.substr(eq + 1);
    pos = end + 1;
  }
  return out;
}

RecordedRequest record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  r.body = req.body;
  for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
  for (const auto& [k, v] : req.params) r.query.emplace(k, v);
  if (req.has_header("Cookie")) r.cookies = parse_cookies(req.get_header_value("Cookie"));
  std::string ct = req.get_header_value("Content-Type");
  // A substring search, because the header may go on with a parameter such as "; charset=utf-8".
  if (ct.find("application/x-www-form-urlencoded") != std::string::npos) {
    httplib::Params form;
    httplib::detail::parse_query_text(req.body, form);
    for (const auto& [k, v] : form) r.form.emplace(k, v);
  }
  for (const auto& [name, file] : req.files) {
    // In a multipart body, a part without a filename is an ordinary form field. For uploads the
    // content is kept under the field name, and the filename is not recorded.
    if (file.filename.empty()) {
      r.form.emplace(name, file.content);
    } else {
      r.files[name] = file.content;
    }
  }
  return r;
}

}  // namespace

// The query string takes precedence over the form. An absent name and an empty value both give an
// empty string.
std::string RecordedRequest::param(const std::string& name) const {
  if (auto it = query.find(name); it != query.end()) return it->second;
  if (auto it = form.find(name); it != form.end()) return it->second;
  return {};
}

std::string RecordedRequest::header(const std::string& name) const {
  std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return {};
}

FakeServer::FakeServer() {
  // Every request goes through the fake's own route table, which tests may extend at any time.
  const auto via = [this](std::string method) {
    // The method is the captured name and not req.method, so a HEAD request that arrives through
    // the Get handler finds the GET routes.
    return [this, method = std::move(method)](const httplib::Request& req, httplib::Response& res) { dispatch(method, req, res); };
  };
  server_.Get(".*", via("GET"));  // HEAD as well
  server_.Post(".*", via("POST"));
  server_.Put(".*", via("PUT"));
  server_.Delete(".*", via("DELETE"));
  server_.Patch(".*", via("PATCH"));
  // Requests without a route are recorded here too, and may still get a scripted answer.
  server_.set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (res.status != 404 || !res.body.empty()) return;  // a route answered 404 itself
    if (handle_scripted(req, res)) return;
    res.set_content("not found", "text/plain");
    // Taken only now because handle_scripted locks mutex_ itself. It has already put the request
    // into requests_, so an unserved request is in both lists.
    std::lock_guard lock(mutex_);
    unserved_.push_back(record(req));
  });
  // One request per connection: an idle keep-alive connection would hold the server's stop (and
  // so every test's end) for seconds.
  server_.set_keep_alive_max_count(1);
  // Without it Nagle's algorithm holds the body behind the headers for a delayed ACK (~40 ms).
  server_.set_tcp_nodelay(true);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server: cannot bind 127.0.0.1");
  // Binding comes first and on this thread, so the port is known and a bind failure reaches the
  // test as an exception. The wait below keeps the constructor from returning before the server
  // accepts requests.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool FakeServer::handle_scripted(const httplib::Request& req, httplib::Response& res) {
  ScriptedAnswer answer;
  Interceptor interceptor;
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(record(req));
    // The index counts from 0 since the start or the last clear_requests.
    index = requests_.size() - 1;
    interceptor = interceptor_;
  }
  // Called on a copy without the lock, so an interceptor may itself call script() or requests().
  // If it answers, the queued script stays for the next request.
  if (interceptor && interceptor(req, res, index)) return true;
  {
    std::lock_guard lock(mutex_);
    // Scripts are looked up by the exact path and for any method, while routes match by regex. The
    // answer is popped under the lock, so parallel requests get different ones.
    auto it = scripts_.find(req.path);
    if (it == scripts_.end() || it->second.empty()) return false;
    answer = it->second.front();
    it->second.pop_front();
  }
  if (answer.delay.count() > 0) delay_reply(answer.delay);
  if (answer.cut) {
    cut_connection(res);
    return true;
  }
  res.status = answer.status;
  for (const auto& [k, v] : answer.headers) res.set_header(k, v);
  res.set_content(answer.body, answer.content_type);
  return true;
}

// Announces 1000 bytes, and the provider gives up before writing any, so the client gets headers
// and then a connection that ends before the body.
void cut_connection(httplib::Response& res) {
  res.set_content_provider(1000, "application/json", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
}

// The handler does not run at all when a script or the interceptor answers, so its side effects
// are missing as well.
FakeServer::Handler FakeServer::wrap(Handler h) {
  return [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
    if (!handle_scripted(req, res)) h(req, res);
  };
}

void FakeServer::delay_reply(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  // The wait releases mutex_, so other requests go on meanwhile, and stop() ends it early through
  // the predicate.
  stopping_cv_.wait_for(lock, delay, [this] { return stopping_; });
}

void FakeServer::dispatch(const std::string& method, const httplib::Request& req, httplib::Response& res) {
  std::shared_ptr<const Handler> handler;
  {
    std::shared_lock lock(routes_mutex_);
    for (const Route& r : routes_) {
      // The request is cpp-httplib's own, not const: the matches are set on it as its routing does.
      if (r.method == method && std::regex_match(req.path, const_cast<httplib::Request&>(req).matches, r.pattern)) {
        handler = r.handler;
        break;
      }
    }
  }
  // No route: cpp-httplib's answer to an unrouted request (the error handler takes it).
  if (!handler) {
    res.status = 404;
    return;
  }
  (*handler)(req, res);
}

void FakeServer::stop() {
  {
    // Setting the flag under the mutex keeps a waiter from missing the wake-up between its check
    // and its sleep. Delays are ended before the server stops, or the join could last as long as
    // the longest one.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_.stop();
  // The check allows repeated calls: a derived destructor stops the server first and the base
  // destructor calls this again.
  if (thread_.joinable()) thread_.join();
}

FakeServer::~FakeServer() { stop(); }

std::string FakeServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeServer::get(const std::string& pattern, Handler h) { route("GET", pattern, std::move(h)); }
void FakeServer::post(const std::string& pattern, Handler h) { route("POST", pattern, std::move(h)); }

void FakeServer::route(const std::string& method, const std::string& pattern, Handler h) {
  // Only these five methods have a catch-all handler, so a route for another would never be
  // reached.
  if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE" && method != "PATCH") {
    throw std::invalid_argument("fake server: no routes for method " + method);
  }
  // The pattern is compiled before the lock is taken; a malformed one throws and leaves the table
  // as it was.
  Route r{method, std::regex(pattern), std::make_shared<const Handler>(wrap(std::move(h)))};
  std::unique_lock lock(routes_mutex_);
  routes_.push_back(std::move(r));
}

// Replaces the earlier interceptor; an empty one turns interception off.
void FakeServer::intercept(Interceptor interceptor) {
  std::lock_guard lock(mutex_);
  interceptor_ = std::move(interceptor);
}

// Answers are queued behind those already waiting for the path, and each serves one request.
void FakeServer::script(const std::string& path, ScriptedAnswer answer, int times) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < times; ++i) scripts_[path].push_back(answer);
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeServer::requests_to(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t FakeServer::count(const std::string& path) const { return requests_to(path).size(); }

std::vector<RecordedRequest> FakeServer::unserved() const {
  std::lock_guard lock(mutex_);
  return unserved_;
}

// Clears the records only: routes, queued scripts and the interceptor stay in force.
void FakeServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  unserved_.clear();
}

}  // namespace mirawen::test
