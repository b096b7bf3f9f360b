// The user routes of the fake site (see FakeUserSite).

#include "support/fake_site_user.hpp"

#include "support/site_request_routes.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

namespace mirawen::test {
namespace {

// Base64 with the URL alphabet and no "=" padding. The byte "M" (01001101) gives 010011, "T", then
// the left-over 01 filled up to 010000, "Q", so the result is "TQ".
std::string base64url(const std::string& in) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (unsigned char c : in) {
    // Bits already written are not cleared; they move up and drop off the unsigned value, and the
    // mask with 63 below keeps them out of the next digit.
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += digits[(bits >> count) & 63];
    }
  }
  // Two or four bits can remain after the last byte; they are shifted left so that zeros fill the
  // rest of the digit.
  if (count > 0) out += digits[(bits << (6 - count)) & 63];
  return out;
}

void answer(httplib::Response& res, int code, const std::string& message, const Json& data) {
  res.set_content(FakeSite::envelope(code, message, data), "application/json");
}

// -403 while refusals remain or when the signature does not match the published keys.
bool refuse_signature(const httplib::Request& req, std::atomic<int>& refusals, httplib::Response& res) {
  RecordedRequest recorded;
  for (const auto& [k, v] : req.params) recorded.query.emplace(k, v);
  // The counter goes down on each request, even below zero. Starting at 1, the first request is
  // refused whatever its signature; the second sees 0 and is judged by its signature alone. The
  // order matters: a remaining refusal skips the signature check.
  if (refusals.fetch_sub(1) > 0 || !wbi_signature_valid(recorded, SiteRequestRoutes::kMixinKey)) {
    answer(res, -403, "访问权限不足", nullptr);
    return true;
  }
  return false;
}

// Any non-empty SESSDATA cookie counts as a login; its value is not compared with anything.
bool logged_in(const httplib::Request& req) { return !FakeSite::request_cookie(req, "SESSDATA").empty(); }

}  // namespace

