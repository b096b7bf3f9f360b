/*
 * Lets the agent write a diary entry, reflect on itself, explore a goal in the background and
 * choose what to explore next. The diary and reflection methods check their frozen switches, then,
 * unless forced, how much has happened since the last run. Both feed the session's events, the
 * persona block and the current mood to a manager, move their own progress mark and hand the
 * result on to the agent. The goal method guards itself with a running flag in the shared agent
 * record and works under a time limit read from the live configuration. Exceptions derived from
 * std::exception end in a log line, except that cancellations are not logged.
 */
#include "brain/brain_auto.hpp"

#include "brain/agent_brain.hpp"
#include "brain/agent_skill_runner.hpp"
#include "core/globals.hpp"
#include "fw_bridge/fw_auditor.hpp"
#include "persona/persona_manager.hpp"
#include "persona/user_memory.hpp"
#include "services/interest_manager.hpp"
#include "utils/async.hpp"
#include "utils/cancellation.hpp"
#include "utils/clock.hpp"
#include "utils/display.hpp"
#include "utils/json_access.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <shared_mutex>

namespace mirawen::brain {
namespace {

namespace fs = std::filesystem;
using S = core::Setting;

// A value of the in-memory configuration, read now; null when absent.
Json live_setting(const char* section, const char* key) {
  // Taking the reference needs no lock, but each lookup does, since the configuration can change
  // while the process runs. The result is a copy made while the shared lock is still held, so
  // callers may keep it after the lock is gone.
  const Json& cfg = core::config();
  std::shared_lock lock(core::config_mutex());
  auto sec = cfg.find(section);
  if (sec == cfg.end() || !sec->is_object()) return nullptr;
  auto it = sec->find(key);
  return it == sec->end() ? Json() : *it;
}

std::string stripped_member(const Json& map, const char* key) { return std::string(utils::strip(utils::text_member(map, key))); }

// The whole number a reflection gives for `mood_delta`; 0 when it is not a number.
int mood_delta_of(const Json& parsed) {
  auto it = parsed.find("mood_delta");
  if (it == parsed.end()) return 0;
  // A fractional number loses its fraction toward zero, so 1.7 gives 1 and -0.5 gives 0, which the
  // caller treats as no change.
  if (it->is_number()) return static_cast<int>(it->get<double>());
  if (it->is_string()) {
    const std::string text(utils::strip(it->get<std::string>()));
    try {
      std::size_t used = 0;
      const int value = std::stoi(text, &used);
      // The whole text must be a number: " +2 " is stripped and gives 2, while "1.5" stops after
      // one of its three characters and gives 0. Text that stoi rejects ends in the same 0.
      return used == text.size() ? value : 0;
    } catch (const std::exception&) {
    }
  }
  return 0;
}

}  // namespace

int BrainAutoMixin::goal_time_limit_seconds() {
  const Json value = live_setting("agent", "deep_learning_timeout_seconds");
  std::int64_t seconds = 0;
  // The cast comes before the zero test, so 0.5 becomes 0 and then 180. A negative value is not
  // zero and is raised to 30, and 4000 is lowered to 1800. Text such as "300" is not a number and
  // also gives 180.
  if (value.is_number()) seconds = static_cast<std::int64_t>(value.get<double>());
  if (seconds == 0) seconds = 180;
  return static_cast<int>(std::clamp<std::int64_t>(seconds, 30, 1800));
}

// ---- diary and reflection -----------------------------------------------------------------------

awaitable<utils::Outcome> BrainAutoMixin::maybe_auto_diary(bool force) {
  const auto& settings = core::frozen_settings();
  if (!settings.get<S::DIARY_ENABLED>() || !settings.get<S::DIARY_AUTO_ENABLED>()) co_return utils::Outcome::failed();
  // Force skips the two thresholds but not the switches above. Without it both must be met: enough
  // events in the session and enough minutes since the last entry.
  if (!force) {
    const auto events = static_cast<std::int64_t>(session_events->size());
    const double minutes = std::chrono::duration<double>(now() - last_auto_diary_at).count() / 60.0;
    if (events < settings.get<S::DIARY_MIN_EVENTS_FOR_AUTO>() ||
        minutes < static_cast<double>(settings.get<S::DIARY_AUTO_INTERVAL_MINUTES>())) {
      co_return utils::Outcome::failed();
    }
  }
  try {
    const Json entry = co_await diary_mgr->generate_from_events(*session_events, persona_mgr->build_prompt_block(),
                                                                Json(mood_mgr->get_current()));
    // The interval restarts as soon as the entry exists. If the curiosity step below throws, the
    // outcome is failed, but the next unforced call still waits the full interval instead of
    // writing a second entry.
    last_auto_diary_at = now();
    utils::log("自动日记已生成: " + stripped_member(entry, "title"), "NOTE");
    co_await agent()._inject_curiosity_from_diary(entry);
    co_return utils::Outcome::done();
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) utils::log("自动日记生成失败: " + utils::failure_words(e), "WARN");
  }
  co_return utils::Outcome::failed();
}

