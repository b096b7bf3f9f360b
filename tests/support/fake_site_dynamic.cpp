/*
 * Serves the dynamics area from three maps: dynamics and users that the test adds, and pictures
 * that the client uploads. Lookups and the upload work on these maps under one mutex. The
 * remaining routes give fixed answers and change nothing, so sending or deleting a dynamic does
 * not show in a later detail request.
 */
#include "support/fake_site_dynamic.hpp"

#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

namespace mirawen::test {

// Held by shared_ptr in the handlers as well as in FakeDynamicSite, so the routes keep working
// after that object is gone.
struct FakeDynamicSite::State {
  std::mutex mutex;
  std::map<std::int64_t, Json> details;
  std::map<std::int64_t, std::string> users;
  std::map<std::string, std::string> uploads;  // address path -> bytes
};

namespace {

void answer(httplib::Response& res, int code, const std::string& message, const Json& data) {
  res.set_content(FakeSite::envelope(code, message, data), "application/json");
}

}  // namespace

FakeDynamicSite::FakeDynamicSite(FakeSite& site) : state_(std::make_shared<State>()) {
  using P = FakeDynamicPaths;
  // A local copy, so that the lambdas capture the pointer by value; naming state_ in them would
  // capture `this`.
  auto state = state_;
  site.route("GET", P::kDetail, [state](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(state->mutex);
    const auto it = state->details.find(std::stoll(req.get_param_value("id")));
    if (it == state->details.end()) return answer(res, 4101131, "内容不存在", nullptr);
    answer(res, 0, "0", {{"item", it->second}});
  });
  site.route("GET", P::kNameToUid, [state](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(state->mutex);
    // The parameter is taken as one name and not split at commas. ASCII case is ignored, the
    // answer carries the stored spelling, and the lowest uid wins when two names match.
    const std::string asked = utils::ascii_lower(req.get_param_value("names"));
    for (const auto& [uid, name] : state->users) {
      if (utils::ascii_lower(name) == asked) {
        return answer(res, 0, "0", {{"uid_list", Json::array({{{"name", name}, {"uid", std::to_string(uid)}}})}});
      }
    }
    // An unknown name is no error: the code is 0 and uid_list is null.
    answer(res, 0, "0", {{"uid_list", nullptr}});
  });
  site.route("GET", P::kCard, [state](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(state->mutex);
    const auto it = state->users.find(std::stoll(req.get_param_value("mid")));
    if (it == state->users.end()) return answer(res, -404, "啥都木有", nullptr);
    answer(res, 0, "0", {{"mid", it->first}, {"name", it->second}});
  });
  site.route("POST", P::kUpload, [state](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(state->mutex);
    // Uploads are never removed, so size + 1 is always a free number; the first picture becomes
    // 1.png.
    const std::string path = "/bfs/new_dyn/" + std::to_string(state->uploads.size() + 1) + ".png";
    state->uploads[path] = req.get_file_value("file_up").content;
    // Read after the insertion, so it equals the number in the path. The first picture reports 100
    // x 50 and the second 200 x 100, whatever the real size, which lets a test tell them apart.
    const int n = static_cast<int>(state->uploads.size());
    answer(res, 0, "0",
           {{"image_url", "https://i0.hdslb.com" + path}, {"image_width", 100 * n}, {"image_height", 50 * n},
            {"img_size", 1.5}});
  });
  site.get("/bfs/new_dyn/(.*)", [state](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(state->mutex);
    // The request path is the same string the upload stored as its key, so the bytes come back
    // unchanged.
    const auto it = state->uploads.find(req.path);
    if (it == state->uploads.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "image/png");
  });
  // The new id is fixed, and the detail route knows 1001 only if the test adds it with
  // add_dynamic.
  site.json_route("POST", P::kSend, {{"dyn_id", 1001}, {"dyn_id_str", "1001"}, {"dyn_type", 2}});
  // The offset repeats the id of the last item, the point from which a next page would go on.
  site.json_route("GET", P::kPage,
                  {{"items", Json::array({{{"id_str", "1001"}}, {{"id_str", "1002"}}})}, {"offset", "1002"}});
  site.json_route("GET", P::kSelf, {{"mid", P::kSelfMid}, {"name", "我"}});
  for (const char* path : {P::kReaction, P::kReposts, P::kLikes, P::kSchedules, P::kNewUsers, P::kLiveUsers,
                           P::kPortal}) {
    site.json_route("GET", path, {{"items", Json::array()}});
  }
  // The documentation spells the lottery's kind `bussiness_type`.
  site.route("GET", P::kLottery, [](const httplib::Request& req, httplib::Response& res) {
    if (!FakeSite::documented_form(req, res, {"business_id", "bussiness_type"}, {}, {"business_type"})) return;
    res.set_content(FakeSite::envelope(0, "0", {{"items", Json::array()}}), "application/json");
  });
  for (const char* path : {P::kLike, P::kDelete, P::kRepost, P::kSetTop, P::kRemoveTop, P::kFavorite,
                           P::kPublishNow, P::kDeleteSchedule}) {
    site.json_route("POST", path, Json::object());
  }
}

void FakeDynamicSite::add_dynamic(std::int64_t id, Json item) {
  std::lock_guard lock(state_->mutex);
  // Adding an id again replaces the stored item, also while the site is serving.
  state_->details[id] = std::move(item);
}

void FakeDynamicSite::add_user(std::int64_t uid, const std::string& name) {
  std::lock_guard lock(state_->mutex);
  state_->users[uid] = name;
}

}  // namespace mirawen::test
