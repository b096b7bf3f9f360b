/*
 * Turns the stored configuration and environment variables into a BotSettings value, and edits the
 * configuration file. load_settings hands the shared document to settings_from under a read lock;
 * there setting_member finds each stored value and small converters bring it to its type, range or
 * list of choices, with a default for what is absent. The model tables are built in layers by
 * model_table and read back by role through models_for. update_runtime_config takes another path:
 * it reads the file itself, merges a patch and writes the file back, without touching the shared
 * document.
 */
#include "corvane_bot/settings.hpp"

#include "core/config.hpp"
#include "core/user_data.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>

namespace mirawen::corvane_bot {

// An unknown role and a role set to the empty text both give an empty string; has() tells them
// apart.
std::string ModelTable::get(std::string_view role) const {
  for (const auto& [r, m] : entries_) {
    if (r == role) return m;
  }
  return {};
}

bool ModelTable::has(std::string_view role) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == role; });
}

// Replaces in place or appends, so setting a role again never adds a second entry and the order of
// the roles stays.
void ModelTable::set(std::string_view role, std::string model) {
  for (auto& [r, m] : entries_) {
    if (r == role) {
      m = std::move(model);
      return;
    }
  }
  entries_.emplace_back(std::string(role), std::move(model));
}

const ModelTable& DEFAULT_MODELS() {
  static const ModelTable table{{"chat", "gpt-4.1-mini"},
                                {"vision", "gpt-4.1-mini"},
                                {"image", "gpt-image-1"},
                                {"fast", "gpt-4.1-nano"},
                                {"embedding", "text-embedding-3-small"}};
  return table;
}

// Only chat differs from DEFAULT_MODELS; for the other roles models_for drops the equal fallback,
// so by default they have a single model to try.
const ModelTable& DEFAULT_FALLBACK_MODELS() {
  static const ModelTable table{{"chat", "gpt-4.1-nano"},
                                {"vision", "gpt-4.1-mini"},
                                {"image", "gpt-image-1"},
                                {"fast", "gpt-4.1-nano"},
                                {"embedding", "text-embedding-3-small"}};
  return table;
}

// Each model costs 0 here, so the amounts the model client passes to record_cost are 0 as well.
double model_price(std::string_view) { return 0.0; }

// The chat model is the only one required, since models_for uses it for a role that has none of
// its own.
bool BotSettings::configured() const { return !api_key.empty() && !base_url.empty() && !models.get("chat").empty(); }

// Gives the models to try in order, at most two. Each table falls back to its own chat entry
// first: with models {chat: A} and fallback_models {chat: A, image: B}, "image" gives A, B and
// "chat" gives A alone. The list is empty only when both picks are.
std::vector<std::string> BotSettings::models_for(std::string_view role) const {
  auto pick = [&](const ModelTable& table) {
    std::string id = table.get(role);
    return id.empty() ? table.get("chat") : id;
  };
  std::vector<std::string> out;
  std::string primary = pick(models);
  std::string fallback = pick(fallback_models);
  if (!primary.empty()) out.push_back(primary);
  if (!fallback.empty() && fallback != primary) out.push_back(fallback);
  return out;
}

namespace {

// An unset variable and an empty one look the same to the callers, so setting a variable to
// nothing does not override the store.
std::string env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The pointer leads into `cfg` and is good only while that stays unchanged. A stored null comes
// back as a pointer to null, not as nullptr, and the converters below treat the two differently in
// places.
const Json* setting_member(const Json& cfg, std::string_view section, std::string_view key) {
  if (!cfg.is_object()) return nullptr;
  auto s = cfg.find(section);
  if (s == cfg.end() || !s->is_object()) return nullptr;
  auto k = s->find(key);
  return k == s->end() ? nullptr : &*k;
}

// A stored value as text (numbers in their JSON form); nullopt when absent or null.
std::optional<std::string> text_value(const Json* v) {
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  // Booleans are written with a capital, unlike their JSON form; choice() lowers the case again
  // before it compares.
  if (v->is_boolean()) return v->get<bool>() ? "True" : "False";
  return v->dump();
}

std::string stored_text(const Json& cfg, std::string_view section, std::string_view key) {
  return text_value(setting_member(cfg, section, key)).value_or("");
}

// The fallback counts only for an absent key. Whatever is stored decides by itself, whether or not
// it makes sense as a switch.
bool to_bool(const Json* v, bool fallback) {
  if (!v) return fallback;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) {
    std::string t = utils::to_lower(utils::strip(v->get<std::string>()));
    for (const char* yes : {"1", "y", "on", "yes", "true", "enabled", "开", "是"}) {
      if (t == yes) return true;
    }
    // Any other text is false, the empty one and unknown words included, even where the fallback
    // is true.
    return false;
  }
  if (v->is_number()) return v->get<double>() != 0.0;
  if (v->is_array() || v->is_object()) return !v->empty();
  // A stored null ends here: it reads as false and does not bring back the fallback.
  return false;
}

