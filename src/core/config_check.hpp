#pragma once
// The one check of settings values, shared by every front end that saves the settings file: web
// addresses, ports, the model name that a key needs, the numbers with a range (read exactly, whole
// numbers never through a double), the folders (never a root, never the home folder itself) and the
// texts that may not be empty.
//
// The range table covers every number of the settings file and of the settings files the modes keep
// of their own (`monitor`, `standby`, `interest_engine.settings...`): every front end asks, checks
// and shows a number's range from it.

#include "utils/json.hpp"

#include <optional>
#include <span>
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

// The range of the numeric setting `section.key` (`section` may name a nested object with dots, as
// "private_message.agent"); nothing for a setting without one.
struct SettingRange {
  bool whole;
  double min;
  double max;
  std::string_view label;  // the field as the user knows it
};
std::optional<SettingRange> setting_range(std::string_view section, std::string_view key);

// A smallest and a largest that the agent draws a value between (`section.low` ≤ `section.high`):
// a save that leaves the smallest above the largest is refused, whichever of the two it changed.
struct SettingPair {
  std::string_view section;
  std::string_view low;
  std::string_view high;
};
std::span<const SettingPair> setting_pairs();

// "min–max" of a range, as every message shows it.
std::string range_text(const SettingRange& range);

// Every row of the table as {"section.key": {"label", "whole", "min", "max"}}, for the panel page,
// which takes its fields' limits from it.
Json setting_ranges_json();

// How a front end treats a number outside the range.
enum class OutsideRange { kAsTheTableSays, kRefuse, kFit };

// Checks one value of the setting `section.key` by the table's row (which must exist): `value`
// becomes the number it holds (also one typed as text); an empty value, one that is no number of the
// row's kind, or one outside the range adds an error naming the field and the range, unless
// `outside` fits it (then it is fitted and noted with the stored value). True when `value` may be
// stored.
[[nodiscard]] bool check_setting_number(std::string_view section, std::string_view key, Json& value, ConfigCheck& out,
                                        OutsideRange outside = OutsideRange::kAsTheTableSays);

// A restored setting that the range table refuses, put in range: the field as the user knows it
// ("最大精力值（interaction.max_energy）"), the value the backup holds and the value restored, as texts.
struct FittedSetting {
  enum class How { kNearest, kDefault, kRemoved, kRaisedToSmallest } how = How::kNearest;
  std::string field;
  std::string given;
  std::string restored;  // empty when removed
  std::string range;     // "1–1000"; raised to the smallest: that smallest's label
};
// How a restore tells it: "最大精力值（interaction.max_energy）：备份中为 5000，已恢复为 1000（允许范围 1–1000）".
std::string fitted_setting_text(const FittedSetting& fitted);

// Fits, in `after`, every number that differs from `before` and that check_config_values refuses for
// its range or its kind, so that settings saved before today's table (a backup, which nobody can
// edit) restore. A number takes the nearest value in range: the nearest bound, and in a whole-number
// field the nearest whole number (a text of a number beyond a double, such as "1e400", the bound on
// its side). A value that holds no number (a text, an empty value) takes its
// default in `defaults`, or is removed when there is none, so the program takes its own. A largest
// left below its smallest (setting_pairs) is then raised to it. Returns what it fitted, in table
// order, the pairs last.
std::vector<FittedSetting> fit_into_ranges(Json& after, const Json& before, const Json& defaults);

}  // namespace mirawen::core
