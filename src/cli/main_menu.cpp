/*
 * Prints the main menu with a live status block, reads a key and runs the action tied to it until
 * the user quits. One key table supplies the rows shown, the keys matched and the actions called,
 * each inside a wrapper that reports failures and returns to the menu. Settings changed here
 * follow one pattern: copy the shared document, edit it, save it, and put the copy back if the
 * save fails. The start action also runs the agent and can go on to the monitor, whose run
 * function is replaceable.
 */
#include "cli/main_menu.hpp"

#include "api/auth.hpp"
#include "brain/monitor_bot.hpp"
#include "brain/private_messages.hpp"
#include "cli/bg_tasks.hpp"
#include "cli/config_backup.hpp"
#include "cli/console_entry.hpp"
#include "cli/console_streams.hpp"
#include "cli/factory_reset_menu.hpp"
#include "cli/manual_analysis.hpp"
#include "cli/menu_agent.hpp"
#include "cli/menu_ai_settings.hpp"
#include "cli/menu_asr_settings.hpp"
#include "cli/menu_coin_settings.hpp"
#include "cli/menu_custom_knowledge.hpp"
#include "cli/menu_dry_goods.hpp"
#include "cli/menu_interests.hpp"
#include "cli/menu_kit.hpp"
#include "cli/menu_knowledge_base.hpp"
#include "cli/menu_learning_tools.hpp"
#include "cli/menu_login.hpp"
#include "cli/menu_mindmap.hpp"
#include "cli/menu_mood.hpp"
#include "cli/menu_private_messages.hpp"
#include "cli/menu_reply_safety.hpp"
#include "cli/menu_revisit.hpp"
#include "cli/menu_standby.hpp"
#include "cli/menu_up_batch.hpp"
#include "cli/menu_up_danmaku.hpp"
#include "cli/menu_video_interval.hpp"
#include "cli/page_generator.hpp"
#include "cli/panel_opener.hpp"
#include "cli/search_history.hpp"
#include "cli/settings_state.hpp"
#include "cli/shared_settings_editor.hpp"
#include "cli/tutor_console.hpp"
#include "cli/visual_note_menu.hpp"
#include "core/config.hpp"
#include "core/platform_actions.hpp"
#include "core/version.hpp"
#include "corvane_bot/asr_engine.hpp"
#include "knowledge/kb_organizer.hpp"
#include "services/interest_manager.hpp"
#include "services/like_review.hpp"
#include "utils/lock.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <mutex>

