/*
 * Answers site requests on loopback with routes that tests add, and builds the failures and host
 * mapping they need. A request meets the interceptor that expire_login_after installs, then
 * scripted answers, then routes; site_code and the other failure builders only make answers for
 * script() and send nothing. Site errors go through envelope(), so they arrive as HTTP 200 with a
 * non-zero code. Handlers run on server threads, so the login expiry has its own mutex and the
 * destructor stops the server before members go.
 */
#include "support/fake_site.hpp"

#include "vidkit/utils/hosts.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

namespace mirawen::test {

namespace {

constexpr std::string_view kSiteHosts[] = {
    vidkit::API_HOST,      vidkit::MAIN_HOST,     vidkit::PASSPORT_HOST, vidkit::SHORT_LINK_HOST,
    vidkit::SPACE_HOST,    vidkit::COMMENT_HOST,  vidkit::LIVE_HOST,     vidkit::LIVE_API_HOST,
    vidkit::LIVE_TRACE_HOST, vidkit::VC_API_HOST, vidkit::DYNAMIC_HOST,  vidkit::MANGA_HOST,
    vidkit::MALL_HOST,     vidkit::GAME_HOST,     vidkit::GAME_WIKI_HOST, vidkit::MEMBER_HOST,
    vidkit::IMAGE_HOST,    vidkit::SEARCH_HOST,   vidkit::APP_HOST,      vidkit::ACCOUNT_HOST,
    vidkit::PBP_HOST,      vidkit::SHOW_HOST,
};

std::string host_of(std::string_view address) { return std::string(address.substr(address.find("://") + 3)); }

}  // namespace

// Shared by the site and the interceptor's closure. The mutex guards expired and first_refusal,
// which request threads change; after is set before sharing and then stays as it is.
struct FakeSite::LoginExpiry {
  std::mutex mutex;
  std::string after;
  bool expired = false;
  std::optional<std::size_t> first_refusal;
};

FakeSite::FakeSite() { install_request_routes(*this, request_routes_); }

void FakeSite::expire_login_after(const std::string& path) {
  auto expiry = std::make_shared<LoginExpiry>();
  expiry->after = path;
  login_expiry_ = expiry;
  intercept([expiry](const httplib::Request& req, httplib::Response& res, std::size_t index) {
    if (request_cookie(req, "SESSDATA").empty()) return false;
    {
      std::lock_guard lock(expiry->mutex);
      if (!expiry->expired) {
        // The request that triggers the expiry is still served. With after "/a" and cookie-bearing
        // requests 0 "/b", 1 "/a", 2 "/b", request 2 is the first one refused. The path must be
        // equal, without the query.
        expiry->expired = req.path == expiry->after;
        return false;
      }
      if (!expiry->first_refusal) expiry->first_refusal = index;
    }
    Json data = nullptr;
    if (req.path == "/x/web-interface/nav") {
      data = {{"isLogin", false},
              {"wbi_img",
               {{"img_url", std::string("https://i0.hdslb.com/bfs/wbi/") + kWbiImgKey + ".png"},
                {"sub_url", std::string("https://i0.hdslb.com/bfs/wbi/") + kWbiSubKey + ".png"}}}};
    }
    res.set_content(envelope(-101, "账号未登录", data), "application/json");
    return true;
  });
}

std::optional<std::size_t> FakeSite::first_login_refusal() const {
  // Before expire_login_after() there is no state, and so no mutex to lock.
  if (!login_expiry_) return std::nullopt;
  std::lock_guard lock(login_expiry_->mutex);
  return login_expiry_->first_refusal;
}

// The WebSocket endpoint stops before the HTTP server.
FakeSite::~FakeSite() {
  // The base destructor runs after this class's members are gone, so requests that may use them
  // must finish here.
  stop();
  websocket_.reset();
}

std::string FakeSite::request_cookie(const httplib::Request& req, const std::string& name) {
  const std::string header = req.get_header_value("Cookie");
  const std::string key = name + "=";
  for (std::size_t pos = 0; pos < header.size();) {
    while (pos < header.size() && header[pos] == ' ') ++pos;
    auto end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    // The key includes "=" and is compared at a cookie's first character, so "SESS" does not find
    // "SESSDATA". In "a=1; SESSDATA=x" the match is at 5 and the value at 14, with length 15 - 5 -
    // 9 = 1. It is returned undecoded.
    if (header.compare(pos, key.size(), key) == 0) return header.substr(pos + key.size(), end - pos - key.size());
    pos = end + 1;
  }
  return {};
}

bool FakeSite::documented_form(const httplib::Request& req, httplib::Response& res,
                               std::initializer_list<const char*> query, std::initializer_list<const char*> form,
                               std::initializer_list<const char*> foreign) {
  // req.params mixes query and form fields, so both are parsed again to tell where a name was
  // sent. Only presence counts, not values.
  httplib::Params in_query, in_form;
  if (const auto mark = req.target.find('?'); mark != std::string::npos) {
    httplib::detail::parse_query_text(req.target.substr(mark + 1), in_query);
  }
  if (req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded")) {
    httplib::detail::parse_query_text(req.body, in_form);
  }
  // Keeps the last mismatch found, so a foreign name hides a missing one.
  std::string wrong;
  for (const char* name : query) {
    if (!in_query.count(name)) wrong = std::string("query ") + name;
  }
  for (const char* name : form) {
    if (!in_form.count(name)) wrong = std::string("form ") + name;
  }
  for (const char* name : foreign) {
    if (req.has_param(name)) wrong = std::string("undocumented ") + name;
  }
  if (wrong.empty()) return true;
  res.set_content(envelope(-400, "请求错误（" + wrong + "）", nullptr), "application/json");
  return false;
}

std::string FakeSite::envelope(int code, const std::string& message, const Json& data) {
  return Json{{"code", code}, {"message", message}, {"ttl", 1}, {"data", data}}.dump();
}

// The base answers with the first matching route added, so a test's route would lose to one
// installed at construction; request_routes_ is therefore offered it first. bytes_route and
// redirect use the base's get(), which does not come through here.
void FakeSite::route(const std::string& method, const std::string& pattern, Handler handler) {
  if (request_routes_.override_route(method, pattern, handler)) return;
  FakeServer::route(method, pattern, std::move(handler));
}

void FakeSite::json_route(const std::string& method, const std::string& pattern, const Json& data) {
  route(method, pattern, [body = envelope(0, "0", data)](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
}

void FakeSite::bytes_route(const std::string& pattern, std::string bytes, const std::string& content_type,
                           bool chunked) {
  get(pattern, [bytes = std::move(bytes), content_type, chunked](const httplib::Request&, httplib::Response& res) {
    if (!chunked) {
      res.set_content(bytes, content_type);
      return;
    }
    // Runs after the handler returned: bytes refers to the copy inside the handler, which the
    // server keeps as long as itself.
    res.set_chunked_content_provider(content_type, [&bytes](size_t offset, httplib::DataSink& sink) {
      if (offset >= bytes.size()) {
        sink.done();
        return true;
      }
      // 40000 bytes go out as 16384, 16384 and 7232; the next call has offset 40000 and ends the
      // body.
      size_t n = std::min<size_t>(16 * 1024, bytes.size() - offset);
      return sink.write(bytes.data() + offset, n);
    });
  });
}

void FakeSite::redirect(const std::string& path, const std::string& location, int status) {
  get(path, [location, status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_header("Location", location);
  });
}

ScriptedAnswer FakeSite::site_code(int code, const std::string& message) {
  ScriptedAnswer a;
  a.body = envelope(code, message, nullptr);
  return a;
}

ScriptedAnswer FakeSite::rate_limited() { return site_code(-799, "请求过于频繁，请稍后再试"); }

ScriptedAnswer FakeSite::not_logged_in() { return site_code(-101, "账号未登录"); }

ScriptedAnswer FakeSite::http_412() {
  ScriptedAnswer a;
  a.status = 412;
  a.content_type = "text/html";
  a.body = "<html><head><title>412 Precondition Failed</title></head><body>由于触发哔哩哔哩安全风控策略，该次访问请求被拒绝。</body></html>";
  return a;
}

ScriptedAnswer FakeSite::http_500() {
  ScriptedAnswer a;
  a.status = 500;
  a.content_type = "text/plain";
  a.body = "Internal Server Error";
  return a;
}

ScriptedAnswer FakeSite::empty_body() {
  ScriptedAnswer a;
  a.body.clear();
  return a;
}

ScriptedAnswer FakeSite::cut_off() {
  ScriptedAnswer a;
  a.cut = true;
  return a;
}

ScriptedAnswer FakeSite::delayed(ScriptedAnswer answer, std::chrono::milliseconds delay) {
  answer.delay = delay;
  return answer;
}

std::string FakeSite::host_map(const std::vector<std::string>& extra_hosts,
                               const std::vector<std::string>& websocket_hosts) {
  std::string map;
  for (std::string_view address : kSiteHosts) map += (map.empty() ? "" : ",") + host_of(address) + "=" + base_url();
  for (const auto& host : extra_hosts) map += "," + host + "=" + base_url();
  // websocket() starts the endpoint on first use, so it stays off when no host asks for it.
  for (const auto& host : websocket_hosts) map += "," + host + "=" + websocket().base_url();
  return map;
}

std::unique_ptr<ScopedEnv> FakeSite::map_hosts(const std::vector<std::string>& extra_hosts,
                                               const std::vector<std::string>& websocket_hosts) {
  return std::make_unique<ScopedEnv>("MIRAWEN_HOST_MAP", host_map(extra_hosts, websocket_hosts));
}

FakeWebSocketServer& FakeSite::websocket() {
  if (!websocket_) websocket_ = std::make_unique<FakeWebSocketServer>();
  return *websocket_;
}

Json FakeSite::json_body(const RecordedRequest& request) {
  // Parses without exceptions: broken JSON gives a discarded value, which becomes null and so
  // looks the same as a body of "null".
  Json parsed = Json::parse(request.body, nullptr, false);
  return parsed.is_discarded() ? Json() : parsed;
}

}  // namespace mirawen::test
