#pragma once
// A loopback fake of the local recommendation service: its seven routes answer from state the test
// sets (recommended items, the profile map); every request is recorded. Scripted answers of the
// base (non-200, non-JSON, slow, empty) go through script(); go_offline() stops the server, so
// later requests are refused.

#include "support/fake_server.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>

namespace mirawen::test {

class FakeFeedwright : public FakeServer {
 public:
  static constexpr const char* kHealth = "/api/health";
  static constexpr const char* kRecommendations = "/api/recommendations";
  static constexpr const char* kRefresh = "/api/recommendations/refresh";
  static constexpr const char* kClick = "/api/recommendations/click";
  static constexpr const char* kEvents = "/api/events";
  static constexpr const char* kProfileSummary = "/api/profile-summary";
  static constexpr const char* kProfileEdit = "/api/profile/edit";

  FakeFeedwright();
  ~FakeFeedwright() override { stop(); }  // its handlers use its members

  // The `items` list of the recommendations answer (default: three items with ids 11, 12, 13).
  void set_items(nlohmann::ordered_json items);
  // `n` items "BV1fw00000<i>" with ids 100 + i.
  static nlohmann::ordered_json make_items(int n);
  // The profile-summary answer (default: a profile without interests).
  void set_profile(nlohmann::ordered_json profile);
  // A profile with these primary interests, secondary interests and dislikes.
  static nlohmann::ordered_json make_profile(std::vector<std::string> primary, std::vector<std::string> secondary = {},
                                             std::vector<std::string> dislikes = {}, std::string summary = "");
  // A scripted answer with this status and body.
  static ScriptedAnswer answer(int status, std::string body, std::string content_type = "application/json");
  // Stops answering: connections are refused from now on.
  void go_offline();

  // The JSON bodies of the requests to `path`, in order.
  std::vector<nlohmann::ordered_json> bodies(const std::string& path) const;

 private:
  mutable std::mutex state_mutex_;
  nlohmann::ordered_json items_;
  nlohmann::ordered_json profile_;
};

}  // namespace mirawen::test
