#pragma once
// The agent's concern of the diary, self-evolution and agent goals.
//
// The diary entry and the reflection run only while their switches are on, which the
// configuration's normalisation turns off at every load and save. At most one background goal
// runs at a time; a goal asked for meanwhile is dropped.

#include "brain/agent_record.hpp"
#include "utils/outcome.hpp"

#include <optional>
#include <string>

namespace mirawen::brain {

class BrainAutoMixin : public virtual AgentRecord {
 public:
  // True when an entry was written.
  awaitable<utils::Outcome> maybe_auto_diary(bool force = false);
  // True when a reflection was made.
  awaitable<utils::Outcome> maybe_self_evolve(bool force = false);
  // Runs `goal` with the goal runner within its time limit; `score` is not used.
  awaitable<void> _agent_goal_async(std::string goal, double score = 0);
  // A pending interesting topic (used once), else a random candidate from the interests, the
  // knowledge-base folders and the remembered uploaders; nullopt when there is none.
  awaitable<std::optional<std::string>> _pick_agent_dive_topic();

  // The goal's time limit in seconds: `agent.deep_learning_timeout_seconds` of the in-memory
  // configuration, clamped to 30..1800 (180 when missing or 0).
  static int goal_time_limit_seconds();
};

}  // namespace mirawen::brain
