// The built program, as a user meets it after an answer of the site was lost: an approved private
// reply approved again, the owner share's test pressed again, and the console's bullet comment sent
// again. Each text reaches the site once, and each answer says what became of it.

#include "e2e/logged_in_panel.hpp"
#include "e2e/program.hpp"
#include "support/fake_model.hpp"
#include "support/fake_site.hpp"
#include "support/fake_site_messages.hpp"
#include "support/fake_site_toolbox.hpp"
#include "support/fake_site_video_actions.hpp"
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

constexpr const char* kSharedBvid = "BV1Ab4y1C7dE";
constexpr std::int64_t kOwner = 42;
constexpr std::int64_t kTalker = 43;
constexpr const char* kCookies =
    R"({"SESSDATA": "sess0123456789", "bili_jct": "jct0123456789", "DedeUserID": "7", "buvid3": "ABCDEF01-2345-6789-ABCD-EF0123456789infoc"})";

class PostedOnce : public ::testing::Test {
 protected:
  PostedOnce() {
    FakeSite::Video video;
    video.bvid = kSharedBvid;
    video.aid = 1501;
    video.cid = 501;
    video.title = "向量数据库 入门教程";
    video.owner = "讲师";
    video.desc = "一个关于向量数据库的视频";
    site.add_video(video);
    toolbox.set_comments(Json::array({{{"content", {{"message", "讲得真清楚"}}}}}));
    write_file(data / "bilibili_cookies.json", kCookies);
  }

  // The user-data folder's Data folder.
  TempDir dir;
  fs::path root = dir / "root";
  fs::path data = root / "Data";
  FakeSite site;
  FakeModel model;
  FakeMessageSite messages{site};
  FakeToolboxSite toolbox{site};
  FakeVideoActionSite actions{site};
  const StopFirst stop_site{site};
};


TEST_F(PostedOnce, AnApprovalAndATestShareWhoseAnswersWereLostPostOnce) {
  write_file(data / "config.json",
             Json{{"api", {{"unified_api_key", "sk-e2e-0123456789"}, {"unified_base_url", model.api_base()},
                           {"model_brain", "brain-model"}}},
                  {"owner_share", {{"owner_bili_uid", std::to_string(kOwner)}}},
                  {"approval_review", {{"enabled", false}}}}
                 .dump());
  write_file(data / "approval_review_inbox.json",
             Json::array({{{"id", "review-1"},
                           {"action_type", "private_reply"},
                           {"status", "pending"},
                           {"title", "回复私信"},
                           {"account_uid", "7"},
                           {"payload", {{"receiver_id", kTalker}, {"text", "好的，下次聊"}}}}})
                 .dump());
  const int port = free_port();
  Program panel({"--serve"}, role_environment(root, site.host_map(), port), dir.path());
  ASSERT_TRUE(wait_until([&] { return utils::is_our_panel(port, 1.0); }, 90s)) << panel.out() << panel.err();
  LoggedInPanel browser(port);

  // The site takes the reply and the connection closes; the conversation cannot be read at once.
  messages.cut_after_accepting();
  messages.unreadable_after_accepting();
  int status = 0;
  Json answer = browser.post("/api/reviews/decision", {{"ids", {"review-1"}}, {"decision", "approved"}}, &status);
  EXPECT_EQ(status, 502) << answer;
  EXPECT_EQ(answer["results"][0]["status"], "unknown") << answer;
  const std::string first = answer["results"][0]["message"];
  EXPECT_TRUE(first.starts_with("私信发送结果未知: ")) << first;
  EXPECT_NE(first.find("确认前不会重发"), std::string::npos) << first;
  answer = browser.post("/api/reviews/decision", {{"ids", {"review-1"}}, {"decision", "approved"}}, &status);
  EXPECT_EQ(status, 409) << answer;
  EXPECT_EQ(answer["results"][0]["message"], "记录不存在或已处理");

  // The test share: taken, its answer lost, the conversation unreadable; pressed again, it is found
  // there and not sent again.
  model.reply_text("这期把向量索引讲得很透彻，推荐你抽空看看", 2);
  messages.cut_after_accepting();
  messages.unreadable_after_accepting();
  answer = browser.post("/api/owner-share/test", {{"bvid", kSharedBvid}}, &status);
  EXPECT_EQ(status, 502) << answer;
  EXPECT_TRUE(answer["message"].get<std::string>().starts_with("测试分享发送结果未知: ")) << answer;
  answer = browser.post("/api/owner-share/test", {{"bvid", kSharedBvid}}, &status);
  EXPECT_EQ(status, 200) << answer;
  EXPECT_EQ(answer["message"], "测试分享此前已发出，未重复发送") << answer;

  panel.signal(SIGTERM);
  EXPECT_TRUE(panel.wait(60s));
  const auto sent = messages.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].receiver, kTalker);
  EXPECT_EQ(sent[0].text, "好的，下次聊");
  EXPECT_EQ(sent[1].receiver, kOwner);
}

TEST_F(PostedOnce, TheConsolesBulletCommentWhoseAnswerWasLostIsNotSentAgain) {
  // The main menu's uploader and bullet-comment menu, its manual bullet comment, back, and out.
  write_file(dir / "input.txt", std::string("F\n17\n") + kSharedBvid + "\n讲得好\n0\n0\n");
  site.script(FakeVideoActionSite::kPostPath, FakeSite::cut_off());
  std::string said[2];
  for (std::string& out : said) {
    Program console({"--bot"}, role_environment(root, site.host_map(), free_port()), dir.path(), dir / "input.txt");
    ASSERT_EQ(console.wait(90s), 0) << console.out() << console.err();
    out = console.out();
  }
  EXPECT_NE(said[0].find("[ERROR] 弹幕发送结果未知: 未收到 B 站的明确答复（连接被中途断开），无法确认是否已发出；为免重复不再发送"),
            std::string::npos)
      << said[0];
  EXPECT_NE(said[1].find("[ERROR] 弹幕发送结果未知: 此前的发送没有收到 B 站的明确答复；为免重复不再发送"), std::string::npos)
      << said[1];
  EXPECT_EQ(site.requests_to(FakeVideoActionSite::kPostPath).size(), 1u);
}

}  // namespace
}  // namespace mirawen::test
