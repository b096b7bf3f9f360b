#pragma once
// The agent's memory of its conversations with single people (private_context_db.json): turns,
// free-text memories and a conversation profile per user, and the transcript blocks built from
// them. Every instance of a process works on the process's one document of the file
// (utils::SharedDocument); the cache of tool results stays in the instance and is never written.

#include "persona/store_common.hpp"
#include "utils/json.hpp"
#include "utils/store_kit.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mirawen::persona {

class PrivateContextDB {
 public:
  PrivateContextDB();
  explicit PrivateContextDB(const Json& cfg);

  // User ids may be numbers or texts: the same digits reach the same entries.
  std::vector<Json> get_context(const Json& user_id, int limit = 20);
  // The recent turns as a transcript marked as context that carries no instructions.
  std::string conversation_prompt(const Json& user_id, int message_limit = 12, int length_limit = 420);
  void add_message(const Json& user_id, const std::string& role, const std::string& content,
                   const std::optional<std::string>& msg_id = std::nullopt);
  // `metadata` is stored when it is a non-empty map.
  void add_message(const Json& user_id, const std::string& role, const std::string& content,
                   const std::optional<std::string>& msg_id, const Json& metadata);
  void clear_context(const Json& user_id);
  std::vector<Json> get_or_create(const Json& user_id);

  Json get_profile(const Json& user_id);
  void update_profile(const Json& user_id, const Json& fields);
  std::string prompt_block(const Json& user_id, const std::string& user_name = "");

  void add_memory(const Json& user_id, const std::string& content, const std::vector<std::string>& tags = {});
  void add_memory(const Json& user_id, const std::string& content, const std::vector<std::string>& tags,
                  const Json& metadata);
  std::vector<Json> get_memories(const Json& user_id, int limit = 20);

  void set_tool_cache(const Json& user_id, const std::string& key, Json value);
  // The cached value, else null.
  Json get_tool_cache(const Json& user_id, const std::string& key);
  Json get_tool_cache(const Json& user_id, const std::string& key, const Json& fallback);

  std::string get_conversation_context(const Json& user_id, int message_limit = 12);
  void add_summary(const Json& user_id, const std::string& summary, const std::string& covered_range);
  // True once 15 of the user's last 100 entries are turns (not summaries).
  bool needs_summary(const Json& user_id);
  Json extract_key_info(const Json& user_id);
  std::string build_enhanced_context(const Json& user_id);

 private:
  // The user's message list (the last `limit` entries when given), empty for a reserved key.
  std::vector<Json> messages(const std::string& key, std::optional<std::size_t> limit = std::nullopt);
  std::vector<Json> member_list(const char* section, const std::string& key);
  // Read-change-write of the document in its stored form (messages, then the two maps).
  void change(const std::function<bool(Json& doc)>& fn);

  std::shared_ptr<utils::SharedDocument> doc_;
  std::map<std::string, Json> tool_cache_;
};

}  // namespace mirawen::persona