awaitable<utils::Outcome> BrainAutoMixin::maybe_self_evolve(bool force) {
  const auto& settings = core::frozen_settings();
  if (!settings.get<S::EVOLUTION_ENABLED>() || !settings.get<S::EVOLUTION_AUTO_ENABLED>()) {
    co_return utils::Outcome::failed();
  }
  if (!force) {
    const auto events = static_cast<std::int64_t>(session_events->size());
    // Two different counts are tested: events processed since the last reflection, and events held
    // by the session. With an interval of 20, a processed count of 130 and a mark of 115, only 15
    // are new and the call is refused.
    if (processed_event_count - events_at_last_evolution < settings.get<S::EVOLUTION_REFLECT_INTERVAL_EVENTS>() ||
        events < settings.get<S::EVOLUTION_MIN_EVENTS_FOR_REFLECT>()) {
      co_return utils::Outcome::failed();
    }
  }
  try {
    Json diary = Json::array();
    for (auto& entry : diary_mgr->get_entries(5)) diary.push_back(std::move(entry));
    const Json item = co_await evolution_mgr->reflect(*session_events, persona_mgr->build_prompt_block(),
                                                      Json(mood_mgr->get_current()), diary);
    // A reflection without a `parsed` object is read as an empty one, so the mood delta below is 0
    // and the mood stays as it is.
    const Json parsed = item.contains("parsed") && item["parsed"].is_object() ? item["parsed"] : Json::object();
    if (settings.get<S::EVOLUTION_AUTO_APPLY>()) {
      // Throws when the persona files could not be written: the reflection then stays unapplied
      // and is tried again with the next events.
      persona_mgr->evolve_active_persona(stripped_member(parsed, "style_delta"), stripped_member(parsed, "relationship_delta"),
                                         stripped_member(parsed, "new_rule"));
      if (const int delta = mood_delta_of(parsed); delta != 0) {
        // One reflection moves the mood by at most two steps either way: a delta of 5 shifts it by
        // 2 and -7 by -2.
        mood_mgr->shift("自动自我进化", std::clamp(delta, -2, 2));
      }
      if (auto id = item.find("id"); id != item.end() && id->is_number_integer()) {
        // The persona has already changed here, so a status that cannot be saved is only warned
        // about and the reflection still counts as made.
        if (!evolution_mgr->mark_applied(id->get<long long>())) {
          utils::log("自我进化已应用，但反思记录的状态未能保存", "WARN");
        }
      }
    }
    // The mark moves only after the persona step has succeeded, and before the strategy step. An
    // exception from the latter returns failed, but the reflection is not repeated until the
    // interval has passed again.
    events_at_last_evolution = processed_event_count;
    utils::log("自我进化复盘完成: " + utils::cp_cut(stripped_member(parsed, "reflection"), 80), "EVOLVE");
    co_await agent()._apply_strategy_to_fw_v2(item, _fw_ab_tracker ? _fw_ab_tracker->evolution_context() : "");
    co_return utils::Outcome::done();
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) utils::log("自我进化失败: " + utils::failure_words(e), "WARN");
  }
  co_return utils::Outcome::failed();
}

// ---- background goals ---------------------------------------------------------------------------

