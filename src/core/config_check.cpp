#include "core/config_check.hpp"

#include "core/user_data.hpp"
#include "utils/json_access.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace mirawen::core {
namespace {

namespace fs = std::filesystem;

using utils::setting_at;

enum class Kind { kInt, kReal };
// What happens to a value outside the range: the places that use a clamped value clamp it anyway,
// so a save fits it and says so; any other value would mean something the user did not ask for.
enum class Outside { kRefuse, kFit };

struct Range {
  std::string_view section;
  std::string_view key;
  std::string_view label;
  Kind kind;
  double min;
  double max;
  Outside outside = Outside::kRefuse;
  // A settings file of its own (not config.json): the settings check of config.json passes it by.
  bool own_file = false;
};

// The ranges of every number of the settings, from the settings' own definitions and the screens
// that edit them. Every range ends: a count, a pause or a limit beyond these means a typing slip,
// not a wish. Probabilities are 0–1, scores 0–10.
constexpr Range kRanges[] = {
    {"api", "max_retries", "模型调用重试次数", Kind::kInt, 0, 10},
    {"api", "fallback_retries", "备用模型重试次数", Kind::kInt, 0, 10},
    {"interaction", "max_energy", "最大精力值", Kind::kInt, 1, 1000},
    {"interaction", "coin_threshold", "投币阈值", Kind::kReal, 0, 10},
    {"interaction", "fav_threshold", "收藏阈值", Kind::kReal, 0, 10},
    {"interaction", "interest_threshold", "兴趣阈值", Kind::kReal, 0, 10},
    {"interaction", "learn_min_score", "学习归档最低分", Kind::kReal, 0, 10},
    {"interaction", "learn_min_duration_seconds", "学习归档最低视频时长（秒）", Kind::kInt, 0, 86400},
    {"interaction", "prob_comment_others", "评论他人评论概率", Kind::kReal, 0, 1},
    {"interaction", "prob_reply_trigger", "回复触发概率", Kind::kReal, 0, 1},
    {"interaction", "prob_coin", "投币概率", Kind::kReal, 0, 1},
    {"interaction", "prob_fav", "收藏概率", Kind::kReal, 0, 1},
    {"interaction", "prob_like_solo", "单独点赞概率", Kind::kReal, 0, 1},
    {"interaction", "comment_check_interval", "评论检查间隔（秒）", Kind::kInt, 1, 86400},
    {"interaction", "max_replies_per_check", "每次最大回复数", Kind::kInt, 1, 20},
    {"interaction", "max_coins_daily", "每日投币上限", Kind::kInt, 0, 50},
    {"interaction", "coin_cooldown_minutes", "投币冷却（分钟）", Kind::kInt, 0, 10080},
    {"interaction", "coin_max_per_hour", "每小时投币上限", Kind::kInt, 0, 20},
    {"energy", "energy_recovery_min", "每轮恢复（最小）", Kind::kInt, 0, 1000},
    {"energy", "energy_recovery_max", "每轮恢复（最大）", Kind::kInt, 0, 1000},
    {"energy", "rounds_min", "恢复轮数（最小）", Kind::kInt, 0, 1000},
    {"energy", "rounds_max", "恢复轮数（最大）", Kind::kInt, 0, 1000},
    {"energy", "round_interval_min", "轮间间隔（秒，最小）", Kind::kInt, 0, 86400},
    {"energy", "round_interval_max", "轮间间隔（秒，最大）", Kind::kInt, 0, 86400},
    {"energy", "video_interval_min", "视频间隔（秒，最小）", Kind::kInt, 1, 86400},
    {"energy", "video_interval_max", "视频间隔（秒，最大）", Kind::kInt, 1, 86400},
    {"mood", "mood_volatility", "心情波动幅度", Kind::kReal, 0, 10},
    {"mood", "random_interval_minutes", "随机心情间隔（分钟）", Kind::kInt, 1, 120},
    {"video", "max_duration_seconds", "视频最长时长（秒）", Kind::kInt, 1, 86400},
    {"video", "frame_count", "视频抽帧数", Kind::kInt, 1, 60},
    {"video", "download_interest_threshold", "下载兴趣阈值", Kind::kReal, 0, 10},
    {"video", "candidate_pool_size", "候选视频数量", Kind::kInt, 5, 100, Outside::kFit},
    {"video", "visual_note_frame_interval", "图文抽帧间隔（秒）", Kind::kInt, 1, 60, Outside::kFit},
    {"video", "visual_note_max_frames", "图文最多抽帧数", Kind::kInt, 9, 360, Outside::kFit},
    {"video", "visual_note_grid_cols", "网格列数", Kind::kInt, 1, 4, Outside::kFit},
    {"video", "visual_note_grid_rows", "网格行数", Kind::kInt, 1, 4, Outside::kFit},
    {"vision", "max_comment_images", "评论图片识别上限", Kind::kInt, 0, 20},
    {"vision", "frame_count", "视觉抽帧数", Kind::kInt, 1, 60},
    {"vision", "smart_frame_min", "AI 抽帧最少", Kind::kInt, 10, 300},
    {"vision", "smart_frame_max", "AI 抽帧最多", Kind::kInt, 10, 300},
    {"asr", "funasr_batch_size_s", "FunASR 批处理时长（秒）", Kind::kInt, 60, 600},
    {"asr", "max_audio_duration", "音频时长上限（秒）", Kind::kInt, 60, 14400},
    {"asr", "min_confidence", "最低置信度", Kind::kReal, 0, 1},
    {"private_message", "check_interval", "私信检查间隔（秒）", Kind::kInt, 1, 86400},
    {"private_message", "max_replies_per_check", "私信每次最多回复数", Kind::kInt, 1, 10},
    {"private_message", "only_recent_seconds", "只回复多久内的私信（秒）", Kind::kInt, 0, 604800},
    {"private_message.agent", "social_follow_daily_limit", "每日主动关注上限", Kind::kInt, 0, 20},
    {"private_message.agent", "sender_public_context_refresh_hours", "公开资料刷新周期（小时）", Kind::kInt, 1, 168},
    {"private_message.agent", "burst_merge_window_seconds", "短句合并等待秒数", Kind::kReal, 0, 8},
    {"private_message.agent", "coin_reserve", "硬币保留量", Kind::kInt, 0, 100000},
    {"private_message.agent", "coin_abundant_threshold", "硬币充足阈值", Kind::kInt, 1, 100000},
    {"per_video_check", "max_at_per_check", "每次最多处理@数", Kind::kInt, 1, 50},
    {"per_video_check", "cooldown_seconds", "视频间检查冷却（秒）", Kind::kInt, 0, 3600},
    {"up_learning", "per_video_timeout_seconds", "单视频学习超时（秒）", Kind::kInt, 120, 3600},
    {"diary", "auto_interval_minutes", "日记间隔（分钟）", Kind::kInt, 1, 10080},
    {"diary", "min_events_for_auto", "写日记最少事件数", Kind::kInt, 1, 1000},
    {"self_evolution", "reflect_interval_events", "反思间隔（事件数）", Kind::kInt, 1, 1000},
    {"self_evolution", "min_events_for_reflect", "反思最少事件数", Kind::kInt, 1, 1000},
    {"agent", "max_steps_per_plan", "每次最多步骤", Kind::kInt, 1, 20},
    {"agent", "max_search_results", "搜索结果上限", Kind::kInt, 1, 30},
    {"agent", "max_videos_per_plan", "每次最多看视频", Kind::kInt, 1, 10},
    {"agent", "dive_max_videos", "深度搜索最多看视频", Kind::kInt, 1, 50},
    {"agent", "auto_min_score", "自动触发最低评分", Kind::kReal, 0, 10},
    {"agent", "cooldown_minutes", "自动触发冷却（分钟）", Kind::kInt, 1, 1440},
    {"agent", "deep_learning_max_videos", "每次真实学习视频数", Kind::kInt, 1, 5},
    {"agent", "deep_learning_timeout_seconds", "单视频深入学习超时（秒）", Kind::kInt, 30, 1800},
    {"behavior", "private_reply_cooldown_minutes", "私信回复冷却（分钟）", Kind::kInt, 0, 1440},
    {"behavior", "comment_user_cooldown_minutes", "同一用户评论冷却（分钟）", Kind::kInt, 0, 10080},
    {"behavior", "max_consecutive_ai_replies", "连续 AI 回复上限", Kind::kInt, 0, 100},
    {"behavior", "min_reply_delay_seconds", "回复延迟（秒，最小）", Kind::kInt, 0, 3600},
    {"behavior", "max_reply_delay_seconds", "回复延迟（秒，最大）", Kind::kInt, 0, 3600},
    {"session", "max_videos", "最多处理视频数", Kind::kInt, 0, 100000},
    {"session", "max_learned_videos", "最多成功学习数", Kind::kInt, 0, 100000},
    {"session", "max_duration_minutes", "最长运行分钟数", Kind::kInt, 0, 525600},
    {"revisit", "prob_revisit", "回看概率", Kind::kReal, 0, 1},
    {"revisit", "revisit_cooldown_minutes", "回看冷却（分钟）", Kind::kInt, 0, 10080},
    {"revisit", "min_score", "回看最低评分", Kind::kReal, 0, 10},
    {"revisit", "max_per_video", "每个视频最多回看次数", Kind::kInt, 0, 100},
    {"revisit", "per_video_cooldown_minutes", "同一视频回看冷却（分钟）", Kind::kInt, 0, 43200},
    {"active_chat", "prob_initiate", "主动私信概率", Kind::kReal, 0, 1},
    {"active_chat", "cooldown_minutes", "主动私信冷却（分钟）", Kind::kInt, 0, 10080},
    {"active_chat", "max_initiate_per_session", "每次运行最多主动私信数", Kind::kInt, 0, 100},
    {"active_chat", "quiet_start_hour", "免打扰开始（时）", Kind::kInt, 0, 23},
    {"active_chat", "quiet_end_hour", "免打扰结束（时）", Kind::kInt, 0, 23},
    {"owner_share", "min_score", "主人分享最低评分", Kind::kReal, 0, 10},
    {"owner_share", "probability", "主人分享触发概率", Kind::kReal, 0, 1},
    {"owner_share", "extra_message_probability", "附言生成概率", Kind::kReal, 0, 1},
    {"owner_share", "daily_limit", "主人分享每日上限", Kind::kInt, 1, 50},
    {"owner_share", "cooldown_minutes", "主人分享冷却（分钟）", Kind::kInt, 0, 1440},
    {"local_favorites", "min_score", "本地收藏最低评分", Kind::kReal, 0, 10},
    {"up_follow", "auto_follow_prob", "自动关注概率", Kind::kReal, 0, 1},
    {"up_follow", "max_daily_follows", "每日关注上限", Kind::kInt, 0, 100},
    {"up_follow", "unfollow_inactive_days", "取关不活跃天数", Kind::kInt, 0, 3650},
    {"up_follow", "browse_up_videos_prob", "浏览主页概率", Kind::kReal, 0, 1},
    {"up_follow", "max_browse_videos", "每次浏览视频数", Kind::kInt, 0, 50},
    {"up_follow", "cooldown_minutes", "关注冷却（分钟）", Kind::kInt, 0, 10080},
    {"up_follow", "favorite_up_browse_prob", "特别关注浏览概率", Kind::kReal, 0, 1},
    {"up_follow", "min_score", "关注最低评分", Kind::kReal, 0, 10},
    {"up_follow", "min_impressions", "最少印象次数", Kind::kInt, 1, 10},
    {"up_follow", "exceptional_score", "特别优秀分数", Kind::kReal, 5, 10},
    {"danmaku", "read_prob", "读取弹幕概率", Kind::kReal, 0, 1},
    {"danmaku", "like_prob", "点赞弹幕概率", Kind::kReal, 0, 1},
    {"danmaku", "max_daily_danmaku_likes", "每日弹幕点赞上限", Kind::kInt, 0, 1000},
    {"danmaku", "send_prob", "发送弹幕概率", Kind::kReal, 0, 1},
    {"danmaku", "max_daily_send", "每日弹幕发送上限", Kind::kInt, 0, 100},
    {"knowledge", "auto_reclassify_interval_minutes", "自动整理间隔（分钟）", Kind::kInt, 1, 1440},
    {"knowledge_verify", "min_reliability_score", "知识校验最低可信度", Kind::kReal, 0, 1},
    {"curiosity_search", "max_videos_per_dive", "每次深挖最多视频数", Kind::kInt, 1, 50},
    {"curiosity_search", "dive_videos_default", "深挖视频数（默认）", Kind::kInt, 1, 50},
    {"curiosity_search", "dive_videos_mid", "深挖视频数（中等）", Kind::kInt, 1, 50},
    {"curiosity_search", "dive_videos_max", "深挖视频数（最多）", Kind::kInt, 1, 50},
    {"curiosity_search", "trigger_min_score", "深挖触发最低评分", Kind::kReal, 0, 10},
    {"curiosity_search", "prob_trigger", "深挖触发概率", Kind::kReal, 0, 1},
    {"curiosity_search", "cooldown_minutes", "深挖冷却（分钟）", Kind::kInt, 0, 10080},
    {"dry_goods", "min_score", "干货归档最低评分", Kind::kReal, 0, 10},
    {"chapter_lock", "min_duration_minutes", "分章节最短视频时长（分钟）", Kind::kInt, 1, 600},
    {"chapter_lock", "max_chapters_per_video", "每个视频最多章节数", Kind::kInt, 1, 100},
    {"mindmap", "max_depth", "思维导图最大层数", Kind::kInt, 1, 10},
    {"rag_qa", "max_context_chunks", "问答引用片段数", Kind::kInt, 1, 50},
    {"version_history", "max_versions", "笔记最多保留版本数", Kind::kInt, 1, 100},
    {"browser_extension", "port", "浏览器扩展端口", Kind::kInt, 1, 65535},
    {"ai_subtitle_verify", "knowledge_review_interval", "知识复查间隔（视频数）", Kind::kInt, 1, 1000},
    {"ai_subtitle_verify", "knowledge_review_sample_size", "知识复查抽样数", Kind::kInt, 1, 50},
    {"cooldown", "startup_cooldown_min", "启动冷却（秒，最小）", Kind::kInt, 0, 3600},
    {"cooldown", "startup_cooldown_max", "启动冷却（秒，最大）", Kind::kInt, 0, 3600},
    {"cooldown", "post_comment_cooldown_min", "评论后冷却（秒，最小）", Kind::kInt, 0, 3600},
    {"cooldown", "post_comment_cooldown_max", "评论后冷却（秒，最大）", Kind::kInt, 0, 3600},
    {"cooldown", "post_dm_cooldown_min", "私信后冷却（秒，最小）", Kind::kInt, 0, 3600},
    {"cooldown", "post_dm_cooldown_max", "私信后冷却（秒，最大）", Kind::kInt, 0, 3600},
    {"speed", "api_min_gap", "请求最小间隔（秒）", Kind::kReal, 0, 60},
    {"psycho_engine", "deep_analyze_interval_videos", "深度画像间隔（视频数）", Kind::kInt, 1, 10000},
    {"psycho_engine", "heuristic_update_interval", "画像快速更新间隔（视频数）", Kind::kInt, 1, 1000},
    {"psycho_engine", "cocoon_detect_interval", "信息茧房检测间隔（视频数）", Kind::kInt, 1, 1000},
    {"psycho_engine", "cocoon_warning_threshold", "信息茧房警告阈值", Kind::kReal, 0, 1},
    {"psycho_engine", "recommend_prob_per_round", "每轮推荐概率", Kind::kReal, 0, 1},
    {"psycho_engine", "min_views_before_recommend", "推荐前最少观看数", Kind::kInt, 0, 10000},
    {"psycho_engine", "max_surprise_daily", "每日惊喜推荐上限", Kind::kInt, 0, 100},
    {"psycho_engine", "max_explore_daily", "每日探索推荐上限", Kind::kInt, 0, 100},
    {"psycho_engine", "max_anticocoon_daily", "每日破茧推荐上限", Kind::kInt, 0, 100},
    {"psycho_engine", "min_actions_for_deep_analysis", "深度画像最少行为数", Kind::kInt, 1, 100000},
    {"psycho_engine", "deep_analysis_cooldown_seconds", "深度画像冷却（秒）", Kind::kInt, 0, 604800},
    {"psycho_engine", "max_actions_in_log", "行为记录保留条数", Kind::kInt, 100, 100000},
    {"psycho_engine", "max_recommendation_log", "推荐记录保留条数", Kind::kInt, 10, 100000},
    {"psycho_engine", "aversion_auto_blacklist_threshold", "反感自动拉黑次数", Kind::kInt, 1, 100},
    {"psycho_engine", "aversion_score_block_threshold", "反感屏蔽阈值", Kind::kReal, 0, 1},
    {"psycho_engine", "aversion_score_warn_threshold", "反感提醒阈值", Kind::kReal, 0, 1},
    {"fw", "health_check_timeout_seconds", "推荐服务健康检查超时（秒）", Kind::kInt, 1, 120},
    {"fw", "recommendation_fetch_limit", "推荐数量", Kind::kInt, 1, 50},
    {"fw", "curiosity_keyword_ttl_hours", "好奇心关键词有效期（小时）", Kind::kInt, 1, 168},
    {"fw", "ab_window_size", "A/B 对比窗口", Kind::kInt, 10, 10000},
    // standby_config.json, or the `standby` section of config.json that stands in for it.
    {"standby", "comment_check_interval", "评论检查间隔（秒）", Kind::kInt, 30, 600},
    {"standby", "max_replies_per_check", "每次最大回复数", Kind::kInt, 1, 10},
    {"standby", "reply_cooldown_seconds", "回复冷却时间（秒）", Kind::kInt, 30, 3600},
    {"standby", "summary_max_length", "总结最大字数", Kind::kInt, 100, 2000},
    // monitor_config.json: the monitor fits its polling into the range.
    {"monitor", "comment_check_interval", "评论检查间隔（秒）", Kind::kInt, 5, 86400, Outside::kFit, true},
    {"monitor", "private_msg_check_interval", "私信检查间隔（秒）", Kind::kInt, 5, 86400, Outside::kFit, true},
    {"monitor", "max_replies_per_check", "每次最大回复数", Kind::kInt, 1, 20, Outside::kFit, true},
    // interest_engine.json.
    {"interest_engine.settings", "serendipity_rate", "探索比例", Kind::kReal, 0, 0.5, Outside::kRefuse, true},
    {"interest_engine.settings", "ai_suggest_interval", "AI 建议间隔（视频数）", Kind::kInt, 1, 200, Outside::kFit, true},
    {"interest_engine.settings.scoring", "threshold_base", "评分阈值", Kind::kReal, 0, 10, Outside::kRefuse, true},
    {"interest_engine.settings.scoring", "threshold_min", "动态阈值下限", Kind::kReal, 0, 10, Outside::kRefuse, true},
    {"interest_engine.settings.scoring", "threshold_max", "动态阈值上限", Kind::kReal, 0, 10, Outside::kRefuse, true},
    {"interest_engine.settings.scoring.weights", "relevance", "相关性权重", Kind::kReal, 0, 1, Outside::kRefuse, true},
    {"interest_engine.settings.scoring.weights", "novelty", "新颖度权重", Kind::kReal, 0, 1, Outside::kRefuse, true},
    {"interest_engine.settings.scoring.weights", "diversity", "多样性权重", Kind::kReal, 0, 1, Outside::kRefuse, true},
    {"interest_engine.settings.scoring.weights", "quality", "质量权重", Kind::kReal, 0, 1, Outside::kRefuse, true},
};

// Pairs the agent draws a value between: a smallest above its largest leaves no value. (Other
// pairs, such as the smart frame counts, are put in order where they are used.)
constexpr SettingPair kPairs[] = {
    {"energy", "energy_recovery_min", "energy_recovery_max"},
    {"energy", "rounds_min", "rounds_max"},
    {"energy", "round_interval_min", "round_interval_max"},
    {"energy", "video_interval_min", "video_interval_max"},
};

struct Labelled {
  std::string_view section;  // empty: a member of the document itself
  std::string_view key;
  std::string_view label;
};

// Folders the program writes into (and a factory reset empties): never a file-system root, never the
// home folder itself.
constexpr Labelled kFolders[] = {
    {"", "knowledge_base_dir", "知识库目录"},
    {"knowledge", "base_dir", "知识库目录"},
    {"video", "download_dir", "视频下载目录"},
    {"asr", "funasr_model_dir", "FunASR 模型目录"},
    {"document_export", "output_dir", "Word 导出目录"},
    {"document_export", "folder_name", "Word 导出文件夹"},
    {"mindmap", "output_dir", "思维导图目录"},
    {"dry_goods", "folder_name", "干货归档文件夹"},
};

// Texts the program shows or uses as they are: an empty one means nothing.
constexpr Labelled kRequiredTexts[] = {
    {"mood", "default_mood", "默认心情"},
};

constexpr Labelled kAddresses[] = {
    {"api", "unified_base_url", "Base URL"},
    {"api", "vision_base_url", "视觉 Base URL"},
    {"fallback_provider", "base_url", "备用 API Base URL"},
    {"fw", "base_url", "推荐服务地址"},
};

// The value at the dotted path `section` (empty: the document itself), each step as setting_at
// finds it one level deep.
const Json* section_at(const Json& doc, std::string_view section) {
  const Json* node = &doc;
  while (node && !section.empty()) {
    const auto dot = section.find('.');
    node = setting_at(*node, "", section.substr(0, dot));
    section = dot == std::string_view::npos ? std::string_view() : section.substr(dot + 1);
  }
  return node;
}

// The member `key` of the object at the dotted path `section`.
const Json* number_at(const Json& doc, std::string_view section, std::string_view key) {
  const Json* node = section_at(doc, section);
  return node ? setting_at(*node, "", key) : nullptr;
}

// The same in a document the check may change (a number given as text is stored as the number).
Json* value_at(Json& doc, std::string_view section, std::string_view key) {
  return const_cast<Json*>(number_at(doc, section, key));
}

const Range* find_range(std::string_view section, std::string_view key) {
  for (const Range& r : kRanges) {
    if (r.section == section && r.key == key) return &r;
  }
  return nullptr;
}

bool changed(const Json* now, const Json* before) {
  if (!now) return false;
  return !before || *now != *before;
}

std::string field_name(std::string_view label, std::string_view section, std::string_view key) {
  const std::string path = section.empty() ? std::string(key) : std::string(section) + "." + std::string(key);
  return std::string(label) + "（" + path + "）";
}

std::string number_text(double v) {
  if (std::floor(v) == v && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  return Json(v).dump();
}

std::string range_text(double min, double max) { return number_text(min) + "–" + number_text(max); }

// A decimal number as JSON and a page's number field write it ("100000", "-3", "1e5", "100000.0",
// "1E2", ".5"), as its significant digits scaled by a power of ten: "100000.0" is 1 × 10^5 and "1.5"
// is 15 × 10^-1, so whether it is whole is read from the text itself, never through a double.
struct Decimal {
  bool negative = false;
  std::string digits;  // without leading or trailing zeros; empty for zero
  long long exponent = 0;
};

std::optional<Decimal> decimal_of(std::string_view text) {
  const std::optional<std::string_view> body = utils::number_body(text);
  if (!body) return std::nullopt;
  std::string_view rest = *body;
  Decimal out;
  if (rest.starts_with('-')) {
    out.negative = true;
    rest.remove_prefix(1);
  }
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string mantissa;
  std::size_t fraction = 0;
  bool point = false;
  while (!rest.empty() && (digit(rest.front()) || (rest.front() == '.' && !point))) {
    if (rest.front() == '.') {
      point = true;
    } else {
      mantissa += rest.front();
      if (point) ++fraction;
    }
    rest.remove_prefix(1);
  }
  if (mantissa.empty()) return std::nullopt;
  // Beyond this an exponent only says "far beyond every range" or "no whole number" again.
  constexpr long long kExponentCap = 1'000'000'000'000;
  long long exponent = 0;
  if (!rest.empty() && (rest.front() == 'e' || rest.front() == 'E')) {
    rest.remove_prefix(1);
    const bool negative = !rest.empty() && rest.front() == '-';
    if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) rest.remove_prefix(1);
    if (rest.empty() || !digit(rest.front())) return std::nullopt;
    while (!rest.empty() && digit(rest.front())) {
      exponent = std::min(kExponentCap, exponent * 10 + (rest.front() - '0'));
      rest.remove_prefix(1);
    }
    if (negative) exponent = -exponent;
  }
  if (!rest.empty()) return std::nullopt;
  out.exponent = exponent - static_cast<long long>(fraction);
  const auto first = mantissa.find_first_not_of('0');
  if (first == std::string::npos) return Decimal{out.negative, "", 0};
  const auto last = mantissa.find_last_not_of('0');
  out.exponent += static_cast<long long>(mantissa.size() - 1 - last);
  out.digits = mantissa.substr(first, last - first + 1);
  return out;
}

// What a value holds for a range of its kind. Whole numbers are read as integers, never through a
// double: "9223372036854775807" is 2^63 - 1 and lies beyond every range, where a double would
// round it to 2^63 and a cast back would wrap it.
struct Reading {
  enum class State { kNumber, kNotANumber, kNotWhole, kBeyond } state = State::kNotANumber;
  long long whole = 0;  // kInt: the number
  double real = 0;      // kReal: the number; kBeyond: its sign
  std::string shown;    // the value as the user wrote it, for a refusal
};

Reading read_whole(const Json& value) {
  using State = Reading::State;
  Reading out;
  out.shown = value.is_string() ? value.get<std::string>() : value.dump();
  if (value.is_number_integer()) {
    out.whole = value.get<long long>();
  } else if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) {
      out.state = State::kBeyond;
      out.real = 1;
      return out;
    }
    out.whole = value.get<long long>();
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d)) return out;
    if (std::floor(d) != d) {
      out.state = State::kNotWhole;
      return out;
    }
    // 2^63 is the first double beyond a long long.
    if (std::fabs(d) >= 9223372036854775808.0) {
      out.state = State::kBeyond;
      out.real = d;
      return out;
    }
    out.whole = static_cast<long long>(d);
  } else if (value.is_string()) {
    const std::optional<Decimal> decimal = decimal_of(value.get_ref<const std::string&>());
    if (!decimal) return out;
    if (decimal->exponent < 0) {
      out.state = State::kNotWhole;
      return out;
    }
    // The digits followed by the exponent's zeros, unless that is more than a long long holds.
    const long long length = static_cast<long long>(decimal->digits.size()) + decimal->exponent;
    const bool fits = length <= std::numeric_limits<long long>::digits10 + 1;
    std::string text = decimal->digits.empty() ? "0" : (decimal->negative ? "-" : "") + decimal->digits;
    if (fits && !decimal->digits.empty()) text.append(static_cast<std::size_t>(decimal->exponent), '0');
    if (!fits || std::from_chars(text.data(), text.data() + text.size(), out.whole).ec != std::errc()) {
      out.state = State::kBeyond;
      out.real = decimal->negative ? -1 : 1;
      return out;
    }
  } else {
    return out;
  }
  out.state = State::kNumber;
  return out;
}

