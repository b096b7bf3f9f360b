#pragma once
// Small pieces the memory stores share: the configuration they read, ids and values as text.

#include "utils/json.hpp"
#include "utils/json_access.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirawen::persona {

// The configuration a store reads at each use: the document it was built with, else the
// process's in-memory configuration.
class ConfigView {
 public:
  ConfigView();
  explicit ConfigView(const Json& cfg);
  // A copy of `cfg[section][key]`, null when the section or the key is missing.
  Json get(std::string_view section, std::string_view key) const;
  // The member as text when it is a non-empty text, else `fallback`.
  std::string text(std::string_view section, std::string_view key, std::string_view fallback = "") const;

 private:
  std::shared_ptr<const Json> own_;  // null: the process's document
};

using utils::text_of;
// The key of a user id: ids given as numbers and as the same digits in text reach the same key.
std::string user_key(const Json& user_id);
// `obj[key]` as text when present and not null, else `fallback`.
std::string member_text(const Json& obj, std::string_view key, std::string_view fallback = "");

// Conversation profiles (the commenter profiles and the private conversation memory keep the same
// form). Creates `doc[key]` when needed with `first_seen`, `interactions` 0 and `affinity` 0.0,
// merges `fields`, counts one interaction and sets `last_seen`; returns the profile.
Json& touch_profile(Json& doc, const std::string& key, const Json& fields);
// "【用户档案】<who>: 好感度=0.12, 互动次数=3, 首次见面=<first_seen>", or "...: 新用户，尚无互动记录"
// for an empty profile.
std::string profile_prompt_line(const Json& profile, const std::string& who);
double affinity_of(const Json& profile);

}  // namespace mirawen::persona
