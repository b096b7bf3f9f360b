#include "brain/agent_skill_runner.hpp"

#include "brain/agent_brain.hpp"
#include "utils/async.hpp"
#include "utils/regex.hpp"
#include "vidkit/search.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

namespace mirawen::brain {
namespace {

std::mutex g_factory_mutex;
AgentSkillRunnerFactory g_factory;

}  // namespace

SkillRunnerUnavailable::SkillRunnerUnavailable() : std::runtime_error("学习工具未安装：无法运行智能体目标") {}

awaitable<Json> UnavailableSkillRunner::run_goal(std::string) { throw SkillRunnerUnavailable(); co_return Json(); }

awaitable<Json> UnavailableSkillRunner::_search_videos(std::string query, int count) {
  co_return co_await search_site_videos(agent_.credential, std::move(query), count);
}

awaitable<Json> search_site_videos(std::optional<vidkit::Credential> credential, std::string query, int count) {
  static const utils::Regex markup("<.*?>", utils::Regex::kDotAll);
  if (!credential) co_return Json{{"error", "未登录，无法搜索视频"}};
  std::string error;
  try {
    const Json data = co_await vidkit::search::search_by_type(
        std::move(query), vidkit::search::TypedSearch{.search_type = vidkit::search::SearchObjectType::VIDEO,
                                                      .page = 1,
                                                      .credential = *credential});
    const Json* hits = data.is_object() && data.contains("result") ? &data["result"] : nullptr;
    Json out = Json::array();
    if (hits && hits->is_array()) {
      for (const Json& hit : *hits) {
        if (static_cast<int>(out.size()) >= count) break;
        if (!hit.is_object()) continue;
        const std::string title = hit.contains("title") && hit["title"].is_string() ? hit["title"].get<std::string>() : "";
        const std::string bvid = hit.contains("bvid") && hit["bvid"].is_string() ? hit["bvid"].get<std::string>() : "";
        out.push_back(Json{{"title", markup.replace(title, "")}, {"bvid", bvid}});
      }
    }
    co_return out;
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_await utils::throw_if_caller_cancelled();
  co_return Json{{"error", error}};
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
  return std::make_shared<UnavailableSkillRunner>(agent);
}

}  // namespace mirawen::brain
