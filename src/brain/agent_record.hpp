#pragma once
// The agent's one state record, shared by every concern of AgentBrain, with the clock and the dice
// the agent holds: every "now" of the agent is read from its clock and every chance is drawn from
// its dice, so a test that fixes both gets a repeatable agent.

#include "api/client.hpp"
#include "brain/learn_settings.hpp"
#include "brain/loop_settings.hpp"
#include "brain/stage_settings.hpp"
#include "brain/web_actions.hpp"
#include "utils/async_mutex.hpp"
#include "utils/awaitable.hpp"
#include "utils/background_tasks.hpp"
#include "utils/json.hpp"
#include "utils/store_kit.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace mirawen::persona {
class PersonaManager;
class MoodManager;
class UserProfileManager;
class BotDiaryManager;
class SelfEvolutionManager;
class PsychoProfile;
class RecommendationEngine;
}  // namespace mirawen::persona
namespace mirawen::knowledge {
class KnowledgeBaseClassifier;
}
namespace mirawen::services {
class InterestManager;
}
namespace mirawen::corvane_bot {
class KBSearchEngine;
}
// Built by later concerns; the record only holds them once they exist.
namespace mirawen::fw_bridge {
class FWClient;
class FWAuditor;
class ABComparisonTracker;
}  // namespace mirawen::fw_bridge

namespace mirawen::brain {

class AgentBrain;
class AgentSkillRunner;
class CommentInteractionManager;
class PrivateMessageManager;
class MonitorBot;

using TimePoint = utils::TimePoint;

// The earliest time of the record: any cool-down measured from it has already run out.
inline constexpr TimePoint kEarliestTime{};

// The agent's clock: wall-clock time and the fixed waits of its operations.
class AgentClock {
 public:
  virtual ~AgentClock() = default;
  virtual TimePoint now();
  // Waits `seconds` (scaled by MIRAWEN_TIME_SCALE) without blocking the event loop.
  virtual awaitable<void> sleep(double seconds);
  // Seconds since the epoch of now().
  double epoch_seconds();
};

// The agent's one random source; seeded, its draws repeat.
class AgentDice {
 public:
  AgentDice();  // seeded from the system's entropy
  explicit AgentDice(std::uint64_t seed);
  void seed(std::uint64_t seed) { engine_.seed(seed); }
  // Uniform in [0, 1).
  double random();
  // Uniform in [low, high].
  double uniform(double low, double high);
  // Uniform whole number in [low, high].
  std::int64_t randint(std::int64_t low, std::int64_t high);

 private:
  std::mt19937_64 engine_;
};

// What a test fixes of a new agent.
struct AgentSeams {
  std::shared_ptr<AgentClock> clock;  // null: the system clock
  std::optional<std::uint64_t> seed;  // nullopt: the system's entropy
};

struct AgentRecord {
  AgentRecord();
  virtual ~AgentRecord();
  AgentRecord(const AgentRecord&) = delete;
  AgentRecord& operator=(const AgentRecord&) = delete;

  std::shared_ptr<AgentClock> clock;
  AgentDice dice;

  // ---- site and account
  api::BiliClient bili;
  std::unique_ptr<Json> cookies;  // after login: the cookie file as a map
  std::optional<vidkit::Credential> credential;

  // ---- energy and coins
  std::int64_t energy = 100;
  std::int64_t coins_spent = 0;
  std::string coins_spent_date;  // the local date the count is for
  TimePoint last_coin_at = kEarliestTime;
  std::vector<TimePoint> _coin_hour_timestamps;
  std::set<std::string> _coined_bvids;  // the videos this session sent a coin to

  // ---- memory, knowledge and history
  std::unique_ptr<Json> memory;          // bot_memory.json: {known_ups, history}
  std::unique_ptr<Json> history_videos;  // history_videos.json: {videos, ...}
  std::unique_ptr<knowledge::KnowledgeBaseClassifier> classifier;
  // The videos whose note this agent filed: a note the user deleted since is not filed again.
  std::set<std::string> _filed_bvids;
  std::unique_ptr<services::InterestManager> interest_mgr;
  // A vector search of the agent's own (a test's); absent: the process's engine for the settings of
  // the moment, so that a changed key or embedding model reaches the agent's next note.
  std::shared_ptr<corvane_bot::KBSearchEngine> kb_search;
  // The engine the agent writes notes through now; absent when it cannot be built.
  std::shared_ptr<corvane_bot::KBSearchEngine> vector_search() const;

  // ---- persona
  std::unique_ptr<persona::PersonaManager> persona_mgr;
  std::unique_ptr<persona::MoodManager> mood_mgr;
  std::unique_ptr<persona::UserProfileManager> user_profile_mgr;
  std::unique_ptr<persona::BotDiaryManager> diary_mgr;
  std::unique_ptr<persona::SelfEvolutionManager> evolution_mgr;

  // ---- conversations and checks (filled at login)
  std::shared_ptr<CommentInteractionManager> comment_mgr;
  std::shared_ptr<PrivateMessageManager> private_message_mgr;
  std::shared_ptr<MonitorBot> _normal_mention_monitor;
  // Test seam: around the video stage's post of a reply, as brain::SendHook (work_items.hpp).
  std::function<void(bool accepted)> send_hook;
  std::optional<TimePoint> last_comment_check, last_private_message_check, last_mention_check;
  std::optional<TimePoint> _last_per_video_check;

