// The unattended run from outside: `mirawen --bot` under BILI_AUTO_START over every area of the
// fake site a pass touches. Each step of the pass shows in the fake site's request log (the note's
// subtitles, the account actions proposed or made, the comment reply with its AI marker, the
// private message, the @-mention, the bullet comments, the view report), and no request of the run
// goes unanswered. SIGTERM in the middle of a pass ends the run at its next wait with status 0,
// its statistics and no lock file; the panel's stop of the bot it started lets that end happen.
// After a model outage every mention, comment and message is answered once the model is back; a
// login that expires mid-run ends the run at once, with nothing more done on the site.

#include "core/config.hpp"
#include "core/globals.hpp"
#include "brain/web_actions.hpp"
#include "core/user_data.hpp"
#include "desktop_app/desktop_app.hpp"
#include "e2e/program.hpp"
#include "services/like_review.hpp"
#include "support/brain_fixture.hpp"
#include "support/child_role.hpp"
#include "support/fake_site_comments.hpp"
#include "support/fake_site_direct.hpp"
#include "support/fake_site_favorite.hpp"
#include "support/fake_site_mentions.hpp"
#include "support/fake_site_user.hpp"
#include "support/fake_site_messages.hpp"
#include "support/fake_site_video_actions.hpp"
#include "support/full_disk.hpp"
#include "support/protobuf_writer.hpp"
#include "support/temp_dir.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"
#include "utils/web_launcher.hpp"
#include "vidkit/clients/http_engine.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mirawen::test::unattended_run_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kBvid = "BV1Pq4y1A7xZ";
constexpr std::int64_t kAid = 880001;
constexpr std::int64_t kOwnAid = 301;
constexpr std::int64_t kUploader = 4242;
constexpr std::int64_t kFriend = 5151;
constexpr const char* kTitle = "线性代数 矩阵乘法讲解";
constexpr const char* kMarker = "（内容由AI生成并由AI回复）";
constexpr const char* kFeedPath = "/x/web-interface/wbi/index/top/feed/rcmd";
constexpr const char* kLikePath = "/x/web-interface/archive/like";
constexpr const char* kCoinPath = "/x/web-interface/coin/add";
constexpr const char* kFavPath = "/x/v3/fav/resource/deal";
constexpr const char* kFollowPath = "/x/relation/modify";
constexpr const char* kSegmentPath = "/x/v2/dm/web/seg.so";

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Json comment(std::int64_t rpid, std::int64_t mid, const std::string& text, std::int64_t ctime) {
  return {{"rpid", rpid},
          {"ctime", ctime},
          {"like", 10},
          {"member", {{"mid", mid}, {"uname", "观众" + std::to_string(mid)}}},
          {"content", {{"message", text}}},
          {"replies", nullptr}};
}

std::string dm_element(std::uint64_t id, const std::string& text) {
  return Pb().varint(1, id).varint(2, 1500).varint(3, 1).varint(4, 25).varint(5, 0xffffff).bytes(7, text).str();
}

// The unattended entry in a process of its own whose data folder takes no more writes from the
// first note on, as when the disk fills mid-run: "<folder that is full>|<file for standard error>".
int full_disk_bot_role(const std::string& arg) {
  const auto bar = arg.find('|');
  const int err = ::open(arg.substr(bar + 1).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) return 98;
  ::setenv("BILI_AUTO_START", "1", 1);
  ::unsetenv("BILI_AUTO_START_MODE");
  FullDisk full(arg.substr(0, bar));
  std::string program = "mirawen", flag = "--bot";
  char* argv[] = {program.data(), flag.data(), nullptr};
  const int status = desktop_app::main(2, argv);
  vidkit::shutdown_http_engine();
  return status;
}
const bool kFullDiskBot = register_child_role("full-disk-bot", full_disk_bot_role);

