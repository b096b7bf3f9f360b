// The agent's main loop as a whole: the bot lock, the passes until a session limit or a
// cancellation, errors inside a pass, the background tasks a run leaves behind (none), and the texts
// earlier runs left sending (settled at the start, named at the stop).

#include "api/throttle.hpp"
#include "brain/agent_brain.hpp"
#include "brain/agent_skill_runner.hpp"
#include "brain/outbox.hpp"
#include "brain/web_actions.hpp"
#include "persona/psycho_profile.hpp"

#include "core/user_data.hpp"
#include "utils/clock.hpp"
#include "utils/lock.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/brain_fixture.hpp"
#include "support/fake_site_messages.hpp"
#include "support/outbox_fakes.hpp"
#include "support/child_role.hpp"
#include "support/manual_gate.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

namespace mirawen::brain::main_loop_run_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::BrainTest;

constexpr const char* kFeedPath = "/x/web-interface/wbi/index/top/feed/rcmd";

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Takes the bot lock, reports it on the inherited descriptor, then waits to be killed.
int hold_lock(const std::string& arg) {
  const int fd = std::stoi(arg);
  const char answer = utils::_acquire_bot_lock() ? '1' : '0';
  if (::write(fd, &answer, 1) != 1) return 2;
  ::close(fd);
  for (;;) ::pause();
}
const bool kHolderRole = test::register_child_role("agent-lock-holder", hold_lock);

// The test's clock, with a hook that sees every wait before it is taken (and may fail it).
class HookedClock : public test::ManualClock {
 public:
  using ManualClock::ManualClock;
  awaitable<void> sleep(double seconds) override {
    if (on_sleep) on_sleep(seconds);
    co_await ManualClock::sleep(seconds);
  }
  std::function<void(double)> on_sleep;
};

// A goal runner whose goals wait far longer than any test.
class SlowRunner : public AgentSkillRunner {
 public:
  awaitable<Json> run_goal(std::string goal) override {
    started = true;
    co_await utils::async_sleep(3600 * 1000);
    finished = true;
    co_return Json{{"goal", goal}, {"results", Json::array()}};
  }
  bool started = false;
  bool finished = false;
};

class MainLoopRunTest : public BrainTest {
 protected:
  void SetUp() override {
    BrainTest::SetUp();
    hooked = std::make_shared<HookedClock>(clock->now());
    clock = hooked;
    site.route("GET", kFeedPath, [](const httplib::Request&, httplib::Response& res) {
      res.set_content(test::FakeSite::envelope(0, "0", {{"item", Json::array()}}), "application/json");
    });
  }
  void TearDown() override {
    utils::_release_bot_lock();
    BrainTest::TearDown();
  }

  // Runs `run` of `agent`; a cancellation requested by the clock hook reaches it through `cancel`.
  std::pair<std::optional<std::string>, std::exception_ptr> run_loop(AgentBrain& agent) {
    asio::io_context io;
    std::optional<std::string> action;
    std::exception_ptr ended;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    asio::co_spawn(io, agent.run(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::optional<std::string> a) {
                     ended = e;
                     action = a;
                     tasks_left = agent.background_tasks.size();
                   }));
    io.run();
    errors = testing::internal::GetCapturedStderr();
    output = testing::internal::GetCapturedStdout();
    return {action, ended};
  }

  std::shared_ptr<HookedClock> hooked;
  asio::cancellation_signal cancel;
  std::size_t tasks_left = 99;
};

bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

TEST_F(MainLoopRunTest, WithTheLockHeldByAnotherProcessRunReturnsNothingAndSendsNothing) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  const pid_t holder = test::spawn_child_role("agent-lock-holder", std::to_string(fds[1]));
  ::close(fds[1]);
  char answer = '0';
  const bool held = holder > 0 && ::read(fds[0], &answer, 1) == 1 && answer == '1';
  ::close(fds[0]);
  auto agent = make_agent();
  const auto [action, ended] = held ? run_loop(*agent) : std::pair<std::optional<std::string>, std::exception_ptr>{};
  if (holder > 0) {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
  }
  ASSERT_TRUE(held);
  EXPECT_FALSE(ended);
  EXPECT_EQ(action, std::nullopt);
  // The reason the run could not do its job goes to standard error, where an unattended caller looks.
  EXPECT_NE(errors.find("[LOCK] 检测到另一个机器人实例正在运行（PID: " + std::to_string(holder) + "），机器人无法启动"),
            std::string::npos)
      << errors << output;
  EXPECT_EQ(output.find("mirawen_bot - 启动..."), std::string::npos) << output;
  EXPECT_TRUE(site.requests().empty());
  EXPECT_TRUE(model.model_requests().empty());
}

