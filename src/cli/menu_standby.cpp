/*
 * Draws the standby settings, reads one choice, carries it out and draws again until 0 is entered.
 * Display reads a copy of the settings held in the menu object, with defaults filling the keys it
 * lacks. Changes go through one store step, which applies a single edit to the settings as stored
 * at that moment and then takes the result as the new copy. A failed save therefore leaves the
 * screen at the old values. Restoring the defaults is the exception: it removes the stored
 * settings and loads them afresh.
 */
#include "cli/menu_standby.hpp"

#include "brain/standby.hpp"
#include "cli/console_io.hpp"
#include "cli/menu_kit.hpp"
#include "cli/settings_state.hpp"
#include "core/user_data.hpp"
#include "services/video_to_ppt.hpp"
#include "utils/outcome.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mirawen::cli {
namespace {

// The keys the menu adds to the stored settings where they lack them (shown from entry, written with
// every save), in the file's order. The ASR pair follows the main settings, so a standby without its
// own choice inherits them.
Json entry_defaults() {
  const Json& doc = config();
  // A missing or malformed `asr` section is treated as empty, which gives ASR off and "funasr".
  Json asr = doc.contains("asr") && doc["asr"].is_object() ? doc["asr"] : Json::object();
  const Json asr_enabled = asr.contains("enabled") ? asr["enabled"] : Json(false);
  const Json asr_backend = asr.contains("backend") ? asr["backend"] : Json("funasr");
  return Json{{"enabled", true},
              {"auto_reply", true},
              {"at_trigger_enabled", true},
              {"at_trigger_keywords", {"总结", "总结一下", "分析", "概括", "讲解", "归纳", "梳理"}},
              {"comment_check_interval", 60},
              {"max_replies_per_check", 3},
              {"reply_cooldown_seconds", 120},
              {"ppt_auto_generate", false},
              {"ppt_theme", "claude_slides"},
              {"video_trigger_enabled", true},
              {"custom_prompt", ""},
              {"asr_enabled", asr_enabled},
              {"asr_backend", asr_backend},
              {"vision_enabled", true},
              {"comment_mode", "real"},
              {"comment_fetch_enabled", true},
              {"summary_style", "structured"},
              {"summary_max_length", 500},
              {"monitor_own_videos_only", false},
              {"notification_mode", true}};
}

// Reads the main settings as they are now and falls back to the same "funasr" as entry_defaults(),
// so an inherited backend compares equal when the screen is drawn.
std::string main_asr_backend() {
  const Json& doc = config();
  if (doc.contains("asr") && doc["asr"].is_object() && doc["asr"].contains("backend")) {
    return shown(doc["asr"]["backend"]);
  }
  return "funasr";
}

// One visit of the menu. Each change is saved when it is made, as a change of its one key to the
// settings as stored then: a change saved elsewhere (in the panel) since the menu read them stays,
// and leaving has nothing left to write.
class StandbyMenu {
 public:
  // The counters are read once here, so the figures on screen stay the same for the whole visit.
  StandbyMenu() : defaults_(entry_defaults()), cfg_(brain::load_standby_config()), stats_(brain::load_stats()) {
    if (!stats_.is_object()) stats_ = Json::object();
  }

  void run() {
    for (;;) {
      draw();
      const std::string choice = ask("请输入选项 (0-17/V/S/R): ");
      if (choice == "0") return;
      act(choice);
    }
  }

 private:
  // The stored value, or the default the menu adds when the key is missing.
  Json value(const char* key) const {
    // The key is checked first because operator[] on a const JSON object must not be used with a
    // missing key.
    if (cfg_.contains(key)) return cfg_[key];
    return defaults_.contains(key) ? defaults_[key] : Json();
  }
  std::string text(const char* key) const { return shown(value(key)); }
  // A counter that was not recorded shows as 0.
  std::string counter(const char* key) const { return stats_.contains(key) ? shown(stats_[key]) : "0"; }

  // The label names what pressing the key does and the mark shows the present state: a switch that
  // is on reads "关闭… → ✓" in green.
  void toggle_row(const char* row, const char* key, const char* label, bool master = false) const {
    const bool on = utils::truthy(value(key));
    std::string line = std::string("    ") + row + ". " + (on ? "关闭" : "开启") + label + " → ";
    if (master) {
      line += on ? "✓ 已启用" : "✗ 已禁用";
    } else {
      line += on ? "✓" : "✗";
    }
    print(line, on ? Colour::kGreen : Colour::kRed);
  }