Reading read_real(const Json& value) {
  using State = Reading::State;
  Reading out;
  out.shown = value.is_string() ? value.get<std::string>() : value.dump();
  std::optional<double> d;
  if (value.is_number()) d = value.get<double>();
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    d = utils::parse_decimal(text);
    // A number too large for a double lies beyond every range; one too small is next to zero.
    if (const std::optional<Decimal> decimal = d ? std::nullopt : decimal_of(text)) {
      if (static_cast<long long>(decimal->digits.size()) + decimal->exponent > 0) {
        out.state = State::kBeyond;
        out.real = decimal->negative ? -1 : 1;
        return out;
      }
      d = 0.0;
    }
  }
  if (!d || !std::isfinite(*d)) return out;
  out.real = *d;
  out.state = State::kNumber;
  return out;
}

bool blank(const Json& value) {
  return value.is_null() || (value.is_string() && utils::strip(value.get_ref<const std::string&>()).empty());
}

// Checks `value` for the row `r`; `fit`: a number outside the range is fitted and noted. True when
// `value` (now the number it holds) may be stored.
bool check_number(const Range& r, bool fit, Json& value, ConfigCheck& out) {
  using State = Reading::State;
  const std::string name = field_name(r.label, r.section, r.key);
  const bool whole = r.kind == Kind::kInt;
  const std::string range = "（允许范围 " + range_text(r.min, r.max) + "）";
  // An emptied field has no number: it is refused, never taken for a default.
  if (blank(value)) {
    out.errors.push_back(name + "不能为空" + range);
    return false;
  }
  const Reading reading = whole ? read_whole(value) : read_real(value);
  if (reading.state == State::kNotANumber || reading.state == State::kNotWhole) {
    out.errors.push_back(name + "必须是" + (whole ? "整数" : "数字") + range);
    return false;
  }
  // The bounds are small whole numbers for whole ranges, so they convert exactly.
  const bool below = reading.state == State::kBeyond
                         ? reading.real < 0
                         : (whole ? reading.whole < static_cast<long long>(r.min) : reading.real < r.min);
  const bool above = reading.state == State::kBeyond
                         ? reading.real > 0
                         : (whole ? reading.whole > static_cast<long long>(r.max) : reading.real > r.max);
  if (!below && !above) {
    // A number sent as text (or a whole one written with a fraction) is stored as the number it holds.
    value = whole ? Json(reading.whole) : Json(reading.real);
    return true;
  }
  if (!fit) {
    out.errors.push_back(name + "超出允许范围 " + range_text(r.min, r.max) + "：" + std::string(utils::strip(reading.shown)));
    return false;
  }
  const double fitted = below ? r.min : r.max;
  value = whole ? Json(static_cast<long long>(fitted)) : Json(fitted);
  out.notes.push_back(name + "已调整为 " + number_text(fitted) + range);
  return true;
}

