// The public video-view route of the fake site for the panel's metadata cache.

#include "support/fake_site_watch_history.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

namespace mirawen::test {

// Owned jointly by the object and its route handler, so the handler can finish safely after the
// object is destroyed.
struct PublicViewRoute::State {
  std::mutex mutex;
  std::map<std::string, Json> videos;
  int in_flight = 0;
  int peak = 0;
};

PublicViewRoute::PublicViewRoute(FakeSite& site, std::chrono::milliseconds delay) : state_(std::make_shared<State>()) {
  site.route("GET", "/x/web-interface/view", [state = state_, delay](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(state->mutex);
      // Counts this request before comparing: with one already waiting, `in_flight` becomes 2 and
      // so does `peak`.
      state->peak = std::max(state->peak, ++state->in_flight);
    }
    // Long enough for requests made in parallel to overlap.
    std::this_thread::sleep_for(delay);
    // The lock is released during the wait and taken again here. Holding it throughout would let
    // requests in one at a time, and the peak would never exceed 1.
    std::lock_guard lock(state->mutex);
    --state->in_flight;
    auto it = state->videos.find(req.get_param_value("bvid"));
    res.set_content(it == state->videos.end() ? FakeSite::envelope(-404, "啥都木有", nullptr)
                                              : FakeSite::envelope(0, "0", it->second),
                    "application/json");
  });
}

void PublicViewRoute::add(const std::string& bvid, const Json& data) {
  std::lock_guard lock(state_->mutex);
  // Adding an id again replaces its earlier data.
  state_->videos[bvid] = data;
}

int PublicViewRoute::peak_in_flight() const {
  std::lock_guard lock(state_->mutex);
  // The highest value since construction; it is not reset between reads.
  return state_->peak;
}

// Only the arguments vary; the rest is constant. `title` also becomes the picture's file name.
Json view_data(const std::string& title, const std::string& up, int duration, long long views) {
  return {{"title", title},
          {"owner", {{"mid", 7}, {"name", up}}},
          {"duration", duration},
          {"tname", "科技"},
          {"desc", "简介"},
          {"pubdate", 1700000000},
          {"pic", "https://i0.hdslb.com/bfs/archive/" + title + ".jpg"},
          {"stat", {{"view", views}, {"like", 5}, {"coin", 3}, {"favorite", 2}, {"danmaku", 1}}}};
}

}  // namespace mirawen::test
