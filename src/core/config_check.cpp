#include "core/config_check.hpp"

#include "utils/json_access.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

namespace mirawen::core {
namespace {

using utils::number_of;
using utils::setting_at;

constexpr long long kNoMax = std::numeric_limits<long long>::max();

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
};

// The ranges of the settings that the front ends edit, from the settings' own definitions.
constexpr Range kRanges[] = {
    {"interaction", "max_energy", "最大精力值", Kind::kInt, 1, 1000},
    {"interaction", "coin_threshold", "投币阈值", Kind::kReal, 0, 10},
    {"interaction", "fav_threshold", "收藏阈值", Kind::kReal, 0, 10},
    {"interaction", "interest_threshold", "兴趣阈值", Kind::kReal, 0, 10},
    {"interaction", "learn_min_score", "学习归档最低分", Kind::kReal, 0, 10},
    {"interaction", "learn_min_duration_seconds", "学习归档最低视频时长（秒）", Kind::kInt, 0, kNoMax},
    {"interaction", "prob_comment_others", "评论他人评论概率", Kind::kReal, 0, 1},
    {"interaction", "prob_reply_trigger", "回复触发概率", Kind::kReal, 0, 1},
    {"interaction", "prob_coin", "投币概率", Kind::kReal, 0, 1},
    {"interaction", "prob_fav", "收藏概率", Kind::kReal, 0, 1},
    {"interaction", "prob_like_solo", "单独点赞概率", Kind::kReal, 0, 1},
    {"interaction", "comment_check_interval", "评论检查间隔（秒）", Kind::kInt, 1, kNoMax},
    {"interaction", "max_coins_daily", "每日投币上限", Kind::kInt, 0, 50},
    {"interaction", "coin_cooldown_minutes", "投币冷却（分钟）", Kind::kInt, 0, kNoMax},
    {"interaction", "coin_max_per_hour", "每小时投币上限", Kind::kInt, 0, 20},
    {"session", "max_videos", "最多处理视频数", Kind::kInt, 0, kNoMax},
    {"session", "max_learned_videos", "最多成功学习数", Kind::kInt, 0, kNoMax},
    {"session", "max_duration_minutes", "最长运行分钟数", Kind::kInt, 0, kNoMax},
    {"energy", "energy_recovery_min", "每轮恢复（最小）", Kind::kInt, 0, kNoMax},
    {"energy", "energy_recovery_max", "每轮恢复（最大）", Kind::kInt, 0, kNoMax},
    {"energy", "rounds_min", "恢复轮数（最小）", Kind::kInt, 0, kNoMax},
    {"energy", "rounds_max", "恢复轮数（最大）", Kind::kInt, 0, kNoMax},
    {"energy", "round_interval_min", "轮间间隔（秒，最小）", Kind::kInt, 0, kNoMax},
    {"energy", "round_interval_max", "轮间间隔（秒，最大）", Kind::kInt, 0, kNoMax},
    {"energy", "video_interval_min", "视频间隔（秒，最小）", Kind::kInt, 1, kNoMax},
    {"energy", "video_interval_max", "视频间隔（秒，最大）", Kind::kInt, 1, kNoMax},
    {"private_message", "check_interval", "私信检查间隔（秒）", Kind::kInt, 1, kNoMax},
    {"video", "max_duration_seconds", "视频最长时长（秒）", Kind::kInt, 1, 86400},
    {"video", "frame_count", "视频抽帧数", Kind::kInt, 1, 60},
    {"video", "download_interest_threshold", "下载兴趣阈值", Kind::kReal, 0, 10},
    {"video", "candidate_pool_size", "候选视频数量", Kind::kInt, 5, 100, Outside::kFit},
    {"video", "visual_note_frame_interval", "图文抽帧间隔（秒）", Kind::kInt, 1, 60, Outside::kFit},
    {"video", "visual_note_max_frames", "图文最多抽帧数", Kind::kInt, 9, 360, Outside::kFit},
    {"video", "visual_note_grid_cols", "网格列数", Kind::kInt, 1, 4, Outside::kFit},
    {"video", "visual_note_grid_rows", "网格行数", Kind::kInt, 1, 4, Outside::kFit},
    {"vision", "frame_count", "视觉抽帧数", Kind::kInt, 1, 60},
    {"vision", "smart_frame_min", "AI 抽帧最少", Kind::kInt, 10, 300},
    {"vision", "smart_frame_max", "AI 抽帧最多", Kind::kInt, 10, 300},
    {"asr", "funasr_batch_size_s", "FunASR 批处理时长（秒）", Kind::kInt, 60, 600},
    {"browser_extension", "port", "浏览器扩展端口", Kind::kInt, 1, 65535},
};

struct Address {
  std::string_view section;
  std::string_view key;
  std::string_view label;
};

constexpr Address kAddresses[] = {
    {"api", "unified_base_url", "Base URL"},
    {"api", "vision_base_url", "视觉 Base URL"},
    {"fallback_provider", "base_url", "备用 API Base URL"},
    {"fw", "base_url", "推荐服务地址"},
};

Json* setting_at(Json& doc, std::string_view section, std::string_view key) {
  return const_cast<Json*>(setting_at(static_cast<const Json&>(doc), section, key));
}

bool changed(const Json* now, const Json* before) {
  if (!now) return false;
  return !before || *now != *before;
}

std::string field_name(std::string_view label, std::string_view section, std::string_view key) {
  return std::string(label) + "（" + std::string(section) + "." + std::string(key) + "）";
}

std::string number_text(double v) {
  if (std::floor(v) == v && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  return Json(v).dump();
}

std::string range_text(const Range& r) {
  if (r.max == static_cast<double>(kNoMax)) return number_text(r.min) + " 或以上";
  return number_text(r.min) + "–" + number_text(r.max);
}

void check_range(const Range& r, Json& value, ConfigCheck& out) {
  const std::string name = field_name(r.label, r.section, r.key);
  const std::optional<double> number = number_of(value);
  if (!number || !std::isfinite(*number)) {
    out.errors.push_back(name + "必须是" + (r.kind == Kind::kInt ? "整数" : "数字") + "（允许范围 " + range_text(r) + "）");
    return;
  }
  if (r.kind == Kind::kInt && std::floor(*number) != *number) {
    out.errors.push_back(name + "必须是整数（允许范围 " + range_text(r) + "）");
    return;
  }
  const bool inside = *number >= r.min && *number <= r.max;
  if (inside) {
    // A number sent as text is stored as the number it holds.
    if (value.is_string()) value = r.kind == Kind::kInt ? Json(static_cast<long long>(*number)) : Json(*number);
    return;
  }
  if (r.outside == Outside::kRefuse) {
    out.errors.push_back(name + "超出允许范围 " + range_text(r) + "：" + number_text(*number));
    return;
  }
  const double fitted = *number < r.min ? r.min : r.max;
  value = r.kind == Kind::kInt ? Json(static_cast<long long>(fitted)) : Json(fitted);
  out.notes.push_back(name + "已调整为 " + number_text(fitted) + "（允许范围 " + range_text(r) + "）");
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

ConfigCheck check_config_values(Json& after, const Json& before) {
  ConfigCheck out;
  for (const Range& r : kRanges) {
    Json* now = setting_at(after, r.section, r.key);
    if (changed(now, setting_at(before, r.section, r.key))) check_range(r, *now, out);
  }
  for (const Address& a : kAddresses) {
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

  // A smallest video interval above the largest leaves no valid wait.
  const Json* low = setting_at(after, "energy", "video_interval_min");
  const Json* high = setting_at(after, "energy", "video_interval_max");
  if ((changed(low, setting_at(before, "energy", "video_interval_min")) ||
       changed(high, setting_at(before, "energy", "video_interval_max"))) &&
      low && high && low->is_number() && high->is_number() && low->get<double>() > high->get<double>()) {
    out.errors.push_back("视频间隔（energy.video_interval_min）不能大于 energy.video_interval_max");
  }
  return out;
}

}  // namespace mirawen::core
