// The console's main menu through a scripted console: the status block, the dispatch of typed keys,
// key 1's start dialogue with a stand-in agent and monitor, the quick switches, the review settings
// of key AR and the failure guard around every key.

#include "brain/agent_brain.hpp"
#include "brain/monitor.hpp"
#include "cli/console_entry.hpp"
#include "cli/main_menu.hpp"
#include "core/globals.hpp"
#include "corvane_bot/asr_engine.hpp"
#include "services/interest_manager.hpp"
#include "settings_menu_fixture.hpp"
#include "support/fake_model.hpp"
#include "support/lock_holder.hpp"
#include "utils/json.hpp"
#include "utils/truthy.hpp"

#include <httplib.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

namespace mirawen::test {
namespace {

namespace fs = std::filesystem;

struct Runs {
  int brain = 0;
  int monitor = 0;
  bool smart = false;
};
Runs g_runs;

// A whisper.cpp engine on this machine for as long as it lives: a program of that name on the
// search path (nothing else is found there) and a model file where the engine looks for it.
class WhisperHere {
 public:
  // PATH is narrowed to the temporary folder even when nothing is installed there. That way an
  // engine on the developer's machine cannot make a row without an engine pass or fail.
  explicit WhisperHere(bool installed) : path_("PATH", bin_.path().string()) {
    if (!installed) return;
    write_file(bin_.path() / "whisper-cli", "#!/bin/sh\nexit 0\n");
    ::chmod((bin_.path() / "whisper-cli").c_str(), 0755);
    // The folder is asked from the engine itself, so the file lies where the engine will look. It
    // is outside the temporary folder, which is why the destructor has to remove it separately.
    write_file(corvane_bot::ASREngine(Json::object()).model_dir() / "ggml-base.bin", "model");
  }
  ~WhisperHere() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor. When nothing
    // was installed there is normally no file, and that is no error either.
    fs::remove(corvane_bot::ASREngine(Json::object()).model_dir() / "ggml-base.bin", ec);
  }

 private:
  // The order of these two members matters: the folder must exist before the path is built from
  // it, and members are destroyed in reverse, so the PATH override ends before the folder goes.
  TempDir bin_;
  ScopedEnv path_;
};

class MainMenu : public SettingsMenuTest {
 protected:
  // Many tests call this again for every row, so it has to bring back the same start each time:
  // the base fixture's settings, zeroed counters, no login, no interests, an agent that ends with
  // "stop" and a monitor that ends normally.
  void SetUp() override {
    SettingsMenuTest::SetUp();
    g_runs = {};
    std::error_code ec;
    // The login and the interests live in files of their own beside the settings. Left in place,
    // the cookie of one status row would make a later row start as logged in.
    fs::remove(core::COOKIE_FILE(), ec);
    fs::remove(core::INTERESTS_FILE(), ec);
    use_brain("stop");
    use_monitor("");
  }
  void TearDown() override {
    cli::set_brain_run({});
    cli::set_monitor_run({});
  }

  // The agent's run gives `result`.
  static void use_brain(std::optional<std::string> result) {
    // The captured result lives in the closure and not in the coroutine's frame. The function
    // object handed over here therefore has to outlive the run it starts.
    cli::set_brain_run([result]() -> awaitable<std::optional<std::string>> {
      ++g_runs.brain;
      // The flag is read from the settings shared by the process, under their lock, and not from
      // the console's own document. It thus shows that the choice made in the start dialogue had
      // arrived before the agent ran.
      std::shared_lock lock(core::config_mutex());
      g_runs.smart = core::config()["system"]["smart_token_mode"].get<bool>();
      co_return result;
    });
  }
  // The monitor's run throws `failure` when it is not empty ("<Ctrl+C>" stands for the interrupt).
  static void use_monitor(std::string failure) {
    cli::set_monitor_run([failure]() -> awaitable<utils::Outcome> {
      ++g_runs.monitor;
      // The interrupt has to be tested first. Its marker is also a non-empty text, so in the other
      // order it would be thrown as an ordinary failure.
      if (failure == ScriptedConsole::kInterrupt) throw cli::Interrupted();
      if (!failure.empty()) throw std::runtime_error(failure);
      co_return utils::Outcome::done();
    });
  }

  // A value no screen stores (a hand-edited file), loaded as the console's document.
  static void hand_edited(const std::string& section, const std::string& key, const Json& value) {
    // Writing through core goes past the checks of the screens, which would refuse such a value.
    // The console's document and then its variables are loaded afterwards, in that order, because
    // the variables are filled from the document. A failed save ends this helper only, not the
    // calling test.
    Json doc = core::load_config();
    doc[section][key] = value;
    ASSERT_TRUE(core::save_config(doc));
    cli::reload_config();
    cli::_reload_all_globals(cli::config());
  }

  // Runs the menu loop over `script` (which should end with "0").
  static std::string run(std::vector<std::string> script, bool terminal = false) {
    // Without `terminal` the output carries no colour codes, which lets the tests compare plain
    // text. The text is taken while the console still exists and covers every screen of the run,
    // not just the last one.
    ScriptedConsole console(std::move(script), terminal);
    cli::run_main_menu();
    return console.output();
  }

