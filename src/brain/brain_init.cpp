/*
 * Provides the agent's clock, its random numbers and the helpers of the shared state record, and
 * fills that record at construction. The constructor installs the supplied clock and seed first,
 * then creates the managers and loads memory, runtime state and video history into members that
 * the other concerns work on. The order matters: the start times depend on the clock, and the
 * previous-seen values on the loaded runtime state.
 */
#include "brain/brain_init.hpp"

#include "brain/agent_brain.hpp"
#include "brain/agent_skill_runner.hpp"
#include "core/globals.hpp"
#include "corvane_bot/kb_search.hpp"
#include "knowledge/kb_classifier.hpp"
#include "persona/persona_manager.hpp"
#include "persona/psycho_profile.hpp"
#include "persona/recommendation_engine.hpp"
#include "persona/user_memory.hpp"
#include "services/interest_manager.hpp"
#include "utils/clock.hpp"
#include "utils/display.hpp"
#include "utils/helpers.hpp"
#include "utils/json_access.hpp"
#include "utils/net_failure.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <random>

namespace mirawen::brain {

// ---- clock and dice -----------------------------------------------------------------------------

TimePoint AgentClock::now() { return std::chrono::system_clock::now(); }

awaitable<void> AgentClock::sleep(double seconds) { return utils::async_sleep(seconds); }

// Wall-clock time with its fraction kept, so a system clock adjustment can make it jump.
double AgentClock::epoch_seconds() { return std::chrono::duration<double>(now().time_since_epoch()).count(); }

AgentDice::AgentDice() : engine_(std::random_device{}()) {}
// The same seed repeats the same sequence of draws, as long as the calls come in the same order.
AgentDice::AgentDice(std::uint64_t seed) : engine_(seed) {}

double AgentDice::random() { return std::uniform_real_distribution<double>(0.0, 1.0)(engine_); }

// Uses one draw of random(), whose range is 0 up to but excluding 1: uniform(0, 11) with a draw of
// 0.5 gives 5.5.
double AgentDice::uniform(double low, double high) { return low + (high - low) * random(); }

// Both ends are included, so randint(1, 3) can return 1, 2 or 3; low must not exceed high.
std::int64_t AgentDice::randint(std::int64_t low, std::int64_t high) {
  return std::uniform_int_distribution<std::int64_t>(low, high)(engine_);
}

// ---- the record ---------------------------------------------------------------------------------

AgentRecord::AgentRecord() : clock(std::make_shared<AgentClock>()) {}
AgentRecord::~AgentRecord() = default;

// The record's own engine takes precedence over the shared one. A failure to obtain the shared
// engine is logged and yields null, so callers must check the result; nothing is remembered, and
// the next call tries again.
std::shared_ptr<corvane_bot::KBSearchEngine> AgentRecord::vector_search() const {
  if (kb_search) return kb_search;
  try {
    return corvane_bot::shared_kb_search();
  } catch (const std::exception& e) {
    utils::log("向量检索引擎初始化失败: " + utils::failure_words(e), "WARN");
  }
  return nullptr;
}

// AgentRecord is a virtual base, from which static_cast can't go down. While a base constructor is
// still running, the object isn't yet an AgentBrain and this cast throws std::bad_cast.
AgentBrain& AgentRecord::agent() { return dynamic_cast<AgentBrain&>(*this); }

// The reset happens on reading, not at midnight: the first call whose local date (the first ten
// characters of the ISO text) differs sets the count to 0. Call this before adding to coins_spent,
// or a coin spent after midnight joins the old day's count and is cleared with it.
std::int64_t AgentRecord::coins_spent_today() {
  const std::string today = utils::local_iso(now()).substr(0, 10);
  if (coins_spent_date != today) {
    coins_spent = 0;
    coins_spent_date = today;
  }
  return coins_spent;
}

namespace {

using utils::string_member;

// Text that can't be parsed gives 0, which here stands for no known time.
std::int64_t epoch_seconds_of(const std::string& iso) {
  auto parsed = utils::parse_iso_datetime(iso);
  if (!parsed) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(parsed->time_point().time_since_epoch()).count();
}

}  // namespace

BrainInitMixin::BrainInitMixin(AgentSeams seams) {
  if (seams.clock) clock = std::move(seams.clock);
  if (seams.seed) dice.seed(*seams.seed);
  const auto& settings = core::frozen_settings();
  // Read once, after the clock is installed, so the session start and the last run begin at the
  // same instant.
  const TimePoint built_at = now();

  energy = settings.get<core::Setting::MAX_ENERGY>();
  memory = std::make_unique<Json>(BrainRuntimeMixin::_load_memory());
  classifier = std::make_unique<knowledge::KnowledgeBaseClassifier>();
  interest_mgr = std::make_unique<services::InterestManager>();
  persona_mgr = std::make_unique<persona::PersonaManager>();
  mood_mgr = std::make_unique<persona::MoodManager>();
  user_profile_mgr = std::make_unique<persona::UserProfileManager>();
  diary_mgr = std::make_unique<persona::BotDiaryManager>();
  evolution_mgr = std::make_unique<persona::SelfEvolutionManager>();
  session_events = std::make_unique<Json>(Json::array());
  // The agent is still being built: the factory may keep the reference only.
  agent_runner = make_agent_skill_runner(static_cast<AgentBrain&>(*this));
  session_start_time = built_at;
  last_agent_run_at = built_at;

  runtime_state = std::make_unique<Json>(BrainRuntimeMixin::read_runtime_state());
  previous_seen_at = string_member(*runtime_state, "current_heartbeat_at");
  // The heartbeat time is preferred and last_seen_at is only the fallback; with neither, the text
  // stays empty.
  if (previous_seen_at.empty()) previous_seen_at = string_member(*runtime_state, "last_seen_at");
  previous_seen_ts = epoch_seconds_of(previous_seen_at);

  history_videos = std::make_unique<Json>(BrainHistoryMixin::_load_history_videos());
  _knowledge_review_countdown = settings.get<core::Setting::KNOWLEDGE_REVIEW_INTERVAL>();
}

}  // namespace mirawen::brain