std::optional<long long> parse_whole(std::string_view text) {
  std::string_view t = utils::strip(text);
  // from_chars does not accept a leading plus sign, so "+5" needs it removed.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  long long out = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // The whole text must be used up: "12x" and "12.5" give nothing, and so does a number too large
  // for long long.
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
  return out;
}

std::optional<double> setting_real(std::string_view text) {
  // strtod needs a terminated string, which a string_view does not promise, hence the copy.
  std::string t(utils::strip(text));
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // NaN is refused because std::clamp would let it through, every comparison with it being false.
  // Infinity is accepted, and to_real then brings it to a bound.
  if (end != t.c_str() + t.size() || std::isnan(v)) return std::nullopt;
  return v;
}

// Converts a stored value to a whole number within lo..hi; what cannot be converted takes the
// fallback. With fallback 12 and range 1 to 60, 500 gives 60, "abc" gives 12, the number 7.9 gives
// 7, but the text "7.9" gives 12, as parse_whole takes no fractions.
int setting_int(const Json* v, int fallback, int lo, int hi) {
  std::optional<long long> n;
  if (v) {
    if (v->is_boolean()) {
      n = v->get<bool>() ? 1 : 0;
    } else if (v->is_number_integer()) {
      n = v->get<long long>();
    } else if (v->is_number_float()) {
      double d = v->get<double>();
      // The clamp comes before the cast, since casting a double outside the range of long long is
      // undefined behaviour.
      if (std::isfinite(d)) n = static_cast<long long>(std::clamp(std::trunc(d), -1e15, 1e15));
    } else if (v->is_string()) {
      n = parse_whole(v->get<std::string>());
    }
  }
  // Both bounds are ints, so the clamped value fits the narrowing cast. The fallback is clamped
  // too.
  return static_cast<int>(std::clamp<long long>(n.value_or(fallback), lo, hi));
}

// Like setting_int, but fractions are kept and texts may hold them: with range 0 to 10, "8.5"
// gives 8.5 and 12 gives 10.
double to_real(const Json* v, double fallback, double lo, double hi) {
  std::optional<double> d;
  if (v) {
    if (v->is_boolean()) {
      d = v->get<bool>() ? 1.0 : 0.0;
    } else if (v->is_number()) {
      d = v->get<double>();
    } else if (v->is_string()) {
      d = setting_real(v->get<std::string>());
    }
  }
  return std::clamp(d.value_or(fallback), lo, hi);
}

// Matches without regard to case or surrounding blanks and returns the lower-case form: for the
// video mode " HYBRID " gives "hybrid". A value outside the list, such as "4k" for the quality,
// gives the fallback.
std::string choice(const Json* v, std::initializer_list<const char*> allowed, const char* fallback) {
  std::string t = utils::to_lower(utils::strip(text_value(v).value_or(fallback)));
  for (const char* a : allowed) {
    if (t == a) return t;
  }
  return fallback;
}

