/*
 * Runs the QR login to the video site for the panel and keeps what comes of it: the session state,
 * the cookie file and a short-lived cache of the account's profile. start_login opens a session
 * with a fresh id and gives it a worker thread, which fetches the link, draws the code, polls the
 * site and, once the scan is confirmed, turns the final event into cookies on disk. Callers and
 * worker meet only in qr_state, and a worker writes there only while its id is the current one, so
 * starting a new session retires the old worker without stopping its thread. Logging in or out
 * drops the cached profile.
 */
#include "web_panel/site_account.hpp"

#include "services/like_review.hpp"
#include "utils/clock.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/qr_code.hpp"
#include "utils/random.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"
#include "vidkit/clients/http_engine.hpp"
#include "vidkit/login_v2.hpp"
#include "vidkit/utils/hosts.hpp"
#include "vidkit/utils/network.hpp"
#include "web_panel/panel_log.hpp"
#include "web_panel/tasks.hpp"
#include "web_panel/web_panel.hpp"

#include <boost/url.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <typeinfo>
#include <mutex>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace urls = boost::urls;

namespace mirawen::web_panel {
namespace {

constexpr std::string_view kBrowserUA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/131.0 Safari/537.36";
constexpr std::string_view kReferer = "https://www.bilibili.com/";
constexpr std::string_view kQrFile = "bilibili_login_qr.png";
// A site code lives this long; a worker that sees no final code by then ends the session.
constexpr double kQrLifetimeSeconds = 180.0;
constexpr int kMaxCallbackRedirects = 10;

std::string base64_encode(std::string_view bytes) {
  // Four characters for each started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return out;
}

// Strict standard Base64; nothing when the text is not.
std::optional<std::string> base64_decode(std::string_view text) {
  // Turning away short text here also keeps size() - 2 in the loop below from wrapping around.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // '=' may stand only in the last two places, and in the last but one only when the last is '='
    // too: "TQ==" passes, "TQ=A" does not.
    bool pad = c == '=' && i >= text.size() - 2 && (i == text.size() - 1 || text.back() == '=');
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || pad)) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as decoded zero bytes, so they are cut off by hand: "TQ=="
  // yields n = 3, less 2 pads, leaving the single byte "M".
  std::size_t pads = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - pads);
  return out;
}

// A missing key, a value that is not a string and an `obj` that is not an object all give an empty
// string, so callers can read foreign JSON without checking its shape first.
std::string account_member_text(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Percent-encodes all but letters, digits and _ . - ~ /, so "a,b*c" becomes "a%2Cb%2Ac". The value
// must arrive decoded: a '%' already in it would turn into "%25".
std::string quote_sessdata(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Breadth-first walk: the event first, then its object members in order, and so on.
std::vector<const Json*> objects_breadth_first(const Json& event) {
  // The pointers lead into `event`, which has to outlive the result. Objects inside arrays are not
  // visited.
  std::vector<const Json*> out;
  std::deque<const Json*> queue{&event};
  while (!queue.empty()) {
    const Json* obj = queue.front();
    queue.pop_front();
    if (!obj->is_object()) continue;
    out.push_back(obj);
    for (const auto& [k, v] : obj->items()) {
      if (v.is_object()) queue.push_back(&v);
    }
  }
  return out;
}

// The cut to 12 names comes after the sort, so the same object is always described by the same
// keys.
std::string sorted_keys(const Json& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  if (keys.size() > 12) keys.resize(12);
  return utils::join(keys, ",");
}

// Describes an event for the log by key names and URL lengths alone. The URLs can carry the
// session cookies in their query, so their text must not be added here.
std::string event_shape(const Json& event) {
  if (!event.is_object()) return std::string("type=") + event.type_name();
  std::string shape = "keys=" + sorted_keys(event) + "; data_keys=";
  shape += event.contains("data") && event["data"].is_object() ? sorted_keys(event["data"]) : "-";
  std::vector<std::string> lens;
  for (const Json* obj : objects_breadth_first(event)) {
    auto it = obj->find("url");
    if (it != obj->end() && it->is_string()) lens.push_back(std::to_string(it->get_ref<const std::string&>().size()));
  }
  return shape + "; url_lens=" + (lens.empty() ? std::string("-") : utils::join(lens, ","));
}

// Lengths only, since the values are login credentials; a missing cookie shows as 0.
std::string cookie_lengths(const Json& cookies) {
  std::vector<std::string> parts;
  for (const char* key : {"SESSDATA", "bili_jct", "DedeUserID", "ac_time_value"}) {
    parts.push_back(std::string(key) + "_len=" + std::to_string(account_member_text(cookies, key).size()));
  }
  return utils::join(parts, ", ");
}

bool has_complete_qr_cookies(const Json& cookies) { return has_complete_cookies(cookies); }

// The name and value of a Set-Cookie header.
std::optional<std::pair<std::string, std::string>> set_cookie_pair(std::string_view header) {
  // Attributes after the first ';' are dropped, and the split is at the first '=', so "a=b=c;
  // Path=/" gives the name "a" and the value "b=c".
  std::string_view first = header.substr(0, header.find(';'));
  auto eq = first.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(utils::strip(first.substr(0, eq))), std::string(utils::strip(first.substr(eq + 1))));
}

}  // namespace

