#pragma once
// The console's editor of every leaf of config.json, shared with the web panel: the file is loaded
// afresh before each section list and after each save, so the editor starts from what was saved
// last by any writer.

#include "utils/json.hpp"

#include <string>
#include <utility>
#include <vector>

namespace mirawen::cli {

void show_shared_settings_menu();

// One leaf: the keys from the top down to the value, and the value.
using SharedSettingLeaf = std::pair<std::vector<std::string>, Json>;

// The section labels of the list: "根级设置" first when a top-level value is no map, then every
// top-level map's key in sorted order.
std::vector<std::string> _shared_setting_sections(const Json& doc);
// The leaves under `value` (keys of every map in sorted order, depth first); a list is one leaf.
std::vector<SharedSettingLeaf> _flatten_shared_settings(const Json& value, const std::vector<std::string>& path = {});
// Whether the dotted path names a secret.
bool _shared_setting_is_sensitive(const std::vector<std::string>& path);
// The shown form of a value: hidden for a set secret, else compact JSON cut to 96 characters.
std::string _shared_setting_display(const std::vector<std::string>& path, const Json& value);
// The typed text as a value of the current value's kind; throws std::invalid_argument with the
// message to show.
Json _parse_shared_setting_value(const std::string& raw, const Json& current);

}  // namespace mirawen::cli