awaitable<void> BrainAutoMixin::_agent_goal_async(std::string goal, double) {
  if (!core::frozen_settings().get<S::AGENT_ENABLED>()) co_return;
  if (_agent_goal_running) {
    utils::log("Agent 后台探索已在运行，本次触发已合并跳过");
    co_return;
  }
  // There is no suspension point between the test above and this line, so two goals on the same
  // loop cannot both pass the test.
  _agent_goal_running = true;
  utils::log("🤖 Agent后台探索: " + utils::cp_cut(goal, 60) + "...", "CONFIG");
  try {
    const auto limit = utils::time_limit(goal_time_limit_seconds());
    auto runner = agent_runner;  // the goal keeps its runner even if the agent's is replaced
    const std::optional<Json> result = co_await utils::with_timeout(runner->run_goal(goal), limit);
    if (!result) {
      // The goal's time limit ended it: a stop asked for, not a failure.
      utils::log("🤖 Agent后台探索超时，已跳过", "INFO");
    } else {
      std::size_t steps = 0, ok = 0;
      if (auto it = result->find("results"); it != result->end() && it->is_array()) {
        for (const Json& step : *it) {
          ++steps;
          if (!step.is_object()) continue;
          auto r = step.find("result");
          // Only a boolean true counts as success; a number 1 or the text "true" does not. Steps
          // that are no objects still count in the total, so three steps with one malformed and
          // one failed read as 1/3.
          if (r != step.end() && r->is_object() && r->value("ok", Json(false)) == Json(true)) ++ok;
        }
      }
      utils::log("🤖 Agent后台完成: " + std::to_string(ok) + "/" + std::to_string(steps) + "步骤", "CONFIG");
    }
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) utils::log("🤖 Agent后台异常: " + utils::failure_words(e), "WARN");
  }
  // Reached after success, timeout and a caught exception alike, cancellation included. If the
  // flag stayed set, each later goal would be skipped as already running.
  _agent_goal_running = false;
}

// ---- dive topics --------------------------------------------------------------------------------

awaitable<std::optional<std::string>> BrainAutoMixin::_pick_agent_dive_topic() {
  if (!_last_interesting_topic.empty()) {
    std::string topic = std::move(_last_interesting_topic);
    // A moved-from string has an unspecified value, so it is cleared explicitly; otherwise the
    // same topic could be taken again on the next call.
    _last_interesting_topic.clear();
    co_return topic;
  }
  std::vector<std::string> candidates;
  const auto& interests = interest_mgr->get_interests();
  for (std::size_t i = 0; i < interests.size() && i < 10; ++i) candidates.push_back("深入了解" + interests[i]);
  try {
    const fs::path& base = core::FROZEN_KNOWLEDGE_BASE_DIR();
    std::error_code ec;
    if (fs::is_directory(base, ec)) {
      std::vector<std::string> folders;
      // Iterating can throw, for example on a folder that may not be read. The names go into a
      // local list first, so a failure halfway drops the folders together and leaves the interest
      // candidates usable.
      for (const auto& entry : fs::directory_iterator(base)) {
        if (!entry.is_directory()) continue;
        std::string name = entry.path().filename().string();
        // Dot folders (note versions) are no category.
        if (name != "未分类" && !name.starts_with('.')) folders.push_back(std::move(name));
      }
      std::sort(folders.begin(), folders.end());  // directory order is not stable across systems
      for (const auto& name : folders) candidates.push_back("继续学习" + name + "领域的新知识");
    }
  } catch (const std::exception& e) {
    utils::log("文件操作失败: " + utils::failure_words(e), "DEBUG");
  }
  if (memory) {
    if (auto ups = memory->find("known_ups"); ups != memory->end() && ups->is_object() && !ups->empty()) {
      std::vector<std::string> names;
      for (const auto& [name, _] : ups->items()) {
        if (names.size() == 5) break;
        names.push_back(name);
      }
      // At most five names are gathered and one of them becomes a single candidate, so remembered
      // uploaders have one chance in the final draw, against up to ten for interests and one per
      // folder. The upper bound is the last index, and the list has at least one name because the
      // object is not empty.
      const auto pick = static_cast<std::size_t>(dice.randint(0, static_cast<std::int64_t>(names.size()) - 1));
      candidates.push_back("搜索了解UP主" + names[pick] + "的视频风格和代表作");
    }
  }
  if (candidates.empty()) co_return std::nullopt;
  co_return candidates[static_cast<std::size_t>(dice.randint(0, static_cast<std::int64_t>(candidates.size()) - 1))];
}

}  // namespace mirawen::brain