  static int count(const std::string& text, const std::string& part) {
    int n = 0;
    // The search goes on behind each match, so matches do not overlap: "aa" is found twice in
    // "aaaa". `part` must not be empty, or the position would stop moving.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }
};

TEST_F(MainMenu, TheStatusBlockShowsTheCurrentSettings) {
  struct Row {
    const char* name;
    std::function<void()> setup;
    std::string line;
  };
  // The limits row leaves the number of videos unset and expects just the parts that are set, with
  // the follow-up action behind the arrow. The first row shows that this action alone does not
  // count as a limit.
  const Row rows[] = {
      {"no session limits, even with the monitor after them",
       [] { preset("session", "completion_action", "monitor"); }, "    • 会话限制: 不限"},
      {"session limits joined, monitor appended",
       [] {
         preset("session", "max_duration_minutes", 30);
         preset("session", "max_learned_videos", 2);
         preset("session", "completion_action", "monitor");
       },
       "    • 会话限制: 30分钟 / 学习2个 → 实时监听"},
      {"coin percentage cut, cooldown and hourly cap whole",
       [] {
         preset("interaction", "max_coins_daily", 3);
         preset("interaction", "coin_threshold", 8);
         preset("interaction", "prob_coin", 0.255);
         // 30.7 minutes must be shown as 30, and 0.255 above as 25%: both are cut, not rounded.
         // The fraction goes in as a hand edit because the console takes whole minutes.
         hand_edited("interaction", "coin_cooldown_minutes", 30.7);
         preset("interaction", "coin_max_per_hour", 2);
       },
       "    • 投币限制: 上限3枚/天 | 阈值≥8分 | 概率25% | 冷却30分 | ≤2枚/时"},
      {"fallback provider with one model missing",
       [] {
         preset("fallback_provider", "enabled", true);
         preset("fallback_provider", "name", "备用站");
         // The empty vision model becomes a question mark in the status line, so a half-configured
         // provider can be told from a complete one.
         preset("fallback_provider", "models", Json{{"chat", "c-1"}, {"vision", ""}});
       },
       "    • 备用API: [REFRESH] 备用站(c-1/?)"},
      {"custom mood without a value", [] { preset("mood", "custom_enabled", true); }, "    • AI心情: ⚙️ 默认"},
      {"custom mood", [] {
         preset("mood", "custom_enabled", true);
         preset("mood", "custom_mood", "好奇");
       },
       "    • AI心情: ✏️ 自定义: 好奇"},
      {"logged in", [] { write_file(core::COOKIE_FILE(), R"({"SESSDATA": "s", "DedeUserID": "42"})"); },
       "    • 登录状态: ✓ 已登录"},
      {"a blank user id is no login", [] { write_file(core::COOKIE_FILE(), R"({"SESSDATA": "s", "DedeUserID": " "})"); },
       "    • 登录状态: ✗ 未登录"},
      {"interests counted afresh",
       [] {
         // The entries are added through a separate manager object, so the menu can show 2 only by
         // looking at the stored interests again.
         services::InterestManager interests;
         ASSERT_TRUE(interests.add_interest("数学"));
         ASSERT_TRUE(interests.add_interest("历史"));
       },
       "    • 兴趣爱好: ✓ 2个"},
      {"speech recognition backend in upper case",
       [] {
         preset("asr", "enabled", true);
         preset("asr", "backend", "whisper");
       },
       "    • 语音识别(ASR): [ASR] WHISPER"},
      {"dive needs the exploration on",
       [] {
         preset("agent", "enabled", false);
         preset("agent", "dive_enabled", true);
       },
       "    • Agent深度搜索: 💤 未开启"},
      {"smart mode of the document", [] { preset("system", "smart_token_mode", true); }, "    • 省token模式: 💡 智能省token"},
  };
  for (const Row& row : rows) {
    // Each setup describes only its difference from the starting state. Without a new start the
    // monitor chosen in the first row, for example, would still be appended in later ones.
    SetUp();
    row.setup();
    ScriptedConsole console;
    cli::show_main_menu();
    EXPECT_TRUE(has_line(console, row.line)) << row.name << "\n" << console.output();
  }
}

TEST_F(MainMenu, KeysAndValuesAreColouredAndReviewSettingsComeLast) {
  // Colours are written only for a terminal, so this test asks for one. In the codes 31 is red, 32
  // green, 33 yellow, 95 bright magenta and 96 bright cyan, and each coloured part is closed with
  // 0 so that the colour does not run on.
  ScriptedConsole console({}, /*terminal=*/true);
  cli::show_main_menu();
  const auto lines = console.lines();
  EXPECT_TRUE(has_line(console, "    \033[31m0.\033[0m ❌ 退出程序")) << console.output();
  EXPECT_TRUE(has_line(console, "    \033[96mQ.\033[0m ⚡ 快速模式 (跳过真人延迟): \033[33m已关闭 (模拟真人)\033[0m"));
  EXPECT_TRUE(has_line(console, "    • 登录状态: \033[31m✗ 未登录\033[0m"));
  EXPECT_TRUE(has_line(console, "    • 会话限制: \033[32m不限\033[0m"));
  EXPECT_EQ(lines.back(), "    \033[95mAR.\033[0m 🛡️ AI 行为审核设置（含桌面通知）");
}

TEST_F(MainMenu, LetterKeysMatchInAnyCaseAndUnknownOnesAreRefused) {
  // A panel of this system already answers, so WB only opens the browser.
  TempDir dir;
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "bin" / "xdg-open") << "#!/bin/sh\necho \"$1\" >> '" << (dir / "opened.txt").string() << "'\n";
  ::chmod((dir / "bin" / "xdg-open").c_str(), 0755);
  // The temporary folder comes first, so this opener is found before one installed on the system.
  ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  httplib::Server panel;
  panel.Get("/api/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok": true, "service": "mirawen-bot-web"})", "application/json");
  });
  // The port is bound before the thread starts, so its number is known here and can be passed on
  // through WEB_PORT. The system picks a free one, which avoids a clash with a panel already
  // running on the machine.
  const int port = panel.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { panel.listen_after_bind(); });
  while (!panel.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ScopedEnv web_port("WEB_PORT", std::to_string(port));

  // The three spellings of WB must all work, 8 and all0 are unknown, and the blanks around 6 are
  // ignored. The empty answer after each key serves the prompt that leads back to the menu, six
  // times in all. The last 0 leaves without that prompt.
  const std::string out = run({"wb", "", "WB", "", "Wb", "", "8", "", "all0", "", " 6 ", "", "0"});
  // The server is stopped before the join, because its thread returns from listening only then.
  // Both come before the checks, so a failed check cannot leave the thread running.
  panel.stop();
  serving.join();
  EXPECT_EQ(count(read_file(dir / "opened.txt"), "http://127.0.0.1:" + std::to_string(port)), 3) << out;
  EXPECT_EQ(count(out, "[INFO] 无效选项，请重新输入\n"), 2) << out;
  EXPECT_EQ(count(out, "评论他人评论的概率和评论检查在主菜单 2 → 5（配置互动参数）中设置。\n"), 1) << out;
  EXPECT_EQ(count(out, "按回车返回主菜单..."), 6) << out;
  EXPECT_TRUE(out.ends_with("👋 再见！\n")) << out;
}