// Picks the object that holds the callback link, wherever the event nests it. The first one whose
// url contains "SESSDATA=" wins; failing that, the last one in breadth-first order with a
// non-empty url; failing that, the event itself. For {"url":"x","data":{"url":"y?SESSDATA=1"}} it
// is the inner object.
Json _qr_callback_payload(const Json& event) {
  if (!event.is_object()) return Json::object();
  const Json* last_with_url = nullptr;
  for (const Json* obj : objects_breadth_first(event)) {
    std::string url = account_member_text(*obj, "url");
    if (url.find("SESSDATA=") != std::string::npos) return *obj;
    if (!url.empty()) last_with_url = obj;
  }
  return last_with_url ? *last_with_url : event;
}

// Reads the cookies out of the callback link's query and the refresh token from the object beside
// it. Nothing is checked here: absent values come back as empty strings, and complete_login
// decides whether the set is enough.
Json _cookies_from_qr_done_event(const Json& event) {
  Json payload = _qr_callback_payload(event);
  std::string url = account_member_text(payload, "url");
  std::map<std::string, std::string> values;
  auto q = url.find('?');
  if (q != std::string::npos) {
    std::string query = url.substr(q + 1);
    // The fragment is no part of the query and would otherwise hang on to the last parameter.
    if (auto hash = query.find('#'); hash != std::string::npos) query.resize(hash);
    auto params = urls::params_encoded_view(query);
    for (auto p : params) {
      std::string value = p.has_value ? urls::pct_string_view(p.value).decode() : std::string();
      // When a key is repeated, the last value stands.
      values[urls::pct_string_view(p.key).decode()] = value;
    }
  }
  auto value = [&](const char* key) { return std::string(utils::strip(values.count(key) ? values[key] : "")); };
  // The query was decoded above, so SESSDATA is encoded again for use in a Cookie header: "a%2Cb"
  // in the link is "a,b" in the map and "a%2Cb" in the result.
  return Json{{"SESSDATA", quote_sessdata(value("SESSDATA"))},
              {"bili_jct", value("bili_jct")},
              {"DedeUserID", value("DedeUserID")},
              {"buvid3", ""},
              {"ac_time_value", std::string(utils::strip(account_member_text(payload, "refresh_token")))}};
}

// State shared by the request threads and the login workers. Workers hold a bare pointer to it,
// which is sound because ~SiteAccount joins them before this object goes. The two mutexes guard
// separate data and are never held together.
struct SiteAccount::Impl {
  Impl(Options o, PanelLog& l) : options(std::move(o)), log(l) {}

  Options options;
  PanelLog& log;