// A smallest above its largest, once both hold numbers. A change of either side is held against the
// other as stored: lowering only the largest below the stored smallest leaves no value either.
void check_pair(const SettingPair& p, const Json& after, const Json& before, ConfigCheck& out) {
  const Json* low = number_at(after, p.section, p.low);
  const Json* high = number_at(after, p.section, p.high);
  if (!changed(low, number_at(before, p.section, p.low)) && !changed(high, number_at(before, p.section, p.high))) return;
  if (!low || !high || !low->is_number() || !high->is_number() || low->get<double>() <= high->get<double>()) return;
  const Range* lr = find_range(p.section, p.low);
  const Range* hr = find_range(p.section, p.high);
  out.errors.push_back(field_name(lr->label, p.section, p.low) + "不能大于" + std::string(hr->label) + "（" +
                       number_text(low->get<double>()) + " > " + number_text(high->get<double>()) + "）");
}

// The folder is checked where the program will take it (the one rule of folder settings).
void check_folder(const Labelled& f, const Json* now, ConfigCheck& out) {
  const std::string name = field_name(f.label, f.section, f.key);
  if (!now->is_string() && !now->is_null()) {
    out.errors.push_back(name + "必须是文件夹路径文本");
    return;
  }
  const std::optional<fs::path> folder = resolve_folder_setting(*now, ARTIFACTS_DIR());
  if (!folder) return;  // blank: the built-in folder
  if (!folder->has_relative_path()) {
    out.errors.push_back(name + "不能是根目录（" + folder->string() + "）");
  } else if (folder == real_path(utils::expand_user("~"))) {
    out.errors.push_back(name + "不能是主目录本身（" + folder->string() + "）");
  }
}