// Key 6 and the status block give one answer: comments are allowed by the platform gate, so
// whether the agent comments follows its probability and mode.
TEST_F(MainMenu, KeySixAndTheStatusBlockAgreeOnCommentInteraction) {
  struct Row {
    double probability;
    const char* mode;
    const char* shown;
  };
  // With probability 0.0 the mode "real" makes no difference and the interaction counts as off. At
  // 0.3 the mode decides between real and simulated comments.
  for (const Row& row : {Row{0.0, "real", "[WARN] 未启用"}, Row{0.3, "real", "✓ 真实评论"}, Row{0.3, "simulate", "✓ 模拟评论"}}) {
    SCOPED_TRACE(row.shown);
    preset("interaction", "prob_comment_others", row.probability);
    preset("behavior", "comment_mode", row.mode);
    const std::string out = run({"6", "", "0"});
    // The menu is drawn twice, before key 6 and after it, which gives two lines with the bullet.
    // The next count leaves the bullet out and so also finds the line printed by key 6, making
    // three.
    EXPECT_EQ(count(out, std::string("    • 评论互动: ") + row.shown + "\n"), 2) << out;
    EXPECT_EQ(count(out, std::string("评论互动: ") + row.shown + "\n"), 3) << "key 6 says the same\n" << out;
    EXPECT_EQ(out.find("禁用"), std::string::npos) << out;
  }
}

TEST_F(MainMenu, EachKeyReachesItsScreen) {
  const std::pair<const char*, const char*> rows[] = {
      {"2", "  AI参数配置菜单\n"},       {"3", "  登录配置菜单\n"},
      {"4", "  知识库管理菜单\n"},       {"5", "兴趣管理菜单\n"},
      {"7", "私信设置菜单\n"},           {"9", "🤖 视频探索 (Agent)\n"},
      {"f", "[*] UP主关注 + [MSG] 弹幕互动设置\n"}, {"m", "  😊 AI心情管理设置\n"},
      {"d", "  [GOLD] 干货归档设置\n"},  {"j", "  🛠️ 学习工具\n"},
      {"mm", "  🧠 思维导图导出\n"},     {"x", "  🪙 投币限制设置\n"},
      {"l", "🛋️  待机模式设置 (Standby Configuration)\n"},
      {"y", "  ⏱️ 视频间隔设置\n"},      {"s", "回复审查设置\n"},
      {"k", "  🔄 知识库重温优化 - 已学习视频回顾\n"}, {"t", "  🎓 知识辅导 - AI讲解/问答/二次创作\n"},
  };
  for (const auto& [key, title] : rows) {
    // The first 0 leaves the screen, Enter answers the return prompt and the last 0 ends the
    // program. The farewell at the very end shows that the screen took just the answers meant for
    // it and handed control back.
    const std::string out = run({key, "0", "", "0"});
    EXPECT_NE(out.find(title), std::string::npos) << key << "\n" << out;
    EXPECT_TRUE(out.ends_with("👋 再见！\n")) << key << "\n" << out;
  }
}

