// The feed batches of the agent and its side of the link to the local recommendation service.

#include "brain/brain_init.hpp"

#include "core/config.hpp"
#include "core/json_util.hpp"
#include "utils/async.hpp"
#include "utils/display.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <mutex>
#include <shared_mutex>

namespace mirawen::brain {

namespace {

bool fw_switched_on() {
  const Json& cfg = core::config();
  std::shared_lock lock(core::config_mutex());
  auto sec = cfg.find("fw");
  if (sec == cfg.end() || !sec->is_object()) return false;
  auto it = sec->find("enabled");
  return it != sec->end() && core::detail::truthy(*it);
}

}  // namespace

awaitable<Json> BrainInitMixin::fetch_native_batch() {
  Json batch = co_await bili.get_recommendations();
  if (!batch.is_array()) co_return Json::array();
  for (auto& item : batch) {
    if (item.is_object()) item["_source"] = "native";
  }
  co_return batch;
}

awaitable<void> BrainInitMixin::_prefetch_recommendations() {
  auto guard = co_await _prefetch_lock.lock();
  try {
    Json batch = co_await fetch_native_batch();
    if (!batch.empty()) _prefetched_recs = std::make_unique<Json>(std::move(batch));
  } catch (const std::exception&) {
    _prefetched_recs.reset();
  }
  co_await utils::throw_if_caller_cancelled();
}

awaitable<Json> BrainInitMixin::_get_cached_recommendations() {
  std::unique_ptr<Json> taken;
  {
    auto guard = co_await _prefetch_lock.lock();
    taken = std::move(_prefetched_recs);
  }
  if (taken && taken->is_array() && !taken->empty()) {
    utils::log("📡 [预取命中] 使用后台预加载的推荐流", "SCAN");
    co_return std::move(*taken);
  }
  co_return co_await fetch_native_batch();
}

// ---- the link ----------------------------------------------------------------------------------
// No service client is built yet, so the link is never live: after the start-up decision every
// operation returns at once, as it does whenever the link is off.

void BrainInitMixin::_init_fw_bridge() {
  if (!fw_switched_on()) {
    utils::log("[FW] 未启用，使用原有推荐流", "INFO");
    return;
  }
  utils::log("[FW] ⚠️ 无法连接，降级为原有推荐流: 推荐服务客户端不可用", "WARN");
  fw_enabled = false;
}

awaitable<void> BrainInitMixin::_report_to_fw(std::string, bool, double, std::string) { co_return; }

awaitable<bool> BrainInitMixin::_feedback_to_fw(Json, double) { co_return false; }

awaitable<Json> BrainInitMixin::_sync_profile_from_fw() { co_return Json(nullptr); }

awaitable<std::string> BrainInitMixin::_inject_fw_profile_to_prompt() { co_return std::string(); }

awaitable<void> BrainInitMixin::_push_knowledge_gaps_to_fw() { co_return; }

awaitable<void> BrainInitMixin::_inject_curiosity_from_diary(Json) { co_return; }

awaitable<void> BrainInitMixin::_apply_strategy_to_fw(Json) { co_return; }

awaitable<void> BrainInitMixin::_apply_strategy_to_fw_v2(Json, std::string) { co_return; }

void BrainInitMixin::_record_fw_audit(const std::string&, const std::string&, const std::string&, double, bool,
                                      const std::string&, const std::string&, const std::string&, double) {}

void BrainInitMixin::_maybe_audit_report() {}

std::string BrainInitMixin::_get_fw_audit_context() { return {}; }

}  // namespace mirawen::brain
