#pragma once
// The settings of the agent's main loop that are read once, when the program starts.

#include <cstdint>
#include <optional>
#include <string>

namespace mirawen::brain {

struct LoopSettings {
  // ---- session limits (0: no limit)
  std::int64_t max_videos = 0;            // session.max_videos
  std::int64_t max_learned_videos = 0;    // session.max_learned_videos
  std::int64_t max_duration_minutes = 0;  // session.max_duration_minutes
  std::string completion_action = "stop";  // session.completion_action, as stored

  // ---- pauses in seconds; nullopt: the stored value is not a number
  std::optional<double> startup_cooldown_min = 5, startup_cooldown_max = 10;        // cooldown.startup_cooldown_*
  std::optional<double> post_comment_cooldown_min = 3, post_comment_cooldown_max = 8;  // cooldown.post_comment_cooldown_*
  std::optional<double> post_dm_cooldown_min = 3, post_dm_cooldown_max = 8;            // cooldown.post_dm_cooldown_*

  // ---- background work of a pass
  bool agent_enabled = true;             // agent.enabled
  bool agent_dive_enabled = true;        // agent.dive_enabled
  std::int64_t agent_cooldown_minutes = 60;  // agent.cooldown_minutes
  bool auto_reclassify = true;           // knowledge.auto_reclassify_enabled
  std::int64_t auto_reclassify_interval_minutes = 10;  // knowledge.auto_reclassify_interval_minutes
  std::int64_t knowledge_review_interval = 10;       // ai_subtitle_verify.knowledge_review_interval
  std::int64_t knowledge_review_sample_size = 3;     // ai_subtitle_verify.knowledge_review_sample_size

  // The process's frozen settings.
  static LoopSettings at_start();
};

}  // namespace mirawen::brain