  // Guards qr_state, shutting_down and workers.
  std::mutex qr_state_lock;
  // `status` moves from idle to generating, waiting_scan, scanned and success, or ends in timeout
  // or error. `active` is true from the start of a session until its worker reports an end, and
  // `session_id` tells which worker may write.
  Json qr_state = {{"active", false}, {"url", ""}, {"status", "idle"}, {"message", ""},
                   {"uid", ""}, {"img_b64", ""}, {"session_id", ""}};
  bool shutting_down = false;
  std::vector<std::thread> workers;

  // Guards the two profile fields, which belong together: a null profile with an expiry still
  // ahead is a remembered failure, not an empty cache.
  std::mutex profile_lock;
  // Seconds since the epoch; 0 makes the next lookup go to the site.
  double profile_expires_at = 0;
  Json profile = nullptr;

  fs::path cookie_file() const { return options.data_dir / "bilibili_cookies.json"; }

  Json snapshot() {
    std::lock_guard lock(qr_state_lock);
    return qr_state;
  }
  // Turns false once a newer login has taken over or the destructor has begun. A worker asks again
  // after each long wait, since either may have happened meanwhile.
  bool is_current(const std::string& session_id) {
    std::lock_guard lock(qr_state_lock);
    return !shutting_down && qr_state["session_id"] == session_id;
  }
  // Applies `changes` only while the session is still this worker's.
  bool update(const std::string& session_id, const Json& changes) {
    std::lock_guard lock(qr_state_lock);
    if (shutting_down || qr_state["session_id"] != session_id) return false;
    for (const auto& [k, v] : changes.items()) qr_state[k] = v;
    return true;
  }

  // Removes every regular file in qr_dir, whatever its name, so nothing else may be kept in that
  // folder. Failures are logged and do not reach the caller.
  void cleanup_qr_images() {
    std::error_code ec;
    if (!fs::is_directory(options.qr_dir, ec)) return;
    try {
      for (const auto& entry : fs::directory_iterator(options.qr_dir)) {
        if (!entry.is_regular_file()) continue;
        fs::remove(entry.path());
        log.log_line("已删除过期二维码: " + entry.path().string());
      }
    } catch (const std::exception& e) {
      log.log_line(std::string("清理二维码失败: ") + utils::failure_words(e));
    }
  }

  awaitable<Json> cookies_from_callback_redirect(std::string link, Json cookies) {
    // The link comes from the site's answer: it and every hop are followed only on the site's own
    // hosts, so the session cookies it sets never go elsewhere.
    std::map<std::string, std::string> jar;
    std::string url = link;
    // The first request is hop 0, so at most 11 are sent. When the limit is reached, the cookies
    // gathered so far are still used.
    for (int hop = 0; hop <= kMaxCallbackRedirects; ++hop) {
      // Checked before each request and on the address as the site gave it, ahead of the host
      // mapping.
      if (!vidkit::is_site_url(url)) throw std::runtime_error("callback left the site");
      vidkit::HttpRequest req;
      req.url = vidkit::apply_host_map(url);
      // Redirects are followed by hand: each response on the way may set cookies, and each target
      // has to pass the host check first.
      req.follow_redirects = false;
      req.timeout = 12.0;
      req.headers = {{"User-Agent", std::string(kBrowserUA)}, {"Referer", std::string(kReferer)}};
      std::string cookie_header;
      for (const auto& [k, v] : jar) cookie_header += (cookie_header.empty() ? "" : "; ") + k + "=" + v;
      if (!cookie_header.empty()) req.headers.emplace_back("Cookie", cookie_header);
      vidkit::HttpResponse res = co_await vidkit::http_request(std::move(req));
      for (const auto& [name, value] : res.headers) {
        if (name != "set-cookie") continue;
        if (auto pair = set_cookie_pair(value)) jar[pair->first] = pair->second;
      }
      auto location = res.header("location");
      if (res.status < 300 || res.status >= 400 || !location) break;
      urls::url next;
      // A relative Location is resolved against the unmapped address, so the next host check sees
      // the site's own host.
      auto base = urls::parse_uri(url);
      auto ref = urls::parse_uri_reference(*location);
      if (!base || !ref || !urls::resolve(*base, *ref, next)) throw std::runtime_error("bad redirect");
      url = std::string(next.buffer());
    }
    // Only non-empty cookies from the jar replace those passed in. SESSDATA is kept as the header
    // had it, without a second encoding.
    for (const char* key : {"SESSDATA", "bili_jct", "DedeUserID", "buvid3"}) {
      auto it = jar.find(key);
      if (it != jar.end() && !utils::strip(it->second).empty()) cookies[key] = std::string(utils::strip(it->second));
    }
    co_return cookies;
  }

