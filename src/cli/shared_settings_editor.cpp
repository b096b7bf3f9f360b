#include "cli/shared_settings_editor.hpp"

#include "cli/console_io.hpp"
#include "cli/settings_state.hpp"
#include "core/config_check.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace mirawen::cli {
namespace {

std::string dotted(const std::vector<std::string>& path) { return utils::join(path, "."); }

std::string numbered(std::size_t n) {
  std::string number = std::to_string(n);
  return std::string(number.size() < 2 ? 2 - number.size() : 0, ' ') + number;
}

std::vector<std::string> sorted_keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

struct EditorSection {
  std::string label;
  bool root = false;  // the pseudo-section of the top-level values that are no maps
};

std::vector<EditorSection> sections_of(const Json& doc) {
  std::vector<EditorSection> out;
  bool any_root = false;
  for (const std::string& key : sorted_keys(doc)) {
    if (doc[key].is_object()) {
      out.push_back({key});
    } else {
      any_root = true;
    }
  }
  if (any_root) out.insert(out.begin(), {"根级设置", true});
  return out;
}

// The leaves of one section, with paths from the top of the document.
std::vector<SharedSettingLeaf> leaves_of(const Json& doc, const EditorSection& section) {
  if (!section.root) return _flatten_shared_settings(doc[section.label], {section.label});
  std::vector<SharedSettingLeaf> out;
  for (const std::string& key : sorted_keys(doc)) {
    if (!doc[key].is_object()) out.push_back({{key}, doc[key]});
  }
  return out;
}

void reload_document() { reload_config(); }

Json& leaf_at(const std::vector<std::string>& path) {
  Json* node = &config();
  for (const std::string& key : path) node = &(*node)[key];
  return *node;
}

constexpr const char* kOutOfRange = "数值超出范围";

// A whole-number setting takes what a signed 64-bit number holds, the fraction cut toward zero;
// anything beyond is refused rather than stored wrapped around or rounded onto the edge. The typed
// text is read as a long double, whose 64-bit mantissa holds each of these numbers exactly: as a
// double, -2^63-1 would read as -2^63 and pass.
Json editor_whole_number(std::string_view text) {
  long double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  const long double whole = std::trunc(value);
  constexpr long double kLimit = 9223372036854775808.0L;  // 2^63
  if (ec != std::errc() || end != text.data() + text.size() || !(whole >= -kLimit && whole < kLimit)) {
    throw std::invalid_argument(kOutOfRange);
  }
  return static_cast<std::int64_t>(whole);
}

// The new value of a leaf: a number with a row in the settings' range table read and checked by it
// (exactly as typed; empty, no number or out of range refused with the field and the range named),
// any other leaf as its stored kind.
Json checked_leaf_value(const SharedSettingLeaf& leaf, const std::string& raw) {
  const std::vector<std::string>& path = leaf.first;
  if (path.size() >= 2 && leaf.second.is_number()) {
    const std::string section = dotted(std::vector<std::string>(path.begin(), path.end() - 1));
    if (core::setting_range(section, path.back())) {
      Json value = std::string(utils::strip(raw));
      core::ConfigCheck check;
      if (!core::check_setting_number(section, path.back(), value, check, core::OutsideRange::kRefuse)) {
        throw std::invalid_argument(utils::join(check.errors, "；"));
      }
      return value;
    }
  }
  return _parse_shared_setting_value(raw, leaf.second);
}

// Writes `value` at `path` and saves; on success the file is read back and the variables follow.
void change_leaf(const std::vector<std::string>& path, Json value) {
  Json previous = std::exchange(leaf_at(path), std::move(value));
  if (!save_config(config())) {
    // The save may have moved the document's members: the leaf is looked up again. Kept, the value
    // would show as current and go into the next save of another leaf.
    leaf_at(path) = std::move(previous);
    print("[ERROR] 保存失败，未应用修改", Colour::kRed);
    return;
  }
  reload_document();
  _reload_all_globals(config());
  print("[OK] 已保存，网页端与命令端均会使用新值", Colour::kGreen);
}

void leaf_list(const EditorSection& section) {
  while (true) {
    const std::vector<SharedSettingLeaf> leaves = leaves_of(config(), section);
    print();
    print("━━━ " + section.label + " ━━━", Colour::kCyan);
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      print("  " + numbered(i + 1) + ". " + dotted(leaves[i].first) + " = " +
            _shared_setting_display(leaves[i].first, leaves[i].second));
    }
    print("   0. 返回分区列表");
    const std::string choice = ask("选择要修改的设置: ", Colour::kCyan);
    if (choice == "0") return;
    const std::string digits = choice;
    std::size_t index = 0;
    const bool number = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                        digits.size() < 10 && (index = std::stoul(digits)) >= 1 && index <= leaves.size();
    if (!number) {
      print("[INFO] 无效设置项", Colour::kYellow);
      continue;
    }
    const SharedSettingLeaf& leaf = leaves[index - 1];
    print(dotted(leaf.first) + " 当前 " + _shared_setting_display(leaf.first, leaf.second), Colour::kYellow);
    const std::string prompt = "输入新值（数组/对象使用 JSON，直接回车取消）: ";
    const std::string raw = _shared_setting_is_sensitive(leaf.first) ? ask_secret(prompt) : ask(prompt);
    if (raw.empty()) continue;
    Json value;
    try {
      value = checked_leaf_value(leaf, raw);
    } catch (const std::invalid_argument& e) {
      print(std::string("[ERROR] 值无效: ") + utils::failure_words(e), Colour::kRed);
      continue;
    }
    change_leaf(leaf.first, std::move(value));
  }
}

}  // namespace