// The access id is built once here, so its hour runs from construction and each page load carries
// the same token. The handlers capture this object, which must therefore outlive the site's
// requests.
FakeUserSite::FakeUserSite(FakeSite& site) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // Three parts joined by dots, header, payload and signature; the last is a literal word, not
  // computed from the others.
  access_id_ = base64url(R"({"alg":"HS256"})") + "." +
               base64url(Json{{"iat", now.count()}, {"ttl", 3600}}.dump()) + ".signature";

  site.route("GET", "/" + std::to_string(kUid) + "/dynamic", [this](const httplib::Request&, httplib::Response& res) {
    // The flag is read per request; when it is off, the page has no script element at all instead
    // of an empty one.
    const std::string state = page_has_access_id ? Json{{"access_id", access_id_}}.dump() : "";
    res.set_content("<html><head></head><body>" +
                        (state.empty() ? std::string()
                                       : "<script id=\"__RENDER_DATA__\" type=\"application/json\">" + state + "</script>") +
                        "</body></html>",
                    "text/html");
  });
  site.route("GET", "/x/space/wbi/acc/info", [this](const httplib::Request& req, httplib::Response& res) {
    // The signature comes before the uid, so a request for an unknown user also uses up a refusal.
    if (refuse_signature(req, card_refusals, res)) return;
    if (req.get_param_value("mid") != std::to_string(kUid)) return answer(res, -404, "啥都木有", nullptr);
    answer(res, 0, "0", {{"mid", kUid}, {"name", kName}, {"sign", "每天学一点"}, {"level", 6}});
  });
  site.route("GET", "/x/space/wbi/arc/search", [this](const httplib::Request& req, httplib::Response& res) {
    // Uploads have their own counter, so a refused card request does not spend the refusal meant
    // for this route.
    if (refuse_signature(req, uploads_refusals, res)) return;
    Json vlist = Json::array();
    const int ps = std::stoi(req.get_param_value("ps"));
    // There are three uploads in all and the requested page number is ignored: ps=2 lists two
    // rows, ps=30 lists three, and the count stays 3.
    for (int i = 0; i < ps && i < 3; ++i) {
      vlist.push_back({{"title", "视频" + std::to_string(i)},
                       {"bvid", "BV1xx411c7m" + std::to_string(i)},
                       {"aid", 1000 + i},
                       {"play", 10 * i},
                       {"created", 1700000000 + i},
                       {"description", ""},
                       {"pic", "https://i0.hdslb.com/bfs/archive/" + std::to_string(i) + ".jpg"}});
    }
    answer(res, 0, "0", {{"list", {{"vlist", vlist}}}, {"page", {{"pn", 1}, {"ps", ps}, {"count", 3}}}});
  });
  site.route("GET", "/x/relation/stat", [](const httplib::Request& req, httplib::Response& res) {
    answer(res, 0, "0",
           {{"mid", std::stoll(req.get_param_value("vmid"))}, {"follower", 1200}, {"following", 30},
            {"dynamic_count", 4}, {"video_count", 3}});
  });
  site.route("GET", "/x/space/myinfo", [](const httplib::Request& req, httplib::Response& res) {
    if (!logged_in(req)) return answer(res, -101, "账号未登录", nullptr);
    answer(res, 0, "0", {{"mid", 7}, {"name", "本账号"}, {"level", 4}, {"coins", 12.5}});
  });
  site.route("GET", "/site/getCoin", [](const httplib::Request& req, httplib::Response& res) {
    if (!logged_in(req)) return answer(res, -101, "账号未登录", nullptr);
    answer(res, 0, "0", {{"money", 12.5}});
  });
  site.route("GET", "/x/relation", [this](const httplib::Request& req, httplib::Response& res) {
    if (!logged_in(req)) return answer(res, -101, "账号未登录", nullptr);
    // Only the relation to kUid is known; another or a missing fid is an error.
    if (req.get_param_value("fid") != std::to_string(kUid)) return answer(res, -400, "请求错误", nullptr);
    answer(res, 0, "0", {{"mid", kUid}, {"attribute", attribute.load()}, {"mtime", 0}});
  });
  site.route("POST", "/x/relation/modify", [this](const httplib::Request& req, httplib::Response& res) {
    if (!logged_in(req)) return answer(res, -101, "账号未登录", nullptr);
    // The form's token must equal the bili_jct cookie sent with the same request.
    if (req.get_param_value("csrf") != FakeSite::request_cookie(req, "bili_jct")) return answer(res, -111, "csrf 校验失败", nullptr);
    if (req.get_param_value("fid") != std::to_string(kUid)) return answer(res, 22001, "不能对自己进行此操作", nullptr);
    const std::string act = req.get_param_value("act");
    // Act 1 follows and act 2 unfollows, stored as attribute 2 and 0, which the relation route
    // then reads back. Other acts are answered with success and change nothing.
    if (act == "1") {
      // This depends on the test's flag, not on the attribute, so following twice succeeds unless
      // the flag is set. A refused follow leaves the attribute unchanged.
      if (already_following) return answer(res, 22014, "已经关注用户，无法重复关注", nullptr);
      attribute = 2;
    } else if (act == "2") {
      attribute = 0;
    }
    answer(res, 0, "0", nullptr);
  });
  site.route("GET", "/x/relation/followings", [](const httplib::Request& req, httplib::Response& res) {
    // The parameter only has to be present; its value does not affect the order of the list.
    if (!req.has_param("order_type")) return answer(res, -400, "请求错误", nullptr);
    answer(res, 0, "0",
           {{"list", Json::array({{{"mid", 1}, {"uname", "甲"}, {"sign", ""}}, {{"mid", 2}, {"uname", "乙"}, {"sign", "嗨"}}})},
            {"total", 2}});
  });
  // The user's subscribed tags, on the user-space host: the documented `mid`, not `vmid`.
  site.route("GET", "/ajax/tags/getSubList", [](const httplib::Request& req, httplib::Response& res) {
    // On false the handler stops, so the tag list goes out only for a request that passed the
    // check.
    if (!FakeSite::documented_form(req, res, {"mid"}, {}, {"vmid"})) return;
    answer(res, 0, "0", {{"tags", Json::array({{{"tag_id", 1}, {"name", "数学"}}})}, {"count", 1}});
  });
  site.route("GET", "/web/generic/check/nickname", [](const httplib::Request& req, httplib::Response& res) {
    // Exactly one nickname is taken; each other value, even an empty one, is reported as free.
    if (req.get_param_value("nickName") == kTakenNickname) return answer(res, 2001, "该昵称已被他人使用", nullptr);
    answer(res, 0, "0", nullptr);
  });
}

}  // namespace mirawen::test
