// The tool box's routes on the fake site (see FakeToolboxSite).
#include "support/fake_site_toolbox.hpp"

namespace mirawen::test {

namespace {

using Json = nlohmann::ordered_json;

// Null data becomes code -404. An object wrapping a null value is not null itself, so it still
// goes out with code 0.
void answer(httplib::Response& res, const Json& data) {
  if (data.is_null()) {
    res.set_content(FakeSite::envelope(-404, "啥都木有", nullptr), "application/json");
  } else {
    res.set_content(FakeSite::envelope(0, "0", data), "application/json");
  }
}

}  // namespace

// The handlers capture this object and read its documents and flags at request time, so it must
// outlive the site's requests, and a test can change answers between requests.
FakeToolboxSite::FakeToolboxSite(FakeSite& site) {
  // Makes a handler for one fixed document key; the key is copied into the returned handler
  // because the parameter ends with this call.
  auto doc = [this](std::string key) {
    return [this, key](const httplib::Request&, httplib::Response& res) { answer(res, get(key)); };
  };
  // Makes a handler whose document key ends in a request parameter: prefix "user:" with mid=42
  // reads "user:42". The wrap argument picks the shape of the reply around the document.
  auto by_mid = [this](std::string prefix, std::string param, std::string wrap) {
    return [this, prefix, param, wrap](const httplib::Request& req, httplib::Response& res) {
      Json value = get(prefix + req.get_param_value(param.c_str()));
      // Without a wrapper an unset document stays null, so answer() turns it into -404.
      if (wrap.empty()) return answer(res, value);
      if (value.is_null()) value = Json::array();  // a user without uploads or dynamics
      // Uploads sit one level deeper, at list.vlist, and the reply names page 1 whatever page was
      // asked for.
      if (wrap == "vlist") return answer(res, {{"list", {{"vlist", value}}}, {"page", {{"pn", 1}}}});
      answer(res, {{wrap, value}});
    };
  };
  // The user-space page without an access id: the client goes on without one.
  site.route("GET", R"(/\d+/dynamic)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body></body></html>", "text/html");
  });
  site.route("GET", "/x/space/myinfo", doc("self"));
  site.route("GET", "/x/relation/stat", [](const httplib::Request&, httplib::Response& res) {
    answer(res, {{"following", 30}, {"follower", 1200}, {"dynamic_count", 4}});
  });
  site.route("GET", "/x/space/wbi/acc/info", by_mid("user:", "mid", ""));
  site.route("GET", "/x/space/wbi/arc/search", by_mid("uploads:", "mid", "vlist"));
  site.route("GET", "/x/polymer/web-dynamic/v1/feed/space", by_mid("dynamics:", "host_mid", "items"));
  site.route("GET", "/x/relation/followers", [this](const httplib::Request&, httplib::Response& res) {
    answer(res, {{"list", get("followers")}});
  });
  site.route("GET", "/x/web-interface/wbi/search/type", [this](const httplib::Request& req, httplib::Response& res) {
    // The key is built from the requested type, so it must equal the kind passed to set_search().
    answer(res, {{"result", get("search:" + req.get_param_value("search_type"))}});
  });
  site.route("GET", "/x/web-interface/wbi/index/top/feed/rcmd", [this](const httplib::Request&, httplib::Response& res) {
    answer(res, {{"item", get("feed")}});
  });
  site.route("GET", "/x/v2/reply", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string sort = req.get_param_value("sort");
    // Only the values 0, 1 and 2 are accepted; a missing sort reads as an empty string and is
    // refused too. The accepted value does not reorder the comments.
    if (sort != "0" && sort != "1" && sort != "2") {
      res.set_content(FakeSite::envelope(-400, "请求错误", nullptr), "application/json");
      return;
    }
    answer(res, {{"replies", get("comments")}});
  });
  site.route("GET", "/x/web-interface/archive/has/like", [this](const httplib::Request&, httplib::Response& res) {
    // The data is a bare number, 1 or 0, not an object or a boolean.
    answer(res, liked ? 1 : 0);
  });
  site.route("GET", "/x/v2/fav/video/favoured", [this](const httplib::Request&, httplib::Response& res) {
    answer(res, {{"count", 1}, {"favoured", favoured.load()}});
  });
  site.route("POST", "/x/web-interface/archive/like", [this](const httplib::Request&, httplib::Response& res) {
    // Remembered so that the has/like route answers 1 from here on; the request's fields are not
    // looked at.
    liked = true;
    answer(res, Json::object());
  });
  site.route("POST", "/x/web-interface/coin/add", [](const httplib::Request& req, httplib::Response& res) {
    // The like switch is `select_like`; a `like` field is not the site's.
    if (req.has_param("like")) {
      res.set_content(FakeSite::envelope(-400, "请求错误", nullptr), "application/json");
      return;
    }
    // Echoes the switch only: select_like=1 answers true, yet the stored like state stays as it
    // was.
    answer(res, {{"like", req.get_param_value("select_like") == "1"}});
  });
  site.route("POST", "/x/v3/fav/resource/deal", [this](const httplib::Request&, httplib::Response& res) {
    favoured = true;
    answer(res, {{"prompt", false}});
  });
  site.route("GET", "/x/v3/fav/folder/created/list-all", [this](const httplib::Request&, httplib::Response& res) {
    // An unset document is null, whose size() is 0, so the count is still a number.
    answer(res, {{"count", get("folders").size()}, {"list", get("folders")}});
  });
  site.route("POST", "/x/relation/modify", [this](const httplib::Request&, httplib::Response& res) {
    std::function<void()> hold;
    {
      // The callback is copied under the lock and called after it is released. A callback that
      // blocks while holding the mutex would stall each get() and set() on other requests as well.
      std::lock_guard lock(mutex_);
      hold = hold_;
    }
    if (hold) hold();
    answer(res, Json::object());
  });
  site.route("GET", "/x/relation", [this](const httplib::Request& req, httplib::Response& res) {
    // The attribute comes from the public field, which the relation change above leaves alone; a
    // test sets it to the state it wants read back.
    answer(res, {{"mid", req.get_param_value("fid")}, {"attribute", attribute.load()}});
  });
}

