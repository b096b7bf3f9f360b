// The client of the local recommendation service against its loopback fake: what each request
// sends, what the answers give, every failure turned into absent or false, and the start-up.

#include "fw_bridge/fw_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_feedwright.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <thread>

namespace mirawen::fw_bridge {
namespace {

using test::FakeFeedwright;
using test::run_coroutine;
using test::ScriptedAnswer;
namespace fs = std::filesystem;

// Runs one client coroutine to its end and returns its result, so that the tests can call the
// asynchronous client like plain functions.
template <typename T>
T run(awaitable<T> task) {
  return run_coroutine(std::move(task));
}

TEST(FWClientTest, RecommendationsFollowTheModeTheLimitAndTheDefaults) {
  FakeFeedwright fw;
  // The extra slash must be dropped: the client joins its paths onto this address, and the path
  // check further down would find "//" if it were kept.
  FWClient client(fw.base_url() + "/");
  EXPECT_EQ(client.base_url(), fw.base_url());

  // Explore (the starting mode) asks with the query; precision sends none at all.
  fw.set_items(FakeFeedwright::make_items(30));
  // Thirty items are on offer and twenty are asked for, so the limit has to cut the list.
  auto items = run(client.get_recommendations(20));
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 20u);
  EXPECT_EQ(items->front().bvid, "BV1fw000010");
  EXPECT_EQ(items->front().recommendation_id, 101);
  client.set_mode(FWMode::PRECISION);
  ASSERT_TRUE(run(client.get_recommendations(5)));
  auto reqs = fw.requests_to(FakeFeedwright::kRecommendations);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].param("mode"), "explore");
  EXPECT_TRUE(reqs[1].query.empty());
  // Covers every request so far, in both modes.
  for (const auto& r : fw.requests()) EXPECT_EQ(r.path.find("//"), std::string::npos) << r.path;

  // Missing keys keep their defaults, and the feed-item form carries what the agent needs.
  fw.set_items(Json::array({{{"bvid", "BV1noid00001"}}}));
  items = run(client.get_recommendations());
  ASSERT_TRUE(items);
  const auto& item = items->front();
  // An id of 0 stands for "no id" from here on; the feedback call further down relies on that.
  EXPECT_EQ(item.recommendation_id, 0);
  EXPECT_EQ(item.source_platform, "bilibili");
  Json feed = item.to_bili_format();
  EXPECT_EQ(feed["_source"], "feedwright");
  EXPECT_EQ(feed["_fw_id"], 0);
  EXPECT_EQ(feed["owner"]["mid"], 0);
  // An address the item never had is left out of the feed form rather than passed on as an empty
  // member.
  EXPECT_FALSE(feed.contains("content_url"));

  // Feedback for an item without id sends nothing.
  fw.clear_requests();
  // Refused before any request is made, because the service would have no recommendation to attach
  // the feedback to.
  EXPECT_FALSE(run(client.report_feedback(item.recommendation_id, "like")));
  EXPECT_TRUE(fw.requests().empty());

  fw.set_items(Json::array());
  // An empty list is reported as absent, so a caller that gets a value can read its first element.
  EXPECT_FALSE(run(client.get_recommendations()));
}

// Each row is one kind of bad answer, given to both reading calls. None of them may throw:
// recommendations come back absent, and the profile comes back null unless the answer was a JSON
// object.
TEST(FWClientTest, EveryFailureIsAbsentOrFalse) {
  struct Row {
    const char* name;
    ScriptedAnswer answer;
    bool profile_absent = true;  // a map of another shape is still the profile map
  };
  ScriptedAnswer slow;
  // Ten times the 0.3 s timeout that the rows' client is given. The body itself is valid, so
  // nothing but the delay can make this row fail.
  slow.delay = std::chrono::milliseconds(3000);
  slow.body = R"({"items": [{"bvid": "BV1slow00001", "id": 5}]})";
  // The status 500 row carries a usable item on purpose: the status must decide before the body is
  // looked at. {"items": 3} is an object, so it passes as a profile but not as recommendations.
  const std::vector<Row> rows{
      {"status 500", FakeFeedwright::answer(500, R"({"items": [{"bvid": "BV1x"}]})")},
      {"not JSON", FakeFeedwright::answer(200, "<html>busy</html>", "text/html")},
      {"items not a list", FakeFeedwright::answer(200, R"({"items": 3})"), false},
      {"empty body", FakeFeedwright::answer(200, "")},
      {"slow", slow},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new fake for each row, so that an answer scripted for one row cannot be served to the
    // next.
    FakeFeedwright fw;
    FWClient client(fw.base_url(), 0.3);
    for (const char* path : {FakeFeedwright::kRecommendations, FakeFeedwright::kProfileSummary}) {
      fw.script(path, row.answer);
    }
    EXPECT_FALSE(run(client.get_recommendations()));
    EXPECT_EQ(run(client.get_profile_summary()).is_null(), row.profile_absent);
  }
  // Statuses other than 200 fail the writes too, and a refused connection fails everything.
  FakeFeedwright fw;
  FWClient client(fw.base_url());
  // 201 and 204 mean success in HTTP generally, but this client accepts 200 alone as confirmation
  // of a write.
  fw.script(FakeFeedwright::kProfileEdit, FakeFeedwright::answer(201, "{}"));
  fw.script(FakeFeedwright::kEvents, FakeFeedwright::answer(204, ""));
  EXPECT_FALSE(run(client.edit_profile("surface", "set_weight", "物理")));
  EXPECT_FALSE(run(client.report_event("BV1x", "watch")));
  // From here on connections are refused, and each call must turn that into false instead of
  // letting the exception out.
  fw.go_offline();
  EXPECT_FALSE(run(client.health_check()));
  EXPECT_FALSE(run(client.report_feedback(3, "like")));
  EXPECT_FALSE(run(client.refresh_recommendations()));
  EXPECT_FALSE(run(client.has_interests()));
}

