// A stop never crashes a role. Each unattended role (the agent run by `--bot`, the monitor,
// standby) is stopped by SIGTERM or Ctrl+C at one point of its work after another, and must end as
// a stop ends: status 0, no line after the stop that calls it a failure or shows the library's
// cancellation text, and the bot lock released.
//
// Each stop lands where its row says, proven before the signal is sent: on a request that the fake
// site or model holds until the role has ended, or in a knowledge search over 1,500 notes that the
// test sees opening its notes and freezes (SIGSTOP) while the signal is sent, so that the search
// runs on under the stop.

#include "core/config.hpp"
#include "core/user_data.hpp"
#include "e2e/program.hpp"
#include "support/brain_fixture.hpp"
#include "support/fake_site_comments.hpp"
#include "support/fake_site_mentions.hpp"
#include "support/fake_site_messages.hpp"
#include "support/kb_generator.hpp"
#include "support/release_gate.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Role { kAgent, kMonitor, kStandby };

// Where a stop lands.
enum class Where {
  kSite,    // on the held request whose path is `at`
  kModel,   // on the held model request whose prompt holds `at`
  kSearch,  // in the knowledge search over the notes
  kRest,    // after the role printed `at`: resting or at its next check
};

struct StopPoint {
  const char* name;
  Role role;
  Where where;
  const char* at;
  int signal;
};
void PrintTo(const StopPoint& point, std::ostream* out) { *out << point.name; }

constexpr std::size_t kNotes = 1500;
// A comment that asks about the notes: its answer searches them.
constexpr const char* kAboutNotes = "你的知识库里记得矩阵的笔记吗？";
constexpr const char* kFeedPath = "/x/web-interface/wbi/index/top/feed/rcmd";
constexpr std::int64_t kVideoAid = 9001;

// A knowledge base whose note openings the test sees: every folder of it is watched.
class WatchedNotes {
 public:
  explicit WatchedNotes(const fs::path& root) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    generate_knowledge_base(root, {.notes = kNotes, .fan_out = 3, .min_bytes = 2000, .max_bytes = 4000});
    ::inotify_add_watch(fd_, root.c_str(), IN_OPEN);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_directory()) ::inotify_add_watch(fd_, entry.path().c_str(), IN_OPEN);
    }
  }
  ~WatchedNotes() { ::close(fd_); }
  WatchedNotes(const WatchedNotes&) = delete;
  WatchedNotes& operator=(const WatchedNotes&) = delete;

  // Waits up to `timeout` for notes to be opened; true once one was.
  bool wait_for_open(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (take() == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    }
    return true;
  }
  // How many times notes were opened so far: a search opens each note once.
  std::size_t opened() {
    take();
    return opened_;
  }

 private:
  std::size_t take() {
    alignas(inotify_event) char buf[64 * 1024];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* at = buf; at < buf + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->len > 0 && std::string_view(event->name).ends_with(".md")) ++opened_;
        at += sizeof(inotify_event) + event->len;
      }
    }
    return opened_;
  }

  int fd_;
  std::size_t opened_ = 0;
};

class RoleStops : public BrainTest, public ::testing::WithParamInterface<StopPoint> {
 protected:
  void SetUp() override {
    BrainTest::SetUp();
    // The comment side: a reply to the account's comment that asks about the notes, answered by
    // the agent and the monitor alike.
    comments.set_videos(Json::array({{{"aid", 101}, {"bvid", "BV1aa411c7aa"}}}));
    comments.set_reply_items(Json::array({{{"id", 7010},
                                           {"user", {{"mid", 40}, {"nickname", "观众40"}}},
                                           {"item", {{"subject_id", 101}, {"source_id", 701}, {"root_id", 700},
                                                     {"business", "reply"}, {"source_content", kAboutNotes},
                                                     {"root_reply_content", "楼主的话"}}}}}));
    write_file(core::DATA_DIR() / "comment_log.json", R"({"reply_feed_baseline_initialized": true})");
    // A video with subtitles, under which standby is asked for a summary (see start()).
    FakeSite::Video v;
    v.bvid = pool_bvids().front();
    v.aid = kVideoAid;
    v.cid = 9101;
    v.title = "矩阵乘法";
    v.owner = "数学老师";
    v.duration = 300;
    v.tracks = R"([{"lan": "ai-zh", "subtitle_url": "//i0.hdslb.com/bfs/subtitle/s.json"}])";
    v.subtitle_files["s.json"] = R"({"body": [{"content": "第一句"}]})";
    site.add_video(v);
    model.add_rule("standby_summary", "专业的视频总结助手", "【视频总结】一段总结");
    // The agent's feed lists that video.
    site.json_route("GET", kFeedPath,
                    {{"item", Json::array({{{"bvid", v.bvid}, {"title", v.title}, {"id", v.aid}, {"duration", v.duration},
                                            {"owner", {{"mid", 4242}, {"name", v.owner}}}}})}});
  }
  void TearDown() override {
    held.release();
    BrainTest::TearDown();
  }