  // Turns the final event into a stored login. The parameters are references into run_login's
  // frame, which stays alive because it awaits this coroutine.
  awaitable<void> complete_login(const std::string& session_id, const Json& event) {
    // `active` stays true until the cookies are on disk, so an unforced start_login does not open
    // a second session during the save.
    update(session_id, {{"status", "success"}, {"message", "登录成功！正在保存..."}});
    Json cookies = _cookies_from_qr_done_event(event);
    std::string label = "callback";
    // The link's query may lack some cookies; then the link itself is visited for them. If that
    // throws, `cookies` still holds what the query gave, and the completeness check below decides.
    if (!has_complete_qr_cookies(cookies)) {
      std::string link = account_member_text(_qr_callback_payload(event), "url");
      if (!link.empty()) {
        try {
          cookies = co_await cookies_from_callback_redirect(link, cookies);
          label = "callback-redirect";
        } catch (const std::exception& e) {
          label = "callback-redirect-error";
          log.log_line(std::string("[LOGIN] 登录回调换取 Cookie 失败: ") + typeid(e).name());
        }
      }
    }
    log.log_line("[LOGIN] 二维码完成事件结构 (" + event_shape(event) + ")");
    log.log_line("[LOGIN] 二维码凭据已提取 (" + label + "; " + cookie_lengths(cookies) + ")");
    if (!has_complete_qr_cookies(cookies)) {
      update(session_id, {{"status", "error"},
                          {"message", "B站未返回完整登录凭据，请重新生成二维码后扫码确认"},
                          {"active", false}});
      log.log_line("[LOGIN] 登录凭据不完整，未写入 Cookie");
      co_return;
    }
    if (!is_current(session_id)) co_return;
    std::string previous_uid(utils::strip(account_member_text(read_json(cookie_file()), "DedeUserID")));
    std::string next_uid = cookies["DedeUserID"].get<std::string>();
    // Automation is stopped and the old account's pending actions are cancelled before the new
    // cookies are written, so that work meant for the old account does not run under the new one.
    if (!previous_uid.empty() && previous_uid != next_uid) {
      log.log_line("[LOGIN] Account changed (" + previous_uid + " -> " + next_uid + "); stopping active automation");
      if (options.stop_automation) options.stop_automation();
      std::size_t cancelled = services::ActionReviewInbox(options.data_dir).cancel_pending_for_account_switch(previous_uid, next_uid);
      if (cancelled > 0) {
        log.log_line("[LOGIN] Cancelled " + std::to_string(cancelled) + " pending review action(s) from the previous account");
      }
      log.log_line("[LOGIN] New account is ready. Automation remains stopped until manually started.");
    }
    // The stop above took time: a newer session may have begun meanwhile.
    if (!is_current(session_id)) co_return;
    if (!write_json(cookie_file(), cookies)) throw std::runtime_error("Cookie 文件写入失败");
    // Comes after the write, so a lookup that finds the cache empty reads the new cookies.
    clear_profile();
    update(session_id, {{"uid", next_uid}, {"message", "登录成功！UID: " + next_uid}, {"active", false}});
    log.log_line("B站扫码登录成功 UID=" + next_uid);
    cleanup_qr_images();
  }

