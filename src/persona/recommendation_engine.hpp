#pragma once
// Turns the psychological interest profile into site search queries for four recommendation
// modes (surprise, explore, anticocoon, trend) and explains each choice; keeps a log of what it
// recommended (recommendation_log.json) and the set of video ids already recommended.

#include "persona/psycho_profile.hpp"
#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "utils/store_kit.hpp"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace mirawen::persona {

// The modes in the agent's rotation order.
inline const std::vector<std::string> RECOMMENDATION_MODES = {"surprise", "explore", "anticocoon", "trend"};

std::string get_mode_emoji(const std::string& mode);
std::string get_mode_label(const std::string& mode);

class RecommendationEngine {
 public:
  // `profile` must outlive the engine.
  explicit RecommendationEngine(PsychoProfile& profile, ModelCaller caller = nullptr);

  awaitable<std::vector<std::string>> generate_search_queries(std::string mode = "surprise", int count = 3);
  // `video`: a map with `title`, `tags` (list), `up_name`, `category`. The context is unused.
  std::string explain_recommendation(const Json& video, const std::string& mode, const std::string& profile_context = "") const;
  void log_recommendation(const std::string& mode, const Json& videos, const std::vector<std::string>& queries);
  Json get_stats();

  // Ids of every logged video; callers may add to it (in memory only).
  std::set<std::string> _seen_bvids;

 private:
  std::string task_text(const std::string& mode) const;
  std::vector<std::string> fallback_queries(const std::string& mode, int count) const;

  PsychoProfile& profile_;
  ModelCaller caller_;
  std::shared_ptr<utils::SharedDocument> doc_;
};

}  // namespace mirawen::persona