// Column 0 is the role, column 1 the variable for its primary model and column 2 the one for its
// fallback; model_table picks the column by its env_column argument, so the order matters.
const char* const kRoleEnv[][3] = {
    {"chat", "BILI_AI_MODEL_CHAT", "BILI_AI_MODEL_CHAT_FALLBACK"},
    {"vision", "BILI_AI_MODEL_VISION", "BILI_AI_MODEL_VISION_FALLBACK"},
    {"image", "BILI_AI_MODEL_IMAGE", "BILI_AI_MODEL_IMAGE_FALLBACK"},
    {"fast", "BILI_AI_MODEL_FAST", "BILI_AI_MODEL_FAST_FALLBACK"},
    {"embedding", "BILI_AI_MODEL_EMBEDDING", "BILI_AI_MODEL_EMBEDDING_FALLBACK"},
};

// The stored model when non-empty, else the settings name (its variable when set, else the store).
std::string model_setting(const Json& cfg, const char* key, const char* env) {
  // Here the store wins over the variable, the reverse of the key and the base URL in
  // settings_from.
  std::string stored = stored_text(cfg, "api", key);
  if (!stored.empty()) return stored;
  const char* v = std::getenv(env);
  return v ? std::string(v) : stored;
}

// Layers the sources from weakest to strongest: the defaults passed in by value, `brain` and
// `vision`, the map in the configuration, then the variable of each role. With brain "a", a map
// {"fast": "b"} and the chat variable "c", chat becomes "c" and fast "b".
ModelTable model_table(const Json& cfg, ModelTable table, const char* map_key, int env_column,
                       const std::string& brain, const std::string& vision) {
  if (!brain.empty()) {
    table.set("chat", brain);
    table.set("fast", brain);
  }
  if (!vision.empty()) table.set("vision", vision);
  if (cfg.is_object()) {
    if (auto it = cfg.find(map_key); it != cfg.end() && it->is_object()) {
      // A null or empty entry clears the role, which makes models_for use the chat model for it.
      // Roles outside kRoleEnv are taken in too.
      for (const auto& [role, model] : it->items()) table.set(role, text_value(&model).value_or(""));
    }
  }
  for (const auto& row : kRoleEnv) {
    std::string v = env_nonempty(row[env_column]);
    if (!v.empty()) table.set(row[0], v);
  }
  return table;
}

}  // namespace

