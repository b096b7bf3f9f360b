// The panel as the built program, against a site that fails the ways a network and a site fail:
// every host a name no look-up finds, every host a port that refuses, and the fake site closing
// connections (answers lost) and refusing with its own codes, the model service unreachable
// throughout. The routes that reach the site, the model and the tools run, their background jobs
// end, and then no answer, log file or output line holds a library's own text.

#include "e2e/program.hpp"
#include "support/fake_site.hpp"
#include "support/fake_site_comments.hpp"
#include "support/fake_site_mentions.hpp"
#include "support/temp_dir.hpp"
#include "utils/text.hpp"
#include "utils/web_launcher.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace mirawen::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr const char* kFailingBvid = "BV1Ab4y1C7dE";

// One logged-in browser of the panel on `port`; every answer it gets is kept in `answers`.
class Browser {
 public:
  explicit Browser(int port) : port_(port) {}

  std::string get(const std::string& path) { return keep("GET " + path, client().Get(path.c_str(), headers())); }
  std::string post(const std::string& path, const Json& body) {
    return keep("POST " + path, client().Post(path.c_str(), headers(), body.dump(), "application/json"));
  }

  std::vector<std::pair<std::string, std::string>> answers;

 private:
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(120);
    return c;
  }
  httplib::Headers headers() const { return cookie_.empty() ? httplib::Headers{} : httplib::Headers{{"Cookie", cookie_}}; }
  std::string keep(const std::string& request, const httplib::Result& r) {
    if (!r) return "";
    if (r->has_header("Set-Cookie")) {
      const std::string value = r->get_header_value("Set-Cookie");
      cookie_ = value.substr(0, value.find(';'));
    }
    answers.emplace_back(request, r->body);
    return r->body;
  }

  int port_;
  std::string cookie_;
};

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The words no user may read.
const char* const kLibraryTexts[] = {"curl:", "co_await", "[system:", "Operation canceled"};

// The Data folder of a user who is logged in to the site, with a model that is never reached.
fs::path logged_in_data(const TempDir& dir) {
  const fs::path data = dir / "root" / "Data";
  fs::create_directories(data);
  write_unreached_model_settings(data, "sk-e2e-0123456789");
  write_file(data / "bilibili_cookies.json",
             R"({"SESSDATA": "sess0123456789", "bili_jct": "jct0123456789", "DedeUserID": "7", "buvid3": "ABCDEF01-2345-6789-ABCD-EF0123456789infoc"})");
  return data;
}

// Neither what `program` printed nor a log or record file under the user-data folder `root` holds
// a library's text.
void expect_no_library_text(const Program& program, const fs::path& root) {
  std::vector<std::pair<std::string, std::string>> texts = {{"standard output", program.out()}, {"standard error", program.err()}};
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && (name.ends_with(".log") || name.ends_with(".jsonl") || name.ends_with(".json"))) {
      texts.emplace_back(entry.path().string(), read_all(entry.path()));
    }
  }
  for (const auto& [file, text] : texts) {
    for (const char* library : kLibraryTexts) EXPECT_EQ(text.find(library), std::string::npos) << file << " holds " << library << ":\n" << text;
  }
}

