/*
 * Holds the console's settings in two forms: a JSON document that screens edit in place, and a map
 * of upper-case variables derived from it through one name table. Both live in a single State,
 * built at the first call of state(). A save compares the document with a baseline copy and merges
 * the differences into the stored file; a reload then rebuilds the variables and pushes a handful
 * of values to the settings names, the shared document and the request pacing. The document has no
 * lock of its own, while lookups and reloads of the variables take the state's mutex.
 */
#include "cli/settings_state.hpp"

#include "api/throttle.hpp"
#include "cli/console_io.hpp"
#include "core/config.hpp"
#include "core/globals.hpp"
#include "utils/display.hpp"
#include "utils/json_access.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace mirawen::cli {
namespace {

// One settings variable: the document key it mirrors.
struct Variable {
  std::string name;
  std::string section;
  // Key inside `section`, already in the spelling the document uses, so lookups need no further
  // conversion.
  std::string key;
};

// The variables section by section. An entry "NAME" mirrors the key `name` without the section's
// prefix, in lower case; "NAME=key" names its key.
struct SettingsSection {
  std::string_view section;
  // Cut from the front of a name to get its key; empty where the names carry no common prefix, and
  // then the whole name is lowered.
  std::string_view prefix;
  std::vector<std::string_view> names;
};

// The names become keys of one flat map, so a name must be unique across all sections, not just
// within its own. The views point at string literals and stay valid for the whole run. An entry
// needs "=key" whenever cutting the prefix would give the wrong key: REVISIT_COOLDOWN_MINUTES
// alone would become "cooldown_minutes", while its key is "revisit_cooldown_minutes".
const std::vector<SettingsSection>& sections() {
  static const std::vector<SettingsSection> table = {
      {"fallback_provider", "FALLBACK_PROVIDER_", {"FALLBACK_PROVIDER_ENABLED", "FALLBACK_PROVIDER_NAME", "FALLBACK_PROVIDER_MODELS"}},
      {"interaction", "", {"COIN_THRESHOLD", "FAV_THRESHOLD", "INTEREST_THRESHOLD", "LEARN_MIN_SCORE", "LEARN_MIN_DURATION_SECONDS",
                           "MAX_COINS_DAILY", "MAX_ENERGY", "PROB_REPLY_TRIGGER", "PROB_COIN", "PROB_FAV", "PROB_LIKE_SOLO",
                           "PROB_COMMENT_OTHERS", "COMMENT_CHECK_ENABLED", "COMMENT_CHECK_INTERVAL", "MAX_REPLIES_PER_CHECK",
                           "RANDOM_ENABLED"}},
      {"subtitle_strict_check", "", {"SUBTITLE_STRICT_CHECK=enabled"}},
      {"system", "", {"QUIET_MODE"}},
      {"ai_subtitle_verify", "", {"AI_SUBTITLE_VERIFY_ENABLED=enabled", "KNOWLEDGE_REVIEW_INTERVAL", "KNOWLEDGE_REVIEW_SAMPLE_SIZE"}},
      {"energy", "", {"ENERGY_RECOVERY_MIN", "ENERGY_RECOVERY_MAX", "ROUNDS_MIN", "ROUNDS_MAX", "ROUND_INTERVAL_MIN",
                      "ROUND_INTERVAL_MAX", "VIDEO_INTERVAL_MIN", "VIDEO_INTERVAL_MAX"}},
      {"video", "VIDEO_", {"VIDEO_UNDERSTANDING_MODE=mode", "VIDEO_MAX_DURATION_SECONDS", "VIDEO_FRAME_COUNT",
                           "VIDEO_DOWNLOAD_INTEREST_THRESHOLD", "VIDEO_DOWNLOAD_DIR",
                           "VIDEO_DELETE_AFTER_UNDERSTAND=delete_video_after_understand", "VIDEO_FILTER_MODE", "VIDEO_QUALITY"}},
      {"vision", "VISION_", {"VISION_COVER_ENABLED", "VISION_FRAMES_ENABLED", "VISION_COMMENT_IMAGES_ENABLED",
                             "VISION_MAX_COMMENT_IMAGES", "VISION_FRAME_COUNT", "SMART_FRAME_ENABLED=smart_frame_enabled",
                             "SMART_FRAME_MIN=smart_frame_min", "SMART_FRAME_MAX=smart_frame_max"}},
      {"asr", "ASR_", {"ASR_ENABLED", "ASR_BACKEND", "ASR_WHISPER_MODEL", "ASR_LANGUAGE", "ASR_SPEAKER_SEPARATION",
                       "ASR_MAX_AUDIO_DURATION", "ASR_MIN_CONFIDENCE", "ASR_SKIP_MUSIC", "ASR_KEEP_AUDIO", "ASR_FFMPEG_PATH",
                       "ASR_DEVICE", "ASR_FUNASR_MODEL_DIR", "ASR_FUNASR_VAD_ENABLED", "ASR_FUNASR_PUNC_ENABLED",
                       "ASR_FUNASR_SPK_ENABLED", "ASR_FUNASR_BATCH_SIZE_S", "ASR_FUNASR_HOTWORD"}},
      {"private_message", "PRIVATE_MESSAGE_", {"PRIVATE_MESSAGE_ENABLED", "PRIVATE_MESSAGE_AUTO_REPLY", "PRIVATE_MESSAGE_CHECK_INTERVAL",
                                               "PRIVATE_MESSAGE_MAX_REPLIES=max_replies_per_check",
                                               "PRIVATE_MESSAGE_ONLY_RECENT_SECONDS"}},
      {"cooldown", "COOLDOWN_", {"COOLDOWN_STARTUP_MIN=startup_cooldown_min", "COOLDOWN_STARTUP_MAX=startup_cooldown_max",
                                 "COOLDOWN_POST_COMMENT_MIN=post_comment_cooldown_min",
                                 "COOLDOWN_POST_COMMENT_MAX=post_comment_cooldown_max",
                                 "COOLDOWN_POST_DM_MIN=post_dm_cooldown_min", "COOLDOWN_POST_DM_MAX=post_dm_cooldown_max"}},
      {"reply_safety", "REPLY_SAFETY_", {"REPLY_SAFETY_ENABLED", "REPLY_SAFETY_BLOCK_ON_INCOMING", "REPLY_SAFETY_BLOCK_ON_OUTGOING",
                                         "REPLY_SAFETY_BLOCK_POLITICAL_VIDEO_COMMENTS", "REPLY_SAFETY_BLOCKED_KEYWORDS"}},
      {"speed", "", {"NO_HUMAN_DELAY"}},
      {"diary", "DIARY_", {"DIARY_ENABLED", "DIARY_AUTO_ENABLED", "DIARY_AUTO_INTERVAL_MINUTES", "DIARY_MIN_EVENTS_FOR_AUTO"}},
      {"self_evolution", "EVOLUTION_", {"EVOLUTION_ENABLED", "EVOLUTION_AUTO_ENABLED", "EVOLUTION_REFLECT_INTERVAL_EVENTS",
                                        "EVOLUTION_MIN_EVENTS_FOR_REFLECT", "EVOLUTION_AUTO_APPLY"}},
      {"agent", "AGENT_", {"AGENT_ENABLED", "AGENT_AUTO_ENABLED", "AGENT_DIVE_ENABLED", "AGENT_MAX_STEPS_PER_PLAN",
                           "AGENT_MAX_SEARCH_RESULTS", "AGENT_MAX_VIDEOS_PER_PLAN", "AGENT_DIVE_MAX_VIDEOS", "AGENT_AUTO_MIN_SCORE",
                           "AGENT_COOLDOWN_MINUTES"}},
      {"behavior", "BEHAVIOR_", {"BEHAVIOR_PRIVATE_REPLY_COOLDOWN_MINUTES", "BEHAVIOR_COMMENT_USER_COOLDOWN_MINUTES",
                                 "BEHAVIOR_MAX_CONSECUTIVE_AI_REPLIES", "BEHAVIOR_MIN_REPLY_DELAY_SECONDS",
                                 "BEHAVIOR_MAX_REPLY_DELAY_SECONDS", "BEHAVIOR_PREFER_SHORT_REPLIES", "COMMENT_MODE=comment_mode"}},
      {"session", "SESSION_", {"SESSION_MAX_VIDEOS", "SESSION_MAX_LEARNED_VIDEOS", "SESSION_MAX_DURATION_MINUTES",
                               "SESSION_COMPLETION_ACTION"}},
      {"revisit", "REVISIT_", {"REVISIT_ENABLED", "PROB_REVISIT=prob_revisit", "REVISIT_COOLDOWN_MINUTES=revisit_cooldown_minutes",
                               "REVISIT_MIN_SCORE", "REVISIT_MAX_PER_VIDEO", "REVISIT_PER_VIDEO_COOLDOWN_MINUTES"}},
      {"knowledge_verify", "KNOWLEDGE_VERIFY_", {"KNOWLEDGE_VERIFY_ENABLED", "KNOWLEDGE_VERIFY_USE_WEB=use_web_search",
                                                 "KNOWLEDGE_VERIFY_MIN_SCORE=min_reliability_score", "KNOWLEDGE_VERIFY_AUTO_FIX"}},
      {"curiosity_search", "CURIOSITY_DEEP_DIVE_", {"CURIOSITY_DEEP_DIVE_ENABLED", "CURIOSITY_DEEP_DIVE_MAX_VIDEOS=max_videos_per_dive",
                                                    "CURIOSITY_DEEP_DIVE_DEFAULT_VIDEOS=dive_videos_default",
                                                    "CURIOSITY_DEEP_DIVE_MID_VIDEOS=dive_videos_mid",
                                                    "CURIOSITY_DEEP_DIVE_HIGH_VIDEOS=dive_videos_max",
                                                    "CURIOSITY_DEEP_DIVE_MIN_SCORE=trigger_min_score",
                                                    "CURIOSITY_DEEP_DIVE_PROB=prob_trigger", "CURIOSITY_DEEP_DIVE_COOLDOWN_MINUTES"}},
      {"dry_goods", "DRY_GOODS_", {"DRY_GOODS_ENABLED", "DRY_GOODS_MIN_SCORE", "DRY_GOODS_FOLDER_NAME"}},
      {"active_chat", "ACTIVE_CHAT_", {"ACTIVE_CHAT_ENABLED", "PROB_INITIATE_CHAT=prob_initiate", "ACTIVE_CHAT_COOLDOWN_MINUTES",
                                       "ACTIVE_CHAT_MAX_PER_SESSION=max_initiate_per_session"}},
      {"up_follow", "UP_FOLLOW_", {"UP_FOLLOW_ENABLED", "UP_FOLLOW_AUTO_PROB=auto_follow_prob", "UP_FOLLOW_MAX_DAILY=max_daily_follows",
                                   "UP_FOLLOW_UNFOLLOW_INACTIVE_DAYS", "UP_FOLLOW_BROWSE_PROB=browse_up_videos_prob",
                                   "UP_FOLLOW_MAX_BROWSE=max_browse_videos", "UP_FOLLOW_COOLDOWN_MINUTES",
                                   "UP_FOLLOW_FAVORITE_PROB=favorite_up_browse_prob",
                                   "UP_FOLLOW_FAVORITE_UID_LIST=favorite_up_uid_list", "UP_FOLLOW_TEST_MODE", "UP_FOLLOW_MIN_SCORE",
                                   "UP_FOLLOW_MIN_IMPRESSIONS", "UP_FOLLOW_EXCEPTIONAL_SCORE"}},
      {"danmaku", "DANMAKU_", {"DANMAKU_ENABLED", "DANMAKU_READ_PROB", "DANMAKU_LIKE_PROB",
                               "DANMAKU_MAX_DAILY_LIKES=max_daily_danmaku_likes", "DANMAKU_SEND_PROB", "DANMAKU_MAX_DAILY_SEND"}},
      {"psycho_engine", "PSYCHO_", {"PSYCHO_ENGINE_ENABLED=enabled", "PSYCHO_DEEP_ANALYZE_INTERVAL=deep_analyze_interval_videos",
                                    "PSYCHO_HEURISTIC_UPDATE_INTERVAL", "PSYCHO_COCOON_DETECT_INTERVAL",
                                    "PSYCHO_COCOON_WARNING_THRESHOLD", "PSYCHO_RECOMMEND_PROB=recommend_prob_per_round",
                                    "PSYCHO_MIN_VIEWS_BEFORE_RECOMMEND", "PSYCHO_MAX_SURPRISE_DAILY", "PSYCHO_MAX_EXPLORE_DAILY",
                                    "PSYCHO_MAX_ANTICOCOON_DAILY", "PSYCHO_MIN_ACTIONS_FOR_DEEP=min_actions_for_deep_analysis",
                                    "PSYCHO_DEEP_COOLDOWN=deep_analysis_cooldown_seconds", "PSYCHO_MAX_ACTIONS_LOG=max_actions_in_log",
                                    "PSYCHO_MAX_RECOMMENDATION_LOG",
                                    "PSYCHO_AVERSION_BLACKLIST_THRESHOLD=aversion_auto_blacklist_threshold",
                                    "PSYCHO_AVERSION_BLOCK_SCORE=aversion_score_block_threshold",
                                    "PSYCHO_AVERSION_WARN_SCORE=aversion_score_warn_threshold"}},
      {"mood", "MOOD_", {"MOOD_RANDOM_ENABLED", "MOOD_RANDOM_INTERVAL_MINUTES", "MOOD_CUSTOM_ENABLED", "MOOD_CUSTOM_VALUE=custom_mood"}},
      {"knowledge", "", {"AUTO_RECLASSIFY_ENABLED", "AUTO_RECLASSIFY_INTERVAL_MINUTES", "AUTO_RECLASSIFY_CLEAN_EMPTY"}},
  };
  return table;
}

// Flattens the section table once, on first use, into one row per variable. "VIDEO_FRAME_COUNT" in
// section "video" loses "VIDEO_" and gives the key "frame_count"; "VIDEO_UNDERSTANDING_MODE=mode"
// is split at the '=' and gives the key "mode" as written, without lowering.
const std::vector<Variable>& variables() {
  static const std::vector<Variable> table = [] {
    std::vector<Variable> out;
    for (const SettingsSection& s : sections()) {
      for (std::string_view entry : s.names) {
        Variable v;
        v.section = s.section;
        if (auto eq = entry.find('='); eq != std::string_view::npos) {
          v.name = entry.substr(0, eq);
          v.key = entry.substr(eq + 1);
        } else {
          v.name = entry;
          // An empty prefix matches every name and cuts nothing, so "COIN_THRESHOLD" in
          // "interaction" becomes "coin_threshold".
          std::string_view rest = entry.starts_with(s.prefix) ? entry.substr(s.prefix.size()) : entry;
          v.key = utils::ascii_lower(rest);
        }
        out.push_back(std::move(v));
      }
    }
    return out;
  }();
  return table;
}

// Defaults of keys that the console's default table lacks: some no default document holds, some
// only the system default document does.
const Json& extra_defaults() {
  // Last source that variable_value asks. Several of these keys are removed from the console's
  // table in DEFAULT_CONFIG() below, for example video.quality and session.completion_action;
  // without an entry here their variables would be null whenever the document lacks the key.
  static const Json table = {
      {"subtitle_strict_check", {{"enabled", false}}},
      {"system", {{"quiet_mode", false}}},
      {"speed", {{"no_human_delay", false}}},
      {"agent", {{"dive_enabled", true}, {"dive_max_videos", 10}}},
      {"up_follow", {{"min_score", 7.0}, {"min_impressions", 2}, {"exceptional_score", 8.5}}},
      {"interaction", {{"comment_check_enabled", true}}},
      {"video", {{"quality", "best"}}},
      {"vision", {{"smart_frame_enabled", true}, {"smart_frame_min", 10}, {"smart_frame_max", 60}}},
      {"session", {{"max_learned_videos", 0}, {"completion_action", "stop"}}},
  };
  return table;
}

using utils::setting_at;

// The first source that holds the key wins: the document, then the console's default table, then
// the extra defaults. With no video.quality in the document, the console's table has none either,
// so VIDEO_QUALITY becomes "best" from the third source.
Json variable_value(const Json& doc, const Variable& v) {
  for (const Json* source : {&doc, &DEFAULT_CONFIG(), &extra_defaults()}) {
    if (const Json* found = setting_at(*source, v.section, v.key)) return *found;
  }
  // A key found nowhere gives a JSON null. The variable still gets its place in the map, so
  // setting() returns null for it instead of throwing.
  return nullptr;
}

// A missing value and one that is not a string both read as empty text, so a number stored under a
// text key counts as not set.
std::string setting_text_of(const Json* value) { return value && value->is_string() ? value->get<std::string>() : ""; }

// Keeps "not set" (no value) apart from "set but empty" (an empty string), a difference that the
// precedence rules of the callers depend on.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// The state: the document (main thread) and the variables (under the lock).
struct State {
  // config() hands out a reference to this object and screens change it in place, so it must be
  // assigned to, never replaced by another object.
  Json doc;
  // The document as last loaded or saved: what differs from it in `doc` is the console's change.
  Json baseline;
  // Guards `vars` alone. It is not recursive: code that holds it must not call setting() or
  // set_setting().
  std::mutex mutex;
  // The transparent comparator lets find() take a string_view without building a string first.
  std::map<std::string, Json, std::less<>> vars;
  // Set once the user asked for the stored API values; the environment's no longer win then.
  std::atomic<bool> stored_api_values{false};
};

State& state();

// The four API values: the environment first when set (also empty), else the document.
struct ApiValues {
  std::string key, base_url, model_brain, model_vision;
};

// Resolves the four values by one rule. With a stored model "a" and the variable set to "b" the
// result is "b"; set to empty, the result is empty; with `stored_only` it is "a" in both cases.
ApiValues api_values(const Json& doc, bool stored_only) {
  auto pick = [&](const char* var, std::string_view key) {
    const std::string stored = setting_text_of(setting_at(doc, "api", key));
    return stored_only ? stored : env(var).value_or(stored);
  };
  return {pick("BILI_AI_API_KEY", "unified_api_key"), pick("BILI_AI_BASE_URL", "unified_base_url"),
          pick("BILI_AI_MODEL_BRAIN", "model_brain"), pick("BILI_AI_MODEL_VISION", "model_vision")};
}

// The variables of `doc` that both the start and the reload build.
std::map<std::string, Json, std::less<>> built_variables(const Json& doc, const ApiValues& api) {
  // MODEL_HTML is not among the names built here. A caller that puts this map in place has to add
  // it first, or setting("MODEL_HTML") would throw.
  std::map<std::string, Json, std::less<>> vars;
  vars["UNIFIED_API_KEY"] = api.key;
  vars["UNIFIED_BASE_URL"] = api.base_url;
  vars["MODEL_BRAIN"] = api.model_brain;
  vars["MODEL_VISION"] = api.model_vision;
  std::string vision_key = setting_text_of(setting_at(doc, "api", "vision_api_key"));
  // This text stands in the place of a key without being one, so it counts as no key and the
  // unified key is used instead.
  if (vision_key == "[已隐藏]") vision_key.clear();
  // The fallback is the resolved value, so a unified key that came from the environment serves
  // vision too.
  vars["VISION_API_KEY"] = vision_key.empty() ? api.key : vision_key;
  std::string vision_base = setting_text_of(setting_at(doc, "api", "vision_base_url"));
  vars["VISION_BASE_URL"] = vision_base.empty() ? api.base_url : vision_base;

  // The fallback provider: the document first, then the environment.
  std::string fb_key = setting_text_of(setting_at(doc, "fallback_provider", "api_key"));
  // An empty stored value counts as missing here, so the environment fills it. That is the reverse
  // of the four API values, where a variable that is set beats the stored text.
  vars["FALLBACK_PROVIDER_API_KEY"] = fb_key.empty() ? env("BILI_AI_FALLBACK_API_KEY").value_or("") : fb_key;
  std::string fb_base = setting_text_of(setting_at(doc, "fallback_provider", "base_url"));
  vars["FALLBACK_PROVIDER_BASE_URL"] = fb_base.empty() ? env("BILI_AI_FALLBACK_BASE_URL").value_or("") : fb_base;
  // The checks come before the indexing because operator[] on a const JSON object must not be
  // given a key that is absent. A section of the wrong type is treated as empty, which makes the
  // three model names below empty text.
  Json models = doc.is_object() && doc.contains("fallback_models") && doc["fallback_models"].is_object()
                    ? doc["fallback_models"]
                    : Json::object();
  vars["FALLBACK_MODELS"] = models;
  for (auto [name, key] : {std::pair{"FALLBACK_MODEL_CHAT", "chat"}, std::pair{"FALLBACK_MODEL_VISION", "vision"},
                           std::pair{"FALLBACK_MODEL_FAST", "fast"}}) {
    vars[name] = models.contains(key) ? models[key] : Json("");
  }
  for (const Variable& v : variables()) vars[v.name] = variable_value(doc, v);
  return vars;
}

// MODEL_HTML as the start takes it: the environment, else the document, else the brain model.
std::string start_model_html(const Json& doc, const ApiValues& api) {
  // A variable that is set but empty still hides the stored model_html, and the empty result then
  // leads to the brain model. The stored value is reached only when the variable is not set at
  // all.
  const std::string html = env("BILI_AI_MODEL_HTML").value_or(setting_text_of(setting_at(doc, "api", "model_html")));
  return html.empty() ? api.model_brain : html;
}

// Drops unsaved edits and starts from the settings file. It writes `vars` without taking the
// state's mutex, so it may run only where no other thread can be reading: during the first
// construction in state(), or through the test seam.
void load_state(State& s) {
  s.stored_api_values = false;
  s.doc = core::load_config();
  // With both copies equal, a save without any edit in between finds no difference to apply.
  s.baseline = s.doc;
  const ApiValues api = api_values(s.doc, false);
  s.vars = built_variables(s.doc, api);
  s.vars["MODEL_HTML"] = start_model_html(s.doc, api);
}

// Set by the test seam: the next use loads the document and the variables again. A lock of its
// own, since callers of state() may hold the state's lock already.
struct Reload {
  std::mutex mutex;
  std::atomic<bool> pending{false};
};
Reload& reload() {
  static Reload r;
  return r;
}

// The first call builds the state; the language makes other threads wait until that is done.
// Nothing that load_state calls may call state() itself: the first time it would re-enter the
// unfinished initialisation, and during a reload it would lock the same mutex twice.
State& state() {
  static State& s = *[] {
    // The first load reads the file anyway, so a reload asked for before it is already satisfied.
    reload().pending = false;
    auto* built = new State;  // lives as long as the process, as the shared document does
    load_state(*built);
    return built;
  }();
  if (Reload& r = reload(); r.pending.load(std::memory_order_acquire)) [[unlikely]] {
    std::lock_guard lock(r.mutex);
    // Checked again under the lock, since another thread may have finished the reload while this
    // one waited.
    if (r.pending.load(std::memory_order_relaxed)) {
      load_state(s);
      // Cleared only after the load: a thread that sees false on the lock-free check above also
      // sees the finished state.
      r.pending.store(false, std::memory_order_release);
    }
  }
  return s;
}

// The shared document gets the stored values only: an environment secret must never reach a
// document that may be saved; readers of the document fill empty values from the environment.
void share_stored_api_values(const Json& doc) {
  Json& shared = core::config();
  std::unique_lock lock(core::config_mutex());
  // A missing `api`, or one that is not an object, is replaced by an empty object, because writing
  // a named member into a string or a number would throw.
  if (!shared.contains("api") || !shared["api"].is_object()) shared["api"] = Json::object();
  for (const char* key : {"unified_api_key", "unified_base_url", "model_brain", "model_vision"}) {
    // A value the document lacks is written as empty text, so a key removed on the console also
    // disappears from the shared document.
    shared["api"][key] = setting_text_of(setting_at(doc, "api", key));
  }
}

// Whether two values are the same, a whole number and its decimal form (8 and 8.0) told apart: a
// screen that stores the number typed changes what the file and the status line show.
bool same(const Json& a, const Json& b) {
  // Compares the compact text, because the JSON library's own == calls 8 and 8.0 equal. The
  // `replace` handler keeps dump() from throwing on text that is not valid UTF-8.
  return a.dump(-1, ' ', false, Json::error_handler_t::replace) == b.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Applies to `target` the changes from `base` to `now` at any depth, so that whatever the console
// did not change stays as `target` holds it (another process may have saved it meanwhile).
void apply_changes(const Json& base, const Json& now, Json& target) {
  // A three-way merge. With base {"a":1,"b":2}, now {"a":1,"b":3} and target {"a":9,"b":2}, member
  // a is equal in base and now, so the 9 stays; b differs, so the recursion writes 3, and the
  // target ends as {"a":9,"b":3}.
  if (same(base, now)) return;
  if (base.is_object() && now.is_object() && target.is_object()) {
    for (const auto& [key, value] : base.items()) {
      // A member the console removed is removed from the target too; erasing a key that is already
      // gone does nothing.
      if (!now.contains(key)) target.erase(key);
    }
    for (const auto& [key, value] : now.items()) {
      const auto before = base.find(key);
      if (before != base.end() && same(*before, value)) continue;
      const auto stored = target.find(key);
      // A member that is new on the console, or that has vanished from the target, has no common
      // ground to merge on, so the console's value is written whole.
      if (before == base.end() || stored == target.end()) {
        target[key] = value;
      } else {
        apply_changes(*before, value, *stored);
      }
    }
  } else if (base.is_array() && now.is_array() && target.is_array() && !same(target, base)) {
    // The list was changed elsewhere too: replay the console's removals and additions on it, so
    // both edits stay.
    const auto holds = [](const Json& list, const Json& item) {
      return std::any_of(list.begin(), list.end(), [&](const Json& x) { return same(x, item); });
    };
    // With base [a,b], now [b,c] and target [a,b,d], this loop removes a and the next one appends
    // c, giving [b,d,c]. A target list still equal to base never gets here: it takes the console's
    // list whole, with its order.
    for (const Json& item : base) {
      if (holds(now, item)) continue;
      // erase() returns the position after the removed item, so the iterator advances by itself
      // only when nothing was erased. All copies of the item go.
      for (auto at = target.begin(); at != target.end();) at = same(*at, item) ? target.erase(at) : at + 1;
    }
    for (const Json& item : now) {
      // The second test keeps an item that both sides added from appearing twice.
      if (!holds(base, item) && !holds(target, item)) target.push_back(item);
    }
  } else {
    // Plain values, changes of type and lists that nobody else touched end here: the console's
    // value replaces the target's.
    target = now;
  }
}

double number_or(const Json* value, double fallback) {
  return value && value->is_number() ? value->get<double>() : fallback;
}

}  // namespace

const Json& DEFAULT_CONFIG() {
  // Built once from the system defaults: copy the listed sections, remove the keys this table does
  // not carry, then set the values that differ. The order matters, since a later copy of a section
  // would undo the edits.
  static const Json table = [] {
    const Json& system = core::DEFAULT_CONFIG();
    Json out = Json::object();
    for (const char* name :
         {"api", "interaction", "energy", "persona", "mood", "video", "vision", "asr", "private_message", "reply_safety", "diary",
          "self_evolution", "agent", "behavior", "session", "revisit", "active_chat", "up_follow", "danmaku",
          "fallback_provider", "fallback_models", "knowledge", "knowledge_verify", "curiosity_search", "dry_goods", "web",
          "platform_adapter", "ai_subtitle_verify", "cooldown", "psycho_engine", "fw"}) {
      // A section the system defaults lack becomes an empty object, so the edits below always have
      // an object to work on.
      out[name] = system.contains(name) ? system.at(name) : Json::object();
    }
    // May be used only on sections copied above: for any other name out[section] would create a
    // null, and erasing a key from null throws.
    auto drop = [&](const char* section, std::initializer_list<const char*> keys) {
      for (const char* key : keys) out[section].erase(key);
    };
    drop("interaction", {"comment_check_enabled", "coin_cooldown_minutes", "coin_max_per_hour"});
    out["interaction"]["prob_reply_comment_like"] = 0.25;
    drop("persona", {"self_description"});
    drop("video", {"browse_mode", "quality", "custom_video_prompt"});
    drop("vision", {"multimodal_enabled", "analyze_frames_with_sufficient_subtitles", "smart_frame_enabled",
                    "smart_frame_min", "smart_frame_max"});
    out["vision"]["_comment"] = "视觉理解: 视频抽帧+评论图片AI分析";
    drop("private_message", {"agent"});
    out["reply_safety"]["blocked_keywords"] = core::POLITICAL_SAFETY_DEFAULT_KEYWORDS();
    out["diary"]["enabled"] = true;
    out["diary"]["auto_enabled"] = true;
    out["self_evolution"]["enabled"] = true;
    out["self_evolution"]["auto_enabled"] = true;
    drop("agent", {"deep_learning_enabled", "deep_learning_max_videos", "deep_learning_timeout_seconds"});
    drop("session", {"max_learned_videos", "completion_action"});
    // Replaces the whole section, so no other member of the system's `web` defaults remains.
    out["web"] = {{"username", ""}, {"password", ""}};
    return out;
  }();
  return table;
}

// Edits through this reference reach the variables only at a reload and the file only at a save.
// The reference itself outlives reload_config() and save_config(), which assign to the same
// object, but pointers to values inside it do not.
Json& config() { return state().doc; }

Json load_config() { return core::load_config(); }

// Leaves the variables as they were; they follow the new document only when _reload_all_globals or
// reload_setting runs.
void reload_config() {
  State& s = state();
  s.doc = core::load_config();
  // Has to move together with the document. Against an old baseline, changes made elsewhere would
  // look like the console's own and be written again by the next save.
  s.baseline = s.doc;
}

bool save_config(Json& cfg) {
  State& s = state();
  // A reference suffices, because the baseline is not assigned until the merge in the callback is
  // over.
  const Json& base = s.baseline;
  const core::ConfigSave saved = core::update_config([&](Json& stored) {
    apply_changes(base, cfg, stored);
    return true;
  });
  if (!saved.ok()) {
    // The settings layer's own error line, as for every failed write of the file.
    utils::print_coloured_line("\033[31m", "[ERROR] 保存配置文件失败: " + saved.message);
    return false;
  }
  for (const std::string& note : saved.notes) print("[WARN] " + note, Colour::kYellow);
  // `cfg` takes over the merged result, including values saved elsewhere; a caller that passes
  // config() thereby refreshes the console's document itself.
  cfg = saved.stored;
  // From here on only later edits count as changes. An older baseline would make the next save
  // write this one's values again, over whatever was stored since.
  s.baseline = saved.stored;
  // What reads whether the model is configured sees the save at once, not at the next start.
  share_stored_api_values(cfg);
  return true;
}

// No merge takes place, so members that others saved are lost unless `cfg` holds them. Only the
// baseline moves to `cfg`: a caller passing anything other than config() must also bring the
// console's document in line, or its differences would be written back by the next save_config.
// The variables are not rebuilt here.
bool replace_config(Json& cfg) {
  if (!core::save_config(cfg)) return false;
  state().baseline = cfg;
  share_stored_api_values(cfg);
  return true;
}

Json setting(std::string_view name) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.vars.find(name);
  // Uses find() and throws, because operator[] would quietly add a null variable for a mistyped
  // name.
  if (it == s.vars.end()) throw std::out_of_range("no console setting " + std::string(name));
  // The copy is made while the lock is held, so the caller can use it after a reload has replaced
  // the map.
  return it->second;
}

