// The agent's unattended life: start-up, then passes until a session limit ends the loop.

#include "brain/brain_loop.hpp"

#include "brain/agent_brain.hpp"
#include "brain/left_sending.hpp"
#include "core/globals.hpp"
#include "persona/psycho_profile.hpp"
#include "utils/async.hpp"
#include "utils/cancellation.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mirawen::brain {

namespace {

using S = core::Setting;

// The background tasks of a run as its stop line names them.
std::string task_label(const std::string& name) {
  if (name == "agent_dive_async") return "Agent深度搜索";
  if (name == "prefetch_recs") return "推荐预取";
  if (name == "verify_knowledge_file") return "笔记知识验证";
  if (name == "deep_analyze") return "心理画像深度分析";
  if (name.starts_with("agent_goal")) return "Agent后台探索";
  return name;
}

}  // namespace

std::string BrainLoopMixin::_running_tasks() const {
  std::vector<std::string> tasks;
  for (const std::string& name : background_tasks.names()) {
    std::string label = task_label(name);
    if (std::find(tasks.begin(), tasks.end(), label) == tasks.end()) tasks.push_back(std::move(label));
  }
  return utils::join(tasks, "、");
}

std::string BrainLoopMixin::_left_open() const {
  std::vector<std::string> open;
  if (_open_video) open.push_back("视频 " + *_open_video + " 未看完，未计入历史");
  if (const std::string tasks = _running_tasks(); !tasks.empty()) open.push_back("后台任务（" + tasks + "）已中止");
  if (const std::string texts = left_sending_words(); !texts.empty()) open.push_back(texts);
  open.push_back("评论、私信和@提醒从本次心跳之后接着处理");
  return utils::join(open, "；");
}

awaitable<std::optional<std::string>> BrainLoopMixin::_pass(std::int64_t number) {
  AgentBrain& self = agent();
  _open_video.reset();
  self.update_runtime_clock();
  self.update_activity("检查互动消息", "正在检查评论续聊、私信和 @我提醒", Json{{"phase", "interaction"}});
  if (auto action = _session_limit_action()) co_return action;

  const ConversationCounts handled = co_await _check_conversations();
  if (handled.comments > 0) {
    self.update_activity("评论互动冷却中", "刚处理完评论，短暂等待后继续", Json{{"phase", "cooldown"}});
    co_await clock->sleep(_pause_seconds(loop_settings.post_comment_cooldown_min, loop_settings.post_comment_cooldown_max));
  }
  if (energy <= 0) {
    self.update_activity("精力恢复中", "当前精力不足，暂停视频学习", Json{{"phase", "recovery"}});
    co_await self.energy_recovery_session();
    co_return std::nullopt;
  }

  const LoopSettings& ls = loop_settings;
  std::size_t remembered = 0;
  if (memory) {
    if (auto ups = memory->find("known_ups"); ups != memory->end() && ups->is_object()) remembered = ups->size();
  }
  std::string status = "精力: " + std::to_string(energy) + "% | 今日已投: " + std::to_string(coins_spent_today()) + "/" +
                       std::to_string(core::frozen_settings().get<S::MAX_COINS_DAILY>()) +
                       " | 记忆UP: " + std::to_string(remembered);
  if (ls.max_videos > 0) {
    status += " | 已看: " + std::to_string(videos_processed) + "/" + std::to_string(ls.max_videos);
  } else if (ls.max_duration_minutes > 0) {
    status += " | 已看: " + std::to_string(videos_processed);
  }
  if (ls.max_learned_videos > 0) {
    status += " | 已学: " + std::to_string(videos_learned) + "/" + std::to_string(ls.max_learned_videos);
  }
  utils::log(status);

  if (handled.messages > 0) {
    self.update_activity("私信互动冷却中", "刚处理完私信，短暂等待后继续", Json{{"phase", "cooldown"}});
    co_await clock->sleep(_pause_seconds(ls.post_dm_cooldown_min, ls.post_dm_cooldown_max));
  }

  co_await _maybe_start_agent_dive(number);
  co_await _maybe_reclassify(number);
  co_await _take_web_actions();

  auto active_chat = [](AgentBrain& agent) -> awaitable<bool> {
    try {
      co_await agent.maybe_initiate_chat();
    } catch (const std::exception& e) {
      if (!utils::is_cancellation(e)) utils::log("主动聊天模块异常(主循环): " + utils::failure_words(e), "WARN");
    }
    co_return true;
  };
  // A raised revisit counts as no revisit.
  const auto [revisit, chatted] = co_await utils::gather_each(std::pair{_try_revisit(), std::optional<Json>()},
                                                              std::pair{active_chat(self), false});
  const std::optional<Json> target = co_await choose_target(revisit);
  if (!target) co_return std::nullopt;
  const TargetRecord taken = target_record(*target);
  _open_video = taken.bvid + (taken.title.empty() ? "" : " 《" + utils::cp_cut(taken.title, 40) + "》");

  co_await background_tasks.spawn(self._prefetch_recommendations(), "prefetch_recs");
  self.update_activity("准备分析视频", "已锁定目标，正在安排字幕、评论与弹幕读取", Json{{"phase", "prepare"}});
  co_await clock->sleep(dice.uniform(0.3, 0.8));

  const VideoStageResult result = co_await _video_stage(*target);
  if (result.decided) co_await _close_pass(*target, result);
  _open_video.reset();
  co_return std::nullopt;
}

