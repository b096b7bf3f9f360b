/*
 * Shows and edits the private-message settings in the console, and prints the latest records of
 * the message log. The menu loop redraws the screen from the current settings each round and sends
 * the choice to one helper. Some settings live twice, as a named variable read through `setting()`
 * and as a member of the console document, and the helpers for those write both. Every helper that
 * changes something copies the document first, edits it, saves, and hands the copy to
 * `undo_console_change` when the save fails, so the copy must come before the first edit.
 */
#include "cli/menu_private_messages.hpp"

#include "cli/console_io.hpp"
#include "cli/menu_owner_share.hpp"
#include "cli/menu_rows.hpp"
#include "cli/settings_state.hpp"
#include "core/json_util.hpp"
#include "core/user_data.hpp"
#include "utils/net_failure.hpp"
#include "utils/regex.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace mirawen::cli {
namespace {

std::string pm_on_off(bool on) { return on ? "启用" : "关闭"; }
std::string allow(bool on) { return on ? "允许" : "禁止"; }
std::string reads(bool on) { return on ? "读取" : "关闭"; }

// Reads the variable and not the document. A value that is not a boolean counts as off.
bool pm_mirrored_flag(const char* name) {
  const Json value = setting(name);
  return value.is_boolean() && value.get<bool>();
}

// A section of the console document, made an object when it is not one.
Json& section(Json& parent, const char* name) {
  // Indexing inserts null for a missing name, which the next line turns into an object. The
  // reference points into the parent, so writes through it change the document itself.
  Json& s = parent[name];
  if (!s.is_object()) s = Json::object();
  return s;
}

// The member of `obj`, or `fallback` when absent.
Json member_or(const Json& obj, const char* key, Json fallback) {
  // A null member and a parent that is not an object also give the fallback. The result is a copy,
  // so changing it leaves the document alone.
  return obj.is_object() && obj.contains(key) && !obj[key].is_null() ? obj[key] : fallback;
}

bool pm_flag_or(const Json& obj, const char* key, bool fallback) {
  const Json value = member_or(obj, key, fallback);
  return value.is_boolean() ? value.get<bool>() : fallback;
}

// The agent policy: key, prompt, default; switches first, in the order of the questions.
struct PolicyQuestion {
  const char* key;
  // Ends inside an open bracket; `set_agent_policy()` appends the current value and the closing
  // "): ".
  const char* prompt;
  // Decides how the answer is read: a switch takes exactly "1" or "0", any other row goes through
  // the settings' range table.
  bool is_switch;
  // Used for both the screen and the question when the key is not stored, so the two show the same
  // value.
  Json fallback;
};

// The order is the order of the questions, and one pair depends on it: `coin_reserve` must stay
// before `coin_abundant_threshold`, whose check reads the reserve already updated in the same
// pass. The key of a number row is also used to look up its range under `private_message.agent`.
const std::vector<PolicyQuestion>& policy_questions() {
  static const std::vector<PolicyQuestion> table = {
      {"enabled", "增强感知 Agent (1启用/0关闭，当前 ", true, true},
      {"allow_account_actions", "允许主人指定点赞/收藏/投币 (1允许/0禁止，当前 ", true, true},
      {"allow_social_follow_actions", "允许 Agent 判断关注/取关请求 (1允许/0禁止，当前 ", true, true},
      {"allow_proactive_social_follow", "允许 Agent 聊得来时主动关注 (1允许/0禁止，当前 ", true, true},
      {"social_follow_daily_limit", "每日主动关注上限 0-20 (0 表示禁止，当前 ", false, 2},
      {"sender_public_context_enabled", "读取私信用户公开资料 (1读取/0关闭，当前 ", true, true},
      {"sender_dynamics_enabled", "读取私信用户公开动态 (1读取/0关闭，当前 ", true, true},
      {"sender_public_context_refresh_hours", "公开资料刷新周期小时 1-168 (当前 ", false, 12},
      {"burst_merge_enabled", "合并无标点短句连发 (1启用/0关闭，当前 ", true, true},
      {"burst_merge_window_seconds", "短句合并等待秒数 0-8 (当前 ", false, 3},
      {"coin_reserve", "硬币保留量 (当前 ", false, 5},
      {"coin_abundant_threshold", "硬币充足阈值 (当前 ", false, 50},
  };
  return table;
}

// Finds the row by comparing text, as `string_view` does, not pointers. A key that is not in the
// table gives null, which the screen's switch lines show as off, so a new line on the screen needs
// a row in the table.
Json policy_value(const Json& agent, const char* key) {
  for (const PolicyQuestion& q : policy_questions()) {
    if (std::string_view(q.key) == key) return member_or(agent, key, q.fallback);
  }
  return nullptr;
}

void show_pm_screen() {
  Json& doc = config();
  const Json pm = member_or(doc, "private_message", Json::object());
  const Json chat = member_or(doc, "active_chat", Json::object());
  const Json owner = member_or(doc, "owner_share", Json::object());
  const Json agent = member_or(pm, "agent", Json::object());
  auto value = [&](const char* key) { return policy_value(agent, key); };
  auto agent_flag = [&](const char* key) {
    const Json v = value(key);
    return v.is_boolean() && v.get<bool>();
  };
  // Pads to two digits, so the defaults 22 and 8 show as "22:00-08:00". A stored value that is no
  // number shows the fallback hour.
  auto hour = [&](const char* key, int fallback) {
    const Json v = member_or(chat, key, fallback);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02lld", v.is_number() ? v.get<long long>() : fallback);
    return std::string(buf);
  };
  const Json whitelist = member_or(chat, "whitelist_uids", Json::array());

  print_framed_title("私信设置菜单");
  print("当前设置:");
  print("    • 私信检查: " + pm_on_off(pm_mirrored_flag("PRIVATE_MESSAGE_ENABLED")));
  print(std::string("    • 自动发送回复: ") +
        (pm_mirrored_flag("PRIVATE_MESSAGE_AUTO_REPLY") ? "[OK] 启用（仍受行为审核设置约束）" : "✗ 关闭（拟好但不发）"));
  print("    • 检查间隔: " + shown(setting("PRIVATE_MESSAGE_CHECK_INTERVAL")) + "秒");
  print("    • 每次最大处理: " + shown(setting("PRIVATE_MESSAGE_MAX_REPLIES")) + "条");
  print("    • 主动私信: " + pm_on_off(pm_mirrored_flag("ACTIVE_CHAT_ENABLED")));
  print("    • 免打扰: " + hour("quiet_start_hour", 22) + ":00-" + hour("quiet_end_hour", 8) + ":00");
  // The number of people appears only while the whitelist is on; a stored list that is not an
  // array counts as 0.
  print("    • 白名单: " + (pm_flag_or(chat, "whitelist_enabled", false)
                               ? "启用 (" + std::to_string(whitelist.is_array() ? whitelist.size() : 0) + " 人)"
                               : std::string("不限制")));
  print("    • 主人分享: " + pm_on_off(pm_flag_or(owner, "enabled", false)));
  print("    • 增强私信 Agent: " + pm_on_off(agent_flag("enabled")));
  print("    • 主人视频互动: " + allow(agent_flag("allow_account_actions")));
  print("    • Agent 关注判断: " + allow(agent_flag("allow_social_follow_actions")));
  print("    • 聊得来时主动关注: " + allow(agent_flag("allow_proactive_social_follow")));
  print("    • 每日主动关注上限: " + shown(value("social_follow_daily_limit")) + " 人");
  print("    • 私信用户公开资料: " + reads(agent_flag("sender_public_context_enabled")) + " / 动态: " +
        reads(agent_flag("sender_dynamics_enabled")) + " / 刷新: " + shown(value("sender_public_context_refresh_hours")) +
        "小时");
  print("    • 短句连发合并: " + pm_on_off(agent_flag("burst_merge_enabled")) + " / 等待: " +
        shown(value("burst_merge_window_seconds")) + "秒");
  print("    • 投币策略: 保留 " + shown(value("coin_reserve")) + " 枚 / 充足阈值 " + shown(value("coin_abundant_threshold")) +
        " 枚");
  print("请选择操作:");
  for (const char* row : {"1. 🔁 开关私信检查", "2. [START] 开关自动发送回复", "3. ⏰ 修改检查间隔", "4. 🔢 修改最大处理数",
                          "5. 📋 查看私信日志", "6. [MSG] 开关主动私信", "7. 🌙 设置主动私信免打扰时段",
                          "8. 👥 管理主动私信白名单", "9. 📤 主人分享（学习视频私信）", "10. 私信 Agent 感知与互动策略",
                          "0. ↩️  返回主菜单"}) {
    print("    " + std::string(row));
  }
}

// Flips a mirrored switch: the variable and the document take the new value, then it is saved (a
// failed save puts both back).
void flip_pm_switch(const char* name, const char* section_name, const char* key, const std::string& ok_prefix) {
  // The new value is the opposite of the variable. As `pm_mirrored_flag()` treats a non-boolean as
  // off, flipping such a value turns the switch on.
  Json before = config();
  const bool now = !pm_mirrored_flag(name);
  set_setting(name, now);
  section(config(), section_name)[key] = now;
  if (!save_menu_settings(ok_prefix + pm_on_off(now))) undo_console_change(std::move(before));
}

// Stores a whole number of the `private_message` section within its range ("{range}" in the prompt
// stands for it).
void set_pm_count(std::string_view prompt, const char* name, const char* key) {
  // The range shown in the prompt and the range applied to the answer come from the same question
  // object, so they cannot drift apart. Enter does not count as keeping the old value here.
  NumberQuestion q = setting_question("private_message", key);
  q.prompt = with_range(prompt, q);
  q.enter_keeps = false;
  const auto number = ask_number(q);
  if (!number) return;
  // Copied only after the answer was accepted; a refused one returns above with nothing touched.
  // Variable and document then get the same number, as the screen reads the variable.
  Json before = config();
  set_setting(name, *number);
  section(config(), "private_message")[key] = *number;
  if (!save_menu_settings("[OK] 已更新！")) undo_console_change(std::move(before));
}

void set_quiet_hours() {
  // Accepts "22-8", "22~8" and "22至8" with spaces around the parts. One or two digits per hour
  // leave no room for a sign, so checking the upper bound of 23 is enough later on.
  static const utils::Regex period(R"(\s*([0-9]{1,2})\s*(?:-|~|至)\s*([0-9]{1,2})\s*)");
  const std::string answer = ask("请输入免打扰时段 (如 22-8): ");
  const auto match = period.full_match(answer);
  const auto start = match ? parse_whole(match->str(1)) : std::nullopt;
  const auto end = match ? parse_whole(match->str(2)) : std::nullopt;
  // Text that does not match leaves both hours empty and ends in the same message as an hour like
  // 24. Start and end are not compared, because a period such as 22-8 runs over midnight.
  if (!start || !end || *start > 23 || *end > 23) {
    print("[ERROR] 格式错误，请输入 0-23 小时，例如 22-8", Colour::kRed);
    return;
  }
  Json before = config();
  Json& chat = section(config(), "active_chat");
  // Setting a period also switches the quiet hours on.
  chat["quiet_hours_enabled"] = true;
  chat["quiet_start_hour"] = *start;
  chat["quiet_end_hour"] = *end;
  if (!save_menu_settings("[OK] 主动私信免打扰时段已更新")) undo_console_change(std::move(before));
}

void set_whitelist() {
  static const utils::Regex separators(R"([,，\s]+)");
  static const utils::Regex digits(R"([0-9]+)");
  // Taken before `section()`, which may itself add the `active_chat` object to the document.
  Json before = config();
  Json& chat = section(config(), "active_chat");
  const Json current = member_or(chat, "whitelist_uids", Json::array());
  std::vector<std::string> listed;
  if (current.is_array()) {
    for (const Json& uid : current) listed.push_back(shown(uid));
  }
  print("当前白名单: " + (listed.empty() ? std::string("空") : utils::join(listed, ", ")));
  const std::string answer = ask("输入 UID（逗号分隔；回车清空）：");
  std::vector<std::string> uids;
  for (const std::string& piece : separators.split(answer)) {
    // Separators at either end of the answer can leave empty pieces, so "12, 34," still gives two
    // UIDs.
    if (piece.empty()) continue;
    if (!digits.full_match(piece)) {
      print("[ERROR] UID 必须是数字", Colour::kRed);
      // Nothing has been written to the list yet, so one bad piece keeps the whole old whitelist.
      return;
    }
    // Drops repeats while keeping the typed order. The comparison is by text, so "12" and "012"
    // are two entries.
    if (std::find(uids.begin(), uids.end(), piece) == uids.end()) uids.push_back(piece);
  }
  // The typed list replaces the old one and is not added to it. An empty answer stores an empty
  // array and turns the whitelist off, which the screen shows as unrestricted; the switch always
  // follows from whether the list has entries.
  chat["whitelist_uids"] = uids;
  chat["whitelist_enabled"] = !uids.empty();
  if (!save_menu_settings(std::string("[OK] 主动私信白名单已") + (uids.empty() ? "清空并关闭" : "启用"))) {
    undo_console_change(std::move(before));
  }
}

// Row 10: the answers go to a copy of the agent section, which replaces the section only when
// every number converted, so a refused answer leaves nothing behind.
void set_agent_policy() {
  Json before = config();
  Json& pm = section(config(), "private_message");
  const Json current = member_or(pm, "agent", Json::object());
  std::vector<std::string> answers;
  // All questions are asked before any answer is examined. `answers` gets one entry per table row,
  // empty ones included, so the loops below can pair answer and question by index.
  for (const PolicyQuestion& q : policy_questions()) {
    const Json value = policy_value(current, q.key);
    const std::string shown_value = q.is_switch ? (value.is_boolean() && value.get<bool>() ? "1" : "0") : shown(value);
    answers.push_back(ask(std::string(q.prompt) + shown_value + "): "));
  }

  Json updated = current.is_object() ? current : Json::object();
  const auto& questions = policy_questions();
  for (std::size_t i = 0; i < questions.size(); ++i) {
    // Any answer other than "1" or "0", Enter included, leaves the switch as it was.
    if (!questions[i].is_switch) continue;
    if (answers[i] == "1") updated[questions[i].key] = true;
    if (answers[i] == "0") updated[questions[i].key] = false;
  }
  // The numbers are read by the settings' range table and fitted into their ranges (this screen fits
  // by design, and says so); one that is no number refuses the whole row.
  for (std::size_t i = 0; i < questions.size(); ++i) {
    const PolicyQuestion& q = questions[i];
    // Enter on a number leaves the member untouched; if it was never stored it stays absent and
    // keeps following the table's default.
    if (q.is_switch || answers[i].empty()) continue;
    NumberQuestion number = setting_question("private_message.agent", q.key);
    number.clamp = true;
    std::optional<Json> value = read_number(number, answers[i]);
    // Leaves with `updated` thrown away, so the switches answered in the same round are dropped
    // too.
    if (!value) return print("[ERROR] 私信 Agent 策略本次未保存", Colour::kRed);
    // A typed threshold must be at least one above the reserve, taken from `updated` so that a
    // reserve typed a moment ago counts. With a reserve of 5 the floor is 6, and an answer of 3 is
    // raised to 6 with a warning.
    if (std::string_view(q.key) == "coin_abundant_threshold") {
      const Json reserve = member_or(updated, "coin_reserve", 5);
      const long long floor = (reserve.is_number() ? reserve.get<long long>() : 5) + 1;
      if (value->get<long long>() < floor) {
        value = floor;
        print("[WARN] 硬币充足阈值已调整为 " + std::to_string(floor) + "（须大于硬币保留量）", Colour::kYellow);
      }
    }
    updated[q.key] = *value;
  }
  // First write of the answers into the document; `pm` still refers to the live section obtained
  // before the questions.
  pm["agent"] = std::move(updated);
  if (!save_menu_settings("[OK] 私信 Agent 策略已保存")) undo_console_change(std::move(before));
}


// Text of a log field that may be stored as another type.
std::string field_text(const Json& record, const char* key) {
  const Json value = member_or(record, key, "");
  return shown(value);
}

}  // namespace