TEST(FWClientTest, WritesSendTheirBodies) {
  FakeFeedwright fw;
  FWClient client(fw.base_url());
  // Weights are capped at 2.0, so 2.5 arrives as 2.0. Zero and negative weights are turned into
  // the "remove" operation with weight 0.0 and never reach the service as negative numbers.
  EXPECT_TRUE(run(client.adjust_interest_weight("a", 2.5)));
  EXPECT_TRUE(run(client.adjust_interest_weight("b", -1)));
  EXPECT_TRUE(run(client.adjust_interest_weight("c", 0)));
  // A lifetime of 0 means no expiry, and ttl_hours is then left out of the body altogether.
  EXPECT_TRUE(run(client.edit_profile("values", "set_weight", "d", 1.2, 0)));
  // Called with the keyword alone, which pins the defaults of weight 1.5 and a lifetime of 24
  // hours.
  EXPECT_TRUE(run(client.add_curiosity_keyword("e")));
  // The reason given as second argument does not appear in the body sent; the uploader is marked
  // by the prefix "UP:" on the topic.
  EXPECT_TRUE(run(client.add_dislike_up("abc", "low accuracy")));
  auto edits = fw.bodies(FakeFeedwright::kProfileEdit);
  // Fatal, because the six bodies are read by index below.
  ASSERT_EQ(edits.size(), 6u);
  EXPECT_EQ(edits[0], Json::parse(R"({"layer":"surface","operation":"set_weight","topic":"a","weight":2.0,
                                      "source":"mirabot_knowledge_gap"})"));
  EXPECT_EQ(edits[1]["operation"], "remove");
  EXPECT_EQ(edits[1]["weight"], 0.0);
  EXPECT_EQ(edits[2]["operation"], "remove");
  EXPECT_FALSE(edits[3].contains("ttl_hours"));
  EXPECT_EQ(edits[3]["source"], "mirabot");
  EXPECT_EQ(edits[4], Json::parse(R"({"layer":"surface","operation":"add_curiosity_keyword","topic":"e",
                                      "weight":1.5,"source":"mirabot_diary","ttl_hours":24.0})"));
  EXPECT_EQ(edits[5], Json::parse(R"({"layer":"surface","operation":"add_dislike","topic":"UP:abc",
                                      "weight":0.0,"source":"mirabot_audit"})"));

  EXPECT_TRUE(run(client.report_event("BV1ev0000001", "skip", Json{{"score", 3.0}})));
  EXPECT_TRUE(run(client.report_feedback(42, "dismiss", "一般")));
  // The single event travels inside an "events" list, and its address is built from the bvid.
  // Using at() makes a missing request fail with an exception instead of reading past the end.
  EXPECT_EQ(fw.bodies(FakeFeedwright::kEvents).at(0),
            Json::parse(R"({"events":[{"type":"skip","url":"https://www.bilibili.com/video/BV1ev0000001",
                            "source_platform":"bilibili","metadata":{"score":3.0}}]})"));
  EXPECT_EQ(fw.bodies(FakeFeedwright::kClick).at(0),
            Json::parse(R"({"recommendation_id":42,"feedback_type":"dismiss","note":"一般"})"));
}

TEST(FWClientTest, ModeFollowsTheProfileAndLogsOnlyARealChange) {
  FakeFeedwright fw;
  FWClient client(fw.base_url());
  testing::internal::CaptureStdout();
  // The client starts in explore mode and the profile has no interests yet, so the mode is set to
  // what it already was and no switch may be logged.
  EXPECT_EQ(run(auto_detect_mode(client)), FWMode::EXPLORE);
  fw.set_profile(FakeFeedwright::make_profile({"物理"}));
  EXPECT_EQ(run(auto_detect_mode(client)), FWMode::PRECISION);
  std::string out = testing::internal::GetCapturedStdout();
  // The first place of the expected switch text is compared with the last place of any switch
  // text; if they are the same, no second switch was logged after it.
  EXPECT_EQ(out.find("[FW] 模式切换: explore → precision"), out.rfind("[FW] 模式切换")) << out;
  EXPECT_NE(out.find("[FW] 🎯 精准模式：检测到用户画像"), std::string::npos) << out;
}