namespace mirawen::cli {
namespace {

// Guards g_monitor_run. Hold it only to copy or swap the function, not while the monitor runs.
std::mutex g_monitor_mutex;
std::function<awaitable<utils::Outcome>()> g_monitor_run = brain::monitor_async_main;

bool on(std::string_view variable) { return utils::truthy(setting(variable)); }

// Anything that is not a JSON number counts as 0, including null, text and booleans, so callers
// can treat a missing value and a zero limit alike with a "> 0" test.
double setting_number(const Json& value) { return value.is_number() ? value.get<double>() : 0.0; }

// A value of the current document; false or 0 when absent.
Json doc_value(std::string_view section, std::string_view key) { return current(section, key, Json()); }

bool smart_mode() { return utils::truthy(doc_value("system", "smart_token_mode")); }

// The shared failure pattern of every key: Ctrl+C and failures are reported and the menu goes on;
// only the end of the input leaves.
void guarded(const std::string& name, const std::function<void()>& action) {
  // Handlers are tried from top to bottom, so the specific ones must stay above std::exception.
  // Terminated is passed on just like InputClosed; both leave the menu through run_main_menu,
  // which catches nothing itself.
  try {
    action();
  } catch (const InputClosed&) {
    throw;
  } catch (const Terminated&) {
    throw;
  } catch (const Interrupted&) {
    print();
    print("[WARN] 用户中断", Colour::kYellow);
  } catch (const std::exception& e) {
    print("[ERROR] " + name + "异常: " + utils::failure_words(e), Colour::kRed);
  }
}

awaitable<void> organize_on_console() {
  ConsoleStreams streams;
  co_await knowledge::organize_knowledge_base(streams.in, streams.out);
}

// Quick switches: the new value into the document (and its variable), saved, reloaded; a failed
// save puts both back.
void quick_switch(std::string_view section, std::string_view key, bool value, std::string_view ok_line) {
  // The copy has to come before store(), or undoing would bring back the new value.
  Json before = config();
  store(section, key, value);
  if (!save_console_settings(ok_line, "[ERROR] 配置保存失败")) undo_console_change(std::move(before));
}

// Before key A switches speech recognition on, the engine it would use must run on this machine:
// a missing Paraformer engine is stood in for by the general one, which is said; when neither runs
// in the configured language the switch stays off, with the reason.
bool asr_runs_here() {
  const Json& doc = config();
  // A copy of the section with enabled set to true, so the probe is built as if the switch were
  // already on while the document stays unchanged. A missing or malformed section counts as an
  // empty object.
  Json section = doc.contains("asr") && doc["asr"].is_object() ? doc["asr"] : Json::object();
  section["enabled"] = true;
  corvane_bot::ASREngine probe(section);
  const corvane_bot::ASRSettings& s = probe.settings();
  // FunASR counts only when it is the configured backend, whereas Whisper is accepted for any
  // backend. With funasr configured but only Whisper present, the result is true with a notice;
  // with neither, it is false and the caller must leave the switch off.
  if (s.backend == "funasr" && probe.funasr_installed()) return true;
  if (probe.whisper_installed()) {
    if (s.backend == "funasr") print("[INFO] 本机没有 FunASR 识别引擎，将改用 Whisper 识别。", Colour::kCyan);
    return true;
  }
  std::string name = s.backend;
  for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  print("[WARN] 本机无法运行语音识别引擎 " + name + "（没有可用的识别程序或模型，或不支持语言 " + s.language +
            "），ASR 保持关闭。请先安装 whisper.cpp 程序与模型文件，或按 G 进入 ASR 设置改选本机可用的引擎和语言。",
        Colour::kYellow);
  return false;
}

// ----- key 1: the start dialogue and the agent run

void ask_browse_mode() {
  // A missing mode is shown as candidate review, the default named in the menu text. Any answer
  // other than 1 or 2, Enter included, returns before the document is touched, so nothing is
  // saved.
  const Json mode = doc_value("video", "browse_mode");
  const bool candidates = mode.is_null() || mode == "candidate_review";
  print();
  print("刷视频选择：");
  print("  1. 推荐流随机选择");
  print("  2. AI 候选筛选（建议，默认）");
  const std::string choice =
      ask(std::string("选择 (1/2，回车保持 ") + (candidates ? "AI候选筛选（建议）" : "推荐流随机选择") + "): ");
  if (choice != "1" && choice != "2") return;
  Json before = config();
  Json& video = config()["video"];
  if (!video.is_object()) video = Json::object();
  video["browse_mode"] = choice == "1" ? "direct" : "candidate_review";
  if (choice == "2") {
    const Json pool = doc_value("video", "candidate_pool_size");
    // Enter keeps the size, as the prompt says; a size outside the range is fitted into it (and said).
    NumberQuestion q = setting_question("video", "candidate_pool_size");
    q.prompt = "候选数量 (" + range_hint(q) + "，回车保持 " + (pool.is_null() ? std::string("20") : shown(pool)) + "): ";
    q.clamp = true;
    // Without a number the pool size stays as it was, while the new browse mode is still saved.
    if (auto count = ask_number(q)) video["candidate_pool_size"] = *count;
  }
  if (save_config(config())) {
    _reload_all_globals(config());
  } else {
    undo_console_change(std::move(before));
    print("[ERROR] 刷视频设置保存失败，未应用修改", Colour::kRed);
  }
}

void run_monitor_in_process() {
  std::function<awaitable<utils::Outcome>()> run;
  {
    // The function is copied under the lock and called after its release; holding the mutex
    // through a run would block set_monitor_run until the monitor ended.
    std::lock_guard lock(g_monitor_mutex);
    run = g_monitor_run;
  }
  // The destructor releases the bot lock on every way out of this function, including an exception
  // that goes on to guarded().
  struct ReleaseLock {
    ~ReleaseLock() { utils::_release_bot_lock(); }
  } release;
  try {
    (void)_run_async(run());  // a monitor that could not run has said why on standard error
  } catch (const Interrupted&) {
    // Ctrl+C is a stop asked for: the monitor has logged it, once, as no failure.
  }
}

void start_agent() {
  const bool current_smart = smart_mode();
  print_box({"选择启动模式", "",
             "1. 💡 智能省token模式 (长时挂机/省钱：跳过封面与ASR、用快速模型、关深度搜索/推荐/心理深度分析/知识验证)",
             "2. 🎯 按已保存配置运行 (默认)", "0. ↩️  返回主菜单"},
            Colour::kCyan);
  print_spans({{"当前默认: "}, current_smart ? Span{"智能省token", Colour::kGreen} : Span{"按已保存配置", Colour::kYellow}});
  const std::string choice = ask("请选择 (1/2，回车=当前模式): ", Colour::kCyan);
  if (choice == "0") return;
  // Enter keeps the current mode, "1" selects smart mode, and any other text counts as the
  // saved-configuration mode, so "2" and "x" have the same effect.
  const bool smart = choice.empty() ? current_smart : choice == "1";
  // Saves only when the mode differs from the current one. If the save fails, the document goes
  // back to the old value, but run_brain below still receives the choice just made.
  if (smart != current_smart) {
    Json before = config();
    store("system", "smart_token_mode", smart);
    if (!save_console_settings(smart ? "[OK] 启动模式已更新为: 智能省token" : "[OK] 启动模式已更新为: 按已保存配置",
                               "[ERROR] 配置保存失败")) {
      undo_console_change(std::move(before));
    }
  }
  ask_browse_mode();
  // The agent reads the shared document and the settings names: what the settings screens saved
  // without a reload (the model key of key 2, say) reaches it here, also after Enter, Enter.
  _reload_all_globals(config());
  print("[START] 启动机器人...", Colour::kGreen);
  const std::string action = run_brain(smart);
  // Only "monitor" leads on from the session; any other action returns to the menu. The monitor
  // gets its own guarded() call, so its failure is reported under its own name and not as one of
  // the start key.
  if (action != "monitor") return;
  print("[SESSION] 刷视频会话已结束，切换到实时监听模式...", Colour::kCyan);
  guarded("实时监听", run_monitor_in_process);
}

// ----- key AR: the approval inbox's settings

Json& review_section() {
  // Returns a reference into the live document and replaces a missing or malformed section with an
  // empty object. Since this call can itself change the document, callers copy `before` first.
  Json& section = config()["approval_review"];
  if (!section.is_object()) section = Json::object();
  return section;
}

// Saves the change made to the document since `before`; a failed save puts it back.
void save_review_settings(Json before) {
  if (save_config(config())) {
    _reload_all_globals(config());
    print("[OK] 审核设置已保存", Colour::kGreen);
  } else {
    undo_console_change(std::move(before));
    print("[ERROR] 审核设置保存失败", Colour::kRed);
  }
}

void review_settings_menu() {
  const auto on_off = [](const Json& v) { return utils::truthy(v) ? "开启" : "关闭"; };
  for (;;) {
    // Read afresh on each pass, so the rows show the effect of the last change. The toggles below
    // take their old state from this value, not from the section being edited.
    const Json settings = services::review_settings(config());
    print();
    print("AI 行为审核设置");
    print(std::string("  1. 审核队列: ") + on_off(settings["enabled"]));
    print(std::string("  2. 新审核的桌面通知: ") + on_off(settings["desktop_notification"]));
    print("  3. 切换某类行为是否需要审核");
    print("  0. 返回");
    const std::string choice = utils::ascii_lower(ask("请选择 (0-3): "));
    if (choice == "0") return;
    if (choice == "1" || choice == "2") {
      const char* key = choice == "1" ? "enabled" : "desktop_notification";
      Json before = config();
      // Flips the state shown to the user rather than the raw stored one, which may be absent. If
      // the document has no entry but review_settings reports true, the first press stores false.
      review_section()[key] = !utils::truthy(settings[key]);
      save_review_settings(std::move(before));
    } else if (choice == "3") {
      const Json& types = settings["action_types"];
      for (std::size_t i = 0; i < services::ACTION_TYPES.size(); ++i) {
        const std::string type(services::ACTION_TYPES[i].type);
        print("  " + std::to_string(i + 1) + ". " + std::string(services::ACTION_TYPES[i].label) + " (" + type +
              "): " + on_off(types[type]));
      }
      const std::string answer = ask("行为编号（直接回车取消）: ");
      if (answer.empty()) continue;
      const auto number = parse_whole(answer);
      // Row numbers start at 1 and follow the order of ACTION_TYPES, so 1 means element 0. The
      // check must come before the cast to size_t, since an answer of 0 would give -1 and wrap to
      // a huge index.
      if (!number || *number < 1 || *number > static_cast<long long>(services::ACTION_TYPES.size())) {
        print("无效的行为编号");
        continue;
      }
      const std::string type(services::ACTION_TYPES[static_cast<std::size_t>(*number - 1)].type);
      Json before = config();
      // Only the toggled type is written; other types stay as they are in the document, set or
      // absent. Indexing creates a missing entry as null, which the next line turns into an
      // object.
      Json& stored = review_section()["action_types"];
      if (!stored.is_object()) stored = Json::object();
      stored[type] = !utils::truthy(types[type]);
      save_review_settings(std::move(before));
    } else {
      print("无效选项");
    }
  }
}

// ----- the status block

Span good(std::string text) { return {std::move(text), Colour::kGreen}; }
Span bad(std::string text) { return {std::move(text), Colour::kYellow}; }
// Both texts are built before the choice is made, so callers must pass expressions that work in
// either state: fallback_line() runs even when the fallback provider is off.
Span either(bool is_on, std::string yes, std::string no) { return is_on ? good(std::move(yes)) : bad(std::move(no)); }

// Changes only a to z, so the bytes of multi-byte characters pass through untouched.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string whole(double value) { return std::to_string(static_cast<long long>(value)); }

// Each limit appears only when it is a number above 0: 30 minutes, 0 videos and 5 learned give
// "30分钟 / 学习5个". Without limits it returns early, so the note about going on to the monitor
// appears only beside a limit.
std::string session_summary() {
  std::vector<std::string> parts;
  const Json minutes = setting("SESSION_MAX_DURATION_MINUTES");
  const Json videos = setting("SESSION_MAX_VIDEOS");
  const Json learned = setting("SESSION_MAX_LEARNED_VIDEOS");
  if (setting_number(minutes) > 0) parts.push_back(shown(minutes) + "分钟");
  if (setting_number(videos) > 0) parts.push_back("处理" + shown(videos) + "个");
  if (setting_number(learned) > 0) parts.push_back("学习" + shown(learned) + "个");
  if (parts.empty()) return "不限";
  std::string text = utils::join(parts, " / ");
  if (setting_text("SESSION_COMPLETION_ACTION") == "monitor") text += " → 实时监听";
  return text;
}

// PROB_COIN is a fraction, so 0.25 is shown as 25%. The cooldown and the hourly cap are added only
// when above 0; an absent or non-numeric value counts as 0 and leaves its part out.
std::string coin_line() {
  std::string text = "上限" + shown(setting("MAX_COINS_DAILY")) + "枚/天 | 阈值≥" + shown(setting("COIN_THRESHOLD")) +
                     "分 | 概率" + whole(setting_number(setting("PROB_COIN")) * 100) + "%";
  if (const double cooldown = setting_number(doc_value("interaction", "coin_cooldown_minutes")); cooldown > 0) {
    text += " | 冷却" + whole(cooldown) + "分";
  }
  if (const double per_hour = setting_number(doc_value("interaction", "coin_max_per_hour")); per_hour > 0) {
    text += " | ≤" + whole(per_hour) + "枚/时";
  }
  return text;
}

// A missing table, a missing role, a value that is not text and an empty name all become "?". With
// chat set to "a" and no vision model, the brackets read (a/?).
std::string fallback_line() {
  const Json models = setting("FALLBACK_PROVIDER_MODELS");
  const auto model = [&](const char* role) {
    const std::string name = models.is_object() && models.contains(role) && models[role].is_string()
                                 ? models[role].get<std::string>()
                                 : "";
    return name.empty() ? std::string("?") : name;
  };
  return "[REFRESH] " + setting_text("FALLBACK_PROVIDER_NAME") + "(" + model("chat") + "/" + model("vision") + ")";
}

// Whether and how the agent joins comment threads: the one answer of the status block and key 6.
Span comment_interaction() {
  // The global policy is tested first, so a positive probability does not show as enabled while
  // commenting is blocked. Any COMMENT_MODE other than "real" is worded as simulated.
  if (!core::public_commenting_enabled()) return bad("[WARN] 已被全局安全策略禁用");
  return either(setting_number(setting("PROB_COMMENT_OTHERS")) > 0,
                setting_text("COMMENT_MODE") == "real" ? "✓ 真实评论" : "✓ 模拟评论", "[WARN] 未启用");
}

void show_comment_interaction() {
  if (!core::public_commenting_enabled()) {
    print("[WARN] 评论互动已被全局安全策略禁用。", Colour::kYellow);
    return;
  }
  print_spans({{"评论互动: "}, comment_interaction()});
  print("评论他人评论的概率和评论检查在主菜单 2 → 5（配置互动参数）中设置。", Colour::kCyan);
}

// Random mood wins over a custom one. A custom mood counts only when it is enabled and has text;
// an enabled but empty one falls through to the default.
Span mood_value() {
  if (on("MOOD_RANDOM_ENABLED")) return good("🤖 随机心情");
  const std::string custom = setting_text("MOOD_CUSTOM_VALUE");
  if (on("MOOD_CUSTOM_ENABLED") && !custom.empty()) return good("✏️ 自定义: " + custom);
  return bad("⚙️ 默认");
}

// Built anew for every drawing of the menu, so the rows reflect the settings at that moment. The
// agent flag also gates the deep-search row: AGENT_DIVE_ENABLED alone does not show it as on.
std::vector<std::pair<std::string, Span>> status_rows() {
  const bool agent = on("AGENT_ENABLED");
  const std::size_t interests = services::InterestManager().get_interests().size();
  return {
      {"• API状态: ", either(brain::is_api_configured(), "✓ 已配置", "[WARN] 未完整配置")},
      {"• 登录状态: ", api::is_bili_logged_in() ? good("✓ 已登录") : Span{"✗ 未登录", Colour::kRed}},
      {"• 知识库: ", either(std::filesystem::is_directory(core::KNOWLEDGE_BASE_DIR()), "✓ 已启用", "[FILE] 待创建")},
      {"• 干货归档: ",
       either(on("DRY_GOODS_ENABLED"), "✓ 已启用 (≥" + shown(setting("DRY_GOODS_MIN_SCORE")) + "分)", "💤 未启用")},
      {"• 兴趣爱好: ", either(interests > 0, "✓ " + std::to_string(interests) + "个", "[WARN] 未设置")},
      {"• 评论互动: ", comment_interaction()},
      {"• 私信处理: ", either(on("PRIVATE_MESSAGE_ENABLED"),
                             on("PRIVATE_MESSAGE_AUTO_REPLY") ? "✓ 自动回复" : "✓ 只拟回复", "[WARN] 未启用")},
      {"• 视频探索: ", either(agent, on("AGENT_AUTO_ENABLED") ? "✓ 自动" : "✓ 手动", "[WARN] 未启用")},
      {"• Agent深度搜索: ", either(agent && on("AGENT_DIVE_ENABLED"), "🤖 集成刷视频", "💤 未开启")},
      {"• 语音识别(ASR): ",
       either(on("ASR_ENABLED"), "[ASR] " + upper(setting_text("ASR_BACKEND")), "🔇 未启用")},
      {"• 封面分析: ", either(on("VISION_COVER_ENABLED"), "✓ 已开启", "⏸️ 已关闭(刷视频更快)")},
      {"• 复习回顾: ",
       either(on("REVISIT_ENABLED"), "📖 已启用 (≥" + shown(setting("REVISIT_MIN_SCORE")) + "分)", "💤 未开启")},
      {"• 会话限制: ", good(session_summary())},
      {"• UP主关注: ", either(on("UP_FOLLOW_ENABLED"), "[*] 已开启", "💤 未开启")},
      {"• 弹幕互动: ", either(on("DANMAKU_ENABLED"), "[MSG] 已开启", "💤 未开启")},
      {"• 关键词审查: ", either(on("REPLY_SAFETY_ENABLED"), "🛡 已启用", "⚠ 已关闭")},
      {"• 快速模式: ", either(on("NO_HUMAN_DELAY"), "⚡ 已开启 (跳过延迟)", "🐢 已关闭 (模拟真人)")},
      {"• 备用API: ", either(on("FALLBACK_PROVIDER_ENABLED"), fallback_line(), "💤 未启用")},
      {"• 随机数限制: ", either(on("RANDOM_ENABLED"), "🎲 已开启 (随机检定)", "🔒 已关闭 (纯分数)")},
      {"• 投币限制: ", good(coin_line())},
      {"• AI心情: ", mood_value()},
  };
}

// ----- the key table

std::function<std::vector<Span>()> fixed(std::string label) {
  // Wraps unchanging text as a function, because labels are called at each drawing; rows that show
  // state supply their own lambda instead. The text is moved into the closure, so the table owns
  // it.
  return [label = std::move(label)] { return std::vector<Span>{{label}}; };
}

// action() is called at each key press, so every press gets a new coroutine, which _run_async
// drives from ordinary code.
template <typename Action>
std::function<void()> async_action(Action action) {
  return [action] { _run_async(action()); };
}

// An action that acts as the agent (it files and re-files notes); `what` names it in a refusal.
template <typename Action>
std::function<void()> agent_action(Action action, std::string_view what) {
  // `what` is kept as a view inside a table that lasts as long as the program, so it must point to
  // static text such as a literal.
  return [action, what] { run_as_agent(what, [&] { _run_async(action()); }); };
}

// Each row holds the key, its colour, the name used in failure reports, the label function and the
// action. Table order is display order, and the approval entry must stay last because
// show_main_menu prints keys.back() below the status block. An empty action marks the quit entry.
// Keys must differ even when lowercased, since the first match wins, and the prompt in
// run_main_menu lists them by hand.
std::vector<MainMenuKey> build_keys() {
  using C = Colour;
  return {
      {"1", C::kGreen, "启动机器人", fixed("[START] 启动机器人"), start_agent},
      {"2", C::kYellow, "配置AI参数", fixed("⚙️  配置AI参数"), show_config_menu},
      {"3", C::kBlue, "配置登录", fixed("🔑 配置登录"), show_login_menu},
      {"4", C::kMagenta, "管理知识库", fixed("📚 管理知识库"), show_knowledge_base_menu},
      {"5", C::kLightYellow, "管理兴趣爱好", fixed("[TARGET] 管理兴趣爱好"), show_interest_menu},
      {"6", C::kLightCyan, "评论互动设置", fixed("[MSG] 评论互动设置"), show_comment_interaction},
      {"7", C::kLightGreen, "私信设置", fixed("📩 私信设置"), show_private_message_menu},
      {"9", C::kLightBlue, "视频探索", fixed("🤖 视频探索 (搜索→观看→总结 / 自动刷视频)"), show_agent_skill_menu},
      {"F", C::kLightBlue, "UP主关注/弹幕设置", fixed("[*][MSG] UP主关注/弹幕设置"), show_up_danmaku_menu},
      {"G", C::kLightYellow, "ASR语音识别设置", fixed("[ASR]  ASR语音识别设置"),
       [] {
         // Copied before the dialogue runs, so that a failed save can discard what was changed in
         // it.
         Json before = config();
         _configure_asr_settings();
         if (!save_settings("[OK] ASR设置已保存", "[ERROR] ASR设置保存失败")) undo_console_change(std::move(before));
       }},
      {"A", C::kLightCyan, "ASR开关",
       [] { return std::vector<Span>{{std::string("🔊 ASR开关快速切换 (当前: ") + (on("ASR_ENABLED") ? "开启" : "关闭") + ")"}}; },
       [] {
         const bool value = !on("ASR_ENABLED");
         // The engine is probed only when switching on; turning recognition off does not depend on
         // what is installed.
         if (value && !asr_runs_here()) return;
         quick_switch("asr", "enabled", value, value ? "[OK] ASR语音识别: ✓ 已开启" : "[OK] ASR语音识别: ⏸️ 已关闭");
       }},
      {"M", C::kMagenta, "AI心情管理", fixed("😊 AI心情管理"), show_mood_menu},
      {"D", C::kLightCyan, "干货归档", fixed("[GOLD] 干货归档 (高分内容单独保存)"), _configure_dry_goods_settings},
      {"V", C::kLightCyan, "手动视频分析", fixed("📹 手动视频分析 (B站 BV号/链接/标题/UP主 · 可导出 Word/PDF/PPT)"),
       [] { _run_async(manual_video_analysis("bilibili")); }},
      {"BN", C::kLightGreen, "图文学习笔记", fixed("📝 图文学习笔记 (BV/链接 → 目录+AI配图全过程讲解)"),
       async_action(manual_visual_note_analysis)},
      {"K", C::kLightMagenta, "知识库重温", fixed("🔄 知识库重温 (选择已学视频，重新看/优化)"),
       agent_action(revisit_knowledge_base_menu, "重温知识库")},
      {"T", C::kLightCyan, "知识辅导", fixed("🎓 知识辅导 (讲解/问答/二次创作/生成HTML)"),
       async_action(show_knowledge_tutor_menu)},
      {"U", C::kLightCyan, "UP主主页学习", fixed("📚 UP主主页批量学习 (获取UP主主页视频, AI逐个学习)"),
       async_action(up_homepage_learn)},
      {"W", C::kLightCyan, "视频->HTML", fixed("🎨 视频->网页/导出 (指定视频生成HTML，并可导出 Word/PDF/PPT)"),
       async_action(video_to_html_bg)},
      {"H", C::kCyan, "搜索历史", fixed("🔍 搜索历史 (查看B站搜索记录)"), show_search_history},
      {"B", C::kCyan, "查看后台任务", fixed("📊 后台任务 (查看后台异步任务状态)"), _show_bg_tasks},
      {"R", C::kRed, "恢复出厂设置", fixed("🔄 恢复出厂设置 (输入 RESET 一次确认，清除全部用户数据)"),
       [] { quick_factory_reset_all(); }},
      {"S", C::kYellow, "关键词审查",
       [] {
         return std::vector<Span>{
             {std::string("🛡️ 关键词审查开关 (当前: ") + (on("REPLY_SAFETY_ENABLED") ? "开启" : "关闭") + ")"}};
       },
       show_reply_safety_menu},
      {"ALL", C::kLightMagenta, "全部设置", fixed("全部设置（网页端和命令端共用）"), show_shared_settings_menu},
      {"Q", C::kLightCyan, "快速模式",
       [] {
         return std::vector<Span>{{"⚡ 快速模式 (跳过真人延迟): "},
                                  either(on("NO_HUMAN_DELAY"), "已开启", "已关闭 (模拟真人)")};
       },
       [] {
         const bool value = !utils::truthy(doc_value("speed", "no_human_delay"));
         quick_switch("speed", "no_human_delay", value,
                      value ? "[OK] 快速模式: ⚡ 已开启 (跳过延迟)" : "[OK] 快速模式: 🐢 已关闭 (模拟真人)");
       }},
      {"Z", C::kLightCyan, "安静模式",
       [] { return std::vector<Span>{{"🔇 安静模式 (精简日志): "}, either(on("QUIET_MODE"), "已开启", "已关闭")}; },
       [] {
         const bool value = !on("QUIET_MODE");
         quick_switch("system", "quiet_mode", value,
                      value ? "[OK] 安静模式: 🔇 已开启 (精简日志)" : "[OK] 安静模式: 📢 已关闭 (完整日志)");
       }},
      {"E", C::kGreen, "导出配置", fixed("📤 导出配置 (备份所有设置到一个文件)"), export_config},
      {"I", C::kBlue, "导入配置", fixed("📥 导入配置 (从备份文件一键恢复所有设置)"), import_config},
      {"O", C::kLightYellow, "知识库整理", fixed("📂 一键整理知识库 (非3层文件→AI自动归类到3层)"),
       agent_action(organize_on_console, "整理知识库")},
      {"N", C::kLightGreen, "自定义知识管理", fixed("📝 自定义知识管理 (增删改查自定义知识条目)"),
       [] { _run_async(custom_knowledge_menu()); }},
      {"C", C::kCyan, "封面分析",
       [] {
         return std::vector<Span>{
             {std::string("👁️ 封面分析开关 (当前: ") + (on("VISION_COVER_ENABLED") ? "开启" : "关闭(刷视频更快)") + ")"}};
       },
       [] {
         const bool value = !on("VISION_COVER_ENABLED");
         quick_switch("vision", "cover_enabled", value,
                      value ? "[OK] 封面分析: ✓ 已开启" : "[OK] 封面分析: ⏸️ 已关闭(刷视频更快)");
       }},
      {"L", C::kMagenta, "待机模式设置", fixed("🛋️ 待机模式设置 (@触发总结/ASR/评论区/PPT等)"), _configure_standby_settings},
      {"RT", C::kLightGreen, "实时监听设置", fixed("📡 实时监听设置 (私信 + 全站@我 + 视频问答)"),
       [] { run_with_standard_streams_on_console(brain::configure_monitor_cli); }},
      {"Y", C::kYellow, "视频间隔设置",
       [] {
         // Both bounds are read at each drawing, so a changed interval shows the next time the
         // menu appears.
         return std::vector<Span>{{"⏱️ 视频间隔设置 (当前: " +
                                   pair_text(setting("VIDEO_INTERVAL_MIN"), setting("VIDEO_INTERVAL_MAX")) + "秒)"}};
       },
       _configure_video_interval_settings},
      {"P", C::kLightCyan, "兴趣偏好设置", fixed("🎯 兴趣偏好设置 (智能引擎 v2.0)"), show_interest_prefs_menu},
      {"X", C::kYellow, "投币设置", fixed("🪙 投币限制设置 (每日上限/评分阈值/概率/冷却)"), show_coin_settings_menu},
      {"J", C::kCyan, "学习工具", fixed("🛠️ 学习工具 (📝 出题考试 | 🔬 深入了解 | 🤖 Agent | 🚀 多Agent协调)"),
       show_learning_tools_menu},
      {"MM", C::kMagenta, "思维导图", fixed("🧠 思维导图 (知识库/单视频 → 交互HTML)"), show_mindmap_menu},
      {"WB", C::kGreen, "打开网页端", fixed("🌐 打开网页端 (自动启动并打开浏览器)"), [] { open_web_panel(); }},
      {"0", C::kRed, "退出程序", fixed("❌ 退出程序"), {}},
      {"AR", C::kLightMagenta, "AI 行为审核设置", fixed("🛡️ AI 行为审核设置（含桌面通知）"), review_settings_menu},
  };
}

}  // namespace

// An empty function restores the default monitor. A run already in progress is not affected,
// because run_monitor_in_process works on its own copy.
void set_monitor_run(std::function<awaitable<utils::Outcome>()> run) {
  std::lock_guard lock(g_monitor_mutex);
  g_monitor_run = run ? std::move(run) : std::function<awaitable<utils::Outcome>()>(brain::monitor_async_main);
}

const std::vector<MainMenuKey>& main_menu_keys() {
  // Built once, on the first call, and kept until the program ends, so references and iterators
  // into it stay valid while an action runs. Labels remain current because they are functions
  // evaluated later.
  static const std::vector<MainMenuKey> keys = build_keys();
  return keys;
}

void show_main_menu() {
  print();
  print_box({"mirawen_bot", "版本: v" + std::string(core::program_version()),
             "特性: B站视频分析+智能兴趣引擎+投币管控+19种风格+知识库"},
            Colour::kCyan);
  print();
  print("请选择操作:", Colour::kCyan);
  const auto& keys = main_menu_keys();
  const MainMenuKey& review = keys.back();
  const auto key_line = [](const MainMenuKey& entry) {
    std::vector<Span> spans = {{"    "}, {entry.key + ".", entry.colour}, {" "}};
    // label() returns a fresh vector, so its spans can be moved out without changing the table.
    for (Span& span : entry.label()) spans.push_back(std::move(span));
    print_spans(spans);
  };
  // Stops one short of the end because the last entry is held back for the bottom of the menu; the
  // table must therefore never be empty.
  for (auto it = keys.begin(); it != keys.end() - 1; ++it) key_line(*it);
  print();
  print("当前配置状态:", Colour::kCyan);
  for (auto& [label, value] : status_rows()) print_spans({{"    " + label}, std::move(value)});
  print();
  const Span grey_off{"💤 已关闭", Colour::kGrey};
  print_spans({{"    "}, {"• 字幕严格校验:", Colour::kCyan}, {" "},
               on("SUBTITLE_STRICT_CHECK") ? good("✓ 已启用") : Span{"💤 已关闭(默认)", Colour::kGrey}});
  print_spans({{"    "}, {"• 安静模式:", Colour::kCyan}, {" "}, on("QUIET_MODE") ? good("✓ 已开启") : grey_off});
  print_spans({{"    "}, {"• 省token模式:", Colour::kCyan}, {" "},
               either(smart_mode(), "💡 智能省token", "💤 未启用 (当前模式)")});
  print();
  key_line(review);
}

// The pause is skipped before the first drawing and otherwise leaves an action's output on screen
// until Enter. Both prompts are outside guarded(), so an exception thrown there ends the loop and
// reaches the caller, whereas an ordinary failure inside an action brings the menu back.
void run_main_menu() {
  bool first = true;
  for (;;) {
    if (!first) ask("按回车返回主菜单...", Colour::kCyan);
    first = false;
    show_main_menu();
    const std::string choice = utils::ascii_lower(ask("请输入选项 (0-7/9/A-Z/ALL/AR/BN/MM/RT/WB): ", Colour::kCyan));
    const auto& keys = main_menu_keys();
    // Compares the whole key with both sides lowercased: "a" selects A and not ALL or AR, and "bn"
    // finds BN.
    const auto entry =
        std::find_if(keys.begin(), keys.end(), [&](const MainMenuKey& k) { return utils::ascii_lower(k.key) == choice; });
    if (entry == keys.end()) {
      print("[INFO] 无效选项，请重新输入", Colour::kYellow);
    } else if (!entry->action) {
      // The entry without an action means quit. It has to be told apart before the call below,
      // since calling an empty std::function throws.
      print("👋 再见！", Colour::kYellow);
      print_started_panel_still_running();
      return;
    } else {
      guarded(entry->name, entry->action);
    }
  }
}

}  // namespace mirawen::cli
