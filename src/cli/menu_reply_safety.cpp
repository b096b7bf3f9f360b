/*
 * Runs a console loop that shows the reply-safety settings and changes them one at a time. Each
 * switch and the keyword list live in two places, the `reply_safety` section of the console
 * document and a mirrored setting. A change writes both and then saves, and a copy of the document
 * taken beforehand is handed back if the save fails. Drawing the screen also puts the section and
 * its keyword list into shape, which the actions chosen afterwards build on.
 */
#include "cli/menu_reply_safety.hpp"

#include "cli/console_io.hpp"
#include "cli/menu_rows.hpp"
#include "cli/settings_state.hpp"
#include "security/guard.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace mirawen::cli {
namespace {

std::string on_off(bool on) { return on ? "启用" : "关闭"; }

// A mirrored value that is missing or not a boolean counts as on, so a damaged setting shows and
// flips as enabled.
bool mirrored_flag(const char* name) {
  const Json value = setting(name);
  return value.is_boolean() ? value.get<bool>() : true;
}

// The section's keyword list, made from the mirrored list when the section has none.
Json& keyword_list() {
  // The reference points into the live document, so edits through it change the document at once,
  // before any save.
  Json& section = config()["reply_safety"];
  if (!section.is_object()) section = Json::object();
  if (!section.contains("blocked_keywords") || !section["blocked_keywords"].is_array()) {
    const Json mirrored = setting("REPLY_SAFETY_BLOCKED_KEYWORDS");
    section["blocked_keywords"] = mirrored.is_array() ? mirrored : Json::array();
  }
  return section["blocked_keywords"];
}

// Gives one text per element, non-strings as their JSON text, so positions here match positions in
// the list.
std::vector<std::string> keyword_texts(const Json& list) {
  std::vector<std::string> out;
  for (const Json& word : list) out.push_back(word.is_string() ? word.get<std::string>() : word.dump());
  return out;
}

// Flips a switch: the mirror and the section take the new value, then the document is saved (a
// failed save puts both back).
void flip_safety_switch(const char* name, const char* key) {
  Json before = config();
  const bool now = !mirrored_flag(name);
  set_setting(name, now);
  // The section is an object by now: the screen drawn before each choice calls keyword_list(),
  // which replaces anything else.
  config()["reply_safety"][key] = now;
  if (!save_menu_settings()) undo_console_change(std::move(before));
}

void add_keyword() {
  const std::string word = ask("输入要添加的敏感词: ");
  Json before = config();
  Json& list = keyword_list();
  // An empty answer or a word already listed ends here without a save or a message.
  if (word.empty() || std::find(list.begin(), list.end(), Json(word)) != list.end()) return;
  list.push_back(word);
  set_setting("REPLY_SAFETY_BLOCKED_KEYWORDS", list);
  if (!save_menu_settings("[OK] 已添加: " + word)) undo_console_change(std::move(before));
}

void remove_keyword() {
  Json before = config();
  Json& list = keyword_list();
  // These are copies, so the removed word is still at hand for the confirmation after the erase.
  const std::vector<std::string> words = keyword_texts(list);
  for (std::size_t i = 0; i < words.size(); ++i) print("  " + std::to_string(i + 1) + ". " + words[i]);
  const auto number = parse_whole(ask("输入要删除的编号: "));
  if (!number) {
    print("[ERROR] 无效输入", Colour::kRed);
    return;
  }
  // Numbers are shown from 1: with three words, 3 erases index 2, while 0 and 4 return without a
  // change.
  if (*number < 1 || *number > static_cast<long long>(list.size())) return;
  const std::size_t index = static_cast<std::size_t>(*number - 1);
  list.erase(index);
  set_setting("REPLY_SAFETY_BLOCKED_KEYWORDS", list);
  if (!save_menu_settings("[OK] 已删除: " + words[index])) undo_console_change(std::move(before));
}

void test_sentence() {
  const std::string text = ask("输入测试文本: ");
  const security::ReplySafetyGuard guard;
  const std::vector<std::string> hits = guard.find_hits(text);
  if (!hits.empty()) {
    print("[WARN] 会拦截，命中: " + utils::join(hits, ", "), Colour::kYellow);
  } else {
    print("[OK] 会通过", Colour::kGreen);
  }
}

void show_screen() {
  print_framed_title("回复审查设置");
  print("当前设置:");
  print("    • 总开关: " + on_off(mirrored_flag("REPLY_SAFETY_ENABLED")));
  print("    • 检查收到的评论/私信: " + on_off(mirrored_flag("REPLY_SAFETY_BLOCK_ON_INCOMING")));
  print("    • 检查拟发送回复: " + on_off(mirrored_flag("REPLY_SAFETY_BLOCK_ON_OUTGOING")));
  const std::vector<std::string> words = keyword_texts(keyword_list());
  print("    • 敏感词: " + (words.empty() ? std::string("(空)") : utils::join(words, ", ")));
  print("请选择操作:");
  print("    1. 🔁 开关总审查");
  print("    2. 📥 开关检查收到内容");
  print("    3. 📤 开关检查拟发送回复");
  print("    4. ➕ 添加敏感词");
  print("    5. ➖ 删除敏感词");
  print("    6. 🧪 测试一句话");
  print("    0. ↩️  返回上级");
}

}  // namespace

void show_reply_safety_menu() {
  while (true) {
    show_screen();
    const std::string choice = ask("请输入选项 (0-6): ");
    if (choice == "1") {
      flip_safety_switch("REPLY_SAFETY_ENABLED", "enabled");
    } else if (choice == "2") {
      flip_safety_switch("REPLY_SAFETY_BLOCK_ON_INCOMING", "block_on_incoming");
    } else if (choice == "3") {
      flip_safety_switch("REPLY_SAFETY_BLOCK_ON_OUTGOING", "block_on_outgoing");
    } else if (choice == "4") {
      add_keyword();
    } else if (choice == "5") {
      remove_keyword();
    } else if (choice == "6") {
      test_sentence();
    } else if (choice == "0") {
      return;
    } else {
      print("[ERROR] 无效选项", Colour::kRed);
    }
  }
}

}  // namespace mirawen::cli