// Three calls share one scripted run of failures, so their order matters: each one uses up exactly
// the number of health probes that it is expected to make.
TEST(FWClientTest, EnsureReadyProbesOnceThenEightTimesAfterALaunch) {
  // Shrinks the waits between probes so that the test does not take real seconds. The messages
  // still speak of the unscaled times, 15s and 4s.
  test::ScopedEnv scale("MIRAWEN_TIME_SCALE", "0.001");
  FakeFeedwright fw;
  // Twelve failures: one for the call that may not launch, nine for the launch that times out, and
  // two for the last call, whose third probe then gets the healthy answer.
  fw.script(FakeFeedwright::kHealth, FakeFeedwright::answer(503, "{}"), 1 + 9 + 2);
  testing::internal::CaptureStdout();
  // Launching is switched off here, so a single failed probe settles the result. The command
  // "true" exits at once and starts no service, which leaves the health answers entirely to the
  // fake.
  FWStatus status = run(ensure_fw_ready(fw.base_url(), false, "", "true"));
  EXPECT_FALSE(status.online);
  EXPECT_EQ(status.error, "无法连接到 " + fw.base_url());
  EXPECT_EQ(fw.count(FakeFeedwright::kHealth), 1u);

  fw.clear_requests();
  status = run(ensure_fw_ready(fw.base_url(), true, "", "true"));
  EXPECT_FALSE(status.online);
  EXPECT_EQ(status.error, "启动超时 (15s)");
  // One probe before the launch and eight after it.
  EXPECT_EQ(fw.count(FakeFeedwright::kHealth), 9u);

  // A service that comes up during the wait is taken at once.
  fw.clear_requests();
  status = run(ensure_fw_ready(fw.base_url(), true, "", "true"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(status.online);
  // One probe before the launch and two after it; the wait ends with the first healthy answer
  // instead of using up all eight.
  EXPECT_EQ(fw.count(FakeFeedwright::kHealth), 3u);
  EXPECT_NE(out.find("[FW] ❌ FW 启动超时（15s），将降级为旧推荐流"), std::string::npos) << out;
  EXPECT_NE(out.find("[FW] ✅ FW 就绪（4s）: " + fw.base_url()), std::string::npos) << out;
}

TEST(FWClientTest, ALaunchStartsARealChildInItsFolderWithoutAShell) {
  test::TempDir dir;
  testing::internal::CaptureStdout();
  // The names are relative, so finding the files in the temporary folder also proves that the
  // child was started there. Quotes group and are then removed: "two words" is one file name.
  ASSERT_TRUE(launch_fw(dir.path().string(), "touch started '>' \"two words\" > redirected"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The launch does not wait for the child, so the test polls. "redirected" is the last argument,
  // and touch handles its arguments in order, so the other files exist once this one does.
  while (!fs::exists(dir / "redirected") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Every word reached the program as an argument: nothing was redirected by a shell.
  EXPECT_TRUE(fs::exists(dir / "started"));
  EXPECT_TRUE(fs::exists(dir / ">"));
  EXPECT_TRUE(fs::exists(dir / "two words"));
  EXPECT_TRUE(fs::exists(dir / "redirected"));

  // The service runs in a session of its own.
  ASSERT_TRUE(launch_fw(dir.path().string(), "sh -c \"cut -d' ' -f6 /proc/$$/stat > sid.part && mv sid.part sid\""));
  // Shares the deadline set for the first launch, so both waits together are limited to ten
  // seconds.
  while (!fs::exists(dir / "sid") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // getsid(0) is the session of the test process; a different number shows that the child was
  // detached from it.
  EXPECT_NE(std::stol(test::read_file(dir / "sid")), static_cast<long>(getsid(0)));

  EXPECT_FALSE(launch_fw((dir / "missing").string(), "true"));
  // A program that cannot be executed must be reported to the caller as false, not merely fail
  // inside the child.
  EXPECT_FALSE(launch_fw("", "/nonexistent/feedwright serve"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[FW] 尝试启动: touch started"), std::string::npos) << out;
  EXPECT_NE(out.find("[FW] 启动目录不存在: " + (dir / "missing").string()), std::string::npos) << out;
  EXPECT_NE(out.find("[FW] 启动失败: "), std::string::npos) << out;
}

// The whole host is compared, not its beginning: 127.0.0.1.evil.com starts like a loopback address
// and is still refused. The whole 127.x.x.x range and [::1] count, letter case does not matter, a
// scheme such as ftp is refused, and a user name before the "@" is not taken for the host.
TEST(FWClientTest, OnlyLoopbackAddressesCountAsLocal) {
  const std::vector<std::pair<const char*, bool>> rows{
      {"http://127.0.0.1:8420", true},      {"http://127.3.4.5", true},       {"http://localhost:1/", true},
      {"http://LOCALHOST", true},           {"http://[::1]:8420", true},      {"http://10.0.0.2:8420", false},
      {"http://feed.example.com", false},   {"http://127.0.0.1.evil.com", false},
      {"ftp://127.0.0.1", false},           {"not a url", false},
      {"http://user@10.0.0.1", false},
  };
  for (const auto& [url, local] : rows) EXPECT_EQ(is_loopback_url(url), local) << url;
}

}  // namespace
}  // namespace mirawen::fw_bridge
