/*
 * Shows and changes the `dry_goods` settings of the console's document. Missing keys are first
 * filled from a table of defaults; then a loop prints the current values and applies one choice
 * per round. A change goes into the document before it is saved, and a failed save puts back the
 * copy taken at the start of that round.
 */
#include "cli/menu_dry_goods.hpp"

#include "cli/settings_question.hpp"
#include "cli/settings_state.hpp"
#include "core/user_data.hpp"
#include "utils/truthy.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::cli {
namespace {

constexpr std::string_view kSaveFailed = "[ERROR] 干货归档设置保存失败";

// Static, so the reference stays valid after the call; the loop over its items reads the table
// through it.
const Json& defaults() {
  static const Json table = {{"enabled", false}, {"min_score", 7.5}, {"folder_name", "highlights"}};
  return table;
}

void print_dry_goods_menu() {
  const bool enabled = utils::truthy(current("dry_goods", "enabled", false));
  print_title("[GOLD] 干货归档设置");
  print("当前:");
  if (enabled) {
    print("  • 状态: ✓ Enabled", Colour::kGreen);
  } else {
    print("  • 状态: 💤 Disabled", Colour::kYellow);
  }
  print("  • 最低评分: >= " + shown(current("dry_goods", "min_score", 7.5)));
  print("  • 归档目录: " + core::HIGHLIGHTS_DIR().string());
  print();
  print("说明:");
  print("  AI评分 >= 阈值的视频会自动复制到 highlights/ 目录，方便快速访问优质内容。");
  print("  不影响常规知识库归档。");
  print();
  print("请选择:");
  print(std::string("  1. 🔄 切换 (") + (enabled ? "关闭" : "开启") + ")");
  print("  2. ⚙️  修改最低评分门槛");
  print("  0. ↩️  返回主菜单");
}

}  // namespace

void _configure_dry_goods_settings() {
  for (const auto& [key, value] : defaults().items()) {
    // Values already set are kept. Nothing is saved here, so leaving at once with 0 writes no
    // defaults.
    if (current("dry_goods", key, nullptr).is_null()) store("dry_goods", key, value);
  }
  while (true) {
    print_dry_goods_menu();
    const std::string choice = ask("Enter option (0-2): ");
    if (choice == "0") return;
    // Taken before any store, because undoing needs the document as it was before the change.
    Json before = config();
    if (choice == "1") {
      const bool enabled = !utils::truthy(current("dry_goods", "enabled", false));
      store("dry_goods", "enabled", enabled);
      if (!save_settings(std::string("[OK] 干货归档已") + (enabled ? "开启" : "关闭"), kSaveFailed)) {
        undo_console_change(std::move(before));
      }
    } else if (choice == "2") {
      NumberQuestion q = setting_question("dry_goods", "min_score");
      q.prompt = "最低评分门槛 (" + range_hint(q) + ", 当前 " + shown(current("dry_goods", "min_score", 7.5)) + "): ";
      q.clamp = true;
      // Without an accepted number nothing is stored, so there is nothing to save or undo.
      if (auto value = ask_number(q)) {
        store("dry_goods", "min_score", *value);
        if (!save_settings("[OK] Min score updated to >= " + shown(*value), kSaveFailed)) {
          undo_console_change(std::move(before));
        }
      }
    } else {
      print("[ERROR] Invalid option", Colour::kRed);
    }
  }
}

}  // namespace mirawen::cli
