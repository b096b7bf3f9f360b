/*
 * Fetches a captcha challenge from the site's login API and lets the user solve it in a browser
 * page served from this machine. A challenge must be generated first, since the page is filled
 * with its values. The solution then comes back either through a request to the local server or by
 * a direct call, and both store it in the same fields. Coroutine, server thread and callers share
 * those fields, so each access to them holds the mutex. Starting the server is separate from
 * generating a challenge.
 */
#include "vidkit/utils/geetest.hpp"

#include "utils/resources.hpp"
#include "utils/text.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/utils/network.hpp"
#include "vidkit/utils/utils.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

namespace mirawen::vidkit {
namespace {

// Loopback address: the page can be reached only from the same machine.
constexpr const char* kHost = "127.0.0.1";
// Placeholders of the captcha page, each replaced by a quoted script text.
constexpr std::string_view kGtMark = "{{GEETEST_GT}}";
constexpr std::string_view kChallengeMark = "{{GEETEST_CHALLENGE}}";

std::string page_file(std::string_view name) {
  const auto bytes = utils::resource(std::string("vidkit/data/geetest/") + std::string(name));
  if (!bytes) throw std::runtime_error("缺少验证码页面文件 " + std::string(name));
  return std::string(*bytes);
}

// A JSON string safe inside a script element: "<", ">" and "&" as \u escapes, so a value from the
// site cannot close the element or open markup.
std::string script_text(const std::string& value) {
  // The dump supplies the surrounding quotes, so a mark in the page must stand without its own.
  // Invalid UTF-8 is replaced instead of throwing.
  const std::string quoted = Json(value).dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(quoted.size());
  for (const char c : quoted) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

// The search resumes behind the inserted value, so a value that itself contains the mark is not
// expanded again and the loop ends.
void replace_all(std::string& text, std::string_view mark, const std::string& value) {
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
    text.replace(at, mark.size(), value);
  }
}

}  // namespace

// The two flags are atomic because the listening thread sets them while the starting thread polls
// them.
struct Geetest::Server {
  httplib::Server http;
  std::thread thread;
  int port = 0;
  std::atomic<bool> ended{false};
  std::atomic<bool> failed{false};
};

std::string_view geetest_type_value(GeetestType type) {
  return type == GeetestType::VERIFY ? "safecenter" : "password";
}

Geetest::Geetest() = default;

// The request handler holds a pointer to this object and a joinable thread may not be destroyed,
// so the server has to be stopped and joined first.
Geetest::~Geetest() {
  if (server_) close_geetest_server();
}

awaitable<void> Geetest::generate_test(GeetestType type) {
  Api api(get_api("login", {std::string(geetest_type_value(type)), "captcha"}));
  api.no_csrf = true;
  // The request is awaited before the lock is taken, so the mutex is not held across a suspension.
  const Json data = co_await api.result();
  std::lock_guard lock(mutex_);
  if (type == GeetestType::LOGIN) {
    gt_ = data.at("geetest").at("gt").get<std::string>();
    challenge_ = data.at("geetest").at("challenge").get<std::string>();
    key_ = data.at("token").get<std::string>();
  } else {
    gt_ = data.at("gee_gt").get<std::string>();
    challenge_ = data.at("gee_challenge").get<std::string>();
    key_ = data.at("recaptcha_token").get<std::string>();
  }
  // A solution belongs to its challenge; after this reset get_result throws until the new
  // challenge is solved.
  validate_.clear();
  seccode_.clear();
  done_ = false;
  test_type_ = type;
}

GeetestType Geetest::get_test_type() const {
  std::lock_guard lock(mutex_);
  if (!test_type_) throw GeetestException("未生成过测试。请调用 `generate_test`");
  return *test_type_;
}

bool Geetest::test_generated() const {
  std::lock_guard lock(mutex_);
  return !key_.empty();
}

GeetestMeta Geetest::get_info() const {
  std::lock_guard lock(mutex_);
  return {.gt = gt_, .challenge = challenge_, .token = key_};
}

bool Geetest::has_done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

GeetestMeta Geetest::get_result() const {
  std::lock_guard lock(mutex_);
  if (!done_) {
    throw GeetestException("未完成验证。请调用 `complete_test` 或来到 `get_geetest_server_url` 页面完成验证码。");
  }
  return {.gt = gt_, .challenge = challenge_, .token = key_, .seccode = seccode_, .validate = validate_};
}

void Geetest::complete_test(std::string validate, std::string seccode) {
  std::lock_guard lock(mutex_);
  validate_ = std::move(validate);
  seccode_ = std::move(seccode);
  done_ = true;
}

// Runs on the server's worker thread. A target that is neither the root nor below "result/" gets
// an empty body.
GeetestPage Geetest::answer_page(std::string_view target) {
  const std::string type = target.ends_with(".css") ? "text/css; charset=UTF-8" : "text/html; charset=UTF-8";
  std::string_view rest = target.starts_with('/') ? target.substr(1) : target;
  if (rest.empty()) {
    std::string page = page_file("captcha.html");
    std::lock_guard lock(mutex_);
    replace_all(page, kGtMark, script_text(gt_));
    replace_all(page, kChallengeMark, script_text(challenge_));
    return {type, std::move(page)};
  }
  if (rest.starts_with("result/")) {
    std::string page = page_file("done.html");
    std::lock_guard lock(mutex_);
    // The offsets 9 and 8 skip "validate=" and "seccode=". For example
    // "result/validate=ab&seccode=ab%7Cx" stores "ab" and "ab|x"; a piece without a value stores
    // an empty text.
    for (const std::string& piece : utils::split(rest.substr(std::string_view("result/").size()), "&")) {
      if (piece.starts_with("validate")) {
        validate_ = piece.size() > 9 ? piece.substr(9) : "";
      } else if (piece.starts_with("seccode")) {
        std::string seccode = piece.size() > 8 ? piece.substr(8) : "";
        // The target is raw, so "|" arrives percent-encoded.
        for (auto at = seccode.find("%7C"); at != std::string::npos; at = seccode.find("%7C", at + 1)) {
          seccode.replace(at, 3, "|");
        }
        seccode_ = std::move(seccode);
      }
    }
    done_ = true;
    return {type, std::move(page)};
  }
  return {type, ""};
}

// A failed bind or listen does not throw: it leaves its message for server_error and no server is
// stored. Only a second start while one is running throws.
void Geetest::start_geetest_server() {
  {
    std::lock_guard lock(mutex_);
    if (server_) throw GeetestException("验证码服务已创建。");
  }
  auto server = std::make_unique<Server>();
  // One request at a time, as the solution is recorded in place.
  server->http.new_task_queue = [] { return new httplib::ThreadPool(1); };
  // Headers and body leave in two writes; without this a reused connection waits for a delayed ACK.
  server->http.set_tcp_nodelay(true);
  server->http.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    const GeetestPage page = answer_page(req.target);
    res.status = 200;
    res.set_content(page.body, page.content_type.c_str());
  });
  server->port = server->http.bind_to_any_port(kHost);
  if (server->port <= 0) {
    std::lock_guard lock(mutex_);
    server_error_ = std::string("无法在 ") + kHost + " 上监听端口";
    return;
  }
  // The lambda keeps the raw pointer, which stays valid when the owning pointer moves into the
  // member below. The failure flag is set before the end flag, so a waiter that sees the end also
  // sees the failure.
  server->thread = std::thread([s = server.get()] {
    if (!s->http.listen_after_bind()) s->failed = true;
    s->ended = true;
  });
  // The socket listens from the bind on; wait until the loop accepts, so that a close right away
  // finds a loop to stop.
  while (!server->http.is_running() && !server->ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (server->failed) {
    server->thread.join();
    std::lock_guard lock(mutex_);
    server_error_ = "验证码服务启动失败";
    return;
  }
  std::lock_guard lock(mutex_);
  server_error_.clear();
  server_ = std::move(server);
}

std::string Geetest::get_geetest_server_url() const {
  std::lock_guard lock(mutex_);
  if (!server_) throw GeetestException("未创建验证码服务。请调用 `start_geetest_server`");
  return std::string("http://") + kHost + ":" + std::to_string(server_->port) + "/";
}

// Ownership is taken under the lock, but stopping and joining happen outside it: a request still
// being answered may need the mutex, and joining while holding it would deadlock. Afterwards a new
// server can be started.
void Geetest::close_geetest_server() {
  std::unique_ptr<Server> server;
  {
    std::lock_guard lock(mutex_);
    if (!server_) throw GeetestException("未创建验证码服务。请调用 `start_geetest_server`");
    server = std::move(server_);
  }
  server->http.stop();
  server->thread.join();
}

// Empty after a successful start; a failure message stays until a later start replaces or clears
// it.
std::string Geetest::server_error() const {
  std::lock_guard lock(mutex_);
  return server_error_;
}

}  // namespace mirawen::vidkit
