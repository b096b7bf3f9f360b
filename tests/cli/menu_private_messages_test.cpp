// The private-message menu, its log view and the owner-share menu, over the console's settings
// document and config.json.

#include "cli/menu_owner_share.hpp"
#include "cli/menu_private_messages.hpp"
#include "cli/settings_state.hpp"
#include "core/config.hpp"
#include "core/user_data.hpp"
#include "support/scripted_console.hpp"
#include "support/temp_dir.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace mirawen::test::menu_private_messages_test {
namespace {

namespace fs = std::filesystem;

// Compares whole lines, so an expected text must carry its exact indentation and punctuation. The
// lines are kept in a local so that both iterators belong to the same container.
bool has_line(const ScriptedConsole& console, std::string_view line) {
  const auto lines = console.lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Runs the private-message menu with `script` and then 0.
std::unique_ptr<ScriptedConsole> run_menu(std::vector<std::string> script) {
  // This last 0 is meant for the menu's own prompt. A script that stops in the middle of a row
  // would have it read as that row's answer, so each script must answer all the prompts it opens.
  script.push_back("0");
  // The console has to exist before the menu runs, and it is handed back so that the caller can
  // still read the screen afterwards.
  auto console = std::make_unique<ScriptedConsole>(std::move(script));
  cli::show_private_message_menu();
  return console;
}

// Loads config.json again instead of looking at cli::config(), so an expectation on the result
// shows what was really saved and not just what was changed in memory.
Json stored(const char* section) { return core::load_config()[section]; }

TEST(PrivateMessageMenu, QuietHoursTakeThreeSeparatorsAndRefuseOtherForms) {
  struct Row {
    const char* answer;
    // The refused forms are an hour past 23, an hour with minutes and a doubled separator.
    bool taken;
  } rows[] = {{"22-8", true}, {"22 ~ 8", true}, {"22至8", true}, {"24-8", false}, {"22:00-8", false}, {"22--8", false}};
  for (const Row& row : rows) {
    // Every row starts from a saved 1-2 with quiet hours off. A refused answer is then recognised
    // by 1, 2 and false still being in the file, whatever the row before it stored.
    cli::config()["active_chat"]["quiet_hours_enabled"] = false;
    cli::config()["active_chat"]["quiet_start_hour"] = 1;
    cli::config()["active_chat"]["quiet_end_hour"] = 2;
    ASSERT_TRUE(cli::save_config(cli::config()));
    auto console = run_menu({"7", row.answer});
    const Json chat = stored("active_chat");
    EXPECT_EQ(chat["quiet_start_hour"], row.taken ? 22 : 1) << row.answer;
    EXPECT_EQ(chat["quiet_end_hour"], row.taken ? 8 : 2) << row.answer;
    // An accepted range also switches quiet hours on; there is no separate answer for that in the
    // script.
    EXPECT_EQ(chat["quiet_hours_enabled"], row.taken) << row.answer;
    EXPECT_TRUE(has_line(*console, row.taken ? "[OK] 主动私信免打扰时段已更新" : "[ERROR] 格式错误，请输入 0-23 小时，例如 22-8"))
        << row.answer << "\n" << console->output();
    // The menu is drawn again after the change and pads the hours to two digits, so 8 appears as
    // 08:00.
    if (row.taken) EXPECT_TRUE(has_line(*console, "    • 免打扰: 22:00-08:00")) << row.answer;
  }
}

TEST(PrivateMessageMenu, WhitelistSplitsAtBothCommasAndBlanksAndRefusesNonDigits) {
  // The first answer splits into 123, 456 and 123 at a full-width comma and a blank. The second
  // visit to the row is refused as a whole because of the letter in 12a.
  auto console = run_menu({"8", "123，456 123", "8", "12a"});
  Json chat = stored("active_chat");
  // The repeated 123 is dropped and the order of entry kept. The file is read after both visits,
  // so this also shows that the refused 12a left the list alone.
  EXPECT_EQ(chat["whitelist_uids"], Json({"123", "456"}));
  EXPECT_EQ(chat["whitelist_enabled"], true);
  EXPECT_TRUE(has_line(*console, "[OK] 主动私信白名单已启用")) << console->output();
  EXPECT_TRUE(has_line(*console, "当前白名单: 123, 456"));
  EXPECT_TRUE(has_line(*console, "[ERROR] UID 必须是数字"));
  EXPECT_TRUE(has_line(*console, "    • 白名单: 启用 (2 人)"));

  // An empty answer is not a cancel here: it empties the list and turns the whitelist off with it.
  console = run_menu({"8", ""});
  chat = stored("active_chat");
  EXPECT_EQ(chat["whitelist_uids"], Json::array());
  EXPECT_EQ(chat["whitelist_enabled"], false);
  EXPECT_TRUE(has_line(*console, "[OK] 主动私信白名单已清空并关闭")) << console->output();
}

TEST(PrivateMessageMenu, SwitchAndNumberRowsSaveAndMirror) {
  cli::config()["private_message"]["enabled"] = true;
  cli::config()["private_message"]["check_interval"] = 120;
  cli::config()["private_message"]["max_replies_per_check"] = 3;
  ASSERT_TRUE(cli::save_config(cli::config()));
  // Brings the mirrored settings in step with the document just saved, since the test later reads
  // one of them through cli::setting.
  cli::_reload_all_globals(cli::config());
  // Row 1 flips the switch. Row 3 gets 0, abc and 300, and row 4 gets 11 and 5; only the last
  // answer of each is taken. The 0 after the first 3 answers the interval prompt and does not
  // leave the menu. 9x is no row at all.
  auto console = run_menu({"1", "3", "0", "3", "abc", "3", "300", "4", "11", "4", "5", "9x"});
  const Json pm = stored("private_message");
  EXPECT_EQ(pm["enabled"], false);
  EXPECT_EQ(pm["check_interval"], 300);
  EXPECT_EQ(pm["max_replies_per_check"], 5);
  // The mirror must follow the saved value within the same run, without another reload by the
  // test.
  EXPECT_EQ(cli::setting("PRIVATE_MESSAGE_CHECK_INTERVAL"), 300);
  EXPECT_TRUE(has_line(*console, "[OK] 私信检查已关闭")) << console->output();
  EXPECT_TRUE(has_line(*console, "[WARN] 私信检查间隔（秒）（private_message.check_interval）必须是整数（允许范围 1–86400），已保持原样"));
  EXPECT_TRUE(has_line(*console, "[WARN] 私信每次最多回复数（private_message.max_replies_per_check）超出允许范围 1–10：11，已保持原样"));
  EXPECT_TRUE(has_line(*console, "[ERROR] 无效选项！"));
  EXPECT_TRUE(has_line(*console, "    • 检查间隔: 300秒"));
  const auto lines = console->lines();
  // Two updates, for 300 and 5. A third would mean that 0, abc or 11 had been stored; the switch
  // reports with a line of its own.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[OK] 已更新！"), 2);
}

TEST(PrivateMessageMenu, AgentPolicyClampsNumbersAndARefusedNumberLeavesNothingBehind) {
  Json& agent = cli::config()["private_message"]["agent"];
  // Replaces the whole agent object, so fields set by an earlier test are gone and the coin values
  // start at 5 and 50.
  agent = {{"enabled", true}, {"coin_reserve", 5}, {"coin_abundant_threshold", 50}};
  ASSERT_TRUE(cli::save_config(cli::config()));

  // After the 10 that opens the form come twelve answers, one for each prompt, with blanks for the
  // rows this test does not change. Adding or moving a prompt shifts every later answer.
  auto console = run_menu({"10", "y", "0", "", "", "25", "", "", "", "", "2.5", "10", "5"});
  Json saved = stored("private_message")["agent"];
  EXPECT_EQ(saved["enabled"], true);
  EXPECT_EQ(saved["allow_account_actions"], false);
  EXPECT_EQ(saved["social_follow_daily_limit"], 20);
  EXPECT_EQ(saved["burst_merge_window_seconds"], 2.5);
  EXPECT_EQ(saved["coin_reserve"], 10);
  // The threshold has to lie above the reserve. With a reserve of 10, the answer 5 is raised to 10
  // + 1 = 11 instead of being refused.
  EXPECT_EQ(saved["coin_abundant_threshold"], 11);
  EXPECT_TRUE(has_line(*console, "[OK] 私信 Agent 策略已保存")) << console->output();
  EXPECT_TRUE(has_line(*console, "[WARN] 每日主动关注上限（private_message.agent.social_follow_daily_limit）已调整为 20（允许范围 0–20）"));
  EXPECT_TRUE(has_line(*console, "[WARN] 硬币充足阈值已调整为 11（须大于硬币保留量）"));
  EXPECT_TRUE(has_line(*console, "    • 投币策略: 保留 10 枚 / 充足阈值 11 枚"));

  // The eighth answer, 2.5, goes to a field that takes whole numbers only. The answers before it
  // are valid and differ from the saved ones, so a form stored in part would show up below.
  console = run_menu({"10", "0", "1", "", "", "3", "", "", "2.5", "", "", "", ""});
  EXPECT_TRUE(has_line(*console, "[WARN] 公开资料刷新周期（小时）（private_message.agent.sender_public_context_refresh_hours）"
                                 "必须是整数（允许范围 1–168），已保持原样"))
      << console->output();
  EXPECT_TRUE(has_line(*console, "[ERROR] 私信 Agent 策略本次未保存"));
  EXPECT_TRUE(has_line(*console, "增强感知 Agent (1启用/0关闭，当前 1): 0"));
  EXPECT_EQ(stored("private_message")["agent"], saved);
  // The document in memory is compared as well as the file: a leftover change there would be
  // written by the next save of some other row.
  EXPECT_EQ(cli::config()["private_message"]["agent"], saved);
}

TEST(PrivateMessageLog, ShowsTheLastTenRecordsCutAtEightyCharacters) {
  const fs::path file = core::PRIVATE_MESSAGE_LOG_FILE();
  std::error_code ec;
  // The error code overload keeps a log file that is not there from throwing.
  fs::remove(file, ec);
  {
    ScriptedConsole console;
    cli::show_private_message_log();
    EXPECT_EQ(console.lines(), std::vector<std::string>{"[WARN] 暂无私信日志"});
  }
  struct Case {
    const char* content;
    const char* line;
  } cases[] = {{R"({"history": []})", "[WARN] 暂无私信记录"}, {"{oops", "[ERROR] 读取私信日志失败: "}};
  for (const Case& c : cases) {
    write_file(file, c.content);
    ScriptedConsole console;
    cli::show_private_message_log();
    // Must be an ASSERT, because the next line indexes the first element.
    ASSERT_EQ(console.lines().size(), 1u) << c.content;
    EXPECT_TRUE(console.lines()[0].starts_with(c.line)) << console.output();
  }

  Json history = Json::array();
  std::string long_text;
  for (int i = 0; i < 90; ++i) long_text += "字";
  // Twelve records, two more than are shown, so the list begins with record 3. The day is i % 10,
  // which gives record 12 an earlier date than record 3: the order on screen follows the list, not
  // the timestamps.
  for (int i = 1; i <= 12; ++i) {
    history.push_back({{"timestamp", "2026-01-0" + std::to_string(i % 10) + "T10:00:00"},
                       {"talker_id", 1000 + i},
                       {"incoming", std::to_string(i) + long_text},
                       {"reply", "回复" + std::to_string(i)},
                       {"sent", i % 2 == 0},
                       {"blocked", i == 12},
                       {"reason", "命中敏感词"},
                       {"hits", {"甲", "乙"}}});
  }
  write_file(file, Json({{"history", history}}).dump());
  ScriptedConsole console;
  cli::show_private_message_log();
  const auto lines = console.lines();
  // Two heading lines, three lines for each of ten records, and one reason line for the blocked
  // record 12, which makes 33. Every record carries a reason and hits, so the count also shows
  // that the others keep theirs hidden.
  ASSERT_EQ(lines.size(), 2u + 10 * 3 + 1) << console.output();
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "📋 最近私信记录:");
  EXPECT_EQ(lines[2], "[2026-01-03T10:00:00] @1003 (未发送)");
  // The record's digit counts towards the eighty characters, which leaves 79 of the long text. The
  // cut goes by characters and not by bytes.
  EXPECT_EQ(lines[3], "  收到: 3" + utils::cp_cut(long_text, 79));
  EXPECT_EQ(lines[5], "[2026-01-04T10:00:00] @1004 (已发送)");
  // Record 12 is marked both sent and blocked, and blocked wins. Its four lines are the last ones
  // on screen.
  EXPECT_EQ(lines[lines.size() - 4], "[2026-01-02T10:00:00] @1012 (已拦截)");
  EXPECT_EQ(lines[lines.size() - 2], "  原因: 命中敏感词 | 命中: 甲, 乙");
  EXPECT_EQ(lines.back(), "  回复: 回复12");
}

TEST(OwnerShareMenu, NumbersAreClampedAndAZeroUidIsRefused) {
  Json& owner = cli::config()["owner_share"];
  owner = {{"enabled", false}, {"owner_bili_uid", "42"}, {"min_score", 7.5}, {"probability", 0.35}};
  ASSERT_TRUE(cli::save_config(cli::config()));
  // Rows 5 and 6 read two answers each. Probabilities are typed as percentages and stored as
  // fractions, so 50 becomes 0.5 and 150 is cut to 1.
  ScriptedConsole console({"5", "6", "50", "5", "8", "150", "5", "x", "10", "6", "0", "2000", "6", "2.5", "3", "2", "0", "2", "",
                           "2", "12345", "1", "7", "-20", "提示", "8", "", "9", "0"});
  cli::configure_owner_share();
  const Json saved = stored("owner_share");
  EXPECT_EQ(saved["min_score"], 8.0);
  EXPECT_EQ(saved["probability"], 1.0);
  // The 0 was raised to 1 here. The later pair 2.5 and 3 is dropped whole, so the cooldown stays
  // at 1440 too.
  EXPECT_EQ(saved["daily_limit"], 1);
  EXPECT_EQ(saved["cooldown_minutes"], 1440);
  EXPECT_EQ(saved["owner_bili_uid"], "12345");
  EXPECT_EQ(saved["enabled"], true);
  EXPECT_EQ(saved["extra_message_probability"], 0.0);
  EXPECT_EQ(saved["custom_prompt"], "提示");
  const auto lines = console.lines();
  // Two saves from row 5 and one each from rows 6, 2, 1 and 7. The refused pairs, the zero UID and
  // the blank UID add none.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[OK] 主人分享设置已保存"), 6) << console.output();
  // Each fitted number is said with what was stored, each refused one with the field and its range.
  for (const char* line : {"[WARN] 主人分享触发概率（owner_share.probability）已调整为 1（允许范围 0–1）",
                           "[WARN] 主人分享最低评分（owner_share.min_score）必须是数字（允许范围 0–10），已保持原样",
                           "[WARN] 主人分享每日上限（owner_share.daily_limit）已调整为 1（允许范围 1–50）",
                           "[WARN] 主人分享冷却（分钟）（owner_share.cooldown_minutes）已调整为 1440（允许范围 0–1440）",
                           "[WARN] 主人分享每日上限（owner_share.daily_limit）必须是整数（允许范围 1–50），已保持原样",
                           "[WARN] 附言生成概率（owner_share.extra_message_probability）已调整为 0（允许范围 0–1）"}) {
    EXPECT_TRUE(has_line(console, line)) << line << "\n" << console.output();
  }
  EXPECT_TRUE(has_line(console, "[ERROR] UID 必须是正整数"));
  EXPECT_TRUE(has_line(console, "[WARN] 暂无主人分享记录"));
  EXPECT_TRUE(has_line(console, "[ERROR] 无效选项"));
  // Drawn between the first and second visit to row 5, so it still shows the first pair.
  EXPECT_TRUE(has_line(console, "    • 触发: 评分≥6.0 | 概率 50%"));
  EXPECT_TRUE(has_line(console, "    • 触发: 评分≥8.0 | 概率 100%"));
  EXPECT_TRUE(has_line(console, "    • 限制: 今日 0/1 | 冷却 1440 分钟"));
  EXPECT_TRUE(has_line(console, "    • 主人 B 站 UID: 12345"));
}

}  // namespace
}  // namespace mirawen::test::menu_private_messages_test
