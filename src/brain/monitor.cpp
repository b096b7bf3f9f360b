/*
 * Loads, normalises and saves the monitor's settings document. Loading lays the stored values over
 * the defaults and then fits the numbers and the emoticon list. Both ways of saving go through one
 * locked read-change-write helper: a plain save replaces the document, while an update normalises
 * the version found in the file, applies the caller's edit to it and returns what was written.
 */
#include "brain/monitor.hpp"

#include "core/config_check.hpp"
#include "core/user_data.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/storage.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

namespace fs = std::filesystem;

namespace mirawen::brain {

const std::array<std::string_view, 64> DEFAULT_TEXT_EMOTICONS = {
    "[doge_金箍]", "[笑哭]",   "[蹲蹲]",   "[星星眼]",   "[微笑]",     "[吃瓜]", "[OK]",     "[打call]",
    "[调皮]",      "[歪嘴]",   "[呲牙]",   "[喜极而泣]", "[滑稽]",     "[辣眼睛]", "[大哭]", "[doge]",
    "[妙啊]",      "[藏狐]",   "[嗑瓜子]", "[脱单doge]", "[笑]",       "[给心心]", "[脸红]", "[嘟嘟]",
    "[惊讶]",      "[偷笑]",   "[疑惑]",   "[嫌弃]",     "[害羞]",     "[酸了]", "[喜欢]",   "[哦呼]",
    "[捂脸]",      "[阴险]",   "[呆]",     "[抠鼻]",     "[大笑]",     "[惊喜]", "[点赞]",   "[无语]",
    "[热]",        "[冷]",     "[疼]",     "[委屈]",     "[傲娇]",     "[灵魂出窍]", "[尴尬]", "[鼓掌]",
    "[生病]",      "[生气]",   "[捂眼]",   "[嘘声]",     "[思考]",     "[再见]", "[翻白眼]", "[抓狂]",
    "[猴哥]",      "[黑眼圈_金箍]", "[撇嘴]", "[口罩]",  "[难过]",     "[墨镜]", "[奋斗]",   "[哈欠]",
};

const std::array<std::string_view, 3> _LEGACY_DEFAULT_TEXT_EMOTICONS = {"[doge]", "[妙啊]", "[支持]"};

namespace {

Json default_emoticons() {
  Json list = Json::array();
  for (auto e : DEFAULT_TEXT_EMOTICONS) list.push_back(std::string(e));
  return list;
}

// The match is exact in length, order and text, so a user's list with the same three codes in
// another order is left alone.
bool is_legacy_default(const Json& list) {
  if (list.size() != _LEGACY_DEFAULT_TEXT_EMOTICONS.size()) return false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_string() || list[i].get_ref<const std::string&>() != _LEGACY_DEFAULT_TEXT_EMOTICONS[i]) return false;
  }
  return true;
}

// An item that is not text is kept as its JSON form, so the number 5 becomes "5".
std::string item_text(const Json& item) { return item.is_string() ? item.get<std::string>() : item.dump(); }

}  // namespace

std::optional<long long> _setting_int(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    // Casting a double outside the range of long long is undefined, so infinities, NaN and values
    // beyond 9e18 are refused first.
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (value.is_string()) {
    std::string_view s = utils::strip(value.get_ref<const std::string&>());
    // std::from_chars does not accept a leading plus, so it is removed here.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    long long v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be consumed: "+12" gives 12, while "12s" and an empty text give nothing.
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return v;
  }
  return std::nullopt;
}

Json DEFAULT_MONITOR_CONFIG() {
  return Json{{"comment_check_interval", 5},  {"private_msg_check_interval", 5}, {"auto_reply", true},
              {"max_replies_per_check", 5},   {"at_mentions_enabled", true},     {"process_existing_at_mentions", false},
              {"enabled", true},              {"text_emoticons", default_emoticons()}};
}

Json load_monitor_config() { return load_monitor_config(core::DATA_DIR()); }