TEST_F(MainMenu, TheStartDialogueSavesOnlyWhatChanged) {
  preset("video", "candidate_pool_size", 30);
  struct Row {
    const char* name;
    std::vector<std::string> answers;  // after key 1
    bool smart;
    std::string browse;
    int pool;
    std::string line;  // printed, when not empty
  };
  // The count is asked only after 2, the candidate review. Unlike the coin menu, which refuses a
  // number out of range, this question moves it to the nearest limit: 3 becomes 5 and 500 becomes
  // 100. Text such as abc keeps the 30. An unknown answer to the first question, here x, leaves
  // smart mode off.
  const Row rows[] = {
      {"Enter twice", {"", ""}, false, "candidate_review", 30, ""},
      {"smart, candidates, count 3", {"1", "2", "3"}, true, "candidate_review", 5, "[OK] 启动模式已更新为: 智能省token"},
      {"count 500", {"", "2", "500"}, false, "candidate_review", 100, "[WARN] 候选视频数量（video.candidate_pool_size）已调整为 100（允许范围 5–100）"},
      {"count abc", {"", "2", "abc"}, false, "candidate_review", 30,
       "[WARN] 候选视频数量（video.candidate_pool_size）必须是整数（允许范围 5–100），已保持原样"},
      {"direct feed", {"x", "1"}, false, "direct", 30, ""},
  };
  for (const Row& row : rows) {
    SetUp();
    preset("video", "candidate_pool_size", 30);
    preset("video", "browse_mode", "candidate_review");
    // Taken after the presets and before the run, so that the row with two Enters can compare the
    // file byte by byte. Even a save that merely rewrote the same values in another layout could
    // show up there.
    const std::string before = read_file(core::CONFIG_FILE());
    std::vector<std::string> script = {"1"};
    script.insert(script.end(), row.answers.begin(), row.answers.end());
    script.insert(script.end(), {"", "0"});
    const std::string out = run(script);

    EXPECT_EQ(g_runs.brain, 1) << row.name;
    EXPECT_EQ(g_runs.smart, row.smart) << row.name;
    if (row.answers == std::vector<std::string>{"", ""}) {
      EXPECT_EQ(read_file(core::CONFIG_FILE()), before) << row.name;
    }
    const Json file = stored();
    // The section may be missing when smart mode was not chosen. It is looked for first because
    // indexing a constant JSON object with a missing key is not allowed.
    EXPECT_EQ(file.contains("system") && utils::truthy(file["system"].value("smart_token_mode", false)), row.smart)
        << row.name;
    EXPECT_EQ(file["video"]["browse_mode"], row.browse) << row.name;
    EXPECT_EQ(file["video"]["candidate_pool_size"], row.pool) << row.name;
    // The console's own document must hold the adjusted number too. Otherwise its next save could
    // bring the typed value back.
    EXPECT_EQ(cli::config()["video"]["candidate_pool_size"], row.pool) << row.name;
    if (!row.line.empty()) EXPECT_NE(out.find(row.line + "\n"), std::string::npos) << row.name << out;
    EXPECT_NE(out.find("[START] 启动机器人...\n"), std::string::npos) << row.name;
    EXPECT_EQ(g_runs.monitor, 0) << row.name;
  }

  // 0 at the first question gives up the start: no agent runs, nothing is announced and the user
  // is asked just once to return to the menu.
  SetUp();
  const std::string out = run({"1", "0", "", "0"});
  EXPECT_EQ(g_runs.brain, 0);
  EXPECT_EQ(out.find("[START] 启动机器人..."), std::string::npos) << out;
  EXPECT_EQ(count(out, "按回车返回主菜单..."), 1) << out;
}

TEST_F(MainMenu, AKeySavedUnderKeyTwoReachesTheModelCallsOfTheAgentStartedFromKeyOne) {
  FakeModel model;
  // The environment's key, address and model would take the place of the stored ones, and a proxy
  // could draw the request away from the local model server. All of them are unset for the length
  // of this test.
  ScopedEnv no_key{"BILI_AI_API_KEY", std::nullopt}, no_base{"BILI_AI_BASE_URL", std::nullopt};
  ScopedEnv no_brain{"BILI_AI_MODEL_BRAIN", std::nullopt}, no_proxy{"HTTPS_PROXY", std::nullopt};
  preset("api", "unified_base_url", model.api_base());
  preset("api", "model_brain", "brain-model");
  preset("api", "unified_api_key", "sk-old");
  cli::set_brain_run([]() -> awaitable<std::optional<std::string>> {
    ++g_runs.brain;
    brain::AgentBrain agent;
    co_await agent._call_ai_with_retry(Json{{"messages", Json::array({{{"role", "user"}, {"content", "你好"}}})}});
    co_return "stop";
  });
  // Key 2, row 1: the new key; back to the main menu; key 1 with Enter, Enter.
  const std::string out = run({"2", "1", "sk-new", "0", "", "1", "", "", "", "0"});
  ASSERT_EQ(g_runs.brain, 1) << out;
  const auto requests = model.model_requests();
  ASSERT_FALSE(requests.empty()) << out;
  // sk-old was stored before the menu started. If it appeared here, the key would have been saved
  // without reaching the part that calls the model.
  EXPECT_EQ(requests.back().authorization, "Bearer sk-new") << out;
}

TEST_F(MainMenu, AnAgentAskingForTheMonitorRunsItHereAndTheMenuGoesOn) {
  struct Row {
    const char* name;
    std::optional<std::string> result;
    std::string monitor_failure;
    int monitors;
    std::string line;  // printed after the agent's run
  };
  // Only the result "monitor" starts the monitor; "stop" and no result at all go back to the menu.
  // An interrupt or a failure inside the monitor must be held there as well, and only the failure
  // is reported as an error.
  const Row rows[] = {
      {"monitor", "monitor", "", 1, "[SESSION] 刷视频会话已结束，切换到实时监听模式..."},
      {"monitor interrupted", "monitor", std::string(ScriptedConsole::kInterrupt), 1, ""},
      {"monitor fails", "monitor", "监听端口被占用", 1, "[ERROR] 实时监听异常: 监听端口被占用\n"},
      {"stop", "stop", "", 0, ""},
      {"nothing", std::nullopt, "", 0, ""},
  };
  for (const Row& row : rows) {
    SetUp();
    use_brain(row.result);
    use_monitor(row.monitor_failure);
    // 2 and Enter answer the start dialogue and the next Enter returns to the menu. Key 5 is then
    // opened and left, which would not work if the monitor's end had also ended the loop.
    const std::string out = run({"1", "2", "", "", "5", "0", "", "0"});
    EXPECT_EQ(g_runs.monitor, row.monitors) << row.name;
    if (!row.line.empty()) EXPECT_NE(out.find(row.line), std::string::npos) << row.name << out;
    // A stop asked for (Ctrl+C) is no warning.
    if (row.monitor_failure == ScriptedConsole::kInterrupt) EXPECT_EQ(out.find("被用户中断"), std::string::npos) << out;
    EXPECT_EQ(out.find("HANDOFF"), std::string::npos) << row.name << out;
    // The loop went on to key 5 and left with 0.
    EXPECT_NE(out.find("[TARGET] 管理兴趣爱好"), std::string::npos) << row.name;
    EXPECT_TRUE(out.ends_with("👋 再见！\n")) << row.name << out;
    // The lock file has to be gone whichever way the run ended. A leftover would look like a bot
    // that is still running.
    EXPECT_FALSE(fs::exists(core::BOT_LOCK_FILE())) << row.name;
  }
}