std::string setting_text(std::string_view name) {
  // A value that is not text gives the empty string and is not converted: a variable holding 8
  // reads as "" here.
  Json value = setting(name);
  return value.is_string() ? value.get<std::string>() : "";
}

// Changes the variable alone, not the document, so the next _reload_all_globals overwrites it,
// except for QUIET_MODE and MODEL_HTML, which that reload keeps.
void set_setting(std::string_view name, Json value) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.vars.find(name);
  if (it == s.vars.end()) throw std::out_of_range("no console setting " + std::string(name));
  it->second = std::move(value);
}

void reload_setting(std::string_view name) {
  // Searches the name table only. Variables built by hand, such as UNIFIED_API_KEY or MODEL_HTML,
  // are not in it and throw here although setting() knows them.
  const auto& vars = variables();
  const auto v = std::find_if(vars.begin(), vars.end(), [&](const Variable& candidate) { return candidate.name == name; });
  if (v == vars.end()) throw std::out_of_range("no console setting " + std::string(name));
  set_setting(name, variable_value(config(), *v));
}

std::string get_config_or_env(std::string_view section, std::string_view key, std::string_view env_name) {
  if (auto value = env(std::string(env_name).c_str())) return *value;
  const Json* found = setting_at(config(), section, key);
  if (!found || found->is_null()) return "";
  // Other types come back as their JSON text: 8 as "8", true as "true", a list in brackets.
  return found->is_string() ? found->get<std::string>() : found->dump();
}

