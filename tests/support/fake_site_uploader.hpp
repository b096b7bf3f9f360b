#pragma once
// An uploader on the fake site for batch learning: the space card, follower and upload counts, the
// upload list in pages (any number of uploads, BV ids "BV1Up" and seven digits, newest first) and
// the user and video searches. Requests are not checked for signatures.

#include "support/fake_site.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace mirawen::test {

class FakeUploaderSite {
 public:
  static constexpr const char* kName = "批量UP";

  // Registers the routes on `site` (before its first request).
  explicit FakeUploaderSite(FakeSite& site);

  // The BV id of the upload at `index` (0: the newest).
  static std::string bvid(int index);

  std::atomic<int> uploads{12};
  // The rows the user search answers.
  void set_users(nlohmann::ordered_json rows);
  // The rows the video search answers.
  void set_videos(nlohmann::ordered_json rows);
  // (pn, ps) of every upload-list request, in order.
  std::vector<std::pair<int, int>> pages() const;
  // Whether a user search was requested.
  bool searched() const { return searched_; }

 private:
  mutable std::mutex mutex_;
  nlohmann::ordered_json users_ = nlohmann::ordered_json::array();
  nlohmann::ordered_json videos_ = nlohmann::ordered_json::array();
  std::vector<std::pair<int, int>> pages_;
  std::atomic<bool> searched_{false};
};

}  // namespace mirawen::test