TEST_F(MainMenu, QuickSwitchesFlipSaveAndReportAFailedSave) {
  struct Row {
    const char* key;
    const char* section;
    const char* field;
    const char* variable;
    std::string on_line;
    std::string off_line;
  };
  const Row rows[] = {
      {"a", "asr", "enabled", "ASR_ENABLED", "[OK] ASR语音识别: ✓ 已开启", "[OK] ASR语音识别: ⏸️ 已关闭"},
      {"C", "vision", "cover_enabled", "VISION_COVER_ENABLED", "[OK] 封面分析: ✓ 已开启",
       "[OK] 封面分析: ⏸️ 已关闭(刷视频更快)"},
      {"q", "speed", "no_human_delay", "NO_HUMAN_DELAY", "[OK] 快速模式: ⚡ 已开启 (跳过延迟)",
       "[OK] 快速模式: 🐢 已关闭 (模拟真人)"},
      {"Z", "system", "quiet_mode", "QUIET_MODE", "[OK] 安静模式: 🔇 已开启 (精简日志)", "[OK] 安静模式: 📢 已关闭 (完整日志)"},
  };
  // Speech recognition is switched on only where an engine runs.
  WhisperHere whisper(true);
  for (const Row& row : rows) {
    SetUp();
    // The switches do not all start in the same position, so the row reads the current one and
    // derives from it which message has to come first.
    const bool start = utils::truthy(cli::config()[row.section][row.field]);
    const std::string out = run({row.key, "", row.key, "", "0"});
    const std::string first = start ? row.off_line : row.on_line;
    const std::string second = start ? row.on_line : row.off_line;
    // The position of the first message is kept and the second is searched from there. This checks
    // the order of the two, not merely that both were printed.
    const auto at = out.find(first + "\n");
    EXPECT_NE(at, std::string::npos) << row.key << out;
    EXPECT_NE(out.find(second + "\n", at), std::string::npos) << row.key << out;
    EXPECT_EQ(stored()[row.section][row.field], start) << row.key;

    // Two presses led back to the start, so one more leaves the opposite value. With a switch that
    // starts off: on, off, then on again, and it must still be on after the failed press below.
    run({row.key, "", "0"});
    EXPECT_EQ(stored()[row.section][row.field], !start) << row.key;
    EXPECT_EQ(cli::setting(row.variable), !start) << row.key;
    // The reload after the save reaches the rest of the process.
    if (std::string_view(row.variable) == "NO_HUMAN_DELAY") {
      // The console keeps its own variables, so this also asks the process-wide setting that the
      // other modules read.
      EXPECT_EQ(core::setting_value(core::Setting::NO_HUMAN_DELAY, core::SettingsModule::kGlobals), !start);
    }
    {
      // Saving fails for as long as this object lives. The inner block ends it before the next
      // row, whose SetUp has to write again.
      UnwritableData unwritable;
      const std::string failed = run({row.key, "", "0"});
      EXPECT_NE(failed.find("[ERROR] 配置保存失败\n"), std::string::npos) << row.key << failed;
    }
    // The change that could not be saved is put back, in the document and in its variable.
    EXPECT_EQ(cli::config()[row.section][row.field], !start) << row.key;
    EXPECT_EQ(cli::setting(row.variable), !start) << row.key;
  }
}

// The panel saves while the console runs: a quick switch of the console then writes its own switch
// on top of the stored file, so the panel's model settings and account stay.
TEST_F(MainMenu, AQuickSwitchAfterAPanelSaveKeepsThePanelsFields) {
  const std::pair<const char*, const char*> keys[] = {{"Z", "system"}, {"Q", "speed"}};
  for (const auto& [key, section] : keys) {
    SCOPED_TRACE(key);
    SetUp();
    // The save goes through core, behind the console's back: the console's document in memory
    // still holds the older fields. Writing that copy out whole would lose the address, the model
    // and the account set here.
    const core::ConfigSave panel = core::update_config([](Json& cfg) {
      cfg["api"]["unified_base_url"] = "https://panel.example/v1";
      cfg["api"]["model_brain"] = "panel-model";
      cfg["web"] = {{"username", "alice"}, {"password", "pbkdf2:hash"}};
      return true;
    });
    ASSERT_TRUE(panel.ok()) << panel.message;
    // The section may not be stored yet, in which case null stands for it. The comparison after
    // the switch works either way, since the section then holds at least the new value.
    const Json before = stored().value(section, Json());
    run({key, "", "0"});
    const Json after = stored();
    EXPECT_EQ(after["api"]["unified_base_url"], "https://panel.example/v1");
    EXPECT_EQ(after["api"]["model_brain"], "panel-model");
    EXPECT_EQ(after.value("web", Json()), Json({{"username", "alice"}, {"password", "pbkdf2:hash"}}));
    EXPECT_NE(after.value(section, Json()), before) << "the switch itself was saved";
    EXPECT_EQ(cli::config()["api"]["model_brain"], "panel-model") << "the console now shows what is stored";
  }
}

