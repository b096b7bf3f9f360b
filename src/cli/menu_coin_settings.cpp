#include "cli/menu_coin_settings.hpp"

#include "cli/settings_question.hpp"
#include "cli/settings_state.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>

namespace mirawen::cli {
namespace {

// One coin limit: its key, default and question ("{range}": the setting's range).
struct CoinRow {
  const char* key;
  Json fallback;
  const char* prompt;
};

const std::array<CoinRow, 5> kRows = {{
    {"max_coins_daily", 2, "每日投币上限 (0=不限, {range}): "},
    {"coin_threshold", 8.0, "投币评分阈值 ({range}): "},
    {"prob_coin", 0.25, "投币概率 ({range}, 如0.25=25%): "},
    {"coin_cooldown_minutes", 0, "投币冷却时间 (分钟, 0=无冷却, {range}): "},
    {"coin_max_per_hour", 0, "每小时投币上限 (0=不限, {range}): "},
}};

Json value_of(const CoinRow& row) { return current("interaction", row.key, row.fallback); }

double number_or_zero(const Json& value) { return value.is_number() ? value.get<double>() : 0; }

// The integer part of the probability times 100, as the row shows it.
std::string probability_percent(const Json& probability) {
  return std::to_string(static_cast<long long>(number_or_zero(probability) * 100)) + "%";
}

// The row's text on the screen, or its success line for `value`.
std::string row_text(std::size_t index, const Json& value) {
  const double n = number_or_zero(value);
  switch (index) {
    case 0: return "每日投币上限: " + shown(value) + " 枚/天" + (n <= 0 ? " (不限)" : "");
    case 1: return "投币评分阈值: " + shown(value) + " 分 (视频≥此分才考虑投币)";
    case 2: return "投币概率检定: " + probability_percent(value) + " (随机数通过才投币)";
    case 3: return "投币冷却时间: " + shown(value) + " 分钟" + (n <= 0 ? " (无冷却)" : "");
    default: return "每小时投币上限: " + shown(value) + " 枚/小时" + (n <= 0 ? " (不限)" : "");
  }
}

std::string ok_line(std::size_t index, const Json& value) {
  switch (index) {
    case 0: return "[OK] 每日投币上限已更新为 " + shown(value) + " 枚/天";
    case 1: return "[OK] 投币阈值已更新为 " + shown(value) + " 分";
    case 2: return "[OK] 投币概率已更新为 " + probability_percent(value);
    case 3: return "[OK] 投币冷却时间已更新为 " + shown(value) + " 分钟";
    default: return "[OK] 每小时投币上限已更新为 " + shown(value) + " 枚";
  }
}

void print_menu() {
  print_title("🪙 投币限制设置");
  print("当前投币配置:");
  for (std::size_t i = 0; i < kRows.size(); ++i) print("  " + std::to_string(i + 1) + ". " + row_text(i, value_of(kRows[i])));
  print("  6. ✨ 恢复默认值");
  print("  0. ↩️ 返回上级菜单");
}

// Rows 1 to 5: the accepted value and the line to print once it is saved; nothing when refused.
std::optional<std::string> change_row(std::size_t index) {
  const CoinRow& row = kRows[index];
  NumberQuestion q = setting_question("interaction", row.key);
  q.prompt = with_range(row.prompt, q);
  q.enter_keeps = false;
  auto value = ask_number(q);
  if (!value) return std::nullopt;
  store("interaction", row.key, *value);
  return ok_line(index, *value);
}

}  // namespace

void show_coin_settings_menu() {
  while (true) {
    print_menu();
    const std::string choice = ask("请选择 (0-6): ");
    if (choice == "0") {
      _reload_all_globals(config());
      return;
    }
    Json before = config();
    std::string done;
    if (choice.size() == 1 && choice[0] >= '1' && choice[0] <= '5') {
      done = change_row(static_cast<std::size_t>(choice[0] - '1')).value_or("");
    } else if (choice == "6") {
      for (const CoinRow& row : kRows) {
        store("interaction", row.key, row.fallback);
      }
      done = "[OK] 投币配置已恢复默认值";
    } else {
      print("[INFO] 无效选项", Colour::kYellow);
    }
    // Every choice is saved, also a refused or invalid one; the success line waits for the save.
    if (!save_settings(done, "[ERROR] 投币配置保存失败")) undo_console_change(std::move(before));
  }
}

}  // namespace mirawen::cli
