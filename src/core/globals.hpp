/*
 * Ties each setting to a document path, a value kind and its lookup rules at compile time. The
 * enum's number is the row number in one constexpr table, and the same number indexes the pins and
 * snapshots, so a lookup by name is a plain array access. A static_assert keeps the enum and the
 * table in step. Readers come in an untyped form that hands out the JSON and typed forms that
 * convert it, and the templates choose the typed form from the table's kind. A pin affects live
 * reads at once but a snapshot only if it was set before the snapshot was built.
 */
#pragma once
// Settings names: upper-case names that read one path of the in-memory configuration document, with
// a fallback and, for five model settings, an environment variable that wins whenever it is set.
//
// Two modules offer names, as the program always had them: the settings module (`kGlobals`, the full
// set) and the configuration module (`kConfig`, a subset plus the session and recommendation-service
// names). They differ only in FALLBACK_PROVIDER_NAME's fallback and in pins. Every name is a member
// of the enum `Setting`, so an unknown name cannot compile; SETTING_DEFS holds one row per member.
//
// Readers:
// - live: setting_value / setting_bool / ... / setting<S>() resolve at the moment of the call;
// - frozen: frozen_settings() is the process's copy of every name taken at its first use (what the
//   agent brain reads); SettingsSnapshot takes such a copy for any other holder.
// Typed readers never throw: a stored value of the wrong type gives the name's fallback (a number is
// accepted for a boolean, an integer for a real and a finite real for an integer).

#include "core/config.hpp"
#include "utils/json.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

