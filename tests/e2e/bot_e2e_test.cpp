// The --bot role from outside: `mirawen --bot` under BILI_AUTO_START runs the agent once against
// the fake site and model; a session of one video that ends in "monitor" hands over to the monitor
// with the exact line the panel waits for, last, after the bot lock is gone, and nothing it prints
// into the panel's pipe (a file here) carries a colour code.

#include "core/config.hpp"
#include "core/user_data.hpp"
#include "e2e/program.hpp"
#include "support/brain_fixture.hpp"
#include "support/fake_site_comment.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace mirawen::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kBvid = "BV1Pq4y1A7xZ";

class BotRole : public BrainTest {
 protected:
  void SetUp() override {
    BrainTest::SetUp();
    FakeSite::Video video;
    video.bvid = kBvid;
    video.aid = FakeCommentSite::kOid;
    video.cid = 880001;
    video.title = "线性代数的本质 第一讲";
    video.owner = "线代老师";
    video.desc = "矩阵乘法";
    video.duration = 300;
    std::string text;
    while (text.size() < 900) text += "矩阵乘法是线性变换的复合，行列式衡量面积的缩放。";
    video.tracks = R"([{"lan": "zh-CN", "subtitle_url": "/bfs/subtitle/zh.json"}])";
    video.subtitle_files = {
        {"zh.json", Json{{"body", Json::array({Json{{"from", 0}, {"to", 2}, {"content", text}}})}}.dump()}};
    site.add_video(video);
    site.set_direct_signature(true);
    const Json item = {{"bvid", kBvid},
                       {"title", video.title},
                       {"owner", {{"mid", 4242}, {"name", video.owner}}},
                       {"id", video.aid},
                       {"duration", 300}};
    site.json_route("GET", "/x/web-interface/wbi/index/top/feed/rcmd", {{"item", Json::array({item})}});
    edit_config([](Json& cfg) {
      cfg["session"]["max_videos"] = 1;
      cfg["session"]["completion_action"] = "monitor";
      cfg["video"]["browse_mode"] = "direct";
    });
  }
};

TEST_F(BotRole, AOneVideoSessionEndingInMonitorHandsOverLast) {
  TempDir out;
  Program bot({"--bot"}, {{"BILI_AUTO_START", "1"}, {"BILI_AUTO_START_MODE", std::nullopt}}, out.path());
  const auto status = bot.wait(240s);
  ASSERT_TRUE(status) << bot.out() << bot.err();
  EXPECT_EQ(*status, 0) << bot.out() << bot.err();
  std::string printed = bot.out();
  while (!printed.empty() && printed.back() == '\n') printed.pop_back();
  const std::string last = printed.substr(printed.rfind('\n') + 1);
  EXPECT_EQ(last, "[SESSION] HANDOFF_MONITOR_REQUESTED") << printed;
  EXPECT_NE(printed.find("[AUTO-START] 以当前模式启动机器人..."), std::string::npos) << printed;
  EXPECT_NE(printed.find("已处理 1 个视频（上限 1）"), std::string::npos) << printed;
  // Output that is no terminal carries no colour code, in the log lines least of all.
  EXPECT_NE(printed.find("[INFO] "), std::string::npos) << printed;
  EXPECT_EQ(printed.find('\033'), std::string::npos) << printed;
  EXPECT_FALSE(fs::exists(core::BOT_LOCK_FILE()));
}

}  // namespace
}  // namespace mirawen::test
