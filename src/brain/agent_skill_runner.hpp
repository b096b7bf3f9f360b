#pragma once
// The agent's goal runner as the agent sees it. The learning tools provide the real runner and
// install it with set_agent_skill_runner_factory; until then every agent holds a stand-in whose
// goals fail with SkillRunnerUnavailable, which callers catch like any failed goal, and whose video
// search searches the site with the agent's credential.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"

#include <functional>
#include <memory>
#include <optional>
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

// The stand-in: run_goal throws SkillRunnerUnavailable.
class UnavailableSkillRunner : public AgentSkillRunner {
 public:
  explicit UnavailableSkillRunner(AgentBrain& agent) : agent_(agent) {}
  awaitable<Json> run_goal(std::string goal) override;
  awaitable<Json> _search_videos(std::string query, int count = 8) override;

 private:
  AgentBrain& agent_;
};

// The site's video search with `credential`: up to `count` {title (markup removed), bvid}, or
// {error} when there is no credential or the search fails.
awaitable<Json> search_site_videos(std::optional<vidkit::Credential> credential, std::string query,
                                   int count = 8);

// Builds the runner of a new agent (which is still under construction: keep the reference only).
using AgentSkillRunnerFactory = std::function<std::shared_ptr<AgentSkillRunner>(AgentBrain& agent)>;
// An empty factory restores the stand-in.
void set_agent_skill_runner_factory(AgentSkillRunnerFactory factory);
std::shared_ptr<AgentSkillRunner> make_agent_skill_runner(AgentBrain& agent);

}  // namespace mirawen::brain