namespace mirawen::core {

// A member's position is its row in SETTING_DEFS, so adding, removing or moving one needs the same
// change in the table. The numbers follow the order of this list and shift with it, so they are no
// stable identifiers to store.
enum class Setting : std::uint16_t {
  // Looks at BILI_AI_API_KEY, then api.unified_api_key, and ends with the empty text. It also
  // supplies VISION_API_KEY when that has no usable value.
  UNIFIED_API_KEY,
  // Looks at BILI_AI_BASE_URL, then api.unified_base_url, and supplies VISION_BASE_URL when that
  // is empty.
  UNIFIED_BASE_URL,
  // This name and the next two each have an environment variable, so their fallback is the empty
  // text and DEFAULT_CONFIG is not consulted for it.
  MODEL_BRAIN,
  MODEL_VISION,
  MODEL_HTML,
  // Has no environment variable of its own, but can still yield BILI_AI_API_KEY: when the stored
  // key is missing, empty or the hidden placeholder, the lookup moves on to the unified key.
  VISION_API_KEY,
  // Follows the same path as VISION_API_KEY with the unified base URL, but without the placeholder
  // test.
  VISION_BASE_URL,
  // A real kind, so a stored integer is accepted: 8 is read as 8.0. With no fallback in its row, a
  // missing value comes from DEFAULT_CONFIG.
  COIN_THRESHOLD,
  FAV_THRESHOLD,
  INTEREST_THRESHOLD,
  // An integer kind: the typed reader cuts a stored 99.9 to 99, while setting_value hands out 99.9
  // as it stands.
  MAX_ENERGY,
  // Lives in the behavior section, unlike its neighbours here, which are in interaction.
  COMMENT_MODE,
  MAX_COINS_DAILY,
  COIN_COOLDOWN_MINUTES,
  COIN_MAX_PER_HOUR,
  PROB_COIN,
  PROB_FAV,
  PROB_REPLY_TRIGGER,
  LEARN_MIN_SCORE,
  LEARN_MIN_DURATION_SECONDS,
  // Another name from the behavior section in the middle of interaction names.
  AI_MARKER,
  COMMENT_CHECK_INTERVAL,
  MAX_REPLIES_PER_CHECK,
  PROB_COMMENT_OTHERS,
  // From here many names belong to the settings module alone; asking the configuration module for
  // one of them throws std::invalid_argument.
  RANDOM_ENABLED,
  PROB_LIKE_SOLO,
  COMMENT_CHECK_ENABLED,
  // The key is just "enabled", which many sections have, so it is the section private_message that
  // tells this name apart.
  PRIVATE_MESSAGE_ENABLED,
  PRIVATE_MESSAGE_CHECK_INTERVAL,
  // Its row gives false as the fallback, so a document without the key yields false whatever
  // DEFAULT_CONFIG says.
  PRIVATE_MESSAGE_AUTO_REPLY,
  // Reads max_replies_per_check in private_message. MAX_REPLIES_PER_CHECK reads the same key in
  // interaction, so the two limits are independent.
  PRIVATE_MESSAGE_MAX_REPLIES,
  PRIVATE_MESSAGE_ONLY_RECENT_SECONDS,
  // This group reads the section per_video_check and is offered by the settings module only.
  PER_VIDEO_CHECK_ENABLED,
  PER_VIDEO_CHECK_AT_NOTIFICATIONS,
  PER_VIDEO_CHECK_PRIVATE_MESSAGES,
  PER_VIDEO_CHECK_OWN_COMMENTS,
  // The stored key is max_at_per_check, not the name in lower case.
  PER_VIDEO_CHECK_MAX_AT,
  // The stored key is cooldown_seconds, so the unit shows in the document but not in the name.
  PER_VIDEO_CHECK_COOLDOWN,
  // Both modules offer this name and DIARY_AUTO_ENABLED; the other two diary names are in the
  // settings module only.
  DIARY_ENABLED,
  DIARY_AUTO_ENABLED,
  DIARY_AUTO_INTERVAL_MINUTES,
  DIARY_MIN_EVENTS_FOR_AUTO,
  // The section is self_evolution. Only this name of the group is offered by both modules.
  EVOLUTION_ENABLED,
  EVOLUTION_AUTO_ENABLED,
  // Falls back to false from its own row, so a missing key leaves it off.
  EVOLUTION_AUTO_APPLY,
  EVOLUTION_REFLECT_INTERVAL_EVENTS,
  EVOLUTION_MIN_EVENTS_FOR_REFLECT,
  // Offered by both modules, as are the four agent limits for dive videos, search results, plan
  // steps and plan videos; the remaining agent names are in the settings module only.
  AGENT_ENABLED,
  AGENT_AUTO_ENABLED,
  AGENT_AUTO_MIN_SCORE,
  AGENT_COOLDOWN_MINUTES,
  // Falls back to true from its own row, so a document that lacks the key yields true; turning it
  // off takes a stored false or a pin.
  AGENT_DIVE_ENABLED,
  // A missing key gives 10 in both modules, because the row's fallback comes before
  // DEFAULT_CONFIG.
  AGENT_DIVE_MAX_VIDEOS,
  AGENT_MAX_SEARCH_RESULTS,
  AGENT_MAX_STEPS_PER_PLAN,
  // A missing key gives 3 in both modules.
  AGENT_MAX_VIDEOS_PER_PLAN,
  UP_FOLLOW_ENABLED,
  // Several keys in this group differ in word order from their names: this one is auto_follow_prob
  // and the next is max_daily_follows.
  UP_FOLLOW_AUTO_PROB,
  UP_FOLLOW_MAX_DAILY,
  // Stored as browse_up_videos_prob, with max_browse_videos as the key of the matching limit.
  UP_FOLLOW_BROWSE_PROB,
  UP_FOLLOW_MAX_BROWSE,
  UP_FOLLOW_COOLDOWN_MINUTES,
  // Stored as favorite_up_browse_prob.
  UP_FOLLOW_FAVORITE_PROB,
  // The first list name. setting<S>() refuses it at compile time, so read it with setting_value or
  // through a snapshot's value() or get<S>().
  UP_FOLLOW_FAVORITE_UID_LIST,
  UP_FOLLOW_TEST_MODE,
  UP_FOLLOW_UNFOLLOW_INACTIVE_DAYS,
  // A missing key gives 7.0. The row sets it as a real, which is the payload that make_fallback
  // takes for this kind.
  UP_FOLLOW_MIN_SCORE,
  // A missing key gives 3.
  UP_FOLLOW_MIN_IMPRESSIONS,
  // A missing key gives 9.0, above the 7.0 of UP_FOLLOW_MIN_SCORE. The readers do not compare the
  // two, so stored values can reverse that order.
  UP_FOLLOW_EXCEPTIONAL_SCORE,
  // Offered by both modules; the other names of this group are in the settings module only.
  DANMAKU_ENABLED,
  DANMAKU_READ_PROB,
  DANMAKU_LIKE_PROB,
  // Stored as max_daily_danmaku_likes, while the sending limit is simply max_daily_send.
  DANMAKU_MAX_DAILY_LIKES,
  DANMAKU_SEND_PROB,
  DANMAKU_MAX_DAILY_SEND,
  // The members of a MIN and MAX pair are looked up separately and nothing in the readers orders
  // them. If 50 is stored as the minimum and 20 as the maximum, both come out unchanged.
  ENERGY_RECOVERY_MIN,
  ENERGY_RECOVERY_MAX,
  // The round and interval names below are stored in the energy section too, with their own names
  // in lower case as keys.
  ROUNDS_MIN,
  ROUNDS_MAX,
  ROUND_INTERVAL_MIN,
  ROUND_INTERVAL_MAX,
  VIDEO_INTERVAL_MIN,
  VIDEO_INTERVAL_MAX,
  // The stored key is only "mode", in the section video.
  VIDEO_UNDERSTANDING_MODE,
  VIDEO_MAX_DURATION_SECONDS,
  // Reads frame_count in the section video. VISION_FRAME_COUNT reads a key of the same name in
  // vision, so changing one leaves the other alone.
  VIDEO_FRAME_COUNT,
  VIDEO_DOWNLOAD_INTEREST_THRESHOLD,
  // Yields the stored text as it is; the readers do not resolve it against any folder.
  VIDEO_DOWNLOAD_DIR,
  // Stored as delete_video_after_understand.
  VIDEO_DELETE_AFTER_UNDERSTAND,
  VIDEO_FILTER_MODE,
  // The smart-frame names are stored in the vision section, not in video.
  SMART_FRAME_ENABLED,
  SMART_FRAME_MIN,
  SMART_FRAME_MAX,
  VISION_COVER_ENABLED,
  VISION_FRAMES_ENABLED,
  VISION_COMMENT_IMAGES_ENABLED,
  // Stored as max_comment_images in the section vision.
  VISION_MAX_COMMENT_IMAGES,
  VISION_FRAME_COUNT,
  // This group reads the section asr, is offered by the settings module only and has no fallbacks
  // in its rows, so missing keys are answered by DEFAULT_CONFIG or, failing that, by the kind's
  // empty value.
  ASR_ENABLED,
  ASR_BACKEND,
  ASR_WHISPER_MODEL,
  ASR_LANGUAGE,
  ASR_SPEAKER_SEPARATION,
  ASR_MAX_AUDIO_DURATION,
  // The one real in this group; a stored 1 is read as 1.0, while a stored text such as "0.5" is
  // not parsed and gives the fallback.
  ASR_MIN_CONFIDENCE,
  ASR_SKIP_MUSIC,
  ASR_KEEP_AUDIO,
  ASR_DEVICE,
  ASR_FFMPEG_PATH,
  ASR_FUNASR_MODEL_DIR,
  ASR_FUNASR_VAD_ENABLED,
  ASR_FUNASR_PUNC_ENABLED,
  ASR_FUNASR_SPK_ENABLED,
  ASR_FUNASR_BATCH_SIZE_S,
  ASR_FUNASR_HOTWORD,
  // This group reads the section reply_safety through the settings module only.
  REPLY_SAFETY_ENABLED,
  REPLY_SAFETY_BLOCK_ON_INCOMING,
  REPLY_SAFETY_BLOCK_ON_OUTGOING,
  REPLY_SAFETY_BLOCK_POLITICAL_VIDEO_COMMENTS,
  // Its row marks an empty list as given, so a missing key means no entries, even if
  // DEFAULT_CONFIG has some.
  REPLY_SAFETY_BLOCKED_KEYWORDS,
  MOOD_RANDOM_ENABLED,
  MOOD_RANDOM_INTERVAL_MINUTES,
  MOOD_CUSTOM_ENABLED,
  // Stored as custom_mood in the section mood.
  MOOD_CUSTOM_VALUE,
  // This name and the next are offered by both modules; the key, URL and models of the group are
  // in the settings module only.
  FALLBACK_PROVIDER_ENABLED,
  // The configuration module has its own fallback text for this name. A read without a module goes
  // to the settings module, so that text appears only when kConfig is asked for explicitly and
  // nothing is stored or pinned.
  FALLBACK_PROVIDER_NAME,
  FALLBACK_PROVIDER_API_KEY,
  FALLBACK_PROVIDER_BASE_URL,
  // An object name with an empty object as its fallback. It is the key "models" inside
  // fallback_provider and has nothing to do with the section read by FALLBACK_MODELS.
  FALLBACK_PROVIDER_MODELS,
  // The key in its row is empty, so it yields the entire fallback_models section, or an empty
  // object when there is none.
  FALLBACK_MODELS,
  // This name and the next two each read one key of the section that FALLBACK_MODELS returns as a
  // whole. A missing key gives the empty text at once, and a pin on FALLBACK_MODELS does not
  // change them.
  FALLBACK_MODEL_CHAT,
  FALLBACK_MODEL_VISION,
  FALLBACK_MODEL_FAST,
  // Falls back to 4, and its partner below to 18, both from their rows.
  BEHAVIOR_MIN_REPLY_DELAY_SECONDS,
  BEHAVIOR_MAX_REPLY_DELAY_SECONDS,
  // This cooldown and the next are offered by both modules; the other names with this prefix are
  // in the settings module only.
  BEHAVIOR_COMMENT_USER_COOLDOWN_MINUTES,
  BEHAVIOR_PRIVATE_REPLY_COOLDOWN_MINUTES,
  BEHAVIOR_MAX_CONSECUTIVE_AI_REPLIES,
  BEHAVIOR_PREFER_SHORT_REPLIES,
  // Shares the section session with two names near the end of the list, which only the
  // configuration module offers.
  SESSION_MAX_VIDEOS,
  SESSION_MAX_DURATION_MINUTES,
  // This group reads the section revisit through the settings module only.
  REVISIT_ENABLED,
  PROB_REVISIT,
  // The key keeps the prefix, revisit_cooldown_minutes, while the limit per video is stored
  // without it as per_video_cooldown_minutes.
  REVISIT_COOLDOWN_MINUTES,
  REVISIT_MIN_SCORE,
  REVISIT_MAX_PER_VIDEO,
  REVISIT_PER_VIDEO_COOLDOWN_MINUTES,
  // Falls back to true from its own row, so a document without this key yields true.
  ACTIVE_CHAT_ENABLED,
  // Stored as prob_initiate in the section active_chat.
  PROB_INITIATE_CHAT,
  ACTIVE_CHAT_COOLDOWN_MINUTES,
  // Stored as max_initiate_per_session.
  ACTIVE_CHAT_MAX_PER_SESSION,
  // The section is cooldown and the keys put the stage first: startup_cooldown_min here,
  // post_comment_cooldown_min and post_dm_cooldown_min further down.
  COOLDOWN_STARTUP_MIN,
  COOLDOWN_STARTUP_MAX,
  COOLDOWN_POST_COMMENT_MIN,
  COOLDOWN_POST_COMMENT_MAX,
  COOLDOWN_POST_DM_MIN,
  COOLDOWN_POST_DM_MAX,
  // The only name read from the section speed. A missing key gives false.
  NO_HUMAN_DELAY,
  DRY_GOODS_ENABLED,
  DRY_GOODS_MIN_SCORE,
  DRY_GOODS_FOLDER_NAME,
  // This name and the next two read the section knowledge, where the keys carry the prefix
  // auto_reclassify. The verify names below have a section of their own, knowledge_verify.
  AUTO_RECLASSIFY_ENABLED,
  AUTO_RECLASSIFY_INTERVAL_MINUTES,
  AUTO_RECLASSIFY_CLEAN_EMPTY,
  KNOWLEDGE_VERIFY_ENABLED,
  // Stored as use_web_search.
  KNOWLEDGE_VERIFY_USE_WEB,
  // Stored as min_reliability_score.
  KNOWLEDGE_VERIFY_MIN_SCORE,
  KNOWLEDGE_VERIFY_AUTO_FIX,
  // The two review names that follow are stored in this name's section, ai_subtitle_verify, and
  // not in knowledge or knowledge_verify.
  AI_SUBTITLE_VERIFY_ENABLED,
  KNOWLEDGE_REVIEW_INTERVAL,
  KNOWLEDGE_REVIEW_SAMPLE_SIZE,
  // The section is curiosity_search, which the names in this group do not show.
  CURIOSITY_DEEP_DIVE_ENABLED,
  // Stored as max_videos_per_dive. Do not confuse it with the key dive_videos_max, which belongs
  // to CURIOSITY_DEEP_DIVE_HIGH_VIDEOS.
  CURIOSITY_DEEP_DIVE_MAX_VIDEOS,
  CURIOSITY_DEEP_DIVE_DEFAULT_VIDEOS,
  CURIOSITY_DEEP_DIVE_MID_VIDEOS,
  // Stored as dive_videos_max, although the name says HIGH.
  CURIOSITY_DEEP_DIVE_HIGH_VIDEOS,
  // Stored as trigger_min_score, with prob_trigger as the key of the probability below.
  CURIOSITY_DEEP_DIVE_MIN_SCORE,
  CURIOSITY_DEEP_DIVE_PROB,
  CURIOSITY_DEEP_DIVE_COOLDOWN_MINUTES,
  CHAPTER_LOCK_ENABLED,
  // Stored as min_duration_minutes in the section chapter_lock.
  CHAPTER_LOCK_MIN_MINUTES,
  CHAPTER_LOCK_MAX_CHAPTERS,
  CHAPTER_LOCK_STRATEGY,
  MINDMAP_ENABLED,
  MINDMAP_AUTO_GENERATE,
  // Uses the key output_dir in mindmap; DOC_EXPORT_DIR uses the same key in document_export.
  MINDMAP_OUTPUT_DIR,
  MINDMAP_PROMPT,
  MINDMAP_INCLUDE_IMAGES,
  // The section is document_export, spelled out, unlike the prefix of the names.
  DOC_EXPORT_ENABLED,
  DOC_EXPORT_DIR,
  DOC_EXPORT_FOLDER,
  DOC_EXPORT_PROMPT,
  NOTE_STYLE_ENABLED,
  // Stored as active_style in the section note_style.
  NOTE_STYLE_ACTIVE,
  RAG_QA_ENABLED,
  // Offered by both modules; the other names of this group are in the settings module only.
  PSYCHO_ENGINE_ENABLED,
  // Stored as deep_analyze_interval_videos, so the document counts the interval in videos.
  PSYCHO_DEEP_ANALYZE_INTERVAL,
  PSYCHO_HEURISTIC_UPDATE_INTERVAL,
  PSYCHO_COCOON_WARNING_THRESHOLD,
  PSYCHO_RECOMMEND_PROB,
  PSYCHO_MIN_VIEWS_BEFORE_RECOMMEND,
  // Stored as aversion_score_block_threshold, and the warning score as
  // aversion_score_warn_threshold. The readers resolve them separately and do not compare them.
  PSYCHO_AVERSION_BLOCK_SCORE,
  PSYCHO_AVERSION_WARN_SCORE,
  // Its section bears the same name and holds the key "enabled". A missing key gives false.
  SUBTITLE_STRICT_CHECK,
  // The last name of the settings module, read from system.quiet_mode, with false as the fallback
  // in its row.
  QUIET_MODE,
  // From here to the end only the configuration module has the names. A read without a module
  // still works, because it goes to the configuration module when the settings module lacks the
  // name; asking for kGlobals throws.
  SESSION_MAX_LEARNED_VIDEOS,
  SESSION_COMPLETION_ACTION,
  // This group reads the section fw. None of its rows has a fallback, so DEFAULT_CONFIG answers
  // for missing keys.
  FW_ENABLED,
  FW_BASE_URL,
  FW_AUTO_LAUNCH,
  FW_LAUNCH_CWD,
  FW_LAUNCH_COMMAND,
  // Stored as recommendation_fetch_limit.
  FW_REC_FETCH_LIMIT,
  FW_FEEDBACK_ENABLED,
  FW_EVENT_REPORT_ENABLED,
  FW_PROFILE_SYNC_ENABLED,
  // Stored as curiosity_keyword_ttl_hours.
  FW_CURIOSITY_TTL_HOURS,
  FW_AUDIT_ENABLED,
  FW_AB_TEST_ENABLED,
  FW_AB_WINDOW_SIZE,
  // Not a setting but the number of them, which works because the members count up from 0 without
  // gaps. It has no table row, so it must stay last and must not be passed to a reader.
  kCount
};

// The kind selects the typed reader and the empty value used as a last resort. It does not
// restrict what is stored: setting_value can hand out JSON of another type.
enum class SettingKind : std::uint8_t { kBool, kInt, kReal, kText, kList, kObject };
// The values are separate bits so that a table row can hold both: 1 | 2 = 3.
enum class SettingsModule : std::uint8_t { kGlobals = 1, kConfig = 2 };
// Names served by a function instead of a plain path walk.
enum class SettingSpecial : std::uint8_t { kNone, kVisionApiKey, kVisionBaseUrl, kFallbackModels, kFallbackModel };

// A fallback given in the table; without one, the fallback is the default of the key (DEFAULT_CONFIG).
struct SettingFallback {
  // Tells an explicit false or 0 from a row that says nothing, in which case DEFAULT_CONFIG is
  // asked.
  bool given = false;
  // Of this and the next two fields only the one matching the row's kind is read, so a payload of
  // another kind would be ignored.
  bool b = false;
  std::int64_t i = 0;
  double d = 0.0;  // lists and objects given here are always empty
};

// def() fills the first six fields by position, so their order matters. The rest have defaults and
// are set by the chained calls below, which lets most rows stay short.
struct SettingDef {
  // Repeats the row's position so that rows_follow_enum can check it; the readers also use it to
  // find pins and fallbacks.
  Setting id;
  // Used in the text of the exception for an unknown name, not for lookup.
  std::string_view name;
  std::string_view section;
  std::string_view key;  // empty: the whole section
  SettingKind kind;
  std::uint8_t modules;  // bits of SettingsModule
  // When this is set, a missing value gives the empty text and own_fallback is not looked at.
  std::string_view env_name{};
  // Checked before env_name when a value is resolved, so a row with both would follow the special
  // rule.
  SettingSpecial special_getter = SettingSpecial::kNone;
  SettingFallback own_fallback{};
  // Used for the configuration module only, ahead of the other fallback rules; empty means that
  // the module has no text of its own.
  std::string_view config_module_fallback_text{};