std::string stripped_string(const Json* v) {
  return v && v->is_string() ? std::string(utils::strip(v->get_ref<const std::string&>())) : std::string();
}

// What is wrong with a web address; nothing when it is usable.
std::optional<std::string> address_problem(std::string_view url, bool proxy) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return "必须以 http:// 或 https:// 开头";
  const std::string scheme = utils::ascii_lower(url.substr(0, colon));
  const bool known = scheme == "http" || scheme == "https" || (proxy && (scheme == "socks5" || scheme == "socks5h"));
  if (!known) return proxy ? "只支持 http://、https:// 或 socks5:// 地址" : "必须以 http:// 或 https:// 开头";
  std::string_view rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host = rest, port;
  if (rest.starts_with("[")) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return "主机地址无效";
    host = rest.substr(0, close + 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return "主机地址无效";
      port = rest.substr(close + 2);
      if (port.empty()) return "端口必须是 1–65535 之间的整数";
    }
  } else if (const auto c = rest.find(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
    if (port.empty()) return "端口必须是 1–65535 之间的整数";
  }
  if (host.empty() || host.find_first_of(" \t") != std::string_view::npos) return "缺少主机地址";
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return "端口必须是 1–65535 之间的整数";
    }
    const long value = std::stol(std::string(port));
    if (value < 1 || value > 65535) return "端口必须是 1–65535 之间的整数";
  }
  return std::nullopt;
}