// A settings file that cannot be used is never written over by the console, whichever save it
// makes: it says why and the file stays as it is.
TEST_F(MainMenu, AnUnusableSettingsFileIsNeverWrittenOverByTheConsole) {
  struct Row {
    const char* name;
    std::function<void()> damage;
    const char* reason;
  };
  // Both kinds of damage are done after SetUp has loaded good settings, so the console has a
  // complete document in memory that it could write. The first file cannot be read at all, and the
  // second breaks off before its closing braces and cannot be parsed.
  const Row rows[] = {
      {"a folder in its place",
       [] {
         fs::remove(core::CONFIG_FILE());
         fs::create_directory(core::CONFIG_FILE());
         // A file inside the folder shows whether the folder was cleared or replaced, and it also
         // keeps a plain remove from deleting the folder.
         write_file(core::CONFIG_FILE() / "keep.txt", "kept");
       },
       "设置文件无法读取"},
      {"damaged after the console loaded it", [] { write_file(core::CONFIG_FILE(), R"({"web": {"username": "alice")"); },
       "设置文件无法解析"},
  };
  // Key A saves only where a speech engine runs.
  WhisperHere whisper(true);
  auto content = [] {
    return fs::is_directory(core::CONFIG_FILE()) ? read_file(core::CONFIG_FILE() / "keep.txt") : read_file(core::CONFIG_FILE());
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    row.damage();
    const std::string before = content();
    for (const char* key : {"Z", "Q", "A", "C"}) {
      SCOPED_TRACE(key);
      // The reason goes to the standard output of the process, while the menu's own text is
      // collected by the scripted console. Both are therefore taken separately: the cause from
      // one, the failed save from the other.
      testing::internal::CaptureStdout();
      const std::string out = run({key, "", "0"});
      const std::string reason = testing::internal::GetCapturedStdout();
      EXPECT_NE(reason.find(row.reason), std::string::npos) << reason;
      EXPECT_NE(out.find("[ERROR] 配置保存失败"), std::string::npos) << out;
      EXPECT_EQ(content(), before);
    }
    ScriptedConsole console({});
    cli::config()["persona"]["prompt_name"] = "小蓝";
    testing::internal::CaptureStdout();
    // The quick switches are not the only way to save. The helper shared by the screens and the
    // replacement of the whole document are called directly, and both must refuse for the same
    // reason.
    EXPECT_FALSE(cli::save_console_settings("[OK] 已保存", "[ERROR] 保存失败"));
    Json whole = cli::config();
    EXPECT_FALSE(cli::replace_config(whole)) << "a restore does not replace it either";
    EXPECT_NE(testing::internal::GetCapturedStdout().find(row.reason), std::string::npos);
    EXPECT_EQ(content(), before);
    std::error_code ec;
    // remove_all is needed because the folder is not empty. The next row's SetUp needs the place
    // free to write a proper settings file.
    fs::remove_all(core::CONFIG_FILE(), ec);
  }
}

TEST_F(MainMenu, AfterAFactoryResetAQuickSwitchSavesTheResetDocument) {
  preset("interaction", "learn_min_score", 9.5);
  preset("speed", "no_human_delay", true);
  // R asks for the kind of reset and then for the word RESET as confirmation. Q follows in the
  // same run, so it works on whatever document the console holds after the reset.
  const std::string out = run({"R", "credentials_runtime", "RESET", "", "Q", "", "0"});
  const Json file = stored();
  const Json& table = cli::DEFAULT_CONFIG();
  EXPECT_EQ(file["interaction"]["learn_min_score"], table["interaction"]["learn_min_score"]) << out;
  // The default may be absent from the table and then counts as off. Q must flip this default and
  // not the preset: with a default of off it has to store on, whereas a console still holding the
  // preset on would store off.
  const bool reset_value = table.contains("speed") && table["speed"].contains("no_human_delay") &&
                           utils::truthy(table["speed"]["no_human_delay"]);
  EXPECT_EQ(file["speed"]["no_human_delay"], !reset_value) << out;
}

// Key F keeps its changes in memory until S; leaving with 0 puts the stored values back, so the
// next save of another screen (here the quick switch Q) does not write them unasked.
TEST_F(MainMenu, KeyFLeftWithoutSavingLeavesItsValuesToTheNextSave) {
  const Json before = stored();
  const bool fast = utils::truthy(before.value("speed", Json::object()).value("no_human_delay", Json(false)));
  // Row 2 sets the follow probability to 0.9 in memory, and further values are changed before 0
  // leaves without S. Q then saves the document, which would write them along if they were still
  // in it.
  const std::string out = run({"F", "2", "0.9", "11", "8", "6.5", "0", "", "Q", "", "0"});
  EXPECT_NE(out.find("已更新: 0.9\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[INFO] 未保存的修改已放弃\n"), std::string::npos) << out;
  const Json after = stored();
  EXPECT_EQ(after.value("speed", Json::object()).value("no_human_delay", Json(false)), !fast) << "Q saved";
  EXPECT_EQ(after["up_follow"], before["up_follow"]);
  EXPECT_EQ(after["danmaku"], before["danmaku"]);
  // The variables are checked as well as the file, since discarding has to undo both. A variable
  // left at 0.9 would go on working although the document holds the old value.
  EXPECT_EQ(cli::setting("UP_FOLLOW_AUTO_PROB"), before["up_follow"]["auto_follow_prob"]);
  EXPECT_EQ(cli::setting("UP_FOLLOW_MIN_SCORE"), 7.0);
  EXPECT_EQ(cli::setting("DANMAKU_ENABLED"), before["danmaku"]["enabled"]);

  // Leaving without any change says nothing; S still writes what was changed.
  const std::string saved = run({"F", "0", "", "F", "2", "0.9", "S", "0", "", "0"});
  EXPECT_EQ(saved.find("未保存的修改已放弃"), std::string::npos) << saved;
  EXPECT_EQ(stored()["up_follow"]["auto_follow_prob"], 0.9);
}