void FakeToolboxSite::hold_relation_changes(std::function<void()> hold) {
  std::lock_guard lock(mutex_);
  hold_ = std::move(hold);
}

// Returns a copy, so the caller can build its reply without the lock; a key that was never set
// gives null.
Json FakeToolboxSite::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = docs_.find(key);
  return it == docs_.end() ? Json() : it->second;
}

void FakeToolboxSite::set(const std::string& key, Json value) {
  std::lock_guard lock(mutex_);
  docs_[key] = std::move(value);
}

void FakeToolboxSite::set_self(Json info) { set("self", std::move(info)); }
// The key prefixes here must match those given to by_mid in the constructor, or the route finds no
// document.
void FakeToolboxSite::set_user(std::int64_t uid, Json card) { set("user:" + std::to_string(uid), std::move(card)); }
void FakeToolboxSite::set_uploads(std::int64_t uid, Json vlist) { set("uploads:" + std::to_string(uid), std::move(vlist)); }
void FakeToolboxSite::set_dynamics(std::int64_t uid, Json items) { set("dynamics:" + std::to_string(uid), std::move(items)); }
void FakeToolboxSite::set_followers(Json list) { set("followers", std::move(list)); }
void FakeToolboxSite::set_search(const std::string& kind, Json result) { set("search:" + kind, std::move(result)); }
void FakeToolboxSite::set_feed(Json items) { set("feed", std::move(items)); }
void FakeToolboxSite::set_comments(Json replies) { set("comments", std::move(replies)); }
void FakeToolboxSite::set_folders(Json list) { set("folders", std::move(list)); }

}  // namespace mirawen::test
