/*
 * Runs a loop that prints the current pair of bounds, reads one answer and hands it to a bound
 * question, a preset or the browse-mode question. The bounds live in the console's settings
 * document, are read one at a time through bound() and are written back as a pair by
 * save_interval(). Each change copies the document before storing, so that a failed save can be
 * taken back.
 */
#include "cli/menu_video_interval.hpp"

#include "cli/settings_question.hpp"
#include "cli/settings_state.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <string>

namespace mirawen::cli {
namespace {


// Anything stored that is not a number, such as text or null, gives the fallback, because get()
// would throw on it. A stored fraction loses its decimals: 2.7 is read as 2.
long long bound(const char* key, long long fallback) {
  const Json value = current("energy", key, fallback);
  return value.is_number() ? value.get<long long>() : fallback;
}

// Expects min <= max from the caller and does not check it. The copy has to be taken before the
// first store, or a failed save would bring back a half-changed pair.
void save_interval(long long min, long long max, const std::string& ok_line) {
  Json before = config();
  store("energy", "video_interval_min", min);
  store("energy", "video_interval_max", max);
  if (!save_console_settings(ok_line, "[ERROR] 视频间隔设置保存失败")) undo_console_change(std::move(before));
}

// Rows 1 and 2: one bound typed, the other pulled along when they would cross.
void set_bound(bool minimum) {
  long long min = bound("video_interval_min", 1);
  long long max = bound("video_interval_max", 5);
  // Fitted into the setting's range (this screen fits by design, and says so).
  NumberQuestion q = setting_question("energy", minimum ? "video_interval_min" : "video_interval_max");
  q.prompt = minimum ? "最小间隔秒数 (" + range_hint(q) + ", 当前: " + std::to_string(min) + "): "
                     : "最大间隔秒数 (" + range_hint(q) + ", 当前: " + std::to_string(max) + "): ";
  q.enter_keeps = false;
  q.clamp = true;
  const std::optional<Json> typed = ask_number(q);
  // Nothing has been stored at this point, so leaving needs no undo.
  if (!typed) return;
  const long long value = typed->get<long long>();
  if (minimum) {
    // With 1 and 5 stored, a typed minimum of 8 moves the maximum to 8 and saves 8 and 8. A typed
    // 5 equals the maximum and moves nothing.
    if (value > max) {
      print("[WARN] 最小值(" + std::to_string(value) + ")不能大于最大值(" + std::to_string(max) + ")，已自动调整最大值",
            Colour::kYellow);
      max = value;
    }
    save_interval(value, max, "[OK] 最小间隔已更新为 " + std::to_string(value) + " 秒");
  } else {
    // The mirror case: with 20 and 50 stored, a typed maximum of 10 pulls the minimum down to 10.
    if (value < min) {
      print("[WARN] 最大值(" + std::to_string(value) + ")不能小于最小值(" + std::to_string(min) + ")，已自动调整最小值",
            Colour::kYellow);
      min = value;
    }
    save_interval(min, value, "[OK] 最大间隔已更新为 " + std::to_string(value) + " 秒");
  }
}

void set_browse_mode() {
  Json before = config();
  print("1. 推荐流随机选择");
  print("2. AI 候选筛选（建议，默认：先给 AI 一批视频）");
  const std::string mode = ask("选择刷视频模式 (1/2, 当前: " + shown(current("video", "browse_mode", "candidate_review")) + "): ");
  if (mode == "1") {
    store("video", "browse_mode", "direct");
  } else if (mode == "2") {
    store("video", "browse_mode", "candidate_review");
    NumberQuestion q = setting_question("video", "candidate_pool_size");
    q.prompt = "候选视频数量 (" + range_hint(q) + ", 回车=保持 " + shown(current("video", "candidate_pool_size", 20)) + "): ";
    q.clamp = true;
    // Asked here and not through ask_number, so that Enter can keep the pool size and still go on
    // to save the mode.
    const std::string size = ask(q.prompt);
    if (!size.empty()) {
      const std::optional<Json> typed = read_number(q, size);
      if (!typed) return;
      store("video", "candidate_pool_size", *typed);
    }
  } else {
    return;
  }
  if (!save_console_settings("[OK] 刷视频模式已保存", "[ERROR] 刷视频模式保存失败")) undo_console_change(std::move(before));
}

struct Preset {
  const char* choice;
  long long min, max;
};
// The menu text is written out by hand, so a change here needs the same change in
// print_interval_menu. Each row must keep min <= max.
constexpr std::array<Preset, 4> kPresets = {{{"3", 60, 120}, {"4", 20, 50}, {"5", 5, 15}, {"6", 1, 3}}};

void print_interval_menu() {
  const long long min = bound("video_interval_min", 1);
  const long long max = bound("video_interval_max", 5);
  print_title("⏱️ 视频间隔设置");
  print("当前设置:");
  print("  • 最小间隔: " + std::to_string(min) + " 秒");
  print("  • 最大间隔: " + std::to_string(max) + " 秒");
  print("  • 实际间隔在 [" + std::to_string(min) + ", " + std::to_string(max) + "] 之间随机");
  print();
  print("请选择操作:");
  print("  1. 设置最小间隔 (秒)");
  print("  2. 设置最大间隔 (秒)");
  print("  3. 快速预设: 慢速 (60-120秒, 模拟真人)");
  print("  4. 快速预设: 中速 (20-50秒)");
  print("  5. 快速预设: 快速 (5-15秒, 激进)");
  print("  6. 快速预设: 极速 (1-3秒, 刷屏)");
  print("   ★ 当前默认: 极速 (1-5秒)");
  print("  0. 返回主菜单");
}

}  // namespace

void _configure_video_interval_settings() {
  while (true) {
    print_interval_menu();
    const std::string choice = ask("请输入选项: ");
    if (choice == "0") return;
    if (choice == "1" || choice == "2") {
      set_bound(choice == "1");
    } else if (choice == "7") {
      set_browse_mode();
    } else if (auto preset = std::find_if(kPresets.begin(), kPresets.end(), [&](const Preset& p) { return choice == p.choice; });
               preset != kPresets.end()) {
      // Presets skip the crossing check of set_bound, since each table row is already in order.
      save_interval(preset->min, preset->max,
                    "[OK] 视频间隔已更新为 " + std::to_string(preset->min) + "-" + std::to_string(preset->max) + " 秒");
    } else {
      print("[ERROR] 无效选项", Colour::kRed);
    }
  }
}

}  // namespace mirawen::cli