std::vector<std::string> _shared_setting_sections(const Json& doc) {
  std::vector<std::string> labels;
  for (const EditorSection& s : sections_of(doc)) labels.push_back(s.label);
  return labels;
}

std::vector<SharedSettingLeaf> _flatten_shared_settings(const Json& value, const std::vector<std::string>& path) {
  std::vector<SharedSettingLeaf> out;
  if (!value.is_object()) {
    out.push_back({path, value});
    return out;
  }
  for (const std::string& key : sorted_keys(value)) {
    std::vector<std::string> child = path;
    child.push_back(key);
    for (auto& leaf : _flatten_shared_settings(value[key], child)) out.push_back(std::move(leaf));
  }
  return out;
}

bool _shared_setting_is_sensitive(const std::vector<std::string>& path) {
  const std::string lower = utils::ascii_lower(dotted(path));
  for (const char* word : {"password", "api_key", "cookie", "sessdata", "bili_jct", "access_token"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string _shared_setting_display(const std::vector<std::string>& path, const Json& value) {
  const bool empty = value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
                     (value.is_number() && value.get<double>() == 0) || (value.is_string() && value.get<std::string>().empty()) ||
                     ((value.is_array() || value.is_object()) && value.empty());
  if (_shared_setting_is_sensitive(path) && !empty) return "<已设置，已隐藏>";
  const std::string text = value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  if (utils::cp_len(text) <= 96) return text;
  return utils::cp_substr(text, 0, 93) + "...";
}

Json _parse_shared_setting_value(const std::string& raw, const Json& current) {
  const std::string text(utils::strip(raw));
  if (current.is_boolean()) {
    const std::string lower = utils::to_lower(text);
    if (lower == "true" || lower == "1" || lower == "yes" || lower == "y" || lower == "是") return true;
    if (lower == "false" || lower == "0" || lower == "no" || lower == "n" || lower == "否") return false;
    throw std::invalid_argument("布尔值请输入 true/false 或 是/否");
  }
  if (current.is_number() || current.is_array() || current.is_object()) {
    Json parsed;
    try {
      parsed = Json::parse(text);
    } catch (const Json::parse_error& e) {
      throw std::invalid_argument(e.what());
    } catch (const Json::out_of_range&) {
      throw std::invalid_argument(kOutOfRange);  // beyond what a double holds, such as 1e400
    }
    if (current.is_number()) {
      if (!parsed.is_number()) throw std::invalid_argument("请输入数值");
      return current.is_number_integer() ? editor_whole_number(text) : Json(parsed.get<double>());
    }
    if (current.is_array() != parsed.is_array() || current.is_object() != parsed.is_object()) {
      throw std::invalid_argument("数据类型不匹配，请使用 JSON");
    }
    return parsed;
  }
  return text;
}

void show_shared_settings_menu() {
  while (true) {
    reload_document();
    const std::vector<EditorSection> sections = sections_of(config());
    print();
    print("━━━ 全部设置（与网页端实时共用 config.json）━━━", Colour::kCyan);
    for (std::size_t i = 0; i < sections.size(); ++i) print("  " + numbered(i + 1) + ". " + sections[i].label);
    print("   0. 返回主菜单");
    const std::string choice = ask("选择分区: ", Colour::kCyan);
    if (choice == "0") return;
    const bool number = !choice.empty() && choice.size() < 10 &&
                        std::all_of(choice.begin(), choice.end(), [](char c) { return c >= '0' && c <= '9'; });
    const std::size_t index = number ? std::stoul(choice) : 0;
    if (index < 1 || index > sections.size()) {
      print("[INFO] 无效分区", Colour::kYellow);
      continue;
    }
    leaf_list(sections[index - 1]);
  }
}

}  // namespace mirawen::cli