awaitable<std::optional<std::string>> BrainLoopMixin::run() {
  std::exception_ptr ended;
  std::optional<std::string> action;
  // Held requests wait for their cancellation: the watches outlive the background tasks. A folder
  // that takes no more writes is heard of from the start, an expired login once start-up checked it.
  std::shared_ptr<SessionEnd> end;
  try {
    end = co_await SessionEnd::begin("机器人", [](const std::string& line) { utils::log_failure(line, "ERROR"); });
    if (co_await _start_up()) {
      end->watch_login();
      for (std::int64_t pass = 1; !action; ++pass) {
        std::exception_ptr failure;
        std::optional<std::optional<std::string>> passed;
        if (end->cause() == SessionEnd::Cause::kNone) {
          using namespace boost::asio::experimental::awaitable_operators;
          auto raced = co_await (utils::detail::settle(_pass(pass)) || end->wait());
          if (raced.index() == 0) {
            auto& settled = std::get<0>(raced);
            if (settled.error) {
              failure = settled.error;
            } else {
              passed = std::move(settled.value).value_or(std::nullopt);
            }
          }
        }
        // A pass that failed on the write which ended the session ends with it, said once.
        if (end->cause() != SessionEnd::Cause::kNone && (!failure || !utils::is_cancellation(failure))) {
          if (end->cause() == SessionEnd::Cause::kLoginExpired) {
            agent().update_activity("登录已失效", "请重新扫码登录B站后再启动机器人", Json{{"phase", "stopped"}});
          }
          utils::log(_session_stats_line());
          action = std::string(SESSION_FAILED_ACTION);
          break;
        }
        if (passed) action = std::move(*passed);
        if (!failure) continue;
        if (utils::is_cancellation(failure)) std::rethrow_exception(failure);
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          utils::log("主循环发生严重错误: " + utils::failure_words(e), "ERROR");
        }
        co_await clock->sleep(3);
      }
    } else if (end->cause() != SessionEnd::Cause::kNone) {
      action = std::string(SESSION_FAILED_ACTION);
    }
  } catch (...) {
    ended = std::current_exception();
  }
  const bool stopped = ended && utils::is_cancellation(ended);
  // A stop the user asked for is the normal end of a run, said once, with what the next start
  // takes up again; never a warning.
  if (stopped) {
    utils::log("⏹ 收到停止请求，机器人已停止；留待下次启动：" + _left_open(), "INFO");
  } else if (const std::string tasks = _running_tasks(); action && !tasks.empty()) {
    // A session limit has said why the run ends; what it cuts short is said here, once.
    utils::log("会话结束：后台任务（" + tasks + "）已中止，留待下次启动", "INFO");
  }
  if (action && !stopped) {
    if (const std::string texts = left_sending_words(); !texts.empty()) utils::log("会话结束：" + texts, "INFO");
  }
  // Nothing of this run may write the agent's files once the caller has released the bot lock, so
  // even a cancelled run waits for its background tasks before it passes the cancellation on.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  co_await background_tasks.cancel_all();
  // The profile saves itself only every few updates: what this run learned since goes out now,
  // however the run ended.
  if (psycho_profile && !psycho_profile->flush()) utils::log("心理画像未能写入磁盘：本次运行的画像更新未保存", "ERROR");
  if (action || stopped) _finish_run(stopped);
  if (ended) std::rethrow_exception(ended);
  co_return action;
}

}  // namespace mirawen::brain