// With a model key in the environment, row 7 of the AI parameter menu switches this console to
// the stored values for good: a later save (the quick switch Q) does not bring the environment's
// key and model back.
TEST_F(MainMenu, AfterRowSevenALaterSaveKeepsShowingTheStoredModelSettings) {
  preset("api", "unified_api_key", "sk-stored-key-000002");
  preset("api", "model_brain", "stored-brain");
  ScopedEnv env_key("BILI_AI_API_KEY", "sk-from-environment-0001");
  ScopedEnv env_brain("BILI_AI_MODEL_BRAIN", "env-brain");
  // The variables were filled before the environment was set. This reload lets the environment's
  // key and model take effect, which is the state that row 7 is meant to end.
  cli::_reload_all_globals(cli::config());
  struct Restore {
    // The switch to the stored values holds for the whole process. Undoing it in a destructor also
    // covers the early return of a failed ASSERT, so later tests start without it.
    ~Restore() { cli::use_stored_api_values(false); }
  } restore;

  // Key 2 is opened twice: first for row 7, then again after Q has saved, to see what the menu
  // shows by that time.
  const std::string out = run({"2", "7", "0", "", "Q", "", "2", "0", "", "0"});
  const auto seven = out.find("[OK] 配置保存成功！");
  const auto switched = out.find("[OK] 快速模式: ");
  ASSERT_NE(seven, std::string::npos) << out;
  ASSERT_NE(switched, std::string::npos) << out;
  // A text that is not found gives the largest position, so this comparison also fails when the
  // environment's key was not shown at all.
  EXPECT_LT(out.find("  • 统一API密钥: sk-fro...0001\n"), seven) << "the environment's key before row 7";
  // The last title marks the beginning of the second visit. Cutting there keeps the key shown
  // before row 7 from being mistaken for the current one.
  const std::string last_screen = out.substr(out.rfind("AI参数配置菜单"));
  EXPECT_LT(switched, out.rfind("AI参数配置菜单"));
  EXPECT_NE(last_screen.find("  • 统一API密钥: sk-sto...0002\n"), std::string::npos) << last_screen;
  EXPECT_NE(last_screen.find("  • 思考模型: stored-brain\n"), std::string::npos) << last_screen;
  EXPECT_EQ(cli::setting("UNIFIED_API_KEY"), "sk-stored-key-000002");
}

