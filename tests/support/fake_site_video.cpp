// The video routes of the fake site (see FakeSite::Video).

#include "support/fake_site.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace mirawen::test {
namespace {

// kWbiImgKey and kWbiSubKey mixed by the site's key permutation.
constexpr const char* kWbiMixinKey = "783b5ec089f0d29eea37f55af81c03b7";

// Lowercase hex of the 16-byte MD5 digest, so 32 characters. The case matters: signature_ok
// compares the result with `w_rid` as plain text.
std::string md5_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  std::string out;
  // Two digits and the terminating zero that snprintf writes.
  char hex[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

// Unsigned requests pass; a signed one must carry the signature of its other parameters.
bool signature_ok(const httplib::Request& req) {
  if (!req.has_param("w_rid")) return true;
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& [k, v] : req.params) {
    // The signature cannot cover itself, so `w_rid` is left out of the text that is hashed.
    if (k != "w_rid") params.emplace_back(k, v);
  }
  // Orders by name, then by value, so the text does not depend on the order in which the client
  // sent its parameters.
  std::sort(params.begin(), params.end());
  std::string text;
  // The pairs `wts`=5 and `bvid`=BV1 become "bvid=BV1&wts=5"; the mixed key is then appended
  // without a separator before hashing.
  for (const auto& [k, v] : params) text += (text.empty() ? "" : "&") + k + "=" + v;
  return md5_hex(text + kWbiMixinKey) == req.get_param_value("w_rid");
}

void answer(httplib::Response& res, int code, const std::string& message, const Json& data) {
  res.set_content(FakeSite::envelope(code, message, data), "application/json");
}

// The `pages` value shared by the view and pagelist routes. A video without explicit pages counts
// as a single page 1 that carries the video's own cid and duration, so the list is never empty.
Json page_list(const FakeSite::Video& v) {
  Json pages = Json::array();
  if (v.pages.empty()) return Json::array({{{"cid", v.cid}, {"page", 1}, {"duration", v.duration}}});
  for (const auto& [cid, duration] : v.pages) {
    // The size is read before the push, so numbering starts at 1: the first entry gets 0 + 1, the
    // second 1 + 1.
    pages.push_back({{"cid", cid}, {"page", pages.size() + 1}, {"duration", duration}});
  }
  return pages;
}

}  // namespace

// State that the setters write and the route handlers read, under `mutex`. It is held by
// shared_ptr and each handler that needs it captures a copy of the pointer.
struct FakeSite::VideoTable {
  std::mutex mutex;
  std::vector<Video> videos;
  bool logged_in = true;
  // Selects the check that signed routes apply: direct_signature_ok when true, signature_ok when
  // false.
  bool direct_signature = false;
};

// The path has to fit the /media/ route below, which takes one segment for the video and one for
// the file, so neither argument may contain a slash.
std::string FakeSite::media_url(const std::string& bvid, const std::string& file) const {
  return base_url() + "/media/" + bvid + "/" + file;
}

// Like set_direct_signature and add_video, this creates the table and registers the routes on
// first use, so the three can be called in any order.
void FakeSite::set_logged_in(bool logged_in) {
  if (!videos_) add_video_routes();
  std::lock_guard lock(videos_->mutex);
  videos_->logged_in = logged_in;
}

void FakeSite::set_direct_signature(bool on) {
  if (!videos_) add_video_routes();
  std::lock_guard lock(videos_->mutex);
  videos_->direct_signature = on;
}

// Videos are kept in the order added and ids are not checked for duplicates; lookups through
// `find` return the first match.
void FakeSite::add_video(Video video) {
  if (!videos_) add_video_routes();
  std::lock_guard lock(videos_->mutex);
  videos_->videos.push_back(std::move(video));
}

