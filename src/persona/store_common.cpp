/*
 * Supplies the persona stores with settings lookup, id and member text, and the shared form of
 * conversation profiles. Lookups hand back copies, so callers hold no reference into the process
 * configuration once its lock is released. The profile helpers edit a document passed in by the
 * caller and leave saving it to that caller.
 */
#include "persona/store_common.hpp"

#include "core/config.hpp"
#include "utils/store_kit.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <mutex>
#include <shared_mutex>

namespace mirawen::persona {

ConfigView::ConfigView() = default;
ConfigView::ConfigView(const Json& cfg) : own_(std::make_shared<const Json>(cfg)) {}

Json ConfigView::get(std::string_view section, std::string_view key) const {
  auto pick = [&](const Json& cfg) -> Json {
    if (!cfg.is_object()) return nullptr;
    auto s = cfg.find(section);
    if (s == cfg.end() || !s->is_object()) return nullptr;
    auto v = s->find(key);
    return v == s->end() ? Json() : *v;
  };
  if (own_) return pick(*own_);
  // The lock must span the copy made by `pick`, because the process document can change under
  // other threads. A private document is const and needs no lock.
  std::shared_lock lock(core::config_mutex());
  return pick(core::config());
}

std::string ConfigView::text(std::string_view section, std::string_view key, std::string_view fallback) const {
  Json v = get(section, key);
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
  return std::string(fallback);
}

std::string user_key(const Json& user_id) { return text_of(user_id); }

std::string member_text(const Json& obj, std::string_view key, std::string_view fallback) {
  return utils::text_member(obj, key, fallback);
}

Json& touch_profile(Json& doc, const std::string& key, const Json& fields) {
  if (!doc.is_object()) doc = Json::object();
  Json& profile = doc[key];
  if (!profile.is_object()) profile = {{"first_seen", utils::now_iso()}, {"interactions", 0}, {"affinity", 0.0}};
  // The merge comes before counting, so a caller passing `interactions` 5 leaves 6 stored, and a
  // passed `last_seen` is overwritten below.
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) profile[it.key()] = it.value();
  }
  // A missing or non-numeric count is taken as 0, so this interaction becomes number 1.
  const Json& count = profile["interactions"];
  profile["interactions"] = (count.is_number() ? count.get<long long>() : 0) + 1;
  profile["last_seen"] = utils::now_iso();
  return profile;
}

double affinity_of(const Json& profile) {
  if (!profile.is_object()) return 0.0;
  auto it = profile.find("affinity");
  return it != profile.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string profile_prompt_line(const Json& profile, const std::string& who) {
  if (!profile.is_object() || profile.empty()) return "【用户档案】" + who + ": 新用户，尚无互动记录";
  char affinity[64];
  std::snprintf(affinity, sizeof affinity, "%.2f", affinity_of(profile));
  return "【用户档案】" + who + ": 好感度=" + affinity + ", 互动次数=" + member_text(profile, "interactions", "0") +
         ", 首次见面=" + member_text(profile, "first_seen", "未知");
}

}  // namespace mirawen::persona
