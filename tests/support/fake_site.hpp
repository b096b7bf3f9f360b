#pragma once
// A loopback fake of the site. Tests (or fakes deriving from it) add the routes they need;
// answers use the site's envelope {code, message, ttl, data}; the next requests of a path can be
// scripted to fail the ways the site fails; every request is recorded (method, path, query, form,
// files, cookies, headers, body). host_map() points every site host here, so code that builds
// real site URLs reaches the fake through MIRAWEN_HOST_MAP. A WebSocket endpoint starts on
// first use of websocket().

#include "support/fake_server.hpp"
#include "support/fake_websocket.hpp"
#include "support/site_request_routes.hpp"
#include "support/temp_dir.hpp"
#include "utils/json.hpp"

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mirawen::test {

class FakeSite : public FakeServer {
 public:
  FakeSite();
  ~FakeSite() override;

  // {"code": code, "message": message, "ttl": 1, "data": data} as text.
  static std::string envelope(int code, const std::string& message, const Json& data);
  // The value of one cookie of the request's Cookie header, empty when it is not sent.
  static std::string request_cookie(const httplib::Request& req, const std::string& name);
  // Whether the request has the form the site's documentation gives: every name of `query` in the
  // URL's query, every name of `form` in the url-encoded body, and none of `foreign` (an older
  // name) anywhere. Otherwise answers code -400 "请求错误" naming what is wrong, and gives false.
  static bool documented_form(const httplib::Request& req, httplib::Response& res,
                              std::initializer_list<const char*> query, std::initializer_list<const char*> form,
                              std::initializer_list<const char*> foreign = {});

  // Routes; `pattern` is a regular expression on the path. GET routes also answer HEAD.
  void route(const std::string& method, const std::string& pattern, Handler handler);
  // Answers with the envelope of code 0 and `data`.
  void json_route(const std::string& method, const std::string& pattern, const Json& data);
  // Serves bytes (downloads). Chunked: no Content-Length, sent in pieces.
  void bytes_route(const std::string& pattern, std::string bytes,
                   const std::string& content_type = "application/octet-stream", bool chunked = false);
  void redirect(const std::string& path, const std::string& location, int status = 302);

  // Failures the site produces, for script(path, answer, times).
  static ScriptedAnswer site_code(int code, const std::string& message);
  static ScriptedAnswer rate_limited();   // code -799 "请求过于频繁，请稍后再试"
  static ScriptedAnswer not_logged_in();  // code -101 "账号未登录"
  static ScriptedAnswer http_412();       // the site's HTML block page
  static ScriptedAnswer http_500();
  static ScriptedAnswer empty_body();     // 200 with nothing in it
  static ScriptedAnswer cut_off();        // the connection closes before any answer; the route never runs
  static ScriptedAnswer delayed(ScriptedAnswer answer, std::chrono::milliseconds delay);

  // "host=http://127.0.0.1:PORT,..." for every host of the site's host table and each of
  // `extra_hosts` (CDN hosts, say), plus each of `websocket_hosts` mapped to the WebSocket endpoint.
  std::string host_map(const std::vector<std::string>& extra_hosts = {},
                       const std::vector<std::string>& websocket_hosts = {});
  // Sets MIRAWEN_HOST_MAP to that map until the returned guard goes.
  std::unique_ptr<ScopedEnv> map_hosts(const std::vector<std::string>& extra_hosts = {},
                                       const std::vector<std::string>& websocket_hosts = {});

  FakeWebSocketServer& websocket();

  // The account's login expires once a request carrying it has been sent to `path`: from then on
  // every request carrying SESSDATA gets code -101 "账号未登录" (the navigation reply with
  // `isLogin` false and the key images).
  void expire_login_after(const std::string& path);
  // The index in requests() of the first request refused so; nothing while none was.
  std::optional<std::size_t> first_login_refusal() const;

  // The navigation, device-id, activation and ticket routes every request record needs, installed
  // at construction, and their counters.
  SiteRequestRoutes& request_routes() { return request_routes_; }

  // The body of a recorded request parsed as JSON (null when it is not JSON).
  static Json json_body(const RecordedRequest& request);

  // ---- videos: what video understanding reads on its own ------------------------------------
  // The navigation reply (WBI key images), a video's information, its subtitle tracks on the WBI
  // and the plain player route, the subtitle files, the play addresses (separate streams for
  // fnval 4048, one stream for fnval 0) and the media bodies. A request signed with `w_rid` must
  // carry the signature made with the published keys, else it gets code -403.
  struct Video {
    std::string bvid;
    std::int64_t aid = 0;
    std::int64_t cid = 0;
    std::string title;
    std::string owner;
    std::string desc;
    int duration = 0;
    std::string reply_bvid;       // the BV id the information reply names; empty: `bvid`
    std::string tracks;           // JSON text of data.subtitle.subtitles; empty: none
    bool tracks_on_v2_only = false;  // the WBI player route answers without tracks
    std::map<std::string, std::string> subtitle_files;  // file name -> JSON body, under /bfs/subtitle/
    std::string dash_video;       // media bytes; empty: the separate-stream answer has no entries
    std::string dash_audio;
    std::string progressive;      // empty: the single-stream answer has no entries
    int dash_code = 0;            // code of the separate-stream answer (-404: refused)
    int durl_code = 0;            // code of the single-stream answer
    bool cut_media_short = false; // media bodies stop half-way (Content-Length promises more)
    bool allow_submit = true;     // data.subtitle.allow_submit of the player replies
    std::vector<std::pair<std::int64_t, int>> pages;  // (cid, duration) of each page; empty: one page
    std::string stat;             // JSON text of the information's `stat`; empty: none
    std::string redirect_url;     // the information's `redirect_url`; empty: none
    std::string dimension;        // JSON text of the information's `dimension`; empty: none
  };
  static constexpr const char* kWbiImgKey = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
  static constexpr const char* kWbiSubKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  // Registers the routes on the first call (before the first request).
  void add_video(Video video);
  // The navigation reply: code 0 (a logged-in account) or -101 (a visitor), keys in both.
  void set_logged_in(bool logged_in);
  // The media address of a video's file ("video.m4s", "audio.m4s", "video.mp4").
  std::string media_url(const std::string& bvid, const std::string& file) const;
  // Signed video requests must carry the direct client's signature instead: the published key pair
  // unmixed, parameters in their plain text form (see fake_site_subtitles.cpp).
  void set_direct_signature(bool on);

 private:
  struct VideoTable;
  void add_video_routes();
  static bool direct_signature_ok(const httplib::Request& req);

  struct LoginExpiry;
  std::shared_ptr<LoginExpiry> login_expiry_;
  std::unique_ptr<FakeWebSocketServer> websocket_;
  std::shared_ptr<VideoTable> videos_;
  SiteRequestRoutes request_routes_;
};

}  // namespace mirawen::test
