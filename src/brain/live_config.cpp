/*
 * Looks values up in the shared configuration document at the moment of each call, under its
 * shared lock. The switch and text readers build on the single value lookup and add their
 * fallback.
 */
#include "brain/live_config.hpp"

#include "core/config.hpp"
#include "core/json_util.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <shared_mutex>

namespace mirawen::brain {

// Returned as a copy, because a reference would outlive the lock taken here.
Json live_value(std::string_view section, std::string_view key) {
  const Json& cfg = core::config();
  std::shared_lock lock(core::config_mutex());
  auto sec = cfg.find(std::string(section));
  if (sec == cfg.end() || !sec->is_object()) return nullptr;
  auto it = sec->find(std::string(key));
  return it == sec->end() ? Json(nullptr) : *it;
}

bool live_switch(std::string_view section, std::string_view key, bool fallback) {
  const Json v = live_value(section, key);
  return v.is_null() ? fallback : core::detail::truthy(v);
}

std::string live_text(std::string_view section, std::string_view key, std::string_view fallback) {
  const Json v = live_value(section, key);
  // A stored number or truth value is not converted: it yields the fallback.
  return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

Json live_section(std::string_view section) {
  const Json& cfg = core::config();
  std::shared_lock lock(core::config_mutex());
  auto sec = cfg.find(std::string(section));
  return sec != cfg.end() && sec->is_object() ? *sec : Json::object();
}

}  // namespace mirawen::brain