  // Holds every request that `matches` picks until the test ends; `reached` tells that one came.
  void hold(FakeServer& server, std::function<bool(const httplib::Request&)> matches) {
    server.intercept([this, matches = std::move(matches), wait = held.waiter(120s)](const httplib::Request& req,
                                                                                       httplib::Response&, std::size_t) {
      if (!matches(req)) return false;
      reached = true;
      wait();
      return false;
    });
  }

  std::unique_ptr<Program> start(Role role) {
    switch (role) {
      case Role::kAgent:
        // The agent signs its video requests the direct client's way.
        site.set_direct_signature(true);
        return std::make_unique<Program>(std::vector<std::string>{"--bot"}, EnvChanges{{"BILI_AUTO_START", "1"}}, out.path());
      case Role::kMonitor:
        return std::make_unique<Program>(std::vector<std::string>{"--monitor"}, EnvChanges{}, out.path());
      case Role::kStandby:
        mentions.set_items(Json::array({{{"id", 1},
                                         {"business", "reply"},
                                         {"item", {{"subject_id", kVideoAid}, {"business_id", 7001},
                                                   {"reply_name", "观众"}, {"content", "@小助手 总结一下"}}}}}));
        return std::make_unique<Program>(std::vector<std::string>{"--standby"}, EnvChanges{}, out.path());
    }
    return nullptr;
  }

  FakeAccountComments comments{site};
  FakeMentionSite mentions{site};
  FakeMessageSite messages{site};
  TempDir out;
  ReleaseGate held;
  std::atomic<bool> reached{false};
};

// Every line from `from` on that a stop must not leave: a failure, or the library's own words.
std::vector<std::string> failure_lines(const std::string& text, std::size_t from) {
  std::vector<std::string> found;
  std::size_t at = std::min(from, text.size());
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    for (const char* failure : {"[ERROR]", "[ERR]", "异常", "terminate called", "Operation canceled", "co_await", "[system:"}) {
      if (line.find(failure) != std::string::npos) {
        found.push_back(line);
        break;
      }
    }
    at = end + 1;
  }
  return found;
}

TEST_P(RoleStops, TheRoleEndsCleanlyAndReleasesTheLock) {
  const StopPoint& row = GetParam();
  std::unique_ptr<WatchedNotes> notes;
  if (row.where == Where::kSearch) notes = std::make_unique<WatchedNotes>(core::resolve_knowledge_base_dir(core::load_config()));
  if (row.where == Where::kSite) {
    const std::string path = row.at;
    hold(site, [path](const httplib::Request& req) { return req.path == path; });
  } else if (row.where == Where::kModel) {
    const std::string marker = row.at;
    hold(model, [marker](const httplib::Request& req) { return req.body.find(marker) != std::string::npos; });
  }
  auto role = start(row.role);
  const auto printed = [&] { return role->out() + role->err(); };

  switch (row.where) {
    case Where::kSite:
    case Where::kModel:
      ASSERT_TRUE(wait_until([&] { return reached.load(); }, 60s)) << printed();
      break;
    case Where::kSearch:
      ASSERT_TRUE(notes->wait_for_open(60s)) << printed();
      // Frozen at once: the search is proven under way while the stop is sent.
      ::kill(role->pid(), SIGSTOP);
      ASSERT_LT(notes->opened(), kNotes) << "the search ended before the stop";
      ASSERT_NE(role->out().find("工具计划 @观众40: knowledge_search"), std::string::npos) << printed();
      break;
    case Where::kRest:
      ASSERT_TRUE(wait_until([&] { return printed().find(row.at) != std::string::npos; }, 60s)) << printed();
      break;
  }
  const std::size_t out_before = role->out().size(), err_before = role->err().size();
  role->signal(row.signal);
  if (row.where == Where::kSearch) ::kill(role->pid(), SIGCONT);

  EXPECT_EQ(role->wait(60s), 0) << printed();
  EXPECT_FALSE(fs::exists(core::BOT_LOCK_FILE())) << printed();
  EXPECT_FALSE(fs::exists(core::BOT_LOCK_FILE().string() + "-owner")) << printed();
  for (const auto& [text, from] : {std::pair{role->out(), out_before}, std::pair{role->err(), err_before}}) {
    EXPECT_EQ(failure_lines(text, from), std::vector<std::string>{}) << printed();
  }
}