void check_address(const Json* now, const Json* before, const std::string& field, bool proxy, ConfigCheck& out) {
  if (!changed(now, before)) return;
  if (!now->is_string() && !now->is_null()) {
    out.errors.push_back(field + "必须是网址文本");
    return;
  }
  const std::string url = stripped_string(now);
  if (url.empty()) return;
  if (auto problem = address_problem(url, proxy)) out.errors.push_back(field + *problem);
}

}  // namespace

std::optional<SettingRange> setting_range(std::string_view section, std::string_view key) {
  const Range* r = find_range(section, key);
  if (!r) return std::nullopt;
  return SettingRange{r->kind == Kind::kInt, r->min, r->max, r->label};
}

std::span<const SettingPair> setting_pairs() { return kPairs; }

std::string range_text(const SettingRange& range) { return range_text(range.min, range.max); }

Json setting_ranges_json() {
  Json out = Json::object();
  for (const Range& r : kRanges) {
    out[std::string(r.section) + "." + std::string(r.key)] = {
        {"label", r.label}, {"whole", r.kind == Kind::kInt}, {"min", r.min}, {"max", r.max}};
  }
  return out;
}

bool check_setting_number(std::string_view section, std::string_view key, Json& value, ConfigCheck& out,
                          OutsideRange outside) {
  const Range* r = find_range(section, key);
  if (!r) throw std::logic_error("no range for " + std::string(section) + "." + std::string(key));
  const bool fit = outside == OutsideRange::kFit || (outside == OutsideRange::kAsTheTableSays && r->outside == Outside::kFit);
  return check_number(*r, fit, value, out);
}