  static void row(const char* key, const std::string& label) { print(std::string("    ") + key + ". " + label); }

  void draw() const {
    print();
    print_framed_title("🛋️  待机模式设置 (Standby Configuration)");
    print("📊 统计: 已处理 " + counter("comments_processed") + " 条评论");
    print("         @总结回复 " + counter("at_replies") + " 次 | PPT生成 " + counter("ppt_generated") + " 次");
    print("         错误 " + counter("errors") + " 次");
    print();
    print("▶ 基础开关:", Colour::kCyan);
    toggle_row("1", "enabled", "待机模式总开关", true);
    toggle_row("2", "auto_reply", "自动回复");
    print("▶ @触发总结:", Colour::kCyan);
    toggle_row("3", "at_trigger_enabled", "评论区@触发");
    row("4", "修改触发关键词 (当前: " + keywords_text() + ")");
    print("▶ 视频触发 + 总结:", Colour::kCyan);
    toggle_row("5", "video_trigger_enabled", "看视频时触发总结");
    row("6", "总结风格 (当前: " + text("summary_style") + ")");
    row("7", "总结最大字数 (当前: " + text("summary_max_length") + ")");
    row("8", std::string("自定义提示词 (") + (utils::truthy(value("custom_prompt")) ? "已设置" : "未设置") + ")");
    print("▶ 评论/内容获取:", Colour::kCyan);
    toggle_row("9", "comment_fetch_enabled", "获取评论区");
    row("10", "评论检查间隔 (当前: " + text("comment_check_interval") + "秒)");
    row("11", "每次最大回复数 (当前: " + text("max_replies_per_check") + ")");
    row("12", "回复冷却时间 (当前: " + text("reply_cooldown_seconds") + "秒)");
    print("▶ ASR + 视觉:", Colour::kCyan);
    toggle_row("13", "asr_enabled", "ASR语音识别");
    const std::string backend = text("asr_backend");
    // The mark compares values, so a backend chosen here that equals the main one is also shown as
    // inherited.
    row("14", "ASR引擎 (当前: " + backend + ") " + (backend == main_asr_backend() ? "[继承主配置]" : ""));
    toggle_row("15", "vision_enabled", "封面视觉分析");
    print("▶ PPT自动生成:", Colour::kCyan);
    toggle_row("16", "ppt_auto_generate", "自动生成PPT");
    row("17", "PPT主题 (当前: " + text("ppt_theme") + ")");
    print("▶ 数据管理:", Colour::kCyan);
    row("V", "[STATS] 查看待机统计数据");
    row("S", "💾 保存配置到文件");
    row("R", "🔄 恢复待机默认配置");
    row("0", "↩️  返回主菜单");
  }

  // A stored value that isn't a list gives no keywords, and the row then shows an empty text.
  std::vector<std::string> keywords() const {
    std::vector<std::string> out;
    const Json list = value("at_trigger_keywords");
    if (list.is_array()) {
      for (const Json& k : list) out.push_back(shown(k));
    }
    return out;
  }
  std::string keywords_text() const { return utils::join(keywords(), ", "); }

  // Saves `change` to the settings as stored now, the keys the menu adds filled in where they lack
  // them; false after saying so when it could not be saved.
  bool store(const std::function<void(Json& cfg)>& change) {
    // Defaults are filled in before `change` runs, so the edit has the last word, and keys that
    // are already stored keep their values.
    std::optional<Json> saved = brain::update_standby_config([&](Json& cfg) {
      for (const auto& [key, default_value] : defaults_.items()) {
        if (!cfg.contains(key)) cfg[key] = default_value;
      }
      change(cfg);
    }, core::DATA_DIR());
    if (!saved) {
      print("[ERROR] 保存失败", Colour::kRed);
      return false;
    }
    // Taking over the saved document also brings in edits made elsewhere, so the next screen shows
    // them.
    cfg_ = std::move(*saved);
    return true;
  }
  // The confirmation is printed only after the save succeeded; on failure store() has already
  // printed its own line.
  void set(const char* key, Json value, const std::string& done) {
    if (store([&](Json& cfg) { cfg[key] = value; })) print(done, Colour::kGreen);
  }

