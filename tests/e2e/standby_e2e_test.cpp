// The standby role from outside: the built program answers a summary request found in the @
// notifications of the fake site, and a restarted process does not answer it again.

#include "e2e/program.hpp"
#include "support/fake_model.hpp"
#include "support/fake_site.hpp"
#include "support/fake_site_comment.hpp"
#include "support/fake_site_mentions.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>

namespace mirawen::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Runs the program twice as a child process over one data folder and one set of in-process fakes
// for the site and the model. The first process has to find the mention, have the summary made by
// the model rule and post it as a comment. The second starts on what the first left on disk, while
// the mention is still listed. The fake site's request log spans both processes, so its count of
// posts shows whether the restart answered again.
TEST(StandbyRole, PostsOneSummaryAndNoneAgainAfterARestart) {
  TempDir dir;
  FakeSite site;
  FakeModel model;
  FakeMentionSite mentions(site);
  FakeCommentSite comments(site);
  const StopFirst stop_site(site);
  model.add_rule("summary", "专业的视频总结助手", "【视频总结】一段总结");
  FakeSite::Video v;
  v.bvid = "BV1St4y1B7sA";
  v.aid = 9001;
  v.cid = 9101;
  v.title = "矩阵乘法";
  v.owner = "数学老师";
  v.duration = 300;
  v.tracks = R"([{"lan": "ai-zh", "subtitle_url": "//i0.hdslb.com/bfs/subtitle/s.json"}])";
  v.subtitle_files["s.json"] = R"({"body": [{"content": "第一句"}]})";
  site.add_video(v);
  // The item leads to the video through subject_id, which has to equal v.aid (9001).
  mentions.set_items(Json::array({{{"id", 1},
                                   {"business", "reply"},
                                   {"item", {{"subject_id", 9001}, {"business_id", 7001}, {"reply_name", "观众"},
                                             {"content", "@小助手 总结一下"}}}}}));

  const fs::path data = dir / "root" / "Data";
  write_file(data / "bilibili_cookies.json",
             R"({"SESSDATA": "sess0123456789", "bili_jct": "jct0123", "DedeUserID": "7"})");
  write_file(data / "config.json",
             Json{{"api", {{"unified_api_key", "sk-standby"}, {"unified_base_url", model.api_base()},
                           {"model_brain", "m"}}}}.dump(4));
  const EnvChanges env = {{"BILI_USER_DATA_DIR", (dir / "root").string()},
                          {"MIRAWEN_HOST_MAP", site.host_map()},
                          {"MIRAWEN_TIME_SCALE", "0.01"},
                          {"HTTPS_PROXY", std::nullopt},
                          {"HTTP_PROXY", std::nullopt},
                          {"BILI_AI_API_KEY", std::nullopt},
                          {"BILI_AI_BASE_URL", std::nullopt}};
  // Recounts the whole log at each call, so the first process's post is still in the later count.
  const auto posts = [&] {
    int n = 0;
    for (const auto& r : site.requests()) n += r.path == "/x/v2/reply/add";
    return n;
  };

  {
    // The inner scope ends the first process's object before a second one starts on the same
    // folder.
    Program standby({"--standby"}, env, dir.path());
    ASSERT_TRUE(wait_until([&] { return standby.out().find("[OK] [OK] 已回复 (bv=BV1St4y1B7sA)") != std::string::npos; },
                           30s))
        << standby.out() << standby.err();
    standby.signal(SIGTERM);
    // Checks only that the process ended within 20 seconds, not its exit status.
    EXPECT_TRUE(standby.wait(20s).has_value());
    EXPECT_EQ(posts(), 1);
  }
  EXPECT_EQ(comments.comments().back()["content"]["message"], "【视频总结】一段总结");
  const Json stats = Json::parse(read_file(data / "standby_stats.json"));
  EXPECT_EQ(stats["at_replies"], 1);

  // Taken once the first process has ended, so the reads above it are the second's: from 5, the
  // wait below needs 7.
  const int reads = mentions.reads();
  Program again({"--standby"}, env, dir.path());
  // Two more polls of the same page.
  ASSERT_TRUE(wait_until([&] { return mentions.reads() >= reads + 2; }, 30s)) << again.out() << again.err();
  again.signal(SIGTERM);
  EXPECT_TRUE(again.wait(20s).has_value());
  // Still 1, the first process's own post; a repeated answer would make it 2.
  EXPECT_EQ(posts(), 1) << again.out();
}

}  // namespace
}  // namespace mirawen::test