TEST_F(MainLoopRunTest, WithoutLimitsTheLoopGoesOnUntilCancelledAndPassesTheCancellationOn) {
  int empty_feeds = 0;
  hooked->on_sleep = [&](double seconds) {
    if (seconds == 3.0 && ++empty_feeds == 25) cancel.emit(asio::cancellation_type::terminal);
  };
  auto agent = make_agent();
  const auto [action, ended] = run_loop(*agent);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(is_cancellation(ended));
  EXPECT_GE(count_of(output, "正在刷新推荐流..."), 25u);
  // A stop is the normal end of a run: said plainly, and no warning.
  EXPECT_EQ(count_of(output, "[INFO] ⏹ 收到停止请求，机器人已停止；留待下次启动："), 1u) << output;
  EXPECT_EQ(output.find("CancelledError"), std::string::npos) << output;
  // A stopped run closes like one that reached a limit: with its statistics.
  EXPECT_NE(output.find("[STATS] 本次会话统计: 处理 0 个视频, 成功学习 0 个"), std::string::npos) << output;
  EXPECT_EQ(output.find("会话限制触发"), std::string::npos);
  EXPECT_EQ(tasks_left, 0u);
  EXPECT_EQ(utils::bot_lock_status().pid, ::getpid());  // the caller releases it
}

// What earlier runs left sending is settled when a run starts, whichever channels are switched on:
// a text found on the site is answered before the first pass. A text still unsettled when the run
// is stopped is named in the stop line, for the next start to confirm.
TEST_F(MainLoopRunTest, TextsLeftSendingAreSettledAtTheStartAndThoseStillSendingNamedAtTheStop) {
  edit_config([](Json& cfg) {
    cfg["private_message"]["enabled"] = false;
    cfg["interaction"]["comment_check_enabled"] = false;
  });
  test::FakeMessageSite messages(site);
  const std::string share = WorkItems::post_key("owner_share", "BV1Ab4y1C7dE");
  const std::string opener = WorkItems::post_key("active_chat", "43");
  test::leave_sending(share, ToTalker{42}, "这期讲得好，推荐给你");
  test::leave_sending(opener, ToTalker{43}, "你好，想和你聊聊向量数据库的入门");
  messages.set_conversation(
      42, "主人", test::FakeMessageSite::text_message(5001, test::FakeMessageSite::kSelf, "这期讲得好，推荐给你", 1700000000));
  hooked->on_sleep = [&](double seconds) {
    if (seconds == 3.0) cancel.emit(asio::cancellation_type::terminal);
  };
  auto agent = make_agent();
  const auto [action, ended] = run_loop(*agent);
  ASSERT_TRUE(ended && is_cancellation(ended)) << output;
  WorkItems items(core::DATA_DIR());
  EXPECT_EQ(items.look(share).state, ItemState::kAnswered) << output;
  EXPECT_EQ(items.look(opener).state, ItemState::kSending);
  EXPECT_LT(output.find("机器人启动：已在站上确认之前留下的 1 条发送"), output.find("正在刷新推荐流...")) << output;
  EXPECT_NE(output.find("[INFO] ⏹ 收到停止请求，机器人已停止；留待下次启动："), std::string::npos) << output;
  EXPECT_NE(output.find("私信「你好，想和你聊聊向量数据库的入门」 仍在确认是否已发出，下次启动时在站上确认"), std::string::npos)
      << output;
  EXPECT_EQ(output.find("「这期讲得好"), std::string::npos) << output;
}

TEST_F(MainLoopRunTest, TheDurationLimitEndsTheRunWithTheConfiguredActionAndAnUnknownOneStops) {
  struct Row {
    const char* action;
    const char* expected;
    const char* announced;
  };
  const Row rows[] = {{"monitor", "monitor", "会话结束动作: 启动实时监听"}, {"restart", "stop", "会话结束动作: 停止机器人"}};
  for (const auto& row : rows) {
    auto agent = make_agent();
    agent->loop_settings.max_duration_minutes = 1;
    agent->loop_settings.completion_action = row.action;
    const auto [action, ended] = run_loop(*agent);
    EXPECT_FALSE(ended) << row.action;
    EXPECT_EQ(action, std::optional<std::string>(row.expected)) << row.action;
    EXPECT_NE(output.find(row.announced), std::string::npos) << row.action << output;
    EXPECT_NE(output.find("⏰ 会话限制触发: 已达到最长运行时间 1 分钟"), std::string::npos) << output;
    EXPECT_GE(count_of(output, "正在刷新推荐流..."), 10u) << row.action;
    utils::_release_bot_lock();
  }
}