  // The row names what it does ("关闭…"): the key takes the opposite of the value shown.
  void flip(const char* key, const char* done) {
    // Works from the copy on screen, with defaults for missing keys: if "enabled" was not stored
    // it shows as on, and pressing 1 stores false.
    const bool on = !utils::truthy(value(key));
    set(key, on, std::string("[OK] ") + done + (on ? "开启" : "关闭"));
  }

  // Lower-casing lets V, S and R be typed either way. Numbers are compared as text, so "01" is an
  // invalid option.
  void act(const std::string& choice) {
    const std::string key = utils::ascii_lower(choice);
    if (key == "1") return flip("enabled", "待机模式总开关已");
    if (key == "2") return flip("auto_reply", "自动回复已");
    if (key == "3") return flip("at_trigger_enabled", "@触发总结已");
    if (key == "4") return edit_keywords();
    if (key == "5") return flip("video_trigger_enabled", "视频触发总结已");
    if (key == "6") return edit_style();
    if (key == "7") return edit_length();
    if (key == "8") return edit_prompt();
    if (key == "9") return flip("comment_fetch_enabled", "评论获取已");
    if (key == "10") return edit_in_range("comment_check_interval", "评论检查间隔秒数", "秒");
    if (key == "11") return edit_in_range("max_replies_per_check", "每次最大回复数", "");
    if (key == "12") return edit_in_range("reply_cooldown_seconds", "回复冷却秒数", "秒");
    if (key == "13") return flip("asr_enabled", "ASR语音识别已");
    if (key == "14") return edit_backend();
    if (key == "15") return flip("vision_enabled", "封面视觉分析已");
    if (key == "16") return flip("ppt_auto_generate", "PPT自动生成已");
    if (key == "17") return edit_theme();
    if (key == "v") return show_stats();
    if (key == "s") return save();
    if (key == "r") return restore();
    print("[ERROR] 无效选项", Colour::kRed);
  }

  void edit_keywords() {
    print("当前触发关键词: " + keywords_text());
    print("输入新关键词（逗号分隔，如: 总结,分析,概括,讲解）: ");
    const std::string answer = ask("");
    // Enter keeps the current keywords.
    if (answer.empty()) return;
    Json list = Json::array();
    // From here on this list hides the function shown() within the method. It collects the words
    // for the confirmation line.
    std::vector<std::string> shown;
    // Only the ASCII comma separates: a full-width one belongs to the keyword.
    for (const std::string& piece : utils::split(answer, ",")) {
      // Blanks around a word and empty pieces are dropped: "总结, 分析,," stores 总结 and 分析.
      std::string word(utils::strip(piece));
      if (word.empty()) continue;
      list.push_back(word);
      shown.push_back(word);
    }
    set("at_trigger_keywords", std::move(list), "[OK] 已更新: " + utils::join(shown, ", "));
  }

  void edit_style() {
    print("总结风格:");
    print("  1. 结构化 (分段+标题+要点)");
    print("  2. 简洁 (简短精炼)");
    print("  3. 闲聊式 (自然像朋友聊天)");
    const std::string answer = ask("选择 (1-3, 回车保持): ");
    // Any other answer gives a null pointer and keeps the style, whether it was Enter or a typing
    // error.
    const char* style = answer == "1" ? "structured" : answer == "2" ? "concise" : answer == "3" ? "chatty" : nullptr;
    if (!style) return;
    set("summary_style", style, std::string("[OK] 总结风格已设为: ") + style);
  }

  // The length is fitted into its range (this row fits by design, and says so).
  void edit_length() {
    NumberQuestion q = setting_question("standby", "summary_max_length");
    q.prompt = "总结最大字数 (" + range_hint(q) + ", 当前" + text("summary_max_length") + "): ";
    // Makes this question fit a number into the range shown in its prompt, so the confirmation
    // prints the value that was stored rather than the one typed.
    q.clamp = true;
    if (auto n = ask_number(q)) set("summary_max_length", *n, "[OK] 已更新: " + shown(*n) + "字");
  }

