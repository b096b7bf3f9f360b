/*
 * Turns a video id into subtitle text in stages: the ids are looked up, the player endpoints are
 * asked for tracks, and the tracks are downloaded by rank until one passes the title check and the
 * caller's optional model check. One SubtitleCall object lives through the whole fetch and carries
 * the cookies and the signing keys from request to request. The accepted track's cues also go into
 * a JSON file, which can later be read back without the network. Failures in the coroutines are
 * caught and turned into retries, fallbacks or a bracketed result, but the caller's cancellation
 * is checked first so that it is not mistaken for one of them.
 */
#include "api/subtitles.hpp"

#include "api/throttle.hpp"
#include "api/wbi_direct.hpp"
#include "core/globals.hpp"
#include "core/user_data.hpp"
#include "utils/async.hpp"
#include "utils/clock.hpp"
#include "utils/display.hpp"
#include "utils/json_access.hpp"
#include "utils/net_failure.hpp"
#include "utils/regex.hpp"
#include "utils/storage.hpp"
#include "utils/subtitles.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"
#include "vidkit/clients/http_engine.hpp"
#include "vidkit/utils/hosts.hpp"
#include "vidkit/utils/utils.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

namespace mirawen::api {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSubtitleUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";
// The failure text in fetch spells out five tries, so a new value here needs the same change
// there.
constexpr int kViewTries = 5;
constexpr int kPlayerTries = 5;
// Passes times downloads gives up to 24 requests for one track. If every one fails, the pauses
// alone add up to 31 seconds: two of 1.5 s in each of 8 passes, and 1 s before each of the last 7
// passes.
constexpr int kPasses = 8;
constexpr int kDownloads = 3;
// Bounds the stored timeline only; the subtitle text handed to the caller is not cut.
constexpr std::size_t kMaxSegments = 5000;

void slog(const std::string& msg) { utils::log(msg, "SUBTITLE"); }

// ---- small conversions ------------------------------------------------------------------------

using utils::member;
using utils::text_of;

// A value as the messages print it: a missing or null value as "None".
std::string shown(const Json& v) { return v.is_null() ? "None" : text_of(v); }

std::string collapse_ws(std::string_view s) { return utils::join(utils::split_ws(s), " "); }

std::string two_decimals(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// A missing code or one given as text is not success, so the null reply that fetch starts with
// also counts as a failure.
bool subtitle_code_is_zero(const Json& reply) {
  const Json& code = member(reply, "code");
  return code.is_number() && code.get<double>() == 0;
}

bool is_rate_limited(const Json& reply) {
  const Json& code = member(reply, "code");
  return code.is_number() && code.get<double>() == -799;
}

// A rate-limit answer starts the process-wide pause (unless one runs), which the next try then
// sits out at the pacing gate like every other paced call of the process.
awaitable<void> sit_out_rate_limit(std::string_view what) {
  // The pause has to start before the wait at the gate, otherwise the gate could let this call
  // through at once. Callers add no sleep of their own after this.
  _bili_trigger_cooldown();
  slog("[RETRY] " + std::string(what) + "触发-799限流，等待全局冷却结束后重试...");
  co_await _bili_throttle();
}

// Python-style truthiness of an id: a non-zero number or non-empty text.
bool has_id(const Json& v) {
  if (v.is_number()) return v.get<double>() != 0;
  return v.is_string() && !v.get_ref<const std::string&>().empty();
}

// ---- strict title check, read once per process ----------------------------------------------------

std::atomic<int> g_strict_override{-1};

// The override is looked at on each call, ahead of the static, so a test can switch it even after
// the setting has been read. The static is initialised once, safely across threads; a changed
// setting takes effect with the next process.
bool strict_check() {
  if (int o = g_strict_override.load(); o >= 0) return o == 1;
  static const bool from_settings = core::setting_bool(core::Setting::SUBTITLE_STRICT_CHECK);
  return from_settings;
}

// ---- tracks -----------------------------------------------------------------------------------

bool usable(const Json& url) {
  // A lone "/" counts as no address. Otherwise fetch would put the API host in front of it and try
  // to download the host's root as a track.
  if (!url.is_string()) return false;
  const auto& s = url.get_ref<const std::string&>();
  return !s.empty() && s != "/";
}

// An empty result tells fetch to skip the track.
std::string track_address(const Json& track) {
  if (usable(member(track, "subtitle_url"))) return member(track, "subtitle_url").get<std::string>();
  if (usable(member(track, "subtitle_url_v2"))) return member(track, "subtitle_url_v2").get<std::string>();
  return "";
}

// data.subtitle.subtitles, else data.subtitles; anything but a list counts as none.
Json tracks_of(const Json& data) {
  // An empty nested list falls through to the flat one as well. The list is returned as a copy,
  // which the fallback in fetch relies on: it passes in a part of a temporary document that is
  // gone after the statement.
  const Json& nested = member(member(data, "subtitle"), "subtitles");
  if (nested.is_array() && !nested.empty()) return nested;
  const Json& flat = member(data, "subtitles");
  return flat.is_array() ? flat : Json::array();
}

// With v2_counts off, a track that has only subtitle_url_v2 is not counted. The main player
// endpoint is judged with it on, the fallback with it off.
std::size_t count_usable(const Json& tracks, bool v2_counts) {
  return static_cast<std::size_t>(std::count_if(tracks.begin(), tracks.end(), [&](const Json& t) {
    return usable(member(t, "subtitle_url")) || (v2_counts && usable(member(t, "subtitle_url_v2")));
  }));
}

// The text of a subtitle document: every cue's content joined by single spaces, white space runs
// made one space.
std::string subtitle_text(const Json& doc) {
  // Cues without text content are passed over, and a body that is not a list gives an empty text,
  // which fetch treats as a reason to download again.
  std::string joined;
  const Json& body = member(doc, "body");
  if (!body.is_array()) return "";
  for (const auto& cue : body) {
    const Json& content = member(cue, "content");
    if (content.is_string()) joined += (joined.empty() ? "" : " ") + content.get<std::string>();
  }
  return collapse_ws(joined);
}

// ---- one call: its request headers, cookies and key pair ----------------------------------------

struct Download {
  // The flat text serves the checks and the result, while the body keeps the timed cues for the
  // timeline cache.
  std::string text;
  Json body;
};

// The cookie header is built once and stays fixed; only sign changes the object, by filling in the
// keys. It does so without a lock, so one object belongs to one fetch.
class SubtitleCall {
 public:
  SubtitleCall(std::string bvid, const std::optional<Json>& cookies) : bvid_(std::move(bvid)) {
    if (cookies && cookies->is_object()) {
      for (const auto& [name, value] : cookies->items()) {
        // These kinds have no plain cookie value. Numbers and booleans are sent as their text.
        if (value.is_null() || value.is_object() || value.is_array()) continue;
        cookie_header_ += (cookie_header_.empty() ? "" : "; ") + name + "=" + text_of(value);
      }
      // Set for any non-empty object, even when all of its values were skipped and no header is
      // sent. It only chooses the wording of the no-track failure.
      has_cookies_ = !cookies->empty();
    }
  }

  bool has_cookies() const { return has_cookies_; }

  vidkit::HttpRequest request(const std::string& url, double timeout) const {
    vidkit::HttpRequest r;
    r.headers = {{"User-Agent", std::string(kSubtitleUserAgent)},
                 {"Referer", std::string(vidkit::MAIN_HOST) + "/video/" + bvid_}};
    // The account's cookies go to the site's own hosts only, never to a host a track names.
    if (!cookie_header_.empty() && vidkit::is_site_url(url)) r.headers.emplace_back("Cookie", cookie_header_);
    // The mapping comes after the cookie decision, which therefore looks at the host as originally
    // addressed and not at the one it is mapped to.
    r.url = vidkit::apply_host_map(url);
    r.timeout = timeout;
    r.http2 = true;
    return r;
  }

  // GET on the site's API host; the query carries booleans as "true"/"false".
  awaitable<vidkit::HttpResponse> api_get(std::string_view path, const Json& params, double timeout = 20) const {
    // Keys and values are both escaped, so an "&" or "=" inside a value cannot split the query.
    // Without parameters no "?" is added, as in the key request of sign.
    std::string query;
    for (const auto& [k, v] : params.items()) {
      std::string value = v.is_boolean() ? (v.get<bool>() ? "true" : "false") : vidkit::json_value_text(v);
      query += (query.empty() ? "" : "&") + vidkit::quote(k) + "=" + vidkit::quote(value);
    }
    std::string url = std::string(vidkit::API_HOST) + std::string(path) + (query.empty() ? "" : "?" + query);
    co_return co_await vidkit::http_request(request(url, timeout));
  }

  // The parameters signed with the call's key pair; unsigned while no pair could be fetched.
  awaitable<Json> sign(Json params) {
    // The first signing fetches the key pair and later ones reuse it. After a failed fetch keys_
    // stays empty, so the next signing tries again.
    if (!keys_) {
      std::optional<std::string> error;
      try {
        auto reply = co_await api_get("/x/web-interface/nav", Json::object(), 10);
        keys_ = parse_direct_wbi_keys(Json::parse(reply.body));
      } catch (const std::exception& e) {
        // C++ does not allow co_await inside a catch handler, so the words are kept and the
        // cancellation check runs after the block. The same pattern returns in the other
        // coroutines here.
        error = utils::failure_words(e);
      }
      co_await utils::throw_if_caller_cancelled();
      if (error) utils::log("非预期异常: " + *error, "WARN");
    }
    if (!keys_) co_return params;
    // The time is read at each signing, which is why the retry loops sign their parameters again
    // on every try instead of reusing the first result.
    co_return direct_wbi_sign(params, keys_->img_key, keys_->sub_key, static_cast<std::int64_t>(std::time(nullptr)));
  }

  // One pass: up to three downloads of the track, the later ones with cache-busting parameters.
  awaitable<std::optional<Download>> download_pass(const std::string& url, const std::string& lan) const {
    // Returns the first answer with a 2xx status that parses, even when its text is empty; the
    // caller decides whether that deserves another pass. An answer that is not JSON throws and
    // counts as a failed download.
    for (int m = 1; m <= kDownloads; ++m) {
      std::string address = url;
      if (m > 1) {
        // The same number for every retry of an address, so a cache in between sees one variant.
        auto r = std::hash<std::string>{}(url) % 100000;
        // An address without a query gets "?_retry=1&_r=" and the number on the second download;
        // one that already has a query gets the same with "&" in front. The third download carries
        // _retry=2.
        address += (url.find('?') != std::string::npos ? "&" : "?") + std::string("_retry=") + std::to_string(m - 1) +
                   "&_r=" + std::to_string(r);
      }
      std::string failure;
      try {
        auto reply = co_await vidkit::http_request(request(address, 20));
        if (reply.status >= 200 && reply.status < 300) {
          Json doc = Json::parse(reply.body);
          co_return Download{subtitle_text(doc), member(doc, "body")};
        }
        failure = "HTTP " + std::to_string(reply.status);
      } catch (const std::exception& e) {
        failure = utils::failure_words(e);
      }
      co_await utils::throw_if_caller_cancelled();
      slog("[WARN] 字幕轨[" + lan + "]下载失败: " + failure + " (第" + std::to_string(m) + "/" +
           std::to_string(kDownloads) + "次)");
      // No wait after the last download, since the caller pauses on its own before a new pass.
      if (m < kDownloads) co_await utils::async_sleep(1.5);
    }
    co_return std::nullopt;
  }

 private:
  std::string bvid_;
  std::string cookie_header_;
  bool has_cookies_ = false;
  std::optional<DirectWbiKeys> keys_;
};

// Only the no-track failure passes a description; the others leave it empty.
SubtitleFetchResult failure(std::string text, std::string description = "") {
  return SubtitleFetchResult{false, std::move(text), std::move(description), false};
}

// The parameters are taken by value so that they live in the coroutine frame across suspensions;
// references could outlast the caller's arguments. An exception that leaves this function, for
// example from the last view try or the main player loop, becomes a failure result in
// fetch_bilibili_subtitles.
awaitable<SubtitleFetchResult> fetch(std::string bvid, std::optional<Json> cookies_obj, std::string title,
                                     SubtitleVerifier ai_verify) {
  SubtitleCall call(bvid, cookies_obj);

  // ---- video information ----
  Json reply;
  for (int n = 1; n <= kViewTries; ++n) {
    std::optional<std::string> error;
    try {
      Json params = co_await call.sign(Json{{"bvid", bvid}});
      auto res = co_await call.api_get("/x/web-interface/view", params);
      reply = Json::parse(res.body);
    } catch (const std::exception& e) {
      // The last try hands its exception on, so the "5次重试" failure below appears only when the
      // final answer did parse but carried a non-zero code.
      if (n == kViewTries) throw;
      error = utils::failure_words(e);
    }
    if (error) {
      co_await utils::throw_if_caller_cancelled();
      slog("[RETRY] view API异常: " + *error + ", 第" + std::to_string(n) + "次重试(1.5s)...");
      co_await utils::async_sleep(1.5);
      continue;
    }
    if (subtitle_code_is_zero(reply)) break;
    // On the last try neither branch runs, so no time is spent waiting for a request that will not
    // follow.
    if (n < kViewTries && is_rate_limited(reply)) {
      co_await sit_out_rate_limit("view API");
    } else if (n < kViewTries) {
      slog("[RETRY] view API返回code=" + shown(member(reply, "code")) + ", 第" + std::to_string(n) + "次重试(1.5s)...");
      co_await utils::async_sleep(1.5);
    }
  }
  if (!subtitle_code_is_zero(reply)) {
    co_return failure("[字幕获取失败: CID阶段5次重试均失败 - " + shown(member(reply, "message")) + "]");
  }
  // A reference into reply, which must not be assigned again while data is in use.
  const Json& data = member(reply, "data");
  if (!data.is_object()) {
    co_return failure("[字幕获取失败: view API返回data异常 - " + text_of(reply) + "]");
  }
  const Json cid = member(data, "cid");
  const Json aid = member(data, "aid");
  if (!has_id(cid) || !has_id(aid)) {
    co_return failure("[字幕获取失败: view API缺少cid/aid - cid=" + shown(cid) + " aid=" + shown(aid) + "]");
  }
  const std::string description(utils::strip(member(data, "desc").is_string() ? text_of(member(data, "desc")) : ""));
  // If the site gives no title either, there is nothing to check against and the first track with
  // text is accepted as it is.
  if (title.empty()) title = member(data, "title").is_string() ? text_of(member(data, "title")) : "";

  // ---- player information ----
  Json tracks = Json::array();
  for (int n = 1; n <= kPlayerTries; ++n) {
    Json params = co_await call.sign(Json{{"cid", cid},
                                          {"aid", aid},
                                          {"fnver", 0},
                                          {"fnval", 4048},
                                          {"isGaiaAvoided", false},
                                          {"web_location", 1315873}});
    auto res = co_await call.api_get("/x/player/wbi/v2", params);
    // A 412 is not retried. The list is empty at this point, so leaving the loop leads straight to
    // the fallback endpoint.
    if (res.status == 412) {
      slog("[INFO] player/wbi/v2返回412(风控), 快速fallback到player/v2");
      tracks = Json::array();
      break;
    }
    const Json player = Json::parse(res.body);
    // On the last try a rate-limit answer falls through and is read like any other reply.
    if (is_rate_limited(player) && n < kPlayerTries) {
      co_await sit_out_rate_limit("player/wbi/v2");
      continue;
    }
    const Json& pdata = member(player, "data");
    tracks = tracks_of(pdata);
    if (!tracks.empty()) {
      // One track with an address is enough. Those without one stay in the list and are skipped
      // before the download.
      if (count_usable(tracks, true) > 0) break;
      slog("[WARN] player/wbi/v2返回" + std::to_string(tracks.size()) + "轨但URL全为空，重试...");
      // Must be emptied: a leftover list of tracks without addresses would keep the fallback below
      // from running after the last try.
      tracks = Json::array();
    }
    // Reached only without usable tracks. The type test keeps a missing flag from being read as
    // false, so only an explicit false ends the retries early.
    const Json& allow_submit = member(member(pdata, "subtitle"), "allow_submit");
    if (allow_submit.is_boolean() && !allow_submit.get<bool>()) {
      slog("[INFO] player/wbi/v2返回allow_submit=False+空字幕, 将尝试player/v2 fallback");
      break;
    }
    if (n < kPlayerTries) {
      slog("[RETRY] player/wbi/v2第" + std::to_string(n) + "次未获取到有效字幕，1.5秒后重试...");
      co_await utils::async_sleep(1.5);
    }
  }
  // The fallback gets a single try. An error here is only logged, and the fetch then ends with the
  // ordinary no-track result.
  if (tracks.empty()) {
    std::optional<std::string> error;
    try {
      Json params = co_await call.sign(Json{{"cid", cid}, {"aid", aid}});
      auto res = co_await call.api_get("/x/player/v2", params);
      Json found = tracks_of(member(Json::parse(res.body), "data"));
      if (!found.empty()) {
        if (std::size_t good = count_usable(found, false); good > 0) {
          slog("[OK] player/v2 fallback成功获取到 " + std::to_string(good) + " 个有效字幕轨");
          tracks = std::move(found);
        } else {
          slog("[WARN] player/v2 fallback返回" + std::to_string(found.size()) + "轨但URL全为空");
        }
      }
    } catch (const std::exception& e) {
      error = utils::failure_words(e);
    }
    if (error) {
      co_await utils::throw_if_caller_cancelled();
      utils::log("非预期异常: " + *error, "WARN");
    }
  }
  if (tracks.empty()) {
    co_return failure(call.has_cookies() ? "[该视频无有效CC字幕]" : "[未获取到字幕(部分视频需登录账号获取AI字幕)]",
                      description);
  }

  // ---- track choice, download and acceptance ----
  // By rank, the site's order among equal ranks (std::stable_sort warns under this libstdc++).
  std::vector<std::pair<int, std::size_t>> order;
  // Pairs compare by rank first and then by position, which makes a plain sort keep the site's
  // order among equals. Ranks 2, 0, 2 become (0,1), (2,0), (2,2), so the second track comes first,
  // then the first and the third.
  for (std::size_t i = 0; i < tracks.size(); ++i) order.emplace_back(utils::subtitle_priority(tracks[i]), i);
  std::sort(order.begin(), order.end());
  // Counts the model's rejections over the whole loop. A track skipped for another reason leaves
  // the count as it is.
  int mismatches = 0;
  for (const auto& [rank, index] : order) {
    const Json* track = &tracks[index];
    std::string url = track_address(*track);
    if (url.empty()) continue;
    // The "//" test has to come first, because such an address also starts with a single "/" and
    // would otherwise get the API host put in front of its own.
    if (url.starts_with("//")) {
      url = "https:" + url;
    } else if (url.starts_with("/")) {
      url = std::string(vidkit::API_HOST) + url;
    }
    const Json& lan_value = member(*track, "lan");
    // A language that is not text stays nullopt for the cache, which then stores an empty track
    // name. The "?" serves the log lines and the low-confidence tag.
    const std::optional<std::string> track_lan =
        lan_value.is_string() ? std::optional<std::string>(lan_value.get<std::string>()) : std::nullopt;
    const std::string lan = track_lan.value_or("?");

    std::optional<Download> got;
    for (int pass = 1; pass <= kPasses; ++pass) {
      if (pass > 1) {
        slog("[RETRY] 重新获取字幕轨[" + lan + "], 第" + std::to_string(pass) + "/" + std::to_string(kPasses) + "次");
        co_await utils::async_sleep(1.0);
      }
      got = co_await call.download_pass(url, lan);
      if (got && !got->text.empty()) break;
      // Dropping an empty download makes an unset value after the loop mean that no pass gave any
      // text.
      got.reset();
    }
    if (!got) continue;
    const std::string& text = got->text;

    // Called only where the fetch returns, so the cache receives the accepted track alone. It
    // stores the raw cues, without the tag that a low-confidence text carries in the result.
    auto accept = [&](std::string returned, bool verified) {
      _cache_subtitle_timeline(bvid, track_lan, got->body);
      return SubtitleFetchResult{true, std::move(returned), description, verified};
    };
    if (title.empty()) co_return accept(text, false);

    // With the strict check off, a fixed 0.5 stands in for the overlap. That is above the 0.3
    // limit below, so no track is skipped or tagged because of its title.
    SubtitleMismatch check = strict_check() ? _check_subtitle_mismatch(title, text) : SubtitleMismatch{0.5, std::nullopt};
    if (check.reason) {
      slog("[WARN] 字幕轨[" + lan + "]校验失败: " + utils::cp_cut(*check.reason, 80) + "，跳过此轨...");
      continue;
    }
    // A title that gives nothing to compare has no overlap and does not count as low; neither does
    // exactly 0.3.
    const bool low = check.overlap && *check.overlap < 0.3;

    bool verified = false;
    if (ai_verify) {
      // Stays empty when the check throws. The track is then accepted on the title check alone,
      // with verified left false, so a failing model does not cost the subtitles.
      std::optional<SubtitleVerdict> verdict;
      std::string error;
      try {
        verdict = co_await ai_verify(title, text, description);
      } catch (const std::exception& e) {
        error = utils::failure_words(e);
      }
      co_await utils::throw_if_caller_cancelled();
      if (!verdict) {
        slog("[AI-VERIFY] AI验证异常: " + error + "，关键词法放行");
      } else if (!verdict->match) {
        ++mismatches;
        std::string conf = two_decimals(verdict->confidence);
        slog("[AI-VERIFY] 字幕轨[" + lan + (low ? "]AI判定内容不匹配: " : "]关键词通过但AI判定不匹配: ") + verdict->reason +
             " (conf=" + conf + ")，尝试下一轨... (连续" + std::to_string(mismatches) + "次)");
        // Only the confidence of the latest rejection counts. Two rejections of which the second
        // has 0.95 end the search; with exactly 0.9 the next track is still tried. After the break
        // the fetch ends in the failure at the bottom.
        if (mismatches >= 2 && verdict->confidence > 0.9) {
          slog("[AI-VERIFY] 连续" + std::to_string(mismatches) + "轨高置信度不匹配，跳过剩余字幕轨，直接走视觉分析");
          break;
        }
        continue;
      } else {
        verified = true;
        std::string conf = two_decimals(verdict->confidence);
        slog(low ? "[AI-VERIFY] 字幕轨[" + lan + "]AI判定匹配(conf=" + conf + "): " + verdict->reason
                 : "[AI-VERIFY] 字幕轨[" + lan + "]双验证通过(关键词+AI, conf=" + conf + ")");
      }
    }

    // The doubt travels inside the returned text: a first line such as "[低置信度字幕, track=zh,
    // overlap=0.20]" precedes the subtitle, so users of the text see it and must expect it there.
    if (low) {
      std::string overlap = two_decimals(*check.overlap);
      slog("[OK] 字幕轨[" + lan + "]低置信度(overlap=" + overlap + ")，" + (verified ? "AI已验证" : "直接使用供AI判断"));
      co_return accept("[低置信度字幕, track=" + lan + ", overlap=" + overlap + "]" + (verified ? " [AI已验证]" : "") +
                           "\n" + text,
                       verified);
    }
    slog("[OK] 字幕轨[" + lan + "]获取成功" + (check.overlap ? "(overlap=" + two_decimals(*check.overlap) + ")" : ""));
    co_return accept(text, verified);
  }
  co_return failure("[所有字幕轨均无有效内容]");
}

// ---- title mismatch check -----------------------------------------------------------------------

const utils::Regex& non_word() {
  static const utils::Regex re(R"([^\x{4e00}-\x{9fff}\w])");
  return re;
}
const utils::Regex& cjk_run() {
  // Matches take up to four characters and do not overlap, so a run of seven gives pieces of four
  // and three, while a run of five gives one piece of four and loses its last character.
  static const utils::Regex re(R"([\x{4e00}-\x{9fff}]{2,4})");
  return re;
}
const utils::Regex& ascii_run() {
  // Matches lower case only, so the text has to be lowered before it is searched.
  static const utils::Regex re("[a-z]{3,}");
  return re;
}
// Digits as the word class knows them (any script), so "２０２４" is a number too.
const utils::Regex& all_digits() {
  static const utils::Regex re(R"(\d+)");
  return re;
}

// Plain substring search without word bounds. The blank in "hi " keeps it from matching a word
// like "history".
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

}  // namespace

// Wraps fetch so that whatever it throws becomes a failure result. Cancellation is checked before
// that result is built, so a cancelled caller gets its cancellation and not a failure text.
awaitable<SubtitleFetchResult> fetch_bilibili_subtitles(std::string bvid, std::optional<Json> cookies_obj,
                                                        std::string title, SubtitleVerifier ai_verify_func) {
  std::string error;
  try {
    co_return co_await fetch(std::move(bvid), std::move(cookies_obj), std::move(title), std::move(ai_verify_func));
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  co_await utils::throw_if_caller_cancelled();
  co_return failure("[字幕抓取时发生未知异常: " + error + "]");
}

SubtitleMismatch _check_subtitle_mismatch(std::string_view title, std::string_view subtitle_text) {
  const std::string lower_title = utils::to_lower(title);
  // A set, so a word repeated in the title counts once in the share. The title "Python3 入门教程"
  // gives "python3", "python" and "入门教程"; a text that has only "python" near its start scores 1/3,
  // just above the 0.3 limit of fetch.
  std::set<std::string> fragments;
  for (const auto& part : utils::split_ws(non_word().replace(lower_title, " "))) {
    // Single characters and bare numbers turn up in almost any text and would make unrelated
    // subtitles look related.
    if (utils::cp_len(part) < 2 || all_digits().full_match(part)) continue;
    fragments.insert(part);
    // The pieces are added beside the whole part, because a long title without blanks is seldom
    // spoken word for word.
    for (const auto& m : cjk_run().find_all(part)) fragments.emplace(m.str());
    for (const auto& m : ascii_run().find_all(part)) fragments.emplace(m.str());
  }
  // Neither overlap nor reason is set, which fetch treats as passed.
  if (fragments.empty()) return {};

  // Held as code points so that the windows below count characters. Cutting UTF-8 by bytes could
  // split a Chinese character.
  const std::u32string text = utils::to_u32(utils::to_lower(subtitle_text));
  const std::size_t length = text.size();
  // Characters [from, to) of the text, as UTF-8.
  auto window = [&](std::size_t from, std::size_t to) {
    // Both ends are clamped, since substr throws when its start lies beyond the text.
    from = std::min(from, length);
    return utils::to_utf8(std::u32string_view(text).substr(from, std::min(to, length) - from));
  };
  auto found_in = [&](const std::string& head) {
    return static_cast<std::size_t>(std::count_if(fragments.begin(), fragments.end(), [&](const std::string& f) {
      return head.find(f) != std::string::npos;
    }));
  };
  // The wider window is tried only when the first 600 characters share nothing. A single hit there
  // settles the share, even if more fragments follow later.
  std::size_t hits = found_in(window(0, 600));
  if (hits == 0) hits = found_in(window(0, 2000));
  if (hits > 0) return {static_cast<double>(hits) / static_cast<double>(fragments.size()), std::nullopt};
  // One missing fragment is weak evidence, so the result is low but has no reason: fetch tags the
  // track or asks the model instead of skipping it.
  if (fragments.size() == 1) return {0.0, std::nullopt};

  const std::string head200 = window(0, 200);
  const std::string head300 = window(0, 300);
  const std::string head5000 = window(0, 5000);
  // A teaching title together with a classroom greeting in the first 200 characters gives 0.5,
  // which fetch does not treat as low although no fragment was found.
  if (contains_any(lower_title, {"math", "course", "lesson", "english", "tutorial", "奥数", "学习", "教学", "教程", "数学",
                                 "考研", "考试", "英语", "讲解", "语文", "课程", "题目", "高考", "小学数学", "思维训练"}) &&
      contains_any(head200, {"hello", "上课", "这节", "大家好", "本视频", "各位同学", "同学们好", "欢迎来到", "今天我们来",
                             "今天给大家", "hi "})) {
    return {0.5, std::nullopt};
  }
  // Interviews often open with small talk far from the title. A show phrase gives 0.4; two weak
  // greetings give 0.35 or 0.1, depending on whether a fragment appears in the first 5000
  // characters. Of the figures in this block only 0.4 and 0.35 escape the low mark, and a text
  // that meets none of the conditions goes on to the general tests.
  if (contains_any(lower_title, {"talk", "podcast", "interview", "聊", "专访", "嘉宾", "对话", "对谈", "座谈", "播客", "深度",
                                 "访谈", "采访"}) &&
      length > 500) {
    if (contains_any(head300, {"这一期", "今天采访", "各位听众", "欢迎收听", "这期节目", "今天我们来聊", "今天我们的嘉宾",
                               "欢迎来到我们的节目"})) {
      return {0.4, std::nullopt};
    }
    int weak = 0;
    for (std::string_view w : {"hello", "今天", "我是", "欢迎", "大家好", "hi "}) weak += head300.find(w) != std::string::npos;
    if (weak >= 2) return {found_in(head5000) > 0 ? 0.35 : 0.1, std::nullopt};
    if (found_in(window(0, 10000)) > 0) return {0.25, std::nullopt};
    if (length > 3000) return {0.08, std::nullopt};
  }

  // Covers characters 200 to 2000, after the opening words. The start is clamped because substr
  // throws for a text shorter than 200.
  const std::u32string names_window = text.substr(std::min<std::size_t>(200, length), 1800);
  const std::u32string_view head5000_u32 = std::u32string_view(text).substr(0, 5000);
  int points = 0;
  for (const auto& m : cjk_run().find_all(lower_title)) {
    const std::u32string run = utils::to_u32(m.str());
    std::size_t in_names = 0, in_head = 0;
    for (char32_t c : run) {
      in_names += names_window.find(c) != std::u32string::npos;
      in_head += head5000_u32.find(c) != std::u32string_view::npos;
    }
    // All characters but one must occur, and at least two: runs of 2, 3 and 4 need 2, 2 and 3.
    // They may stand anywhere in the window and in any order, so a name written with one wrong
    // character still counts.
    const std::size_t need = std::max<std::size_t>(2, run.size() - 1);
    if (in_names >= need) {
      points += 2;
    } else if (in_head >= need) {
      points += 1;
    }
  }
  // A single run found in the nearer window already brings the two points; otherwise two runs from
  // the wider one are needed.
  if (points >= 2 && length > 500) return {0.2, std::nullopt};
  if (found_in(head5000) > 0) return {0.2, std::nullopt};
  if (length > 5000 && found_in(window(0, 10000)) > 0) return {0.15, std::nullopt};
  // The only place that sets a reason and so makes fetch skip the track: a text under 500
  // characters that met none of the tests above. From 500 characters on, the same lack of relation
  // gives just 0.03.
  if (length < 500) return {0.0, std::string("[字幕内容与视频标题零相关，疑似B站返回错误数据]")};
  return {0.03, std::nullopt};
}

// ---- timeline cache -------------------------------------------------------------------------------

namespace {

// Held over the whole read, change and write of the file, otherwise two fetches ending together
// could each write back a copy without the other's entry. Readers do not take it, so the file has
// to be replaced in one step.
std::mutex g_cache_mutex;

fs::path cache_file() { return core::DATA_DIR() / "subtitle_timelines.json"; }

// A cue time: a number, or text that reads as one; nullopt for anything else.
std::optional<double> seconds_of(const Json& v) {
  // Booleans count as 1 and 0. Infinite and not-a-number values are refused here and in the text
  // branch, since they would spoil the clamping and the labels.
  if (v.is_number() || v.is_boolean()) {
    double d = v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (v.is_string()) {
    std::string s(utils::strip(v.get_ref<const std::string&>()));
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // The number must use up the whole text: "12.5" is accepted, "12s" is not.
    if (!s.empty() && end == s.c_str() + s.size() && std::isfinite(d)) return d;
  }
  return std::nullopt;
}

double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

// Fractions are dropped and negative times shown as zero. 65 gives "01:05" and 3725.9 gives
// "1:02:05"; the hour appears only from 3600 seconds on.
std::string time_label(double seconds) {
  long long whole = seconds > 0 ? static_cast<long long>(seconds) : 0;
  char buf[48];
  if (whole >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%02lld:%02lld", whole / 60, whole % 60);
  }
  return buf;
}

// Cues are cleaned one by one and a bad one is dropped without losing the rest: those that are no
// object, have no text or carry a time that cannot be read.
Json normalize_cues(const Json& body) {
  Json segments = Json::array();
  if (!body.is_array()) return segments;
  for (const auto& cue : body) {
    if (segments.size() >= kMaxSegments) break;
    if (!cue.is_object()) continue;
    const Json& content = member(cue, "content");
    std::string text = collapse_ws(content.is_string() ? content.get<std::string>() : text_of(content));
    if (text.empty()) continue;
    // Both namings of the times are understood, from/to and start/end. With neither start present
    // the cue begins at 0, and with neither end present it ends where it starts.
    const Json& from = utils::truthy(member(cue, "from")) ? member(cue, "from") : member(cue, "start");
    std::optional<double> start = utils::truthy(from) ? seconds_of(from) : std::optional<double>(0.0);
    if (!start) continue;
    *start = std::max(0.0, *start);
    const Json& to = utils::truthy(member(cue, "to")) ? member(cue, "to") : member(cue, "end");
    std::optional<double> end = utils::truthy(to) ? seconds_of(to) : start;
    if (!end) continue;
    *end = std::max(*start, *end);
    // Rounded after the clamping, and the labels are made from the rounded values, so label and
    // number agree. A cue from 5 to 3 has become 5 to 5 by now.
    double s = round3(*start);
    double e = round3(*end);
    segments.push_back(Json{{"start", s},
                            {"end", e},
                            {"start_label", time_label(s)},
                            {"end_label", time_label(e)},
                            {"text", std::move(text)}});
  }
  return segments;
}

// Local time without a zone offset. localtime_r fills the caller's own struct, where localtime
// would share one between threads.
std::string local_now_iso() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// A read error must throw and not give an empty text. Empty text does not parse, and
// _cache_subtitle_timeline would then move a good cache aside; the exception makes it give up and
// leave the file alone.
std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot read", path, std::make_error_code(std::errc::io_error));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw fs::filesystem_error("cannot read", path, std::make_error_code(std::errc::io_error));
  return out.str();
}

}  // namespace

void _cache_subtitle_timeline(std::string_view bvid, std::optional<std::string_view> track, const Json& body) {
  try {
    Json segments = normalize_cues(body);
    // Without usable cues nothing is written, so an earlier timeline of the video survives.
    if (bvid.empty() || segments.empty()) return;
    std::lock_guard lock(g_cache_mutex);
    const fs::path file = cache_file();
    Json cache = Json::object();
    if (fs::exists(file)) {
      const std::string content = read_whole(file);
      Json parsed = Json::parse(content, nullptr, false);
      if (parsed.is_discarded()) {
        // Left in place, a broken file would block every later write; moved aside, it keeps
        // whatever the user may still want from it.
        if (utils::quarantine_corrupt_file(file, "subtitle timeline cache does not parse").empty()) return;
      } else if (parsed.is_object()) {
        // A file that parses but holds something other than an object is not taken over; the write
        // below replaces it with a fresh cache.
        cache = std::move(parsed);
      }
    }
    cache[std::string(bvid)] = Json{{"bvid", std::string(bvid)},
                                    {"track", std::string(track.value_or(""))},
                                    {"updated_at", local_now_iso()},
                                    {"segments", std::move(segments)}};
    // The folder has to exist before the write, which matters on a first run.
    fs::create_directories(file.parent_path());
    utils::atomic_write_file(file, utils::dump_json(cache, 2));
  } catch (const std::exception&) {
    // The cache only saves later fetches; a failed write costs nothing else.
  }
}

Json get_cached_subtitle_timeline(std::string_view bvid) {
  try {
    const fs::path file = cache_file();
    if (!fs::exists(file)) return Json::object();
    // Parsing without exceptions yields a discarded value for a broken file. Such a file is only
    // reported as no timeline; moving it aside is left to the next write.
    Json cache = Json::parse(read_whole(file), nullptr, false);
    const Json& entry = member(cache, bvid);
    return entry.is_object() ? entry : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

namespace detail {
// nullopt restores -1, after which strict_check follows the setting again.
void set_strict_check_for_tests(std::optional<bool> strict) { g_strict_override = strict ? (*strict ? 1 : 0) : -1; }
}  // namespace detail

}  // namespace mirawen::api
