#pragma once
// What the agent knows about the people it meets and about itself: commenter profiles
// (user_profiles.json), the diary (bot_diary.json) and self-evolution reflections
// (self_evolution.json). Every instance of a process works on the process's one document of its
// file (utils::SharedDocument), so instances and other processes see each other's changes.

#include "persona/store_common.hpp"
#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "utils/store_kit.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mirawen::persona {

class UserProfileManager {
 public:
  UserProfileManager();
  explicit UserProfileManager(const Json& cfg);

  // User ids may be numbers or texts: the same digits reach the same profile. A change that could
  // not be written is logged and dropped.
  Json get_profile(const Json& user_id);
  void update_profile(const Json& user_id, const Json& fields);
  double get_affinity(const Json& user_id);
  void add_affinity(const Json& user_id, double delta);
  // Affinity moves by delta × 0.01 within −1 … 1; the note is not stored. The stored profile.
  Json adjust_affinity(const Json& user_id, const std::string& user_name, int delta, const std::string& note = "");
  Json update_impression(const Json& user_id, const std::string& user_name, const std::string& impression);
  std::vector<std::string> get_all_users();
  std::string build_prompt_block(const Json& user_id, const std::string& user_name = "");
  void recheck();

 private:
  std::shared_ptr<utils::SharedDocument> doc_;
};

struct DiaryOptions {
  std::vector<std::string> tags;
  std::string source = "manual";
  std::optional<std::string> entry_type;
};

class BotDiaryManager {
 public:
  BotDiaryManager();
  explicit BotDiaryManager(const Json& cfg);

  // The stored entry; throws std::runtime_error when the diary could not be written.
  Json add_entry(const std::string& title, const std::string& content = "", const DiaryOptions& options = {});
  // `mood` is a mood name, or a map with `mood` and `energy` (anything else stores neither).
  Json add_entry(const std::string& title, const std::string& content, const DiaryOptions& options, const Json& mood);
  // The last `limit` entries (only those of `entry_type` when given), oldest first.
  std::vector<Json> get_entries(int limit = 20, const std::optional<std::string>& entry_type = std::nullopt);
  std::vector<Json> list_entries(int limit = 20, const std::optional<std::string>& entry_type = std::nullopt);
  std::string get_recent_summary(int count = 5);
  // Entries whose title, content and tags together contain every blank-separated word of the
  // query, compared case-insensitively; newest first, at most `limit`. A blank query matches
  // every entry.
  std::vector<Json> search(const std::string& query, int limit = 20);
  // Reviews the events (by the model when one is configured, locally otherwise) and stores it as
  // an entry of type "auto".
  awaitable<Json> generate_from_events(Json events, std::string persona_prompt, Json current_mood,
                                       std::string extra_note = "");
  // Without a current mood.
  awaitable<Json> generate_from_events(Json events, std::string persona_prompt = "");
  void recheck();

 private:
  std::vector<Json> entries();

  ConfigView cfg_;
  std::shared_ptr<utils::SharedDocument> doc_;
};

class SelfEvolutionManager {
 public:
  SelfEvolutionManager();
  explicit SelfEvolutionManager(const Json& cfg);

  // The three edits give false when the file could not be written.
  [[nodiscard]] bool add_item(const std::string& suggestion, const std::string& category = "general");
  std::vector<Json> get_items(int limit = 20);
  // The last `limit` items for the console, oldest first, each with its position as `id` (the
  // index mark_applied takes) and its `status` ("pending" when the item has none).
  std::vector<Json> list_items(int limit = 20);
  [[nodiscard]] bool clear_items();
  std::vector<Json> get_active_suggestions();
  // An index without an item changes nothing (and is no failure).
  [[nodiscard]] bool mark_applied(long long index);
  awaitable<Json> reflect(Json session_events, std::string persona_prompt, Json current_mood, Json diary_entries);
  // Without diary entries.
  awaitable<Json> reflect(Json session_events, std::string persona_prompt, Json current_mood);
  void recheck();

 private:
  std::vector<Json> items();

  ConfigView cfg_;
  std::shared_ptr<utils::SharedDocument> doc_;
};

}  // namespace mirawen::persona
