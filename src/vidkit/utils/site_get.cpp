#include "vidkit/utils/site_get.hpp"

#include "vidkit/utils/hosts.hpp"
#include "vidkit/utils/sign.hpp"
#include "vidkit/utils/utils.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace mirawen::vidkit {
namespace {

constexpr std::string_view kSiteGetUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120 Safari/537.36";
constexpr std::int64_t kKeyLifetimeSeconds = 3600;

struct WbiKeys {
  std::string img;
  std::string sub;
  std::int64_t fetched_at = 0;  // unix seconds
};

// Several threads (the panel's workers, each on a loop of its own) sign requests at once.
std::mutex keys_mutex;
std::optional<WbiKeys> keys_cache;

std::int64_t site_unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::optional<WbiKeys> fresh_cached_keys() {
  std::lock_guard lock(keys_mutex);
  if (keys_cache && site_unix_now() - keys_cache->fetched_at < kKeyLifetimeSeconds) return keys_cache;
  return std::nullopt;
}

std::string cookie_header(const SiteCookies& cookies) {
  std::string out;
  for (const auto& [k, v] : cookies) out += (out.empty() ? "" : "; ") + k + "=" + v;
  return out;
}

awaitable<std::optional<WbiKeys>> wbi_keys(const SiteCookies& cookies) {
  if (auto keys = fresh_cached_keys()) co_return keys;
  try {
    Json nav = co_await site_get_json(std::string(API_HOST) + "/x/web-interface/nav", MAIN_HOST, 10, cookies);
    // A visitor's reply carries another code and gives no keys.
    auto code = nav.is_object() ? nav.find("code") : nav.end();
    if (!nav.is_object() || code == nav.end() || !code->is_number_integer() || code->get<std::int64_t>() != 0) {
      co_return std::nullopt;
    }
    const Json img = nav.value("data", Json::object()).value("wbi_img", Json::object());
    if (!img.is_object()) co_return std::nullopt;
    const Json img_url = img.value("img_url", Json());
    const Json sub_url = img.value("sub_url", Json());
    if (!img_url.is_string() || !sub_url.is_string()) co_return std::nullopt;
    WbiKeys keys{wbi_key_from_url(img_url.get<std::string>()), wbi_key_from_url(sub_url.get<std::string>()),
                 site_unix_now()};
    if (keys.img.empty() || keys.sub.empty()) co_return std::nullopt;
    std::lock_guard lock(keys_mutex);
    keys_cache = keys;
    co_return keys;
  } catch (const std::exception&) {
    // An unreachable or odd navigation reply leaves the request unsigned; the site then answers it.
    co_return std::nullopt;
  }
}

}  // namespace

SiteCookies site_cookies_of(const Json& cookie_file) {
  SiteCookies out;
  if (!cookie_file.is_object()) return out;
  for (const auto& [name, value] : cookie_file.items()) {
    if (value.is_string()) {
      if (!value.get_ref<const std::string&>().empty()) out[name] = value.get<std::string>();
    } else if (value.is_number_integer()) {
      out[name] = std::to_string(value.get<std::int64_t>());
    }
  }
  return out;
}

HttpRequest site_request(std::string url, std::string_view referer, double timeout, const SiteCookies& cookies) {
  HttpRequest r;
  r.headers = {{"User-Agent", std::string(kSiteGetUserAgent)}, {"Referer", std::string(referer)}};
  if (!cookies.empty() && is_site_url(url)) r.headers.emplace_back("Cookie", cookie_header(cookies));
  r.url = apply_host_map(url);
  r.timeout = timeout;
  r.http2 = true;
  return r;
}

std::string site_query_url(std::string_view base, const Json& params) {
  std::string query = to_form_urlencoded(params);
  return std::string(base) + (query.empty() ? "" : "?" + query);
}

awaitable<Json> site_get_json(std::string url, std::string_view referer, double timeout, const SiteCookies& cookies) {
  HttpResponse reply = co_await http_request(site_request(url, referer, timeout, cookies));
  if (reply.status >= 400) {
    throw std::runtime_error("HTTP " + std::to_string(reply.status) + " " + url.substr(0, url.find('?')));
  }
  co_return Json::parse(reply.body);
}

awaitable<Json> site_wbi_params(Json params, const SiteCookies& cookies, WbiSigning signing) {
  auto keys = co_await wbi_keys(cookies);
  if (!keys) co_return params;
  if (signing == WbiSigning::plain) co_return wbi_sign_plain(params, keys->img, keys->sub, site_unix_now());
  params["wts"] = site_unix_now();
  params["w_rid"] = wbi_w_rid(params, wbi_mixin_key(keys->img, keys->sub));
  co_return params;
}

awaitable<Json> site_wbi_get_json(std::string base, Json params, std::string_view referer, double timeout,
                                  const SiteCookies& cookies, WbiSigning signing) {
  Json signed_params = co_await site_wbi_params(std::move(params), cookies, signing);
  co_return co_await site_get_json(site_query_url(base, signed_params), referer, timeout, cookies);
}

void detail::forget_site_wbi_keys_for_tests() {
  std::lock_guard lock(keys_mutex);
  keys_cache.reset();
}

}  // namespace mirawen::vidkit
