/*
 * Asks for one number, stores it in the settings document in memory and saves, putting back the
 * copy taken beforehand when the save fails.
 */
#include "cli/menu_energy_settings.hpp"

#include "cli/settings_question.hpp"
#include "cli/settings_state.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::cli {

void configure_energy_params() {
  print("精力系统参数配置", Colour::kCyan);
  print("当前精力最大值: " + shown(setting("MAX_ENERGY")));
  NumberQuestion q = setting_question("interaction", "max_energy");
  q.prompt = with_range("请输入新的精力最大值 ({range}, 直接回车保持原样): ", q);
  Json before = config();
  std::string done;
  if (auto value = ask_number(q)) {
    store("interaction", "max_energy", *value);
    done = "[OK] 精力最大值已更新为 " + shown(*value) + "!";
  }
  // The save runs after an unanswered question too, with `done` still empty.
  if (!save_settings(done, "[ERROR] 精力设置保存失败")) undo_console_change(std::move(before));
}

}  // namespace mirawen::cli
