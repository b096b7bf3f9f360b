/*
 * Keeps articles, opus details, notes and uploaded pictures in maps that tests fill through the
 * add methods and that the route handlers read on each request. Constructor and handlers share one
 * State, and a lock on its mutex guards each access to the maps. Uploads come from requests
 * instead of the add methods: the upload route stores the bytes under a new path, and the picture
 * route later finds them by that path. Like, favourite, coin and article information are fixed
 * replies that leave the maps untouched.
 */
#include "support/fake_site_article.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

namespace mirawen::test {

// Held by shared_ptr and copied into the handlers, so the maps and their mutex stay alive for the
// routes even after the FakeArticleSite object is gone.
struct FakeArticleSite::State {
  std::mutex mutex;
  std::map<std::int64_t, Json> articles;
  std::map<std::int64_t, Json> opus;
  std::map<std::int64_t, Json> public_notes;
  std::map<std::int64_t, Json> private_notes;
  std::map<std::string, std::string> uploads;  // address path -> bytes
};

namespace {

void answer(httplib::Response& res, int code, const std::string& message, const Json& data) {
  res.set_content(FakeSite::envelope(code, message, data), "application/json");
}

}  // namespace

FakeArticleSite::FakeArticleSite(FakeSite& site) : state_(std::make_shared<State>()) {
  using P = FakeArticlePaths;
  // The handlers capture this local copy; capturing state_ would capture `this` and tie them to
  // the object's lifetime.
  auto state = state_;
  site.route("GET", P::kPage, [state](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(state->mutex);
    const auto it = state->articles.find(std::stoll(req.matches[1].str()));
    if (it == state->articles.end()) {
      res.status = 404;
      return;
    }
    res.set_content("<html><body><div id=\"app\"></div><script>window.__INITIAL_STATE__=" +
                        Json{{"readInfo", it->second}}.dump() + ";(function(){}());</script></body></html>",
                    "text/html; charset=utf-8");
  });
  site.route("GET", P::kOpusDetail, [state](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(state->mutex);
    const auto it = state->opus.find(std::stoll(req.get_param_value("id")));
    // An unknown id still answers code 0, unlike the notes below, so a client has to look for
    // `fallback` in the data to notice it.
    answer(res, 0, "0", it == state->opus.end() ? Json{{"fallback", true}} : it->second);
  });
  // A note detail by the id in `param`, or the site's "not found".
  const auto note_route = [&site, state](const char* path, const char* param, std::map<std::int64_t, Json> State::*details) {
    // The member pointer picks the map inside the shared State at request time, so one handler
    // body serves both note kinds under the same lock.
    site.route("GET", path, [state, param, details](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(state->mutex);
      const auto& map = (*state).*details;
      const auto it = map.find(std::stoll(req.get_param_value(param)));
      if (it == map.end()) return answer(res, -404, "啥都木有", nullptr);
      answer(res, 0, "0", it->second);
    });
  };
  note_route(P::kPublicNote, "cvid", &State::public_notes);
  note_route(P::kPrivateNote, "note_id", &State::private_notes);
  site.json_route("GET", P::kView, {{"mid", P::kAuthorMid}, {"like", 0}});
  for (const char* path : {P::kLike, P::kAddFavorite, P::kDelFavorite, P::kCoin}) {
    site.json_route("POST", path, Json::object());
  }
  site.route("POST", P::kNoteUpload, [state](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(state->mutex);
    // Entries are not removed, so size plus one gives a fresh path under the lock: the first
    // upload becomes /bfs/note/1.png, the second /bfs/note/2.png.
    const std::string path = "/bfs/note/" + std::to_string(state->uploads.size() + 1) + ".png";
    state->uploads[path] = req.get_file_value("file").content;
    // The location has no scheme; a client must add one before fetching it.
    answer(res, 0, "0", {{"location", "//i0.hdslb.com" + path}});
  });
  site.route("GET", "/bfs/note/(.*)", [state](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(state->mutex);
    // The whole request path is the key, exactly as the upload route stored it.
    const auto it = state->uploads.find(req.path);
    if (it == state->uploads.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "image/png");
  });
}

void FakeArticleSite::add_article(std::int64_t cvid, Json read_info) {
  std::lock_guard lock(state_->mutex);
  // Adding the same cvid again replaces the earlier page state, also between requests.
  state_->articles[cvid] = std::move(read_info);
}

void FakeArticleSite::add_opus(std::int64_t id, Json detail) {
  std::lock_guard lock(state_->mutex);
  state_->opus[id] = std::move(detail);
}

void FakeArticleSite::add_public_note(std::int64_t cvid, Json detail) {
  std::lock_guard lock(state_->mutex);
  state_->public_notes[cvid] = std::move(detail);
}

void FakeArticleSite::add_private_note(std::int64_t note_id, Json detail) {
  std::lock_guard lock(state_->mutex);
  state_->private_notes[note_id] = std::move(detail);
}

}  // namespace mirawen::test
