#include "api/client.hpp"
#include "utils/json_access.hpp"
#include "utils/net_failure.hpp"
#include "utils/truthy.hpp"

#include "api/auth.hpp"
#include "api/throttle.hpp"
#include "core/user_data.hpp"
#include "utils/async.hpp"
#include "utils/clock.hpp"
#include "utils/display.hpp"
#include "utils/helpers.hpp"
#include "utils/regex.hpp"
#include "utils/storage.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"
#include "vidkit/comment.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/homepage.hpp"
#include "vidkit/search.hpp"
#include "vidkit/user.hpp"
#include "vidkit/utils/BytesReader.hpp"
#include "vidkit/utils/hosts.hpp"
#include "vidkit/utils/login_watch.hpp"
#include "vidkit/utils/utils.hpp"
#include "vidkit/video.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <cstdio>

namespace mirawen::api {
namespace {

using utils::member;

namespace fs = std::filesystem;

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Safari/537.36";
constexpr double kTimeout = 20.0;
constexpr double kConnectTimeout = 10.0;
constexpr double kKeyLifetime = 3600.0;
constexpr double kMetaLifetime = 300.0;
constexpr std::size_t kMetaCacheSize = 50;
constexpr double kFeedLifetime = 300.0;
constexpr auto kFeedCap = std::chrono::seconds(12);
constexpr int kSegments = 6;
constexpr std::string_view kClosedSegment("\x10\x01", 2);

// Unix seconds on the stores' clock (which tests can fix).
double now_seconds() { return std::chrono::duration<double>(utils::now().time_since_epoch()).count(); }
std::int64_t now_whole() { return static_cast<std::int64_t>(std::floor(now_seconds())); }

// 2^(n+1) x U(2.0, 3.5): the back-off after a rate-limit answer.
double backoff(int n) { return std::pow(2.0, n + 1) * utils::random_uniform(2.0, 3.5); }

bool is_rate_limit(std::string_view error) {
  return error.find("-799") != std::string_view::npos || error.find("请求过于频繁") != std::string_view::npos;
}

bool is_transient_network_error(std::string_view error) {
  static constexpr std::array<std::string_view, 11> kMarkers = {
      "resolving timed out", "temporary failure in name resolution", "name or service not known", "getaddrinfo",
      "curl: (28)",          "readtimeout",                          "connecttimeout",            "connect timeout",
      "network is unreachable", "connection reset",                  "connection aborted"};
  const std::string lower = utils::ascii_lower(error);
  return std::any_of(kMarkers.begin(), kMarkers.end(),
                     [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

std::string form_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return vidkit::json_value_text(v);
}

// A whole number from a number or a decimal text.
std::optional<std::int64_t> as_int(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) return out;
  }
  return std::nullopt;
}

std::int64_t int_of(const Json& v) { return as_int(v).value_or(0); }

bool is_code_zero(const Json& reply) {
  const Json& code = member(reply, "code");
  return code.is_number() && code.get<double>() == 0;
}

std::string cookie_value(const vidkit::CookieMap& cookies, std::string_view name) {
  for (const auto& [k, v] : cookies) {
    if (k == name) return v;
  }
  return "";
}

std::string video_page(std::string_view bvid) { return std::string(vidkit::MAIN_HOST) + "/video/" + std::string(bvid); }

// A BV id: "BV" and ten letters or digits. Anything else would change the hand-built query.
bool is_bvid(std::string_view bvid) {
  static const utils::Regex re("BV[0-9A-Za-z]{10}");
  return re.full_match(bvid).has_value();
}

bool is_valid_buvid3(const Json& value) {
  static const utils::Regex re("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}infoc");
  return value.is_string() && re.full_match(value.get_ref<const std::string&>()).has_value();
}

// Whether a failed follow means the account already follows the uploader.
bool already_following(const std::exception& e) {
  if (const auto* rc = dynamic_cast<const vidkit::ResponseCodeException*>(&e)) {
    if (rc->code() == 22014 || rc->code() == -22014) return true;
    if (rc->raw() && int_of(member(*rc->raw(), "code")) == 22014) return true;
  }
  if (const auto* ne = dynamic_cast<const vidkit::NetworkException*>(&e)) {
    if (ne->status() == 22014 || ne->status() == -22014) return true;
  }
  const std::string text = e.what();
  for (std::string_view marker : {"22014", "已经关注", "无法重复关注"}) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

std::string seconds_text(double seconds) { return std::to_string(static_cast<std::int64_t>(seconds)); }

}  // namespace

// ---- the shared HTTP client ----------------------------------------------------------------------

namespace {

vidkit::HttpRequest direct_request(std::string method, const std::string& url, DirectRequestOptions options) {
  vidkit::HttpRequest r;
  r.method = std::move(method);
  r.headers = {{"User-Agent", std::string(kUserAgent)}};
  for (auto& [name, value] : options.headers) {
    auto same = std::find_if(r.headers.begin(), r.headers.end(), [&](const auto& h) {
      return utils::ascii_lower(h.first) == utils::ascii_lower(name);
    });
    if (same != r.headers.end()) {
      same->second = std::move(value);
    } else {
      r.headers.emplace_back(std::move(name), std::move(value));
    }
  }
  // The account's cookies go to the site's own hosts only.
  if (!options.cookies.empty() && vidkit::is_site_url(url)) {
    std::string header;
    for (const auto& [k, v] : options.cookies) header += (header.empty() ? "" : "; ") + k + "=" + v;
    r.headers.emplace_back("Cookie", header);
  }
  r.url = vidkit::apply_host_map(url);
  r.timeout = kTimeout;
  r.connect_timeout = kConnectTimeout;
  r.http2 = true;
  return r;
}

// Sends the request past the login watch: one that carries the login waits while the watch says
// so, and a reply refusing it for want of a login has the login checked.
awaitable<vidkit::HttpResponse> watched(std::string url, vidkit::HttpRequest request, vidkit::CookieMap cookies) {
  const bool login = !cookie_value(cookies, "SESSDATA").empty() && vidkit::is_site_url(url);
  co_await vidkit::pass_login_watch(login);
  vidkit::HttpResponse response = co_await vidkit::http_request(std::move(request));
  if (login && response.body.find("-101") != std::string::npos) {
    const Json reply = Json::parse(response.body, nullptr, false);
    if (reply.is_object() && reply.value("code", Json()) == -101) co_await vidkit::note_login_refused(cookies);
  }
  co_return response;
}

}  // namespace

std::string with_direct_query(std::string_view base, const Json& params) {
  std::string query;
  if (params.is_object()) {
    for (const auto& [k, v] : params.items()) {
      const std::string value = v.is_boolean() ? (v.get<bool>() ? "true" : "false") : vidkit::json_value_text(v);
      query += (query.empty() ? "" : "&") + vidkit::quote(k) + "=" + vidkit::quote(value);
    }
  }
  return std::string(base) + (query.empty() ? "" : "?" + query);
}

awaitable<vidkit::HttpResponse> BiliHttpClient::get(std::string url, DirectRequestOptions options) const {
  co_return co_await watched(url, direct_request("GET", url, options), options.cookies);
}

awaitable<vidkit::HttpResponse> BiliHttpClient::post_form(std::string url, const Json& form,
                                                          DirectRequestOptions options) const {
  auto r = direct_request("POST", url, options);
  r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  r.body = vidkit::to_form_urlencoded(form);
  co_return co_await watched(url, std::move(r), options.cookies);
}

// ---- the client ------------------------------------------------------------------------------------

BiliClient::BiliClient() = default;
BiliClient::~BiliClient() = default;

BiliHttpClient& BiliClient::_get_http_client() {
  if (!http_) http_.emplace();
  return *http_;
}

void BiliClient::close() { http_.reset(); }

std::optional<vidkit::Credential> BiliClient::_load_credential() {
  const fs::path path = core::COOKIE_FILE();
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    utils::log("Cookie文件不存在，需要登录", "LOGIN");
    return std::nullopt;
  }
  std::optional<Json> stored = api::load_cookie_file();
  if (!stored) return std::nullopt;
  try {
    Json& cookies = *stored;
    // A missing SESSDATA counts as empty; one that is not text cannot be a login. A rejected file
    // is left exactly as it is: the user logs in again, and nothing is written into it before.
    const Json& sessdata = member(cookies, "SESSDATA");
    const std::string session = sessdata.is_string() ? sessdata.get<std::string>() : std::string();
    if ((cookies.contains("SESSDATA") && !sessdata.is_string()) || utils::cp_len(session) < 10) {
      utils::log("SESSDATA格式错误，需要重新登录", "ERROR");
      return std::nullopt;
    }

    const Json buvid3 = member(cookies, "buvid3");
    if (!is_valid_buvid3(buvid3)) {
      if (utils::truthy(buvid3)) {
        utils::log("检测到畸形 buvid3（" + utils::cp_cut(form_text(buvid3), 20) + "...），重新生成...", "WARN");
      } else {
        utils::log("自动补全 buvid3...", "WARN");
      }
      const std::string fresh = vidkit::buvid3_uuid() + "infoc";
      cookies["buvid3"] = fresh;
      try {
        utils::atomic_write_file(path, utils::dump_json(cookies, 2), true);
        utils::log("buvid3 已写入 cookie 文件: " + fresh, "SUCCESS");
      } catch (const std::exception& e) {
        utils::log(std::string("[WARN] buvid3写入失败: ") + utils::failure_words(e), "WARN");
      }
    }

    raw_cookies.clear();
    for (const auto& [name, value] : cookies.items()) {
      if (value.is_null() || value.is_object() || value.is_array()) continue;
      raw_cookies.emplace_back(name, form_text(value));
    }

    auto optional_text = [&](std::string_view key) -> std::optional<std::string> {
      const Json& v = member(cookies, key);
      if (v.is_null()) return std::nullopt;
      return form_text(v);
    };
    vidkit::Credential made(vidkit::CredentialFields{.sessdata = session,
                                                     .bili_jct = optional_text("bili_jct"),
                                                     .buvid3 = optional_text("buvid3"),
                                                     .dedeuserid = optional_text("DedeUserID")});
    credential = made;
    uid = as_int(member(cookies, "DedeUserID"));
    return made;
  } catch (const std::exception& e) {
    utils::log(std::string("读取Cookie失败: ") + utils::failure_words(e), "ERROR");
    return std::nullopt;
  }
}

awaitable<utils::Outcome> BiliClient::init_user_info() {
  if (!credential) {
    utils::log("凭据无效，无法初始化用户信息", "ERROR");
    co_return utils::Outcome::failed();
  }
  co_await utils::async_sleep(utils::random_uniform(3.0, 5.0));
  bool warned = false;
  for (int n = 0; n < 5; ++n) {
    co_await _bili_throttle();
    utils::log("正在验证账号有效性...", "LOGIN");
    std::string error;
    try {
      const Json info = co_await vidkit::user::get_self_info(*credential);
      uid = int_of(member(info, "mid"));
      utils::log("登录成功: " + form_text(member(info, "name")) + " (UID: " + std::to_string(*uid) + ")", "SUCCESS");
      co_return utils::Outcome::done();
    } catch (const std::exception& e) {
      error = e.what();
    }
    co_await utils::throw_if_caller_cancelled();
    if (is_rate_limit(error) && n < 4) {
      _bili_trigger_cooldown();
      if (!warned) utils::log("[WARN] 登录验证触发-799，全局冷却已启动，静默重试...", "WARN");
      warned = true;
      co_await utils::async_sleep(backoff(n));
      continue;
    }
    utils::log("登录验证失败: " + error, "ERROR");
    co_return utils::Outcome::failed();
  }
  co_return utils::Outcome::failed();
}

awaitable<Json> BiliClient::get_recommendations() {
  bool warned = false;
  for (int n = 0; n < 5; ++n) {
    co_await _bili_throttle();
    std::string error;
    bool transient = false;
    try {
      auto data = co_await utils::with_timeout(vidkit::homepage::get_videos(credential.value_or(vidkit::Credential{})),
                                               kFeedCap);
      if (!data) {
        transient = true;
        error = "推荐流请求超时 (12s)";
      } else {
        Json kept = Json::array();
        const Json& items = member(*data, "item");
        if (items.is_array()) {
          for (const auto& item : items) {
            if (item.is_object() && item.contains("bvid")) kept.push_back(item);
          }
        }
        if (!kept.empty()) {
          feed_cache_ = std::make_unique<Json>(kept);
          feed_cache_ts_ = now_seconds();
        }
        co_return kept;
      }
    } catch (const std::exception& e) {
      error = e.what();
      transient = is_transient_network_error(error);
    }
    co_await utils::throw_if_caller_cancelled();
    if (is_rate_limit(error) && n < 4) {
      _bili_trigger_cooldown();
      if (!warned) utils::log("[WARN] 推荐流触发-799，全局冷却已启动，静默重试...", "WARN");
      warned = true;
      co_await utils::async_sleep(backoff(n));
      continue;
    }
    if (transient) {
      if (n < 2) {
        const int wait = 1 << n;
        utils::log("[WARN] 推荐流网络异常，" + std::to_string(wait) + "s 后重试 (" + std::to_string(n + 1) + "/3): " +
                       utils::cp_cut(error, 80),
                   "WARN");
        co_await utils::async_sleep(wait);
        continue;
      }
      const double age = now_seconds() - feed_cache_ts_;
      if (feed_cache_ && age < kFeedLifetime) {
        utils::log("[WARN] 推荐流网络暂不可用，使用 " + seconds_text(age) + "s 前缓存的 " +
                       std::to_string(feed_cache_->size()) + " 条推荐",
                   "WARN");
        co_return *feed_cache_;
      }
      utils::log("[WARN] 推荐流网络暂不可用，稍后会自动重试，不影响当前视频分析", "WARN");
      co_return Json::array();
    }
    utils::log("获取推荐失败: " + error, "ERROR");
    co_return Json::array();
  }
  co_return Json::array();
}

awaitable<Json> BiliClient::get_hot_comments(std::int64_t aid, int limit) {
  bool warned = false;
  for (int n = 0; n < 4; ++n) {
    co_await _bili_throttle();
    std::string error;
    try {
      const Json data = co_await vidkit::comment::get_comments(aid, vidkit::comment::CommentResourceType::VIDEO, 1,
                                                               vidkit::comment::OrderType::LIKE,
                                                               credential.value_or(vidkit::Credential{}));
      const Json& replies = member(data, "replies");
      if (!replies.is_array()) {
        utils::log("评论区无数据 (aid=" + std::to_string(aid) + ", 可能评论功能已关闭或API返回空)", "INFO");
        co_return Json::array();
      }
      Json out = Json::array();
      for (const auto& r : replies) {
        if (static_cast<int>(out.size()) >= limit) break;
        out.push_back(r);
      }
      co_return out;
    } catch (const std::exception& e) {
      error = e.what();
    }
    co_await utils::throw_if_caller_cancelled();
    if (is_rate_limit(error) && n < 3) {
      _bili_trigger_cooldown();
      const double wait = 15 + 20 * n + utils::random_uniform(0, 10);
      if (!warned) utils::log("[WARN] 热门评论触发-799，全局冷却已启动，" + seconds_text(wait) + "s后重试…", "WARN");
      warned = true;
      co_await utils::async_sleep(wait);
      continue;
    }
    if (error.find("12002") != std::string::npos) {
      utils::log("评论区已关闭 (aid=" + std::to_string(aid) + ", 错误码12002)", "INFO");
    } else {
      utils::log("获取评论失败 (aid=" + std::to_string(aid) + "): " + utils::_mask_urls(utils::cp_cut(error, 120)),
                 "ERROR");
    }
    co_return Json::array();
  }
  co_return Json::array();
}

awaitable<BiliActionResult> BiliClient::report_history(std::string bvid, int played_time) {
  // The id goes into the address unencoded, so anything but a BV id could add parameters.
  if (!is_bvid(bvid)) co_return BiliActionResult{-1, "无效的BV号: " + bvid};
  co_await _bili_throttle();
  auto& http = _get_http_client();
  const DirectRequestOptions options{{{"User-Agent", std::string(kUserAgent)},
                                      {"Referer", video_page(bvid)},
                                      {"Origin", std::string(vidkit::MAIN_HOST)}},
                                     raw_cookies};
  const std::string heartbeat = std::string(vidkit::API_HOST) + "/x/click-interface/web/heartbeat";
  for (int n = 0; n < 5; ++n) {
    std::string error;
    try {
      const Json signed_params = _wbi_sign(Json{{"bvid", bvid}});
      std::string query = "bvid=" + bvid;
      for (const char* key : {"wts", "w_rid"}) {
        if (signed_params.contains(key)) query += std::string("&") + key + "=" + form_text(signed_params[key]);
      }
      const auto look = co_await http.get(std::string(vidkit::API_HOST) + "/x/web-interface/view?" + query, options);
      const Json reply = Json::parse(look.body);
      const std::string shown = reply.dump(-1, ' ', false, Json::error_handler_t::replace);
      if (!is_code_zero(reply)) {
        if (shown.find("-799") != std::string::npos && n < 4) {
          _bili_trigger_cooldown();
          co_await utils::async_sleep(backoff(n));
          continue;
        }
        co_return BiliActionResult{-1, "无法获取视频信息: " + shown};
      }
      const Json& data = member(reply, "data");
      if (!data.is_object()) {
        utils::log("视频信息返回异常: " + bvid, "ERROR");
        co_return BiliActionResult{-1, "视频信息data为空: " + shown};
      }
      const std::int64_t aid = int_of(member(data, "aid"));
      const std::int64_t cid = int_of(member(data, "cid"));
      if (aid == 0 || cid == 0) co_return BiliActionResult{-1, "无法获取aid/cid: " + shown};

      const std::string mid = uid ? std::to_string(*uid) : "";
      const std::string csrf = cookie_value(raw_cookies, "bili_jct");
      auto beat = [&](int played, std::int64_t start_ts, int play_type) {
        return Json{{"aid", aid},          {"cid", cid},     {"bvid", bvid},    {"mid", mid},
                    {"played_time", played}, {"realtime", played}, {"start_ts", start_ts}, {"type", 3},
                    {"dt", 2},             {"play_type", play_type}, {"csrf", csrf}};
      };
      co_await http.post_form(heartbeat, beat(0, now_whole(), 1), options);
      const auto last = co_await http.post_form(heartbeat, beat(played_time, now_whole() - played_time, 0), options);
      const Json final_reply = Json::parse(last.body);
      if (is_code_zero(final_reply)) co_return BiliActionResult{0, "链路完整上报成功"};
      const std::string final_shown = final_reply.dump(-1, ' ', false, Json::error_handler_t::replace);
      if (final_shown.find("-799") != std::string::npos && n < 4) {
        co_await utils::async_sleep(backoff(n));
        continue;
      }
      co_return BiliActionResult{-1, "上报失败: " + final_shown};
    } catch (const std::exception& e) {
      error = e.what();
    }
    co_await utils::throw_if_caller_cancelled();
    if (n == 4) co_return BiliActionResult{-1, "上报异常: " + error};
    if (is_rate_limit(error)) co_await utils::async_sleep(backoff(n));
  }
  co_return BiliActionResult{-1, "上报失败"};
}

awaitable<BiliActionResult> BiliClient::follow_up(std::int64_t target) {
  co_await _bili_throttle();
  const std::string who = std::to_string(target);
  vidkit::user::User user(target, credential.value_or(vidkit::Credential{}));
  std::optional<BiliActionResult> refused;
  try {
    co_await user.modify_relation(vidkit::user::RelationType::SUBSCRIBE);
  } catch (const std::exception& e) {
    refused = already_following(e) ? BiliActionResult{22014, "已关注(无需重复)"}
                                   : BiliActionResult{-1, "关注失败: " + utils::failure_words(e)};
  }
  co_await utils::throw_if_caller_cancelled();
  if (refused) co_return *refused;

  std::string check_error;
  std::int64_t attribute = 0;
  try {
    const Json relation = co_await user.get_relation();
    attribute = int_of(member(relation, "attribute"));
  } catch (const std::exception& e) {
    check_error = e.what();
  }
  co_await utils::throw_if_caller_cancelled();
  if (!check_error.empty()) co_return BiliActionResult{0, "已关注 UID:" + who + "（验证跳过: " + check_error + "）"};
  if (attribute == 1 || attribute == 2) co_return BiliActionResult{0, "已关注 UID:" + who};
  co_return BiliActionResult{
      -1, "关注接口已调用但未生效(attribute=" + std::to_string(attribute) + "，可能被风控)，UID:" + who};
}

awaitable<BiliActionResult> BiliClient::unfollow_up(std::int64_t target) {
  co_await _bili_throttle();
  std::string error;
  try {
    vidkit::user::User user(target, credential.value_or(vidkit::Credential{}));
    co_await user.modify_relation(vidkit::user::RelationType::UNSUBSCRIBE);
    co_return BiliActionResult{0, "已取关 UID:" + std::to_string(target)};
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_await utils::throw_if_caller_cancelled();
  co_return BiliActionResult{-1, "取关失败: " + error};
}

awaitable<UpInfoRecord> BiliClient::get_up_info(std::int64_t target) {
  co_await _bili_throttle();
  UpInfoRecord out;
  out.uid = target;
  std::string error;
  try {
    vidkit::user::User user(target, credential.value_or(vidkit::Credential{}));
    const Json card = co_await user.get_user_info();
    co_await utils::async_sleep(utils::random_uniform(3.0, 6.0));
    const Json counts = co_await user.get_relation_info();
    out.name = form_text(member(card, "name"));
    out.sign = form_text(member(card, "sign"));
    out.level = int_of(member(card, "level"));
    out.follower = int_of(member(counts, "follower"));
    const std::int64_t videos = int_of(member(card, "videos"));
    out.video_count = videos != 0 ? videos : int_of(member(counts, "video_count"));
    co_return out;
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_await utils::throw_if_caller_cancelled();
  UpInfoRecord failed;
  failed.uid = target;
  failed.error = error;
  co_return failed;
}

awaitable<std::vector<UpVideoItem>> BiliClient::get_up_videos(std::int64_t target, int limit) {
  co_await _bili_throttle();
  std::vector<UpVideoItem> out;
  try {
    vidkit::user::User user(target, credential.value_or(vidkit::Credential{}));
    const Json data = co_await user.get_videos(0, 1, limit);
    Json list = member(member(data, "list"), "vlist");
    if (!list.is_array()) list = member(data, "videos");
    if (list.is_array()) {
      for (const auto& v : list) {
        if (static_cast<int>(out.size()) >= limit) break;
        out.push_back(UpVideoItem{.title = form_text(member(v, "title")),
                                  .bvid = form_text(member(v, "bvid")),
                                  .aid = int_of(member(v, "aid")),
                                  .play = int_of(member(v, "play")),
                                  .created = int_of(member(v, "created")),
                                  .description = utils::cp_cut(form_text(member(v, "description")), 160),
                                  .pic = form_text(member(v, "pic"))});
      }
    }
    co_return out;
  } catch (const std::exception&) {
  }
  co_await utils::throw_if_caller_cancelled();
  co_return std::vector<UpVideoItem>{};
}

awaitable<std::vector<VideoSearchItem>> BiliClient::search_bilibili(std::string query, int limit) {
  static const utils::Regex markup("<.*?>", utils::Regex::kDotAll);
  co_await _bili_throttle();
  std::string error;
  try {
    const Json data = co_await vidkit::search::search_by_type(
        query, vidkit::search::TypedSearch{.search_type = vidkit::search::SearchObjectType::VIDEO, .page = 1});
    Json hits = member(data, "result");
    if (!hits.is_array()) hits = member(member(data, "data"), "result");
    std::vector<VideoSearchItem> out;
    if (hits.is_array()) {
      for (const auto& h : hits) {
        if (static_cast<int>(out.size()) >= limit) break;
        if (!h.is_object()) continue;
        VideoSearchItem item;
        item.title = markup.replace(form_text(member(h, "title")), "");
        if (const Json& b = member(h, "bvid"); !b.is_null()) item.bvid = form_text(b);
        item.author = utils::truthy(member(h, "author")) ? form_text(member(h, "author")) : form_text(member(h, "uname"));
        item.mid = utils::truthy(member(h, "mid")) ? int_of(member(h, "mid")) : int_of(member(h, "author_mid"));
        item.tag = form_text(member(h, "tag"));
        item.type_name = form_text(member(h, "typename"));
        item.play = int_of(member(h, "play"));
        item.duration = form_text(member(h, "duration"));
        item.description = utils::cp_cut(form_text(member(h, "description")), 160);
        item.pic = form_text(member(h, "pic"));
        item.aid = utils::truthy(member(h, "aid")) ? int_of(member(h, "aid")) : int_of(member(h, "id"));
        out.push_back(std::move(item));
      }
    }
    co_return out;
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_await utils::throw_if_caller_cancelled();
  utils::log("搜索B站视频失败: " + error, "WARN");
  co_return std::vector<VideoSearchItem>{};
}

// ---- signed requests and video meta ------------------------------------------------------------

Json BiliClient::_wbi_sign(const Json& params) const {
  if (!_wbi_keys) return params.is_object() ? params : Json::object();
  return direct_wbi_sign(params, _wbi_keys->img_key, _wbi_keys->sub_key, now_whole());
}

awaitable<utils::Outcome> BiliClient::_refresh_wbi_keys() {
  std::string error;
  try {
    const auto res = co_await _get_http_client().get(std::string(vidkit::API_HOST) + "/x/web-interface/nav",
                                                     DirectRequestOptions{{}, raw_cookies});
    if (auto keys = parse_direct_wbi_keys(Json::parse(res.body))) {
      _wbi_keys = std::move(*keys);
      _wbi_keys_ts = now_seconds();
      co_return utils::Outcome::done();
    }
    co_return utils::Outcome::failed("导航接口未给出 WBI 密钥");
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_await utils::throw_if_caller_cancelled();
  utils::log("WBI 密钥刷新失败: " + error, "WARN");
  co_return utils::Outcome::failed(error);
}

awaitable<vidkit::HttpResponse> BiliClient::_wbi_get(std::string url, const Json& params, DirectRequestOptions options) {
  if (!_wbi_keys || now_seconds() - _wbi_keys_ts > kKeyLifetime) {
    // A failed refresh is logged; the request goes out with the keys held (or unsigned) and the
    // site's answer says whether it was accepted.
    (void)co_await _refresh_wbi_keys();
  }
  const Json signed_params = _wbi_sign(params);
  co_return co_await _get_http_client().get(with_direct_query(url, signed_params), std::move(options));
}

awaitable<VideoMeta> BiliClient::_get_video_meta(std::string bvid) {
  if (auto it = _video_meta_cache.find(bvid); it != _video_meta_cache.end()) {
    if (now_seconds() - it->second.second < kMetaLifetime) co_return it->second.first;
    _video_meta_cache.erase(it);
  }
  std::string error;
  try {
    const auto res = co_await _wbi_get(std::string(vidkit::API_HOST) + "/x/web-interface/view", Json{{"bvid", bvid}},
                                       DirectRequestOptions{{{"Referer", video_page(bvid)}}, raw_cookies});
    const Json reply = Json::parse(res.body);
    if (!is_code_zero(reply)) co_return VideoMeta{};
    const Json& data = member(reply, "data");
    const VideoMeta meta{int_of(member(data, "cid")), int_of(member(data, "aid"))};
    if (!meta.empty()) {
      _video_meta_cache[bvid] = {meta, now_seconds()};
      if (_video_meta_cache.size() > kMetaCacheSize) {
        auto oldest = std::min_element(_video_meta_cache.begin(), _video_meta_cache.end(),
                                       [](const auto& a, const auto& b) { return a.second.second < b.second.second; });
        _video_meta_cache.erase(oldest);
      }
    }
    co_return meta;
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_await utils::throw_if_caller_cancelled();
  utils::log("获取视频元数据失败: " + error, "WARN");
  co_return VideoMeta{};
}

// ---- bullet comments -------------------------------------------------------------------------------

namespace {

// Skips one field's value by its wire type; false for a wire type that cannot be skipped.
bool skip_field(vidkit::BytesReader& reader, std::uint64_t wire_type) {
  switch (wire_type) {
    case 0: reader.varint(); return true;
    case 1: reader.ufixed64(); return true;
    case 2: reader.bytes_string(); return true;
    case 5: reader.ufixed32(); return true;
    default: return false;
  }
}

DanmakuRecord parse_element(std::string bytes) {
  DanmakuRecord d;
  vidkit::BytesReader reader(std::move(bytes));
  bool has_id_str = false;
  try {
    while (!reader.has_end()) {
      const std::uint64_t key = reader.varint();
      const std::uint64_t field = key >> 3;
      const std::uint64_t wire = key & 7;
      if (field < 1 || field > 13) break;
      const bool varint = wire == 0;
      const bool bytes_field = wire == 2;
      if (field == 1 && varint) {
        d.id = static_cast<std::int64_t>(reader.varint());
      } else if (field == 2 && varint) {
        d.dm_time = static_cast<double>(reader.varint()) / 1000.0;
      } else if (field == 3 && varint) {
        d.mode = static_cast<std::int64_t>(reader.varint());
        if (d.mode == 0) d.mode = 1;
      } else if (field == 4 && varint) {
        d.font_size = static_cast<std::int64_t>(reader.varint());
        if (d.font_size == 0) d.font_size = 25;
      } else if (field == 5 && varint) {
        const std::uint64_t color = reader.varint();
        char hex[17];
        std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(color));
        d.color = color == 0 ? "ffffff" : hex;
      } else if (field == 6 && bytes_field) {
        d.uid_crc32 = utils::fix_utf8(reader.bytes_string());
      } else if (field == 7 && bytes_field) {
        d.text = utils::fix_utf8(reader.bytes_string());
      } else if (field == 8 && varint) {
        d.send_time = static_cast<std::int64_t>(reader.varint());
      } else if (field == 11 && varint) {
        d.pool = static_cast<std::int64_t>(reader.varint());
      } else if (field == 12 && bytes_field) {
        d.id_str = utils::fix_utf8(reader.bytes_string());
        has_id_str = true;
      } else if (!skip_field(reader, wire)) {
        break;
      }
    }
  } catch (const vidkit::BytesReaderError&) {
    // A field cut short ends the element with what was read.
  }
  if (!has_id_str && d.id) d.id_str = std::to_string(*d.id);
  return d;
}

}  // namespace

std::vector<DanmakuRecord> BiliClient::_parse_dm_seg(std::string_view body) {
  std::vector<DanmakuRecord> out;
  vidkit::BytesReader reader{std::string(body)};
  try {
    while (!reader.has_end()) {
      const std::uint64_t key = reader.varint();
      const std::uint64_t field = key >> 3;
      const std::uint64_t wire = key & 7;
      if (field == 1 && wire == 2) {
        out.push_back(parse_element(reader.bytes_string()));
      } else if (!skip_field(reader, wire)) {
        break;
      }
    }
  } catch (const vidkit::BytesReaderError&) {
    // Reading past the end keeps what was collected.
  }
  return out;
}

awaitable<std::pair<std::int64_t, std::vector<DanmakuRecord>>> BiliClient::get_danmakus(std::string bvid, int limit) {
  using Result = std::pair<std::int64_t, std::vector<DanmakuRecord>>;
  co_await _bili_throttle();
  std::string error;
  try {
    const VideoMeta meta = co_await _get_video_meta(bvid);
    if (meta.cid == 0) {
      utils::log("获取弹幕失败：未找到视频cid", "WARN");
      co_return Result{0, {}};
    }
    std::vector<DanmakuRecord> all;
    for (int index = 1; index <= kSegments; ++index) {
      Json params{{"oid", meta.cid}, {"type", 1}, {"segment_index", index}};
      if (_wbi_keys && now_seconds() - _wbi_keys_ts < kKeyLifetime) params = _wbi_sign(params);
      const auto res = co_await _get_http_client().get(
          with_direct_query(std::string(vidkit::API_HOST) + "/x/v2/dm/web/seg.so", params),
          DirectRequestOptions{{{"Referer", std::string(vidkit::MAIN_HOST) + "/"}}, raw_cookies});
      if (res.body == kClosedSegment) {
        if (index == 1) {
          utils::log("弹幕已关闭", "WARN");
          co_return Result{meta.cid, {}};
        }
        break;
      }
      auto records = _parse_dm_seg(res.body);
      if (records.empty()) break;
      std::move(records.begin(), records.end(), std::back_inserter(all));
      if (index < kSegments) co_await utils::async_sleep(utils::random_uniform(0.5, 1.5));
    }
    for (std::size_t i = all.size(); i > 1; --i) std::swap(all[i - 1], all[utils::random_index(i)]);
    if (limit >= 0 && all.size() > static_cast<std::size_t>(limit)) all.resize(static_cast<std::size_t>(limit));
    co_return Result{meta.cid, std::move(all)};
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_await utils::throw_if_caller_cancelled();
  utils::log("获取弹幕异常: " + error, "WARN");
  co_return Result{0, {}};
}

awaitable<BiliActionResult> BiliClient::like_danmaku(std::string dmid, std::int64_t cid, std::string bvid) {
  co_await _bili_throttle();
  if (!credential) credential = _load_credential();
  const std::string success = "弹幕 " + utils::cp_cut(dmid, 12) + "... 点赞成功";
  if (!bvid.empty() && credential) {
    std::string error;
    try {
      vidkit::video::Video video(bvid, std::nullopt, *credential);
      co_await video.like_danmaku(dmid, true, std::nullopt, cid);
      co_return BiliActionResult{0, success};
    } catch (const std::exception& e) {
      error = e.what();
    }
    co_await utils::throw_if_caller_cancelled();
    utils::log("[WARN] 视频接口点赞弹幕失败: " + error + "，改用直接请求", "WARN");
  }

  std::string error;
  try {
    if (raw_cookies.empty()) {
      if (auto loaded = _load_credential()) credential = std::move(loaded);
    }
    const std::string csrf = cookie_value(raw_cookies, "bili_jct");
    if (csrf.empty()) co_return BiliActionResult{-1, "弹幕点赞失败: 缺少 bili_jct (csrf token)"};
    const auto res = co_await _get_http_client().post_form(
        std::string(vidkit::API_HOST) + "/x/v2/dm/thumbup/add",
        Json{{"dmid", dmid}, {"oid", cid}, {"op", 1}, {"platform", "web"}, {"csrf", csrf}},
        DirectRequestOptions{{}, raw_cookies});
    const Json reply = Json::parse(res.body);
    if (!is_code_zero(reply)) {
      const Json& code = member(reply, "code");
      const Json& message = member(reply, "message");
      co_return BiliActionResult{code.is_number() ? static_cast<int>(int_of(code)) : -1,
                                 utils::truthy(message) ? form_text(message) : "未知错误"};
    }
    co_return BiliActionResult{0, success};
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_await utils::throw_if_caller_cancelled();
  co_return BiliActionResult{-1, "弹幕点赞失败: " + error};
}

}  // namespace mirawen::api
