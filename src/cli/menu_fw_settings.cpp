/*
 * Runs a menu loop over the `fw` section: the screen is drawn from the current values, one answer
 * is read, and the chosen row changes one key. Switch rows go through flip, text rows through
 * set_text and number rows through set_count, and these all end in store_and_save. That helper
 * copies the document, stores the value, saves, and restores the copy when the save fails. Keys
 * without a value are filled in before the loop, so the screen and the edits start from a
 * populated section.
 */
#include "cli/menu_fw_settings.hpp"

#include "cli/settings_question.hpp"
#include "cli/settings_state.hpp"
#include "core/config.hpp"
#include "utils/truthy.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace mirawen::cli {
namespace {

constexpr std::string_view kFwSaveFailed = "[ERROR] Feedwright 设置保存失败";

// The current value, or the default when the key has none. A key absent from the defaults falls
// back to null; the contains check is needed because operator[] on a const Json must not be given
// a missing key.
Json fw(const char* key) {
  const Json& defaults = core::DEFAULT_CONFIG()["fw"];
  return current("fw", key, defaults.contains(key) ? defaults[key] : Json());
}
bool fw_on(const char* key) { return utils::truthy(fw(key)); }
const char* tick(bool on) { return on ? "✅" : "❌"; }
// Names the action a row offers, not the state: a switch that is on gives "关闭", one that is off
// gives "开启".
const char* off_or_on(bool on) { return on ? "关闭" : "开启"; }

void print_fw_screen() {
  print();
  print("━━━ 👁️ Feedwright 推荐引擎集成 ━━━", Colour::kCyan);
  print("当前设置:");
  if (fw_on("enabled")) {
    print("  • 总开关: 启用", Colour::kGreen);
  } else {
    print("  • 总开关: 停用", Colour::kRed);
  }
  print("  • 服务地址: " + shown(fw("base_url")));
  if (fw_on("auto_launch")) {
    print("  • 自动拉起: 是", Colour::kGreen);
  } else {
    print("  • 自动拉起: 否", Colour::kRed);
  }
  print("  • 启动命令: " + shown(fw("launch_command")));
  const std::string cwd = shown(fw("launch_cwd"));
  // An empty directory is a valid setting and is shown as "(默认)".
  print("  • FW项目目录: " + (cwd.empty() ? std::string("(默认)") : cwd));
  print("  • 推荐数量: " + shown(fw("recommendation_fetch_limit")) + "条");
  print(std::string("  • 反馈回传: ") + tick(fw_on("feedback_enabled")));
  print(std::string("  • 事件回传: ") + tick(fw_on("event_report_enabled")));
  print(std::string("  • 探索模式: ") + (fw_on("explore_mode_fallback") ? "✅ 自动" : "❌ 仅精准模式"));
  print(std::string("  • 效能审计: ") + tick(fw_on("audit_enabled")));
  print(std::string("  • AB对比测试: ") + tick(fw_on("ab_test_enabled")));
  print("  • 好奇心关键词有效期: " + shown(fw("curiosity_keyword_ttl_hours")) + "小时");
  print("  • AB对比窗口: " + shown(fw("ab_window_size")) + "条");
  print();
  print("说明:");
  print("  Feedwright 是一个本地推荐引擎，帮助从B站海量视频中筛选你感兴趣的内容。");
  print("  启用后，机器人不再用B站原始推荐流，而是从FW获取更精准的推荐。");
  print("  有画像时走精准模式，没画像时自动走探索模式。");
  print();
  print(std::string("  1. 🔁 ") + off_or_on(fw_on("enabled")) + "集成");
  print("  2. [NET] 修改服务地址");
  print(std::string("  3. ⚡ ") + off_or_on(fw_on("auto_launch")) + "自动拉起");
  print("  4. 📝 修改启动命令");
  print("  5. 📂 修改FW项目目录");
  print("  6. 🔢 修改推荐数量 (1-50)");
  print(std::string("  7. ") + off_or_on(fw_on("explore_mode_fallback")) + "探索模式自动切换");
  print(std::string("  8. 📊 ") + off_or_on(fw_on("audit_enabled")) + "效能审计");
  print(std::string("  9. ⚖️ ") + off_or_on(fw_on("ab_test_enabled")) + "AB对比测试");
  print("  A. 🕐 好奇心关键词有效期 (" + shown(fw("curiosity_keyword_ttl_hours")) + "h)");
  print("  0. ↩️  返回上级");
}

// Stores one value and saves; a failed save puts the document back.
void store_and_save(const char* key, Json value, const std::string& ok_line) {
  // The copy has to be taken before the store, otherwise the undo would restore the value that
  // could not be saved.
  Json before = config();
  store("fw", key, std::move(value));
  if (!save_settings(ok_line, kFwSaveFailed)) undo_console_change(std::move(before));
}

// Flips a switch and saves; the line names the new state.
void flip(const char* key, const std::string& on_line, const std::string& off_line) {
  // The old value is read by truthiness but a real boolean is written, so a value of another type
  // becomes a boolean at the first flip.
  const bool on = !fw_on(key);
  store_and_save(key, on, on ? on_line : off_line);
}

// An empty answer leaves the setting alone and saves nothing. The directory row does not use this
// helper because there an empty answer is a value of its own.
void set_text(const char* prompt, const char* key, const std::string& ok_prefix) {
  const std::string answer = ask(prompt);
  if (answer.empty()) return;
  store_and_save(key, answer, ok_prefix + answer);
}

// Rows 6 and A: a whole number fitted into the setting's range (and said; "{range}" in the prompt
// stands for it).
void set_count(std::string_view prompt, const char* key, const std::string& ok_prefix, const std::string& unit) {
  NumberQuestion q = setting_question("fw", key);
  q.prompt = with_range(prompt, q);
  q.enter_keeps = false;
  q.clamp = true;
  // Without a number nothing is stored or saved. The confirmation shows the value as it came back
  // from the question, after any fitting into the range.
  if (auto value = ask_number(q)) store_and_save(key, *value, ok_prefix + shown(*value) + unit);
}

}  // namespace

