/*
 * Asks for three session limits and the action that follows them, in one pass over a table.
 * Answers go into the console document as they are given, and one save at the end covers them all.
 * If that save fails, the copy taken at the start is handed back, so the whole pass is undone.
 */
#include "cli/menu_session_settings.hpp"

#include "cli/settings_question.hpp"
#include "cli/settings_state.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace mirawen::cli {
namespace {

// One row per limit; both loops below walk the same table, so a new limit needs just a new row.
struct SessionLimit {
  const char* key;
  const char* shown_label;  // the current-value line
  const char* prompt;
  const char* ok_prefix;
  const char* unit;
};

constexpr std::array<SessionLimit, 3> kSessionLimits = {{
    {"max_videos", "当前最多处理视频: ", "请输入最多处理视频数 (0=不限, 回车保持): ", "[OK] 最多处理视频数已更新为 ", "个"},
    {"max_learned_videos", "当前最多成功学习: ", "请输入最多成功学习数 (0=不限, 回车保持): ", "[OK] 成功学习数量已更新为 ", "个"},
    {"max_duration_minutes", "当前最长运行时间: ", "请输入最长运行分钟数 (0=不限, 回车保持): ", "[OK] 最长运行时间已更新为 ",
     "分钟"},
}};

}  // namespace

// A value that isn't a number also shows as unlimited; 30 with "个" shows as "30个".
std::string session_limit_text(const Json& value, const std::string& unit) {
  if (!value.is_number() || value.get<double>() <= 0) return "不限";
  return shown(value) + unit;
}

void configure_session_params() {
  Json before = config();
  print("[TIME]  会话限制设置", Colour::kCyan);
  for (const SessionLimit& limit : kSessionLimits) print(limit.shown_label + session_limit_text(current("session", limit.key, 0), limit.unit));
  const bool monitor = shown(current("session", "completion_action", "stop")) == "monitor";
  print(std::string("达到限制后: ") + (monitor ? "启动实时监听" : "停止机器人"));
  print("（设为0表示不限制，任一启用的条件触发即结束刷视频）");

  for (const SessionLimit& limit : kSessionLimits) {
    NumberQuestion q = setting_question("session", limit.key);
    q.prompt = limit.prompt;
    // No value from the question means nothing is stored and the old limit stays.
    if (auto value = ask_number(q)) {
      store("session", limit.key, *value);
      print(limit.ok_prefix + session_limit_text(*value, limit.unit), Colour::kGreen);
    }
  }
  // Anything but 1 or 2 leaves the stored action as it is, without a message.
  const std::string action = ask("达到限制后的动作 (1=停止, 2=启动实时监听, 回车保持): ");
  if (action == "1") store("session", "completion_action", "stop");
  if (action == "2") store("session", "completion_action", "monitor");
  if (!save_settings("[OK] 会话限制设置已保存", "[ERROR] 会话限制设置保存失败")) undo_console_change(std::move(before));
}

}  // namespace mirawen::cli
