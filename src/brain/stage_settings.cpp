/*
 * Builds one StageSettings value by copying settings one after another out of the process's frozen
 * settings. The result is a plain copy that the caller owns, so changing it leaves the frozen
 * settings as they were. Nothing is range-checked on the way.
 */
#include "brain/stage_settings.hpp"

#include "core/globals.hpp"

namespace mirawen::brain {

StageSettings StageSettings::at_start() {
  using S = core::Setting;
  const auto& f = core::frozen_settings();
  StageSettings s;
  s.interest_threshold = f.get<S::INTEREST_THRESHOLD>();
  s.learn_min_duration = f.get<S::LEARN_MIN_DURATION_SECONDS>();
  // An empty mode counts as not set and keeps the struct's default: "" leaves filter_mode at
  // cover_and_title, while other text is taken as it is, known or not. video_mode below follows
  // the same rule and stays smart.
  if (std::string mode = f.get<S::VIDEO_FILTER_MODE>(); !mode.empty()) s.filter_mode = std::move(mode);
  if (std::string mode = f.get<S::VIDEO_UNDERSTANDING_MODE>(); !mode.empty()) s.video_mode = std::move(mode);
  s.aversion_block = f.get<S::PSYCHO_AVERSION_BLOCK_SCORE>();
  s.aversion_warn = f.get<S::PSYCHO_AVERSION_WARN_SCORE>();
  s.heuristic_interval = f.get<S::PSYCHO_HEURISTIC_UPDATE_INTERVAL>();
  s.cocoon_warning = f.get<S::PSYCHO_COCOON_WARNING_THRESHOLD>();
  s.deep_analyze_interval = f.get<S::PSYCHO_DEEP_ANALYZE_INTERVAL>();
  // No such guard here: an empty name is copied and stays empty, so a reader of model_brain has to
  // expect that.
  s.model_brain = f.get<S::MODEL_BRAIN>();

  s.random_enabled = f.get<S::RANDOM_ENABLED>();
  s.prob_coin = f.get<S::PROB_COIN>();
  s.prob_fav = f.get<S::PROB_FAV>();
  s.prob_reply_trigger = f.get<S::PROB_REPLY_TRIGGER>();
  s.prob_like_solo = f.get<S::PROB_LIKE_SOLO>();
  s.coin_threshold = f.get<S::COIN_THRESHOLD>();
  s.fav_threshold = f.get<S::FAV_THRESHOLD>();
  s.max_coins_daily = f.get<S::MAX_COINS_DAILY>();
  s.coin_cooldown_minutes = f.get<S::COIN_COOLDOWN_MINUTES>();
  s.coin_max_per_hour = f.get<S::COIN_MAX_PER_HOUR>();
  s.prob_comment_others = f.get<S::PROB_COMMENT_OTHERS>();
  s.comment_mode = f.get<S::COMMENT_MODE>();
  s.curiosity_enabled = f.get<S::CURIOSITY_DEEP_DIVE_ENABLED>();
  s.curiosity_min_score = f.get<S::CURIOSITY_DEEP_DIVE_MIN_SCORE>();
  s.curiosity_prob = f.get<S::CURIOSITY_DEEP_DIVE_PROB>();
  s.curiosity_cooldown_minutes = f.get<S::CURIOSITY_DEEP_DIVE_COOLDOWN_MINUTES>();
  s.agent_auto_min_score = f.get<S::AGENT_AUTO_MIN_SCORE>();

  s.danmaku_read_prob = f.get<S::DANMAKU_READ_PROB>();
  s.danmaku_like_prob = f.get<S::DANMAKU_LIKE_PROB>();
  s.danmaku_max_daily_likes = f.get<S::DANMAKU_MAX_DAILY_LIKES>();
  s.danmaku_send_prob = f.get<S::DANMAKU_SEND_PROB>();
  s.danmaku_max_daily_send = f.get<S::DANMAKU_MAX_DAILY_SEND>();
  return s;
}

}  // namespace mirawen::brain
