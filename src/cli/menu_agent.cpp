/*
 * Runs the agent menu as a loop that draws the current settings, reads one choice and hands it to
 * the goal, history or settings row. A goal gets a fresh agent that must log in before a runner is
 * built over it, and the runner's JSON result is then printed step by step. Setting changes pass
 * through one helper that updates the configuration document and the matching variable together.
 * They are written to disk once, after the last question, and a successful save is followed by a
 * reload of the globals.
 */
#include "cli/menu_agent.hpp"

#include "brain/agent_brain.hpp"
#include "brain/agent_skill_runner.hpp"
#include "cli/console_entry.hpp"
#include "cli/console_io.hpp"
#include "cli/menu_kit.hpp"
#include "cli/settings_state.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

namespace mirawen::cli {
namespace {

struct Switch {
  const char* variable;
  const char* key;
  const char* label;
  const char* question;
};
// The screen and the questions both walk this table, so its order is the order the user sees and
// answers.
constexpr Switch kSwitches[] = {
    {"AGENT_ENABLED", "enabled", "总开关", "切换Agent总开关？(y/N): "},
    {"AGENT_AUTO_ENABLED", "auto_enabled", "自动触发", "切换自动触发？(y/N): "},
    {"AGENT_DIVE_ENABLED", "dive_enabled", "🤖 深度搜索(集成刷视频)", "切换深度搜索(集成刷视频)？(y/N): "},
};

// The ranges are the settings' range table's.
struct Limit {
  const char* variable;
  const char* key;
  const char* label;     // as shown in the settings
  const char* question;  // as asked, before " (回车保持): "
};
// draw() takes the cooldown by its position, index 4, so a row inserted before it or a reordering
// must change that index too.
constexpr Limit kLimits[] = {
    {"AGENT_MAX_STEPS_PER_PLAN", "max_steps_per_plan", "每次最多步骤", "每次最多步骤"},
    {"AGENT_MAX_SEARCH_RESULTS", "max_search_results", "搜索结果上限", "搜索结果上限"},
    {"AGENT_MAX_VIDEOS_PER_PLAN", "max_videos_per_plan", "每次最多看视频", "每次最多看视频"},
    {"AGENT_DIVE_MAX_VIDEOS", "dive_max_videos", "深度搜索最多看视频", "深度搜索最多看视频"},
    {"AGENT_COOLDOWN_MINUTES", "cooldown_minutes", "自动触发冷却", "自动触发冷却分钟"},
};

// The variable and the `agent` section of the console's document change together.
void store_agent_setting(const char* variable, const char* key, Json value) {
  Json& doc = config();
  // A missing or non-object section is replaced by an empty object, because indexing by key into a
  // string or a number would throw.
  if (!doc.contains("agent") || !doc["agent"].is_object()) doc["agent"] = Json::object();
  // The document takes a copy first; the value is moved away only in the last call.
  doc["agent"][key] = value;
  set_setting(variable, std::move(value));
}

void draw() {
  print();
  print_framed_title("🤖 视频探索 (Agent)");
  print("当前设置:", Colour::kCyan);
  for (const Switch& s : kSwitches) {
    print(std::string("    • ") + s.label + ": " + (utils::truthy(setting(s.variable)) ? "启用" : "关闭"));
  }
  // The cooldown is held back from the loop because it is printed after the minimum score and with
  // a minutes suffix.
  const Limit& cooldown = kLimits[4];
  for (const Limit& l : kLimits) {
    // Comparing addresses works only because the loop binds references to the table's own
    // elements; a by-value loop variable would never match.
    if (&l != &cooldown) print(std::string("    • ") + l.label + ": " + shown(setting(l.variable)));
  }
  print("    • 自动触发最低评分: " + shown(setting("AGENT_AUTO_MIN_SCORE")));
  print(std::string("    • ") + cooldown.label + ": " + shown(setting(cooldown.variable)) + "分钟");
  print("可用技能:", Colour::kCyan);
  print("    - search_bilibili_videos: 搜索B站视频");
  print("    - watch_bilibili_videos: 理解/观看搜索到的视频");
  print("    - write_memory: 写入本轮本地记忆");
  print("    - write_diary: 写入Agent日记");
  print("请选择操作:", Colour::kCyan);
  print("    1. [START] 运行一个Agent目标");
  print("    2. 📋 查看最近Agent记录");
  print("    3. ⚙️  修改限制/开关");
  print("    0. ↩️  返回主菜单");
}

void run_goal_row() {
  const std::string goal = ask("输入Agent目标，例如「了解gpt-5.2这个新模型，看5个相关视频」: ");
  if (goal.empty()) return;
  try {
    // The goal is captured by reference but passed by value, so the coroutine owns its text.
    run_as_agent("运行Agent目标", [&] { _run_async(run_manual_agent_goal(goal)); });
  } catch (const Interrupted&) {
    // An interruption ends the goal and returns to the menu, whereas closed input is thrown on.
    // That handler has to stay ahead of the general one, which would otherwise be able to report
    // it as a failed run and keep the loop asking.
    print("[WARN] 用户中断", Colour::kYellow);
  } catch (const InputClosed&) {
    throw;
  } catch (const std::exception& e) {
    print(std::string("[ERROR] Agent运行失败: ") + utils::failure_words(e), Colour::kRed);
  }
}

void list_runs_row() {
  const Json runs = brain::AgentSkillRunner().list_runs(10);
  if (!runs.is_array() || runs.empty()) return print("[WARN] 暂无Agent记录", Colour::kYellow);
  for (const Json& run : runs) {
    if (!run.is_object()) continue;
    const std::string created = run.contains("created_at") ? shown(run["created_at"]) : "";
    const std::string goal = run.contains("goal") ? shown(run["goal"]) : "";
    const auto results = run.find("results");
    // A run whose results are absent or not an array is listed with 0 steps.
    const std::size_t steps = results != run.end() && results->is_array() ? results->size() : 0;
    print("[" + utils::cp_cut(created, 19) + "] " + goal + " | 步骤: " + std::to_string(steps));
  }
}

void settings_row() {
  for (const Switch& s : kSwitches) {
    bool on = utils::truthy(setting(s.variable));
    if (utils::ascii_lower(ask(s.question)) == "y") on = !on;
    // The switch is stored whatever the answer was, so an unset one ends up in the document with
    // its effective value.
    store_agent_setting(s.variable, s.key, on);
  }
  // This screen fits a number into its range, and says so with the stored value.
  for (const Limit& l : kLimits) {
    NumberQuestion q = setting_question("agent", l.key);
    q.prompt = std::string(l.question) + " (回车保持): ";
    q.clamp = true;
    // Without a value from the question nothing is stored and the old limit stays.
    if (auto value = ask_number(q)) store_agent_setting(l.variable, l.key, *value);
  }
  NumberQuestion score = setting_question("agent", "auto_min_score");
  score.prompt = with_range("自动触发最低评分 ({range}, 回车保持): ", score);
  score.clamp = true;
  if (auto value = ask_number(score)) store_agent_setting("AGENT_AUTO_MIN_SCORE", "auto_min_score", *value);
  // A failed save is reported by the settings writer's own red line.
  Json& doc = config();
  if (save_config(doc)) {
    _reload_all_globals(doc);
    print("[OK] Agent设置已保存", Colour::kGreen);
  }
}

// Missing fields become empty text, so an entry that is not an object prints as " ()" and does not
// throw.
std::string video_line(const Json& video) {
  const std::string title = video.is_object() && video.contains("title") ? shown(video["title"]) : "";
  const std::string bvid = video.is_object() && video.contains("bvid") ? shown(video["bvid"]) : "";
  return title + " (" + bvid + ")";
}

}  // namespace

awaitable<void> run_manual_agent_goal(std::string goal) {
  // Declared before the runner so that it is destroyed after it.
  brain::AgentBrain agent;
  if (!co_await agent.initialize_login()) {
    print("[ERROR] 登录失败，无法运行需要B站上下文的Agent技能", Colour::kRed);
    co_return;
  }
  // A runner made after the login carries the account's credential.
  const auto runner = brain::make_agent_skill_runner(agent);
  const Json result = co_await runner->run_goal(goal);

  print("[OK] Agent执行完成", Colour::kGreen);
  print("目标: " + goal);
  const auto results = result.find("results");
  // Looking up a key in a JSON value that is not an object yields end(), so such a result also
  // stops here quietly.
  if (results == result.end() || !results->is_array()) co_return;
  int n = 0;
  for (const Json& item : *results) {
    if (!item.is_object()) continue;
    // The default covers only a missing key; a present value of another type comes back as it is,
    // hence the object checks below.
    const Json step = item.value("step", Json::object());
    const Json outcome = item.value("result", Json::object());
    const std::string skill = step.is_object() && step.contains("skill") ? shown(step["skill"]) : "";
    const bool ok = outcome.is_object() && outcome.contains("ok") && utils::truthy(outcome["ok"]);
    // The number counts printed steps: if the second of three items is not an object, the third is
    // shown as 2.
    print(std::to_string(++n) + ". " + skill + " | ok=" + (ok ? "True" : "False"));
    if (!outcome.is_object()) continue;
    if (const auto videos = outcome.find("videos"); videos != outcome.end() && videos->is_array()) {
      // Found videos stop at five, while watched ones are listed in full.
      for (std::size_t i = 0; i < std::min<std::size_t>(5, videos->size()); ++i) print("   - " + video_line((*videos)[i]));
    }
    if (const auto watched = outcome.find("watched"); watched != outcome.end() && watched->is_array()) {
      for (const Json& video : *watched) print("   - 已看: " + video_line(video));
    }
    if (const auto error = outcome.find("error"); error != outcome.end() && !error->is_null()) {
      print("   错误: " + shown(*error), Colour::kRed);
    }
  }
}

void show_agent_skill_menu() {
  for (;;) {
    draw();
    const std::string choice = ask("请输入选项 (0-3): ");
    if (choice == "0") return;
    if (choice == "1") {
      run_goal_row();
    } else if (choice == "2") {
      list_runs_row();
    } else if (choice == "3") {
      settings_row();
    } else {
      print("[ERROR] 无效选项", Colour::kRed);
    }
  }
}

}  // namespace mirawen::cli