  // The id is taken by value because the coroutine keeps using it across its suspensions.
  awaitable<void> run_login(std::string session_id) {
    vidkit::QrCodeLogin login(vidkit::QrCodeLoginChannel::WEB);
    co_await login.generate_qrcode();
    if (!is_current(session_id)) co_return;
    if (login.qr_link.empty()) {
      update(session_id, {{"status", "error"}, {"message", "获取登录链接失败"}, {"active", false}});
      co_return;
    }
    update(session_id, {{"url", login.qr_link}});
    // Stays empty if drawing the code, creating the folder or writing the file throws. The session
    // goes on regardless, and start_login then answers 503 for want of an image.
    std::string img_b64;
    try {
      std::string png = utils::qr_png(login.qr_link, utils::QrLevel::M, 8, 2);
      fs::create_directories(options.qr_dir);
      fs::path file = options.qr_dir / std::string(kQrFile);
      utils::atomic_write_file(file, png);
      img_b64 = base64_encode(png);
      log.log_line("二维码已保存至: " + file.string());
    } catch (const std::exception& e) {
      log.log_line(std::string("QR图片生成失败: ") + utils::failure_words(e));
    }
    // Image and status change in one update, so no reader sees waiting_scan before the image is in
    // place.
    if (!update(session_id, {{"img_b64", img_b64}, {"status", "waiting_scan"}, {"message", "请使用 B站APP 扫描二维码"}})) {
      co_return;
    }
    // Counted from when the link is ready, on the steady clock, so a change of the system time
    // does not move it.
    const auto deadline = std::chrono::steady_clock::now() + utils::time_limit(kQrLifetimeSeconds);
    std::string previous_event;
    bool failed = false;
    while (is_current(session_id)) {
      if (!snapshot()["active"].get<bool>()) co_return;
      if (std::chrono::steady_clock::now() >= deadline) {
        // Mend of an endless poll: an expired code ends the session even when the site never said so.
        if (update(session_id, {{"status", "timeout"}, {"message", "二维码已过期，请重新生成"}, {"active", false}})) {
          cleanup_qr_images();
        }
        co_return;
      }
      failed = false;
      try {
        Json event = co_await vidkit::call_entry("login", "qrcode.web.get_events", {{"qrcode_key", login.qr_key}}, nullptr);
        // An answer without an integer code keeps -1, matches no known state and throws below;
        // like a network error, it is logged and polled again after 2 seconds.
        int code = -1;
        if (event.is_object() && event.contains("code") && event["code"].is_number_integer()) code = event["code"].get<int>();
        std::string name = code == 86101 ? "scan" : code == 86090 ? "confirm" : code == 86038 ? "timeout" : code == 0 ? "done" : "";
        if (name.empty()) throw std::runtime_error("B站二维码状态异常：" + std::to_string(code));
        if (!is_current(session_id)) co_return;
        // Polls come every 1.5 seconds, so only a change of state is logged.
        if (name != previous_event) log.log_line("[LOGIN] 二维码状态：" + name);
        previous_event = name;
        if (name == "scan") {
          update(session_id, {{"status", "waiting_scan"}, {"message", "等待使用 B站APP 扫描二维码"}});
        } else if (name == "confirm") {
          update(session_id, {{"status", "scanned"}, {"message", "已扫描，请在手机 B站APP 内确认登录"}});
        } else if (name == "timeout") {
          if (update(session_id, {{"status", "timeout"}, {"message", "二维码已过期，请重新生成"}, {"active", false}})) {
            cleanup_qr_images();
          }
          co_return;
        } else {
          co_await complete_login(session_id, event);
          co_return;
        }
        co_await utils::async_sleep(1.5);
      } catch (const std::exception& e) {
        log.log_line(std::string("QR状态查询错误: ") + utils::failure_words(e));
        failed = true;
      }
      // Waiting happens outside the handler: a coroutine cannot suspend inside one.
      if (failed) co_await utils::async_sleep(2.0);
    }
  }

  // Body of a worker thread. An exception leaving it would end the whole process, so failures
  // become an error state here. They come from before the polling loop, which handles its own.
  void do_qr_login(const std::string& session_id) {
    try {
      _run_coro(run_login(session_id));
    } catch (const std::exception& e) {
      // Redacted first, because both the log and the message shown to the user are made from this
      // text.
      std::string text = utils::redact_sensitive_text(e.what());
      const auto cause = utils::connection_failure_cause(text);
      const std::string shown = cause ? "登录失败：" + *cause + "，连不上 B站。请检查网络或代理设置后重新生成二维码。"
                                      : "登录异常: " + utils::failure_words(text);
      update(session_id, {{"status", "error"}, {"message", shown}, {"active", false}});
      log.log_line("B站登录失败: " + text);
    }
  }