constexpr const char* kNav = "/x/web-interface/nav";

const StopPoint kStopPoints[] = {
    {"AgentWarmingUpItsCookies", Role::kAgent, Where::kSite, "/", SIGTERM},
    {"AgentReadingReplyNotifications", Role::kAgent, Where::kSite, "/x/msgfeed/reply", SIGINT},
    {"AgentReadingConversations", Role::kAgent, Where::kSite, FakeMessageSite::kSessionsPath, SIGTERM},
    {"AgentReadingMentions", Role::kAgent, Where::kSite, "/x/msgfeed/at", SIGTERM},
    {"AgentSearchingItsNotes", Role::kAgent, Where::kSearch, nullptr, SIGTERM},
    {"AgentAwaitingTheModelsAnswer", Role::kAgent, Where::kModel, "正在回复别人的评论", SIGINT},
    {"AgentPostingItsAnswer", Role::kAgent, Where::kSite, "/x/v2/reply/add", SIGTERM},
    {"AgentReadingTheFeed", Role::kAgent, Where::kSite, kFeedPath, SIGTERM},
    {"AgentReadingSubtitles", Role::kAgent, Where::kSite, "/bfs/subtitle/s.json", SIGTERM},
    {"AgentAwaitingItsJudgement", Role::kAgent, Where::kModel, "一个在B站认真看视频、学习知识的AI", SIGTERM},
    {"MonitorAtItsFirstSiteRequest", Role::kMonitor, Where::kSite, "/x/frontend/finger/spi", SIGTERM},
    {"MonitorReadingReplyNotifications", Role::kMonitor, Where::kSite, "/x/msgfeed/reply", SIGTERM},
    {"MonitorReadingConversations", Role::kMonitor, Where::kSite, FakeMessageSite::kSessionsPath, SIGINT},
    {"MonitorSearchingItsNotes", Role::kMonitor, Where::kSearch, nullptr, SIGTERM},
    {"MonitorSearchingItsNotesOnCtrlC", Role::kMonitor, Where::kSearch, nullptr, SIGINT},
    {"MonitorAwaitingTheModelsAnswer", Role::kMonitor, Where::kModel, "正在回复别人的评论", SIGTERM},
    {"MonitorPostingItsAnswer", Role::kMonitor, Where::kSite, "/x/v2/reply/add", SIGTERM},
    {"MonitorBetweenChecks", Role::kMonitor, Where::kRest, "处理了", SIGTERM},
    {"StandbyCheckingItsLogin", Role::kStandby, Where::kSite, kNav, SIGTERM},
    {"StandbyReadingMentions", Role::kStandby, Where::kSite, "/x/msgfeed/at", SIGINT},
    {"StandbyReadingTheVideo", Role::kStandby, Where::kSite, "/x/web-interface/view", SIGTERM},
    {"StandbyAwaitingTheSummary", Role::kStandby, Where::kModel, "专业的视频总结助手", SIGTERM},
    {"StandbyPostingTheSummary", Role::kStandby, Where::kSite, "/x/v2/reply/add", SIGINT},
    {"StandbyBetweenChecks", Role::kStandby, Where::kRest, "已回复", SIGTERM},
};

INSTANTIATE_TEST_SUITE_P(Everywhere, RoleStops, ::testing::ValuesIn(kStopPoints),
                         [](const ::testing::TestParamInfo<StopPoint>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirawen::test
