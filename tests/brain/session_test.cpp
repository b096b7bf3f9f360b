/*
 * Drives the agent through login, resting and its conversation checks, with a scripted site, a
 * hand-moved clock and fake managers in place of real ones. Login tests install factories, so the
 * managers are built inside the login; the interval tests put the fakes straight into the agent
 * and skip login. The fakes count their passes, which tells a check that ran and found nothing
 * from one its interval held back, since both give 0. Time moves when a test advances the clock,
 * so interval edges are tested to the second. Settings files, cookies and factories must be in
 * place before the agent call that reads them.
 */
#include "brain/agent_brain.hpp"
#include "brain/conversations.hpp"

#include "core/test_seams.hpp"
#include "core/user_data.hpp"
#include "utils/storage.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/brain_fixture.hpp"
#include "support/fake_site_direct.hpp"
#include "support/fake_site_login.hpp"
#include "support/stub_comment_manager.hpp"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace mirawen::brain {
namespace {

namespace fs = std::filesystem;
using test::BrainTest;

// A conversation manager whose passes report the scripted counts (the last one repeats).
class FakeComments : public test::StubCommentManager {
 public:
  // The pass is counted before it can throw, so a failing pass shows in calls too. With counts {7,
  // 0, 1}, pass 1 reads index 0 and gives 7, and pass 5 is held to index min(5, 3) - 1 = 2 and
  // gives 1. An empty list is tested first, because there the index would wrap below zero.
  awaitable<int> process_new_comments(api::BiliClient&) override {
    ++calls;
    if (fail) throw std::runtime_error("评论接口异常");
    co_return counts.empty() ? 0 : counts.at(std::min(calls, counts.size()) - 1);
  }
  std::vector<int> counts;
  std::size_t calls = 0;
  // Makes the next passes throw in place of reading counts, until it is set back.
  bool fail = false;
};

// Gives the same number on every pass and ignores both optional arguments, so what a test sees
// comes from the agent's own timing and not from the switches passed in.
class FakeMessages : public PrivateMessageManager {
 public:
  awaitable<int> process_new_messages(std::optional<int>, std::optional<bool>) override {
    ++calls;
    co_return handled;
  }
  int handled = 0;
  std::size_t calls = 0;
};

// Stands in for the mention watcher: it keeps what the agent hands over in attach_agent and does
// no work of its own, so a test can check that the account and the comment manager are the
// agent's.
class FakeWatcher : public MonitorBot {
 public:
  void attach_agent(const Json& cfg, api::BiliClient&, std::int64_t uid, std::shared_ptr<CommentInteractionManager> c,
                    std::shared_ptr<PrivateMessageManager>) override {
    interval = cfg.value("comment_check_interval", Json());
    attached_uid = uid;
    comments = c;
  }
  awaitable<int> _check_mentions() override {
    ++calls;
    co_return handled;
  }
  Json interval;
  // Starts at a value no test uses as an account, so a watcher that was never attached cannot pass
  // for one attached to uid 0.
  std::int64_t attached_uid = -1;
  std::shared_ptr<CommentInteractionManager> comments;
  int handled = 0;
  std::size_t calls = 0;
};

class BrainSessionTest : public BrainTest {
 protected:
  // The factories are process-wide and their lambdas hold references to locals of the test body,
  // which are gone by now. Clearing them keeps a later test from calling into a dead frame and
  // lets it start without managers.
  void TearDown() override {
    set_comment_manager_factory(nullptr);
    set_private_message_manager_factory(nullptr);
    set_mention_watcher_factory(nullptr);
    BrainTest::TearDown();
  }