  void clear_profile() {
    std::lock_guard lock(profile_lock);
    profile_expires_at = 0;
    profile = nullptr;
  }
};

SiteAccount::SiteAccount(Options options, PanelLog& log) : impl_(std::make_unique<Impl>(std::move(options), log)) {}

SiteAccount::~SiteAccount() {
  // The threads are taken out under the lock but joined without it: a worker needs qr_state_lock
  // to notice shutting_down, so joining while holding it would deadlock. A worker in the middle of
  // a request or a sleep delays the destructor until that returns.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->qr_state_lock);
    impl_->shutting_down = true;
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
}

// Starts a login and waits up to 10 seconds (20 rounds of 0.5) for its image. Without `force` a
// running session is reused: its image is returned, or 409 while there is none. 409 also answers a
// caller whose session was replaced during the wait, and 503 one that got no image.
Json SiteAccount::start_login(bool force, int& status_code) {
  status_code = 200;
  std::string session_id;
  {
    std::lock_guard lock(impl_->qr_state_lock);
    Json& s = impl_->qr_state;
    if (s["active"].get<bool>() && !force) {
      std::string img = s["img_b64"].get<std::string>();
      std::string status = s["status"].get<std::string>();
      if (!img.empty()) {
        std::string message = s["message"].get<std::string>();
        return Json{{"ok", true}, {"reused", true}, {"img", img},
                      {"message", message.empty() ? "登录二维码仍有效，请继续扫码" : message},
                      {"status", status.empty() ? "waiting_scan" : status}};
      }
      status_code = 409;
      return Json{{"ok", false}, {"message", "二维码正在生成，请稍候再试"}, {"status", status.empty() ? "generating" : status}};
    }
    // From here the previous worker, if one still runs, fails its is_current check and can no
    // longer write to the state.
    session_id = utils::uuid4_hex();
    s = {{"active", true}, {"url", ""}, {"status", "generating"}, {"message", "正在生成二维码..."},
         {"uid", ""}, {"img_b64", ""}, {"session_id", session_id}};
    // Started under the lock, so the worker cannot touch the state, nor the destructor take the
    // list, before both are complete.
    impl_->workers.emplace_back([impl = impl_.get(), session_id] { impl->do_qr_login(session_id); });
  }
  Json snap;
  for (int i = 0; i < 20; ++i) {
    utils::sleep_for(0.5);
    snap = impl_->snapshot();
    if (snap["session_id"] != session_id) {
      status_code = 409;
      return Json{{"ok", false}, {"img", ""}, {"message", "二维码已被新的登录请求替换，请重新生成"}, {"status", "replaced"}};
    }
    std::string status = snap["status"].get<std::string>();
    // waiting_scan without an image means that drawing it failed, so waiting longer would bring
    // nothing.
    if (!snap["img_b64"].get<std::string>().empty() || status == "waiting_scan" || status == "error" || status == "timeout") break;
  }
  snap = impl_->snapshot();
  std::string img = snap["img_b64"].get<std::string>();
  std::string status = snap["status"].get<std::string>();
  std::string message = snap["message"].get<std::string>();
  if (img.empty()) {
    if (message.empty() && status != "error" && status != "timeout") message = "二维码生成超时，请稍后重试";
    status_code = 503;
    return Json{{"ok", false}, {"img", ""}, {"status", status}, {"message", message}};
  }
  return Json{{"ok", true}, {"img", img}, {"message", message}, {"status", status}};
}

// Leaves out the image, the link and the session id; has_image tells the page whether there is a
// picture to ask for.
Json SiteAccount::status() {
  Json s = impl_->snapshot();
  std::string status = s["status"].get<std::string>();
  return {{"status", status.empty() ? "idle" : status},
          {"message", s["message"]},
          {"uid", s["uid"]},
          {"active", s["active"]},
          {"has_image", !s["img_b64"].get<std::string>().empty()}};
}

