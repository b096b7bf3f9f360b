/*
 * Walks the user through seven numbers from a table and then three switches. Each step shows the
 * current value, asks, and stores an accepted answer in memory. Values are read by variable name
 * but written by section and key, so both names of a step must mean the same setting. The closing
 * save covers the whole pass, and its failure undoes all the answers together.
 */
#include "cli/menu_interaction_settings.hpp"

#include "cli/settings_question.hpp"
#include "cli/settings_state.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace mirawen::cli {
namespace {

enum class Shown { kPlain, kSeconds, kPercent };

// One number question. `variable` is the name for reading, `key` the name under `interaction` for
// the range and for writing; `form` sets the unit in both the current-value line and the
// confirmation.
struct NumberStep {
  const char* variable;
  const char* key;
  const char* label;  // the current-value line
  const char* prompt;
  const char* ok_prefix;
  Shown form;
};

// The questions come in this order. The size must match the rows: a larger number would add rows
// of null pointers, which the dialogue would then use as text.
constexpr std::array<NumberStep, 7> kSteps = {{
    {"COIN_THRESHOLD", "coin_threshold", "当前投币阈值: ", "请输入新的投币阈值 ({range}, 直接回车保持原样): ",
     "[OK] 投币阈值已更新为 ", Shown::kPlain},
    {"FAV_THRESHOLD", "fav_threshold", "当前收藏阈值: ", "请输入新的收藏阈值 ({range}, 直接回车保持原样): ",
     "[OK] 收藏阈值已更新为 ", Shown::kPlain},
    {"INTEREST_THRESHOLD", "interest_threshold", "当前兴趣阈值 (低于此分跳过): ",
     "请输入新的兴趣阈值 ({range}, 直接回车保持原样): ", "[OK] 兴趣阈值已更新为 ", Shown::kPlain},
    {"LEARN_MIN_SCORE", "learn_min_score", "当前学习归档最低分 (低于此分不归档): ",
     "请输入学习归档最低分 ({range}, 直接回车保持原样): ", "[OK] 学习归档最低分已更新为 ", Shown::kPlain},
    {"LEARN_MIN_DURATION_SECONDS", "learn_min_duration_seconds", "当前学习归档最低视频时长: ",
     "请输入最低时长(秒, 直接回车保持原样): ", "[OK] 最低视频时长已更新为 ", Shown::kSeconds},
    {"PROB_COMMENT_OTHERS", "prob_comment_others", "当前评论他人评论概率: ", "请输入新的评论概率 ({range}, 直接回车保持原样): ",
     "[OK] 评论概率已更新为 ", Shown::kPercent},
    {"COMMENT_CHECK_INTERVAL", "comment_check_interval", "当前检查评论间隔: ",
     "请输入新的检查间隔 (秒, 直接回车保持原样): ", "[OK] 检查间隔已更新为 ", Shown::kSeconds},
}};

// Puts the unit behind a value; the plain form leaves the switch and is returned without one.
std::string in_form(const Json& value, Shown form) {
  switch (form) {
    case Shown::kSeconds: return shown(value) + "秒";
    case Shown::kPercent: return percent_text(value) + "%";
    case Shown::kPlain: break;
  }
  return shown(value);
}

// Only "y" or "Y" flips; Enter or any other answer keeps the switch.
bool ask_flip() { return utils::ascii_lower(ask("切换？(y=切换, 直接回车保持): ")) == "y"; }

// Steps 8 to 10: a switch flipped on "y".
void flip_step(const char* section, const char* key, const char* variable, const char* on_text, const char* off_text,
               const std::string& ok_prefix) {
  if (!ask_flip()) return;
  // Negates the truthiness of the current value and stores a real boolean.
  const bool on = !utils::truthy(setting(variable));
  store(section, key, on);
  print(ok_prefix + (on ? on_text : off_text) + "!", Colour::kGreen);
}

}  // namespace

void configure_interaction_params() {
  // Taken before the first question, so a failed save at the end takes back every step and not
  // just the last one.
  Json before = config();
  print("互动参数配置", Colour::kCyan);
  for (const NumberStep& step : kSteps) {
    print(step.label + in_form(setting(step.variable), step.form));
    NumberQuestion q = setting_question("interaction", step.key);
    q.prompt = with_range(step.prompt, q);
    // No number means the step stores nothing and the loop goes on to the next one.
    if (auto value = ask_number(q)) {
      store("interaction", step.key, *value);
      print(step.ok_prefix + in_form(*value, step.form) + "!", Colour::kGreen);
    }
  }

  const bool check = utils::truthy(setting("COMMENT_CHECK_ENABLED"));
  print(std::string("当前评论检查总开关: ") + (check ? "[OK] 启用" : "⏸️ 关闭"));
  flip_step("interaction", "comment_check_enabled", "COMMENT_CHECK_ENABLED", "启用", "关闭", "[OK] 评论检查已");

  const bool random = utils::truthy(setting("RANDOM_ENABLED"));
  print(std::string("当前随机数限制: ") + (random ? "🎲 已开启" : "🔒 已关闭"));
  print(random ? "开启时：AI意图需通过随机概率检定才执行（更自然、更像真人）" : "关闭时：只看AI意图和分数阈值，跳过随机检定（更激进）");
  flip_step("interaction", "random_enabled", "RANDOM_ENABLED", "开启 (随机检定)", "关闭 (纯分数)", "[OK] 随机数限制已");

  const bool messages = utils::truthy(setting("PRIVATE_MESSAGE_ENABLED"));
  print(std::string("当前私信互动总开关: ") + (messages ? "[OK] 启用" : "⏸️ 关闭"));
  // This switch lives in a section other than `interaction`, which is why flip_step takes the
  // section as an argument.
  flip_step("private_message", "enabled", "PRIVATE_MESSAGE_ENABLED", "启用", "关闭", "[OK] 私信互动已");

  // The shared layer prints the failure's red line.
  if (!save_settings("")) undo_console_change(std::move(before));
}

}  // namespace mirawen::cli
