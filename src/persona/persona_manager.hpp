#pragma once
// Who the agent speaks as and how it feels: the persona manager (personas.json, merged with the
// panel's web_personas.json) and the mood manager (mood_state.json). Every instance of a process
// works on the process's one document of each file (utils::SharedDocument), so instances and the
// panel's process see each other's changes.

#include "persona/store_common.hpp"
#include "utils/json.hpp"
#include "utils/store_kit.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::persona {

inline constexpr std::string_view DEFAULT_PERSONA_KEY = "默认人格";

class PersonaManager {
 public:
  PersonaManager();
  explicit PersonaManager(const Json& cfg);

  std::string get_active_persona();
  // The three edits give false when a persona file could not be written.
  [[nodiscard]] bool set_active_persona(const std::string& name);
  // The named record (by default the active one), or an empty map.
  Json get_persona(const std::optional<std::string>& name = std::nullopt);
  std::vector<std::string> list_personas();
  [[nodiscard]] bool add_persona(const std::string& name, const Json& record);
  [[nodiscard]] bool delete_persona(const std::string& name);

  std::string get_prompt_name();
  std::string get_greeting();
  std::string get_style();
  std::string get_system_prompt();

  std::string build_prompt_block();
  // "" unless the sender is the owner (configured, or named in the persona text).
  std::string build_relationship_block(const Json& user_id, const std::string& user_name = "");
  void recheck();

  // Applies a reflection's suggestions to the active persona and saves both persona files:
  // `style_delta` becomes the style's one evolved part (an ending "（演化：...）", replaced each
  // time, so the panel-written style stays and the style does not grow); `relationship_delta`
  // becomes the one rule starting "关系边界：" (replaced each time); `new_rule` is appended to the
  // rules unless present or the 30 rules the persona block shows are already used. Blank texts
  // change nothing. True when the record changed; throws std::runtime_error when a persona file
  // could not be written, so that the reflection is not taken as applied.
  bool evolve_active_persona(const std::string& style_delta, const std::string& relationship_delta,
                             const std::string& new_rule);

 private:
  struct FileStamp {
    std::string path;
    std::optional<std::int64_t> mtime_ns, size;
    bool operator==(const FileStamp&) const = default;
  };
  using Signature = std::array<FileStamp, 2>;
  Signature source_signature() const;
  void load();
  void refresh_if_changed();
  Json document();  // personas.json as an object
  Json active_record();
  // Changes personas.json, then mirrors it into web_personas.json; false when either write failed.
  [[nodiscard]] bool save(const std::function<bool(Json& doc)>& change);

  ConfigView cfg_;
  std::shared_ptr<utils::SharedDocument> personas_, web_;
  Signature signature_;
};

struct MoodInfo {
  std::string_view name;
  std::string_view style_modifier;
};
// The thirteen moods in their fixed order: the scale on which shift() moves.
extern const std::array<MoodInfo, 13> ALL_MOODS;

class MoodManager {
 public:
  MoodManager();
  explicit MoodManager(const Json& cfg);

  std::string get_current();
  // False for an unknown mood or when the mood file could not be written.
  [[nodiscard]] bool set_mood(const std::string& mood);
  std::string get_random_mood() const;
  std::string get_style_modifier();
  std::string build_prompt_block();
  void shift(const std::string& reason, int delta);
  void recheck();

 private:
  Json document();  // the stored document, or the default mood document
  // `doc` when it is a non-empty object, else the default mood document (written at the first change).
  Json with_defaults(const Json& doc) const;

  ConfigView cfg_;
  std::shared_ptr<utils::SharedDocument> doc_;
};

}  // namespace mirawen::persona
