#include "core/config_check.hpp"

#include "core/user_data.hpp"
#include "utils/json_access.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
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
};

// The ranges of the settings that the front ends edit, from the settings' own definitions. Every
// range ends: a count, a pause or a limit beyond these means a typing slip, not a wish.
constexpr Range kRanges[] = {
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
    {"interaction", "max_coins_daily", "每日投币上限", Kind::kInt, 0, 50},
    {"interaction", "coin_cooldown_minutes", "投币冷却（分钟）", Kind::kInt, 0, 10080},
    {"interaction", "coin_max_per_hour", "每小时投币上限", Kind::kInt, 0, 20},
    {"session", "max_videos", "最多处理视频数", Kind::kInt, 0, 100000},
    {"session", "max_learned_videos", "最多成功学习数", Kind::kInt, 0, 100000},
    {"session", "max_duration_minutes", "最长运行分钟数", Kind::kInt, 0, 525600},
    {"energy", "energy_recovery_min", "每轮恢复（最小）", Kind::kInt, 0, 1000},
    {"energy", "energy_recovery_max", "每轮恢复（最大）", Kind::kInt, 0, 1000},
    {"energy", "rounds_min", "恢复轮数（最小）", Kind::kInt, 0, 1000},
    {"energy", "rounds_max", "恢复轮数（最大）", Kind::kInt, 0, 1000},
    {"energy", "round_interval_min", "轮间间隔（秒，最小）", Kind::kInt, 0, 86400},
    {"energy", "round_interval_max", "轮间间隔（秒，最大）", Kind::kInt, 0, 86400},
    {"energy", "video_interval_min", "视频间隔（秒，最小）", Kind::kInt, 1, 86400},
    {"energy", "video_interval_max", "视频间隔（秒，最大）", Kind::kInt, 1, 86400},
    {"private_message", "check_interval", "私信检查间隔（秒）", Kind::kInt, 1, 86400},
    {"mood", "random_interval_minutes", "随机心情间隔（分钟）", Kind::kInt, 1, 120},
    {"dry_goods", "min_score", "干货归档最低评分", Kind::kReal, 0, 10},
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
    {"asr", "max_audio_duration", "音频时长上限（秒）", Kind::kInt, 60, 14400},
    {"asr", "min_confidence", "最低置信度", Kind::kReal, 0, 1},
    {"browser_extension", "port", "浏览器扩展端口", Kind::kInt, 1, 65535},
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

// The setting `section.key` of a document the check may change (a number given as text is stored
// as the number).
Json* value_at(Json& doc, std::string_view section, std::string_view key) {
  return const_cast<Json*>(setting_at(doc, section, key));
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
    const std::string& text = value.get_ref<const std::string&>();
    const std::optional<std::string_view> body = utils::number_body(text);
    if (!body) return out;
    auto [end, ec] = std::from_chars(body->data(), body->data() + body->size(), out.whole);
    if (end == body->data() + body->size() && ec == std::errc::result_out_of_range) {
      out.state = State::kBeyond;
      out.real = body->starts_with('-') ? -1 : 1;
      return out;
    }
    if (ec != std::errc() || end != body->data() + body->size()) {
      // "1e5" or "2.5" hold a number, but not a whole one as typed.
      out.state = utils::parse_decimal(text) ? State::kNotWhole : State::kNotANumber;
      return out;
    }
  } else {
    return out;
  }
  out.state = State::kNumber;
  return out;
}

Reading read_real(const Json& value) {
  Reading out;
  out.shown = value.is_string() ? value.get<std::string>() : value.dump();
  std::optional<double> d;
  if (value.is_number()) d = value.get<double>();
  if (value.is_string()) d = utils::parse_decimal(value.get_ref<const std::string&>());
  if (!d || !std::isfinite(*d)) return out;
  out.real = *d;
  out.state = Reading::State::kNumber;
  return out;
}

void check_number(const std::string& name, bool whole, double min, double max, Outside outside, Json& value,
                  ConfigCheck& out) {
  using State = Reading::State;
  const Reading reading = whole ? read_whole(value) : read_real(value);
  if (reading.state == State::kNotANumber || reading.state == State::kNotWhole) {
    out.errors.push_back(name + "必须是" + (whole ? "整数" : "数字") + "（允许范围 " + range_text(min, max) + "）");
    return;
  }
  // The bounds are small whole numbers for whole ranges, so they convert exactly.
  const bool below = reading.state == State::kBeyond
                         ? reading.real < 0
                         : (whole ? reading.whole < static_cast<long long>(min) : reading.real < min);
  const bool above = reading.state == State::kBeyond
                         ? reading.real > 0
                         : (whole ? reading.whole > static_cast<long long>(max) : reading.real > max);
  if (!below && !above) {
    // A number sent as text (or a whole one written with a fraction) is stored as the number it holds.
    value = whole ? Json(reading.whole) : Json(reading.real);
    return;
  }
  if (outside == Outside::kRefuse) {
    out.errors.push_back(name + "超出允许范围 " + range_text(min, max) + "：" + std::string(utils::strip(reading.shown)));
    return;
  }
  const double fitted = below ? min : max;
  value = whole ? Json(static_cast<long long>(fitted)) : Json(fitted);
  out.notes.push_back(name + "已调整为 " + number_text(fitted) + "（允许范围 " + range_text(min, max) + "）");
}

void check_range(const Range& r, Json& value, ConfigCheck& out) {
  check_number(field_name(r.label, r.section, r.key), r.kind == Kind::kInt, r.min, r.max, r.outside, value, out);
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
  for (const Range& r : kRanges) {
    if (r.section == section && r.key == key) return SettingRange{r.kind == Kind::kInt, r.min, r.max};
  }
  return std::nullopt;
}

void check_setting_number(std::string_view label, std::string_view key, const SettingRange& range, Json& value,
                          ConfigCheck& out) {
  check_number(field_name(label, "", key), range.whole, range.min, range.max, Outside::kRefuse, value, out);
}

ConfigCheck check_config_values(Json& after, const Json& before) {
  ConfigCheck out;
  for (const Range& r : kRanges) {
    Json* now = value_at(after, r.section, r.key);
    if (changed(now, setting_at(before, r.section, r.key))) check_range(r, *now, out);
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
