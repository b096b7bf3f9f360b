/*
 * Brings the agent to a logged-in state, then paces it: rests, energy recovery and the
 * interval-limited checks for comments, private messages and mentions. initialize_login comes
 * first, since it sets the credential and builds the managers the checks work through; without
 * their manager the checks return 0. The checks share the last-check times, and comment handling
 * spends the energy that energy_recovery_session restores. check_notifications_after_video reuses
 * the same three checks but lifts their intervals for one call.
 */
#include "brain/brain_session.hpp"

#include "api/auth.hpp"
#include "brain/agent_brain.hpp"
#include "brain/conversations.hpp"
#include "brain/monitor.hpp"
#include "core/globals.hpp"
#include "core/platform_actions.hpp"
#include "core/user_data.hpp"
#include "persona/psycho_profile.hpp"
#include "persona/recommendation_engine.hpp"
#include "utils/async.hpp"
#include "utils/cancellation.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/storage.hpp"
#include "utils/truthy.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace mirawen::brain {
namespace {

using S = core::Setting;

// Rounds to the given decimals, so 42.46 with one decimal gives "42.5".
std::string session_fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

double seconds_between(TimePoint earlier, TimePoint later) {
  return std::chrono::duration<double>(later - earlier).count();
}

// True when `last` is set and less than `interval` seconds before `now`.
bool too_soon(const std::optional<TimePoint>& last, TimePoint now, double interval) {
  // With an interval of 60, a check 59.5 seconds ago is too soon and one exactly 60 seconds ago is
  // not. An unset time is not too soon, which is what the forced checks after a video rely on.
  return last && seconds_between(*last, now) < interval;
}

void print_line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed per line, so the text is out before the login wizard starts to wait, even when stdout
  // is buffered.
  std::fflush(stdout);
}

