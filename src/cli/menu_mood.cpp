/*
 * Lets the user switch between a random and a custom mood, or neither. Each round shows the
 * settings, act changes them and returns the line to report, and save_menu_settings decides
 * whether the change stays. The screen and the toggles read their values through the same small
 * helpers, so a choice starts from the current state.
 */
#include "cli/menu_mood.hpp"

#include "cli/console_io.hpp"
#include "cli/menu_kit.hpp"
#include "cli/menu_rows.hpp"
#include "cli/settings_state.hpp"
#include "core/user_data.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/truthy.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace mirawen::cli {
namespace {

bool random_on() { return utils::truthy(current("mood", "random_enabled", Json(false))); }
bool custom_on() { return utils::truthy(current("mood", "custom_enabled", Json(false))); }
std::string custom_text() { return shown(current("mood", "custom_mood", Json(""))); }
Json interval() { return current("mood", "random_interval_minutes", Json(5)); }

void show_mood() {
  print_box({"😊 AI心情管理设置"}, Colour::kCyan);
  print("当前心情模式:");
  print(std::string("  • 随机心情: ") + (random_on() ? "🤖 随机心情 (已开启)" : "🤖 随机心情 (已关闭)"));
  std::string custom = "✏️  自定义心情 (已关闭)";
  // A custom mood that is on but has no text yet shows as switched on, without empty brackets.
  if (custom_on()) custom = custom_text().empty() ? "✏️  自定义心情 (已开启)" : "✏️  自定义心情 (" + custom_text() + ")";
  print("  • 自定义心情: " + custom);
  print("  • 随机间隔: " + shown(interval()) + " 分钟");
  print("请选择操作:");
  print(std::string("  1. ") + (random_on() ? "关闭" : "开启") + "随机心情");
  print("  2. 设置随机间隔 (分钟)");
  print(std::string("  3. ") + (custom_on() ? "关闭" : "开启") + "自定义心情");
  print("  4. 设置自定义心情文字");
  print("  5. 重置为默认 (关闭随机+自定义)");
  print("  0. 返回主菜单");
}

// The two modes exclude each other: custom on means random off, and custom off means no text.
void set_modes(bool random, bool custom) {
  // Nothing here refuses two true values; the callers keep the exclusion by never passing both.
  // What this does enforce is that the text goes when custom is off.
  store("mood", "random_enabled", random);
  store("mood", "custom_enabled", custom);
  if (!custom) store("mood", "custom_mood", "");
}

// One action's outcome: the line that reports it, shown only once the save stored it.
std::string act(const std::string& choice) {
  if (choice == "1") {
    const bool on = !random_on();
    // Turning random on ends the custom mood and erases its text; turning it off leaves custom as
    // it was.
    set_modes(on, on ? false : custom_on());
    return std::string("随机心情: ") + (on ? "已开启" : "已关闭");
  }
  if (choice == "2") {
    NumberQuestion q = setting_question("mood", "random_interval_minutes");
    q.prompt = "随机间隔分钟 (" + range_hint(q) + ", 当前: " + shown(interval()) + "): ";
    q.enter_keeps = false;
    q.clamp = true;
    const auto minutes = ask_number(q);
    // Without a number nothing is stored, and the empty line means there is no change to report.
    if (!minutes) return "";
    store("mood", "random_interval_minutes", *minutes);
    return "已更新: " + shown(*minutes) + " 分钟";
  }
  if (choice == "3") {
    const bool on = !custom_on();
    set_modes(on ? false : random_on(), on);
    return std::string("自定义心情: ") + (on ? "已开启" : "已关闭");
  }
  if (choice == "4") {
    const std::string current_text = custom_text();
    const std::string text =
        ask("请输入自定义心情文字 (当前: " + (current_text.empty() ? std::string("无") : current_text) +
            "，例: 开心/沮丧/慵懒/好奇): ");
    if (text.empty()) {
      print("未输入，保持原设置", Colour::kYellow);
      return "";
    }
    // Custom is switched on here as well, so entering a text takes effect without choice 3 and
    // ends the random mood.
    set_modes(false, true);
    store("mood", "custom_mood", text);
    return "自定义心情已设置: " + text;
  }
  // Reached by choice 5 alone, as the caller lets through nothing but "1" to "5". A new choice
  // needs its branch above this point, or it would reset everything.
  set_modes(false, false);
  std::error_code ec;
  // A state file that does not exist is no error for remove; other failures are logged and the
  // reset still counts.
  std::filesystem::remove(core::MOOD_STATE_FILE(), ec);
  if (ec) utils::log("非预期异常: " + utils::failure_words(ec), "WARN");
  return "已重置为默认心情模式";
}

}  // namespace

void show_mood_menu() {
  while (true) {
    show_mood();
    const std::string choice = ask("请输入选项: ");
    if (choice == "0") return;
    if (choice.size() != 1 || choice[0] < '1' || choice[0] > '5') {
      print("无效选项", Colour::kRed);
      continue;
    }
    // The copy must be taken before act, which changes the settings ahead of the save. If the save
    // fails, this copy is handed back to undo the change.
    Json before = config();
    const std::string line = act(choice);
    if (!save_menu_settings(line)) undo_console_change(std::move(before));
  }
}

}  // namespace mirawen::cli