// Only sets the flag; the variables change at the next _reload_all_globals. Loading the state anew
// clears it.
void use_stored_api_values(bool stored_only) { state().stored_api_values = stored_only; }

void _reload_all_globals(const Json& doc) {
  State& s = state();
  // The new set is built before the lock is taken, so readers are held up only for the exchange.
  const ApiValues api = api_values(doc, s.stored_api_values);
  auto vars = built_variables(doc, api);
  {
    std::lock_guard lock(s.mutex);
    // Only the actions that change them set these two.
    vars["QUIET_MODE"] = s.vars["QUIET_MODE"];
    vars["MODEL_HTML"] = s.vars["MODEL_HTML"];
    // One move under the lock, so a reader finds either the old set or the new one for each
    // lookup, never a half-filled map.
    s.vars = std::move(vars);
  }

  // An exception skips the rest of this block only. The variables are already in place by then,
  // and the request gap and the fast-mode flag below are still handled.
  try {
    using core::Setting;
    core::pin_setting(Setting::UNIFIED_API_KEY, api.key);
    core::pin_setting(Setting::UNIFIED_BASE_URL, api.base_url);
    core::pin_setting(Setting::MODEL_BRAIN, api.model_brain);
    core::pin_setting(Setting::MODEL_VISION, api.model_vision);
    // Takes `doc` and not `api`: with one key in the environment and another stored, the settings
    // name above gets the first and the shared document the second.
    share_stored_api_values(doc);
    const Json* min = setting_at(doc, "energy", "video_interval_min");
    const Json* max = setting_at(doc, "energy", "video_interval_max");
    // The fallbacks 1 and 5 apply when `doc` lacks the key; the default tables are not consulted
    // here.
    core::pin_setting(Setting::VIDEO_INTERVAL_MIN, min ? *min : Json(1), core::SettingsModule::kGlobals);
    core::pin_setting(Setting::VIDEO_INTERVAL_MAX, max ? *max : Json(5), core::SettingsModule::kGlobals);
  } catch (const std::exception&) {
  }

  // A missing value or one that is not a number gives 0.3, and a negative one is raised to 0, so
  // -1 becomes 0.0.
  api::set_bili_api_min_gap(std::max(0.0, number_or(setting_at(doc, "speed", "api_min_gap"), 0.3)));

  try {
    const Json* fast = setting_at(doc, "speed", "no_human_delay");
    core::pin_setting(core::Setting::NO_HUMAN_DELAY, fast ? *fast : Json(false), core::SettingsModule::kGlobals);
  } catch (const std::exception&) {
  }
}