class FailureWords : public ::testing::Test {
 protected:
  // Runs the panel with the site's hosts mapped by `hosts`, drives its routes, ends it, and checks
  // every answer, log file and output line. `what` names the failure in a message.
  void run_panel_against(const std::string& hosts, const std::string& what) {
    SCOPED_TRACE(what);
    const TempDir dir;
    const fs::path data = logged_in_data(dir);
    write_file(data / "history_videos.json",
               Json::array({{{"bvid", kFailingBvid}, {"title", "向量数据库 入门教程"}, {"time", "2026-01-01T08:00:00"}}}).dump());
    Json inbox = Json::array();
    for (const char* type : {"video_like", "coin", "follow_up", "send_danmaku"}) {
      inbox.push_back({{"id", std::string("review-") + type},
                       {"action_type", type},
                       {"status", "pending"},
                       {"title", "向量数据库 入门教程"},
                       {"account_uid", "7"},
                       {"payload", {{"bvid", kFailingBvid}, {"mid", 42}, {"text", "讲得好"}, {"multiply", 1}}}});
    }
    write_file(data / "approval_review_inbox.json", inbox.dump());

    const int port = free_port();
    Program panel({"--serve"}, role_environment(dir / "root", hosts, port, {{"MIRAWEN_TIME_SCALE", "0.01"}}), dir.path());
    ASSERT_TRUE(wait_until([&] { return utils::is_our_panel(port, 1.0); }, 90s)) << panel.out() << panel.err();
    Browser b(port);
    b.post("/api/disclaimer/confirm", {{"agree", "我同意"}});
    b.post("/api/auth/setup", {{"username", "alice"}, {"password", "pass1234"}});

    b.get("/api/info");
    b.post("/api/bili/qr/start", Json::object());
    // The login meets the failure: its status turns to an error.
    bool qr_failed = wait_until([&] { return Json::parse(b.get("/api/bili/qr/status"), nullptr, false).value("status", "") == "error"; }, 30s);
    b.post("/api/watch-history/enrich", {{"bvids", {kFailingBvid}}});
    b.get("/api/watch-history?enrich=1");
    b.get("/api/video/timeline?bvid=" + std::string(kFailingBvid) + "&refresh=1");
    b.post("/api/video/timeline/answer", {{"bvid", kFailingBvid}, {"question", "讲了什么？"}});
    b.get("/api/up-follow/list");
    b.post("/api/action/up-search", {{"query", "数据库"}});
    b.post("/api/action/up-videos", {{"uid", 42}});
    b.post("/api/owner-share/test", {{"bvid", kFailingBvid}});
    b.post("/api/network/proxy/test", Json::object());
    b.post("/api/platform/probe", {{"url", "https://www.bilibili.com/video/" + std::string(kFailingBvid)}});
    b.post("/api/action/send-danmaku", {{"bvid", kFailingBvid}, {"text", "讲得好"}});
    b.post("/api/reviews/decision", {{"ids", {"review-video_like", "review-coin", "review-follow_up", "review-send_danmaku"}},
                                     {"decision", "approved"}});
    b.get("/api/models/list");
    std::vector<std::string> tasks;
    for (const auto& [path, body] : {std::pair<std::string, Json>{"/api/action/analyze-video", {{"bvid", kFailingBvid}}},
                                     {"/api/action/visual-note", {{"bvid", kFailingBvid}}},
                                     {"/api/ppt/generate", {{"bvid", kFailingBvid}}}}) {
      const Json started = Json::parse(b.post(path, body), nullptr, false);
      if (started.is_object() && started.contains("task_id")) tasks.push_back(started["task_id"].get<std::string>());
    }
    // The jobs end (each fails on its own), and their records are answers too.
    for (const std::string& id : tasks) {
      wait_until([&] {
        const Json task = Json::parse(b.get("/api/action/task?id=" + id), nullptr, false);
        return task.is_object() && task.value("status", "running") != "running";
      }, 120s);
    }
    wait_until([&] {
      const Json actions = Json::parse(b.get("/api/web-actions"), nullptr, false);
      return actions.dump().find("\"running\"") == std::string::npos && actions.dump().find("\"queued\"") == std::string::npos;
    }, 60s);
    b.get("/api/logs");
    b.get("/api/reviews/audit");
    b.get("/api/bot/output");
    panel.signal(SIGTERM);
    panel.wait(60s);

    for (const auto& [request, body] : b.answers) {
      for (const char* text : kLibraryTexts) EXPECT_EQ(body.find(text), std::string::npos) << request << " answered " << body;
    }
    expect_no_library_text(panel, dir / "root");
    // The failures were met, not refused before the site: the QR login and the approved items failed.
    EXPECT_TRUE(qr_failed);
    const std::string reviews = read_all(dir / "root" / "Data" / "approval_review_inbox.json");
    EXPECT_EQ(reviews.find("\"pending\""), std::string::npos) << reviews;
  }

  FakeSite site;
};

TEST_F(FailureWords, NoAnswerOrLogShowsALibrarysTextWhenNoNameIsFound) {
  // A label longer than 63 characters: the look-up fails on this machine, before any query leaves it.
  const std::string nowhere = "http://" + std::string(64, 'a') + ".invalid:1";
  run_panel_against(utils::replace_all(site.host_map(), "http://127.0.0.1:" + std::to_string(site.port()), nowhere),
                    "failed name look-ups");
}

TEST_F(FailureWords, NoAnswerOrLogShowsALibrarysTextWhenConnectionsAreRefused) {
  run_panel_against(utils::replace_all(site.host_map(), "127.0.0.1:" + std::to_string(site.port()), "127.0.0.1:" + std::to_string(free_port())),
                    "refused connections");
}