ConfigCheck check_config_values(Json& after, const Json& before) {
  ConfigCheck out;
  for (const Range& r : kRanges) {
    if (r.own_file) continue;
    Json* now = value_at(after, r.section, r.key);
    if (changed(now, number_at(before, r.section, r.key))) check_number(r, r.outside == Outside::kFit, *now, out);
  }
  for (const Labelled& f : kFolders) {
    const Json* now = setting_at(after, f.section, f.key);
    if (changed(now, setting_at(before, f.section, f.key))) check_folder(f, now, out);
  }
  for (const Labelled& t : kRequiredTexts) {
    const Json* now = setting_at(after, t.section, t.key);
    if (changed(now, setting_at(before, t.section, t.key)) && stripped_string(now).empty()) {
      out.errors.push_back(field_name(t.label, t.section, t.key) + "不能为空");
    }
  }
  for (const Labelled& a : kAddresses) {
    check_address(setting_at(after, a.section, a.key), setting_at(before, a.section, a.key), field_name(a.label, a.section, a.key),
                  false, out);
  }
  // The proxy lives one level deeper.
  auto proxy_url = [](const Json& doc) -> const Json* {
    const Json* proxy = setting_at(doc, "network", "proxy");
    if (!proxy || !proxy->is_object()) return nullptr;
    auto it = proxy->find("url");
    return it == proxy->end() ? nullptr : &*it;
  };
  check_address(proxy_url(after), proxy_url(before), "代理地址（network.proxy.url）", true, out);

  // A key and an address without a model name cannot call anything: the tutor would say "not
  // configured" after a save that said "saved". The console asks for the three one by one, so a
  // key typed before the address is not refused yet; clearing the model under a key always is.
  const Json* key = setting_at(after, "api", "unified_api_key");
  const Json* model = setting_at(after, "api", "model_brain");
  const Json* base = setting_at(after, "api", "unified_base_url");
  const bool model_cleared = changed(model, setting_at(before, "api", "model_brain")) && stripped_string(model).empty();
  const bool key_added = changed(key, setting_at(before, "api", "unified_api_key")) &&
                         stripped_string(setting_at(before, "api", "unified_api_key")).empty() && !stripped_string(base).empty();
  if (!stripped_string(key).empty() && stripped_string(model).empty() && (model_cleared || key_added)) {
    out.errors.push_back("模型名称（api.model_brain）在填写 API Key 后不能为空");
  }

  for (const SettingPair& p : kPairs) check_pair(p, after, before, out);
  return out;
}

