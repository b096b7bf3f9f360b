#pragma once
// The site's public video-view route as the panel's metadata cache reads it: answers from a table
// of videos after a short wait (an unknown id gets code -404), and counts how many requests were
// in flight at once. Use it on a fake site without FakeSite::add_video, which owns the same path.

#include "support/fake_site.hpp"
#include "utils/json.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace mirawen::test {

class PublicViewRoute {
 public:
  explicit PublicViewRoute(FakeSite& site, std::chrono::milliseconds delay = std::chrono::milliseconds(60));

  // `data` is the reply's `data` for the id.
  void add(const std::string& bvid, const Json& data);
  // The most requests that were answered at the same time.
  int peak_in_flight() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A view reply's data: title, owner, duration, zone, description, publication time and counts.
Json view_data(const std::string& title, const std::string& up, int duration, long long views = 100);

}  // namespace mirawen::test