BotSettings settings_from(const Json& cfg) {
  BotSettings s;
  s.api_key = env_nonempty("BILI_AI_API_KEY");
  if (s.api_key.empty()) s.api_key = stored_text(cfg, "api", "unified_api_key");
  // Checked after both sources, so the placeholder counts as no key wherever it came from, and
  // configured() is then false.
  if (s.api_key == utils::HIDDEN_PLACEHOLDER) s.api_key.clear();
  s.base_url = env_nonempty("BILI_AI_BASE_URL");
  if (s.base_url.empty()) s.base_url = stored_text(cfg, "api", "unified_base_url");
  if (s.base_url.empty()) s.base_url = DEFAULT_BASE_URL;

  std::string brain = model_setting(cfg, "model_brain", "BILI_AI_MODEL_BRAIN");
  std::string vision = model_setting(cfg, "model_vision", "BILI_AI_MODEL_VISION");
  s.models = model_table(cfg, DEFAULT_MODELS(), "models", 1, brain, vision);
  // The same brain and vision models go into both tables. With nothing more specific set, primary
  // and fallback are equal for chat, fast and vision, and models_for returns one model.
  s.fallback_models = model_table(cfg, DEFAULT_FALLBACK_MODELS(), "fallback_models", 2, brain, vision);

  auto m = [&](std::string_view section, std::string_view key) { return setting_member(cfg, section, key); };
  s.panel_password = stored_text(cfg, "web", "password");
  // An id stored as a number is accepted as well: 12345 becomes "12345".
  s.owner_mid = stored_text(cfg, "bilibili", "owner_mid");
  // The arguments after the value are the fallback, the lowest and the highest value, here and in
  // the calls below.
  s.max_daily_actions = setting_int(m("automation", "max_daily_actions"), 20, 0, 1000);
  // With nothing stored, dry run is on and the allow_ switches that follow are off, so each action
  // has to be enabled explicitly.
  s.dry_run = to_bool(m("automation", "dry_run"), true);
  s.allow_comment = to_bool(m("automation", "allow_comment"), false);
  s.allow_like = to_bool(m("automation", "allow_like"), false);
  s.allow_coin = to_bool(m("automation", "allow_coin"), false);
  s.allow_favorite = to_bool(m("automation", "allow_favorite"), false);
  s.allow_dynamic = to_bool(m("automation", "allow_dynamic"), false);

  s.video_mode = choice(m("video", "mode"), {"smart", "frames", "hybrid", "subtitle"}, "smart");
  s.video_max_duration_seconds = setting_int(m("video", "max_duration_seconds"), 900, 1, 86400);
  s.video_frame_count = setting_int(m("video", "frame_count"), 12, 1, 60);
  s.frame_note_mode = choice(m("video", "frame_note_mode"), {"classic", "visual_note"}, "visual_note");
  s.visual_note_frame_interval = setting_int(m("video", "visual_note_frame_interval"), 6, 1, 60);
  s.candidate_pool_size = setting_int(m("video", "candidate_pool_size"), 20, 5, 100);
  s.visual_note_max_frames = setting_int(m("video", "visual_note_max_frames"), 240, 9, 360);
  s.visual_note_grid_cols = setting_int(m("video", "visual_note_grid_cols"), 3, 1, 4);
  s.visual_note_grid_rows = setting_int(m("video", "visual_note_grid_rows"), 3, 1, 4);
  s.custom_video_prompt = std::string(utils::strip(stored_text(cfg, "video", "custom_video_prompt")));
  s.video_download_interest_threshold = to_real(m("video", "download_interest_threshold"), 7.0, 0.0, 10.0);
  s.video_download_dir = std::string(utils::strip(stored_text(cfg, "video", "download_dir")));
  s.video_delete_after_understand = to_bool(m("video", "delete_video_after_understand"), true);
  s.video_quality = choice(m("video", "quality"), {"360p", "480p", "720p", "1080p", "best"}, "best");

  s.ai_marker = env_nonempty("BILI_AI_MARKER");
  // Only an absent or null value brings the default marker; a stored empty text is kept, so the
  // marker can be cleared in the store but not through the variable.
  if (s.ai_marker.empty()) s.ai_marker = text_value(m("behavior", "ai_marker")).value_or(BotSettings{}.ai_marker);

  s.enable_web_search = to_bool(m("automation", "enable_web_search"), true);
  s.enable_proactive = to_bool(m("automation", "enable_proactive"), true);
  s.enable_dynamic = to_bool(m("automation", "enable_dynamic"), true);
  s.enable_personality_evolution = to_bool(m("automation", "enable_personality_evolution"), true);
  s.enable_mood = to_bool(m("automation", "enable_mood"), true);
  s.enable_affection = to_bool(m("automation", "enable_affection"), true);
  s.enable_embedding_memory = to_bool(m("automation", "enable_embedding_memory"), true);
  s.comment_poll_interval = setting_int(m("automation", "comment_poll_interval"), 300, 10, 86400);
  s.max_replies_per_check = setting_int(m("automation", "max_replies_per_check"), 3, 0, 100);
  s.proactive_video_count = setting_int(m("automation", "proactive_video_count"), 3, 0, 100);
  s.proactive_comment_count = setting_int(m("automation", "proactive_comment_count"), 2, 0, 100);
  s.proactive_times_count = setting_int(m("automation", "proactive_times_count"), 2, 0, 24);
  // The sleep times are taken as text without a check of their form, so code that uses them has to
  // cope with other content.
  s.sleep_start = text_value(m("automation", "sleep_start")).value_or("02:00");
  s.sleep_end = text_value(m("automation", "sleep_end")).value_or("08:00");
  return s;
}

BotSettings load_settings() {
  std::filesystem::create_directories(core::DATA_DIR());
  Json& doc = core::config();
  // The lock covers the whole conversion because setting_member hands out pointers into the
  // document. The result holds copies only and may be used after the lock is gone.
  std::shared_lock lock(core::config_mutex());
  return settings_from(doc);
}

namespace {
Json table_json(const ModelTable& table) {
  Json out = Json::object();
  for (const auto& [role, model] : table.entries()) out[role] = model;
  return out;
}
}  // namespace

