#include "brain/brain_interact.hpp"
#include "core/config.hpp"
#include "core/json_util.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <shared_mutex>

namespace mirawen::brain {
namespace {

bool vision_switch(const char* key, bool fallback) {
  const Json& cfg = core::config();
  std::shared_lock lock(core::config_mutex());
  auto sec = cfg.find("vision");
  if (sec == cfg.end() || !sec->is_object()) return fallback;
  auto it = sec->find(key);
  return it == sec->end() || it->is_null() ? fallback : core::detail::truthy(*it);
}

}  // namespace

bool BrainInteractMixin::_multimodal_enabled() { return vision_switch("multimodal_enabled", false); }

bool BrainInteractMixin::_is_vision_globally_disabled() {
  if (!_multimodal_enabled()) return true;
  return !vision_switch("cover_enabled", true) && !vision_switch("comment_images_enabled", true);
}

}  // namespace mirawen::brain