std::optional<std::string> cookie_text(const Json& cookies, const char* key) {
  auto it = cookies.find(key);
  if (it == cookies.end() || it->is_null()) return std::nullopt;
  // A value that is not text is written as JSON, so a numeric id 123 becomes "123". An empty
  // string still counts as present.
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

// ---- login --------------------------------------------------------------------------------------

void BrainSessionMixin::build_conversation_managers(std::int64_t uid) {
  _init_psycho_engine();
  // The credential must be set by now; both login paths assign it before they call this.
  const vidkit::Credential& account = *credential;
  comment_mgr = make_comment_manager(account, uid, previous_seen_ts);
  private_message_mgr = make_private_message_manager(account, uid, previous_seen_ts, previous_seen_at);
}

// Two ways in: a stored credential is taken up directly, otherwise the QR wizard runs, if allowed.
// Both end with the credential, the cookies and the conversation managers in place, and a failure
// is returned as an outcome after a log line.
awaitable<utils::Outcome> BrainSessionMixin::initialize_login() {
  if (auto loaded = bili._load_credential()) {
    std::optional<Json> stored = api::load_cookie_file();
    // The cookie document is loaded separately from the credential, so it needs its own check.
    // Failing here leaves cookies, credential and uid as they were.
    if (!stored) {
      utils::log_failure("读取Cookie失败: Cookie 文件已不存在", "ERROR");
      co_return utils::Outcome::failed();
    }
    cookies = std::make_unique<Json>(std::move(*stored));
    bili.credential = *loaded;
    credential = *loaded;
    const auto dede = cookies->find("DedeUserID");
    // A missing or non-integer id becomes 0, and the login still goes on with it.
    const std::int64_t uid = dede == cookies->end() ? 0 : _setting_int(*dede).value_or(0);
    bili.uid = uid;
    utils::log("登录已就绪 (UID: " + std::to_string(uid) + ")", "SUCCESS");
    build_conversation_managers(uid);
    co_return utils::Outcome::done();
  }

  // Tested after the stored login, so an unattended run with a usable credential is unaffected by
  // this switch.
  if (!qr_login_allowed) {
    utils::log_failure("未登录B站：无人值守运行不能扫码登录，请先在网页面板的“B站登录”或控制台菜单中登录", "ERROR");
    co_return utils::Outcome::failed();
  }
  utils::log("需要登录B站账号", "LOGIN");
  const std::string rule(50, '=');
  print_line("");
  print_line(rule);
  print_line("           B站登录向导");
  print_line(rule);
  // The wizard has logged why it failed; the caller says what the failure ends.
  if (!co_await api::login_bilibili()) co_return utils::Outcome::failed();
  // The wizard reports no more than success, so the credential it obtained is loaded back from
  // storage.
  auto loaded = bili._load_credential();
  if (!loaded) {
    utils::log("登录后加载凭据失败", "ERROR");
    co_return utils::Outcome::failed();
  }
  bili.credential = *loaded;
  // Needs bili.credential from the line above, and the uid used for the managers is read from bili
  // afterwards.
  if (!co_await bili.init_user_info()) {
    utils::log("登录验证失败", "ERROR");
    co_return utils::Outcome::failed();
  }
  std::optional<Json> stored = api::load_cookie_file();
  if (!stored) {
    utils::log("登录后加载凭据失败: Cookie 文件不可用", "ERROR");
    co_return utils::Outcome::failed();
  }
  cookies = std::make_unique<Json>(std::move(*stored));
  // Built from the cookie document rather than copied from loaded; a cookie that is missing or
  // null leaves its field unset.
  credential = vidkit::Credential(vidkit::CredentialFields{.sessdata = cookie_text(*cookies, "SESSDATA"),
                                                           .bili_jct = cookie_text(*cookies, "bili_jct"),
                                                           .buvid3 = cookie_text(*cookies, "buvid3"),
                                                           .dedeuserid = cookie_text(*cookies, "DedeUserID")});
  build_conversation_managers(bili.uid.value_or(0));
  utils::log("登录完成，准备开始工作！", "SUCCESS");
  co_return utils::Outcome::done();
}

// Leaves either both the profile and the engine set or both null. A failure here does not fail the
// login, so users of either pointer must test it.
void BrainSessionMixin::_init_psycho_engine() {
  try {
    // Stays empty when the engine is switched off; the profile and engine are still built then,
    // and track without model calls.
    persona::ModelCaller caller;
    if (core::frozen_settings().get<S::PSYCHO_ENGINE_ENABLED>()) {
      // The agent outlives its profile and engine (both are fields of its record).
      caller = [this](Json messages, double temperature, int max_tokens,
                      std::optional<std::string> model) -> awaitable<Json> {
        Json kwargs{{"messages", std::move(messages)}, {"temperature", temperature}, {"max_tokens", max_tokens}};
        // An empty model name is treated like none, so the key is left out of the call.
        if (model && !model->empty()) kwargs["model"] = *model;
        co_return co_await agent()._psycho_ai_caller(std::move(kwargs));
      };
    }
    auto profile = std::make_shared<persona::PsychoProfile>(caller);
    recommend_engine = std::make_shared<persona::RecommendationEngine>(*profile, caller);
    psycho_profile = std::move(profile);
    utils::log(std::string("智能分析系统 ") + (caller ? "[PSYCHO]已激活" : "[NOTE]仅追踪(无AI分析)") +
                   " | 多维度追踪已激活",
               "SUCCESS");
  } catch (const std::exception& e) {
    // A cancellation must pass through; treated as a failed set-up, it would let a stopped login
    // carry on.
    if (utils::is_cancellation(e)) throw;
    recommend_engine.reset();
    psycho_profile.reset();
    utils::log("智能分析系统初始化失败: " + utils::failure_words(e), "ERROR");
  }
}

// ---- rest and energy ----------------------------------------------------------------------------

awaitable<void> BrainSessionMixin::watch_and_sync_history(std::string bvid) {
  const auto& settings = core::frozen_settings();
  // Drawn before the report so that it can be announced, but slept at the very end: the time the
  // report takes comes on top of the rest.
  const double rest = dice.uniform(static_cast<double>(settings.get<S::VIDEO_INTERVAL_MIN>()),
                                   static_cast<double>(settings.get<S::VIDEO_INTERVAL_MAX>()));
  utils::log("短暂休息 " + session_fixed(rest, 1) + " 秒后继续...");
  // co_await is not allowed inside a catch handler, so the text is kept here and the cancellation
  // test and logging follow after it.
  std::string failure;
  try {
    // The reported play time is a random 60 to 120, not a measured one.
    const auto played = static_cast<int>(dice.randint(60, 120));
    const api::BiliActionResult result = co_await bili.report_history(bvid, played);
    if (result.code == 0) {
      utils::log("已同步观看历史 (手机可见)", "NOTE");
    } else {
      utils::log("历史记录同步失败: " + result.msg, "WARN");
    }
  } catch (const std::exception& e) {
    failure = utils::failure_words(e);
  }
  // A stopped run is no failed report.
  co_await utils::throw_if_caller_cancelled();
  if (!failure.empty()) utils::log("上报历史时异常: " + failure, "ERROR");
  co_await clock->sleep(rest);
}

// Runs a drawn number of rounds, each adding a drawn gain up to the ceiling. It does not stop
// early when the ceiling is reached, and with fewer than one round energy stays unchanged.
awaitable<void> BrainSessionMixin::energy_recovery_session() {
  const auto& settings = core::frozen_settings();
  const std::int64_t ceiling = settings.get<S::MAX_ENERGY>();
  utils::log("精力耗尽 (" + std::to_string(energy) + "%)，进入恢复模式... [FAST]", "ENERGY");
  const std::int64_t rounds = dice.randint(settings.get<S::ROUNDS_MIN>(), settings.get<S::ROUNDS_MAX>());
  utils::log("预计恢复 " + std::to_string(rounds) + " 轮，请耐心等待...");
  for (std::int64_t r = 1; r <= rounds; ++r) {
    // The panel leaves queued actions to a running agent, so a rest must not hold them back.
    co_await agent()._take_web_actions();
    const std::int64_t gain =
        dice.randint(settings.get<S::ENERGY_RECOVERY_MIN>(), settings.get<S::ENERGY_RECOVERY_MAX>());
    // From 80 with a gain of 40 and a ceiling of 100, energy becomes 100, while the log line below
    // still shows +40. set_energy also writes the state file, so the panel follows each round.
    agent().set_energy(std::min(ceiling, energy + gain));
    const std::int64_t interval =
        dice.randint(settings.get<S::ROUND_INTERVAL_MIN>(), settings.get<S::ROUND_INTERVAL_MAX>());
    utils::log("第 " + std::to_string(r) + "/" + std::to_string(rounds) + " 轮恢复: +" + std::to_string(gain) +
               "% → " + std::to_string(energy) + "% (等待" + std::to_string(interval) + "秒)");
    // The last round skips its wait: three rounds sleep twice.
    if (r < rounds) {
      utils::log("下次恢复倒计时: " + std::to_string(interval) + "秒...");
      co_await clock->sleep(static_cast<double>(interval));
    }
    last_energy_recovery = now();
  }
  utils::log("恢复完成！当前精力: " + std::to_string(energy) + "%，准备继续工作！", "SUCCESS");
}

// ---- conversation checks ------------------------------------------------------------------------

awaitable<int> BrainSessionMixin::check_and_handle_comments() {
  const auto& settings = core::frozen_settings();
  if (!core::public_commenting_enabled() || !settings.get<S::COMMENT_CHECK_ENABLED>() || !comment_mgr) co_return 0;
  // Taken before the work and stored after it, so the interval counts from the start of a check,
  // however long it ran.
  const TimePoint started = now();
  if (too_soon(last_comment_check, started, static_cast<double>(settings.get<S::COMMENT_CHECK_INTERVAL>()))) {
    co_return 0;
  }
  int handled = 0;
  try {
    handled = co_await comment_mgr->process_new_comments(bili);
    if (handled > 0) {
      utils::log("本次处理了 " + std::to_string(handled) + " 条评论互动", "COMMENT");
      // Each handled comment costs one point, with a floor of 0: energy 3 after five comments
      // becomes 0, and the next pass goes into recovery.
      agent().set_energy(std::max<std::int64_t>(0, energy - handled));
      utils::log("评论互动消耗 " + std::to_string(handled) + " 点精力，剩余: " + std::to_string(energy) + "%",
                 "ENERGY");
    }
  } catch (const std::exception& e) {
    // A cancellation gets no log line and is not rethrown; the caller sees 0 handled.
    if (!utils::is_cancellation(e)) utils::log("检查评论失败: " + utils::failure_words(e), "ERROR");
    handled = 0;
  }
  // Reached after a failure too, so a failing check waits out its interval before it is tried
  // again.
  last_comment_check = started;
  co_return handled;
}

awaitable<int> BrainSessionMixin::check_and_handle_private_messages() {
  const auto& settings = core::frozen_settings();
  // Switched off, the check still runs: it settles first what earlier runs left sending (any text,
  // a share with the owner too), then stops at its own switch.
  const TimePoint started = now();
  if (too_soon(last_private_message_check, started,
               static_cast<double>(settings.get<S::PRIVATE_MESSAGE_CHECK_INTERVAL>()))) {
    co_return 0;
  }
  if (!private_message_mgr) co_return 0;
  int handled = 0;
  try {
    handled = co_await private_message_mgr->process_new_messages();
    // Unlike comments, private messages cost no energy.
    if (handled > 0) utils::log("本次处理了 " + std::to_string(handled) + " 条私信", "DM");
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) utils::log("检查私信失败: " + utils::failure_words(e), "ERROR");
    handled = 0;
  }
  last_private_message_check = started;
  co_return handled;
}