void show_private_message_log() {
  const std::filesystem::path file = core::PRIVATE_MESSAGE_LOG_FILE();
  std::error_code ec;
  // With the error code, a failing check does not throw; it returns false and reads as no log yet.
  if (!std::filesystem::exists(file, ec)) {
    print("[WARN] 暂无私信日志", Colour::kYellow);
    return;
  }
  // Covers reading, parsing and printing, so a damaged log ends in one error line and the menu
  // goes on.
  try {
    const Json doc = utils::parse_json(core::detail::read_file_bytes(file));
    const Json history = member_or(doc, "history", Json::array());
    if (!history.is_array() || history.empty()) {
      print("[WARN] 暂无私信记录", Colour::kYellow);
      return;
    }
    print();
    print("📋 最近私信记录:");
    // Starts ten from the end: 25 records begin at index 15, while 4 begin at 0. The size test
    // comes first because the subtraction is unsigned and would wrap for a short history.
    for (std::size_t i = history.size() > 10 ? history.size() - 10 : 0; i < history.size(); ++i) {
      const Json& record = history[i];
      // A blocked record is shown as blocked even if it is also marked as sent, and only then are
      // the reason and the hits printed.
      const bool blocked = pm_flag_or(record, "blocked", false);
      const std::string state = blocked ? "已拦截" : pm_flag_or(record, "sent", false) ? "已发送" : "未发送";
      print("[" + field_text(record, "timestamp") + "] @" + field_text(record, "talker_id") + " (" + state + ")",
            Colour::kGreen);
      print("  收到: " + utils::cp_cut(field_text(record, "incoming"), 80));
      if (blocked) {
        std::vector<std::string> hits;
        const Json list = member_or(record, "hits", Json::array());
        if (list.is_array()) {
          for (const Json& hit : list) hits.push_back(shown(hit));
        }
        print("  原因: " + field_text(record, "reason") + " | 命中: " + utils::join(hits, ", "));
      }
      print("  回复: " + utils::cp_cut(field_text(record, "reply"), 80));
    }
  } catch (const std::exception& e) {
    print(std::string("[ERROR] 读取私信日志失败: ") + utils::failure_words(e), Colour::kRed);
  }
}