  // ---- session
  TimePoint session_start_time = kEarliestTime;
  std::int64_t videos_processed = 0;
  std::int64_t videos_learned = 0;
  std::unique_ptr<Json> session_events;  // the last 100 events, a list
  std::int64_t processed_event_count = 0;
  std::int64_t events_at_last_evolution = 0;
  TimePoint last_auto_diary_at = kEarliestTime;
  std::vector<std::string> _recent_watched_titles;
  std::string _last_interesting_topic;
  std::string _last_video_desc;
  std::vector<std::string> _current_video_tags;
  std::string _current_video_category;
  double _current_video_duration = 0;
  std::string _current_video_cover_desc;

  // ---- agent goals, revisits, chat and dives
  std::shared_ptr<AgentSkillRunner> agent_runner;
  TimePoint last_agent_run_at = kEarliestTime;
  bool _agent_goal_running = false;
  TimePoint last_revisit_at = kEarliestTime;
  std::int64_t _active_chat_count = 0;
  TimePoint _last_active_chat_at = kEarliestTime;
  std::string _active_chat_quiet_marker;  // YYYY-MM-DD of the last quiet-hours notice
  TimePoint _last_curiosity_dive_at = kEarliestTime;
  std::int64_t _curiosity_dive_count_today = 0;
  std::string _curiosity_dive_date;  // eight digits
  TimePoint _last_reclassify_at = kEarliestTime;
  // How the agent carries out the panel's queued actions between videos; none: it leaves them to
  // the panel.
  WebActionHandlers web_action_handlers;

  // ---- uploaders and bullet comments
  // Daily counters start again at 0 when their date (year-month-day) is not today.
  std::int64_t daily_follows = 0;
  std::string daily_follows_date;
  TimePoint last_follow_at = kEarliestTime;
  TimePoint last_up_browse_at = kEarliestTime;
  std::int64_t daily_danmaku_likes = 0;
  std::string daily_danmaku_likes_date;
  std::int64_t daily_danmaku_sent = 0;
  std::string daily_danmaku_sent_date;
  std::map<std::string, TimePoint> _last_danmaku_videos;
  std::map<std::string, std::int64_t> _last_danmaku_cids;

  // ---- interest profile (filled at login)
  std::shared_ptr<persona::PsychoProfile> psycho_profile;
  std::shared_ptr<persona::RecommendationEngine> recommend_engine;
  std::int64_t _psycho_profile_analysis_count = 0;
  std::optional<std::string> _last_recommend_mode;
  std::int64_t _knowledge_review_countdown = 10;

  // ---- model backend
  std::int64_t _ai_errors_consecutive = 0;
  std::optional<std::string> _preferred_ai_method;  // "client" or "post"
  double _ai_degraded_until = 0.0;                  // seconds since the epoch, 0 = none
  bool _ai_degraded_logged = false;
  std::string _ai_last_failure;  // the text of the last failed call: a refusal while degraded names it
  std::int64_t _ai_primary_failing = 0;
  bool _ai_using_fallback_provider = false;
  double _ai_fallback_recheck_at = 0.0;

  // ---- runtime state
  std::unique_ptr<Json> runtime_state;
  std::string previous_seen_at;
  std::int64_t previous_seen_ts = 0;

  // ---- feed prefetch and the recommendation-service link
  std::unique_ptr<Json> _prefetched_recs;  // absent: no batch waiting
  std::shared_ptr<fw_bridge::FWClient> fw_client;
  bool fw_enabled = false;
  std::shared_ptr<fw_bridge::FWAuditor> _fw_auditor;
  std::shared_ptr<fw_bridge::ABComparisonTracker> _fw_ab_tracker;
  double _fw_last_gap_sync = 0.0;
  // Held by the prefetch for its whole fetch, and by the take while it swaps the batch.
  utils::AsyncMutex _prefetch_lock;

  // `system.smart_token_mode` as `run` read it at its start; holds for the whole run.
  bool smart_token_mode = false;

  // `up_follow.favorite_up_uid_list` as read at start, with the favourites marked since; absent
  // until first used.
  std::optional<std::vector<std::int64_t>> _favorite_up_uid_list;

  // ---- energy recovery
  TimePoint last_energy_recovery = kEarliestTime;  // the last recovery round

  // The whole agent, for a concern that calls another concern's operation (not while the agent
  // is still being built: its concerns do not exist yet).
  AgentBrain& agent();

  // Local now of the agent's clock.
  TimePoint now() const { return clock->now(); }
  // `coins_spent` for today's local date: the count starts again at 0 when the date has changed
  // since it was last counted.
  std::int64_t coins_spent_today();

  // ---- learning: the start-time settings, copied when the agent is built (a test may change them)
  LearnSettings learn_settings = LearnSettings::at_start();
  // ---- the video stage and bullet comments: the start-time settings, copied the same way
  StageSettings stage_settings = StageSettings::at_start();

  // ---- main loop: the start-time settings, copied when the agent is built (a test may change them)
  LoopSettings loop_settings = LoopSettings::at_start();
  // The background tasks beside the passes (agent dives and goals, knowledge-file checks, deep
  // profile analysis, the feed prefetch); `run` ends them all before it returns.
  utils::BackgroundTasks background_tasks;
};

}  // namespace mirawen::brain