TEST_F(FailureWords, NoAnswerOrLogShowsALibrarysTextWhenTheSiteLosesAnswersOrRefuses) {
  FakeSite::Video video;
  video.bvid = kFailingBvid;
  video.aid = 1501;
  video.cid = 501;
  video.title = "向量数据库 入门教程";
  site.add_video(video);
  // Answers lost: the connection closes after the request (the nav, the video's information, the
  // like, the bullet comment); refusals in the site's own words elsewhere.
  for (const char* path : {"/x/web-interface/nav", "/x/web-interface/view", "/x/web-interface/archive/like",
                           "/x/v2/dm/post", "/x/player/wbi/v2", "/x/player/v2", "/x/passport-login/web/qrcode/generate"}) {
    site.script(path, FakeSite::cut_off(), 1000);
  }
  for (const char* path : {"/x/web-interface/coin/add", "/x/relation/modify", "/x/relation/followings",
                           "/x/web-interface/wbi/search/type", "/x/space/wbi/arc/search"}) {
    site.script(path, FakeSite::site_code(-412, "请求被拦截"), 1000);
  }
  run_panel_against(site.host_map(), "lost answers and refusals");
}

}  // namespace
}  // namespace mirawen::test

namespace mirawen::test {
namespace {

// Every role that works unattended meets a lost answer, a closed connection, refusals and a failed
// name look-up on its first checks, and is stopped with SIGTERM: what it printed and wrote names
// each failure in words, shows no site reply, and the stop is no failure.
TEST(FailureWordsOfEveryRole, NoLineShowsALibrarysTextOrTheSitesReplyAndTheStopIsNoFailure) {
  const struct {
    const char* role;
    const char* reached;  // printed once the role has met the failures
  } roles[] = {{"--bot", "没有新评论需要处理"}, {"--monitor", "没有新评论需要处理"}, {"--standby", "[AT]"}};
  for (const auto& [role, reached] : roles) {
    SCOPED_TRACE(role);
    FakeSite site;
    FakeAccountComments comments(site);
    FakeMentionSite mentions(site);
    const StopFirst stop_site(site);
    const TempDir dir;
    const fs::path data = logged_in_data(dir);
    write_file(data / "monitor_config.json", R"({"process_existing_at_mentions": true})");
    write_file(data / "comment_log.json", R"({"reply_feed_baseline_initialized": true})");
    comments.set_videos(Json::array({{{"aid", 101}, {"bvid", "BV1aa411c7aa"}}, {{"aid", 102}, {"bvid", "BV1bb411c7bb"}}}));
    mentions.set_items(Json::array({{{"id", 31}, {"business", "reply"},
                                     {"user", {{"mid", 41}, {"nickname", "观众41"}}},
                                     {"item", {{"type", "reply"}, {"subject_id", 101}, {"source_id", 5003}, {"business_id", 1},
                                               {"title", "@本账号 这期讲了什么？"}, {"content", "@本账号 总结一下"}}}}}));
    site.script("/x/v2/reply", FakeSite::cut_off(), 1);
    site.script("/x/v2/reply", FakeSite::site_code(-412, "请求被拦截"), 1);
    site.script("/x/msgfeed/reply", FakeSite::site_code(-412, "请求被拦截"), 1);
    site.script("/x/web-interface/view", FakeSite::cut_off(), 1);
    // The messages' host has no name.
    const std::string hosts = site.host_map() + ",api.vc.bilibili.com=http://" + std::string(64, 'a') + ".invalid:1";
    Program program({role}, role_environment(dir / "root", hosts, free_port(),
                                             {{"MIRAWEN_TIME_SCALE", "0.01"}, {"BILI_AUTO_START", "1"}, {"BILI_DISCLAIMER_SKIP", "1"}}),
                    dir.path());
    EXPECT_TRUE(wait_until([&] { return program.out().find(reached) != std::string::npos; }, 60s)) << program.out();
    program.signal(SIGTERM);
    ASSERT_TRUE(program.wait(30s).has_value()) << "still running after SIGTERM";
    expect_no_library_text(program, dir / "root");
    std::istringstream lines(program.out() + program.err());
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(line.find("{\"code\""), std::string::npos) << "the site's reply: " << line;
      const bool failure = line.find("[WARN") != std::string::npos || line.find("[ERROR") != std::string::npos;
      const bool about_stop = line.find("停止") != std::string::npos || line.find("取消") != std::string::npos ||
                              line.find("中断") != std::string::npos || line.find("异常") != std::string::npos;
      EXPECT_FALSE(failure && about_stop) << "the stop as a failure: " << line;
    }
  }
}

}  // namespace
}  // namespace mirawen::test