// Choices are compared as text, so "01" is invalid and "10" is not mistaken for "1". Since the
// screen is drawn anew from the settings each time, a value put back after a failed save shows up
// in the next round.
void show_private_message_menu() {
  while (true) {
    show_pm_screen();
    const std::string choice = ask("请输入选项 (0-10): ");
    if (choice == "1") {
      flip_pm_switch("PRIVATE_MESSAGE_ENABLED", "private_message", "enabled", "[OK] 私信检查已");
    } else if (choice == "2") {
      flip_pm_switch("PRIVATE_MESSAGE_AUTO_REPLY", "private_message", "auto_reply", "[OK] 自动发送回复已");
    } else if (choice == "3") {
      set_pm_count("请输入新的检查间隔 (秒, 建议60-600, 允许 {range}): ", "PRIVATE_MESSAGE_CHECK_INTERVAL", "check_interval");
    } else if (choice == "4") {
      set_pm_count("请输入每次最大处理数 ({range}): ", "PRIVATE_MESSAGE_MAX_REPLIES", "max_replies_per_check");
    } else if (choice == "5") {
      show_private_message_log();
    } else if (choice == "6") {
      flip_pm_switch("ACTIVE_CHAT_ENABLED", "active_chat", "enabled", "[OK] 主动私信已");
    } else if (choice == "7") {
      set_quiet_hours();
    } else if (choice == "8") {
      set_whitelist();
    } else if (choice == "9") {
      configure_owner_share();
    } else if (choice == "10") {
      set_agent_policy();
    } else if (choice == "0") {
      return;
    } else {
      print("[ERROR] 无效选项！", Colour::kRed);
    }
  }
}

}  // namespace mirawen::cli