class UnattendedRun : public BrainTest {
 protected:
  void SetUp() override {
    BrainTest::SetUp();
    std::error_code ec;
    fs::remove_all(core::FROZEN_KNOWLEDGE_BASE_DIR(), ec);
    site.set_direct_signature(true);

    add_video(kBvid, kAid);
    site.route("GET", kFeedPath, [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      res.set_content(FakeSite::envelope(0, "0", {{"item", Json::array({feed_item})}}), "application/json");
    });
    dm.set_segment(1, Pb().bytes(1, dm_element(11, "前方高能")).bytes(1, dm_element(12, "原来如此")).str());

    account.set_videos(Json::array({{{"aid", kOwnAid}, {"bvid", "BV1aa411c7aa"}}}));
    news(1, unix_now() - 30);
    write_file(core::DATA_DIR() / "monitor_config.json", R"({"process_existing_at_mentions": true})");

    edit_config([](Json& cfg) {
      cfg["session"]["max_videos"] = 1;
      cfg["session"]["completion_action"] = "stop";
      cfg["video"]["browse_mode"] = "direct";
      cfg["speed"]["no_human_delay"] = true;
      // Against the fixed weights of liking (0.3) and leaving (0.2) a comment: practically always a reply.
      cfg["interaction"]["prob_comment_others"] = 1e9;
      cfg["danmaku"]["read_prob"] = 1.0;
      cfg["danmaku"]["like_prob"] = 0.0;
      cfg["danmaku"]["send_prob"] = 0.0;
      // The pass itself, without the side trips that chance adds (goals and dives go searching,
      // a revisit or an uploader's videos would replace the feed video).
      cfg["agent"]["enabled"] = false;
      cfg["curiosity_search"]["enabled"] = false;
      cfg["revisit"]["enabled"] = false;
      cfg["up_follow"]["browse_up_videos_prob"] = 0;
      cfg["up_follow"]["favorite_up_browse_prob"] = 0;
    });
    model.clear_rules();
    for (const auto& role : stock_model_roles()) {
      model.add_rule(role.name, role.marker, role.name == "decision" ? decision() : role.reply);
    }
    model.add_rule("at_reply", "You are a concise, factual Bilibili AI comment assistant.", "这期讲矩阵乘法");
  }

  // The video the feed offers next, with its comments (the decision answers the second).
  void add_video(const std::string& bvid, std::int64_t aid) {
    FakeSite::Video video;
    video.bvid = bvid;
    video.aid = aid;
    video.cid = aid + 1;
    video.title = kTitle;
    video.owner = "线代老师";
    video.desc = "矩阵乘法";
    video.duration = 300;
    std::string text;
    while (utils::cp_len(text) < 300) text += "线性代数矩阵乘法讲解，行列式衡量面积的缩放。";
    video.tracks = R"([{"lan": "zh-CN", "subtitle_url": "/bfs/subtitle/zh.json"}])";
    video.subtitle_files = {
        {"zh.json", Json{{"body", Json::array({Json{{"from", 0}, {"to", 2}, {"content", text}}})}}.dump()}};
    site.add_video(video);
    const std::int64_t now = unix_now();
    account.set_comments(aid, Json::array({comment(1, 81, "前排", now - 600), comment(2, 82, "讲得真好", now - 500)}));
    std::lock_guard lock(mutex);
    feed_item = {{"bvid", bvid},
                 {"title", kTitle},
                 {"owner", {{"mid", kUploader}, {"name", "线代老师"}}},
                 {"id", aid},
                 {"duration", 300},
                 {"pic", ""}};
  }

  // Round `n` of what happened since the last run, at Unix time `at`: a comment under the account's
  // own upload, a private message and an @-mention under the feed video.
  void news(std::int64_t n, std::int64_t at) {
    account.set_comments(kOwnAid, Json::array({comment(30 + n, 60, "这期讲得好清楚，下一期讲什么？", at)}));
    messages.set_conversation(kFriend, "小友",
                              FakeMessageSite::text_message(500 + n, kFriend, "你好呀，最近在学什么？", at));
    mentions.set_items(Json::array({{{"id", 70 + n},
                                     {"user", {{"mid", 83}, {"nickname", "观众83"}}},
                                     {"item",
                                      {{"type", "reply"},
                                       {"business", "评论"},
                                       {"subject_id", kAid},
                                       {"source_id", 5000 + n},
                                       {"business_id", 1},
                                       {"title", kTitle},
                                       {"source_content", "@本账号 这期讲了什么？"}}}}}));
  }