  // A null id leaves DedeUserID out of the file altogether; other values are stored with their
  // JSON type, so a test can offer the id as text or as a number.
  void write_cookies(const Json& dede_user_id) {
    Json cookies{{"SESSDATA", "sess%2C0123456789"},
                 {"bili_jct", "jct0123"},
                 {"buvid3", "ABCDEF01-2345-6789-ABCD-EF0123456789infoc"}};
    if (!dede_user_id.is_null()) cookies["DedeUserID"] = dede_user_id;
    utils::atomic_write_file(core::COOKIE_FILE(), cookies.dump(2), true);
  }

  // Replaces the whole file, so a key set by an earlier call is gone unless it is written again.
  void write_monitor_config(const Json& cfg) {
    utils::atomic_write_file(core::DATA_DIR() / "monitor_config.json", cfg.dump(2));
  }

  // The energy in the agent's runtime state file, and whose it is, as the panel reads them.
  static std::pair<Json, Json> written_energy() {
    // A missing key becomes null in the pair, so a state the agent did not write fails the
    // comparison instead of throwing.
    const Json state = utils::_load_json_file(core::RUNTIME_STATE_FILE(), Json::object());
    return {state.value("energy", Json()), state.value("pid", Json())};
  }

  // An agent whose conversation managers are the fakes.
  std::unique_ptr<AgentBrain> conversing_agent() {
    // Sets the managers by hand without a login, so the account id is not filled in here; a test
    // that needs one sets bili.uid itself.
    auto agent = make_agent();
    agent->comment_mgr = comments;
    agent->private_message_mgr = messages;
    return agent;
  }

