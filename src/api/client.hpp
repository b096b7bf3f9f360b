#pragma once
// The agent's own client of the site: login check, home feed, hot comments and bullet comments,
// watch-history reports, follows, uploader look-ups and search. Some operations call the areas of
// the site-API client; the others send their own requests over the process's HTTP engine (HTTP/2,
// a fixed desktop User-Agent, the cookie file's cookies as plain cookies, the direct WBI
// signature). Every public operation waits at the pacing gate and never throws: failures come back
// as empty lists, empty records or a BiliActionResult with code -1. Only cancellation passes through.
//
// One client belongs to one event loop; its caches and key pair are plain fields of that loop.

#include "api/wbi_direct.hpp"
#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "utils/outcome.hpp"
#include "vidkit/clients/http_engine.hpp"
#include "vidkit/credential.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirawen::api {

// code: 0 success, -1 failure, 22014 already following (like_danmaku also passes the site's own).
struct [[nodiscard]] BiliActionResult {
  int code = -1;
  std::string msg;
};

// The first page's ids of a video; both 0 for the empty record.
struct VideoMeta {
  std::int64_t cid = 0;
  std::int64_t aid = 0;
  bool empty() const { return cid == 0 && aid == 0; }
};

// On failure only `uid` and `error` are meaningful.
struct UpInfoRecord {
  std::int64_t uid = 0;
  std::string name;
  std::string sign;
  std::int64_t level = 0;
  std::int64_t follower = 0;
  std::int64_t video_count = 0;
  std::optional<std::string> error;
};

struct UpVideoItem {
  std::string title;
  std::string bvid;
  std::int64_t aid = 0;
  std::int64_t play = 0;
  std::int64_t created = 0;
  std::string description;  // first 160 characters
  std::string pic;
};

struct VideoSearchItem {
  std::string title;  // markup tags removed
  std::optional<std::string> bvid;
  std::string author;
  std::int64_t mid = 0;
  std::string tag;
  std::string type_name;  // the site's `typename`
  std::int64_t play = 0;
  std::string duration;
  std::string description;  // first 160 characters
  std::string pic;
  std::int64_t aid = 0;
};

struct DanmakuRecord {
  std::optional<std::int64_t> id;
  std::string id_str;
  std::string text;
  double dm_time = 0.0;  // seconds
  std::int64_t mode = 1;
  std::int64_t font_size = 25;
  std::string color = "ffffff";
  std::string uid_crc32;
  std::int64_t send_time = 0;
  std::int64_t pool = 0;
};

// Extra headers of one direct request and the cookies it carries (sent to the site's hosts only).
struct DirectRequestOptions {
  vidkit::HeaderList headers;
  vidkit::CookieMap cookies;
};

// The client's shared HTTP/2 client: the process's HTTP engine (one connection pool) with the
// direct client's time-outs and User-Agent.
class BiliHttpClient {
 public:
  // GET of `url` (query included).
  awaitable<vidkit::HttpResponse> get(std::string url, DirectRequestOptions options = {}) const;
  // POST of `form` (an object) as an url-encoded form.
  awaitable<vidkit::HttpResponse> post_form(std::string url, const Json& form, DirectRequestOptions options = {}) const;
};

// `base` with `params` (an object) as its percent-encoded query; booleans as "true"/"false".
std::string with_direct_query(std::string_view base, const Json& params);

class BiliClient {
 public:
  BiliClient();
  ~BiliClient();
  BiliClient(const BiliClient&) = delete;
  BiliClient& operator=(const BiliClient&) = delete;

  // Reads the cookie file, repairs its buvid3, and builds the credential; nullopt when the file is
  // missing or unreadable or SESSDATA is shorter than 10 characters. Does not assign `credential`
  // on failure (callers assign the result themselves).
  std::optional<vidkit::Credential> _load_credential();

  // Done when the site confirmed the login (uid set).
  awaitable<utils::Outcome> init_user_info();
  // Home-feed items that carry a `bvid` (the site's objects), a JSON array.
  awaitable<Json> get_recommendations();
  // At most `limit` comment objects of the first page, most liked first; a JSON array.
  awaitable<Json> get_hot_comments(std::int64_t aid, int limit = 10);
  awaitable<BiliActionResult> report_history(std::string bvid, int played_time = 30);
  awaitable<BiliActionResult> follow_up(std::int64_t uid);
  awaitable<BiliActionResult> unfollow_up(std::int64_t uid);
  awaitable<UpInfoRecord> get_up_info(std::int64_t uid);
  awaitable<std::vector<UpVideoItem>> get_up_videos(std::int64_t uid, int limit = 10);
  awaitable<std::vector<VideoSearchItem>> search_bilibili(std::string query, int limit = 8);
  // (cid, up to `limit` shuffled bullet comments); (0, empty) on failure.
  awaitable<std::pair<std::int64_t, std::vector<DanmakuRecord>>> get_danmakus(std::string bvid, int limit = 40);
  awaitable<BiliActionResult> like_danmaku(std::string dmid, std::int64_t cid, std::string bvid = "");

  // Created on first use and again after close().
  BiliHttpClient& _get_http_client();
  // A signed GET (the key pair refreshed when missing or older than an hour). Not paced; network
  // errors throw. Adds no cookies of its own.
  awaitable<vidkit::HttpResponse> _wbi_get(std::string url, const Json& params, DirectRequestOptions options = {});
  // A signed copy of `params`; unsigned while no key pair is held.
  Json _wbi_sign(const Json& params) const;
  awaitable<utils::Outcome> _refresh_wbi_keys();
  awaitable<VideoMeta> _get_video_meta(std::string bvid);
  static std::vector<DanmakuRecord> _parse_dm_seg(std::string_view body);
  void close();

  std::optional<vidkit::Credential> credential;
  vidkit::CookieMap raw_cookies;  // the cookie file's values as text, buvid3 repaired
  std::optional<std::int64_t> uid;

  std::optional<DirectWbiKeys> _wbi_keys;
  double _wbi_keys_ts = 0;  // unix seconds of the fetch; 0 when never
  // BV id -> (meta, unix seconds stored).
  std::map<std::string, std::pair<VideoMeta, double>> _video_meta_cache;

 private:
  std::optional<BiliHttpClient> http_;
  std::unique_ptr<Json> feed_cache_;  // the last non-empty feed list
  double feed_cache_ts_ = 0;
};

}  // namespace mirawen::api
