#pragma once
// The agent's goal runner as the agent sees it. The learning tools provide the real runner and
// install it with set_agent_skill_runner_factory; until then every agent holds a stand-in whose
// every operation fails with SkillRunnerUnavailable, which callers catch like any failed goal.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace mirawen::brain {

class AgentBrain;

class AgentSkillRunner {
 public:
  virtual ~AgentSkillRunner() = default;
  // Plans, watches and summarises for `goal`: {goal, results, status}.
  virtual awaitable<Json> run_goal(std::string goal) = 0;
  // Up to `count` videos {title, bvid} for `query`, or {error}.
  virtual awaitable<Json> _search_videos(std::string query, int count = 8) = 0;
};

class SkillRunnerUnavailable : public std::runtime_error {
 public:
  SkillRunnerUnavailable();
};

// The stand-in: every operation throws SkillRunnerUnavailable.
class UnavailableSkillRunner : public AgentSkillRunner {
 public:
  awaitable<Json> run_goal(std::string goal) override;
  awaitable<Json> _search_videos(std::string query, int count = 8) override;
};

// Builds the runner of a new agent (which is still under construction: keep the reference only).
using AgentSkillRunnerFactory = std::function<std::shared_ptr<AgentSkillRunner>(AgentBrain& agent)>;
// An empty factory restores the stand-in.
void set_agent_skill_runner_factory(AgentSkillRunnerFactory factory);
std::shared_ptr<AgentSkillRunner> make_agent_skill_runner(AgentBrain& agent);

}  // namespace mirawen::brain
