// The console's session, interaction, coin and energy screens and the printout of the current
// settings: what each answer stores, what it prints, and when the document is saved.

#include "cli/menu_coin_settings.hpp"
#include "cli/menu_energy_settings.hpp"
#include "cli/menu_interaction_settings.hpp"
#include "cli/menu_session_settings.hpp"
#include "cli/settings_state.hpp"
#include "cli/show_current_config.hpp"
#include "support/scripted_console.hpp"
#include "support/temp_dir.hpp"
#include "settings_menu_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace mirawen::test {
namespace {

using SessionDialogue = SettingsMenuTest;

// Each row answers four questions in order: the video limit, the learned limit, the minutes and
// the completion action. Enter keeps the preset value, so the untouched fields also show that an
// answer does not spill over into its neighbours.
TEST_F(SessionDialogue, LimitsTakeWholeNumbersFromZeroUp) {
  struct Row {
    const char* name;
    std::vector<std::string> script;
    Json max_videos, max_learned, max_minutes;
    const char* action;
    std::vector<std::string> lines;
  };
  // 9223372036854775807 is the largest signed 64-bit number, so it has to be refused by its range
  // and printed in full, not fail as unreadable text. 100001 and 525601 lie one above their
  // limits. 2.5 takes the other refusal, the one for answers that are not whole numbers.
  const std::vector<Row> rows = {
      {"0 means no limit", {"0", "", "", ""}, 0, 5, 30, "stop", {"[OK] 最多处理视频数已更新为 不限"}},
      {"-1 is refused", {"-1", "", "", ""}, 4, 5, 30, "stop",
       {"[WARN] 最多处理视频数（session.max_videos）超出允许范围 0–100000：-1，已保持原样"}},
      {"beyond the shared range", {"9223372036854775807", "100001", "525601", ""}, 4, 5, 30, "stop",
       {"[WARN] 最多处理视频数（session.max_videos）超出允许范围 0–100000：9223372036854775807，已保持原样",
        "[WARN] 最多成功学习数（session.max_learned_videos）超出允许范围 0–100000：100001，已保持原样",
        "[WARN] 最长运行分钟数（session.max_duration_minutes）超出允许范围 0–525600：525601，已保持原样"}},
      {"2.5 is refused", {"", "2.5", "", ""}, 4, 5, 30, "stop",
       {"[WARN] 最多成功学习数（session.max_learned_videos）必须是整数（允许范围 0–100000），已保持原样"}},
      {"numbers and the monitor",
       {"12", "3", "90", "2"},
       12,
       3,
       90,
       "monitor",
       {"[OK] 最多处理视频数已更新为 12个", "[OK] 成功学习数量已更新为 3个", "[OK] 最长运行时间已更新为 90分钟"}},
      {"another action is ignored", {"", "", "0", "3"}, 4, 5, 0, "stop", {"[OK] 最长运行时间已更新为 不限"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // These four presets are the reset between rows, as this loop does not run SetUp again.
    // Without them the 12, 3 and 90 stored by one row would be the starting values of the next.
    preset("session", "max_videos", 4);
    preset("session", "max_learned_videos", 5);
    preset("session", "max_duration_minutes", 30);
    preset("session", "completion_action", "stop");
    ScriptedConsole console(row.script);
    cli::configure_session_params();
    const Json session = stored()["session"];
    EXPECT_EQ(session["max_videos"], row.max_videos);
    EXPECT_EQ(session["max_learned_videos"], row.max_learned);
    EXPECT_EQ(session["max_duration_minutes"], row.max_minutes);
    EXPECT_EQ(session["completion_action"], row.action);
    // The document and the console's variable must agree after the dialogue, for refused answers
    // too: with -1 both still hold 4.
    EXPECT_EQ(cli::setting("SESSION_MAX_VIDEOS"), row.max_videos);
    for (const std::string& line : row.lines) EXPECT_TRUE(has_line(console, line)) << line << "\n" << console.output();
    // The closing line is expected in every row, so a dialogue in which all three numbers were
    // refused still ends with its save message.
    EXPECT_TRUE(has_line(console, "[OK] 会话限制设置已保存"));
  }
}

using InteractionDialogue = SettingsMenuTest;

// Ten questions: seven numbers, then the comment check, the random gate and private messages.
TEST_F(InteractionDialogue, RefusedAnswersAreSaidAndTheLaterQuestionsAreStillAsked) {
  // 11 goes to the coin threshold, 9 to the favourite threshold, Enter to the third question, abc
  // to the learning score, 30 to the shortest duration, 0.5 to the comment probability and 0 to
  // the check interval. The two y answers switch comment checks and private messages off, and
  // Enter between them keeps the random gate on.
  ScriptedConsole console({"11", "9", "", "abc", "30", "0.5", "0", "y", "", "y"});
  cli::configure_interaction_params();
  // Exactly ten reads show that a refused answer neither asks its question again nor ends the
  // dialogue. A repeated question would shift the later answers onto the wrong fields.
  EXPECT_EQ(console.reads(), 10);
  const Json file = stored();
  EXPECT_EQ(file["interaction"]["coin_threshold"], 8.0);
  EXPECT_EQ(file["interaction"]["fav_threshold"], 9.0);
  EXPECT_EQ(file["interaction"]["learn_min_score"], 6.0);
  EXPECT_EQ(file["interaction"]["learn_min_duration_seconds"], 30);
  EXPECT_EQ(file["interaction"]["prob_comment_others"], 0.5);
  EXPECT_EQ(file["interaction"]["comment_check_interval"], 300);  // 0 is not above 0
  EXPECT_EQ(file["interaction"]["comment_check_enabled"], false);
  EXPECT_EQ(file["interaction"]["random_enabled"], true);
  EXPECT_EQ(file["private_message"]["enabled"], false);
  EXPECT_EQ(cli::setting("PRIVATE_MESSAGE_ENABLED"), false);

  // The messages format the stored number, not the typed text: 9 is reported as 9.0 and 0.5 as
  // 50.0%.
  const std::vector<std::string> expected = {
      "[OK] 收藏阈值已更新为 9.0!", "[OK] 最低视频时长已更新为 30秒!", "[OK] 评论概率已更新为 50.0%!",
      "[OK] 评论检查已关闭!", "[OK] 私信互动已关闭!"};
  for (const std::string& line : expected) EXPECT_TRUE(has_line(console, line)) << line << "\n" << console.output();
  // The coin threshold was refused, so a success line for it would contradict the 8.0 still
  // stored.
  EXPECT_FALSE(any_line_starts(console, "[OK] 投币阈值"));
  // Each refusal names its field and range; Enter keeps the value without a word.
  const std::vector<std::string> refusals = {
      "[WARN] 投币阈值（interaction.coin_threshold）超出允许范围 0–10：11，已保持原样",
      "[WARN] 学习归档最低分（interaction.learn_min_score）必须是数字（允许范围 0–10），已保持原样",
      "[WARN] 评论检查间隔（秒）（interaction.comment_check_interval）超出允许范围 1–86400：0，已保持原样"};
  for (const std::string& line : refusals) EXPECT_TRUE(has_line(console, line)) << line << "\n" << console.output();
  const std::vector<std::string> lines = console.lines();
  // Three warnings match the three bad answers 11, abc and 0. A fourth would mean that Enter had
  // been treated as a refusal.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("[WARN]"); }), 3);
  // The dialogue shows the value held before the answer, here 30.0%, although 0.5 is stored right
  // after it.
  EXPECT_TRUE(has_line(console, "当前评论他人评论概率: 30.0%"));
}

// The braces end one scripted console before the next is created, so each output is checked by
// itself. What passes from one dialogue to the next is the settings, not the console.
TEST_F(InteractionDialogue, AThresholdSetHereShowsInTheNextDialogueAndThePrintout) {
  {
    // The ninth answer is y, at the random gate. It switches the gate off, which the second
    // dialogue must then show as closed.
    ScriptedConsole console({"8.8", "", "", "", "", "", "", "", "y", ""});
    cli::configure_interaction_params();
    EXPECT_TRUE(has_line(console, "[OK] 投币阈值已更新为 8.8!"));
    EXPECT_TRUE(has_line(console, "[OK] 随机数限制已关闭 (纯分数)!"));
  }
  {
    // Ten empty answers, one for each question, walk through the whole dialogue without changing a
    // value, so its screen shows what the first dialogue left behind.
    ScriptedConsole console(std::vector<std::string>(10, ""));
    cli::configure_interaction_params();
    EXPECT_TRUE(has_line(console, "当前投币阈值: 8.8"));
    EXPECT_TRUE(has_line(console, "当前随机数限制: 🔒 已关闭"));
    EXPECT_TRUE(has_line(console, "关闭时：只看AI意图和分数阈值，跳过随机检定（更激进）"));
  }
  ScriptedConsole console;
  cli::show_current_config();
  EXPECT_TRUE(has_line(console, "  • 投币阈值: 8.8"));
}

using CoinMenu = SettingsMenuTest;

// A script picks a row of the menu, answers its one question and leaves with 0. A refused row
// expects the starting value in the document: 2 coins, threshold 8.0, probability 0.25 and 0 for
// both the cooldown and the hourly limit.
TEST_F(CoinMenu, RowsStoreWhatTheyAcceptAndRefuseTheRest) {
  struct Row {
    const char* name;
    std::vector<std::string> script;
    const char* key;
    Json value;
    std::string line;
  };
  // Enter counts as an empty answer here and is refused aloud, unlike in the interaction dialogue,
  // where it keeps the value silently. The cooldown ends at 10080 minutes, which is 7 × 24 × 60,
  // so 10081 is the first value above a week.
  const std::vector<Row> rows = {
      {"daily 50", {"1", "50", "0"}, "max_coins_daily", 50, "[OK] 每日投币上限已更新为 50 枚/天"},
      {"daily 51", {"1", "51", "0"}, "max_coins_daily", 2, "[WARN] 每日投币上限（interaction.max_coins_daily）超出允许范围 0–50：51，已保持原样"},
      {"daily not a number", {"1", "few", "0"}, "max_coins_daily", 2, "[WARN] 每日投币上限（interaction.max_coins_daily）必须是整数（允许范围 0–50），已保持原样"},
      {"daily Enter", {"1", "", "0"}, "max_coins_daily", 2, "[WARN] 每日投币上限（interaction.max_coins_daily）不能为空（允许范围 0–50），已保持原样"},
      {"threshold", {"2", "9.5", "0"}, "coin_threshold", 9.5, "[OK] 投币阈值已更新为 9.5 分"},
      {"threshold 11", {"2", "11", "0"}, "coin_threshold", 8.0, "[WARN] 投币阈值（interaction.coin_threshold）超出允许范围 0–10：11，已保持原样"},
      {"probability", {"3", "0.5", "0"}, "prob_coin", 0.5, "[OK] 投币概率已更新为 50%"},
      {"probability 2", {"3", "2", "0"}, "prob_coin", 0.25, "[WARN] 投币概率（interaction.prob_coin）超出允许范围 0–1：2，已保持原样"},
      {"cooldown", {"4", "30", "0"}, "coin_cooldown_minutes", 30, "[OK] 投币冷却时间已更新为 30 分钟"},
      {"cooldown -1", {"4", "-1", "0"}, "coin_cooldown_minutes", 0, "[WARN] 投币冷却（分钟）（interaction.coin_cooldown_minutes）超出允许范围 0–10080：-1，已保持原样"},
      {"cooldown beyond a week", {"4", "10081", "0"}, "coin_cooldown_minutes", 0, "[WARN] 投币冷却（分钟）（interaction.coin_cooldown_minutes）超出允许范围 0–10080：10081，已保持原样"},
      {"hourly", {"5", "20", "0"}, "coin_max_per_hour", 20, "[OK] 每小时投币上限已更新为 20 枚"},
      {"hourly 21", {"5", "21", "0"}, "coin_max_per_hour", 0, "[WARN] 每小时投币上限（interaction.coin_max_per_hour）超出允许范围 0–20：21，已保持原样"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // SetUp runs again for each row to bring back the starting document. Otherwise the 50 stored
    // by the first row would still be there when the next one expects 2 after its refusal.
    SetUp();
    ScriptedConsole console(row.script);
    cli::show_coin_settings_menu();
    EXPECT_EQ(stored()["interaction"][row.key], row.value);
    EXPECT_TRUE(has_line(console, row.line)) << console.output();
  }
}

TEST_F(CoinMenu, ScreenDefaultsInvalidChoicesAndTheReloadOnLeaving) {
  // 0.255 is 25.5 percent and the screen must show 25%: the fraction is cut off, where rounding
  // would give 26%.
  preset("interaction", "prob_coin", 0.255);
  {
    ScriptedConsole console({"0"});
    cli::show_coin_settings_menu();
    EXPECT_TRUE(has_line(console, "  3. 投币概率检定: 25% (随机数通过才投币)"));
    EXPECT_TRUE(has_line(console, "  1. 每日投币上限: 2 枚/天"));
    EXPECT_TRUE(has_line(console, "  4. 投币冷却时间: 0 分钟 (无冷却)"));
  }
  {
    // An invalid choice saves what the document holds.
    cli::config()["interaction"]["max_coins_daily"] = 7;
    ScriptedConsole console({"9", "0"});
    cli::show_coin_settings_menu();
    EXPECT_TRUE(has_line(console, "[INFO] 无效选项"));
    EXPECT_EQ(stored()["interaction"]["max_coins_daily"], 7);
  }
  {
    // Row 6 then 0.
    preset("interaction", "coin_threshold", 9.0);
    preset("interaction", "coin_cooldown_minutes", 15);
    preset("interaction", "coin_max_per_hour", 4);
    // Before the reset all five coin settings differ from their defaults: 7 coins and 0.255 remain
    // from the steps above, and the presets give 9.0, 15 and 4. A field that row 6 forgot would
    // therefore show.
    ScriptedConsole console({"6", "0"});
    cli::show_coin_settings_menu();
    EXPECT_TRUE(has_line(console, "[OK] 投币配置已恢复默认值"));
    const Json interaction = stored()["interaction"];
    EXPECT_EQ(interaction["max_coins_daily"], 2);
    EXPECT_EQ(interaction["coin_threshold"], 8.0);
    EXPECT_EQ(interaction["prob_coin"], 0.25);
    EXPECT_EQ(interaction["coin_cooldown_minutes"], 0);
    EXPECT_EQ(interaction["coin_max_per_hour"], 0);
    EXPECT_EQ(cli::setting("PROB_COIN"), 0.25);
  }
  // Leaving reloads every variable from the document, also those no row of this menu sets.
  cli::config()["interaction"]["learn_min_score"] = 7.7;
  // The direct edit has changed the document but not the variable. If the two already agreed, the
  // check after the menu would prove nothing about the reload.
  ASSERT_NE(cli::setting("LEARN_MIN_SCORE"), 7.7);
  ScriptedConsole console({"1", "3", "0"});
  cli::show_coin_settings_menu();
  EXPECT_EQ(cli::setting("LEARN_MIN_SCORE"), 7.7);
  EXPECT_EQ(cli::setting("MAX_COINS_DAILY"), 3);
  // The edit made outside the menu is stored as well, although the script only changed the daily
  // limit through row 1.
  EXPECT_EQ(stored()["interaction"]["learn_min_score"], 7.7);
}

using EnergyDialogue = SettingsMenuTest;

TEST_F(EnergyDialogue, TheMaximumRunsFromOneToAThousand) {
  struct Row {
    const char* answer;
    int stored;
    std::string said;  // the line after the question; none for Enter
  };
  // 1 and 1000 are the accepted ends of the range, while 0 and 1001 are the first values outside
  // it. The refused answers and Enter all leave the starting value of 100.
  const Row rows[] = {
      {"1", 1, "[OK] 精力最大值已更新为 1!"},
      {"1000", 1000, "[OK] 精力最大值已更新为 1000!"},
      {"0", 100, "[WARN] 最大精力值（interaction.max_energy）超出允许范围 1–1000：0，已保持原样"},
      {"1001", 100, "[WARN] 最大精力值（interaction.max_energy）超出允许范围 1–1000：1001，已保持原样"},
      {"lots", 100, "[WARN] 最大精力值（interaction.max_energy）必须是整数（允许范围 1–1000），已保持原样"},
      {"", 100, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer);
    SetUp();
    ScriptedConsole console({row.answer});
    cli::configure_energy_params();
    EXPECT_EQ(stored()["interaction"]["max_energy"], row.stored);
    EXPECT_EQ(cli::setting("MAX_ENERGY"), row.stored);
    // Without a reply the output has three lines, and an accepted or refused answer adds a fourth.
    // Counting them catches a stray message after Enter, which no search for an expected text
    // would find.
    EXPECT_EQ(console.lines().size(), row.said.empty() ? 3u : 4u) << console.output();
    if (!row.said.empty()) EXPECT_TRUE(has_line(console, row.said)) << console.output();
  }
}

using CurrentConfig = SettingsMenuTest;

TEST_F(CurrentConfig, ThePrintoutReadsTheVariablesAndMasksTheKey) {
  // A key or address in the environment can stand in front of the stored one. Both variables are
  // removed here so that the printout shows the values set below on any machine.
  ScopedEnv key("BILI_AI_API_KEY", std::nullopt);
  ScopedEnv base("BILI_AI_BASE_URL", std::nullopt);
  cli::config()["api"]["unified_api_key"] = "sk-abcdefghijklmnop1234";
  cli::config()["api"]["unified_base_url"] = "http://127.0.0.1:9/v1";
  cli::config()["session"]["max_videos"] = 25;
  cli::config()["session"]["completion_action"] = "monitor";
  cli::config()["dry_goods"]["enabled"] = true;
  // The assignments above change just the document. This call carries them over to the variables,
  // which are what the printout reads.
  cli::_reload_all_globals(cli::config());

  ScriptedConsole console;
  cli::show_current_config();
  const auto lines = console.lines();
  std::string rule;
  // The rule is joined in a loop because ═ takes several bytes in UTF-8, and the filling
  // constructor of std::string repeats a single char.
  for (int i = 0; i < 60; ++i) rule += "═";
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], rule);
  // The title is centred by characters, not by bytes or screen columns: 27 spaces, 6 characters
  // and 27 spaces make the 60 of the rule.
  EXPECT_EQ(lines[1], std::string(27, ' ') + "当前配置详情" + std::string(27, ' '));
  EXPECT_EQ(lines.back(), rule);
  // The key is shown as its first six characters, three dots and its last four, so
  // sk-abcdefghijklmnop1234 becomes sk-abc...1234. The session limit set above prints as 25个,
  // while a running time without a limit prints as 不限.
  const std::vector<std::string> expected = {
      "📡 API配置:",
      "  • API密钥: sk-abc...1234",
      "  • API地址: http://127.0.0.1:9/v1",
      "  • 兴趣阈值: 6.5（低于此分不互动）",
      "  • 回复触发概率: 15.0%",
      "  • 评论他人概率: 30.0%",
      "  • 评论检查: [OK] 启用 | 间隔: 300秒",
      "  • 私信互动: [OK] 启用 | 自动发送 | 间隔: 120秒",
      "  • 每轮恢复: 5-10点",
      "  • 视频间隔: 1-5秒",
      "  • 私信后冷却: 3-8秒",
      "  • 下载路径: " + (core::DATA_DIR() / "video_cache").string(),
      "  • AI智能抽帧: ⏸️ 关闭 | 范围: 10-60帧 | 兜底: 8帧",
      "  • 干货归档: [OK] 已启用 | 最低评分: 7.5",
      "  • 深度看视频: 初始3个 | 中等5个 | 丰富10个",
      "  • 深度看触发: [OK] 启用 | 最低: 7.5分 | 概率: 30.0%",
      "  • 最多处理视频: 25个",
      "  • 最长运行时间: 不限",
      "  • 达到限制后: 启动实时监听",
  };
  for (const std::string& line : expected) EXPECT_TRUE(has_line(console, line)) << line << "\n" << console.output();
  // The masked line alone would not rule out the full key elsewhere, so the whole output is
  // searched for it.
  EXPECT_FALSE(mentions(console, "sk-abcdefghijklmnop1234"));
}

}  // namespace
}  // namespace mirawen::test