  static std::string decision() {
    return Json{{"mode", "认真"},
                {"thought", "讲解清楚"},
                {"score", 9.5},
                {"remember_up", true},
                {"coin_intention", true},
                {"fav_intention", true},
                {"learning_topic", "线性代数"},
                {"engagement_signal", {{"asks_for_support", false}, {"keyword_campaign", false}}},
                {"replies", Json::array({Json{{"target_id", 2}, {"content", "矩阵乘法就是变换的复合"}}})}}
        .dump();
  }

  // One whole unattended run: its exit status, nothing when it did not end in time; its output in
  // `printed`.
  std::optional<int> run_unattended() {
    TempDir out;
    Program bot({"--bot"}, {{"BILI_AUTO_START", "1"}, {"BILI_AUTO_START_MODE", std::nullopt}}, out.path());
    const auto status = bot.wait(240s);
    printed = bot.out() + bot.err();
    return status;
  }
  // One whole unattended run that handles its one video.
  void run_bot() {
    const auto status = run_unattended();
    ASSERT_TRUE(status) << printed;
    EXPECT_EQ(*status, 0) << printed;
    EXPECT_NE(printed.find("已处理 1 个视频（上限 1）"), std::string::npos) << printed;
  }

  // The posts under the upload `oid` in the thread of comment `id` (as its root or its parent).
  std::size_t answers_to(std::int64_t oid, std::int64_t id) const {
    std::size_t n = 0;
    for (const auto& post : account.posts()) n += post["oid"] == oid && (post["root"] == id || post["parent"] == id);
    return n;
  }
  std::size_t messages_to(std::int64_t receiver) const {
    std::size_t n = 0;
    for (const auto& sent : messages.sent()) n += sent.receiver == receiver;
    return n;
  }

  // Every request the fake site had no answer for, one per line.
  std::string unserved() const {
    std::string lines;
    for (const auto& r : site.unserved()) lines += r.method + " " + r.path + "\n";
    return lines;
  }