Json load_monitor_config(const fs::path& data_dir) {
  fs::path file = data_dir / MONITOR_CONFIG_FILE_NAME;
  std::error_code ec;
  if (!fs::exists(file, ec)) return DEFAULT_MONITOR_CONFIG();
  return normalized_monitor_config(utils::_load_json_file(file, Json::object()));
}

Json normalized_monitor_config(const Json& stored) {
  Json cfg = DEFAULT_MONITOR_CONFIG();
  if (!stored.is_object()) return cfg;
  // Keys unknown to the defaults are carried over too, so an update writes them back instead of
  // dropping them.
  for (auto& [key, value] : stored.items()) cfg[key] = value;
  // A file written by hand or by an older version is fitted into the ranges the saves check (the
  // default for what holds no number): the monitor never polls back to back or never at all.
  for (const char* key : {"comment_check_interval", "private_msg_check_interval", "max_replies_per_check"}) {
    // Keys listed in this loop need an entry in the range table, because the result is
    // dereferenced directly.
    const core::SettingRange range = *core::setting_range("monitor", key);
    const auto v = _setting_int(cfg[key]);
    // A number out of range moves to the nearest bound; only a value with no whole number in it
    // goes back to the default.
    cfg[key] = v ? Json(std::clamp(*v, static_cast<long long>(range.min), static_cast<long long>(range.max)))
                 : DEFAULT_MONITOR_CONFIG()[key];
  }
  // This refers into cfg itself, so the cleaned list is built apart and assigned only after the
  // loop over it has ended.
  const Json& stored_list = cfg["text_emoticons"];
  if (!stored_list.is_array() || is_legacy_default(stored_list)) {
    cfg["text_emoticons"] = default_emoticons();
  } else {
    Json cleaned = Json::array();
    for (const auto& item : stored_list) {
      // Trimmed first and cut to 40 code points after, so surrounding blanks do not count towards
      // the limit.
      std::string text = utils::cp_cut(utils::strip(item_text(item)), 40);
      if (!text.empty()) cleaned.push_back(text);
      // Items that end up empty are not counted: the list stops at 80 kept entries.
      if (cleaned.size() == 80) break;
    }
    cfg["text_emoticons"] = cleaned;
  }
  return cfg;
}

bool save_monitor_config(const Json& cfg) { return save_monitor_config(cfg, core::DATA_DIR()); }

namespace {

// Writes what `change` makes of the stored document under the store kit's locks.
std::optional<Json> write_monitor_config(const std::function<Json(const Json& stored)>& change, const fs::path& data_dir) {
  std::string failure;
  Json written;
  try {
    fs::create_directories(data_dir);
    const auto doc = utils::SharedDocument::open(data_dir / MONITOR_CONFIG_FILE_NAME);
    // The callback runs on the document as it is stored now. Its result is copied to written as
    // well, so that the caller gets exactly what went into the file.
    if (doc->update([&](Json& stored) {
          written = change(stored);
          stored = written;
          return true;
        })) {
      return written;
    }
    // Reached when update reports failure without throwing; a thrown error fills the same
    // variable, so both end in one log line.
    failure = "无法读取或写入 " + doc->path().string();
  } catch (const std::exception& e) {
    failure = utils::failure_words(e);
  }
  utils::log("保存监听配置失败: " + failure, "ERROR");
  return std::nullopt;
}

}  // namespace

bool save_monitor_config(const Json& cfg, const fs::path& data_dir) {
  // The stored document is ignored here: cfg replaces it whole and is not normalised on the way.
  return write_monitor_config([&](const Json&) { return cfg; }, data_dir).has_value();
}

std::optional<Json> update_monitor_config(const std::function<void(Json& cfg)>& change, const fs::path& data_dir) {
  return write_monitor_config([&](const Json& stored) {
    // The edit sees normalised settings, but its own values are written as given; they are fitted
    // again at the next load.
    Json cfg = normalized_monitor_config(stored);
    change(cfg);
    return cfg;
  }, data_dir);
}

}  // namespace mirawen::brain
