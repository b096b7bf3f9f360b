/*
 * Copies the main loop's settings out of the frozen settings into one struct that does not change
 * afterwards. Most fields use the typed getter; the cooldown bounds are taken as raw values, so
 * that a stored value of the wrong type can be told from a number.
 */
#include "brain/loop_settings.hpp"

#include "core/globals.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::brain {

namespace {
// Strict about the type: 5 and 2.5 give a number, while the text "5", a truth value or null gives
// nullopt.
std::optional<double> number(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}
}  // namespace

LoopSettings LoopSettings::at_start() {
  using S = core::Setting;
  const auto& frozen = core::frozen_settings();
  LoopSettings s;
  s.max_videos = frozen.get<S::SESSION_MAX_VIDEOS>();
  s.max_learned_videos = frozen.get<S::SESSION_MAX_LEARNED_VIDEOS>();
  s.max_duration_minutes = frozen.get<S::SESSION_MAX_DURATION_MINUTES>();
  s.completion_action = frozen.get<S::SESSION_COMPLETION_ACTION>();
  // A stored value that is no number replaces the struct's default with nullopt, so users of these
  // bounds must handle its absence.
  s.startup_cooldown_min = number(frozen.value(S::COOLDOWN_STARTUP_MIN));
  s.startup_cooldown_max = number(frozen.value(S::COOLDOWN_STARTUP_MAX));
  s.post_comment_cooldown_min = number(frozen.value(S::COOLDOWN_POST_COMMENT_MIN));
  s.post_comment_cooldown_max = number(frozen.value(S::COOLDOWN_POST_COMMENT_MAX));
  s.post_dm_cooldown_min = number(frozen.value(S::COOLDOWN_POST_DM_MIN));
  s.post_dm_cooldown_max = number(frozen.value(S::COOLDOWN_POST_DM_MAX));
  s.agent_enabled = frozen.get<S::AGENT_ENABLED>();
  s.agent_dive_enabled = frozen.get<S::AGENT_DIVE_ENABLED>();
  s.agent_cooldown_minutes = frozen.get<S::AGENT_COOLDOWN_MINUTES>();
  s.auto_reclassify = frozen.get<S::AUTO_RECLASSIFY_ENABLED>();
  s.auto_reclassify_interval_minutes = frozen.get<S::AUTO_RECLASSIFY_INTERVAL_MINUTES>();
  s.knowledge_review_interval = frozen.get<S::KNOWLEDGE_REVIEW_INTERVAL>();
  s.knowledge_review_sample_size = frozen.get<S::KNOWLEDGE_REVIEW_SAMPLE_SIZE>();
  return s;
}

}  // namespace mirawen::brain
