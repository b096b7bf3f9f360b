#pragma once
// The settings record of the role-based model client and the panel's summary of it, built from the
// in-memory configuration document and the environment (where the environment wins for the key,
// the base URL and the per-role models), plus direct access to the stored config.json for tools.

#include "utils/json.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirawen::corvane_bot {

// Role -> model id, in insertion order (the order the panel shows).
class ModelTable {
 public:
  ModelTable() = default;
  ModelTable(std::initializer_list<std::pair<std::string, std::string>> entries) : entries_(entries) {}
  // The id of `role`, empty when the role has no entry.
  std::string get(std::string_view role) const;
  bool has(std::string_view role) const;
  void set(std::string_view role, std::string model);
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  bool operator==(const ModelTable&) const = default;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// The five roles; any other role name is served by the chat entries.
inline constexpr std::string_view MODEL_ROLES[] = {"chat", "vision", "image", "fast", "embedding"};
const ModelTable& DEFAULT_MODELS();
const ModelTable& DEFAULT_FALLBACK_MODELS();
// Price per call of a model (0.0 for every known id and for unknown ids); goes to the cost log only.
double model_price(std::string_view model);
// The public API base of the vendor whose model ids fill the built-in tables.
inline constexpr std::string_view DEFAULT_BASE_URL = "https://api.openai.com/v1";

struct BotSettings {
  std::string api_key;
  std::string base_url{DEFAULT_BASE_URL};
  ModelTable models = DEFAULT_MODELS();
  ModelTable fallback_models = DEFAULT_FALLBACK_MODELS();
  std::string panel_password;
  std::string owner_mid;
  int max_daily_actions = 20;
  bool dry_run = true;
  bool allow_comment = false;
  bool allow_like = false;
  bool allow_coin = false;
  bool allow_favorite = false;
  bool allow_dynamic = false;
  std::string video_mode = "smart";
  int video_max_duration_seconds = 900;
  int video_frame_count = 12;
  std::string frame_note_mode = "visual_note";
  int visual_note_frame_interval = 6;
  int candidate_pool_size = 20;
  int visual_note_max_frames = 240;
  int visual_note_grid_cols = 3;
  int visual_note_grid_rows = 3;
  std::string custom_video_prompt =
      "请完整覆盖视频全过程，像教程/部署文档一样逐步讲解，保留关键细节、命令、参数、配置和截图，不要省略步骤。";
  double video_download_interest_threshold = 7.0;
  std::string video_download_dir;
  bool video_delete_after_understand = true;
  std::string video_quality = "best";
  std::string ai_marker = "（内容由AI生成并由AI回复）";
  bool enable_web_search = true;
  bool enable_proactive = true;
  bool enable_dynamic = true;
  bool enable_personality_evolution = true;
  bool enable_mood = true;
  bool enable_affection = true;
  bool enable_embedding_memory = true;
  int comment_poll_interval = 300;
  int max_replies_per_check = 3;
  int proactive_video_count = 3;
  int proactive_comment_count = 2;
  int proactive_times_count = 2;
  std::string sleep_start = "02:00";
  std::string sleep_end = "08:00";

  // The key, the base URL and the chat model are all set.
  bool configured() const;
  // Primary then fallback model of `role` (the chat entries stand in for a missing or empty
  // entry), empty ids dropped, the fallback dropped when it equals the primary.
  std::vector<std::string> models_for(std::string_view role) const;
};

// Builds the record from the in-memory configuration document and the environment; never fails on
// bad values (each falls back to its default or its nearest bound). Creates the Data folder.
BotSettings load_settings();
// The same from a given document (the environment is still consulted).
BotSettings settings_from(const Json& cfg);

// A summary without the key and the panel password.
Json public_config(const BotSettings& settings);

// config.json read directly: an empty map when missing, unreadable or not a JSON object.
Json read_runtime_config();
// Writes config.json as it is given (indent 2, atomically, private file); throws on failure.
void write_runtime_config(const Json& data);
// Merges `patch` (maps key by key, recursively; other values replace), writes, returns the result.
Json update_runtime_config(const Json& patch);

}  // namespace mirawen::corvane_bot