// Returns nothing in two cases that `invalid` tells apart: false when the session has no image,
// true when the stored text does not decode.
std::optional<std::string> SiteAccount::image(bool* invalid) {
  *invalid = false;
  std::string b64 = impl_->snapshot()["img_b64"].get<std::string>();
  if (b64.empty()) return std::nullopt;
  auto png = base64_decode(b64);
  if (!png) *invalid = true;
  return png;
}

// Deletes the cookie file and the cached profile. The QR state is left alone, so status() goes on
// reporting the last session.
Json SiteAccount::logout(int& status_code) {
  status_code = 200;
  try {
    std::error_code ec;
    if (fs::exists(impl_->cookie_file(), ec)) fs::remove(impl_->cookie_file());
  } catch (const std::exception& e) {
    status_code = 500;
    return Json{{"ok", false}, {"message", utils::failure_words(e)}};
  }
  impl_->clear_profile();
  impl_->log.log_line("B站登录信息已清除");
  return Json{{"ok", true}, {"message", "已退出登录"}};
}

bool SiteAccount::_has_valid_bili_cookies() const { return has_complete_cookies(read_json(impl_->cookie_file())); }

void SiteAccount::_clear_bili_profile_cache() { impl_->clear_profile(); }

// Returns the account's uid, name and picture address, or null when not logged in or when the
// lookup fails. It blocks during the request, but without profile_lock, so other threads can still
// read or clear the cache.
Json SiteAccount::_bili_account_profile() {
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  {
    std::lock_guard lock(impl_->profile_lock);
    if (impl_->profile_expires_at > now) return impl_->profile;
  }
  Json cookies = read_json(impl_->cookie_file());
  // This null is not cached, so a login is noticed on the very next call.
  if (!has_complete_cookies(cookies)) {
    impl_->clear_profile();
    return nullptr;
  }
  Json profile = nullptr;
  double ttl = 60;
  try {
    std::string cookie_header;
    for (const auto& [k, v] : cookies.items()) {
      // Only these four cookies are sent; the refresh token stored as ac_time_value stays out of
      // the request.
      if ((k == "buvid3" || k == "SESSDATA" || k == "bili_jct" || k == "DedeUserID") && v.is_string() &&
          !utils::strip(v.get_ref<const std::string&>()).empty()) {
        cookie_header += (cookie_header.empty() ? "" : "; ") + k + "=" + v.get<std::string>();
      }
    }
    vidkit::HttpRequest req;
    req.url = vidkit::apply_host_map(std::string(vidkit::API_HOST) + "/x/web-interface/nav");
    req.timeout = 8.0;
    req.headers = {{"Cookie", cookie_header}, {"User-Agent", std::string(kBrowserUA)}, {"Referer", std::string(kReferer)}};
    vidkit::HttpResponse res = _run_coro(vidkit::http_request(std::move(req)));
    Json reply = Json::parse(utils::fix_utf8(res.body));
    if (reply.value("code", -1) == 0 && reply.contains("data") && reply["data"].is_object()) {
      const Json& data = reply["data"];
      // `mid` may be a number or a string: 12345 and "12345" both give the text 12345. If it is
      // missing or null, the uid from the cookie file stands in.
      std::string uid = data.contains("mid") && !data["mid"].is_null()
                            ? (data["mid"].is_string() ? data["mid"].get<std::string>() : data["mid"].dump())
                            : account_member_text(cookies, "DedeUserID");
      profile = {{"uid", utils::cp_cut(uid, 32)},
                 {"name", utils::cp_cut(account_member_text(data, "uname"), 80)},
                 {"face", utils::cp_cut(account_member_text(data, "face"), 1000)}};
      // A good answer is kept for 10 minutes, a failed one for only 1, which spares a failing site
      // a request on each call yet recovers soon.
      ttl = 600;
    }
  } catch (const std::exception&) {
    profile = nullptr;
  }
  std::lock_guard lock(impl_->profile_lock);
  impl_->profile = profile;
  impl_->profile_expires_at = now + ttl;
  return profile;
}

}  // namespace mirawen::web_panel