TEST_F(MainLoopRunTest, UnderARateLimitThatNeverLiftsEveryModeEndsItsSessionAfterHalfAnHourSayingSo) {
  test::ManualGate gate;
  struct Row {
    const char* name;
    const char* browse_mode;
    bool smart;
  };
  for (const Row& row : {Row{"candidate review", "candidate_review", false}, Row{"direct, smart", "direct", true}}) {
    SCOPED_TRACE(row.name);
    edit_config([&](Json& cfg) {
      cfg["video"]["browse_mode"] = row.browse_mode;
      cfg["system"]["smart_token_mode"] = row.smart;
    });
    site.script(kFeedPath, test::FakeSite::rate_limited(), 10000);
    // Without an end of its own the run would go on: it is stopped at a thousand passes.
    int empty_feeds = 0;
    hooked->on_sleep = [&](double seconds) {
      if (seconds == 3.0 && ++empty_feeds == 1000) cancel.emit(asio::cancellation_type::terminal);
    };
    api::detail::reset_throttle_for_tests();
    const double started = gate.now;
    auto agent = make_agent();
    const auto [action, ended] = run_loop(*agent);
    EXPECT_FALSE(ended) << output;
    EXPECT_EQ(action, std::optional<std::string>(SESSION_FAILED_ACTION));
    EXPECT_NE(errors.find("B站持续限流（-799）已超过 30 分钟仍未解除，本次会话结束"), std::string::npos) << errors << output;
    EXPECT_GE(gate.now - started, RATE_LIMITED_SESSION_END);
    EXPECT_LT(gate.now - started, RATE_LIMITED_SESSION_END + 1800);
    utils::_release_bot_lock();
  }
}

TEST_F(MainLoopRunTest, TheStatusLineShowsTheCoinsOfTheDayAlsoAfterMidnight) {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  local.tm_hour = 23;
  local.tm_min = 59;
  local.tm_sec = 40;
  local.tm_isdst = -1;
  hooked = std::make_shared<HookedClock>(std::chrono::system_clock::from_time_t(std::mktime(&local)));
  clock = hooked;
  auto agent = make_agent();
  agent->coins_spent = 2;
  agent->coins_spent_date = utils::local_iso(clock->now()).substr(0, 10);
  agent->loop_settings.max_duration_minutes = 1;
  run_loop(*agent);
  const auto before = output.find("今日已投: 2/");
  const auto after = output.find("今日已投: 0/");
  ASSERT_NE(before, std::string::npos) << output;
  ASSERT_NE(after, std::string::npos) << output;
  EXPECT_LT(before, after);
  EXPECT_EQ(output.find("今日已投: 2/", after), std::string::npos) << output;
}

TEST_F(MainLoopRunTest, AnErrorInsideAPassCostsThreeSecondsAndTheRunGoesOn) {
  bool failed = false;
  hooked->on_sleep = [&](double seconds) {
    if (seconds == 3.0 && !failed) {
      failed = true;
      throw std::runtime_error("时钟故障");
    }
  };
  auto agent = make_agent();
  agent->loop_settings.max_duration_minutes = 1;
  const auto [action, ended] = run_loop(*agent);
  EXPECT_FALSE(ended);
  EXPECT_EQ(action, std::optional<std::string>("stop"));
  EXPECT_NE(output.find("主循环发生严重错误: 时钟故障"), std::string::npos) << output;
  EXPECT_GE(count_of(output, "正在刷新推荐流..."), 10u);
}

TEST_F(MainLoopRunTest, EnergyAtZeroRecoversAndChoosesNoTargetInThatPass) {
  auto agent = make_agent();
  agent->energy = 0;
  agent->loop_settings.max_duration_minutes = 1;
  const auto [action, ended] = run_loop(*agent);
  EXPECT_FALSE(ended);
  EXPECT_EQ(action, std::optional<std::string>("stop"));
  // The recovery's rounds outlast the one-minute session, so the next pass stops at its top: no pass
  // ever reached the target choice.
  EXPECT_NE(output.find("恢复完成！当前精力: "), std::string::npos) << output;
  EXPECT_NE(output.find("⏰ 会话限制触发: 已达到最长运行时间 1 分钟"), std::string::npos) << output;
  EXPECT_EQ(output.find("正在刷新推荐流..."), std::string::npos) << output;
  EXPECT_EQ(agent->videos_processed, 0);
  EXPECT_GT(agent->energy, 0);
}

