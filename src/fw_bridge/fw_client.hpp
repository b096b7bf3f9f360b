#pragma once
// The client of the local recommendation service Feedwright: health, recommendations with refresh
// and click feedback, viewing events, the profile summary and profile edits. No failure leaves an
// operation: a refused connection, a time-out, a status other than 200 or an answer of another
// shape is an absent result (reads) or false (writes), and the caller goes on with the native feed.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "utils/outcome.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::fw_bridge {

inline constexpr const char* kDefaultBaseUrl = "http://127.0.0.1:8420";
inline constexpr const char* kDefaultLaunchCommand = "feedwright serve";

enum class FWMode { PRECISION, EXPLORE };
// "precision" or "explore".
std::string mode_value(FWMode mode);

struct FWStatus {
  bool online = false;
  std::string url;
  std::string error;  // empty when online
};

struct RecommendationItem {
  std::string bvid;
  std::string title;
  std::string up_name;
  std::string cover_url;
  std::string expression;  // why it is recommended
  std::string topic_label;
  std::int64_t duration = 0;
  std::string content_id;
  std::string source_platform = "bilibili";
  std::string content_url;
  std::int64_t recommendation_id = 0;  // the answer's `id`

  // Missing or mistyped keys keep their defaults.
  static RecommendationItem from_json(const Json& entry);
  // The shape of a home-feed item, tagged "_source": "feedwright".
  Json to_bili_format() const;
};

class FWClient {
 public:
  // `timeout`: seconds of the health, recommendations, profile and refresh requests.
  explicit FWClient(std::string base_url = kDefaultBaseUrl, double timeout = 10.0);

  const std::string& base_url() const { return base_url_; }
  double timeout() const { return timeout_; }
  FWMode mode() const { return mode_.load(); }
  // Logs a real change of mode.
  void set_mode(FWMode mode);

  awaitable<bool> health_check();
  // At most `limit` items in answer order; nullopt when the answer had none.
  awaitable<std::optional<std::vector<RecommendationItem>>> get_recommendations(int limit = 20);
  // The writes to the service: done when it answered 200, else failed with the status.
  awaitable<utils::Outcome> report_event(std::string bvid, std::string event_type);  // empty metadata
  awaitable<utils::Outcome> report_event(std::string bvid, std::string event_type, Json metadata);
  // Failed without a request when the id is 0.
  awaitable<utils::Outcome> report_feedback(std::int64_t recommendation_id, std::string feedback_type,
                                            std::string note = "");
  // The whole answer map, or null.
  awaitable<Json> get_profile_summary();
  awaitable<bool> has_interests();
  awaitable<utils::Outcome> refresh_recommendations();
  // `ttl_hours` 0 is permanent and sends no `ttl_hours` key.
  awaitable<utils::Outcome> edit_profile(std::string layer, std::string operation, std::string topic,
                                         double weight = 1.0, double ttl_hours = 0, std::string source = "mirabot");

  awaitable<utils::Outcome> add_curiosity_keyword(std::string keyword, double weight = 1.5, double ttl_hours = 24,
                                                  std::string source = "mirabot_diary");
  // Weight clamped to [0, 2]; 0 or less removes the topic.
  awaitable<utils::Outcome> adjust_interest_weight(std::string topic, double weight,
                                                   std::string source = "mirabot_knowledge_gap");
  awaitable<utils::Outcome> add_dislike_up(std::string up_name, std::string reason = "");

 private:
  struct Answer {
    int status = 0;
    std::string body;
  };
  // Never throws: a transport failure is status 0.
  awaitable<Answer> send(std::string method, std::string path_and_query, std::string body, double timeout);

  std::string base_url_;
  double timeout_;
  std::atomic<FWMode> mode_{FWMode::EXPLORE};
};

// True when `url` is http(s) on a loopback host (127.0.0.0/8, ::1 or localhost).
bool is_loopback_url(std::string_view url);

// Splits a command line into words: blanks separate, single or double quotes group; nothing else
// has a meaning (no shell).
std::vector<std::string> split_command(std::string_view command);

awaitable<FWStatus> detect_fw(std::string base_url = kDefaultBaseUrl, double timeout = 5.0);
// Starts the command from its words, detached in a session of its own with its output discarded,
// and returns at once; the child is reaped when it ends.
[[nodiscard]] bool launch_fw(const std::string& cwd = "", const std::string& command = kDefaultLaunchCommand);
awaitable<FWStatus> ensure_fw_ready(std::string base_url = kDefaultBaseUrl, bool auto_launch = true,
                                    std::string cwd = "", std::string command = kDefaultLaunchCommand,
                                    double wait = 15.0, double poll_interval = 2.0);
// Precision when the service holds primary interests, else explore; returns the mode set.
awaitable<FWMode> auto_detect_mode(FWClient& client);

}  // namespace mirawen::fw_bridge
