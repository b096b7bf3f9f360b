// The built program, after a text's answer was lost: the monitor's reply identical to a text the user
// typed by hand two minutes earlier is posted once the settle window has passed, never taken for that
// older text; an approved review reply whose request never reached the site reads "not sent" and is
// posted once when approved again; and an owner share an earlier run left sending ends at the next
// agent start with private messages switched off. Time past the window is the record's marks moved
// back between two runs, as a run later would find them.

#include "brain/outbox.hpp"
#include "brain/work_items.hpp"
#include "core/user_data.hpp"
#include "e2e/logged_in_panel.hpp"
#include "e2e/program.hpp"
#include "support/brain_fixture.hpp"
#include "support/fake_model.hpp"
#include "support/fake_site.hpp"
#include "support/fake_site_messages.hpp"
#include "support/temp_dir.hpp"
#include "utils/web_launcher.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <string>

namespace mirawen::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr std::int64_t kAsker = 50;
constexpr const char* kLoginCookies = R"({"SESSDATA": "sess%2C0123456789", "bili_jct": "jct0123", "DedeUserID": "7"})";
constexpr const char* kReply = "好的，收到";
constexpr const char* kMarked = "好的，收到（内容由AI生成并由AI回复）";

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The record's entry of `key` (null when there is none).
Json entry(const fs::path& data, const std::string& key) {
  const Json record = Json::parse(read_file(data / brain::WORK_ITEMS_FILE_NAME), nullptr, false);
  return record.is_object() ? record["items"].value(key, Json()) : Json();
}

// Every mark in the record moved back past the settle window as another process counts it (beyond
// a step of the computer's clock): as the next run finds them later.
void later_than_the_window(const fs::path& data) {
  Json record = Json::parse(read_file(data / brain::WORK_ITEMS_FILE_NAME));
  const double window = brain::Outbox::kSettleWindowSeconds + 2 * brain::Outbox::kClockMarginSeconds;
  for (auto& [key, item] : record["items"].items()) {
    if (item.contains("sending_at")) item["sending_at"] = item["sending_at"].get<double>() - window - 1;
  }
  write_file(data / brain::WORK_ITEMS_FILE_NAME, record.dump(2));
}

class EveryTextEnds : public ::testing::Test {
 protected:
  EveryTextEnds() {
    for (const auto& role : stock_model_roles()) {
      model.add_rule(role.name, role.marker, role.name == "message_reply" ? kReply : role.reply);
    }
    write_file(data / "bilibili_cookies.json", kLoginCookies);
  }
  EnvChanges env() {
    return {{"BILI_USER_DATA_DIR", root.string()}, {"MIRAWEN_HOST_MAP", site.host_map()},
            {"MIRAWEN_TIME_SCALE", "0.01"},        {"HTTPS_PROXY", std::nullopt},
            {"HTTP_PROXY", std::nullopt},          {"BILI_AI_API_KEY", std::nullopt},
            {"BILI_AI_BASE_URL", std::nullopt}};
  }
  void configure(Json extra) {
    Json config = {{"api", {{"unified_api_key", "sk-e2e"}, {"unified_base_url", model.api_base()},
                            {"model_brain", "brain-model"}}},
                   {"approval_review", {{"action_types", {{"private_reply", false}}}}}};
    config.update(extra, true);
    write_file(data / "config.json", config.dump(4));
  }
  int sends() const { return static_cast<int>(site.requests_to(FakeMessageSite::kSendPath).size()); }

  TempDir dir;
  fs::path root = dir / "root";
  fs::path data = root / "Data";
  FakeSite site;
  FakeModel model;
  FakeMessageSite messages{site};
  const StopFirst stop_site{site};
};

TEST_F(EveryTextEnds, AReplyIdenticalToAnOlderHandTypedTextIsPostedOnceAfterTheWindow) {
  configure(Json::object());
  // The user wrote the very same words by hand two minutes ago; the talker asks again since.
  const std::int64_t now = unix_now();
  messages.set_conversation(kAsker, "朋友", FakeMessageSite::text_message(1, FakeMessageSite::kSelf, kMarked, now - 120));
  messages.set_conversation(kAsker, "朋友", FakeMessageSite::text_message(2, kAsker, "明天几点见？", now - 10));
  const std::string key = brain::WorkItems::message_key("2");
  // The reply's request is cut before the site took it: its answer is lost, and only the older text
  // stands in the conversation.
  site.script(FakeMessageSite::kSendPath, FakeSite::cut_off());
  {
    Program monitor({"--monitor"}, env(), dir.path());
    ASSERT_TRUE(wait_until([&] { return sends() == 1 && entry(data, key).value("state", "") == "sending"; }, 60s))
        << monitor.out() << monitor.err();
    monitor.signal(SIGTERM);
    ASSERT_TRUE(monitor.wait(30s).has_value()) << monitor.out();
  }
  EXPECT_TRUE(messages.sent().empty());

  later_than_the_window(data);
  Program monitor({"--monitor"}, env(), dir.path());
  ASSERT_TRUE(wait_until([&] { return entry(data, key).value("state", "") == "answered"; }, 60s))
      << monitor.out() << monitor.err();
  monitor.signal(SIGTERM);
  ASSERT_TRUE(monitor.wait(30s).has_value()) << monitor.out();
  ASSERT_EQ(messages.sent().size(), 1u) << monitor.out();
  EXPECT_EQ(messages.sent()[0].text, kMarked);
  // The record names the reply posted now, not the text the user typed.
  EXPECT_NE(entry(data, key).value("site_id", ""), std::to_string(9000000 + 1)) << entry(data, key).dump();
}