awaitable<int> BrainSessionMixin::check_and_handle_mentions() {
  Json monitor_config;
  try {
    monitor_config = load_monitor_config();
  } catch (const std::exception& e) {
    utils::log("[Ntf] 读取 @我监听配置失败: " + utils::failure_words(e), "DEBUG");
    co_return 0;
  }
  const auto on = [&](const char* key) {
    auto it = monitor_config.find(key);
    // A key missing from the configuration counts as switched on.
    return it == monitor_config.end() || utils::truthy(*it);
  };
  if (!on("enabled") || !on("at_mentions_enabled") || !comment_mgr) co_return 0;

  std::int64_t interval = 30;
  if (auto it = monitor_config.find("comment_check_interval"); it != monitor_config.end()) {
    // The interval has a floor of 30 seconds: 10 becomes 30, 90 stays 90, and a value that is no
    // integer becomes 30.
    interval = std::max<std::int64_t>(30, _setting_int(*it).value_or(30));
  }
  const TimePoint started = now();
  if (too_soon(last_mention_check, started, static_cast<double>(interval))) co_return 0;
  // Stored before the work, unlike in the other two checks, so it also holds when no watcher can
  // be made.
  last_mention_check = started;

  try {
    // Made on first use and kept for later checks; attach_agent then hands it the configuration
    // just loaded and the current managers each time.
    if (!_normal_mention_monitor) _normal_mention_monitor = make_mention_watcher();
    if (!_normal_mention_monitor) co_return 0;
    _normal_mention_monitor->attach_agent(monitor_config, bili, bili.uid.value_or(0), comment_mgr,
                                          private_message_mgr);
    utils::log("[Ntf] 正常刷视频模式：正在检查评论区 @我提醒...", "MENTION");
    // Awaited inside the try, so a failure of the check itself is caught below.
    co_return co_await _normal_mention_monitor->_check_mentions();
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) utils::log("[Ntf] @我提醒处理失败: " + utils::failure_words(e), "WARN");
  }
  co_return 0;
}

