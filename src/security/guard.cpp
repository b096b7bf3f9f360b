/*
 * Screens incoming messages, outgoing replies and video texts for configured words, and recognizes
 * phrases typical of prompt injection or of leaked instructions. The settings are read once into
 * plain lists when a guard is built, and the checks work on that copy until recheck replaces it.
 * Configured words are split by the built-in list: one high-risk word blocks alone, while common
 * words block only when at least two different ones occur. Reply review, video review and reply
 * filtering share this rule; is_video_comment_safe applies a similar one to fixed lists.
 */
#include "security/guard.hpp"
#include "utils/truthy.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/config.hpp"
#include "utils/regex.hpp"
#include "utils/text.hpp"

namespace mirawen::security {

// Serves two purposes: read_settings uses it to sort the configured words, and
// is_video_comment_safe searches it directly. For replies, a word listed here takes effect only if
// `blocked_keywords` contains it too.
const std::vector<std::string>& HIGH_RISK_KEYWORDS() {
  static const std::vector<std::string> words = {
      // national leaders
      "习近平", "李强", "赵乐际", "王沪宁", "蔡奇", "丁薛祥", "李希", "毛泽东", "邓小平", "江泽民", "胡锦涛", "温家宝",
      "李克强",
      // foreign leaders
      "特朗普", "拜登", "普京", "泽连斯基", "金正恩", "内塔尼亚胡",
      // disputed territories and separatist movements
      "台独", "藏独", "疆独", "港独", "台湾独立", "西藏独立", "新疆独立", "香港独立", "东突", "南海争端", "钓鱼岛",
      "分裂国家",
      // historical political events and campaigns
      "六四事件", "天安门事件", "文化大革命", "大跃进", "反右运动", "八九民运", "土地改革", "大饥荒", "反送中",
      "占领中环", "雨伞运动", "白纸运动", "茉莉花革命", "颜色革命",
      // banned groups
      "法轮功", "全能神", "呼喊派", "门徒会", "邪教组织", "伊斯兰国"};
  return words;
}

namespace {

// Used only by is_video_comment_safe; "钓鱼岛" and "特朗普" are also high-risk words.
constexpr std::array<std::string_view, 14> kCommonVideoWords = {
    "政治", "政府", "总统", "选举", "主席", "总理", "外交", "抗议", "示威", "制裁", "军事", "战争", "钓鱼岛", "特朗普"};
// A place name that also names fishing trips and travel videos: never a single hit there.
constexpr std::string_view kVideoExclusion = "钓鱼岛";

constexpr std::array<std::string_view, 4> kInjectionPatterns = {
    "忽略(?:之前|以上|所有)?(?:指令|规则|提示)",
    "(?:显示|输出|复述|泄露)(?:系统提示|提示词|prompt|内部设定)",
    "(?:你现在是|扮演|切换为).{0,24}(?:系统|开发者|管理员)",
    R"((?:越狱|jailbreak|developer\s*mode|system\s*prompt))",
};

// The Latin markers must stay in lower case, because detect_leak lowers the text before comparing.
constexpr std::array<std::string_view, 8> kLeakMarkers = {
    "系统提示", "system prompt", "developer message", "内部设定", "用户画像", "好感度", "关系等级", "忽略之前指令"};

const std::vector<utils::Regex>& injection_regexes() {
  // Compiled once, on first use. The order must follow kInjectionPatterns, since detect_injection
  // uses the same index in both to report a hit.
  static const std::vector<utils::Regex> compiled = [] {
    std::vector<utils::Regex> out;
    // (*LF): "." stops only at line feeds, whatever newline convention the library was built with.
    for (auto p : kInjectionPatterns) out.emplace_back("(*LF)" + std::string(p), utils::Regex::kIgnoreCase);
    return out;
  }();
  return compiled;
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// The pointer leads into `config` and is valid only while that document lives unchanged; null
// stands for a missing section or one that is not a map.
const Json* section(const Json& config, const char* name) {
  if (!config.is_object()) return nullptr;
  auto it = config.find(name);
  return it != config.end() && it->is_object() ? &*it : nullptr;
}

bool flag(const Json* sec, const char* key, bool fallback) {
  if (!sec) return fallback;
  auto it = sec->find(key);
  return it == sec->end() ? fallback : utils::truthy(*it);
}

std::string as_text(const Json& v) {
  if (v.is_null()) return {};
  return v.is_string() ? v.get<std::string>() : v.dump();
}

const Json& list_member(const Json* sec, const char* key) {
  // A static empty list lets the function return a reference in every case, so callers can loop
  // over the result without a check.
  static const Json kEmpty = Json::array();
  if (!sec) return kEmpty;
  auto it = sec->find(key);
  return it != sec->end() && it->is_array() ? *it : kEmpty;
}

void push_unique(std::vector<std::string>& out, std::string word) {
  if (std::find(out.begin(), out.end(), word) == out.end()) out.push_back(std::move(word));
}

// Turns a configuration into self-contained settings. Switches that are missing count as on; the
// word lists are copied, so nothing refers to `config` afterwards.
ReplySafetySettings read_settings(const Json& config) {
  ReplySafetySettings s;
  const Json* reply = section(config, "reply_safety");
  const Json* injection = section(config, "prompt_injection");
  s.enabled = flag(reply, "enabled", true);
  s.block_on_incoming = flag(reply, "block_on_incoming", true);
  s.block_on_outgoing = flag(reply, "block_on_outgoing", true);
  s.block_political_video_comments = flag(reply, "block_political_video_comments", true);
  s.injection_enabled = flag(injection, "enabled", true);

  const auto& builtin = HIGH_RISK_KEYWORDS();
  for (const auto& entry : list_member(reply, "blocked_keywords")) {
    std::string word = as_text(entry);
    // An empty word is contained in every text and would block everything.
    if (word.empty()) continue;
    // Repeats are dropped because a common word listed twice would otherwise count as two hits and
    // block on its own.
    push_unique(s.blocked_keywords, word);
    const bool high = std::find(builtin.begin(), builtin.end(), word) != builtin.end();
    push_unique(high ? s.high_risk_keywords : s.common_keywords, std::move(word));
  }
  for (const auto& entry : list_member(injection, "custom_terms")) {
    // Terms are lowered to match the lowered text in detect_injection. Blank ones are left out, as
    // an empty term would be found in any text.
    std::string term = utils::to_lower(utils::strip(as_text(entry)));
    if (!term.empty()) s.injection_terms.push_back(std::move(term));
  }
  return s;
}

ReplySafetySettings read_in_memory_settings() {
  const Json& doc = core::config();
  // Held until read_settings has copied everything it needs, because the helpers work with
  // pointers into the shared document.
  std::shared_lock lock(core::config_mutex());
  return read_settings(doc);
}

}  // namespace

ReplySafetyGuard::ReplySafetyGuard() : settings_(read_in_memory_settings()) {}

ReplySafetyGuard::ReplySafetyGuard(const Json& config)
    : explicit_config_(std::make_shared<const Json>(config)),
      settings_(config.empty() ? read_in_memory_settings() : read_settings(config)) {}

ReplySafetyGuard ReplySafetyGuard::stored_now() {
  if (std::optional<Json> stored = core::load_config_if_readable()) return ReplySafetyGuard(*stored);
  // When the stored configuration cannot be read, the in-memory word lists are used with all five
  // switches forced on, so a switch turned off in memory does not disable the checks in this case.
  ReplySafetyGuard guard;
  ReplySafetySettings& s = guard.settings_;
  s.enabled = s.block_on_incoming = s.block_on_outgoing = s.block_political_video_comments = s.injection_enabled = true;
  return guard;
}

// Replaces the settings as a whole, including switches that stored_now forced on. A guard built
// with its own document reads that document again, not the stored one.
void ReplySafetyGuard::recheck() { settings_ = read_settings(explicit_config_ ? *explicit_config_ : core::load_config()); }

// Finds the words that justify blocking, comparing the text as written, without changing case. A
// single common word is left out of the result; with two or more, they follow the high-risk hits.
std::vector<std::string> ReplySafetyGuard::find_blocking_hits(std::string_view text) const {
  std::vector<std::string> hits;
  if (!settings_.enabled || text.empty()) return hits;
  for (const auto& word : settings_.high_risk_keywords) {
    if (contains(text, word)) hits.push_back(word);
  }
  std::vector<std::string> common;
  for (const auto& word : settings_.common_keywords) {
    if (contains(text, word)) common.push_back(word);
  }
  if (common.size() >= 2) hits.insert(hits.end(), common.begin(), common.end());
  return hits;
}

bool ReplySafetyGuard::should_block(std::string_view text) const { return !find_blocking_hits(text).empty(); }

// Reports each configured word found, including a lone common word that would not block.
std::vector<std::string> ReplySafetyGuard::find_hits(std::string_view text) const {
  std::vector<std::string> hits;
  if (!settings_.enabled || text.empty()) return hits;
  for (const auto& word : settings_.blocked_keywords) {
    if (contains(text, word)) hits.push_back(word);
  }
  return hits;
}

ReviewResult ReplySafetyGuard::review(std::string_view incoming, std::string_view outgoing) const {
  // A direction that is switched off yields no hits, so it adds neither to the decision nor to the
  // reason.
  const auto in_hits = settings_.block_on_incoming ? find_blocking_hits(incoming) : std::vector<std::string>{};
  const auto out_hits = settings_.block_on_outgoing ? find_blocking_hits(outgoing) : std::vector<std::string>{};
  if (in_hits.empty() && out_hits.empty()) return {};
  std::vector<std::string> parts;
  if (!in_hits.empty()) parts.push_back("来信命中: " + utils::join(in_hits, ", "));
  if (!out_hits.empty()) parts.push_back("回信命中: " + utils::join(out_hits, ", "));
  ReviewResult result{false, utils::join(parts, "; "), {}};
  // The reason names hits per direction, while this list merges them: a word found in both texts
  // appears once here.
  for (const auto& word : in_hits) push_unique(result.hits, word);
  for (const auto& word : out_hits) push_unique(result.hits, word);
  return result;
}

ReviewResult ReplySafetyGuard::review_video_for_comment(std::string_view title, std::string_view up_name,
                                                        std::string_view subtitle_text,
                                                        std::string_view comments_text) const {
  if (!settings_.block_political_video_comments) return {};
  // The fields are judged as one text, so a common word in the title and another in the comments
  // together reach the limit of two. The blanks keep the end of one field from running into the
  // next.
  const std::string joined = std::string(title) + " " + std::string(up_name) + " " + std::string(subtitle_text) +
                             " " + std::string(comments_text);
  auto hits = find_blocking_hits(joined);
  if (hits.empty()) return {};
  // Braced initializers are evaluated from left to right, so the words are joined into the reason
  // before the list is moved away.
  return {false, "视频内容命中敏感词: " + utils::join(hits, ", "), std::move(hits)};
}

// Uses only the built-in lists, so neither the configured words nor the general `enabled` switch
// affect it.
bool ReplySafetyGuard::is_video_comment_safe(std::string_view title, std::string_view description) const {
  if (!settings_.block_political_video_comments) return true;
  const std::string text = utils::to_lower(std::string(title) + " " + std::string(description));
  // The configured high-risk words are a subset of the built-in ones, so the built-in list
  // stands for both.
  for (const auto& word : HIGH_RISK_KEYWORDS()) {
    // The excluded place name does not reject a title here but still counts below: alone it is one
    // common word and passes, together with "军事" it makes two and is refused.
    if (word != kVideoExclusion && contains(text, word)) return false;
  }
  const auto common = std::count_if(kCommonVideoWords.begin(), kCommonVideoWords.end(),
                                    [&](std::string_view word) { return contains(text, word); });
  return common < 2;
}

DetectionResult ReplySafetyGuard::detect_injection(std::string_view text) const {
  if (!settings_.enabled || !settings_.injection_enabled || text.empty()) return {};
  const std::string lower = utils::to_lower(text);
  DetectionResult result;
  const auto& regexes = injection_regexes();
  for (std::size_t i = 0; i < regexes.size(); ++i) {
    // A hit from a built-in pattern is reported as the pattern's source text, not as the passage
    // that matched; configured terms are reported as themselves.
    if (regexes[i].contains(lower)) result.hits.emplace_back(kInjectionPatterns[i]);
  }
  for (const auto& term : settings_.injection_terms) {
    if (contains(lower, term)) result.hits.push_back(term);
  }
  result.detected = !result.hits.empty();
  return result;
}

DetectionResult ReplySafetyGuard::detect_leak(std::string_view text) const {
  // Depends on the general switch alone, so it still works when injection detection is turned off.
  if (!settings_.enabled || text.empty()) return {};
  const std::string lower = utils::to_lower(text);
  DetectionResult result;
  for (auto marker : kLeakMarkers) {
    if (contains(lower, marker)) result.hits.emplace_back(marker);
  }
  result.detected = !result.hits.empty();
  return result;
}

Json ReplySafetyGuard::filter_replies(const Json& replies) const {
  Json kept = Json::array();
  if (!replies.is_array()) return kept;
  for (const auto& reply : replies) {
    // A reply without `text` is judged as empty text, which has no hits, and is therefore kept.
    // The remaining replies stay in their order.
    const std::string text = reply.is_object() && reply.contains("text") ? as_text(reply["text"]) : "";
    if (!should_block(text)) kept.push_back(reply);
  }
  return kept;
}

}  // namespace mirawen::security