  // Each of these builder calls changes a copy and returns it, so they can be chained on def() and
  // still be evaluated at compile time.
  constexpr SettingDef env(std::string_view v) const { SettingDef d = *this; d.env_name = v; return d; }
  constexpr SettingDef special(SettingSpecial s) const { SettingDef d = *this; d.special_getter = s; return d; }
  constexpr SettingDef fallback(SettingFallback f) const { SettingDef d = *this; d.own_fallback = f; return d; }
  constexpr SettingDef config_fallback_text(std::string_view t) const {
    SettingDef d = *this;
    d.config_module_fallback_text = t;
    return d;
  }
  // Tests the module's bit: a row with 3 is in both modules, while a row with 1 gives 1 & 2 = 0
  // for kConfig and is not.
  constexpr bool in(SettingsModule m) const { return (modules & static_cast<std::uint8_t>(m)) != 0; }
};

namespace settings_table {
using S = Setting;
using K = SettingKind;
// The bits as plain integers, because the members of an enum class cannot be combined with |
// directly.
inline constexpr std::uint8_t kGlobals = static_cast<std::uint8_t>(SettingsModule::kGlobals);
inline constexpr std::uint8_t kConfig = static_cast<std::uint8_t>(SettingsModule::kConfig);
inline constexpr std::uint8_t kBoth = kGlobals | kConfig;
// Leaves out the optional fields, so a row made by this call alone has no environment variable,
// special rule or fallback of its own.
constexpr SettingDef def(Setting id, std::string_view name, std::string_view section, std::string_view key,
                         SettingKind kind, std::uint8_t modules) {
  return SettingDef{id, name, section, key, kind, modules};
}
// Each fb_ helper sets `given` and the one payload for its kind, leaving the others at zero.
constexpr SettingFallback fb_bool(bool v) { return {true, v, 0, 0.0}; }
constexpr SettingFallback fb_int(std::int64_t v) { return {true, false, v, 0.0}; }
constexpr SettingFallback fb_real(double v) { return {true, false, 0, v}; }
// Carries no payload: `given` together with the row's list kind is what makes make_fallback return
// an empty list. The object form below works the same way.
constexpr SettingFallback fb_list() { return {true, false, 0, 0.0}; }
constexpr SettingFallback fb_object() { return {true, false, 0, 0.0}; }

// Settings-module names in their table order, then the configuration module's own.
inline constexpr SettingDef SETTING_DEFS[] = {
    def(S::UNIFIED_API_KEY, "UNIFIED_API_KEY", "api", "unified_api_key", K::kText, kBoth).env("BILI_AI_API_KEY"),
    def(S::UNIFIED_BASE_URL, "UNIFIED_BASE_URL", "api", "unified_base_url", K::kText, kBoth).env("BILI_AI_BASE_URL"),
    def(S::MODEL_BRAIN, "MODEL_BRAIN", "api", "model_brain", K::kText, kBoth).env("BILI_AI_MODEL_BRAIN"),
    def(S::MODEL_VISION, "MODEL_VISION", "api", "model_vision", K::kText, kBoth).env("BILI_AI_MODEL_VISION"),
    def(S::MODEL_HTML, "MODEL_HTML", "api", "model_html", K::kText, kBoth).env("BILI_AI_MODEL_HTML"),
    def(S::VISION_API_KEY, "VISION_API_KEY", "api", "vision_api_key", K::kText, kBoth).special(SettingSpecial::kVisionApiKey),
    def(S::VISION_BASE_URL, "VISION_BASE_URL", "api", "vision_base_url", K::kText, kBoth).special(SettingSpecial::kVisionBaseUrl),
    def(S::COIN_THRESHOLD, "COIN_THRESHOLD", "interaction", "coin_threshold", K::kReal, kBoth),
    def(S::FAV_THRESHOLD, "FAV_THRESHOLD", "interaction", "fav_threshold", K::kReal, kBoth),
    def(S::INTEREST_THRESHOLD, "INTEREST_THRESHOLD", "interaction", "interest_threshold", K::kReal, kBoth),
    def(S::MAX_ENERGY, "MAX_ENERGY", "interaction", "max_energy", K::kInt, kBoth),
    def(S::COMMENT_MODE, "COMMENT_MODE", "behavior", "comment_mode", K::kText, kBoth),
    def(S::MAX_COINS_DAILY, "MAX_COINS_DAILY", "interaction", "max_coins_daily", K::kInt, kBoth),
    def(S::COIN_COOLDOWN_MINUTES, "COIN_COOLDOWN_MINUTES", "interaction", "coin_cooldown_minutes", K::kInt, kBoth),
    def(S::COIN_MAX_PER_HOUR, "COIN_MAX_PER_HOUR", "interaction", "coin_max_per_hour", K::kInt, kBoth),
    def(S::PROB_COIN, "PROB_COIN", "interaction", "prob_coin", K::kReal, kBoth),
    def(S::PROB_FAV, "PROB_FAV", "interaction", "prob_fav", K::kReal, kBoth),
    def(S::PROB_REPLY_TRIGGER, "PROB_REPLY_TRIGGER", "interaction", "prob_reply_trigger", K::kReal, kBoth),
    def(S::LEARN_MIN_SCORE, "LEARN_MIN_SCORE", "interaction", "learn_min_score", K::kReal, kBoth),
    def(S::LEARN_MIN_DURATION_SECONDS, "LEARN_MIN_DURATION_SECONDS", "interaction", "learn_min_duration_seconds", K::kInt, kBoth),
    def(S::AI_MARKER, "AI_MARKER", "behavior", "ai_marker", K::kText, kBoth),
    def(S::COMMENT_CHECK_INTERVAL, "COMMENT_CHECK_INTERVAL", "interaction", "comment_check_interval", K::kInt, kBoth),
    def(S::MAX_REPLIES_PER_CHECK, "MAX_REPLIES_PER_CHECK", "interaction", "max_replies_per_check", K::kInt, kBoth),
    def(S::PROB_COMMENT_OTHERS, "PROB_COMMENT_OTHERS", "interaction", "prob_comment_others", K::kReal, kBoth),
    def(S::RANDOM_ENABLED, "RANDOM_ENABLED", "interaction", "random_enabled", K::kBool, kGlobals),
    def(S::PROB_LIKE_SOLO, "PROB_LIKE_SOLO", "interaction", "prob_like_solo", K::kReal, kGlobals),
    def(S::COMMENT_CHECK_ENABLED, "COMMENT_CHECK_ENABLED", "interaction", "comment_check_enabled", K::kBool, kGlobals),
    def(S::PRIVATE_MESSAGE_ENABLED, "PRIVATE_MESSAGE_ENABLED", "private_message", "enabled", K::kBool, kBoth),
    def(S::PRIVATE_MESSAGE_CHECK_INTERVAL, "PRIVATE_MESSAGE_CHECK_INTERVAL", "private_message", "check_interval", K::kInt, kBoth),
    def(S::PRIVATE_MESSAGE_AUTO_REPLY, "PRIVATE_MESSAGE_AUTO_REPLY", "private_message", "auto_reply", K::kBool, kGlobals).fallback(fb_bool(false)),
    def(S::PRIVATE_MESSAGE_MAX_REPLIES, "PRIVATE_MESSAGE_MAX_REPLIES", "private_message", "max_replies_per_check", K::kInt, kGlobals),
    def(S::PRIVATE_MESSAGE_ONLY_RECENT_SECONDS, "PRIVATE_MESSAGE_ONLY_RECENT_SECONDS", "private_message", "only_recent_seconds", K::kInt, kGlobals),
    def(S::PER_VIDEO_CHECK_ENABLED, "PER_VIDEO_CHECK_ENABLED", "per_video_check", "enabled", K::kBool, kGlobals),
    def(S::PER_VIDEO_CHECK_AT_NOTIFICATIONS, "PER_VIDEO_CHECK_AT_NOTIFICATIONS", "per_video_check", "check_at_notifications", K::kBool, kGlobals),
    def(S::PER_VIDEO_CHECK_PRIVATE_MESSAGES, "PER_VIDEO_CHECK_PRIVATE_MESSAGES", "per_video_check", "check_private_messages", K::kBool, kGlobals),
    def(S::PER_VIDEO_CHECK_OWN_COMMENTS, "PER_VIDEO_CHECK_OWN_COMMENTS", "per_video_check", "check_own_comments", K::kBool, kGlobals),
    def(S::PER_VIDEO_CHECK_MAX_AT, "PER_VIDEO_CHECK_MAX_AT", "per_video_check", "max_at_per_check", K::kInt, kGlobals),
    def(S::PER_VIDEO_CHECK_COOLDOWN, "PER_VIDEO_CHECK_COOLDOWN", "per_video_check", "cooldown_seconds", K::kInt, kGlobals),
    def(S::DIARY_ENABLED, "DIARY_ENABLED", "diary", "enabled", K::kBool, kBoth),
    def(S::DIARY_AUTO_ENABLED, "DIARY_AUTO_ENABLED", "diary", "auto_enabled", K::kBool, kBoth),
    def(S::DIARY_AUTO_INTERVAL_MINUTES, "DIARY_AUTO_INTERVAL_MINUTES", "diary", "auto_interval_minutes", K::kInt, kGlobals),
    def(S::DIARY_MIN_EVENTS_FOR_AUTO, "DIARY_MIN_EVENTS_FOR_AUTO", "diary", "min_events_for_auto", K::kInt, kGlobals),
    def(S::EVOLUTION_ENABLED, "EVOLUTION_ENABLED", "self_evolution", "enabled", K::kBool, kBoth),
    def(S::EVOLUTION_AUTO_ENABLED, "EVOLUTION_AUTO_ENABLED", "self_evolution", "auto_enabled", K::kBool, kGlobals),
    def(S::EVOLUTION_AUTO_APPLY, "EVOLUTION_AUTO_APPLY", "self_evolution", "auto_apply", K::kBool, kGlobals).fallback(fb_bool(false)),
    def(S::EVOLUTION_REFLECT_INTERVAL_EVENTS, "EVOLUTION_REFLECT_INTERVAL_EVENTS", "self_evolution", "reflect_interval_events", K::kInt, kGlobals),
    def(S::EVOLUTION_MIN_EVENTS_FOR_REFLECT, "EVOLUTION_MIN_EVENTS_FOR_REFLECT", "self_evolution", "min_events_for_reflect", K::kInt, kGlobals),
    def(S::AGENT_ENABLED, "AGENT_ENABLED", "agent", "enabled", K::kBool, kBoth),
    def(S::AGENT_AUTO_ENABLED, "AGENT_AUTO_ENABLED", "agent", "auto_enabled", K::kBool, kGlobals),
    def(S::AGENT_AUTO_MIN_SCORE, "AGENT_AUTO_MIN_SCORE", "agent", "auto_min_score", K::kReal, kGlobals),
    def(S::AGENT_COOLDOWN_MINUTES, "AGENT_COOLDOWN_MINUTES", "agent", "cooldown_minutes", K::kInt, kGlobals),
    def(S::AGENT_DIVE_ENABLED, "AGENT_DIVE_ENABLED", "agent", "dive_enabled", K::kBool, kGlobals).fallback(fb_bool(true)),
    def(S::AGENT_DIVE_MAX_VIDEOS, "AGENT_DIVE_MAX_VIDEOS", "agent", "dive_max_videos", K::kInt, kBoth).fallback(fb_int(10)),
    def(S::AGENT_MAX_SEARCH_RESULTS, "AGENT_MAX_SEARCH_RESULTS", "agent", "max_search_results", K::kInt, kBoth),
    def(S::AGENT_MAX_STEPS_PER_PLAN, "AGENT_MAX_STEPS_PER_PLAN", "agent", "max_steps_per_plan", K::kInt, kBoth),
    def(S::AGENT_MAX_VIDEOS_PER_PLAN, "AGENT_MAX_VIDEOS_PER_PLAN", "agent", "max_videos_per_plan", K::kInt, kBoth).fallback(fb_int(3)),
    def(S::UP_FOLLOW_ENABLED, "UP_FOLLOW_ENABLED", "up_follow", "enabled", K::kBool, kBoth),
    def(S::UP_FOLLOW_AUTO_PROB, "UP_FOLLOW_AUTO_PROB", "up_follow", "auto_follow_prob", K::kReal, kGlobals),
    def(S::UP_FOLLOW_MAX_DAILY, "UP_FOLLOW_MAX_DAILY", "up_follow", "max_daily_follows", K::kInt, kGlobals),
    def(S::UP_FOLLOW_BROWSE_PROB, "UP_FOLLOW_BROWSE_PROB", "up_follow", "browse_up_videos_prob", K::kReal, kGlobals),
    def(S::UP_FOLLOW_MAX_BROWSE, "UP_FOLLOW_MAX_BROWSE", "up_follow", "max_browse_videos", K::kInt, kGlobals),
    def(S::UP_FOLLOW_COOLDOWN_MINUTES, "UP_FOLLOW_COOLDOWN_MINUTES", "up_follow", "cooldown_minutes", K::kInt, kGlobals),
    def(S::UP_FOLLOW_FAVORITE_PROB, "UP_FOLLOW_FAVORITE_PROB", "up_follow", "favorite_up_browse_prob", K::kReal, kGlobals),
    def(S::UP_FOLLOW_FAVORITE_UID_LIST, "UP_FOLLOW_FAVORITE_UID_LIST", "up_follow", "favorite_up_uid_list", K::kList, kGlobals),
    def(S::UP_FOLLOW_TEST_MODE, "UP_FOLLOW_TEST_MODE", "up_follow", "test_mode", K::kBool, kGlobals),
    def(S::UP_FOLLOW_UNFOLLOW_INACTIVE_DAYS, "UP_FOLLOW_UNFOLLOW_INACTIVE_DAYS", "up_follow", "unfollow_inactive_days", K::kInt, kGlobals),
    def(S::UP_FOLLOW_MIN_SCORE, "UP_FOLLOW_MIN_SCORE", "up_follow", "min_score", K::kReal, kGlobals).fallback(fb_real(7.0)),
    def(S::UP_FOLLOW_MIN_IMPRESSIONS, "UP_FOLLOW_MIN_IMPRESSIONS", "up_follow", "min_impressions", K::kInt, kGlobals).fallback(fb_int(3)),
    def(S::UP_FOLLOW_EXCEPTIONAL_SCORE, "UP_FOLLOW_EXCEPTIONAL_SCORE", "up_follow", "exceptional_score", K::kReal, kGlobals).fallback(fb_real(9.0)),
    def(S::DANMAKU_ENABLED, "DANMAKU_ENABLED", "danmaku", "enabled", K::kBool, kBoth),
    def(S::DANMAKU_READ_PROB, "DANMAKU_READ_PROB", "danmaku", "read_prob", K::kReal, kGlobals),
    def(S::DANMAKU_LIKE_PROB, "DANMAKU_LIKE_PROB", "danmaku", "like_prob", K::kReal, kGlobals),
    def(S::DANMAKU_MAX_DAILY_LIKES, "DANMAKU_MAX_DAILY_LIKES", "danmaku", "max_daily_danmaku_likes", K::kInt, kGlobals),
    def(S::DANMAKU_SEND_PROB, "DANMAKU_SEND_PROB", "danmaku", "send_prob", K::kReal, kGlobals),
    def(S::DANMAKU_MAX_DAILY_SEND, "DANMAKU_MAX_DAILY_SEND", "danmaku", "max_daily_send", K::kInt, kGlobals),
    def(S::ENERGY_RECOVERY_MIN, "ENERGY_RECOVERY_MIN", "energy", "energy_recovery_min", K::kInt, kGlobals),
    def(S::ENERGY_RECOVERY_MAX, "ENERGY_RECOVERY_MAX", "energy", "energy_recovery_max", K::kInt, kGlobals),
    def(S::ROUNDS_MIN, "ROUNDS_MIN", "energy", "rounds_min", K::kInt, kGlobals),
    def(S::ROUNDS_MAX, "ROUNDS_MAX", "energy", "rounds_max", K::kInt, kGlobals),
    def(S::ROUND_INTERVAL_MIN, "ROUND_INTERVAL_MIN", "energy", "round_interval_min", K::kInt, kGlobals),
    def(S::ROUND_INTERVAL_MAX, "ROUND_INTERVAL_MAX", "energy", "round_interval_max", K::kInt, kGlobals),
    def(S::VIDEO_INTERVAL_MIN, "VIDEO_INTERVAL_MIN", "energy", "video_interval_min", K::kInt, kGlobals),
    def(S::VIDEO_INTERVAL_MAX, "VIDEO_INTERVAL_MAX", "energy", "video_interval_max", K::kInt, kGlobals),
    def(S::VIDEO_UNDERSTANDING_MODE, "VIDEO_UNDERSTANDING_MODE", "video", "mode", K::kText, kGlobals),
    def(S::VIDEO_MAX_DURATION_SECONDS, "VIDEO_MAX_DURATION_SECONDS", "video", "max_duration_seconds", K::kInt, kGlobals),
    def(S::VIDEO_FRAME_COUNT, "VIDEO_FRAME_COUNT", "video", "frame_count", K::kInt, kGlobals),
    def(S::VIDEO_DOWNLOAD_INTEREST_THRESHOLD, "VIDEO_DOWNLOAD_INTEREST_THRESHOLD", "video", "download_interest_threshold", K::kReal, kGlobals),
    def(S::VIDEO_DOWNLOAD_DIR, "VIDEO_DOWNLOAD_DIR", "video", "download_dir", K::kText, kGlobals),
    def(S::VIDEO_DELETE_AFTER_UNDERSTAND, "VIDEO_DELETE_AFTER_UNDERSTAND", "video", "delete_video_after_understand", K::kBool, kGlobals),
    def(S::VIDEO_FILTER_MODE, "VIDEO_FILTER_MODE", "video", "filter_mode", K::kText, kGlobals),
    def(S::SMART_FRAME_ENABLED, "SMART_FRAME_ENABLED", "vision", "smart_frame_enabled", K::kBool, kGlobals),
    def(S::SMART_FRAME_MIN, "SMART_FRAME_MIN", "vision", "smart_frame_min", K::kInt, kGlobals),
    def(S::SMART_FRAME_MAX, "SMART_FRAME_MAX", "vision", "smart_frame_max", K::kInt, kGlobals),
    def(S::VISION_COVER_ENABLED, "VISION_COVER_ENABLED", "vision", "cover_enabled", K::kBool, kGlobals),
    def(S::VISION_FRAMES_ENABLED, "VISION_FRAMES_ENABLED", "vision", "frames_enabled", K::kBool, kGlobals),
    def(S::VISION_COMMENT_IMAGES_ENABLED, "VISION_COMMENT_IMAGES_ENABLED", "vision", "comment_images_enabled", K::kBool, kGlobals),
    def(S::VISION_MAX_COMMENT_IMAGES, "VISION_MAX_COMMENT_IMAGES", "vision", "max_comment_images", K::kInt, kGlobals),
    def(S::VISION_FRAME_COUNT, "VISION_FRAME_COUNT", "vision", "frame_count", K::kInt, kGlobals),
    def(S::ASR_ENABLED, "ASR_ENABLED", "asr", "enabled", K::kBool, kGlobals),
    def(S::ASR_BACKEND, "ASR_BACKEND", "asr", "backend", K::kText, kGlobals),
    def(S::ASR_WHISPER_MODEL, "ASR_WHISPER_MODEL", "asr", "whisper_model", K::kText, kGlobals),
    def(S::ASR_LANGUAGE, "ASR_LANGUAGE", "asr", "language", K::kText, kGlobals),
    def(S::ASR_SPEAKER_SEPARATION, "ASR_SPEAKER_SEPARATION", "asr", "speaker_separation", K::kBool, kGlobals),
    def(S::ASR_MAX_AUDIO_DURATION, "ASR_MAX_AUDIO_DURATION", "asr", "max_audio_duration", K::kInt, kGlobals),
    def(S::ASR_MIN_CONFIDENCE, "ASR_MIN_CONFIDENCE", "asr", "min_confidence", K::kReal, kGlobals),
    def(S::ASR_SKIP_MUSIC, "ASR_SKIP_MUSIC", "asr", "skip_music", K::kBool, kGlobals),
    def(S::ASR_KEEP_AUDIO, "ASR_KEEP_AUDIO", "asr", "keep_audio", K::kBool, kGlobals),
    def(S::ASR_DEVICE, "ASR_DEVICE", "asr", "device", K::kText, kGlobals),
    def(S::ASR_FFMPEG_PATH, "ASR_FFMPEG_PATH", "asr", "ffmpeg_path", K::kText, kGlobals),
    def(S::ASR_FUNASR_MODEL_DIR, "ASR_FUNASR_MODEL_DIR", "asr", "funasr_model_dir", K::kText, kGlobals),
    def(S::ASR_FUNASR_VAD_ENABLED, "ASR_FUNASR_VAD_ENABLED", "asr", "funasr_vad_enabled", K::kBool, kGlobals),
    def(S::ASR_FUNASR_PUNC_ENABLED, "ASR_FUNASR_PUNC_ENABLED", "asr", "funasr_punc_enabled", K::kBool, kGlobals),
    def(S::ASR_FUNASR_SPK_ENABLED, "ASR_FUNASR_SPK_ENABLED", "asr", "funasr_spk_enabled", K::kBool, kGlobals),
    def(S::ASR_FUNASR_BATCH_SIZE_S, "ASR_FUNASR_BATCH_SIZE_S", "asr", "funasr_batch_size_s", K::kInt, kGlobals),
    def(S::ASR_FUNASR_HOTWORD, "ASR_FUNASR_HOTWORD", "asr", "funasr_hotword", K::kText, kGlobals),
    def(S::REPLY_SAFETY_ENABLED, "REPLY_SAFETY_ENABLED", "reply_safety", "enabled", K::kBool, kGlobals),
    def(S::REPLY_SAFETY_BLOCK_ON_INCOMING, "REPLY_SAFETY_BLOCK_ON_INCOMING", "reply_safety", "block_on_incoming", K::kBool, kGlobals),
    def(S::REPLY_SAFETY_BLOCK_ON_OUTGOING, "REPLY_SAFETY_BLOCK_ON_OUTGOING", "reply_safety", "block_on_outgoing", K::kBool, kGlobals),
    def(S::REPLY_SAFETY_BLOCK_POLITICAL_VIDEO_COMMENTS, "REPLY_SAFETY_BLOCK_POLITICAL_VIDEO_COMMENTS", "reply_safety", "block_political_video_comments", K::kBool, kGlobals),
    def(S::REPLY_SAFETY_BLOCKED_KEYWORDS, "REPLY_SAFETY_BLOCKED_KEYWORDS", "reply_safety", "blocked_keywords", K::kList, kGlobals).fallback(fb_list()),
    def(S::MOOD_RANDOM_ENABLED, "MOOD_RANDOM_ENABLED", "mood", "random_enabled", K::kBool, kGlobals),
    def(S::MOOD_RANDOM_INTERVAL_MINUTES, "MOOD_RANDOM_INTERVAL_MINUTES", "mood", "random_interval_minutes", K::kInt, kGlobals),
    def(S::MOOD_CUSTOM_ENABLED, "MOOD_CUSTOM_ENABLED", "mood", "custom_enabled", K::kBool, kGlobals),
    def(S::MOOD_CUSTOM_VALUE, "MOOD_CUSTOM_VALUE", "mood", "custom_mood", K::kText, kGlobals),
    def(S::FALLBACK_PROVIDER_ENABLED, "FALLBACK_PROVIDER_ENABLED", "fallback_provider", "enabled", K::kBool, kBoth),
    def(S::FALLBACK_PROVIDER_NAME, "FALLBACK_PROVIDER_NAME", "fallback_provider", "name", K::kText, kBoth).config_fallback_text("chatanywhere"),
    def(S::FALLBACK_PROVIDER_API_KEY, "FALLBACK_PROVIDER_API_KEY", "fallback_provider", "api_key", K::kText, kGlobals),
    def(S::FALLBACK_PROVIDER_BASE_URL, "FALLBACK_PROVIDER_BASE_URL", "fallback_provider", "base_url", K::kText, kGlobals),
    def(S::FALLBACK_PROVIDER_MODELS, "FALLBACK_PROVIDER_MODELS", "fallback_provider", "models", K::kObject, kGlobals).fallback(fb_object()),
    def(S::FALLBACK_MODELS, "FALLBACK_MODELS", "fallback_models", "", K::kObject, kBoth).special(SettingSpecial::kFallbackModels),
    def(S::FALLBACK_MODEL_CHAT, "FALLBACK_MODEL_CHAT", "fallback_models", "chat", K::kText, kGlobals).special(SettingSpecial::kFallbackModel),
    def(S::FALLBACK_MODEL_VISION, "FALLBACK_MODEL_VISION", "fallback_models", "vision", K::kText, kGlobals).special(SettingSpecial::kFallbackModel),
    def(S::FALLBACK_MODEL_FAST, "FALLBACK_MODEL_FAST", "fallback_models", "fast", K::kText, kGlobals).special(SettingSpecial::kFallbackModel),
    def(S::BEHAVIOR_MIN_REPLY_DELAY_SECONDS, "BEHAVIOR_MIN_REPLY_DELAY_SECONDS", "behavior", "min_reply_delay_seconds", K::kInt, kGlobals).fallback(fb_int(4)),
    def(S::BEHAVIOR_MAX_REPLY_DELAY_SECONDS, "BEHAVIOR_MAX_REPLY_DELAY_SECONDS", "behavior", "max_reply_delay_seconds", K::kInt, kGlobals).fallback(fb_int(18)),
    def(S::BEHAVIOR_COMMENT_USER_COOLDOWN_MINUTES, "BEHAVIOR_COMMENT_USER_COOLDOWN_MINUTES", "behavior", "comment_user_cooldown_minutes", K::kInt, kBoth),
    def(S::BEHAVIOR_PRIVATE_REPLY_COOLDOWN_MINUTES, "BEHAVIOR_PRIVATE_REPLY_COOLDOWN_MINUTES", "behavior", "private_reply_cooldown_minutes", K::kInt, kBoth),
    def(S::BEHAVIOR_MAX_CONSECUTIVE_AI_REPLIES, "BEHAVIOR_MAX_CONSECUTIVE_AI_REPLIES", "behavior", "max_consecutive_ai_replies", K::kInt, kGlobals),
    def(S::BEHAVIOR_PREFER_SHORT_REPLIES, "BEHAVIOR_PREFER_SHORT_REPLIES", "behavior", "prefer_short_replies", K::kBool, kGlobals),
    def(S::SESSION_MAX_VIDEOS, "SESSION_MAX_VIDEOS", "session", "max_videos", K::kInt, kBoth),
    def(S::SESSION_MAX_DURATION_MINUTES, "SESSION_MAX_DURATION_MINUTES", "session", "max_duration_minutes", K::kInt, kBoth),
    def(S::REVISIT_ENABLED, "REVISIT_ENABLED", "revisit", "enabled", K::kBool, kGlobals),
    def(S::PROB_REVISIT, "PROB_REVISIT", "revisit", "prob_revisit", K::kReal, kGlobals),
    def(S::REVISIT_COOLDOWN_MINUTES, "REVISIT_COOLDOWN_MINUTES", "revisit", "revisit_cooldown_minutes", K::kInt, kGlobals),
    def(S::REVISIT_MIN_SCORE, "REVISIT_MIN_SCORE", "revisit", "min_score", K::kReal, kGlobals),
    def(S::REVISIT_MAX_PER_VIDEO, "REVISIT_MAX_PER_VIDEO", "revisit", "max_per_video", K::kInt, kGlobals),
    def(S::REVISIT_PER_VIDEO_COOLDOWN_MINUTES, "REVISIT_PER_VIDEO_COOLDOWN_MINUTES", "revisit", "per_video_cooldown_minutes", K::kInt, kGlobals),
    def(S::ACTIVE_CHAT_ENABLED, "ACTIVE_CHAT_ENABLED", "active_chat", "enabled", K::kBool, kGlobals).fallback(fb_bool(true)),
    def(S::PROB_INITIATE_CHAT, "PROB_INITIATE_CHAT", "active_chat", "prob_initiate", K::kReal, kGlobals),
    def(S::ACTIVE_CHAT_COOLDOWN_MINUTES, "ACTIVE_CHAT_COOLDOWN_MINUTES", "active_chat", "cooldown_minutes", K::kInt, kGlobals),
    def(S::ACTIVE_CHAT_MAX_PER_SESSION, "ACTIVE_CHAT_MAX_PER_SESSION", "active_chat", "max_initiate_per_session", K::kInt, kGlobals),
    def(S::COOLDOWN_STARTUP_MIN, "COOLDOWN_STARTUP_MIN", "cooldown", "startup_cooldown_min", K::kInt, kGlobals),
    def(S::COOLDOWN_STARTUP_MAX, "COOLDOWN_STARTUP_MAX", "cooldown", "startup_cooldown_max", K::kInt, kGlobals),
    def(S::COOLDOWN_POST_COMMENT_MIN, "COOLDOWN_POST_COMMENT_MIN", "cooldown", "post_comment_cooldown_min", K::kInt, kGlobals),
    def(S::COOLDOWN_POST_COMMENT_MAX, "COOLDOWN_POST_COMMENT_MAX", "cooldown", "post_comment_cooldown_max", K::kInt, kGlobals),
    def(S::COOLDOWN_POST_DM_MIN, "COOLDOWN_POST_DM_MIN", "cooldown", "post_dm_cooldown_min", K::kInt, kGlobals),
    def(S::COOLDOWN_POST_DM_MAX, "COOLDOWN_POST_DM_MAX", "cooldown", "post_dm_cooldown_max", K::kInt, kGlobals),
    def(S::NO_HUMAN_DELAY, "NO_HUMAN_DELAY", "speed", "no_human_delay", K::kBool, kGlobals).fallback(fb_bool(false)),
    def(S::DRY_GOODS_ENABLED, "DRY_GOODS_ENABLED", "dry_goods", "enabled", K::kBool, kGlobals),
    def(S::DRY_GOODS_MIN_SCORE, "DRY_GOODS_MIN_SCORE", "dry_goods", "min_score", K::kReal, kGlobals),
    def(S::DRY_GOODS_FOLDER_NAME, "DRY_GOODS_FOLDER_NAME", "dry_goods", "folder_name", K::kText, kGlobals),
    def(S::AUTO_RECLASSIFY_ENABLED, "AUTO_RECLASSIFY_ENABLED", "knowledge", "auto_reclassify_enabled", K::kBool, kGlobals),
    def(S::AUTO_RECLASSIFY_INTERVAL_MINUTES, "AUTO_RECLASSIFY_INTERVAL_MINUTES", "knowledge", "auto_reclassify_interval_minutes", K::kInt, kGlobals),
    def(S::AUTO_RECLASSIFY_CLEAN_EMPTY, "AUTO_RECLASSIFY_CLEAN_EMPTY", "knowledge", "auto_reclassify_clean_empty", K::kBool, kGlobals),
    def(S::KNOWLEDGE_VERIFY_ENABLED, "KNOWLEDGE_VERIFY_ENABLED", "knowledge_verify", "enabled", K::kBool, kGlobals),
    def(S::KNOWLEDGE_VERIFY_USE_WEB, "KNOWLEDGE_VERIFY_USE_WEB", "knowledge_verify", "use_web_search", K::kBool, kGlobals),
    def(S::KNOWLEDGE_VERIFY_MIN_SCORE, "KNOWLEDGE_VERIFY_MIN_SCORE", "knowledge_verify", "min_reliability_score", K::kReal, kGlobals),
    def(S::KNOWLEDGE_VERIFY_AUTO_FIX, "KNOWLEDGE_VERIFY_AUTO_FIX", "knowledge_verify", "auto_fix", K::kBool, kGlobals),
    def(S::AI_SUBTITLE_VERIFY_ENABLED, "AI_SUBTITLE_VERIFY_ENABLED", "ai_subtitle_verify", "enabled", K::kBool, kGlobals),
    def(S::KNOWLEDGE_REVIEW_INTERVAL, "KNOWLEDGE_REVIEW_INTERVAL", "ai_subtitle_verify", "knowledge_review_interval", K::kInt, kGlobals),
    def(S::KNOWLEDGE_REVIEW_SAMPLE_SIZE, "KNOWLEDGE_REVIEW_SAMPLE_SIZE", "ai_subtitle_verify", "knowledge_review_sample_size", K::kInt, kGlobals),
    def(S::CURIOSITY_DEEP_DIVE_ENABLED, "CURIOSITY_DEEP_DIVE_ENABLED", "curiosity_search", "enabled", K::kBool, kGlobals),
    def(S::CURIOSITY_DEEP_DIVE_MAX_VIDEOS, "CURIOSITY_DEEP_DIVE_MAX_VIDEOS", "curiosity_search", "max_videos_per_dive", K::kInt, kGlobals),
    def(S::CURIOSITY_DEEP_DIVE_DEFAULT_VIDEOS, "CURIOSITY_DEEP_DIVE_DEFAULT_VIDEOS", "curiosity_search", "dive_videos_default", K::kInt, kGlobals),
    def(S::CURIOSITY_DEEP_DIVE_MID_VIDEOS, "CURIOSITY_DEEP_DIVE_MID_VIDEOS", "curiosity_search", "dive_videos_mid", K::kInt, kGlobals),
    def(S::CURIOSITY_DEEP_DIVE_HIGH_VIDEOS, "CURIOSITY_DEEP_DIVE_HIGH_VIDEOS", "curiosity_search", "dive_videos_max", K::kInt, kGlobals),
    def(S::CURIOSITY_DEEP_DIVE_MIN_SCORE, "CURIOSITY_DEEP_DIVE_MIN_SCORE", "curiosity_search", "trigger_min_score", K::kReal, kGlobals),
    def(S::CURIOSITY_DEEP_DIVE_PROB, "CURIOSITY_DEEP_DIVE_PROB", "curiosity_search", "prob_trigger", K::kReal, kGlobals),
    def(S::CURIOSITY_DEEP_DIVE_COOLDOWN_MINUTES, "CURIOSITY_DEEP_DIVE_COOLDOWN_MINUTES", "curiosity_search", "cooldown_minutes", K::kInt, kGlobals),
    def(S::CHAPTER_LOCK_ENABLED, "CHAPTER_LOCK_ENABLED", "chapter_lock", "enabled", K::kBool, kGlobals),
    def(S::CHAPTER_LOCK_MIN_MINUTES, "CHAPTER_LOCK_MIN_MINUTES", "chapter_lock", "min_duration_minutes", K::kInt, kGlobals),
    def(S::CHAPTER_LOCK_MAX_CHAPTERS, "CHAPTER_LOCK_MAX_CHAPTERS", "chapter_lock", "max_chapters_per_video", K::kInt, kGlobals),
    def(S::CHAPTER_LOCK_STRATEGY, "CHAPTER_LOCK_STRATEGY", "chapter_lock", "chapter_strategy", K::kText, kGlobals),
    def(S::MINDMAP_ENABLED, "MINDMAP_ENABLED", "mindmap", "enabled", K::kBool, kGlobals),
    def(S::MINDMAP_AUTO_GENERATE, "MINDMAP_AUTO_GENERATE", "mindmap", "auto_generate", K::kBool, kGlobals),
    def(S::MINDMAP_OUTPUT_DIR, "MINDMAP_OUTPUT_DIR", "mindmap", "output_dir", K::kText, kGlobals),
    def(S::MINDMAP_PROMPT, "MINDMAP_PROMPT", "mindmap", "prompt", K::kText, kGlobals),
    def(S::MINDMAP_INCLUDE_IMAGES, "MINDMAP_INCLUDE_IMAGES", "mindmap", "include_images", K::kBool, kGlobals),
    def(S::DOC_EXPORT_ENABLED, "DOC_EXPORT_ENABLED", "document_export", "enabled", K::kBool, kGlobals),
    def(S::DOC_EXPORT_DIR, "DOC_EXPORT_DIR", "document_export", "output_dir", K::kText, kGlobals),
    def(S::DOC_EXPORT_FOLDER, "DOC_EXPORT_FOLDER", "document_export", "folder_name", K::kText, kGlobals),
    def(S::DOC_EXPORT_PROMPT, "DOC_EXPORT_PROMPT", "document_export", "prompt", K::kText, kGlobals),
    def(S::NOTE_STYLE_ENABLED, "NOTE_STYLE_ENABLED", "note_style", "enabled", K::kBool, kGlobals),
    def(S::NOTE_STYLE_ACTIVE, "NOTE_STYLE_ACTIVE", "note_style", "active_style", K::kText, kGlobals),
    def(S::RAG_QA_ENABLED, "RAG_QA_ENABLED", "rag_qa", "enabled", K::kBool, kGlobals),
    def(S::PSYCHO_ENGINE_ENABLED, "PSYCHO_ENGINE_ENABLED", "psycho_engine", "enabled", K::kBool, kBoth),
    def(S::PSYCHO_DEEP_ANALYZE_INTERVAL, "PSYCHO_DEEP_ANALYZE_INTERVAL", "psycho_engine", "deep_analyze_interval_videos", K::kInt, kGlobals),
    def(S::PSYCHO_HEURISTIC_UPDATE_INTERVAL, "PSYCHO_HEURISTIC_UPDATE_INTERVAL", "psycho_engine", "heuristic_update_interval", K::kInt, kGlobals),
    def(S::PSYCHO_COCOON_WARNING_THRESHOLD, "PSYCHO_COCOON_WARNING_THRESHOLD", "psycho_engine", "cocoon_warning_threshold", K::kReal, kGlobals),
    def(S::PSYCHO_RECOMMEND_PROB, "PSYCHO_RECOMMEND_PROB", "psycho_engine", "recommend_prob_per_round", K::kReal, kGlobals),
    def(S::PSYCHO_MIN_VIEWS_BEFORE_RECOMMEND, "PSYCHO_MIN_VIEWS_BEFORE_RECOMMEND", "psycho_engine", "min_views_before_recommend", K::kInt, kGlobals),
    def(S::PSYCHO_AVERSION_BLOCK_SCORE, "PSYCHO_AVERSION_BLOCK_SCORE", "psycho_engine", "aversion_score_block_threshold", K::kReal, kGlobals),
    def(S::PSYCHO_AVERSION_WARN_SCORE, "PSYCHO_AVERSION_WARN_SCORE", "psycho_engine", "aversion_score_warn_threshold", K::kReal, kGlobals),
    def(S::SUBTITLE_STRICT_CHECK, "SUBTITLE_STRICT_CHECK", "subtitle_strict_check", "enabled", K::kBool, kGlobals).fallback(fb_bool(false)),
    def(S::QUIET_MODE, "QUIET_MODE", "system", "quiet_mode", K::kBool, kGlobals).fallback(fb_bool(false)),
    def(S::SESSION_MAX_LEARNED_VIDEOS, "SESSION_MAX_LEARNED_VIDEOS", "session", "max_learned_videos", K::kInt, kConfig),
    def(S::SESSION_COMPLETION_ACTION, "SESSION_COMPLETION_ACTION", "session", "completion_action", K::kText, kConfig),
    def(S::FW_ENABLED, "FW_ENABLED", "fw", "enabled", K::kBool, kConfig),
    def(S::FW_BASE_URL, "FW_BASE_URL", "fw", "base_url", K::kText, kConfig),
    def(S::FW_AUTO_LAUNCH, "FW_AUTO_LAUNCH", "fw", "auto_launch", K::kBool, kConfig),
    def(S::FW_LAUNCH_CWD, "FW_LAUNCH_CWD", "fw", "launch_cwd", K::kText, kConfig),
    def(S::FW_LAUNCH_COMMAND, "FW_LAUNCH_COMMAND", "fw", "launch_command", K::kText, kConfig),
    def(S::FW_REC_FETCH_LIMIT, "FW_REC_FETCH_LIMIT", "fw", "recommendation_fetch_limit", K::kInt, kConfig),
    def(S::FW_FEEDBACK_ENABLED, "FW_FEEDBACK_ENABLED", "fw", "feedback_enabled", K::kBool, kConfig),
    def(S::FW_EVENT_REPORT_ENABLED, "FW_EVENT_REPORT_ENABLED", "fw", "event_report_enabled", K::kBool, kConfig),
    def(S::FW_PROFILE_SYNC_ENABLED, "FW_PROFILE_SYNC_ENABLED", "fw", "profile_sync_enabled", K::kBool, kConfig),
    def(S::FW_CURIOSITY_TTL_HOURS, "FW_CURIOSITY_TTL_HOURS", "fw", "curiosity_keyword_ttl_hours", K::kInt, kConfig),
    def(S::FW_AUDIT_ENABLED, "FW_AUDIT_ENABLED", "fw", "audit_enabled", K::kBool, kConfig),
    def(S::FW_AB_TEST_ENABLED, "FW_AB_TEST_ENABLED", "fw", "ab_test_enabled", K::kBool, kConfig),
    def(S::FW_AB_WINDOW_SIZE, "FW_AB_WINDOW_SIZE", "fw", "ab_window_size", K::kInt, kConfig),
};
}  // namespace settings_table

using settings_table::SETTING_DEFS;
// Sizes the pins, snapshots and fallback columns, so a new name enlarges them without further
// edits.
inline constexpr std::size_t SETTING_COUNT = static_cast<std::size_t>(Setting::kCount);

// Plain indexing with no search or range check; it is correct because the assertion below proves
// that row i describes member i.
constexpr const SettingDef& setting_def(Setting s) { return SETTING_DEFS[static_cast<std::size_t>(s)]; }

namespace settings_table {
// The length is compared first, because the loop indexes the table up to SETTING_COUNT and must
// not run past a shorter one.
constexpr bool rows_follow_enum() {
  if (std::size(SETTING_DEFS) != SETTING_COUNT) return false;
  for (std::size_t i = 0; i < SETTING_COUNT; ++i) {
    // Catches swapped or duplicated rows, which a comparison of lengths would miss. It compares
    // the id only, so a mistyped name, section or key gets through.
    if (static_cast<std::size_t>(SETTING_DEFS[i].id) != i) return false;
  }
  return true;
}
static_assert(rows_follow_enum(), "SETTING_DEFS must hold one row per Setting, in enum order");
}  // namespace settings_table

// ---- live readers -----------------------------------------------------------------------------

// The value now, as stored (no conversion). Without a module: the settings module's value when it
// has the name, else the configuration module's.
Json setting_value(Setting s);
// Throws std::invalid_argument when the module has no such name.
Json setting_value(Setting s, SettingsModule module);

// These four do not check that the name has the matching kind. The conversion follows the function
// called: setting_int on a real name cuts 7.5 to 7.
bool setting_bool(Setting s);
std::int64_t setting_int(Setting s);
double setting_real(Setting s);
std::string setting_text(Setting s);

// The value now, typed by the name's kind (for list and object names use setting_value).
template <Setting S>
auto setting() {
  // S is a template argument, so the kind is known at compile time and a mismatch cannot be left
  // for run time.
  constexpr SettingKind kind = setting_def(S).kind;
  // if constexpr drops the branches not taken, which allows each name its own return type: bool, a
  // 64-bit integer, double or std::string.
  if constexpr (kind == SettingKind::kBool) {
    return setting_bool(S);
  } else if constexpr (kind == SettingKind::kInt) {
    return setting_int(S);
  } else if constexpr (kind == SettingKind::kReal) {
    return setting_real(S);
  } else {
    // Only text, list and object kinds get this far, so the check turns away the last two instead
    // of reading them as text.
    static_assert(kind == SettingKind::kText, "list and object names are read with setting_value");
    return setting_text(S);
  }
}

// ---- pinning ----------------------------------------------------------------------------------

// From now on the name yields `value` in that module (or in every module that has it), whatever the
// environment and the document say, until the process ends. Throws std::invalid_argument when the
// module has no such name.
void pin_setting(Setting s, const Json& value, SettingsModule module);
// Visits only the modules that have the name, so unlike the form above it does not throw for a
// module that lacks it.
void pin_setting(Setting s, const Json& value);

// ---- frozen readers ---------------------------------------------------------------------------

// Every name's value at the moment of construction (the settings module's value where both have it).
class SettingsSnapshot {
 public:
  // Resolves every name at once, so later changes to pins, the environment or the document do not
  // show in this object.
  SettingsSnapshot();
  ~SettingsSnapshot();
  // Moving hands over the array without copying the values. References from value() stay valid and
  // then belong to the new owner.
  SettingsSnapshot(SettingsSnapshot&&) noexcept;
  SettingsSnapshot& operator=(SettingsSnapshot&&) noexcept;

