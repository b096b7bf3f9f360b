#pragma once
// The settings of the video stage, the interaction stage and the bullet comments that are read
// once, when the program starts. The agent copies them when it is built (a test may change them).

#include <cstdint>
#include <string>

namespace mirawen::brain {

struct StageSettings {
  double interest_threshold = 6.5;         // interaction.interest_threshold
  std::int64_t learn_min_duration = 60;    // interaction.learn_min_duration_seconds
  std::string filter_mode = "cover_and_title";  // video.filter_mode
  std::string video_mode = "smart";        // video.mode
  double aversion_block = 0.7;             // psycho_engine.aversion_score_block_threshold
  double aversion_warn = 0.4;              // psycho_engine.aversion_score_warn_threshold
  std::int64_t heuristic_interval = 15;    // psycho_engine.heuristic_update_interval
  double cocoon_warning = 0.35;            // psycho_engine.cocoon_warning_threshold
  std::int64_t deep_analyze_interval = 100;  // psycho_engine.deep_analyze_interval_videos
  std::string model_brain;                 // api.model_brain

  bool random_enabled = true;              // interaction.random_enabled
  double prob_coin = 0.25;
  double prob_fav = 0.8;
  double prob_reply_trigger = 0.15;
  double prob_like_solo = 0.5;
  double coin_threshold = 8.0;
  double fav_threshold = 8.5;
  std::int64_t max_coins_daily = 2;
  std::int64_t coin_cooldown_minutes = 0;  // 0: none
  std::int64_t coin_max_per_hour = 0;      // 0: none
  double prob_comment_others = 0.3;
  std::string comment_mode = "real";       // behavior.comment_mode; "simulate" posts nothing
  bool curiosity_enabled = true;           // curiosity_search.enabled
  double curiosity_min_score = 7.5;        // curiosity_search.trigger_min_score
  double curiosity_prob = 0.3;             // curiosity_search.prob_trigger
  std::int64_t curiosity_cooldown_minutes = 120;
  double agent_auto_min_score = 7.5;       // agent.auto_min_score

  // The bullet-comment values a missing live setting falls back to.
  double danmaku_read_prob = 0.4;
  double danmaku_like_prob = 0.15;
  std::int64_t danmaku_max_daily_likes = 10;
  double danmaku_send_prob = 0.03;
  std::int64_t danmaku_max_daily_send = 2;

  // The process's frozen settings.
  static StageSettings at_start();
};

}  // namespace mirawen::brain