  static std::vector<std::string> proposal_types() {
    std::vector<std::string> out;
    for (const auto& row : services::ActionReviewInbox(core::DATA_DIR()).list()) {
      out.push_back(row.value("action_type", std::string()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  bool posted_under(std::int64_t oid, std::int64_t parent) const {
    for (const auto& post : account.posts()) {
      if (post["oid"] == oid && post["parent"] == parent) return true;
    }
    return false;
  }

  FakeAccountComments account{site};
  FakeMessageSite messages{site};
  FakeMentionSite mentions{site};
  FakeVideoActionSite dm{site};
  FakeDirectSite direct{site};
  FakeFavoriteSite favorites{site};
  FakePeopleSite people{site};
  std::mutex mutex;
  Json feed_item;
  std::string printed;
};

TEST_F(UnattendedRun, EveryStepOfThePassUnderDefaultApprovalsAndThenWithApprovalsOff) {
  brain::WebActionQueue queue(core::DATA_DIR());
  queue.append({{"type", "kb_organize"}});
  run_bot();
  EXPECT_EQ(unserved(), "") << printed;
  // The panel's queued request, carried out by the running agent itself.
  ASSERT_EQ(queue.entries().size(), 1u);
  EXPECT_EQ(queue.entries()[0]["state"], "done") << printed;
  EXPECT_EQ(queue.entries()[0]["runner"], "机器人");

  // The note, filed from the video's subtitles.
  EXPECT_GE(site.count("/bfs/subtitle/zh.json"), 1u) << printed;
  bool note = false;
  for (const auto& f : fs::recursive_directory_iterator(core::FROZEN_KNOWLEDGE_BASE_DIR())) {
    note = note || f.path().filename().string().starts_with(std::string("[") + kBvid + "]");
  }
  EXPECT_TRUE(note) << printed;
  // Like, favourite, coin, follow and the private reply proposed; none of them sent.
  const std::vector<std::string> proposed = {"coin", "favorite", "follow_up", "private_reply", "video_like"};
  EXPECT_EQ(proposal_types(), proposed) << printed;
  for (const char* path : {kLikePath, kCoinPath, kFavPath, kFollowPath, FakeMessageSite::kSendPath}) {
    EXPECT_EQ(site.count(path), 0u) << path;
  }
  // The decision's reply under the feed video and the answer under the account's own upload, with the
  // AI marker; the @-mention answered in its thread.
  EXPECT_TRUE(posted_under(kAid, 0) || posted_under(kAid, 2)) << printed;
  EXPECT_TRUE(posted_under(kOwnAid, 0) || posted_under(kOwnAid, 31)) << printed;
  EXPECT_TRUE(posted_under(kAid, 5001)) << printed;
  for (const auto& post : account.posts()) {
    EXPECT_TRUE(post["message"].get<std::string>().ends_with(kMarker)) << post.dump();
  }
  // Bullet comments read, and both heartbeats of the view report.
  EXPECT_GE(site.count(kSegmentPath), 1u);
  EXPECT_EQ(site.count(FakeDirectSite::kHeartbeatPath), 2u) << printed;

  // A second run with every approval off, on the next video and what came in since (a second after
  // the first run's last heartbeat, which is the second run's since-time): the account's own
  // requests go out.
  edit_config([](Json& cfg) { cfg["approval_review"]["enabled"] = false; });
  add_video("BV1Kx411c7nM", kAid + 10);
  news(2, unix_now() + 1);
  site.clear_requests();
  run_bot();
  EXPECT_EQ(unserved(), "") << printed;
  for (const char* path : {kLikePath, kCoinPath, kFavPath, kFollowPath}) {
    EXPECT_GE(site.count(path), 1u) << path << "\n" << printed;
  }
  ASSERT_FALSE(people.relation_changes().empty());
  EXPECT_EQ(people.relation_changes()[0], (Json{{"fid", std::to_string(kUploader)}, {"act", "1"}}));
  ASSERT_FALSE(messages.sent().empty()) << printed;
  EXPECT_EQ(messages.sent().back().receiver, kFriend);
  EXPECT_EQ(messages.sent().back().text, std::string("哈哈我也喜欢这个up主") + kMarker);
  EXPECT_TRUE(posted_under(kAid, 5002)) << printed;
  EXPECT_GE(site.count(kSegmentPath), 1u);
  EXPECT_EQ(site.count(FakeDirectSite::kHeartbeatPath), 2u);
}

TEST_F(UnattendedRun, AfterAModelOutageEveryMentionCommentAndMessageIsAnsweredExactlyOnce) {
  edit_config([](Json& cfg) { cfg["approval_review"]["enabled"] = false; });
  model.fail_model(FakeModel::kEveryModel, ModelFailure::kServerError500);
  run_bot();
  EXPECT_EQ(answers_to(kOwnAid, 31), 0u) << printed;
  EXPECT_EQ(answers_to(kAid, 5001), 0u) << printed;
  EXPECT_EQ(messages_to(kFriend), 0u) << printed;
  EXPECT_NE(printed.find("本视频未经模型评分"), std::string::npos) << printed;

  // The next run starts after all of them came in; nothing new has come since.
  model.clear_model_failures();
  add_video("BV1Kx411c7nM", kAid + 10);
  run_bot();
  EXPECT_EQ(unserved(), "") << printed;
  EXPECT_EQ(answers_to(kOwnAid, 31), 1u) << printed;
  EXPECT_EQ(answers_to(kAid, 5001), 1u) << printed;
  EXPECT_EQ(messages_to(kFriend), 1u) << printed;
  for (const auto& post : account.posts()) {
    EXPECT_TRUE(post["message"].get<std::string>().ends_with(kMarker)) << post.dump();
  }
}

TEST_F(UnattendedRun, ALoginThatExpiresMidRunEndsTheRunAtOnceWithNothingMoreDoneOnTheSite) {
  edit_config([](Json& cfg) {
    cfg["approval_review"]["enabled"] = false;
    cfg["session"]["max_videos"] = 3;
  });
  const std::string cookies = read_file(core::COOKIE_FILE());
  // The login expires after the first video's first heartbeat.
  site.expire_login_after(FakeDirectSite::kHeartbeatPath);
  const auto status = run_unattended();
  ASSERT_TRUE(status) << printed;
  EXPECT_EQ(*status, 1) << printed;
  EXPECT_NE(printed.find("登录已失效"), std::string::npos) << printed;
  EXPECT_NE(printed.find("重新扫码登录"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("已处理 3 个视频"), std::string::npos) << printed;

  const auto refused = site.first_login_refusal();
  ASSERT_TRUE(refused) << printed;
  const auto requests = site.requests();
  std::size_t checks = 0;
  for (std::size_t i = *refused + 1; i < requests.size(); ++i) {
    EXPECT_NE(requests[i].method, "POST") << requests[i].path;
    checks += requests[i].path == "/x/web-interface/nav";
  }
  EXPECT_GE(checks, 1u);
  EXPECT_EQ(read_file(core::COOKIE_FILE()), cookies);
}

// A data folder that fills mid-run ends the run as an expired login does: status 1, one line on
// standard error that names the folder and the cause, and none of the video's account actions.
TEST_F(UnattendedRun, ADataFolderThatFillsMidRunEndsTheRunWithOneLineAndStatus1) {
  edit_config([](Json& cfg) { cfg["approval_review"]["enabled"] = false; });
  TempDir out;
  const pid_t bot =
      spawn_child_role("full-disk-bot", core::FROZEN_KNOWLEDGE_BASE_DIR().string() + "|" + (out / "err").string());
  ASSERT_GT(bot, 0);
  int status = 0;
  ASSERT_TRUE(wait_until([&] { return ::waitpid(bot, &status, WNOHANG) == bot; }, 240s));
  const std::string errors = read_file(out / "err");
  ASSERT_TRUE(WIFEXITED(status)) << errors;
  EXPECT_EQ(WEXITSTATUS(status), 1) << errors;
  EXPECT_EQ(occurrences(errors, "\n"), 1u) << errors;
  EXPECT_NE(errors.find("无法写入数据文件夹 " + core::USER_DATA_DIR().string() + "：磁盘空间已满"), std::string::npos)
      << errors;
  for (const char* path : {kLikePath, kCoinPath, kFavPath}) EXPECT_EQ(site.count(path), 0u) << path;
  EXPECT_FALSE(posted_under(kAid, 2));
  EXPECT_FALSE(fs::exists(core::BOT_LOCK_FILE()));
}

TEST_F(UnattendedRun, SigtermInThePassEndsTheRunAtItsNextWaitWithItsStatisticsAndWithoutALock) {
  edit_config([](Json& cfg) { cfg["session"]["max_videos"] = 0; });
  TempDir out;
  Program bot({"--bot"}, {{"BILI_AUTO_START", "1"}, {"BILI_AUTO_START_MODE", std::nullopt}}, out.path());
  // The panel stops the bot while it works on the feed video.
  ASSERT_TRUE(wait_until([&] { return site.count("/bfs/subtitle/zh.json") > 0; }, 120s)) << bot.out() << bot.err();
  ASSERT_TRUE(fs::exists(core::BOT_LOCK_FILE()));
  bot.signal(SIGTERM);
  const auto status = bot.wait(30s);
  printed = bot.out() + bot.err();
  ASSERT_TRUE(status) << printed;
  EXPECT_EQ(*status, 0) << printed;
  EXPECT_FALSE(fs::exists(core::BOT_LOCK_FILE())) << printed;
  // A normal stop is no warning; it names the video it leaves unfinished.
  EXPECT_EQ(occurrences(printed, "[INFO] ⏹ 收到停止请求，机器人已停止；留待下次启动：视频 " + std::string(kBvid)), 1u)
      << printed;
  EXPECT_NE(printed.find("[STATS] 本次会话统计: "), std::string::npos) << printed;
  EXPECT_EQ(printed.find("[SESSION] HANDOFF_MONITOR_REQUESTED"), std::string::npos) << printed;
}

// The same stop through the panel: the panel starts the bot, and its stop waits for the bot's own
// end, so the statistics line reaches the panel's log and the profile what the run learned.
TEST_F(UnattendedRun, ThePanelsStopLetsTheBotEndWithItsStatisticsAndItsProfileSaved) {
  edit_config([](Json& cfg) { cfg["session"]["max_videos"] = 0; });
  for (const char* name : {"psycho_profile.json", "action_log.json", "web_bot_runtime.log"}) fs::remove(core::DATA_DIR() / name);
  // The panel starts the bot only with a login it takes for complete.
  Json cookies = Json::parse(read_file(core::COOKIE_FILE()));
  cookies["bili_jct"] = "jct0123456789";
  utils::atomic_write_file(core::COOKIE_FILE(), cookies.dump(2), true);
  TempDir out;
  const int port = free_port();
  Program panel({"--serve"},
                {{"WEB_PORT", std::to_string(port)},
                 {"WEB_HOST", std::nullopt},
                 {"BILI_TRAY_DISABLED", "1"},
                 {"BILI_BOT_AUTO_START", std::nullopt},
                 {"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt}},
                out.path());
  ASSERT_TRUE(wait_until([&] { return utils::is_our_panel(port, 1.0); }, 60s)) << panel.out() << panel.err();
  std::string cookie;
  auto post = [&](const char* path, const Json& body = Json::object()) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(120);
    const httplib::Headers headers = cookie.empty() ? httplib::Headers{} : httplib::Headers{{"Cookie", cookie}};
    auto r = client.Post(path, headers, body.dump(), "application/json");
    if (r && r->has_header("Set-Cookie")) {
      cookie = r->get_header_value("Set-Cookie");
      cookie = cookie.substr(0, cookie.find(';'));
    }
    return r ? Json::parse(r->body, nullptr, false) : Json();
  };
  post("/api/disclaimer/confirm", {{"agree", "我同意"}});
  ASSERT_EQ(post("/api/auth/setup", {{"username", "alice"}, {"password", "pass1234"}})["ok"], true);
  const Json started = post("/api/bot/start");
  ASSERT_EQ(started["ok"], true) << started << panel.out();
  // The uploader's follow is proposed just before the view goes into the profile, which saves
  // itself only every tenth update.
  const fs::path log_file = core::DATA_DIR() / "web_bot_runtime.log";
  auto panel_log = [&] { return fs::exists(log_file) ? read_file(log_file) : std::string(); };
  ASSERT_TRUE(wait_until([&] {
    const auto types = proposal_types();
    return std::find(types.begin(), types.end(), "follow_up") != types.end();
  }, 180s)) << panel_log();
  EXPECT_EQ(post("/api/bot/stop"), (Json{{"ok", true}, {"message", "已停止"}})) << panel_log();
  EXPECT_TRUE(wait_until([&] { return panel_log().find("收到停止请求，机器人已停止") != std::string::npos; }, 30s))
      << panel_log();
  const std::string printed_by_bot = panel_log();
  EXPECT_NE(printed_by_bot.find("[STATS] 本次会话统计: "), std::string::npos) << printed_by_bot;
  EXPECT_EQ(printed_by_bot.find("尝试 kill"), std::string::npos) << printed_by_bot;
  EXPECT_FALSE(fs::exists(core::BOT_LOCK_FILE()));
  ASSERT_TRUE(fs::exists(core::DATA_DIR() / "action_log.json")) << printed_by_bot;
  EXPECT_NE(read_file(core::DATA_DIR() / "action_log.json").find(kBvid), std::string::npos);
  ASSERT_TRUE(fs::exists(core::DATA_DIR() / "psycho_profile.json")) << printed_by_bot;
  EXPECT_NE(read_file(core::DATA_DIR() / "psycho_profile.json").find("线代老师"), std::string::npos)
      << read_file(core::DATA_DIR() / "psycho_profile.json");
  panel.signal(SIGTERM);
  EXPECT_EQ(panel.wait(30s), 0);
}

}  // namespace
}  // namespace mirawen::test::unattended_run_test