TEST_F(EveryTextEnds, AnApprovedReplyThatNeverLeftReadsNotSentAndIsPostedOnceWhenApprovedAgain) {
  configure({{"approval_review", {{"enabled", true}}}});
  write_file(data / "approval_review_inbox.json",
             Json::array({{{"id", "review-1"},
                           {"action_type", "private_reply"},
                           {"status", "pending"},
                           {"title", "回复私信"},
                           {"account_uid", "7"},
                           {"payload", {{"receiver_id", kAsker}, {"text", "好的，下次聊"}}}}})
                 .dump());
  const auto row = [&](LoggedInPanel& browser) {
    const Json listed = browser.get("/api/reviews");
    for (const Json& item : listed.is_object() ? listed.value("items", Json::array()) : Json::array()) {
      if (item.value("id", "") == "review-1") return item;
    }
    return Json::object();
  };
  const int port = free_port();
  site.script(FakeMessageSite::kSendPath, FakeSite::cut_off());
  {
    Program panel({"--serve"}, role_environment(root, site.host_map(), port), dir.path());
    ASSERT_TRUE(wait_until([&] { return utils::is_our_panel(port, 1.0); }, 90s)) << panel.out() << panel.err();
    LoggedInPanel browser(port);
    const Json answer = browser.post("/api/reviews/decision", {{"ids", {"review-1"}}, {"decision", "approved"}});
    EXPECT_EQ(answer["results"][0]["status"], "unknown") << answer;
    panel.signal(SIGTERM);
    ASSERT_TRUE(panel.wait(60s).has_value());
  }
  EXPECT_EQ(sends(), 1);

  // The next start finds it was not there: the row says so and it can be approved again.
  later_than_the_window(data);
  Program panel({"--serve"}, role_environment(root, site.host_map(), port), dir.path());
  ASSERT_TRUE(wait_until([&] { return utils::is_our_panel(port, 1.0); }, 90s)) << panel.out() << panel.err();
  LoggedInPanel browser(port);
  const Json not_sent = row(browser);
  EXPECT_EQ(not_sent.value("status", ""), "not_sent") << not_sent.dump();
  int status = 0;
  const Json again = browser.post("/api/reviews/decision", {{"ids", {"review-1"}}, {"decision", "approved"}}, &status);
  EXPECT_EQ(again["results"][0]["status"], "executed") << again;
  EXPECT_EQ(row(browser).value("status", ""), "executed");
  // Approved once more, it is decided: nothing is sent again.
  (void)browser.post("/api/reviews/decision", {{"ids", {"review-1"}}, {"decision", "approved"}});
  panel.signal(SIGTERM);
  ASSERT_TRUE(panel.wait(60s).has_value());
  ASSERT_EQ(messages.sent().size(), 1u);
  EXPECT_EQ(messages.sent()[0].text, "好的，下次聊");
}

class AgentStart : public BrainTest {};

TEST_F(AgentStart, AnOwnerShareLeftSendingEndsAtTheNextStartWithPrivateMessagesOff) {
  FakeMessageSite messages(site);
  edit_config([](Json& cfg) {
    cfg["private_message"]["enabled"] = false;
    cfg["session"]["max_videos"] = 1;
    cfg["session"]["max_duration_minutes"] = 1;
  });
  // A share an earlier run left sending, its mark long past, and the site holds it.
  const std::int64_t now = unix_now();
  messages.set_conversation(42, "主人", FakeMessageSite::text_message(5, FakeMessageSite::kSelf, "分享一个视频", now - 900));
  const fs::path data = core::DATA_DIR();
  write_file(data / brain::WORK_ITEMS_FILE_NAME,
             Json{{"items",
                   {{"share:BV1xx411c7mD",
                     {{"state", "sending"},
                      {"attempts", 0},
                      {"sending_text", "分享一个视频"},
                      {"sending_at", static_cast<double>(now - 1000)},
                      {"to", {{"kind", "private"}, {"talker", 42}}},
                      {"after", 4},
                      {"updated", static_cast<double>(now - 1000)}}}}}}
                 .dump(2));
  TempDir out;
  Program bot({"--bot"}, {{"BILI_AUTO_START", "1"}, {"BILI_AUTO_START_MODE", std::nullopt}}, out.path());
  ASSERT_TRUE(wait_until([&] { return entry(data, "share:BV1xx411c7mD").value("state", "") == "answered"; }, 120s))
      << bot.out() << bot.err();
  bot.signal(SIGTERM);
  ASSERT_TRUE(bot.wait(60s).has_value());
  EXPECT_TRUE(messages.sent().empty());
}

}  // namespace
}  // namespace mirawen::test