awaitable<void> BrainSessionMixin::check_notifications_after_video() {
  const auto& settings = core::frozen_settings();
  if (!settings.get<S::PER_VIDEO_CHECK_ENABLED>()) co_return;
  const TimePoint started = now();
  if (too_soon(_last_per_video_check, started, static_cast<double>(settings.get<S::PER_VIDEO_CHECK_COOLDOWN>()))) {
    co_return;
  }
  // Set before the checks, so the cooldown runs even if they find nothing or fail.
  _last_per_video_check = started;

  // Clears the check's time so that its interval passes, and puts it back when nothing was found.
  const auto forced = [](std::optional<TimePoint>& last, awaitable<int> (BrainSessionMixin::*check)(),
                         BrainSessionMixin& self) -> awaitable<int> {
    const std::optional<TimePoint> earlier = last;
    last.reset();
    const int handled = co_await (self.*check)();
    // Take a check last run 10 seconds ago with an interval of 30. Finding nothing restores that
    // time, so the regular check is due in 20 seconds; finding something keeps the new time and
    // starts a full interval. A check that failed or is switched off returns 0 and is restored as
    // well.
    if (handled <= 0) last = earlier;
    co_return handled;
  };

  if (settings.get<S::PER_VIDEO_CHECK_AT_NOTIFICATIONS>()) {
    // Each check has its own try, so an exception in one does not keep the next from running.
    try {
      const int n = co_await forced(last_mention_check, &BrainSessionMixin::check_and_handle_mentions, *this);
      if (n > 0) utils::log("[Ntf] @通知: 发现 " + std::to_string(n) + " 条新@提及", "NOTIFY");
    } catch (const std::exception& e) {
      if (!utils::is_cancellation(e)) utils::log("[Ntf] @通知检查异常: " + utils::failure_words(e), "WARN");
    }
  }
  // With private messages switched off, this forced check is skipped, and settling texts left
  // sending is up to the regular check.
  if (settings.get<S::PER_VIDEO_CHECK_PRIVATE_MESSAGES>() && settings.get<S::PRIVATE_MESSAGE_ENABLED>()) {
    try {
      const int n =
          co_await forced(last_private_message_check, &BrainSessionMixin::check_and_handle_private_messages, *this);
      if (n > 0) utils::log("[Ntf] 私信: 处理了 " + std::to_string(n) + " 条新私信", "NOTIFY");
    } catch (const std::exception& e) {
      if (!utils::is_cancellation(e)) utils::log("[Ntf] 私信检查异常: " + utils::failure_words(e), "WARN");
    }
  }
  // The general switch for public commenting is tested inside the check itself, which then returns
  // 0.
  if (settings.get<S::PER_VIDEO_CHECK_OWN_COMMENTS>() && settings.get<S::COMMENT_CHECK_ENABLED>()) {
    try {
      const int n = co_await forced(last_comment_check, &BrainSessionMixin::check_and_handle_comments, *this);
      if (n > 0) utils::log("[Ntf] 评论: 处理了 " + std::to_string(n) + " 条新评论", "NOTIFY");
    } catch (const std::exception& e) {
      if (!utils::is_cancellation(e)) utils::log("[Ntf] 评论检查异常: " + utils::failure_words(e), "WARN");
    }
  }
}

}  // namespace mirawen::brain
