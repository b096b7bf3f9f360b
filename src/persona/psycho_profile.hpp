#pragma once
// The agent's layered model of the user's interests (psycho_profile.json): surface interests,
// cognitive style, emotional needs, deep motivations and their change over time, learned from
// what the agent watches and does (action_log.json). Updates stay in memory; the files are
// written by flush, which the profile also runs itself after every tenth surface update and after
// a model analysis, and which the agent calls when its run ends.

#include "persona/content_aversion.hpp"
#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "utils/outcome.hpp"
#include "utils/store_kit.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mirawen::persona {

// The model caller: messages (list of {role, content}), temperature, at most so many tokens and
// the model (empty: the caller's default chat model). Answers in the chat-completions shape and
// throws on failure.
using ModelCaller =
    std::function<awaitable<Json>(Json messages, double temperature, int max_tokens, std::optional<std::string> model)>;

// The chat-completions answer's first choice's message content ("" when there is none).
std::string completion_text(const Json& reply);
// The JSON object text inside a model answer (fences and prose around it dropped).
std::optional<std::string> find_json_object(std::string_view answer);

class ActionTracker {
 public:
  ActionTracker();

  // Appends {type, time, fields...}; the log keeps its last 2000 actions.
  void record(const std::string& type);
  void record(const std::string& type, const Json& fields);
  void record_view(const std::string& bvid, const std::string& title, const std::vector<std::string>& tags, double duration,
                   const std::string& up_name, const Json& up_uid, const std::string& category, double watched_ratio = 1.0,
                   double score = 0, bool interested = false);
  // `type` is "like", "favorite" or "coin".
  void record_interaction(const std::string& type, const std::string& bvid, const std::string& title, const std::string& up_name);
  void record_search(const std::string& keyword, int result_count = 0, const std::string& clicked_bvid = "");
  void record_chat(const std::string& topic, const std::string& sentiment);
  void record_skip(const std::string& bvid, const std::string& title, const std::string& reason);

  std::vector<Json> get_recent_actions(std::size_t n = 100);
  std::vector<Json> get_actions_by_type(const std::string& type, std::size_t n = 50);
  Json get_stats();
  // Adds the actions recorded since the last flush to the file; false when the write failed (they
  // stay for the next flush).
  [[nodiscard]] bool flush();

 private:
  std::vector<Json> all_actions();

  std::shared_ptr<utils::SharedDocument> doc_;
  std::vector<Json> pending_;
};

struct SurfaceUpdate {
  std::string title{};
  std::vector<std::string> tags{};
  std::string category{};
  double duration = 0;
  std::string up_uid{};  // empty: no uploader
  std::string up_name{};
  double score = 0;
  bool liked = false, favorited = false, coined = false;
};

class PsychoProfile {
 public:
  explicit PsychoProfile(ModelCaller caller = nullptr);
  ~PsychoProfile();

  static constexpr int kAutoFlushEvery = 10;

  void update_surface_interest(const SurfaceUpdate& update);
  std::string get_profile_summary() const;
  // The model's five-layer analysis merged in and saved; failed when not due, when the model
  // answer is unusable or when the profile could not be written.
  awaitable<utils::Outcome> deep_analyze(bool force = false);
  void heuristic_update_l2();
  Json update_cocoon_metrics();
  void detect_interest_shifts();
  // Writes the profile when changed, then the tracker's new actions; false when either write
  // failed (what was not written stays for the next flush).
  [[nodiscard]] bool flush();

  // The profile document.
  Json& profile() { return *profile_; }
  const Json& profile() const { return *profile_; }

  ActionTracker tracker;
  AversionSystem aversion;
  InfoCocoonDetector cocoon;

 private:
  ModelCaller caller_;
  std::shared_ptr<utils::SharedDocument> doc_;
  std::unique_ptr<Json> profile_;
  bool changed_ = false;
  int updates_since_flush_ = 0;
  std::optional<utils::TimePoint> last_analysis_;
};

// The default profile document (created_at empty).
Json default_psycho_profile();
// The top `n` members of a map of numbers by value, highest first, ties in stored order.
std::vector<std::pair<std::string, double>> top_items(const Json& map, std::size_t n);
// "name(85%)" items joined by ", ".
std::string percent_items(const std::vector<std::pair<std::string, double>>& items);

// A profile with the given model caller (none: no model analysis).
std::unique_ptr<PsychoProfile> create_psycho_engine(ModelCaller caller = nullptr);

}  // namespace mirawen::persona