void configure_fw_settings() {
  // Missing keys (or the whole section) get their defaults; the first change writes them.
  for (const auto& [key, value] : core::DEFAULT_CONFIG()["fw"].items()) {
    // This key is never filled in here, so a document without it stays without it.
    if (key == "explore_pools") continue;
    // A key that reads as null counts as missing. The filling happens before store_and_save takes
    // its first copy, so undoing a failed change keeps these defaults in memory.
    if (current("fw", key, nullptr).is_null()) store("fw", key, value);
  }
  while (true) {
    print_fw_screen();
    std::string choice = ask("请输入选项 (0-9,A): ");
    // "A" is the one lettered row, so this is the only answer that needs its case evened out.
    if (choice == "a") choice = "A";
    if (choice == "0") return;
    if (choice == "1") {
      flip("enabled", "[OK] Feedwright 集成已启用", "[OK] Feedwright 集成已停用");
    } else if (choice == "2") {
      set_text("输入服务地址 (默认 http://127.0.0.1:8420): ", "base_url", "[OK] 地址已更新: ");
    } else if (choice == "3") {
      flip("auto_launch", "[OK] 自动拉起已开启", "[OK] 自动拉起已关闭");
    } else if (choice == "4") {
      set_text("输入启动命令 (默认 feedwright serve): ", "launch_command", "[OK] 启动命令已更新: ");
    } else if (choice == "5") {
      const std::string folder = ask("输入FW项目目录 (绝对路径或相对路径): ");
      // Stored even when empty, which clears the directory; the confirmation then says "(默认)", as
      // the screen does.
      store_and_save("launch_cwd", folder, "[OK] 目录已更新: " + (folder.empty() ? std::string("(默认)") : folder));
    } else if (choice == "6") {
      set_count("输入推荐数量 ({range}): ", "recommendation_fetch_limit", "[OK] 推荐数量已更新: ", "");
    } else if (choice == "7") {
      flip("explore_mode_fallback", "[OK] 探索模式: 自动切换", "[OK] 探索模式: 仅精准模式");
    } else if (choice == "8") {
      flip("audit_enabled", "[OK] 效能审计已开启（每小时输出FW推荐质量报告）", "[OK] 效能审计已关闭（每小时输出FW推荐质量报告）");
    } else if (choice == "9") {
      flip("ab_test_enabled", "[OK] AB对比测试已开启（对比FW vs 原生B站推荐质量）",
           "[OK] AB对比测试已关闭（对比FW vs 原生B站推荐质量）");
    } else if (choice == "A") {
      set_count("输入好奇心关键词有效期小时数 ({range}): ", "curiosity_keyword_ttl_hours", "[OK] 有效期已更新: ", "小时");
    } else {
      print("[ERROR] 无效选项", Colour::kRed);
    }
  }
}

}  // namespace mirawen::cli
