#include "cli/menu_rows.hpp"

#include "cli/console_io.hpp"
#include "cli/settings_state.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::cli {

std::string number_text(double value) { return Json(value).dump(); }

bool save_menu_settings(std::string_view ok_line) {
  if (!ok_line.empty()) return save_console_settings(ok_line, kSettingsNotSaved);
  // The switches that confirm nothing: the same save, silent when it succeeds.
  Json& doc = config();
  if (!save_config(doc)) {
    print(kSettingsNotSaved, Colour::kRed);
    return false;
  }
  _reload_all_globals(doc);
  return true;
}

}  // namespace mirawen::cli
