// The monitor role from outside: the built program answers a comment, an @-mention and a private
// message on the fake site, holds the bot lock while it runs, and on SIGTERM writes its statistics
// and releases the lock.

#include "e2e/program.hpp"
#include "support/brain_fixture.hpp"
#include "support/fake_model.hpp"
#include "support/fake_site.hpp"
#include "support/fake_site_comments.hpp"
#include "support/fake_site_mentions.hpp"
#include "support/fake_site_messages.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>

namespace mirawen::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

TEST(MonitorRole, AnswersEveryChannelHoldsTheLockAndSavesItsStatisticsOnSigterm) {
  TempDir dir;
  FakeSite site;
  FakeModel model;
  FakeAccountComments account(site);
  FakeMentionSite mentions(site);
  FakeMessageSite messages(site);
  const StopFirst stop_site(site);
  for (const auto& role : stock_model_roles()) model.add_rule(role.name, role.marker, role.reply);
  model.add_rule("comment_reply", "正在回复别人的评论", "说得真好");
  model.add_rule("at_reply", "You are a concise, factual Bilibili AI comment assistant.", "这期讲矩阵乘法");

  account.set_videos(Json::array({{{"aid", 101}, {"bvid", "BV1aa411c7aa"}}}));
  // A reply to the account's comment is always answered (a plain comment only by chance).
  account.set_reply_items(Json::array({{{"id", 7010},
                                        {"user", {{"mid", 40}, {"nickname", "观众40"}}},
                                        {"item", {{"subject_id", 101}, {"source_id", 701}, {"root_id", 700},
                                                  {"business", "reply"}, {"source_content", "那后来呢？"},
                                                  {"root_reply_content", "楼主的话"}}}}}));
  mentions.set_items(Json::array({{{"id", 31},
                                   {"user", {{"mid", 41}, {"nickname", "观众41"}}},
                                   {"item", {{"type", "reply"}, {"subject_id", 101}, {"source_id", 5003},
                                             {"business_id", 1}, {"title", "@本账号 这期讲了什么？"}}}}}));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  messages.set_conversation(50, "朋友", FakeMessageSite::text_message(1, 50, "在吗，最近看了什么好视频？", now - 10));

  const fs::path data = dir / "root" / "Data";
  write_file(data / "bilibili_cookies.json",
             R"({"SESSDATA": "sess%2C0123456789", "bili_jct": "jct0123", "DedeUserID": "7"})");
  write_file(data / "config.json",
             Json{{"api", {{"unified_api_key", "sk-monitor"}, {"unified_base_url", model.api_base()},
                           {"model_brain", "brain-model"}}},
                  {"approval_review", {{"action_types", {{"private_reply", false}}}}}}
                 .dump(4));
  write_file(data / "monitor_config.json", R"({"process_existing_at_mentions": true})");
  // Reply notifications that come after the comment log's baseline are new.
  write_file(data / "comment_log.json", R"({"reply_feed_baseline_initialized": true})");
  const EnvChanges env = {{"BILI_USER_DATA_DIR", (dir / "root").string()},
                          {"MIRAWEN_HOST_MAP", site.host_map()},
                          {"MIRAWEN_TIME_SCALE", "0.01"},
                          {"HTTPS_PROXY", std::nullopt},
                          {"HTTP_PROXY", std::nullopt},
                          {"BILI_AI_API_KEY", std::nullopt},
                          {"BILI_AI_BASE_URL", std::nullopt}};

  Program monitor({"--monitor"}, env, dir.path());
  const auto replied_to = [&](std::int64_t parent) {
    for (const auto& post : account.posts()) {
      if (post["parent"] == parent) return true;
    }
    return false;
  };
  // Each check counts its replies once it has finished: the stop waits for both counts.
  const auto counted = [&](const std::string& what) { return monitor.out().find("[监听] 处理了 1 条" + what) != std::string::npos; };
  ASSERT_TRUE(wait_until([&] { return replied_to(701) && replied_to(5003) && !messages.sent().empty() && counted("评论") && counted("私信"); },
                         60s))
      << monitor.out() << monitor.err();
  EXPECT_EQ(messages.sent()[0].receiver, 50);
  EXPECT_TRUE(fs::exists(data / "bot.lock"));

  // A second monitor is refused while the first holds the lock: it could not do its job, and says
  // why on standard error.
  Program second({"--monitor"}, env, dir.path());
  EXPECT_EQ(second.wait(30s), 1);
  EXPECT_NE(second.err().find("[LOCK] 检测到实时监听正在运行（PID: " + std::to_string(monitor.pid()) + "），实时监听无法启动"),
            std::string::npos)
      << second.out() << second.err();

  monitor.signal(SIGTERM);
  ASSERT_TRUE(monitor.wait(30s).has_value()) << monitor.out();
  EXPECT_NE(monitor.out().find("📡 实时监听模式已停止"), std::string::npos) << monitor.out();
  EXPECT_FALSE(fs::exists(data / "bot.lock"));
  const Json stats = Json::parse(read_file(data / "monitor_stats.json"));
  EXPECT_GE(stats["stats"]["total_replies"].get<int>(), 3) << stats.dump();
  EXPECT_EQ(stats["stats"]["mentions_processed"], 1);
  EXPECT_GT(stats["uptime_seconds"].get<double>(), 0.0);
}

}  // namespace
}  // namespace mirawen::test