TEST_F(MainLoopRunTest, TheProfilesUpdatesReachItsFilesHoweverTheRunEnds) {
  struct Row {
    const char* name;
    bool interrupted;
  };
  for (const Row& row : {Row{"the session limit", false}, Row{"an interruption", true}}) {
    SCOPED_TRACE(row.name);
    for (const char* name : {"psycho_profile.json", "action_log.json"}) fs::remove(core::DATA_DIR() / name);
    auto agent = make_agent();
    agent->loop_settings.max_duration_minutes = row.interrupted ? 0 : 1;
    // Three updates, fewer than the profile saves itself after.
    bool updated = false;
    hooked->on_sleep = [&, a = agent.get()](double) {
      if (updated || !a->psycho_profile) return;
      updated = true;
      for (int i = 0; i < 3; ++i) {
        const std::string tag = "标签" + std::to_string(i);
        a->psycho_profile->tracker.record_view("BV" + std::to_string(i), "标题", {tag}, 300, "老师", Json(42), "知识");
        a->psycho_profile->update_surface_interest({.tags = {tag}});
      }
      if (row.interrupted) cancel.emit(asio::cancellation_type::terminal);
    };
    const auto [action, ended] = run_loop(*agent);
    ASSERT_TRUE(updated) << output;
    EXPECT_EQ(static_cast<bool>(ended), row.interrupted);
    const Json profile = Json::parse(test::read_file(core::DATA_DIR() / "psycho_profile.json"));
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(profile["surface_interests"]["tags"].value("标签" + std::to_string(i), 0.0), 0.5) << profile.dump();
    }
    EXPECT_EQ(Json::parse(test::read_file(core::DATA_DIR() / "action_log.json"))["actions"].size(), 3u);
    utils::_release_bot_lock();
  }
}

TEST_F(MainLoopRunTest, NoBackgroundTaskOutlivesTheRun) {
  auto agent = make_agent();
  auto runner = std::make_shared<SlowRunner>();
  agent->agent_runner = runner;
  agent->videos_processed = 3;
  agent->last_agent_run_at = kEarliestTime;
  agent->_last_interesting_topic = "矩阵分解";
  agent->loop_settings.agent_enabled = agent->loop_settings.agent_dive_enabled = true;
  agent->loop_settings.max_duration_minutes = 5;
  const auto [action, ended] = run_loop(*agent);
  EXPECT_FALSE(ended);
  EXPECT_EQ(action, std::optional<std::string>("stop"));
  ASSERT_TRUE(runner->started) << output;
  EXPECT_FALSE(runner->finished);
  EXPECT_EQ(tasks_left, 0u);
  // The limit's end names the dive it cut short, once, as no failure.
  EXPECT_EQ(count_of(output, "[INFO] 会话结束：后台任务（Agent深度搜索）已中止，留待下次启动"), 1u) << output;
  EXPECT_EQ(output.find("CancelledError"), std::string::npos) << output;
  EXPECT_EQ(output.find("[WARN]"), std::string::npos) << output;
}

TEST_F(MainLoopRunTest, RequestsQueuedInThePanelAreTakenBetweenVideos) {
  WebActionQueue queue(core::DATA_DIR());
  queue.append({{"type", "kb_organize"}});
  std::vector<std::string> taken;
  int empty_feeds = 0;
  hooked->on_sleep = [&](double seconds) {
    // A request that comes while the agent runs is taken in a later pass.
    if (seconds == 3.0 && ++empty_feeds == 3) queue.append({{"type", "agent_skill"}, {"goal", "学线代"}});
  };
  auto agent = make_agent();
  for (const char* type : {"kb_organize", "agent_skill"}) {
    agent->web_action_handlers[type] = [&taken, type](const Json&) -> awaitable<WebActionOutcome> {
      taken.push_back(type);
      co_return WebActionOutcome{true, "ok"};
    };
  }
  agent->loop_settings.max_duration_minutes = 1;
  const auto [action, ended] = run_loop(*agent);
  EXPECT_FALSE(ended);
  EXPECT_EQ(taken, (std::vector<std::string>{"kb_organize", "agent_skill"}));
  for (const Json& entry : queue.entries()) EXPECT_EQ(entry["state"], "done") << entry.dump();
  // The first request goes before the first video is looked for.
  const auto first = output.find("机器人开始执行: 一键整理知识库");
  ASSERT_NE(first, std::string::npos) << output;
  EXPECT_LT(first, output.find("正在刷新推荐流..."));
}

}  // namespace
}  // namespace mirawen::brain::main_loop_run_test
