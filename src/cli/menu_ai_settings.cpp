/*
 * Shows the AI parameter screen in a loop and dispatches each answer through a table of handlers,
 * some defined here and some in other menus. The handlers that edit a value copy the document
 * first, then change its `api` section and the matching variable, then save; a failed save uses
 * the copy to undo both. For the vision values the two places differ on purpose: the document
 * holds an empty text when there is no separate value, while the variable holds the unified value
 * in effect. Whether a separate value exists is therefore asked of the document, and what is in
 * use is read from the variable.
 */
#include "cli/menu_ai_settings.hpp"

#include "cli/menu_energy_settings.hpp"
#include "cli/menu_fw_settings.hpp"
#include "cli/menu_interaction_settings.hpp"
#include "cli/menu_provider_settings.hpp"
#include "cli/menu_session_settings.hpp"
#include "cli/menu_video_settings.hpp"
#include "cli/settings_question.hpp"
#include "cli/settings_state.hpp"
#include "cli/show_current_config.hpp"
#include "core/globals.hpp"
#include "utils/display.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>

namespace mirawen::cli {
namespace {

// An empty result is how the vision rows recognise that no separate value is set; the variable
// cannot tell them, since it is filled with the unified value in that case.
std::string stored_api(const char* key) { return shown(current("api", key, "")); }

// Writes `api.key` and the variable `name` (which need not mirror the key by name).
void set_api(const char* key, const char* name, const std::string& value) {
  Json& doc = config();
  // Indexing a missing key creates a null, which also fails this test, so an absent section and
  // one of the wrong type are both replaced.
  if (!doc["api"].is_object()) doc["api"] = Json::object();
  doc["api"][key] = value;
  set_setting(name, value);
}

// The success line follows a successful save only; a failed one prints its red line and puts the
// document and the variables back to `before`.
[[nodiscard]] bool save_then(std::string_view ok_line, Json before) {
  // The snapshot is given up only on failure; after a success it is simply dropped.
  if (save_settings(ok_line, "[ERROR] 配置保存失败！")) return true;
  undo_console_change(std::move(before));
  return false;
}

// An exception from pinning is swallowed, so the row still goes on to save the address.
void pin_base_url(const std::string& url) {
  try {
    core::pin_setting(core::Setting::UNIFIED_BASE_URL, url);
  } catch (const std::exception&) {
  }
}

// Rows 1 to 4: show, ask (a secret without echo), store, save.
void simple_row(const std::string& current_line, const char* hint, const char* prompt, const char* key, const char* name,
                const char* ok_line, bool secret = false) {
  print(current_line);
  if (hint) print(hint);
  const std::string answer = secret ? ask_secret(prompt) : ask(prompt);
  // A blank answer leaves before the snapshot, so nothing is written or saved.
  if (answer.empty()) return;
  // This must be a copy taken before set_api, because config() hands out the live document that is
  // about to change.
  Json before = config();
  set_api(key, name, answer);
  // The view makes this a comparison of text; comparing the two char pointers would compare
  // addresses.
  if (std::string_view(key) == "unified_base_url") pin_base_url(answer);
  (void)save_then(ok_line, std::move(before));  // both outcomes are printed
}

// An empty HTML model means the thinking model is used: with MODEL_HTML empty and MODEL_BRAIN
// "gpt-4" this gives "gpt-4".
std::string html_model_shown() {
  const std::string html = setting_text("MODEL_HTML");
  return html.empty() ? setting_text("MODEL_BRAIN") : html;
}

// Row 7: the stored values replace the seven variables, for the rest of the console's life.
void save_and_refresh() {
  // Saving comes first, so a failure leaves the seven variables as they were.
  if (!save_config(config())) {
    print("[ERROR] 配置保存失败！", Colour::kRed);
    return;
  }
  use_stored_api_values(true);
  const std::string key = stored_api("unified_api_key");
  const std::string base = stored_api("unified_base_url");
  const std::string brain = stored_api("model_brain");
  const std::string html = stored_api("model_html");
  const std::string vision_key = stored_api("vision_api_key");
  const std::string vision_base = stored_api("vision_base_url");
  set_setting("UNIFIED_API_KEY", key);
  set_setting("UNIFIED_BASE_URL", base);
  set_setting("MODEL_BRAIN", brain);
  set_setting("MODEL_VISION", stored_api("model_vision"));
  // The fallbacks are resolved into the variables while the document keeps its empty texts: an
  // empty model_html with model_brain "gpt-4" sets MODEL_HTML to "gpt-4". An empty vision key or
  // address likewise takes the stored unified one.
  set_setting("MODEL_HTML", html.empty() ? brain : html);
  set_setting("VISION_API_KEY", vision_key.empty() ? key : vision_key);
  set_setting("VISION_BASE_URL", vision_base.empty() ? base : vision_base);
  print("[OK] 配置保存成功！", Colour::kGreen);
}

void print_screen() {
  print_title("AI参数配置菜单");
  print("当前配置:", Colour::kCyan);
  print("  • 统一API密钥: " + utils::mask_secret(setting_text("UNIFIED_API_KEY")));
  print("  • 统一API地址: " + setting_text("UNIFIED_BASE_URL"));
  print("  • 思考模型: " + setting_text("MODEL_BRAIN"));
  print("  • 视觉模型: " + setting_text("MODEL_VISION"));
  const std::string html = setting_text("MODEL_HTML");
  print("  • HTML生成模型: " + (html.empty() ? setting_text("MODEL_BRAIN") + " (默认=思考模型)" : html));
  print();
  print("视觉模型独立API（未配置则自动回退到统一API）:", Colour::kCyan);
  // The tag depends on the document, because the variable on the next line shows a key whether it
  // is separate or shared.
  const bool own_key = !stored_api("vision_api_key").empty();
  print("  • 视觉API密钥: " + utils::mask_secret(setting_text("VISION_API_KEY")) + (own_key ? " [NEW] 独立[NEW]" : ""));
  print("  • 视觉API地址: " + setting_text("VISION_BASE_URL"));
  print();
  print("请选择要配置的项目:", Colour::kCyan);
  struct Row {
    const char* key;
    const char* text;
    Colour colour;
  };
  // These rows are only the printed text. A key added here also needs an entry in the handler
  // table of show_config_menu, or choosing it is answered as invalid; "0" is the exception,
  // handled by the loop itself.
  static const Row rows[] = {
      {"1", "🔑 修改统一API密钥", Colour::kGreen},
      {"2", "[NET] 修改统一API地址", Colour::kGreen},
      {"3", "🤖 修改思考模型", Colour::kGreen},
      {"4", "👁️ 修改视觉模型", Colour::kGreen},
      {"E", "📄 修改HTML生成模型（默认=思考模型）", Colour::kYellow},
      {"A", "🔑👁️ 设置视觉模型独立API密钥", Colour::kCyan},
      {"B", "[NET]👁️ 设置视觉模型独立API地址", Colour::kCyan},
      {"C", "[REFRESH] 清除视觉模型独立配置(恢复共用)", Colour::kCyan},
      {"5", "⚙️ 配置互动参数", Colour::kYellow},
      {"6", "[FAST] 配置精力系统", Colour::kYellow},
      {"7", "💾 保存当前配置", Colour::kCyan},
      {"8", "📋 显示当前配置", Colour::kCyan},
      {"9", "[VIDEO] 视频下载/抽帧设置", Colour::kYellow},
      {"10", "[TIME] 会话限制（定时/学习数量/完成后监听）", Colour::kCyan},
      {"D", "[REFRESH] 备用API提供商（跨服务降级）", Colour::kCyan},
      {"M", "[LIST] 获取可用模型列表", Colour::kCyan},
      {"P", "🏭 选择厂商预设 (内置官方格式，自动填地址/模型)", Colour::kGreen},
      {"O", "👁️ Feedwright 推荐引擎集成", Colour::kYellow},
      {"0", "↩️ 返回主菜单", Colour::kRed},
  };
  for (const Row& row : rows) print("  " + std::string(row.key) + ". " + row.text, row.colour);
}

}  // namespace

void configure_api_key() {
  // The current key is masked before it is handed over, since simple_row prints the line as it
  // gets it.
  simple_row("当前API密钥: " + utils::mask_secret(setting_text("UNIFIED_API_KEY")), nullptr,
             "请输入新的API密钥 (直接回车保持原样): ", "unified_api_key", "UNIFIED_API_KEY",
             "[OK] API密钥已更新并自动保存！", /*secret=*/true);
}

void configure_api_url() {
  simple_row("当前API地址: " + setting_text("UNIFIED_BASE_URL"), nullptr, "请输入新的API地址 (直接回车保持原样): ",
             "unified_base_url", "UNIFIED_BASE_URL", "[OK] API地址已更新并自动保存！");
}

void configure_brain_model() {
  simple_row("当前思考模型: " + setting_text("MODEL_BRAIN"),
             "常用模型: gpt-3.5-turbo, gpt-4, gpt-4-turbo, claude-2, claude-instant, kimi-k2",
             "请输入新的思考模型 (直接回车保持原样): ", "model_brain", "MODEL_BRAIN", "[OK] 思考模型已更新并自动保存！");
}

void configure_vision_model() {
  simple_row("当前视觉模型: " + setting_text("MODEL_VISION"), "常用模型: gpt-4-vision-preview, claude-3-opus, qwen-vl-max",
             "请输入新的视觉模型 (直接回车保持原样): ", "model_vision", "MODEL_VISION", "[OK] 视觉模型已更新并自动保存！");
}

void configure_html_model() {
  print("当前HTML生成模型: " + html_model_shown());
  if (setting_text("MODEL_HTML").empty()) {
    print("（当前未独立设置，默认跟随思考模型: " + setting_text("MODEL_BRAIN") + "）");
  }
  print("留空则使用思考模型，输入模型名可独立指定");
  const std::string answer = ask("请输入HTML生成模型 (直接回车使用思考模型): ");
  Json before = config();
  // Unlike the other model rows, a blank answer is stored here: the empty text is what makes the
  // HTML model follow the thinking model again.
  set_api("model_html", "MODEL_HTML", answer);
  // The model is read anew after the save, so a blank answer shows the thinking model's name.
  if (save_then("[OK] HTML生成模型已更新并自动保存！", std::move(before))) print("当前: " + html_model_shown());
}

namespace {

// Rows A and B: a separate vision value, or back to the unified one.
void separate_vision_value(const char* title, const char* key, const char* name, const char* unified_name, bool secret,
                           const char* stored_line, const char* fallback_line, const char* unified_line, const char* prompt,
                           const char* set_line, const char* restored_line) {
  // One function serves the key and the address; only the key is masked.
  auto show = [&](const std::string& value) { return secret ? utils::mask_secret(value) : value; };
  print(title, Colour::kCyan);
  const std::string own = stored_api(key);
  // Read before the question, as both the text shown and the value put back when the answer is
  // blank.
  const std::string unified = setting_text(unified_name);
  if (!own.empty()) {
    print(stored_line + show(own));
    print(fallback_line + show(unified));
  } else {
    print(unified_line + show(unified));
  }
  const std::string answer = secret ? ask_secret(prompt) : ask(prompt);
  // The snapshot is taken ahead of both branches, since each of them changes the document and a
  // variable. A blank answer with no separate value takes neither branch, so nothing is saved.
  Json before = config();
  if (!answer.empty()) {
    set_api(key, name, answer);
    (void)save_then(set_line, std::move(before));  // both outcomes are printed
  } else if (!own.empty()) {
    // The document is emptied while the variable receives the unified value, so the vision model
    // has a working value at once and the screen drops its mark for a separate one.
    config()["api"][key] = "";
    set_setting(name, unified);
    (void)save_then(restored_line, std::move(before));  // both outcomes are printed
  }
}

}  // namespace

void configure_vision_api_key() {
  separate_vision_value("━━━ 视觉模型独立 API 密钥 ━━━", "vision_api_key", "VISION_API_KEY", "UNIFIED_API_KEY", true,
                        "当前已配置独立视觉API密钥: ", "留空将恢复使用统一API密钥: ", "当前使用统一API密钥: ",
                        "视觉API密钥 (留空使用统一密钥): ", "[OK] 视觉模型独立API密钥已设置！", "[OK] 已恢复使用统一API密钥");
}

void configure_vision_api_url() {
  separate_vision_value("━━━ 视觉模型独立 API 地址 ━━━", "vision_base_url", "VISION_BASE_URL", "UNIFIED_BASE_URL", false,
                        "当前已配置独立视觉API地址: ", "留空将恢复使用统一API地址: ", "当前使用统一API地址: ",
                        "视觉API地址 (留空使用统一地址): ", "[OK] 视觉模型独立API地址已设置！", "[OK] 已恢复使用统一API地址");
}

void clear_vision_independent_config() {
  print("━━━ 清除视觉模型独立配置 ━━━", Colour::kCyan);
  // One remaining separate value is enough to go on; both are cleared together below.
  if (stored_api("vision_api_key").empty() && stored_api("vision_base_url").empty()) {
    print("[WARN] 当前没有独立视觉配置，无需清除", Colour::kYellow);
    return;
  }
  // Only "y" or "Y" goes on; a blank answer changes nothing.
  if (utils::ascii_lower(ask("确认清除视觉模型独立配置？(y/n): ")) != "y") return;
  Json before = config();
  config()["api"]["vision_api_key"] = "";
  config()["api"]["vision_base_url"] = "";
  // The variables are refilled from the unified ones rather than emptied, as users of the vision
  // values read them directly.
  set_setting("VISION_API_KEY", setting("UNIFIED_API_KEY"));
  set_setting("VISION_BASE_URL", setting("UNIFIED_BASE_URL"));
  (void)save_then("[OK] 已清除，视觉模型恢复使用统一API配置", std::move(before));  // both outcomes are printed
}

void show_config_menu() {
  // Built once, on the first call. The letter keys are upper case, which is why the answer is
  // converted before the lookup.
  static const std::map<std::string, std::function<void()>, std::less<>> actions = {
      {"1", configure_api_key},
      {"2", configure_api_url},
      {"3", configure_brain_model},
      {"4", configure_vision_model},
      {"E", configure_html_model},
      {"A", configure_vision_api_key},
      {"B", configure_vision_api_url},
      {"C", clear_vision_independent_config},
      {"5", configure_interaction_params},
      {"6", configure_energy_params},
      {"7", save_and_refresh},
      {"8", show_current_config},
      {"9", configure_video_settings},
      {"10", configure_session_params},
      {"D", configure_fallback_provider},
      {"M", _fetch_available_models},
      {"P", configure_provider_preset},
      {"O", configure_fw_settings},
  };
  while (true) {
    print_screen();
    std::string choice = ask("请输入选项 (0-10/A/B/C/D/E/M/O/P): ", Colour::kCyan);
    // Only ASCII letters are changed, so "d" finds "D" while digits and the bytes of multi-byte
    // characters stay as typed.
    for (char& c : choice) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (choice == "0") return;
    // A handler returns here when it is done, and the next pass prints the screen with the new
    // values.
    if (auto it = actions.find(choice); it != actions.end()) {
      it->second();
    } else {
      print("[ERROR] 无效选项，请重新选择！", Colour::kRed);
    }
  }
}

}  // namespace mirawen::cli
