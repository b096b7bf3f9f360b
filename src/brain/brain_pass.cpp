// The steps of the main loop that do not depend on the video stage: the start-up, the session
// limits, the conversation checks, the background dives and re-filing, and the closing steps of a
// pass.

#include "brain/brain_loop.hpp"

#include "api/throttle.hpp"
#include "brain/agent_brain.hpp"
#include "brain/agent_skill_runner.hpp"
#include "brain/decision.hpp"
#include "brain/knowledge_note.hpp"
#include "brain/left_sending.hpp"
#include "core/config.hpp"
#include "core/globals.hpp"
#include "core/user_data.hpp"
#include "knowledge/kb_classifier.hpp"
#include "persona/persona_manager.hpp"
#include "services/interest_engine.hpp"
#include "services/interest_manager.hpp"
#include "utils/async.hpp"
#include "utils/cancellation.hpp"
#include "utils/display.hpp"
#include "utils/lock.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"
#include "vidkit/utils/hosts.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <shared_mutex>
#include <string>
#include <vector>

namespace mirawen::brain {

namespace {

namespace fs = std::filesystem;
using S = core::Setting;

constexpr const char* kWarmUpAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";
constexpr auto kWarmUpLimit = std::chrono::seconds(15);
// Compared in _close_pass as strictly more than this many seconds since the last push, so
// knowledge gaps go out at most about once an hour however fast the passes run.
constexpr double kGapSyncSeconds = 3600;
// The price of a dive and the least energy that permits one are separate: a dive started at
// exactly 15 leaves 7.
constexpr std::int64_t kDiveEnergy = 8;
constexpr std::int64_t kDiveMinEnergy = 15;
constexpr double kDiveChance = 0.25;
constexpr double kReclassifyChance = 0.5;

// One decimal for log lines, so 12.34 becomes "12.3". The size passed to snprintf makes a huge
// value come out cut short instead of running past the buffer.
std::string pass_fixed1(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// The floating-point duration keeps fractions, so 90 seconds give 1.5 minutes. The session limits
// and cooldowns compare against this unrounded value.
double pass_minutes_since(TimePoint from, TimePoint to) {
  return std::chrono::duration<double>(to - from).count() / 60.0;
}

// Every action other than "monitor" is labelled as a stop, which agrees with the fallback to
// "stop" in _session_limit_action.
std::string completion_label(const std::string& action) { return action == "monitor" ? "启动实时监听" : "停止机器人"; }

// A member of a section of the process's in-memory configuration; null when absent.
Json in_memory(const char* section, const char* key) {
  const Json& cfg = core::config();
  // cfg is just a reference to shared state, so the lock has to be held before the first lookup.
  // The member is returned as a copy made while the lock is still held, so the caller keeps
  // nothing that points into the live configuration.
  std::shared_lock lock(core::config_mutex());
  auto s = cfg.find(section);
  if (s == cfg.end() || !s->is_object()) return nullptr;
  auto v = s->find(key);
  return v == s->end() ? Json(nullptr) : *v;
}

bool fast_mode() { return core::setting_bool(S::NO_HUMAN_DELAY); }

// A reply without choices or a message throws from at(), which the suggestion step in _close_pass
// catches and logs. Content that is present but not a string, such as null, gives an empty string
// instead.
std::string pass_reply_text(const Json& completion) {
  const Json& content = completion.at("choices").at(0).at("message").at("content");
  return content.is_string() ? content.get<std::string>() : std::string();
}

// The agent dive as a background task: the goal runner's plan for `topic`, summed up in one line.
awaitable<void> agent_dive(std::shared_ptr<AgentSkillRunner> runner, std::string topic) {
  // C++ does not allow co_await inside a catch handler, so the text of the failure is carried out
  // of the handler and the cancellation check is awaited after it. The start-up and closing steps
  // below use the same pattern.
  std::string failure;
  try {
    const Json result = co_await runner->run_goal(topic);
    // Every entry counts as a step, even a malformed one, while ok rises only for an entry whose
    // result holds the boolean true. Three entries of which one is not an object and two succeeded
    // are logged as 2/3.
    std::size_t steps = 0, ok = 0;
    std::int64_t watched = 0;
    const Json results = result.is_object() ? result.value("results", Json::array()) : Json::array();
    for (const Json& step : results.is_array() ? results : Json::array()) {
      ++steps;
      if (!step.is_object()) continue;
      const Json outcome = step.value("result", Json::object());
      if (outcome.is_object() && outcome.value("ok", Json(false)) == Json(true)) ++ok;
      const Json info = step.value("step", Json::object());
      if (info.is_object() && info.value("skill", Json("")) == Json("watch_bilibili_videos")) {
        const Json count = outcome.is_object() ? outcome.value("count", Json(0)) : Json(0);
        watched = count.is_number() ? count.get<std::int64_t>() : 0;
      }
    }
    utils::log("🤖 Agent深度搜索完成: " + std::to_string(ok) + "/" + std::to_string(steps) + "步骤, 看了" +
                   std::to_string(watched) + "个视频",
               "SUCCESS");
    co_return;
  } catch (const std::exception& e) {
    failure = utils::failure_words(e);
  }
  // A cancellation can land in the catch above like an ordinary exception. This check passes it on
  // before the warning, so a stopped dive is not logged as a failed one.
  co_await utils::throw_if_caller_cancelled();
  utils::log("🤖 Agent深度搜索异常: " + failure, "WARN");
}

}  // namespace

double BrainLoopMixin::_pause_seconds(std::optional<double> low, std::optional<double> high) {
  // A missing bound gives exactly 1.5 s, without a draw from the dice.
  if (!low || !high) return 1.5;
  double lo = *low;
  double hi = *high;
  // Each zero is replaced by itself: (0, 5) draws between 1 and 5, (2, 0) between 2 and 3, and (0,
  // 0) between 1 and 3.
  if (lo == 0) lo = 1;
  if (hi == 0) hi = 3;
  // The floor matters for tiny or negative settings: a pair such as (0.01, 0.02) always ends up as
  // 0.1 s.
  return std::max(0.1, dice.uniform(lo, hi));
}

// ---- start-up -----------------------------------------------------------------------------------

bool take_agent_lock() { return utils::bot_lock_held() || utils::_acquire_bot_lock(utils::LockHolder::kAgent); }

awaitable<utils::Outcome> BrainLoopMixin::_start_up() {
  AgentBrain& self = agent();
  // The lock comes before everything else, so a refused start has not logged in, sent a request or
  // touched the knowledge base folder.
  if (!take_agent_lock()) co_return utils::Outcome::failed("已有 bot 实例正在运行");
  utils::log("[LOCK] ✅ 单实例锁已获取");

  utils::log("mirawen_bot - 启动...", "SUCCESS");
  self.update_runtime_clock(true);
  if (!previous_seen_at.empty()) {
    utils::log("上次运行最后记录时间: " + previous_seen_at + "，本次只处理上次运行之后的新评论/私信");
  }

  const fs::path& base = core::FROZEN_KNOWLEDGE_BASE_DIR();
  // The error_code form does not throw, so a folder that cannot be created does not end the
  // start-up here. A folder that already exists is no error.
  std::error_code ec;
  fs::create_directories(base, ec);
  utils::log("知识库模块已加载，路径: " + base.string());

  // This list is gathered just for the log line below; it is not stored on the agent.
  std::vector<std::string> interests;
  if (interest_mgr) interests = interest_mgr->get_interests();
  try {
    for (auto& keyword : services::InterestEngine().get_keywords()) interests.push_back(std::move(keyword));
  } catch (const std::exception& e) {
    // A failing interest engine costs only its own keywords: the interests already taken from the
    // manager stay in the list.
    utils::log("兴趣引擎加载异常: " + utils::failure_words(e));
  }
  // Drops duplicates while keeping the order of first appearance, which sorting would lose: A, B
  // from the manager and B, C from the engine are shown as A, B, C.
  std::vector<std::string> shown;
  for (auto& interest : interests) {
    if (std::find(shown.begin(), shown.end(), interest) == shown.end()) shown.push_back(std::move(interest));
  }
  if (shown.empty()) {
    utils::log("兴趣列表为空，将对所有视频感兴趣");
  } else {
    utils::log("兴趣列表: " + utils::join(shown, ", "), "INTEREST");
  }
  utils::log("当前人格: " + (persona_mgr ? persona_mgr->get_active_persona() : std::string()) +
             " | 当前心情: " + (mood_mgr ? mood_mgr->get_current() : std::string()));

  if (classifier) {
    std::cout << "知识库分类系统已初始化:" << std::endl;
    classifier->show_category_structure();
    if (const int removed = classifier->cleanup_empty_folders(); removed > 0) {
      utils::log("已清理 " + std::to_string(removed) + " 个空文件夹", "KB");
    }
  }

  // The gate for the rest of the start-up: the service link, the warm-up, the pause and the
  // settling of leftover sending are reached only after a successful login.
  if (!co_await self.initialize_login()) {
    utils::log_failure("登录失败，程序退出", "ERROR");
    co_return utils::Outcome::failed("登录失败");
  }
  co_await self._init_fw_bridge();

  const auto& frozen = core::frozen_settings();
  const LoopSettings& ls = loop_settings;
  utils::log("初始化完成 | 最大精力: " + std::to_string(frozen.get<S::MAX_ENERGY>()) + "% | 视频间隔: " +
             std::to_string(frozen.get<S::VIDEO_INTERVAL_MIN>()) + "-" +
             std::to_string(frozen.get<S::VIDEO_INTERVAL_MAX>()) + "秒");
  if (ls.max_videos > 0) {
    utils::log("会话限制: 最多处理 " + std::to_string(ls.max_videos) + " 个视频后自动停止");
  }
  if (ls.max_learned_videos > 0) {
    utils::log("会话限制: 成功学习 " + std::to_string(ls.max_learned_videos) + " 个视频后结束刷视频");
  }
  if (ls.max_duration_minutes > 0) {
    utils::log("会话限制: 最长运行 " + std::to_string(ls.max_duration_minutes) + " 分钟后自动停止");
  }
  // A limit of 0 or less is switched off, so the completion action is announced only when at least
  // one limit can trigger it.
  if (ls.max_videos > 0 || ls.max_learned_videos > 0 || ls.max_duration_minutes > 0) {
    utils::log("会话结束动作: " + completion_label(ls.completion_action));
  }
  utils::log(std::string("评论互动: ") + (frozen.get<S::COMMENT_CHECK_ENABLED>() ? "已启用" : "⏸️ 已关闭") +
                 " | 检查间隔: " + std::to_string(frozen.get<S::COMMENT_CHECK_INTERVAL>()) + "秒",
             "COMMENT");
  utils::log(std::string("私信互动: ") + (frozen.get<S::PRIVATE_MESSAGE_ENABLED>() ? "已启用" : "⏸️ 已关闭") + " | " +
                 (frozen.get<S::PRIVATE_MESSAGE_AUTO_REPLY>() ? "自动发送" : "仅拟不发送") + " | 检查间隔: " +
                 std::to_string(frozen.get<S::PRIVATE_MESSAGE_CHECK_INTERVAL>()) + "秒",
             "DM");
  // Both switches are needed for an automatic diary, and evolution needs three: with evolution
  // enabled and automatic but auto-apply off, the line below reports it as manual or record-only.
  const bool auto_diary = frozen.get<S::DIARY_ENABLED>() && frozen.get<S::DIARY_AUTO_ENABLED>();
  const bool auto_evolve = frozen.get<S::EVOLUTION_ENABLED>() && frozen.get<S::EVOLUTION_AUTO_ENABLED>() &&
                           frozen.get<S::EVOLUTION_AUTO_APPLY>();
  utils::log(std::string("日记: ") + (auto_diary ? "自动" : "手动/关闭") + " | 自我进化: " +
                 (auto_evolve ? "自动应用" : "手动/仅记录"),
             "EVOLVE");
  utils::log(std::string(80, '='));

  // Must be set before the first pass, because _maybe_start_agent_dive and _close_pass read the
  // flag to skip dives, keyword suggestions and knowledge reviews.
  smart_token_mode = utils::truthy(in_memory("system", "smart_token_mode"));
  if (smart_token_mode) {
    const Json fast = in_memory("models", "fast");
    // The fast model is named only when the configured value is a non-empty string; otherwise the
    // log shows MODEL_BRAIN. This choice affects the message alone.
    const std::string model = utils::truthy(fast) && fast.is_string() ? fast.get<std::string>()
                                                                      : frozen.get<S::MODEL_BRAIN>();
    utils::log("💡 智能省token模式已启用：跳过封面/ASR、用快速模型(" + model +
               ")、关闭Agent深度搜索/好奇心探索/AI推荐/心理深度分析/知识验证");
  }

  if (fast_mode()) {
    utils::log("⚡ 快速模式：跳过Cookie预热");
  } else {
    utils::log("🍪 Cookie预热：模拟打开B站首页...");
    std::string failure;
    try {
      api::DirectRequestOptions options{.headers = {{"User-Agent", kWarmUpAgent}}, .cookies = bili.raw_cookies};
      // The warm-up is best effort. The response is tested only for being there, an absent one
      // counts as a timeout, and neither that nor an exception fails the start-up.
      if (co_await utils::with_timeout(bili._get_http_client().get(std::string(vidkit::MAIN_HOST) + "/", options),
                                       kWarmUpLimit)) {
        utils::log("🍪 Cookie预热完成", "SUCCESS");
      } else {
        failure = "timeout";
      }
    } catch (const std::exception& e) {
      failure = utils::failure_words(e);
    }
    // Without this check a stop during the request would be logged as a skipped warm-up, and the
    // start-up would carry on.
    co_await utils::throw_if_caller_cancelled();
    if (!failure.empty()) utils::log("Cookie预热跳过: " + failure);
  }

  // Drawn before the mode is tested, so fast mode can name the length of the pause it skips.
  const double pause = _pause_seconds(ls.startup_cooldown_min, ls.startup_cooldown_max);
  if (fast_mode()) {
    utils::log("⚡ 快速模式：跳过启动冷却 (" + pass_fixed1(pause) + "秒)");
  } else {
    self.update_activity("启动冷却中", "模拟真人浏览节奏，等待约 " + pass_fixed1(pause) + " 秒", Json{{"phase", "cooldown"}});
    utils::log("启动冷却 " + pass_fixed1(pause) + " 秒，模拟真人打开App后的浏览节奏...");
    co_await clock->sleep(pause);
  }
  // Comes last on purpose of order: by now the lock is held, the login has succeeded and the start
  // pause is over.
  co_await settle_left_sending("机器人启动");
  co_return utils::Outcome::done();
}

// ---- the top of a pass --------------------------------------------------------------------------

std::optional<std::string> BrainLoopMixin::_session_limit_action() {
  // Tested before the session limits, so the failed action wins when a limit holds as well. The
  // statistics are logged here because _finish_run logs them only for a stopped run.
  if (rate_limit_outlasted("机器人", [](const std::string& line) { utils::log_failure(line, "WARN"); })) {
    utils::log(_session_stats_line());
    return std::string(SESSION_FAILED_ACTION);
  }
  const LoopSettings& ls = loop_settings;
  const double minutes = pass_minutes_since(session_start_time, now());
  std::string reason;
  // The first limit that holds gives the reason, in the order duration, learned videos, processed
  // videos. Reaching a limit is enough: with a maximum of 10 videos the tenth triggers it, while a
  // 30-minute limit does not hold at 29.9 minutes even though the comparison uses fractions.
  if (ls.max_duration_minutes > 0 && minutes >= static_cast<double>(ls.max_duration_minutes)) {
    reason = "已达到最长运行时间 " + std::to_string(ls.max_duration_minutes) + " 分钟（实际 " + pass_fixed1(minutes) + " 分钟）";
  } else if (ls.max_learned_videos > 0 && videos_learned >= ls.max_learned_videos) {
    reason = "已成功学习 " + std::to_string(videos_learned) + " 个视频（上限 " + std::to_string(ls.max_learned_videos) + "）";
  } else if (ls.max_videos > 0 && videos_processed >= ls.max_videos) {
    reason = "已处理 " + std::to_string(videos_processed) + " 个视频（上限 " + std::to_string(ls.max_videos) + "）";
  } else {
    return std::nullopt;
  }
  // A completion action other than the two known ones falls back to "stop", so the caller never
  // receives an unexpected word from the settings.
  const std::string action =
      ls.completion_action == "stop" || ls.completion_action == "monitor" ? ls.completion_action : "stop";
  utils::log("⏰ 会话限制触发: " + reason);
  utils::log(_session_stats_line());
  utils::log("会话限制已完成，下一步: " + completion_label(action));
  return action;
}

std::string BrainLoopMixin::_session_stats_line() {
  return "[STATS] 本次会话统计: 处理 " + std::to_string(videos_processed) + " 个视频, 成功学习 " +
         std::to_string(videos_learned) + " 个, 运行 " + pass_fixed1(pass_minutes_since(session_start_time, now())) + " 分钟";
}

void BrainLoopMixin::_finish_run(bool stopped) {
  if (stopped) utils::log(_session_stats_line());
}

awaitable<ConversationCounts> BrainLoopMixin::_check_conversations() {
  AgentBrain& self = agent();
  std::vector<awaitable<int>> checks;
  checks.push_back(self.check_and_handle_comments());
  checks.push_back(self.check_and_handle_private_messages());
  checks.push_back(self.check_and_handle_mentions());
  // The results are read by position, so the order of the push_back calls above must match the
  // fields of ConversationCounts. The 0 stands in for a check that failed, which keeps the other
  // two counts usable.
  const std::vector<int> counts = co_await utils::gather(std::move(checks), 0);
  co_return ConversationCounts{counts[0], counts[1], counts[2]};
}

// ---- background work ----------------------------------------------------------------------------

awaitable<void> BrainLoopMixin::_maybe_start_agent_dive(std::int64_t pass) {
  const LoopSettings& ls = loop_settings;
  // The gates run from cheap to costly: settings and counters first, then the dice, and the topic
  // choice last, so a topic is picked only for a dive that is otherwise allowed. The earliest
  // possible pass is the fourth.
  if (!ls.agent_enabled || !ls.agent_dive_enabled || pass <= 3 || smart_token_mode) co_return;
  if (videos_processed < 3) co_return;
  // The cooldown never drops below 5 minutes: a setting of 2 acts as 5, a setting of 20 stays 20.
  const double cooldown = static_cast<double>(std::max<std::int64_t>(ls.agent_cooldown_minutes, 5));
  if (pass_minutes_since(last_agent_run_at, now()) < cooldown) co_return;
  if (energy < kDiveMinEnergy) co_return;
  if (dice.random() >= kDiveChance) co_return;
  const std::optional<std::string> topic = co_await agent()._pick_agent_dive_topic();
  // Leaving here costs nothing: neither the cooldown nor the energy has been changed yet, so a
  // later pass may try again at once.
  if (!topic || !agent_runner) co_return;
  utils::log("🤖 Agent深度搜索启动！主题: '" + utils::cp_cut(*topic, 50) + "'");
  // Cooldown and energy are charged before the dive starts, so it counts from its start and is
  // paid for even if it fails later.
  last_agent_run_at = now();
  agent().set_energy(energy - kDiveEnergy);
  // The runner is shared and the topic copied into the coroutine's parameters, because the dive
  // can outlive this call and its local topic.
  co_await background_tasks.spawn(agent_dive(agent_runner, *topic), "agent_dive_async");
}

awaitable<void> BrainLoopMixin::_maybe_reclassify(std::int64_t pass) {
  const LoopSettings& ls = loop_settings;
  if (!ls.auto_reclassify || pass <= 5 || !classifier) co_return;
  if (pass_minutes_since(_last_reclassify_at, now()) < static_cast<double>(ls.auto_reclassify_interval_minutes)) co_return;
  if (dice.random() >= kReclassifyChance) co_return;
  try {
    const auto [filed, failed] = co_await classifier->reclassify_uncategorized(3);
    // The interval restarts only when notes were actually handled. A round that found nothing, or
    // one that threw, leaves the old time in place, so a later pass can try again without waiting.
    if (filed + failed > 0) {
      _last_reclassify_at = now();
      if (const int removed = classifier->cleanup_empty_folders(); removed > 0) {
        utils::log("[KB] 已清理 " + std::to_string(removed) + " 个空文件夹", "KB");
      }
    }
    co_return;
  } catch (const std::exception& e) {
    // A cancellation is not an error of the re-filing, so it is left out of the log and passed on
    // by the check after the handler.
    if (!utils::is_cancellation(e)) utils::log("[KB] 自动重分类异常: " + utils::failure_words(e), "ERROR");
  }
  co_await utils::throw_if_caller_cancelled();
}

awaitable<void> BrainLoopMixin::_take_web_actions() {
  if (web_action_handlers.empty()) co_return;
  WebActionQueue queue(core::DATA_DIR());
  // Asked before the activity is updated, so the displayed status does not change to panel work
  // when nothing is due.
  if (!queue.has_due()) co_return;
  agent().update_activity("执行面板任务", "正在执行网页面板排队的操作", Json{{"phase", "web_actions"}});
  co_await run_due_web_actions(queue, web_action_handlers, "机器人", [](const std::string& line) { utils::log(line); });
}

// ---- closing steps ------------------------------------------------------------------------------

awaitable<void> BrainLoopMixin::_close_pass(Json target, VideoStageResult result) {
  AgentBrain& self = agent();
  // The record carries the video's own fields; _fw_id and _source are not part of it and are read
  // from the target map further down.
  const TargetRecord record = target_record(target);

  // Each of these background steps logs its own outcome, and one that failed is due again.
  (void)co_await self.maybe_auto_diary();
  (void)co_await self.maybe_self_evolve();
  if (self.fw_live()) {
    const double at = clock->epoch_seconds();
    if (at - _fw_last_gap_sync > kGapSyncSeconds) {
      // Stored before the push, so a push that throws is not repeated on the next pass but waits
      // out the hour too.
      _fw_last_gap_sync = at;
      co_await self._push_knowledge_gaps_to_fw();
    }
  }
  co_await self.watch_and_sync_history(record.bvid);
  co_await self.check_notifications_after_video();
  // This is the count that max_learned_videos is compared with in _session_limit_action, so a
  // learned video counts towards the limit only from here on.
  if (result.learned) videos_learned += 1;

  co_await self._report_to_fw(record.bvid, result.learned, result.score, result.learning_topic);
  if (const auto fw_id = target.find("_fw_id"); fw_id != target.end() && utils::truthy(*fw_id)) {
    // A score that is not the model's own must not be passed off as a judgement of the
    // recommendation, so such a pass leaves only a debug line.
    if (result.usable_decision) {
      // Feedback to the recommendation service is best effort: a refusal changes nothing here.
      (void)co_await self._feedback_to_fw(*fw_id, result.score);
    } else {
      utils::log("[FW] 本视频没有可用的模型评分，不发送推荐反馈: " + record.bvid, "DEBUG");
    }
  }
  // A target without a source, or with one that is not a string, is recorded as "native".
  const Json source = target.value("_source", Json("native"));
  const std::string source_tag = source.is_string() ? source.get<std::string>() : std::string("native");
  if (result.interaction) {
    self._record_fw_audit(source_tag, record.bvid, record.title, result.score, result.learned, "",
                          result.learning_topic, record.up_name, static_cast<double>(record.duration));
  } else {
    // A video can be learned without reaching the interaction threshold, so the audit entry tells
    // that case apart from a plain low score.
    const std::string skip = result.learned ? std::string("已归档但未达到互动阈值")
                                            : "低于兴趣阈值(score=" + score_text(result.score) + ")";
    self._record_fw_audit(source_tag, record.bvid, record.title, result.score, result.learned, skip, "",
                          record.up_name, static_cast<double>(record.duration));
  }
  self._maybe_audit_report();
  // Everything above runs for each closed pass; what follows runs only for videos at or above the
  // interest threshold. Low-scored videos therefore neither feed the interest engine nor move the
  // knowledge review countdown.
  if (!result.interaction) co_return;

  // Interest-engine tracking; its failures never end the pass.
  std::string tracking_failure;
  try {
    services::InterestEngine engine;
    engine.record_watched(utils::join(record.tags, ","), record.category);
    _recent_watched_titles.push_back(record.title);
    // Trims in blocks instead of on every push: the 101st title drops the oldest 51 and keeps the
    // newest 50, and the next trim comes 51 titles later.
    if (_recent_watched_titles.size() > 100) {
      _recent_watched_titles.erase(_recent_watched_titles.begin(), _recent_watched_titles.end() - 50);
    }
    if (!smart_token_mode && engine.should_suggest_keywords()) {
      std::string suggestion_failure;
      try {
        // Limited by the size of the history, so the iterator arithmetic below cannot start before
        // begin(): 4 stored titles give 4, and 60 give the latest 15.
        const std::size_t recent = std::min<std::size_t>(_recent_watched_titles.size(), 15);
        const std::vector<std::string> titles(_recent_watched_titles.end() - static_cast<std::ptrdiff_t>(recent),
                                              _recent_watched_titles.end());
        const Json completion = co_await self._call_ai_with_retry(Json{
            {"model", core::frozen_settings().get_text(S::MODEL_BRAIN)},
            {"messages", Json::array({Json{{"role", "system"}, {"content", "你是兴趣建议器，基于观看历史建议新关键词。只输出合法JSON。"}},
                                      Json{{"role", "user"}, {"content", engine.generate_suggest_prompt(titles)}}})},
            {"request_timeout", 60}});
        const Json decoded = decode_ai_mapping(pass_reply_text(completion), {"suggestions"});
        // A reply that does not decode to an object becomes null here and fails the array test, so
        // nothing is applied.
        const Json suggestions = decoded.is_object() ? decoded.value("suggestions", Json()) : Json();
        if (suggestions.is_array() && !suggestions.empty()) engine.apply_ai_suggestions(suggestions);
      } catch (const std::exception& e) {
        suggestion_failure = utils::failure_words(e);
      }
      // A cancellation thrown here is still inside the outer try and is caught by its handler as
      // well; the second check after that handler passes it on.
      co_await utils::throw_if_caller_cancelled();
      if (!suggestion_failure.empty()) {
        utils::log("AI兴趣建议解析异常(非致命): " + utils::cp_cut(suggestion_failure, 120), "DEBUG");
      }
    }
  } catch (const std::exception& e) {
    tracking_failure = utils::failure_words(e);
  }
  co_await utils::throw_if_caller_cancelled();
  if (!tracking_failure.empty()) {
    utils::log("兴趣引擎追踪异常(非致命): " + utils::cp_cut(tracking_failure, 120), "DEBUG");
  }

  const std::int64_t interval = loop_settings.knowledge_review_interval;
  // The decrement is the last condition, so the countdown stands still while reviews are off or
  // token saving is on. Starting at 5, the fifth interacting pass brings it to 0 and runs the
  // review.
  if (interval > 0 && !smart_token_mode && --_knowledge_review_countdown <= 0) {
    // Reset before the review, so one that fails waits a full interval instead of running again on
    // the next interacting pass.
    _knowledge_review_countdown = interval;
    std::string failure;
    try {
      co_await _review_knowledge_periodically();
    } catch (const std::exception& e) {
      failure = utils::failure_words(e);
    }
    co_await utils::throw_if_caller_cancelled();
    if (!failure.empty()) utils::log("知识库定期审查异常: " + failure, "WARN");
  }
}

}  // namespace mirawen::brain
