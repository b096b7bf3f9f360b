#include "support/site_request_routes.hpp"

#include "vidkit/utils/buvid.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <map>
#include <string>

namespace mirawen::test {
namespace {

using Json = nlohmann::ordered_json;

std::string hex(const unsigned char* d, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

std::string md5(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  return hex(d, n);
}

// Query encoding of the site's signature: unreserved characters kept, blank as "+", rest %XX.
std::string encode(const std::string& s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

void reply(httplib::Response& res, const Json& body) { res.set_content(body.dump(), "application/json"); }

constexpr const char* kDefaultRoutes[] = {
    "GET /x/web-interface/nav",
    "GET /x/frontend/finger/spi",
    "POST /x/internal/gaia-gateway/ExClimbWuzhi",
    "POST /bapis/bilibili.api.ticket.v1.Ticket/GenWebTicket",
    "GET /x/web-interface/wbi/search/all/v2",
};

// Registers a default route that defers to a test's override when one is set.
void add(FakeServer& server, SiteRequestRoutes& state, const std::string& method, const std::string& path,
         FakeServer::Handler handler) {
  FakeServer::Handler routed = [&state, method, path, handler = std::move(handler)](const httplib::Request& req,
                                                                                    httplib::Response& res) {
    if (auto own = state.override_for(method, path)) own(req, res);
    else handler(req, res);
  };
  if (method == "GET") server.get(path, std::move(routed));
  else server.post(path, std::move(routed));
}

}  // namespace

bool SiteRequestRoutes::override_route(const std::string& method, const std::string& path,
                                       FakeServer::Handler handler) {
  const std::string key = method + " " + path;
  for (const char* route : kDefaultRoutes) {
    if (key == route) {
      std::lock_guard lock(mutex_);
      overrides_[key] = std::move(handler);
      return true;
    }
  }
  return false;
}

FakeServer::Handler SiteRequestRoutes::override_for(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = overrides_.find(method + " " + path);
  return it == overrides_.end() ? FakeServer::Handler{} : it->second;
}

bool wbi_signature_valid(const RecordedRequest& req, const std::string& mixin_key) {
  std::map<std::string, std::string> sorted;
  std::string w_rid;
  for (const auto& [k, v] : req.query) {
    if (k == "w_rid") w_rid = v;
    else sorted[k] = v;
  }
  if (w_rid.empty() || !sorted.contains("wts")) return false;
  std::string text;
  for (const auto& [k, v] : sorted) text += (text.empty() ? "" : "&") + encode(k) + "=" + encode(v);
  return md5(text + mixin_key) == w_rid;
}

bool appkey_signature_valid(const std::map<std::string, std::string>& params, const std::string& app_secret) {
  const auto sign = params.find("sign");
  if (sign == params.end() || !params.contains("appkey")) return false;
  std::string text;
  for (const auto& [k, v] : params) {  // a std::map walks its keys in byte order, as the site sorts
    if (k != "sign") text += (text.empty() ? "" : "&") + encode(k) + "=" + encode(v);
  }
  return md5(text + app_secret) == sign->second;
}

void install_request_routes(FakeServer& server, SiteRequestRoutes& state) {
  add(server, state, "GET", "/x/web-interface/nav", [](const httplib::Request& req, httplib::Response& res) {
    const bool logged_in = req.has_header("Cookie") && req.get_header_value("Cookie").find("SESSDATA=s") != std::string::npos;
    reply(res, {{"code", logged_in ? 0 : -101},
                {"message", logged_in ? "0" : "账号未登录"},
                {"data",
                 {{"isLogin", logged_in},
                  {"wbi_img",
                   {{"img_url", std::string("https://i0.hdslb.com/bfs/wbi/") + SiteRequestRoutes::kImgKey + ".png"},
                    {"sub_url", std::string("https://i0.hdslb.com/bfs/wbi/") + SiteRequestRoutes::kSubKey + ".png"}}}}}});
  });
  add(server, state, "GET", "/x/frontend/finger/spi", [](const httplib::Request&, httplib::Response& res) {
    reply(res, {{"code", 0}, {"data", {{"b_3", SiteRequestRoutes::kBuvid3}, {"b_4", SiteRequestRoutes::kBuvid4}}}});
  });
  add(server, state, "POST", "/x/internal/gaia-gateway/ExClimbWuzhi", [&state](const httplib::Request& req, httplib::Response& res) {
    // The fingerprint hash cookie must be the hash of exactly the body sent, and the uuid cookie the
    // uuid inside the fingerprint.
    std::map<std::string, std::string> cookies;
    const std::string header = req.get_header_value("Cookie");
    for (std::size_t pos = 0; pos < header.size();) {
      auto end = header.find(';', pos);
      if (end == std::string::npos) end = header.size();
      std::string part = header.substr(pos, end - pos);
      while (!part.empty() && part.front() == ' ') part.erase(part.begin());
      if (auto eq = part.find('='); eq != std::string::npos) cookies[part.substr(0, eq)] = part.substr(eq + 1);
      pos = end + 1;
    }
    bool ok = false;
    try {
      const Json fp = Json::parse(Json::parse(req.body).at("payload").get<std::string>());
      ok = req.get_header_value("Content-Type").starts_with("application/json") &&
           cookies["buvid_fp"] == vidkit::buvid_fp(req.body) && cookies["_uuid"] == fp.at("df35").get<std::string>() &&
           cookies["buvid3"] == SiteRequestRoutes::kBuvid3 && cookies["buvid4"] == SiteRequestRoutes::kBuvid4 &&
           fp.at("39c8") == "333.788.fp.risk";
    } catch (const std::exception&) {
      ok = false;
    }
    (ok ? state.activations_verified : state.activations_refused)++;
    reply(res, ok ? Json{{"code", 0}, {"msg", ""}} : Json{{"code", -1}, {"msg", "bad fingerprint"}});
  });
  add(server, state, "POST", "/bapis/bilibili.api.ticket.v1.Ticket/GenWebTicket", [](const httplib::Request& req,
                                                                        httplib::Response& res) {
    const std::string msg = "ts" + req.get_param_value("context[ts]");
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    const std::string key = SiteRequestRoutes::kTicketKey;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
         msg.size(), d, &n);
    if (hex(d, n) != req.get_param_value("hexsign")) {
      reply(res, {{"code", 400}, {"message", "bad hexsign"}});
      return;
    }
    reply(res, {{"code", 0}, {"data", {{"ticket", SiteRequestRoutes::kTicket}, {"ttl", 259200}}}});
  });
  add(server, state, "GET", SiteRequestRoutes::kWbiPath, [&state](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    for (const auto& [k, v] : req.params) r.query.emplace(k, v);
    const bool ok = wbi_signature_valid(r, SiteRequestRoutes::kMixinKey);
    (ok ? state.wbi_accepted : state.wbi_refused)++;
    reply(res, ok ? Json{{"code", 0}, {"data", {{"keyword", req.get_param_value("keyword")}}}}
                  : Json{{"code", -403}, {"message", "访问权限不足"}});
  });
}

}  // namespace mirawen::test