// Key A switches speech recognition on only when an engine runs here in the configured language,
// says when the general engine stands in for FunASR, and otherwise keeps it off with the reason.
TEST_F(MainMenu, KeyATurnsSpeechRecognitionOnOnlyWithAnEngineThatRunsHere) {
  const struct {
    const char* name;
    bool whisper;
    const char* backend;
    bool enabled;
    const char* line;
  } rows[] = {
      {"no engine", false, "funasr", false,
       "[WARN] 本机无法运行语音识别引擎 FUNASR（没有可用的识别程序或模型，或不支持语言 zh），ASR 保持关闭。"
       "请先安装 whisper.cpp 程序与模型文件，或按 G 进入 ASR 设置改选本机可用的引擎和语言。"},
      {"no engine, whisper chosen", false, "whisper", false,
       "[WARN] 本机无法运行语音识别引擎 WHISPER（没有可用的识别程序或模型，或不支持语言 zh），ASR 保持关闭。"
       "请先安装 whisper.cpp 程序与模型文件，或按 G 进入 ASR 设置改选本机可用的引擎和语言。"},
      {"whisper stands in for funasr", true, "funasr", true, "[INFO] 本机没有 FunASR 识别引擎，将改用 Whisper 识别。"},
      {"whisper chosen", true, "whisper", true, "[OK] ASR语音识别: ✓ 已开启"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    // The engine is set up inside the loop and after SetUp, so it exists for one row and is gone
    // before the next, which may need a machine without one.
    WhisperHere whisper(row.whisper);
    // Recognition starts switched off, so the key is a request to switch it on. Language and
    // backend are fixed too, because both appear in the refusal.
    cli::config()["asr"]["enabled"] = false;
    cli::config()["asr"]["backend"] = row.backend;
    cli::config()["asr"]["language"] = "zh";
    ASSERT_TRUE(cli::save_config(cli::config()));
    const std::string out = run({"a", "", "0"});
    EXPECT_NE(out.find(std::string(row.line) + "\n"), std::string::npos) << out;
    // The replacement row expects two messages, the note about Whisper and the success line. The
    // success line must be missing in exactly the rows where recognition stays off.
    EXPECT_EQ(out.find("[OK] ASR语音识别: ✓ 已开启") != std::string::npos, row.enabled) << out;
    EXPECT_EQ(stored()["asr"]["enabled"], row.enabled);
  }
}

TEST_F(MainMenu, ReviewSettingsToggleSwitchesAndActionTypes) {
  // 1 switches the queue off, 3 asks for an action number, 2 switches the desktop notice off and 9
  // is no row of this screen. Of the three answers that name no action, Enter, 11 and x, two are
  // refused aloud. Three changes remain, the queue, action 7 and the notice, each saved at once.
  const std::string out = run({"ar", "1", "3", "", "3", "11", "3", "x", "3", "7", "2", "9", "0", "", "0"});
  const Json review = stored().value("approval_review", Json::object());
  // A missing path gives null, which equals neither true nor false. The check then fails with a
  // readable value instead of an exception.
  const auto at = [&](const char* pointer) { return review.value(Json::json_pointer(pointer), Json()); };
  EXPECT_EQ(at("/enabled"), false) << out;
  EXPECT_EQ(at("/desktop_notification"), false) << out;
  EXPECT_EQ(at("/action_types/coin"), false) << out;
  // Liking videos was not touched, so switching one action type must leave the others as they
  // were.
  EXPECT_EQ(at("/action_types/video_like"), true) << out;
  EXPECT_EQ(count(out, "无效的行为编号\n"), 2) << out;
  EXPECT_EQ(count(out, "无效选项\n"), 1) << out;
  EXPECT_EQ(count(out, "[OK] 审核设置已保存\n"), 3) << out;
  EXPECT_NE(out.find("  7. 投币 (coin): 开启\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  9. 写入知识库 (knowledge_write): 关闭\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  1. 审核队列: 关闭\n"), std::string::npos) << out;
  {
    UnwritableData unwritable;
    const std::string failed = run({"AR", "1", "0", "", "0"});
    EXPECT_NE(failed.find("[ERROR] 审核设置保存失败\n"), std::string::npos) << failed;
  }
}

TEST_F(MainMenu, CtrlCInsideAScreenIsReportedAndTheMenuGoesOn) {
  // Key 5's own prompt, then the asynchronous analysis of key V at its first question.
  const std::string out = run({"5", std::string(ScriptedConsole::kInterrupt), "", "v",
                               std::string(ScriptedConsole::kInterrupt), "", "0"});
  // Both interrupts end just the screen they happen in, whether it is a plain prompt or an
  // asynchronous run. The Enter behind each one answers the return prompt, so the guard leads back
  // by the same way as a normal end.
  EXPECT_EQ(count(out, "\n[WARN] 用户中断\n"), 2) << out;
  EXPECT_TRUE(out.ends_with("👋 再见！\n")) << out;
}

TEST_F(MainMenu, TheOrganizerSpeaksThroughTheConsole) {
  const fs::path note = core::KNOWLEDGE_BASE_DIR() / "浅层" / "[BV1O00000009] - 浅.md";
  write_file(note, "# 浅\n");
  // The first visit gives up through choice 3, the second through an interrupt at the same
  // question. Neither may move the note, which is checked at the end.
  const std::string out = run({"o", "3", "", "O", std::string(ScriptedConsole::kInterrupt), "", "0"});
  EXPECT_NE(out.find("  3. 取消\n[整理] 选择 (1-3, 回车=1): 3\n已取消\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n[WARN] 用户中断\n"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(note));
}

// Organising and revisiting act as the agent: beside a running monitor each is refused in the words
// of every refusal, and no note is touched.
TEST_F(MainMenu, OrganisingAndRevisitingAreRefusedWhileAMonitorRuns) {
  const fs::path note = core::KNOWLEDGE_BASE_DIR() / "浅层" / "[BV1O00000009] - 浅.md";
  write_file(note, "# 浅\n");
  BotLockHolder monitor({"--monitor"});
  // Without a held lock the keys would really organise and revisit the notes, so the test stops
  // here if the monitor's side did not come up.
  ASSERT_TRUE(monitor.holds());
  // The refusal names the process that holds the lock and ends with the action that was asked for.
  // The part in front is therefore built once and completed for each key.
  const std::string refused = "\n[ERROR] 检测到实时监听正在运行（PID: " + std::to_string(monitor.pid()) + "），请先停止它再";
  for (const auto& [key, what] : {std::pair{"O", "整理知识库"}, std::pair{"K", "重温知识库"}}) {
    // No screen opens, so the script has no answer for one: after the key come just the return
    // prompt and the 0 that leaves. A key that asked anything would use up these answers and miss
    // the farewell.
    const std::string out = run({key, "", "0"});
    EXPECT_NE(out.find(refused + what + "\n"), std::string::npos) << key << "\n" << out;
    EXPECT_TRUE(out.ends_with("👋 再见！\n")) << key << "\n" << out;
  }
  EXPECT_TRUE(fs::exists(note));
}

TEST_F(MainMenu, TheMonitorSettingsReadAndWriteThroughTheConsole) {
  // Row 2 asks for the interval of the comment check, and 7 lies above the minimum of 5 named in
  // the question. The value is read back through the monitor's own loader, which shows that it was
  // stored where the monitor looks for it.
  const std::string out = run({"rt", "2", "7", "0", "", "0"});
  EXPECT_NE(out.find("实时监听设置\n"), std::string::npos) << out;
  EXPECT_NE(out.find("评论/@我检查间隔（最少 5 秒）: 7\n"), std::string::npos) << out;
  EXPECT_EQ(brain::load_monitor_config()["comment_check_interval"], 7);
  EXPECT_TRUE(out.ends_with("👋 再见！\n")) << out;
}

}  // namespace
}  // namespace mirawen::test
