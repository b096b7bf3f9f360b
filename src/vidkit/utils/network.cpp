#include "vidkit/utils/network.hpp"

#include "utils/async.hpp"
#include "utils/display.hpp"
#include "utils/text.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/utils/buvid.hpp"
#include "vidkit/utils/login_watch.hpp"
#include "vidkit/utils/network_settings.hpp"
#include "vidkit/utils/request_log.hpp"
#include "vidkit/utils/sign.hpp"
#include "vidkit/utils/transport.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <climits>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>

namespace mirawen::vidkit {
namespace {

Json emptied_keys(const Json& entry, const char* member) {
  Json out = Json::object();
  if (entry.contains(member) && entry[member].is_object()) {
    for (const auto& [k, v] : entry[member].items()) out[k] = "";
  }
  return out;
}

// Booleans become 1/0 and null values drop their key.
Json normalised(const Json& map) {
  Json out = Json::object();
  for (const auto& [k, v] : map.items()) {
    if (v.is_null()) continue;
    if (v.is_boolean()) out[k] = v.get<bool>() ? 1 : 0;
    else out[k] = v;
  }
  return out;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool writes_body(const std::string& method) { return method == "POST" || method == "DELETE" || method == "PATCH"; }

void set_cookie(CookieMap& cookies, const std::string& name, const std::string& value) {
  for (auto& [k, v] : cookies) {
    if (k == name) {
      v = value;
      return;
    }
  }
  cookies.emplace_back(name, value);
}

std::string cookie_value(const CookieMap& cookies, const std::string& name) {
  for (const auto& [k, v] : cookies) {
    if (k == name) return v;
  }
  return {};
}

// The reply's code as an int; -1 when it is not a number that fits (a cast would wrap or be
// undefined for such a value).
int reply_code_of(const Json& v) {
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (v.is_number_unsigned() ? v.get<std::uint64_t>() <= INT_MAX : n >= INT_MIN && n <= INT_MAX) {
      return static_cast<int>(n);
    }
    return -1;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    return d >= INT_MIN && d <= INT_MAX ? static_cast<int>(d) : -1;
  }
  if (v.is_string()) {
    try {
      return std::stoi(v.get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return -1;
}

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The checks of a reply that the byte form skips.
Json check_reply(const BiliAPIResponse& reply, bool jsonp, bool raw, bool ignore_code) {
  if (reply.code != 200) {
    NetworkException failure(reply.code, utils::fix_utf8(reply.raw));
    // The site's own page stays out of every line but this one, for whoever debugs.
    utils::log_failure_detail(failure.what(), utils::cp_cut(failure.body(), 500));
    throw failure;
  }
  if (auto length = reply.headers.find("content-length");
      length != reply.headers.end() && utils::strip(length->second) == "0") {
    return nullptr;
  }
  const std::string decoded = reply.utf8_text();
  std::string_view text = decoded;
  if (jsonp) {
    const auto first = text.find('{');
    const auto last = text.rfind('}');
    // Without braces the decoder reports the empty text as not JSON.
    text = first == std::string_view::npos || last == std::string_view::npos || last < first
               ? std::string_view{}
               : text.substr(first, last - first + 1);
  }
  Json body = Json::parse(text);
  if (raw) return body;
  const bool has_ok = body.is_object() && body.contains("OK");
  if (!ignore_code) {
    if (!has_ok) {
      if (!body.is_object() || !body.contains("code")) {
        throw ResponseCodeException(-1, "API 返回数据未含 code 字段", body);
      }
      // Only a number equal to 0 is success: not the text "0", not a code that wraps to 0.
      if (const Json& code = body["code"]; !code.is_number() || code != 0) {
        std::string msg = body.contains("msg")       ? json_value_text(body["msg"])
                          : body.contains("message") ? json_value_text(body["message"])
                                                     : "接口未返回错误信息";
        throw ResponseCodeException(reply_code_of(code), std::move(msg), body);
      }
    } else if (body["OK"] != 1) {
      throw ResponseCodeException(-1, "API 返回数据 OK 不为 1", body);
    }
  }
  if (has_ok) return body;
  if (!body.is_object()) return nullptr;
  if (body.contains("data") && !body["data"].is_null()) return body["data"];
  return body.value("result", Json());
}

std::mutex g_webid_mutex;
std::map<std::string, std::pair<std::string, std::int64_t>> g_webid_cache;

std::mutex g_entry_override_mutex;
std::map<std::string, Json, std::less<>> g_entry_overrides;  // "table group.entry" -> entry

std::string entry_key(std::string_view table, std::string_view entry) {
  return utils::ascii_lower(table) + " " + std::string(entry);
}

}  // namespace

const HeaderMap& HEADERS() {
  static const HeaderMap headers = {
      {"User-Agent",
       "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/131.0.0.0 Safari/537.36 Edg/131.0.0.0"},
      {"Referer", "https://www.bilibili.com"},
  };
  return headers;
}

void raise_for_statement(bool condition, const std::string& msg) {
  if (!condition) throw StatementException(msg);
}

Api::Api(std::string url_, std::string method_, Credential credential_)
    : url(std::move(url_)),
      method(upper(method_)),
      credential(std::move(credential_)),
      data_(std::make_unique<Json>(Json::object())),
      params_(std::make_unique<Json>(Json::object())) {}

Api::Api(const ApiEntry& entry, Credential credential_)
    : Api(entry.at("url").get<std::string>(), entry.at("method").get<std::string>(), std::move(credential_)) {
  comment = entry.value("comment", "");
  wbi = entry.value("wbi", false);
  wbi2 = entry.value("wbi2", false);
  verify = entry.value("verify", false);
  no_csrf = entry.value("no_csrf", false);
  json_body = entry.value("json_body", false);
  ignore_code = entry.value("ignore_code", false);
  sign = entry.value("sign", false);
  *data_ = emptied_keys(entry, "data");
  *params_ = emptied_keys(entry, "params");
  const Json file_keys = emptied_keys(entry, "files");
  for (const auto& [k, v] : file_keys.items()) files.emplace_back(k, BiliAPIFile{});
  const Json header_keys = emptied_keys(entry, "headers");
  for (const auto& [k, v] : header_keys.items()) headers.emplace_back(k, "");
}

Api::Api(const Api& other)
    : url(other.url),
      method(other.method),
      comment(other.comment),
      wbi(other.wbi),
      wbi2(other.wbi2),
      verify(other.verify),
      no_csrf(other.no_csrf),
      json_body(other.json_body),
      ignore_code(other.ignore_code),
      sign(other.sign),
      files(other.files),
      headers(other.headers),
      credential(other.credential),
      data_(std::make_unique<Json>(*other.data_)),
      params_(std::make_unique<Json>(*other.params_)) {}

Api::Api(Api&& other) noexcept = default;

Api& Api::operator=(const Api& other) {
  if (this != &other) *this = Api(other);
  return *this;
}

Api& Api::operator=(Api&& other) noexcept = default;

Api::~Api() = default;

Json& Api::data() { return *data_; }
const Json& Api::data() const { return *data_; }
Json& Api::params() { return *params_; }
const Json& Api::params() const { return *params_; }

Api& Api::update_data(Json value) {
  *data_ = value.is_object() ? std::move(value) : Json::object();
  return *this;
}
Api& Api::update_params(Json value) {
  *params_ = value.is_object() ? std::move(value) : Json::object();
  return *this;
}
Api& Api::update_files(FileMap value) {
  files = std::move(value);
  return *this;
}
Api& Api::update_headers(HeaderMap value) {
  headers = std::move(value);
  return *this;
}

awaitable<Json> Api::result() { co_return co_await send(Mode::payload); }
awaitable<Json> Api::request_raw() { co_return co_await send(Mode::raw); }
awaitable<std::string> Api::request_byte() {
  const Json body = co_await send(Mode::bytes);
  co_return body.get<std::string>();
}

Json Api::describe() const {
  Json file_list = Json::object();
  for (const auto& [name, f] : files) file_list[name] = {{"path", f.path}, {"mime_type", f.mime_type}};
  Json header_map = Json::object();
  for (const auto& [k, v] : headers) header_map[k] = v;
  return {{"url", url},         {"method", method},       {"comment", comment},     {"wbi", wbi},
          {"wbi2", wbi2},       {"verify", verify},       {"no_csrf", no_csrf},     {"json_body", json_body},
          {"ignore_code", ignore_code}, {"sign", sign},   {"data", *data_},         {"params", *params_},
          {"files", file_list}, {"headers", header_map},  {"credential", "<Credential>"}};
}

awaitable<Json> Api::send(Mode mode) {
  const int attempts = request_settings().get_wbi_retry_times();
  for (int i = 0; i < attempts; ++i) {
    if (i > 0) request_log().dispatch_event("ANTI_SPIDER", "反爬虫", {{"msg", "wbi 第 " + std::to_string(i) + " 次重试"}});
    try {
      co_return co_await attempt(mode);
    } catch (const ResponseCodeException& e) {
      if (e.code() != -403 || !wbi) throw;
      // A stale mixin key shows as -403: fetch it again, but only when another attempt follows.
      if (i + 1 < attempts) recalculate_wbi();
    }
  }
  throw WbiRetryTimesExceedException();
}

awaitable<Json> Api::attempt(Mode mode) {
  co_await pass_login_watch(credential.has_sessdata());
  request_log().dispatch_event("API_REQUEST", "Api 发起请求", describe());

  Json& params = *params_;
  Json& data = *data_;
  params = normalised(params);
  data = normalised(data);
  if (verify) credential.raise_for_no_sessdata();
  if (method != "GET" && !no_csrf) credential.raise_for_no_bili_jct();
  if (params.contains("jsonp") && params["jsonp"] == "jsonp") params["callback"] = "callback";
  if (wbi2) fill_dm_img(params);
  if (wbi) enc_wbi(params, co_await get_wbi_mixin_key(credential));
  if (!no_csrf && verify && writes_body(method)) {
    data["csrf"] = credential.bili_jct.value_or("");
    data["csrf_token"] = credential.bili_jct.value_or("");
  }

  // The device ids and the ticket only make the request look like a browser's: when they cannot be
  // had now, the request goes without them and the site's answer decides.
  using Pair = std::pair<std::string, std::string>;
  CookieMap cookies = credential.get_cookies();
  if ((cookie_value(cookies, "buvid3").empty() || cookie_value(cookies, "buvid4").empty()) &&
      request_settings().get_enable_auto_buvid()) {
    auto [b3, b4] = co_await utils::or_default(get_buvid(), Pair{});
    if (!b3.empty()) {
      set_cookie(cookies, "buvid3", b3);
      set_cookie(cookies, "buvid4", b4);
    }
  }
  set_cookie(cookies, "opus-goback", "1");
  if (request_settings().get_enable_bili_ticket()) {
    auto [ticket, expires] = co_await utils::or_default(get_bili_ticket(credential), Pair{});
    if (!ticket.empty()) {
      set_cookie(cookies, "bili_ticket", ticket);
      set_cookie(cookies, "bili_ticket_expires", expires);
    }
  }
  if (sign) enc_sign(writes_body(method) ? data : params);

  BiliRequest req;
  req.method = method;
  req.url = url;
  req.params = to_string_pairs(params);
  req.files = files;
  req.cookies = std::move(cookies);
  req.headers = headers.empty() ? HEADERS() : headers;
  if (json_body) {
    set_header(req.headers, "Content-Type", "application/json");
    req.data = to_json_ascii(data, false);
  } else if (!data.empty()) {
    req.data = to_string_pairs(data);
  }

  const BiliAPIResponse reply = co_await site_request(std::move(req), credential.proxy.value_or(""));
  if (mode == Mode::bytes) {
    request_log().dispatch_event("API_RESPONSE", "Api 获得响应", {{"result", reply.raw}});
    co_return Json(reply.raw);
  }
  Json value;
  int code = 0;
  std::exception_ptr refused;
  try {
    value = check_reply(reply, params.contains("callback"), mode == Mode::raw, ignore_code);
    if (mode == Mode::raw && value.is_object() && value.contains("code")) code = reply_code_of(value["code"]);
  } catch (const ResponseCodeException& e) {
    code = e.code();
    refused = std::current_exception();
  }
  if (code == -101) co_await note_login_refused(credential.get_cookies());
  if (refused) std::rethrow_exception(refused);
  request_log().dispatch_event("API_RESPONSE", "Api 获得响应", {{"result", value}});
  co_return value;
}

std::optional<std::pair<Json, InitialDataType>> parse_initial_state(std::string_view page, bool strict) {
  auto [pos, kind] = find_json(page);
  if (!kind) {
    if (strict) throw InitialStateException("未找到相关信息");
    return std::nullopt;
  }
  std::string text(utils::strip(page.substr(static_cast<std::size_t>(pos))));
  // A state written as the body of a quoted JSON.parse argument.
  if (text.starts_with("{\\\"")) text = utils::replace_all(text, "\\\"", "\"");
  // A state written percent-encoded (the user-space pages' render data): the encoded run ends
  // where the page's markup or script goes on.
  if (!text.starts_with("{")) text = percent_decode(text.substr(0, text.find_first_of("<; \t\r\n")));
  Json value;
  try {
    std::istringstream in(text);
    in >> value;  // stream extraction reads the first value and leaves what follows
  } catch (const nlohmann::json::exception&) {
    throw InitialStateException("信息解析错误");
  }
  return std::make_pair(std::move(value), *kind);
}

awaitable<std::optional<std::pair<Json, InitialDataType>>> get_initial_state(std::string url, Credential credential,
                                                                             bool strict) {
  Api api(std::move(url), "GET", std::move(credential));
  api.comment = "[获取初始化信息]";
  const std::string page = co_await api.request_byte();
  if (!utils::is_valid_utf8(page)) throw std::runtime_error("page is not valid UTF-8");
  co_return parse_initial_state(page, strict);
}

awaitable<std::optional<std::string>> get_webid(std::string url, Credential credential) {
  {
    std::lock_guard lock(g_webid_mutex);
    if (auto it = g_webid_cache.find(url); it != g_webid_cache.end() && it->second.second > unix_seconds_now()) {
      co_return it->second.first;
    }
  }
  auto state = co_await get_initial_state(url, std::move(credential), false);
  if (!state) co_return std::nullopt;
  const std::string access_id = state->first.at("access_id").get<std::string>();
  const Json payload = decode_jwt_payload(access_id);
  const std::int64_t expiry = payload.at("iat").get<std::int64_t>() + payload.at("ttl").get<std::int64_t>();
  {
    std::lock_guard lock(g_webid_mutex);
    g_webid_cache[url] = {access_id, expiry};
  }
  co_return access_id;
}

awaitable<std::optional<std::string>> get_user_dynamic_render_data(std::int64_t uid, Credential credential) {
  co_return co_await get_webid("https://space.bilibili.com/" + std::to_string(uid) + "/dynamic",
                               std::move(credential));
}

void check_credential(const Credential& credential, CredentialCheck check) {
  if (check == CredentialCheck::none) return;
  credential.raise_for_no_sessdata();
  if (check == CredentialCheck::sessdata_then_bili_jct) credential.raise_for_no_bili_jct();
}

Api entry_api(std::string_view table, std::string_view entry, Credential credential) {
  Json value;
  {
    std::lock_guard lock(g_entry_override_mutex);
    if (auto it = g_entry_overrides.find(entry_key(table, entry)); it != g_entry_overrides.end()) value = it->second;
  }
  if (value.is_null()) {
    std::vector<std::string> keys;
    for (std::size_t start = 0;;) {
      const auto dot = entry.find('.', start);
      keys.emplace_back(entry.substr(start, dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    value = get_api(table, keys);  // a table without a file gives the empty map: no URL either
  }
  if (value.value("url", "").empty()) {
    throw ApiException("接口 " + std::string(table) + " " + std::string(entry) + " 没有已知的 URL，无法发送请求");
  }
  return Api(value, std::move(credential));
}

awaitable<Json> call_entry(std::string table, std::string entry, Json params, Json data, Credential credential,
                           CredentialCheck check) {
  check_credential(credential, check);
  Api api = entry_api(table, entry, std::move(credential));
  api.update_params(std::move(params)).update_data(std::move(data));
  co_return co_await api.result();
}

namespace detail {

void reset_webid_cache_for_tests() {
  std::lock_guard lock(g_webid_mutex);
  g_webid_cache.clear();
}

void override_api_entry_for_tests(std::string_view table, std::string_view entry, Json value) {
  std::lock_guard lock(g_entry_override_mutex);
  g_entry_overrides[entry_key(table, entry)] = std::move(value);
}

void reset_api_entry_overrides_for_tests() {
  std::lock_guard lock(g_entry_override_mutex);
  g_entry_overrides.clear();
}

}  // namespace detail

}  // namespace mirawen::vidkit