  // Shared with the agent, so a test can change the script between two checks and read the pass
  // counts afterwards.
  std::shared_ptr<FakeComments> comments = std::make_shared<FakeComments>();
  std::shared_ptr<FakeMessages> messages = std::make_shared<FakeMessages>();
};

// ---- login --------------------------------------------------------------------------------------

TEST_F(BrainSessionTest, StoredCookiesLogInWithoutASiteRequestAndHandTheLoginToTheManagers) {
  struct Row {
    const char* name;
    Json dede_user_id;
    std::int64_t uid;
  };
  // The first id is above 2147483647 and would not survive a 32-bit integer. "12ab" must give 0
  // and not the leading 12, and a missing id gives 0 as well, with the login still succeeding.
  const Row rows[] = {{"numeric", "3493110839", 3493110839}, {"number", 42, 42}, {"not a number", "12ab", 0},
                      {"absent", nullptr, 0}};
  for (const auto& row : rows) {
    write_cookies(row.dede_user_id);
    // None of these start values is an expected result, 0 included, so a factory that was not
    // called fails the row.
    std::int64_t comment_uid = -1, message_uid = -1, since = -1;
    std::string since_at = "unset";
    set_comment_manager_factory([&](const vidkit::Credential&, std::int64_t uid, std::int64_t since_ts) {
      comment_uid = uid;
      since = since_ts;
      return comments;
    });
    set_private_message_manager_factory(
        [&](const vidkit::Credential&, std::int64_t uid, std::int64_t, const std::string& at) {
          message_uid = uid;
          since_at = at;
          return messages;
        });
    site.clear_requests();
    auto agent = make_agent();
    // Set before the login, because the factories receive them during it. Both name one moment:
    // 1765000000 is 05:46:40 UTC on 6 December 2025, which is 13:46:40 at UTC+8. The comment
    // manager gets the number, the message manager the text.
    agent->previous_seen_ts = 1765000000;
    agent->previous_seen_at = "2025-12-06T13:46:40";
    ASSERT_TRUE(run(agent->initialize_login())) << row.name << "\n" << output;
    EXPECT_TRUE(site.requests().empty()) << row.name;
    EXPECT_EQ(agent->bili.uid, row.uid) << row.name;
    EXPECT_NE(output.find("登录已就绪 (UID: " + std::to_string(row.uid) + ")"), std::string::npos) << row.name;
    ASSERT_TRUE(agent->credential) << row.name;
    EXPECT_TRUE(agent->credential->has_sessdata()) << row.name;
    ASSERT_TRUE(agent->cookies) << row.name;
    EXPECT_EQ(agent->cookies->value("bili_jct", ""), "jct0123") << row.name;
    EXPECT_EQ(agent->comment_mgr, comments) << row.name;
    EXPECT_EQ(agent->private_message_mgr, messages) << row.name;
    EXPECT_EQ(comment_uid, row.uid) << row.name;
    EXPECT_EQ(message_uid, row.uid) << row.name;
    EXPECT_EQ(since, 1765000000) << row.name;
    EXPECT_EQ(since_at, "2025-12-06T13:46:40") << row.name;
    EXPECT_TRUE(agent->psycho_profile && agent->recommend_engine) << row.name;
  }
}

// No factory is installed, so the login leaves both managers empty. The checks then return 0
// without recording a time: last_comment_check stays unset, and a missing manager does not start
// an interval.
TEST_F(BrainSessionTest, WithoutManagersLoginStillSucceedsAndEveryCheckReportsNothing) {
  auto agent = make_agent();
  ASSERT_TRUE(run(agent->initialize_login()));
  EXPECT_FALSE(agent->comment_mgr);
  EXPECT_FALSE(agent->private_message_mgr);
  EXPECT_EQ(run(agent->check_and_handle_comments()), 0);
  EXPECT_EQ(run(agent->check_and_handle_private_messages()), 0);
  EXPECT_EQ(run(agent->check_and_handle_mentions()), 0);
  EXPECT_FALSE(agent->last_comment_check);
}

TEST_F(BrainSessionTest, WithoutCookieFileTheConsoleQrLoginRunsAndTheAccountIsValidated) {
  // Without the stored cookies the login has to take the QR path; with them it would succeed
  // without a site request, as the test above shows.
  std::filesystem::remove(core::COOKIE_FILE());
  test::LoginRoutes routes;
  test::install_login_routes(site, routes);
  site.json_route("GET", "/x/space/myinfo", Json{{"mid", 3493110839LL}, {"name", "学习号"}});
  auto agent = make_agent();
  ASSERT_TRUE(run(agent->initialize_login())) << output;
  EXPECT_NE(output.find("           B站登录向导"), std::string::npos);
  EXPECT_NE(output.find("登录完成，准备开始工作！"), std::string::npos) << output;
  EXPECT_EQ(site.count(test::LoginRoutes::kWebPollPath), 3u);
  EXPECT_EQ(site.count("/x/space/myinfo"), 1u);
  EXPECT_EQ(agent->bili.uid, 3493110839LL);
  ASSERT_TRUE(agent->credential);
  EXPECT_TRUE(agent->credential->has_bili_jct());
  EXPECT_TRUE(agent->credential->has_dedeuserid());
}

TEST_F(BrainSessionTest, AFailedQrLoginEndsTheLoginAndWithoutAPersonNoQrLoginStarts) {
  std::filesystem::remove(core::COOKIE_FILE());
  test::LoginRoutes routes;
  // The second scripted poll ends the login, with the expired-code message checked below.
  routes.set_web_polls({86101, 86038});
  test::install_login_routes(site, routes);
  auto agent = make_agent();
  EXPECT_FALSE(run(agent->initialize_login()));
  EXPECT_NE(output.find("二维码已过期，请重新运行"), std::string::npos) << output;
  // The caller says what the failure ends, once.
  EXPECT_EQ(output.find("登录失败，程序退出"), std::string::npos) << output;
  EXPECT_FALSE(agent->credential);

  // The first agent did ask for a QR code. Dropping its requests makes the zero below speak for
  // the unattended agent alone.
  site.clear_requests();
  auto unattended = make_agent();
  unattended->qr_login_allowed = false;
  EXPECT_FALSE(run(unattended->initialize_login()));
  EXPECT_EQ(site.count(test::LoginRoutes::kWebGeneratePath), 0u);
  EXPECT_EQ(output.find("B站登录向导"), std::string::npos) << output;
  EXPECT_NE(errors.find("未登录B站：无人值守运行不能扫码登录"), std::string::npos) << errors;
  EXPECT_FALSE(unattended->credential);
}

// ---- rest and energy ----------------------------------------------------------------------------

TEST_F(BrainSessionTest, HistoryReportSendsBothBeatsAndTheRestIsTakenAlsoAfterAFailure) {
  test::FakeDirectSite direct(site);
  test::FakeSite::Video video;
  video.bvid = "BV1Pq4y1A7xZ";
  video.aid = 501;
  video.cid = 502;
  video.title = "矩阵";
  site.add_video(video);
  auto agent = make_agent();
  // The report is sent with the credential that the login puts in place.
  ASSERT_TRUE(run(agent->initialize_login()));

  run(agent->watch_and_sync_history(video.bvid));
  EXPECT_EQ(site.count(test::FakeDirectSite::kHeartbeatPath), 2u);
  EXPECT_NE(output.find("已同步观看历史 (手机可见)"), std::string::npos) << output;
  ASSERT_EQ(clock->sleeps().size(), 1u);
  EXPECT_GE(clock->sleeps()[0], 1.0);
  EXPECT_LE(clock->sleeps()[0], 5.0);
  for (const auto& beat : site.requests_to(test::FakeDirectSite::kHeartbeatPath)) {
    EXPECT_EQ(beat.param("bvid"), "BV1Pq4y1A7xZ");
  }
  // Reads the last of the two beats, the one that carries the time watched.
  const auto played = std::stoi(site.requests_to(test::FakeDirectSite::kHeartbeatPath).back().param("played_time"));
  EXPECT_GE(played, 60);
  EXPECT_LE(played, 120);

  // A video the site does not know: the report fails, the rest is taken all the same.
  run(agent->watch_and_sync_history("BV1Zz4y1Z9zZ"));
  EXPECT_NE(output.find("历史记录同步失败: "), std::string::npos) << output;
  // The request log runs on from the first video, so still 2 means the unknown video failed before
  // a beat was sent, while the sleeps went from 1 to 2.
  EXPECT_EQ(site.count(test::FakeDirectSite::kHeartbeatPath), 2u);
  EXPECT_EQ(clock->sleeps().size(), 2u);
}

TEST_F(BrainSessionTest, RecoveryRoundsWaitBetweenRoundsOnlyAndStopAtTheCeiling) {
  // Equal bounds fix the number of rounds at 3, so what stays random is the gain and the wait.
  // Three rounds give two waits, and together they add 15 to 30 points.
  edit_config([](Json& cfg) {
    cfg["energy"]["rounds_min"] = 3;
    cfg["energy"]["rounds_max"] = 3;
  });
  auto agent = make_agent();
  agent->energy = 0;
  run(agent->energy_recovery_session());
  EXPECT_GE(agent->energy, 15);
  EXPECT_LE(agent->energy, 30);
  const auto waits = clock->sleeps();
  ASSERT_EQ(waits.size(), 2u) << output;
  for (double w : waits) {
    EXPECT_GE(w, 60.0);
    EXPECT_LE(w, 180.0);
  }
  // The last round's interval is shown but not waited.
  EXPECT_NE(output.find("第 3/3 轮恢复"), std::string::npos) << output;
  // Searches from the third round's line onward, so a countdown shown by an earlier round does not
  // count. If that line were missing, the search would start at npos and find nothing, which is
  // why its presence is checked first.
  EXPECT_EQ(output.find("下次恢复倒计时", output.find("第 3/3 轮恢复")), std::string::npos) << output;
  EXPECT_EQ(agent->last_energy_recovery, clock->now());
  // The agent runs inside the test process, so the pid it writes is the test's own.
  EXPECT_EQ(written_energy(), (std::pair<Json, Json>(agent->energy, ::getpid())));

  // Even the smallest gain seen above, 15, would take 95 to 110; the result must stop at 100.
  agent->energy = 95;
  run(agent->energy_recovery_session());
  EXPECT_EQ(agent->energy, 100);
  EXPECT_NE(output.find("恢复完成！当前精力: 100%"), std::string::npos) << output;
}

// ---- conversation checks ------------------------------------------------------------------------

TEST_F(BrainSessionTest, CommentCheckKeepsItsIntervalAndSpendsEnergyDownToZero) {
  // The first pass handles 7 with 5 points left, so energy stops at 0 instead of going to -2,
  // while the message still names the full 7. The second pass gives 0, and the third throws before
  // its 1 is read.
  comments->counts = {7, 0, 1};
  auto agent = conversing_agent();
  agent->energy = 5;
  EXPECT_EQ(run(agent->check_and_handle_comments()), 7);
  EXPECT_EQ(agent->energy, 0);
  EXPECT_NE(output.find("评论互动消耗 7 点精力，剩余: 0%"), std::string::npos) << output;
  EXPECT_EQ(written_energy(), (std::pair<Json, Json>(0, ::getpid()))) << "the panel shows what the agent wrote";

  // One second short of the 300-second interval: the 0 comes from the agent, as the unchanged pass
  // count shows. The next second brings the age to exactly 300, which is enough to run, and a pass
  // that finds nothing records its time too.
  clock->advance(299);
  EXPECT_EQ(run(agent->check_and_handle_comments()), 0);
  EXPECT_EQ(comments->calls, 1u);
  clock->advance(1);
  EXPECT_EQ(run(agent->check_and_handle_comments()), 0);
  EXPECT_EQ(comments->calls, 2u);
  EXPECT_EQ(agent->last_comment_check, clock->now());

  // A failing pass reports 0 and still counts for the interval.
  comments->fail = true;
  clock->advance(300);
  EXPECT_EQ(run(agent->check_and_handle_comments()), 0);
  EXPECT_NE(output.find("检查评论失败: 评论接口异常"), std::string::npos) << output;
  EXPECT_EQ(agent->last_comment_check, clock->now());
}

TEST_F(BrainSessionTest, PrivateMessageCheckKeepsItsOwnInterval) {
  messages->handled = 2;
  auto agent = conversing_agent();
  EXPECT_EQ(run(agent->check_and_handle_private_messages()), 2);
  EXPECT_NE(output.find("本次处理了 2 条私信"), std::string::npos) << output;
  // The edge here is 120 seconds: at 119 the check is held back, at 120 it runs. The fake would
  // report 2 on both, so the 0 can only come from the interval.
  clock->advance(119);
  EXPECT_EQ(run(agent->check_and_handle_private_messages()), 0);
  clock->advance(1);
  EXPECT_EQ(run(agent->check_and_handle_private_messages()), 2);
  EXPECT_EQ(messages->calls, 2u);
  EXPECT_EQ(agent->energy, 100);  // only comments cost energy
}

// Switched off, the private-message check still reaches the manager at its interval: the manager
// settles what earlier runs left sending (a share with the owner too) before its own switch stops it.
TEST_F(BrainSessionTest, ASwitchedOffPrivateMessageCheckStillReachesTheManager) {
  edit_config([](Json& cfg) { cfg["private_message"]["enabled"] = false; });
  core::reset_settings_for_tests();  // the agent reads the process's copy taken at its first use
  auto agent = conversing_agent();
  run(agent->check_and_handle_private_messages());
  // Sixty seconds later the check is still inside its interval, so the single pass counted is the
  // first one. Being switched off does not make the agent call the manager more often.
  clock->advance(60);
  run(agent->check_and_handle_private_messages());
  EXPECT_EQ(messages->calls, 1u);
}

TEST_F(BrainSessionTest, MentionIntervalFollowsTheMonitorSettingWithAFloorOf30Seconds) {
  struct Row {
    int setting;
    double interval;
  };
  // A setting of 5 is raised to 30, so the check is held back at 29 seconds and runs at 30. A
  // setting of 45 is above the floor and is used as it is.
  for (const Row row : {Row{5, 30}, Row{45, 45}}) {
    write_monitor_config(Json{{"comment_check_interval", row.setting}});
    auto watcher = std::make_shared<FakeWatcher>();
    watcher->handled = 1;
    int built = 0;
    set_mention_watcher_factory([&] {
      ++built;
      return watcher;
    });
    auto agent = conversing_agent();
    agent->bili.uid = 7;
    EXPECT_EQ(run(agent->check_and_handle_mentions()), 1) << row.setting;
    clock->advance(row.interval - 1);
    EXPECT_EQ(run(agent->check_and_handle_mentions()), 0) << row.setting;
    clock->advance(1);
    EXPECT_EQ(run(agent->check_and_handle_mentions()), 1) << row.setting;
    EXPECT_EQ(watcher->calls, 2u) << row.setting;
    EXPECT_EQ(built, 1) << row.setting;  // made once and kept
    EXPECT_EQ(watcher->attached_uid, 7) << row.setting;
    EXPECT_EQ(watcher->comments, comments) << row.setting;
  }

  // Switched off in the monitor settings: nothing runs.
  write_monitor_config(Json{{"at_mentions_enabled", false}});
  auto watcher = std::make_shared<FakeWatcher>();
  set_mention_watcher_factory([&] { return watcher; });
  auto agent = conversing_agent();
  EXPECT_EQ(run(agent->check_and_handle_mentions()), 0);
  // The pass count is the proof here, since this watcher would report 0 even if it had run.
  EXPECT_EQ(watcher->calls, 0u);
}

TEST_F(BrainSessionTest, AfterVideoCheckForcesTheChecksAndPutsBackTimesWhenNothingWasFound) {
  auto watcher = std::make_shared<FakeWatcher>();  // finds nothing
  set_mention_watcher_factory([&] { return watcher; });
  // The regular check takes the first 0, the forced one the second, and the forced one after the
  // cool-down takes the 3.
  comments->counts = {0, 0, 3};
  messages->handled = 0;
  auto agent = conversing_agent();
  run(agent->check_and_handle_mentions());
  run(agent->check_and_handle_comments());
  run(agent->check_and_handle_private_messages());
  // The clock did not move during the three checks, so one time stands for all of them.
  const auto regular = clock->now();

  // Twenty seconds is less than any of the three intervals, so the second passes counted below can
  // only come from forcing.
  clock->advance(20);
  run(agent->check_notifications_after_video());
  EXPECT_EQ(watcher->calls, 2u);
  EXPECT_EQ(comments->calls, 2u);
  EXPECT_EQ(messages->calls, 2u);
  // Nothing found: the regular schedule is as it was.
  EXPECT_EQ(agent->last_mention_check, regular);
  EXPECT_EQ(agent->last_comment_check, regular);
  EXPECT_EQ(agent->last_private_message_check, regular);

  // Within the cool-down nothing runs.
  clock->advance(9);
  // The cool-down runs from the last forced round and not from the check times, which were put
  // back to the regular ones. At 9 seconds nothing runs, at 10 it does.
  run(agent->check_notifications_after_video());
  EXPECT_EQ(comments->calls, 2u);

  // A forced check that handles something restarts its interval.
  clock->advance(1);
  run(agent->check_notifications_after_video());
  EXPECT_EQ(comments->calls, 3u);
  EXPECT_EQ(agent->last_comment_check, clock->now());
  // Each check is settled on its own: the comments found something and keep the new time, while
  // the mentions found nothing and go back to the regular one.
  EXPECT_EQ(agent->last_mention_check, regular);
  EXPECT_NE(output.find("[Ntf] 评论: 处理了 3 条新评论"), std::string::npos) << output;
}

}  // namespace
}  // namespace mirawen::brain
