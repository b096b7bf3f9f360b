/*
 * Leads the user through one fixed series of questions about how videos are fetched, filtered and
 * sampled. An accepted answer goes into the console's in-memory document at once, and a single
 * save at the end covers the whole pass. ask_choice handles settings with a fixed set of words and
 * ask_whole handles most numbers; both leave the setting alone when they get no usable answer.
 * Later questions read the document again, so they can depend on earlier answers, as the note-grid
 * questions do.
 */
#include "cli/menu_video_settings.hpp"

#include "cli/settings_question.hpp"
#include "cli/settings_state.hpp"
#include "core/user_data.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <string_view>
#include <tuple>

namespace mirawen::cli {
namespace {

// Compares exactly, case included, so the value has to be in lower case before it gets here;
// ask_choice sees to that through lower_answer.
bool one_of(std::string_view value, std::initializer_list<std::string_view> choices) {
  return std::find(choices.begin(), choices.end(), value) != choices.end();
}

// Lets "Y" count as "y" and "1080P" as "1080p". Not for free text or paths, whose case has to
// survive.
std::string lower_answer(std::string_view prompt) { return utils::ascii_lower(ask(prompt)); }

// The question for `section.key` in this dialogue ("{range}" in the prompt stands for its range).
NumberQuestion whole_question(std::string_view prompt, std::string_view section, std::string_view key) {
  NumberQuestion q = setting_question(section, key);
  q.prompt = with_range(prompt, q);
  return q;
}

// For display only: an empty setting is shown as the video_cache folder under the data directory,
// while the stored value stays empty.
std::string download_dir_text() {
  const std::string dir = shown(current("video", "download_dir", ""));
  return dir.empty() ? (core::DATA_DIR() / "video_cache").string() : dir;
}

// The second argument of current() is what the screen shows when the key is missing. The questions
// below repeat these fallbacks in their prompts, so a changed default has to be changed in both
// places. Note that frame_count exists in two sections, video (12) and vision (8), as two separate
// settings.
void print_current_values() {
  const bool cover = utils::truthy(current("vision", "cover_enabled", true));
  const bool smart = utils::truthy(current("vision", "smart_frame_enabled", false));
  print("视频下载/抽帧设置", Colour::kCyan);
  print("当前理解模式: " + shown(current("video", "mode", "smart")) + " (subtitle/frames/hybrid/smart)");
  print("当前视频过滤: " + shown(current("video", "filter_mode", "cover_and_title")) +
        " (watch_all=全看/cover_and_title=封面+标题判断)");
  print(std::string("当前封面分析: ") + (cover ? "[OK] 开启" : "⏸️ 已关闭(刷视频更快)"));
  print("当前下载时长上限: " + shown(current("video", "max_duration_seconds", 900)) + " 秒");
  print("当前固定抽帧数量: " + shown(current("video", "frame_count", 12)) + " 张");
  print("当前视觉抽帧数量: " + shown(current("vision", "frame_count", 8)) + " 张");
  print("当前下载画质: " + shown(current("video", "quality", "best")) + " (best=自动最高/1080p/720p/480p/360p)");
  print("当前智能下载阈值: " + shown(current("video", "download_interest_threshold", 7.0)));
  print("当前下载路径: " + download_dir_text());
  print("[SMART_FRAME] AI智能抽帧:");
  print(std::string("  • 智能抽帧开关: ") + (smart ? "[OK] 开启" : "⏸️ 关闭") + " (AI自行决定是否抽帧+数量)");
  print("  • 最小抽帧数: " + shown(current("vision", "smart_frame_min", 10)));
  print("  • 最大抽帧数: " + shown(current("vision", "smart_frame_max", 60)));
}

void ask_cover() {
  const bool on = utils::truthy(current("vision", "cover_enabled", true));
  const std::string answer =
      lower_answer(std::string("是否开启封面分析？(y/n, 当前: ") + (on ? "开启" : "关闭(刷视频更快)") + ", 回车保持): ");
  // Only y and n change the switch, which is stored as a boolean. Enter keeps it silently; other
  // input keeps it with a warning.
  if (answer == "y" || answer == "n") {
    store("vision", "cover_enabled", answer == "y");
    print(std::string("[OK] 封面分析已") + (answer == "y" ? "开启" : "关闭(刷视频更快)"), Colour::kGreen);
  } else if (!answer.empty()) {
    print("[WARN] 输入无效，已保持原样", Colour::kYellow);
  }
}

// A text question whose answer must be one of `choices`.
void ask_choice(std::string_view prompt, std::string_view section, std::string_view key,
                std::initializer_list<std::string_view> choices, std::string_view ok_prefix, std::string_view refusal) {
  // The lower-case form is what gets compared and stored, so typing "1080P" stores "1080p". Every
  // entry in `choices` must itself be lower case, or it could never match.
  const std::string answer = lower_answer(prompt);
  if (answer.empty()) return;
  if (one_of(answer, choices)) {
    store(section, key, answer);
    print(std::string(ok_prefix) + answer, Colour::kGreen);
  } else {
    print(refusal, Colour::kYellow);
  }
}

// The range comes from `q` while the value goes to `section` and `key`, so callers must build the
// question for that same setting. Otherwise one setting would be checked against another's range.
void ask_whole(const NumberQuestion& q, std::string_view section, std::string_view key, std::string_view ok_prefix,
               std::string_view ok_suffix = "") {
  if (auto value = ask_number(q)) {
    store(section, key, *value);
    print(std::string(ok_prefix) + shown(*value) + std::string(ok_suffix), Colour::kGreen);
  }
}

void ask_smart_frames() {
  print("--- AI智能抽帧设置 ---", Colour::kCyan);
  const bool on = utils::truthy(current("vision", "smart_frame_enabled", false));
  const std::string answer =
      lower_answer(std::string("是否开启AI智能抽帧？(y/n, 当前: ") + (on ? "开启" : "关闭") + ", 回车保持): ");
  if (answer == "y" || answer == "n") {
    store("vision", "smart_frame_enabled", answer == "y");
    print(std::string("[OK] AI智能抽帧已") + (answer == "y" ? "开启" : "关闭"), Colour::kGreen);
  }
  // The two bounds are not compared with each other: the brain orders them when it uses them.
  for (auto [key, label, fallback] : {std::tuple{"smart_frame_min", "最小抽帧数", 10}, std::tuple{"smart_frame_max", "最大抽帧数", 60}}) {
    // Both bounds are asked even when the switch is off. The prompt still holds "{range}" when it
    // is joined together here; whole_question replaces it once it knows the limits of this key.
    ask_whole(whole_question(std::string("请输入") + label + " ({range}, 当前: " + shown(current("vision", key, fallback)) +
                                 ", 回车保持): ",
                             "vision", key),
              "vision", key, std::string("[OK] ") + label + "已更新为 ");
  }
  // This is vision.frame_count, not the video.frame_count asked earlier in the same pass.
  ask_whole(whole_question("请输入视觉兜底抽帧数 (智能抽帧关闭时使用, {range}, 当前: " + shown(current("vision", "frame_count", 8)) +
                               ", 回车保持): ",
                           "vision", "frame_count"),
            "vision", "frame_count", "[OK] 视觉兜底抽帧数已更新为 ");
}

void ask_threshold() {
  NumberQuestion q = setting_question("video", "download_interest_threshold");
  // with_range takes the limits out of `q`, so setting_question has to fill `q` before the prompt
  // can be made.
  q.prompt = with_range("请输入智能下载阈值 ({range}, 回车保持): ", q);
  if (auto value = ask_number(q)) {
    store("video", "download_interest_threshold", *value);
    print("[OK] 智能下载阈值已更新为 " + shown(*value), Colour::kGreen);
  }
}

void ask_download_dir() {
  // Read with ask and not lower_answer, because folder names can be case-sensitive. The folder is
  // neither created nor checked for existence here.
  const std::string path = without_quotes(ask("请输入新下载路径 (回车保持，留空继续用当前路径): "));
  if (path.empty()) return;
  store("video", "download_dir", path);
  print("[OK] 视频下载路径已更新: " + path, Colour::kGreen);
}

void ask_visual_note_grid() {
  print("--- 图文学习笔记抽帧设置 ---", Colour::kCyan);
  struct Row {
    const char* key;
    const char* label;
    int fallback;
  };
  // The order of the rows is the order of the questions. The fallback only fills the "current"
  // part of the prompt when the key is missing; it is not stored by pressing Enter.
  static constexpr std::array<Row, 4> rows = {{{"visual_note_frame_interval", "抽帧间隔(秒)", 6},
                                               {"visual_note_max_frames", "最多抽帧数", 240},
                                               {"visual_note_grid_cols", "网格列数", 3},
                                               {"visual_note_grid_rows", "网格行数", 3}}};
  for (const Row& row : rows) {
    const NumberQuestion q = whole_question(std::string(row.label) + " ({range}, 当前: " + shown(current("video", row.key, row.fallback)) +
                                                ", 回车保持): ",
                                            "video", row.key);
    ask_whole(q, "video", row.key, std::string("[OK] ") + row.label + "已更新为 ");
  }
}

void ask_custom_prompt() {
  const std::string stored = shown(current("video", "custom_video_prompt", ""));
  // Read with ask so that the user's wording keeps its capitals.
  const std::string answer =
      ask("自定义视频笔记提示词 (当前: " + (stored.empty() ? std::string("无") : stored) + ", 回车保持, 留空清空): ");
  if (!answer.empty()) {
    store("video", "custom_video_prompt", answer);
    print("[OK] 自定义提示词已更新", Colour::kGreen);
  } else if (stored.empty()) {
    store("video", "custom_video_prompt", "");
    print("[OK] 自定义提示词已清空", Colour::kGreen);
  }
}

}  // namespace

void configure_video_settings() {
  // Must come before the first question, because each question stores its answer at once. A later
  // copy would already hold some of the new answers and could not undo them.
  Json before = config();
  print_current_values();
  ask_cover();
  ask_choice("请输入理解模式 (subtitle/frames/hybrid/smart, 回车保持): ", "video", "mode",
             {"subtitle", "frames", "hybrid", "smart"}, "[OK] 理解模式已更新为 ", "[WARN] 模式无效，已保持原样");
  ask_choice("请输入视频过滤模式 (watch_all/cover_and_title, 回车保持): ", "video", "filter_mode",
             {"watch_all", "cover_and_title"}, "[OK] 视频过滤模式已更新为 ",
             "[WARN] 过滤模式无效 (仅支持 watch_all / cover_and_title)，已保持原样");
  ask_whole(whole_question("请输入最大下载时长秒数 ({range}, 回车保持): ", "video", "max_duration_seconds"),
            "video", "max_duration_seconds", "[OK] 下载时长上限已更新为 ", " 秒");
  ask_whole(whole_question("请输入固定抽帧数量 ({range}, 回车保持): ", "video", "frame_count"),
            "video", "frame_count", "[OK] 抽帧数量已更新为 ", " 张");
  ask_choice("请输入下载画质 (best=自动最高/1080p/720p/480p/360p, 当前: " + shown(current("video", "quality", "best")) +
                 ", 回车保持): ",
             "video", "quality", {"best", "1080p", "720p", "480p", "360p"}, "[OK] 下载画质已更新为 ",
             "[WARN] 画质无效 (仅支持 best/1080p/720p/480p/360p)，已保持原样");
  ask_smart_frames();
  ask_threshold();
  ask_download_dir();
  ask_choice("图文笔记模式 (visual_note=图文+目录 / classic=经典仅理解, 当前: " +
                 shown(current("video", "frame_note_mode", "visual_note")) + ", 回车保持): ",
             "video", "frame_note_mode", {"visual_note", "classic"}, "[OK] 图文笔记模式已更新为 ",
             "[WARN] 仅支持 visual_note / classic，已保持原样");
  // Read again after the question above, so a mode chosen a moment ago counts. Pressing Enter on a
  // stored visual_note also leads to the grid questions, while classic skips all four.
  if (shown(current("video", "frame_note_mode", "visual_note")) == "visual_note") ask_visual_note_grid();
  ask_custom_prompt();
  // Runs even if every question was answered with Enter. On failure the whole pass is taken back,
  // including answers that already printed their own [OK] line, since those lines only speak of
  // the document in memory.
  if (!save_settings("[OK] 视频设置已保存", "[ERROR] 视频设置保存失败")) undo_console_change(std::move(before));
}

}  // namespace mirawen::cli