// The settings in a form that can be shown: the API key appears only through "configured" and the
// panel password only as "auth_required". Keep secret fields out when extending it.
Json public_config(const BotSettings& s) {
  return Json{
      {"base_url", s.base_url},
      {"configured", s.configured()},
      {"models", table_json(s.models)},
      {"fallback_models", table_json(s.fallback_models)},
      {"auth_required", !s.panel_password.empty()},
      {"owner_mid", s.owner_mid},
      {"dry_run", s.dry_run},
      {"permissions",
       {{"comment", s.allow_comment}, {"like", s.allow_like}, {"coin", s.allow_coin}, {"favorite", s.allow_favorite},
        {"dynamic", s.allow_dynamic}}},
      {"video",
       {{"mode", s.video_mode},
        {"max_duration_seconds", s.video_max_duration_seconds},
        {"frame_count", s.video_frame_count},
        {"frame_note_mode", s.frame_note_mode},
        {"visual_note_frame_interval", s.visual_note_frame_interval},
        {"candidate_pool_size", s.candidate_pool_size},
        {"visual_note_max_frames", s.visual_note_max_frames},
        {"visual_note_grid_cols", s.visual_note_grid_cols},
        {"visual_note_grid_rows", s.visual_note_grid_rows},
        {"custom_video_prompt", s.custom_video_prompt},
        {"download_interest_threshold", s.video_download_interest_threshold},
        {"download_dir", s.video_download_dir},
        {"delete_video_after_understand", s.video_delete_after_understand},
        {"quality", s.video_quality}}},
      {"proactive",
       {{"video_count", s.proactive_video_count},
        {"comment_count", s.proactive_comment_count},
        {"times_count", s.proactive_times_count},
        {"sleep_start", s.sleep_start},
        {"sleep_end", s.sleep_end}}},
      {"features",
       {{"web_search", s.enable_web_search},
        {"proactive", s.enable_proactive},
        {"dynamic", s.enable_dynamic},
        {"personality_evolution", s.enable_personality_evolution},
        {"mood", s.enable_mood},
        {"affection", s.enable_affection},
        {"embedding_memory", s.enable_embedding_memory},
        {"comment_poll_interval", s.comment_poll_interval},
        {"max_replies_per_check", s.max_replies_per_check}}},
      {"ai_marker", s.ai_marker},
  };
}

Json read_runtime_config() {
  std::ifstream in(core::CONFIG_FILE(), std::ios::binary);
  if (!in) return Json::object();
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // Drops the three bytes of a UTF-8 byte order mark, which some editors put at the start of a
  // file.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  // Parses without exceptions: broken JSON gives a discarded value, which is not an object and so
  // reads as {}, just like a file that cannot be opened.
  Json data = Json::parse(text, nullptr, false);
  return data.is_object() ? data : Json::object();
}

void write_runtime_config(const Json& data) {
  // The folder may not exist yet when the configuration is saved for the first time.
  std::filesystem::create_directories(core::CONFIG_FILE().parent_path());
  utils::atomic_write_file(core::CONFIG_FILE(), utils::dump_json(data, 2) + "\n", true);
}

namespace {
// Goes deeper only where both sides hold an object, so keys missing from the patch survive:
// {"video": {"mode": "smart", "quality": "best"}} patched with {"video": {"mode": "frames"}} keeps
// its quality. Arrays are replaced as a whole, and null is stored as a value, not taken as a
// removal.
void merge_into(Json& target, const Json& patch) {
  for (const auto& [key, value] : patch.items()) {
    if (value.is_object() && target.contains(key) && target[key].is_object()) {
      merge_into(target[key], value);
    } else {
      target[key] = value;
    }
  }
}
}  // namespace

Json update_runtime_config(const Json& patch) {
  Json data = read_runtime_config();
  // A patch that is not an object changes nothing, yet the file is still written again. merge_into
  // needs an object as target, which read_runtime_config guarantees.
  if (patch.is_object()) merge_into(data, patch);
  write_runtime_config(data);
  return data;
}

}  // namespace mirawen::corvane_bot