std::string fitted_setting_text(const FittedSetting& f) {
  const std::string range = "（允许范围 " + f.range + "）";
  switch (f.how) {
    case FittedSetting::How::kNearest:
      return f.field + "：备份中为 " + f.given + "，已恢复为 " + f.restored + range;
    case FittedSetting::How::kDefault:
      return f.field + "：备份中为 " + f.given + "，不是有效的数字，已恢复为默认值 " + f.restored + range;
    case FittedSetting::How::kRaisedToSmallest:
      return f.field + "：备份中为 " + f.given + "，小于" + f.range + "，已恢复为 " + f.restored;
    case FittedSetting::How::kRemoved:
      break;
  }
  return f.field + "：备份中为 " + f.given + "，不是有效的数字，已移除，程序将使用内置的默认值" + range;
}

std::vector<FittedSetting> fit_into_ranges(Json& after, const Json& before, const Json& defaults) {
  std::vector<FittedSetting> fitted;
  for (const Range& r : kRanges) {
    if (r.own_file) continue;
    Json* now = value_at(after, r.section, r.key);
    if (!changed(now, number_at(before, r.section, r.key))) continue;
    Json copy = *now;
    ConfigCheck refused;
    if (check_number(r, false, copy, refused)) continue;
    FittedSetting f;
    f.field = field_name(r.label, r.section, r.key);
    f.given = blank(*now) ? "（空）" : now->is_string() ? now->get<std::string>() : now->dump();
    f.range = range_text(r.min, r.max);
    const Reading reading = read_real(*now);
    const Json* fallback = number_at(defaults, r.section, r.key);
    if (reading.state == Reading::State::kNumber || reading.state == Reading::State::kBeyond) {
      // A number beyond a double's range (a text such as "1e400") takes the bound on its side.
      const double v = reading.state == Reading::State::kBeyond ? (reading.real < 0 ? r.min : r.max)
                                                                : std::clamp(reading.real, r.min, r.max);
      *now = r.kind == Kind::kInt ? Json(static_cast<long long>(std::llround(v))) : Json(v);
      f.restored = number_text(now->get<double>());
    } else if (fallback) {
      f.how = FittedSetting::How::kDefault;
      *now = *fallback;
      f.restored = fallback->is_number() ? number_text(fallback->get<double>()) : fallback->dump();
    } else {
      f.how = FittedSetting::How::kRemoved;
      const_cast<Json*>(section_at(after, r.section))->erase(std::string(r.key));
    }
    fitted.push_back(std::move(f));
  }
  // Both sides of a pair share one range, so the smallest is a largest the table takes.
  for (const SettingPair& p : kPairs) {
    const Json* low = number_at(after, p.section, p.low);
    Json* high = value_at(after, p.section, p.high);
    if (!changed(low, number_at(before, p.section, p.low)) && !changed(high, number_at(before, p.section, p.high))) continue;
    if (!low || !high || !low->is_number() || !high->is_number() || low->get<double>() <= high->get<double>()) continue;
    FittedSetting f;
    f.how = FittedSetting::How::kRaisedToSmallest;
    f.field = field_name(find_range(p.section, p.high)->label, p.section, p.high);
    f.given = number_text(high->get<double>());
    f.range = std::string(find_range(p.section, p.low)->label) + " " + number_text(low->get<double>());
    f.restored = number_text(low->get<double>());
    *high = *low;
    fitted.push_back(std::move(f));
  }
  return fitted;
}

}  // namespace mirawen::core