bool save_console_settings(std::string_view ok_line, std::string_view error_line) {
  Json& doc = config();
  if (!save_config(doc)) {
    print(error_line, Colour::kRed);
    return false;
  }
  // Runs after the save, because save_config has put the stored document into `doc`: the variables
  // then show values as they were fitted into their ranges, not as typed.
  _reload_all_globals(doc);
  print(ok_line, Colour::kGreen);
  return true;
}

void undo_console_change(Json before) {
  State& s = state();
  // `before` has to be a copy taken before the edit. The baseline stays as it is, since the failed
  // save did not move it, so other unsaved edits contained in `before` still count as changes.
  s.doc = std::move(before);
  _reload_all_globals(s.doc);
  // The two variables a reload keeps are set by the actions that change them, together with the
  // document: put back, they follow the document as at the start.
  const ApiValues api = api_values(s.doc, s.stored_api_values);
  // Must follow the reload above, which carries the old values of these two over. MODEL_HTML is
  // not in the name table, so it is computed and set directly, while QUIET_MODE can go through
  // reload_setting.
  reload_setting("QUIET_MODE");
  set_setting("MODEL_HTML", start_model_html(s.doc, api));
}

// Loads nothing itself; the next call of state() does, into the same State object, so references
// from config() stay valid.
void reload_console_settings_for_tests() { reload().pending = true; }

// Compares section and key exactly: ("video", "quality") gives "VIDEO_QUALITY". Keys of the `api`
// section give the empty text, because their variables are built outside the name table.
std::string variable_of(std::string_view section, std::string_view key) {
  for (const Variable& v : variables()) {
    if (v.section == section && v.key == key) return v.name;
  }
  return "";
}

}  // namespace mirawen::cli