  void edit_prompt() {
    const std::string current = text("custom_prompt");
    print("当前自定义提示词: " + (current.empty() ? std::string("(未设置)") : current));
    const std::string answer = ask("输入新提示词 (回车清除, q取消): ");
    // A lone q or Q cancels and so can't be stored as a prompt. An empty answer does go on, and
    // clears the prompt.
    if (utils::ascii_lower(answer) == "q") return;
    set("custom_prompt", answer, answer.empty() ? "[OK] 已清除" : "[OK] 已更新");
  }

  void edit_in_range(const char* key, const char* question, const char* unit) {
    NumberQuestion q = setting_question("standby", key);
    q.prompt = std::string(question) + " (" + range_hint(q) + "): ";
    // This prompt offers no Enter to keep the value, and the question is set to match.
    q.enter_keeps = false;
    if (auto n = ask_number(q)) set(key, *n, "[OK] 已更新: " + shown(*n) + unit);
  }

  void edit_backend() {
    print("ASR引擎:");
    print("  1. funasr (Paraformer, 中文最优, 需GPU)");
    print("  2. whisper (多语言通用, 较慢)");
    const std::string answer = ask("选择 (1-2, 回车保持): ");
    // As with the style, an answer other than 1 or 2 changes nothing.
    const char* backend = answer == "1" ? "funasr" : answer == "2" ? "whisper" : nullptr;
    if (!backend) return;
    set("asr_backend", backend, std::string("[OK] 已更新: ") + backend);
  }

  void edit_theme() {
    print("可用PPT主题:");
    const std::string current = text("ppt_theme");
    int n = 0;
    for (const auto& [id, theme] : services::THEMES) {
      // The numbers just count the rows. The answer is looked up as the ID in brackets, after
      // lower-casing.
      print("  " + std::to_string(++n) + ". " + std::string(theme.name) + " (" + std::string(id) + ")" +
            (id == current ? " ← 当前" : ""));
    }
    const std::string answer = utils::ascii_lower(ask("输入主题ID (如 claude_slides/dark/purple/cyan): "));
    if (answer.empty()) return;
    // Checked before storing, so an ID that isn't found leaves the current theme in place.
    if (!services::find_theme(answer)) return print("[ERROR] 未知主题: " + answer, Colour::kRed);
    set("ppt_theme", answer, "[OK] 已更新: " + answer);
  }

  void show_stats() const {
    print("── 待机模式统计数据 ──");
    print("  已处理评论: " + counter("comments_processed"));
    print("  @总结回复: " + counter("at_replies"));
    print("  PPT生成: " + counter("ppt_generated"));
    print("  错误次数: " + counter("errors"));
    print();
    ask("按回车返回...");
  }

  // Every change is stored already: the save writes the keys the menu adds where the file lacks them.
  void save() {
    // The empty change still goes through store(), which fills in the defaults and refreshes the
    // copy on screen.
    if (store([](Json&) {})) {
      print("[OK] 待机配置已保存到 " + (core::DATA_DIR() / brain::STANDBY_CONFIG_FILE_NAME).string(), Colour::kGreen);
    }
  }

  void restore() {
    // Only y or Y goes ahead; Enter and every other answer cancel.
    if (utils::ascii_lower(ask("确认恢复待机默认配置？(y/N): ")) != "y") return;
    // On failure the method returns before the reload, so the screen keeps the settings it had.
    if (const utils::Outcome removed = brain::remove_standby_config(core::DATA_DIR()); !removed) {
      return print("[ERROR] 恢复失败: " + removed.message, Colour::kRed);
    }
    // Reloads what now applies without writing it. The next save adds the keys that are missing,
    // from the defaults taken on entry.
    cfg_ = brain::load_standby_config();
    print("[OK] 已恢复默认配置（重启后生效）", Colour::kGreen);
  }

  // Fixed for the visit: the ASR pair in it reflects the main settings as they were when the menu
  // was opened.
  const Json defaults_;
  // The settings as last loaded or saved by this menu; rows and questions read from here, not from
  // the file.
  Json cfg_;
  Json stats_;
};

}  // namespace

// Each call builds a new menu object, so settings, defaults and counters are read again on every
// entry.
void _configure_standby_settings() { StandbyMenu().run(); }

}  // namespace mirawen::cli