  // Refers into the snapshot itself, so the reference must not outlive it. The values can be read
  // without a lock, since nothing changes them after construction.
  const Json& value(Setting s) const;
  // Converts on each call by the same rules as the live typed readers, so a copied value of the
  // wrong type gives the name's fallback here too.
  bool get_bool(Setting s) const;
  std::int64_t get_int(Setting s) const;
  double get_real(Setting s) const;
  std::string get_text(Setting s) const;

  // Typed by the name's kind; lists and objects as the stored Json.
  template <Setting S>
  decltype(auto) get() const {
    // As in setting<S>(), the kind comes from the table at compile time, but here lists and
    // objects are accepted as well.
    constexpr SettingKind kind = setting_def(S).kind;
    if constexpr (kind == SettingKind::kBool) {
      return get_bool(S);
    } else if constexpr (kind == SettingKind::kInt) {
      return get_int(S);
    } else if constexpr (kind == SettingKind::kReal) {
      return get_real(S);
    } else if constexpr (kind == SettingKind::kText) {
      return get_text(S);
    } else {
      // decltype(auto) keeps this a const reference into the snapshot instead of a copy; the typed
      // branches above return by value.
      return value(S);
    }
  }

 private:
  // One element per name, indexed by the enum's number. The unique_ptr makes the snapshot movable
  // but not copyable, and the array is null after a move.
  std::unique_ptr<Json[]> values_;
};

// The process's frozen copy, taken at its first use and never refreshed.
const SettingsSnapshot& frozen_settings();

// The knowledge-base folder as resolved when the settings were first used; fixed for the process
// (core::KNOWLEDGE_BASE_DIR follows later saves instead).
const std::filesystem::path& FROZEN_KNOWLEDGE_BASE_DIR();

// ---- search history ---------------------------------------------------------------------------

// Appends {time, query, results} to SEARCH_HISTORY_FILE, keeping the last 100 entries. Failures are
// printed and lose only the new entry; the file is left as it was.
void save_search_history(std::string_view query, std::int64_t results_count);

}  // namespace mirawen::core
