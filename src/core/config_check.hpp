#pragma once
// The one check of settings values, shared by every front end that saves the settings file: web
// addresses, ports, the model name that a key needs, the numbers with a range (read exactly, whole
// numbers never through a double), the folders (never a root, never the home folder itself) and the
// texts that may not be empty.

#include "utils/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::core {

struct ConfigCheck {
  // A value that cannot work, with its field and what it accepts; the save is refused.
  std::vector<std::string> errors;
  // A value changed to fit its range, with the stored value and the range.
  std::vector<std::string> notes;
};

// Checks the values of `after` that differ from `before` (a value stored earlier is left as it
// is): a value that can be fitted into its range is fitted in `after` and noted, any other bad
// value is an error.
ConfigCheck check_config_values(Json& after, const Json& before);

// The range of the numeric setting `section.key`, for a front end that asks for it before saving;
// nothing for a setting without one.
struct SettingRange {
  bool whole;
  double min;
  double max;
};
std::optional<SettingRange> setting_range(std::string_view section, std::string_view key);

// Checks one number of a settings file of its own (a mode's) by the same rule: `value` becomes the
// number it holds (also one sent as text); one that is no number of the range's kind, or lies
// outside the range, adds an error naming `label` and `key`.
void check_setting_number(std::string_view label, std::string_view key, const SettingRange& range, Json& value,
                          ConfigCheck& out);

}  // namespace mirawen::core