// Runs once per site, behind the `videos_` checks of the callers. A second run would put a new,
// empty table in `videos_` while the handlers registered earlier went on reading the old one.
void FakeSite::add_video_routes() {
  videos_ = std::make_shared<VideoTable>();
  auto table = videos_;
  // The video whose `key` member (as text) equals the request's parameter, under the table's lock.
  auto find = [table](const httplib::Request& req, const std::string& param) -> std::optional<Video> {
    std::lock_guard lock(table->mutex);
    std::string want = req.get_param_value(param.c_str());
    for (const auto& v : table->videos) {
      // A name other than "bvid" or "aid" is looked up by cid. Numbers are compared as text, so
      // "007" does not find 7.
      std::string have = param == "bvid" ? v.bvid : param == "aid" ? std::to_string(v.aid) : std::to_string(v.cid);
      // Returns a copy, which lets the handlers go on using the video after the lock is released.
      if (have == want) return v;
    }
    return std::nullopt;
  };
  // The mode is read anew for each request, so set_direct_signature also affects routes that are
  // already registered. The flag is copied out so that the check itself runs without the lock.
  auto signed_ok = [table](const httplib::Request& req) {
    bool direct;
    {
      std::lock_guard lock(table->mutex);
      direct = table->direct_signature;
    }
    return direct ? direct_signature_ok(req) : signature_ok(req);
  };

  route("GET", "/x/web-interface/nav", [table](const httplib::Request&, httplib::Response& res) {
    bool logged_in;
    {
      std::lock_guard lock(table->mutex);
      logged_in = table->logged_in;
    }
    // Clients take the two signing keys from the file names in these addresses. They are sent to a
    // logged-out client too, next to code -101, so signing does not depend on a login.
    Json keys = {{"img_url", std::string("https://i0.hdslb.com/bfs/wbi/") + kWbiImgKey + ".png"},
                 {"sub_url", std::string("https://i0.hdslb.com/bfs/wbi/") + kWbiSubKey + ".png"}};
    answer(res, logged_in ? 0 : -101, logged_in ? "0" : "账号未登录",
           Json{{"isLogin", logged_in}, {"wbi_img", keys}});
  });

  get("/x/web-interface/view", [find, signed_ok](const httplib::Request& req, httplib::Response& res) {
    // The signature is checked before the lookup, so a badly signed request gets -403 even for an
    // unknown video.
    if (!signed_ok(req)) return answer(res, -403, "访问权限不足", nullptr);
    // When both ids are sent, `bvid` decides.
    auto v = find(req, req.has_param("bvid") ? "bvid" : "aid");
    if (!v) return answer(res, -404, "啥都木有", nullptr);
    // `reply_bvid` changes only the id reported here; the lookup and the picture address keep
    // using `bvid`.
    Json info{{"bvid", v->reply_bvid.empty() ? v->bvid : v->reply_bvid},
              {"aid", v->aid},
              {"cid", v->cid},
              {"title", v->title},
              {"owner", {{"mid", 1}, {"name", v->owner}}},
              {"desc", v->desc},
              {"duration", v->duration},
              {"pic", "https://i0.hdslb.com/bfs/archive/" + v->bvid + ".jpg"},
              {"pages", page_list(*v)}};
    // `stat` and `dimension` hold JSON text supplied by the test. Empty text leaves the field out
    // altogether, and malformed text makes Json::parse throw.
    if (!v->stat.empty()) info["stat"] = Json::parse(v->stat);
    if (!v->redirect_url.empty()) info["redirect_url"] = v->redirect_url;
    if (!v->dimension.empty()) info["dimension"] = Json::parse(v->dimension);
    answer(res, 0, "0", info);
  });

  get("/x/player/pagelist", [find](const httplib::Request& req, httplib::Response& res) {
    auto v = find(req, "bvid");
    if (!v) return answer(res, -404, "啥都木有", nullptr);
    answer(res, 0, "0", page_list(*v));
  });

  // Builds the handler for both player paths. They differ only in `wbi`, which hides the tracks of
  // a video marked `tracks_on_v2_only`.
  auto player = [find, signed_ok](bool wbi) {
    return [find, signed_ok, wbi](const httplib::Request& req, httplib::Response& res) {
      if (!signed_ok(req)) return answer(res, -403, "访问权限不足", nullptr);
      auto v = find(req, "cid");
      // An unknown cid is not an error here: it gets code 0, an empty track list and
      // `allow_submit` true.
      Json tracks = v && !v->tracks.empty() && !(wbi && v->tracks_on_v2_only) ? Json::parse(v->tracks) : Json::array();
      answer(res, 0, "0", Json{{"subtitle", {{"allow_submit", !v || v->allow_submit}, {"subtitles", tracks}}}});
    };
  };
  get("/x/player/wbi/v2", player(true));
  get("/x/player/v2", player(false));

  get(R"(/bfs/subtitle/([^/]+))", [table](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(table->mutex);
    // The address carries only a file name, so every video's files are searched and the first one
    // with that name is served.
    for (const auto& v : table->videos) {
      if (auto it = v.subtitle_files.find(req.matches[1]); it != v.subtitle_files.end()) {
        return res.set_content(it->second, "application/json");
      }
    }
    res.status = 404;
  });

  get("/x/player/wbi/playurl", [this, find, signed_ok](const httplib::Request& req, httplib::Response& res) {
    if (!signed_ok(req)) return answer(res, -403, "访问权限不足", nullptr);
    auto v = find(req, "bvid");
    if (!v) return answer(res, -404, "啥都木有", nullptr);
    // "4048" asks for separate video and audio streams; any other value, or none, gets the
    // progressive file list. Each branch has its own scripted failure, `dash_code` or `durl_code`,
    // so a test can refuse one format and serve the other.
    if (req.get_param_value("fnval") == "4048") {
      if (v->dash_code != 0) return answer(res, v->dash_code, "啥都木有", nullptr);
      Json dash = Json::object();
      // `dash_video` alone decides whether both tracks are listed. Without it the reply still has
      // code 0, with an empty `dash` object.
      if (!v->dash_video.empty()) {
        dash["video"] = Json::array({{{"id", 80}, {"base_url", media_url(v->bvid, "video.m4s")}}});
        dash["audio"] = Json::array({{{"id", 30280}, {"base_url", media_url(v->bvid, "audio.m4s")}}});
      }
      return answer(res, 0, "0", Json{{"quality", 80}, {"dash", dash}});
    }
    if (v->durl_code != 0) return answer(res, v->durl_code, "啥都木有", nullptr);
    Json durl = Json::array();
    // With no progressive body the reply succeeds with an empty `durl` list.
    if (!v->progressive.empty()) durl.push_back({{"order", 1}, {"url", media_url(v->bvid, "video.mp4")}});
    answer(res, 0, "0", Json{{"quality", 80}, {"durl", durl}});
  });

  get(R"(/media/([^/]+)/([^/]+))", [table](const httplib::Request& req, httplib::Response& res) {
    std::string body;
    bool cut = false;
    {
      std::lock_guard lock(table->mutex);
      for (const auto& v : table->videos) {
        if (v.bvid != req.matches[1]) continue;
        std::string file = req.matches[2];
        // Any file name other than the two stream names yields the progressive body.
        body = file == "video.m4s" ? v.dash_video : file == "audio.m4s" ? v.dash_audio : v.progressive;
        cut = v.cut_media_short;
      }
    }
    // Covers an unknown video as well as a known one whose body for this file was left empty.
    if (body.empty()) {
      res.status = 404;
      return;
    }
    if (!cut) return res.set_content(body, "video/mp4");
    // The promised length is the whole file; the connection ends after half of it.
    auto shared = std::make_shared<std::string>(std::move(body));
    // The provider runs after this handler has returned, hence the shared ownership of the bytes.
    // For a 1000-byte body the first call writes 500 bytes at offset 0; the next call, at offset
    // 500, returns false and httplib drops the connection.
    res.set_content_provider(shared->size(), "video/mp4",
                             [shared](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset >= shared->size() / 2) return false;
                               return sink.write(shared->data() + offset, shared->size() / 2 - offset);
                             });
  });
}

}  // namespace mirawen::test
