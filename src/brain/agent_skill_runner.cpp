#include "brain/agent_skill_runner.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

namespace mirawen::brain {
namespace {

std::mutex g_factory_mutex;
AgentSkillRunnerFactory g_factory;

}  // namespace

SkillRunnerUnavailable::SkillRunnerUnavailable() : std::runtime_error("学习工具未安装：无法运行智能体目标") {}

awaitable<Json> UnavailableSkillRunner::run_goal(std::string) { throw SkillRunnerUnavailable(); co_return Json(); }

awaitable<Json> UnavailableSkillRunner::_search_videos(std::string, int) {
  throw SkillRunnerUnavailable();
  co_return Json();
}

void set_agent_skill_runner_factory(AgentSkillRunnerFactory factory) {
  std::lock_guard lock(g_factory_mutex);
  g_factory = std::move(factory);
}

std::shared_ptr<AgentSkillRunner> make_agent_skill_runner(AgentBrain& agent) {
  AgentSkillRunnerFactory factory;
  {
    std::lock_guard lock(g_factory_mutex);
    factory = g_factory;
  }
  if (factory) {
    if (auto runner = factory(agent)) return runner;
  }
  return std::make_shared<UnavailableSkillRunner>();
}

}  // namespace mirawen::brain
