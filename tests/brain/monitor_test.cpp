// The monitor mode and its @-mention handler, over the fake site and the routed fake model, with
// scripted comment and private-message managers.

#include "api/throttle.hpp"
#include "brain/comment_manager.hpp"
#include "brain/monitor.hpp"
#include "brain/monitor_bot.hpp"
#include "brain/session_ends.hpp"
#include "brain/standby.hpp"
#include "brain/work_items.hpp"
#include "core/user_data.hpp"
#include "utils/async.hpp"
#include "utils/clock.hpp"
#include "utils/lock.hpp"
#include "utils/storage.hpp"

#include "support/outbox_fakes.hpp"
#include "support/brain_fixture.hpp"
#include "support/child_role.hpp"
#include "support/run_coroutine.hpp"
#include "support/fake_site_comments.hpp"
#include "support/fake_site_mentions.hpp"
#include "support/fake_site_messages.hpp"
#include "support/manual_gate.hpp"
#include "support/stub_comment_manager.hpp"

#include <atomic>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <streambuf>
#include <thread>
#include <utility>

namespace mirawen::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAtMarker = "You are a concise, factual Bilibili AI comment assistant.";
constexpr const char* kAtReply = "视频讲的是矩阵乘法";
constexpr std::int64_t kAid = 9001;

// A comment manager whose replies, processed set and pass are scripted.
class ScriptedComments : public StubCommentManager {
 public:
  awaitable<int> process_new_comments(api::BiliClient&) override {
    ++passes;
    model_failures += failures_per_pass;
    co_return pass_count;
  }
  std::int64_t reply_model_failures() const override { return model_failures; }
  awaitable<brain::CommentReplyResult> reply_to_comment(api::BiliClient&, Json comment, std::string text, brain::Held&,
                                                        bool is_at_mention) override {
    replies.push_back({{"comment", comment}, {"text", text}, {"at", is_at_mention}});
    if (throws > 0) {
      --throws;
      throw std::runtime_error("连接被重置");
    }
    brain::CommentReplyResult r;
    r.sent = true;
    if (!outcomes.empty()) {
      r = outcomes.front();
      outcomes.pop_front();
    }
    co_return r;
  }
  bool _is_comment_processed(const Json& id) const override { return processed.contains(id.dump()); }
  void _mark_comment_processed(const Json& id) override { processed.insert(id.dump()); }
  bool _is_comment_answered(const Json& id) const override { return answered.contains(id.dump()); }

  int passes = 0;
  int pass_count = 0;
  int throws = 0;  // replies that fail unexpectedly, before the outcomes
  int failures_per_pass = 0;
  std::int64_t model_failures = 0;
  std::vector<Json> replies;
  std::deque<brain::CommentReplyResult> outcomes;
  std::set<std::string> processed;
  std::set<std::string> answered;
};

class ScriptedMessages : public brain::PrivateMessageManager {
 public:
  awaitable<int> process_new_messages(std::optional<int>, std::optional<bool>) override {
    ++passes;
    model_failures += failures_per_pass;
    if (!failure.empty()) throw std::runtime_error(failure);
    co_return 0;
  }
  std::int64_t reply_model_failures() const override { return model_failures; }
  awaitable<std::optional<Json>> get_chat_target() override { co_return std::nullopt; }
  awaitable<brain::PostOutcome> send_once(std::string, std::int64_t, std::string, Json, bool, bool) override {
    co_return brain::PostOutcome{};
  }

  int passes = 0;
  int failures_per_pass = 0;
  std::int64_t model_failures = 0;
  std::string failure;
};

// One @ notification as the site lists it, under the video kAid.
Json at_item(std::int64_t id, std::int64_t rpid, std::int64_t mid = 900) {
  return {{"id", id},
          {"user", {{"mid", mid}, {"nickname", "观众" + std::to_string(id)}}},
          {"item", {{"type", "reply"}, {"business", "评论"}, {"subject_id", kAid}, {"source_id", rpid},
                    {"business_id", 1}, {"title", "@本账号 这期讲了什么？"},
                    {"uri", "https://www.bilibili.com/video/av" + std::to_string(kAid)}}},
          {"at_time", 1700000000}};
}

constexpr int kDied = 77;

// A second process of this test program, as the agent, a monitor or standby would run: one comment
// pass ("scan:..."), one @ check ("at:...") or one standby poll ("standby:..."), which ends the
// process at once where the argument says: "...:before" just before a post leaves, "...:accepted"
// just after the site accepted it.
int dying_reply_role(const std::string& arg) {
  const auto colon = arg.find(':');
  const bool at_acceptance = arg.substr(colon + 1) == "accepted";
  const auto die = [at_acceptance](bool accepted) {
    if (accepted == at_acceptance) std::_Exit(kDied);
  };
  if (arg.substr(0, colon) == "standby") {
    brain::StandbyBot standby;
    standby.send_hook = die;
    run_coroutine(standby.run(1));
    return 0;
  }
  api::BiliClient bili;
  bili.credential = bili._load_credential();
  bili.uid = 7;
  auto manager = std::make_shared<brain::CommentManager>(*bili.credential, 7, 0);
  manager->send_hook = die;
  if (arg.substr(0, colon) == "scan") {
    (void)run_coroutine(manager->process_new_comments(bili));
    return 0;
  }
  brain::MonitorBotImpl bot;
  Json cfg = brain::load_monitor_config();
  cfg["process_existing_at_mentions"] = true;
  bot.attach_agent(cfg, bili, 7, manager, nullptr);
  (void)run_coroutine(bot._check_mentions());
  return 0;
}
const bool kDyingReplyRole = register_child_role("dying-comment-reply", dying_reply_role);

class Monitor : public BrainTest {
 protected:
  test::RecordClock record_clock;
  void SetUp() override {
    BrainTest::SetUp();
    model.add_rule("at_reply", kAtMarker, kAtReply);
    FakeSite::Video v;
    v.bvid = "BV1St4y1B7sA";
    v.aid = kAid;
    v.cid = 9101;
    v.title = "矩阵乘法";
    site.add_video(v);
    bili.credential = bili._load_credential();
    bili.uid = 7;
  }

  // A monitor as the agent uses it, on the test's clock.
  std::unique_ptr<brain::MonitorBotImpl> watcher(const Json& changes = Json::object()) {
    auto bot = std::make_unique<brain::MonitorBotImpl>();
    Json cfg = brain::load_monitor_config();
    for (const auto& [k, v] : changes.items()) cfg[k] = v;
    bot->attach_agent(cfg, bili, 7, comments, messages);
    bot->monotonic = [this] { return now; };
    bot->dice = [] { return 0.99; };
    return bot;
  }
  int check(brain::MonitorBotImpl& bot) {
    const int n = run(bot._check_mentions());
    log += output;
    return n;
  }
  int at_calls() const {
    int n = 0;
    for (const auto& name : model.answered_rules()) n += name == "at_reply";
    return n;
  }

  // The account's video under which every reply channel meets one comment; the comment pass
  // decides to reply to it.
  void let_channels_reply(FakeAccountComments& account) {
    account.set_videos(Json::array({{{"aid", kAid}, {"bvid", "BV1St4y1B7sA"}}}));
    utils::atomic_write_file(core::COMMENT_LOG_FILE(), Json{{"reply_feed_baseline_initialized", true}}.dump());
    edit_config([](Json& cfg) {
      cfg["interaction"]["prob_comment_others"] = 1e9;
      cfg["interaction"]["comment_agent_tools_enabled"] = false;
    });
  }
  // The notice `notice` of an @-mention in comment `rpid` (a reply in the thread of `root`, when
  // given), with a request standby answers.
  void mention(std::int64_t rpid, std::int64_t notice, std::int64_t root = 0) {
    Json item = at_item(notice, rpid, 900 + notice);
    item["business"] = "reply";
    item["item"]["content"] = "@本账号 总结一下这期";
    if (root != 0) item["item"]["root_id"] = root;
    mentions.set_items(Json::array({item}));
  }
  // That mention, and its comment listed under the account's video.
  void mention_in_comment(FakeAccountComments& account, std::int64_t rpid, std::int64_t notice) {
    account.set_comments(kAid, Json::array({{{"rpid", rpid},
                                             {"ctime", 1765000500},
                                             {"member", {{"mid", 900 + notice}, {"uname", "观众"}}},
                                             {"content", {{"message", "@本账号 这期讲了什么？"}}},
                                             {"replies", nullptr}}}));
    mention(rpid, notice);
  }
  static brain::ItemState item_state(std::int64_t rpid) {
    return brain::WorkItems(core::DATA_DIR()).look(brain::WorkItems::comment_key(rpid)).state;
  }
  static int posts_under(const FakeAccountComments& account, std::int64_t rpid) {
    int n = 0;
    for (const auto& post : account.posts()) n += post["parent"] == rpid;
    return n;
  }

  // Every reply channel of one process, by name: a comment pass ("scan"), an @ check of the agent
  // ("at") and a standby poll ("standby").
  struct ReplyChannels {
    std::shared_ptr<brain::CommentManager> manager;
    std::unique_ptr<brain::MonitorBotImpl> bot;
    std::map<std::string, std::function<void()>> run;
  };
  ReplyChannels reply_channels() {
    ReplyChannels out;
    out.manager = std::make_shared<brain::CommentManager>(*bili.credential, 7, 0, brain::CommentManagerSeams{kSeed, {}});
    out.bot = std::make_unique<brain::MonitorBotImpl>();
    Json cfg = brain::load_monitor_config();
    cfg["process_existing_at_mentions"] = true;
    out.bot->attach_agent(cfg, bili, 7, out.manager, messages);
    out.bot->dice = [] { return 0.99; };
    brain::CommentManager* manager = out.manager.get();
    brain::MonitorBotImpl* bot = out.bot.get();
    out.run = {
        {"scan",
         [this, manager] {
           run(manager->process_new_comments(bili));
           log += output;
         }},
        {"at", [this, bot] { check(*bot); }},
        {"standby",
         [this] {
           brain::StandbyBot standby;
           run(standby.run(1));
           log += output;
         }},
    };
    return out;
  }

  api::BiliClient bili;
  FakeMentionSite mentions{site};
  std::shared_ptr<ScriptedComments> comments = std::make_shared<ScriptedComments>();
  std::shared_ptr<ScriptedMessages> messages = std::make_shared<ScriptedMessages>();
  double now = 1000;
  std::string log;  // what the checks printed
};

TEST_F(Monitor, TheFirstCheckEverTakesABaselineAndAnswersNothing) {
  mentions.set_items(Json::array({at_item(1, 5001), at_item(2, 5002)}));
  auto bot = watcher();
  EXPECT_EQ(check(*bot), 0);
  EXPECT_TRUE(comments->replies.empty());
  EXPECT_EQ(at_calls(), 0);
  EXPECT_TRUE(fs::exists(core::DATA_DIR() / brain::MONITOR_AT_STATE_FILE_NAME));

  // A new notice after the baseline is answered, also by a monitor built later (another process).
  mentions.set_items(Json::array({at_item(3, 5003), at_item(1, 5001), at_item(2, 5002)}));
  auto later = watcher();
  EXPECT_EQ(check(*later), 1);
  ASSERT_EQ(comments->replies.size(), 1u);
  const Json& sent = comments->replies[0];
  EXPECT_EQ(sent["comment"]["id"], 5003);
  EXPECT_EQ(sent["comment"]["aid"], std::to_string(kAid));
  EXPECT_EQ(sent["comment"]["parent_id"], 5003);
  EXPECT_EQ(sent["comment"]["source"], "at_notification");
  EXPECT_EQ(sent["at"], true);
  EXPECT_NE(sent["text"].get<std::string>().find(kAtReply), std::string::npos);
  EXPECT_TRUE(comments->processed.contains(Json(5003).dump()));
  EXPECT_EQ(later->stats()["mentions_processed"], 1);
  EXPECT_EQ(later->stats()["total_replies"], 1);
}

TEST_F(Monitor, ExistingNoticesAreAnsweredWhenAskedUpToTheLimitPerCheck) {
  Json items = Json::array();
  for (int i = 1; i <= 5; ++i) items.push_back(at_item(i, 5000 + i));
  mentions.set_items(items);
  auto bot = watcher({{"process_existing_at_mentions", true}, {"max_replies_per_check", 2}});
  EXPECT_EQ(check(*bot), 2);
  EXPECT_EQ(check(*bot), 2);
  EXPECT_EQ(check(*bot), 1);
  EXPECT_EQ(check(*bot), 0);
  EXPECT_EQ(comments->replies.size(), 5u);
}

TEST_F(Monitor, ANoticeWhoseCommentWasAnsweredCostsNoModelCall) {
  mentions.set_items(Json::array({at_item(1, 5001)}));
  comments->processed.insert(Json(5001).dump());
  comments->answered.insert(Json(5001).dump());
  auto bot = watcher({{"process_existing_at_mentions", true}});
  EXPECT_EQ(check(*bot), 1) << log;
  EXPECT_EQ(at_calls(), 0);
  EXPECT_TRUE(comments->replies.empty());
  EXPECT_TRUE(bot->is_at_processed("1"));
}

TEST_F(Monitor, FailedDeliveriesAreRetriedTwiceAndATerminalFailureEndsAtOnce) {
  brain::CommentReplyResult failed, sent, terminal;
  failed.reason = "post failed";
  sent.sent = true;
  terminal.reason = "12006 没有该评论";
  terminal.terminal = true;
  struct Row {
    const char* name;
    std::vector<brain::CommentReplyResult> outcomes;
    int sent_at_check;  // 0: never
    bool comment_marked;
    int checks;
    int throws = 0;
  } rows[] = {
      {"two failures then success", {failed, failed, sent}, 3, true, 3},
      {"three failures", {failed, failed, failed}, 0, false, 3},
      {"terminal", {terminal}, 0, true, 1},
      {"two unexpected failures then success", {sent}, 3, true, 3, 2},
      {"three unexpected failures", {}, 0, false, 3, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    fs::remove(core::DATA_DIR() / brain::MONITOR_AT_STATE_FILE_NAME, ec);
    fs::remove(core::DATA_DIR() / brain::WORK_ITEMS_FILE_NAME, ec);
    comments = std::make_shared<ScriptedComments>();
    comments->outcomes.assign(row.outcomes.begin(), row.outcomes.end());
    comments->throws = row.throws;
    mentions.set_items(Json::array({at_item(1, 5001)}));
    auto bot = watcher({{"process_existing_at_mentions", true}});
    for (int i = 1; i <= row.checks; ++i) {
      check(*bot);
      EXPECT_EQ(bot->is_at_processed("1"), i == row.checks) << "check " << i;
    }
    EXPECT_EQ(static_cast<int>(comments->replies.size()), row.checks);
    // Handled: later checks send nothing more.
    check(*bot);
    EXPECT_EQ(static_cast<int>(comments->replies.size()), row.checks);
    EXPECT_EQ(comments->processed.contains(Json(5001).dump()), row.comment_marked);
    EXPECT_EQ(bot->stats().value("total_replies", 0), row.sent_at_check ? 1 : 0);
  }
}

TEST_F(Monitor, AModelOutageIsAFailedAttemptAndTheNoticeIsAnsweredWhenTheModelIsBack) {
  mentions.set_items(Json::array({at_item(1, 5001)}));
  auto bot = watcher({{"process_existing_at_mentions", true}});
  model.fail_model(kBrainModel, ModelFailure::kServerError500);
  EXPECT_EQ(check(*bot), 0) << log;
  EXPECT_FALSE(bot->is_at_processed("1"));
  EXPECT_EQ(bot->at_attempts("1"), 1);
  EXPECT_TRUE(comments->replies.empty());
  EXPECT_EQ(bot->stats()["errors"], 1);
  EXPECT_EQ(bot->stats().value("mentions_processed", 0), 0);

  model.clear_model_failures();
  EXPECT_EQ(check(*bot), 1) << log;
  ASSERT_EQ(comments->replies.size(), 1u);
  EXPECT_NE(comments->replies[0]["text"].get<std::string>().find(kAtReply), std::string::npos);
  EXPECT_TRUE(bot->is_at_processed("1"));
  EXPECT_EQ(bot->stats()["total_replies"], 1);

  // An outage that outlasts three checks gives the notice up, as failed deliveries do.
  mentions.set_items(Json::array({at_item(2, 5002)}));
  model.fail_model(kBrainModel, ModelFailure::kServerError500);
  for (int i = 1; i <= 3; ++i) {
    check(*bot);
    EXPECT_EQ(bot->is_at_processed("2"), i == 3) << "check " << i;
  }
  EXPECT_EQ(comments->replies.size(), 1u);
  EXPECT_EQ(bot->stats()["errors"], 4);
}

TEST_F(Monitor, TheCommentTextComesFromTheNoticesSourceContentBeforeTheVideoTitle) {
  Json item = at_item(1, 5001);
  item["item"]["source_content"] = "@本账号 第三分钟那个公式怎么来的？";
  mentions.set_items(Json::array({item}));
  auto bot = watcher({{"process_existing_at_mentions", true}});
  EXPECT_EQ(check(*bot), 1) << log;
  std::string prompt;
  for (const auto& request : model.model_requests()) {
    if (request.messages().dump().find(kAtMarker) != std::string::npos) prompt = request.last_user_text();
  }
  EXPECT_NE(prompt.find("Comment: @本账号 第三分钟那个公式怎么来的？"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("这期讲了什么"), std::string::npos) << prompt;
}

TEST_F(Monitor, AnEmptyOrMarkerOnlyModelAnswerSendsNothing) {
  const std::string answers[] = {"", "（内容由AI生成并由AI回复）", " (内容由AI生成并由AI回复)\n"};
  for (std::size_t i = 0; i < std::size(answers); ++i) {
    SCOPED_TRACE(answers[i]);
    model.clear_rules();
    model.add_rule("at_reply", kAtMarker, answers[i]);
    const std::int64_t id = static_cast<std::int64_t>(i) + 1;
    mentions.set_items(Json::array({at_item(id, 5000 + id)}));
    auto bot = watcher({{"process_existing_at_mentions", true}});
    EXPECT_EQ(check(*bot), 1);
    EXPECT_TRUE(comments->replies.empty());
    EXPECT_TRUE(bot->is_at_processed(std::to_string(id)));
  }
}

TEST_F(Monitor, TheOwnersNoticeHandledUnderTheOldCommentIdIsRequeuedOnce) {
  set_live("owner_share", "owner_bili_uid", "4242");
  Json owner = at_item(1, 5001, 4242);
  owner["item"]["business_id"] = 6001;  // the id the older routing answered under
  mentions.set_items(Json::array({owner, at_item(2, 5002, 900)}));
  // Both were handled before.
  utils::atomic_write_file(core::DATA_DIR() / brain::MONITOR_AT_STATE_FILE_NAME,
                           R"({"processed_ids": ["1", "2"], "attempts": {}, "source_routing_migrated_ids": []})");
  auto bot = watcher();
  EXPECT_EQ(check(*bot), 1);
  ASSERT_EQ(comments->replies.size(), 1u);
  EXPECT_EQ(comments->replies[0]["comment"]["id"], 5001);
  auto again = watcher();
  EXPECT_EQ(check(*again), 0);
  EXPECT_EQ(comments->replies.size(), 1u);
}

// The comment channel and the @ channel of one account, each run as a new process would.
TEST_F(Monitor, AMentionWhoseCommentWasOnlyLikedDuringAnOutageIsAnsweredInTheNextRun) {
  FakeAccountComments account{site};
  account.set_videos(Json::array({{{"aid", kAid}, {"bvid", "BV1St4y1B7sA"}}}));
  account.set_comments(kAid, Json::array({{{"rpid", 5001},
                                           {"ctime", 1765000500},
                                           {"member", {{"mid", 900}, {"uname", "观众1"}}},
                                           {"content", {{"message", "@本账号 这期讲了什么？"}}},
                                           {"replies", nullptr}}}));
  mentions.set_items(Json::array({at_item(1, 5001)}));
  utils::atomic_write_file(core::COMMENT_LOG_FILE(), Json{{"reply_feed_baseline_initialized", true}}.dump());
  // The comment channel likes or leaves comments, never answers them.
  edit_config([](Json& cfg) { cfg["interaction"]["prob_comment_others"] = 0; });
  auto run_once = [&](std::uint64_t seed) {
    auto manager = std::make_shared<brain::CommentManager>(*bili.credential, 7, 0, brain::CommentManagerSeams{seed, {}});
    auto bot = std::make_unique<brain::MonitorBotImpl>();
    Json cfg = brain::load_monitor_config();
    cfg["process_existing_at_mentions"] = true;
    bot->attach_agent(cfg, bili, 7, manager, messages);
    bot->dice = [] { return 0.99; };
    run(manager->process_new_comments(bili));
    log += output;
    check(*bot);
  };

  model.fail_model(kBrainModel, ModelFailure::kServerError500);
  constexpr std::uint64_t kLikingSeed = 1;  // the comment channel's first draw likes the comment
  run_once(kLikingSeed);
  ASSERT_EQ(account.likes().size(), 1u) << log;
  EXPECT_TRUE(account.posts().empty());

  model.clear_model_failures();
  run_once(kSeed + 1);
  const auto posts = account.posts();
  ASSERT_EQ(posts.size(), 1u) << log;
  EXPECT_EQ(posts[0]["parent"], 5001);
  EXPECT_NE(posts[0]["message"].get<std::string>().find(kAtReply), std::string::npos);
  // Answered: neither channel takes it up again.
  run_once(kSeed + 2);
  EXPECT_EQ(account.posts().size(), 1u) << log;
}

// The comment pass and the @ check meet one comment that @-mentions the account at the same time:
// each reaches the (slow) model while the other is still waiting for it.
TEST_F(Monitor, TwoChannelsThatSeeOneCommentAtOnceSendOneReply) {
  FakeAccountComments account{site};
  let_channels_reply(account);
  model.set_slow_delay(std::chrono::milliseconds(800));
  model.fail_model(kBrainModel, ModelFailure::kSlow);
  const auto manager = [&] { return std::make_shared<brain::CommentManager>(*bili.credential, 7, 0, brain::CommentManagerSeams{kSeed, {}}); };
  struct Row {
    const char* name;
    bool two_processes;  // each channel with its own manager and loop, as the agent and a monitor
  };
  std::int64_t rpid = 6001;
  std::int64_t notice = 61;
  for (const Row& row : {Row{"two coroutines of one process", false}, Row{"two managers on two threads", true}}) {
    SCOPED_TRACE(row.name);
    account.set_comments(kAid, Json::array({{{"rpid", rpid},
                                             {"ctime", 1765000500},
                                             {"member", {{"mid", 900 + notice}, {"uname", "观众"}}},
                                             {"content", {{"message", "@本账号 这期讲了什么？"}}},
                                             {"replies", nullptr}}}));
    mentions.set_items(Json::array({at_item(notice, rpid, 900 + notice)}));
    auto scan = manager();
    auto at_side = row.two_processes ? manager() : scan;
    auto bot = std::make_unique<brain::MonitorBotImpl>();
    Json cfg = brain::load_monitor_config();
    cfg["process_existing_at_mentions"] = true;
    bot->attach_agent(cfg, bili, 7, at_side, messages);
    bot->dice = [] { return 0.99; };

    if (row.two_processes) {
      std::thread other([&] { (void)run_coroutine(scan->process_new_comments(bili)); });
      check(*bot);
      other.join();
    } else {
      std::vector<awaitable<int>> both;
      both.push_back(scan->process_new_comments(bili));
      both.push_back(bot->_check_mentions());
      run(utils::gather(std::move(both), 0));
      log += output;
    }
    EXPECT_EQ(posts_under(account, rpid), 1) << log;

    // Later checks of both channels answer nothing more, and the notice is done.
    run(scan->process_new_comments(bili));
    check(*bot);
    check(*bot);
    EXPECT_EQ(posts_under(account, rpid), 1) << log;
    EXPECT_TRUE(bot->is_at_processed(std::to_string(notice))) << log;
    ++rpid;
    ++notice;
  }
}

// A process that dies between the site's acceptance of a reply and its mark leaves the comment
// sending: whichever channel takes it over (the comment pass, the @ check or standby) finds the
// reply under the comment and sends nothing more. One that died before its post left has its
// comment answered once by the taker.
TEST_F(Monitor, AReplyTheSiteTookJustBeforeItsProcessDiedIsNotSentAgain) {
  FakeAccountComments account{site};
  let_channels_reply(account);
  struct Row {
    const char* name;
    const char* died;   // the channel of the process that died, and where
    const char* taker;  // the channel that meets the comment first in the next run
    int posted_before_dying;
  };
  const Row rows[] = {
      {"comment pass died after acceptance, taken over by a comment pass", "scan:accepted", "scan", 1},
      {"comment pass died after acceptance, taken over by an @ check", "scan:accepted", "at", 1},
      {"@ check died after acceptance, taken over by a comment pass", "at:accepted", "scan", 1},
      {"standby died after acceptance, taken over by standby", "standby:accepted", "standby", 1},
      {"standby died after acceptance, taken over by an @ check", "standby:accepted", "at", 1},
      {"comment pass died before its post left", "scan:before", "scan", 0},
  };
  std::int64_t rpid = 7001;
  std::int64_t notice = 71;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mention_in_comment(account, rpid, notice);
    const pid_t child = spawn_child_role("dying-comment-reply", row.died);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kDied) << "the process did not die where it was told";
    ASSERT_EQ(posts_under(account, rpid), row.posted_before_dying);

    // The next run, once the settle window passed: the taker first, then every channel once more.
    record_clock.past_the_settle_window();
    const ReplyChannels channels = reply_channels();
    channels.run.at(row.taker)();
    for (const auto& [name, channel] : channels.run) channel();
    EXPECT_EQ(posts_under(account, rpid), 1) << log;
    EXPECT_EQ(brain::WorkItems(core::DATA_DIR()).look(brain::WorkItems::comment_key(rpid)).state,
              brain::ItemState::kAnswered);
    EXPECT_TRUE(channels.bot->is_at_processed(std::to_string(notice))) << log;
    ++rpid;
    ++notice;
  }
}

// A post whose answer never came (the connection closed, a server error) may be on the site: it is
// looked for under the comment at once, and by the next pass of any channel, in the same process.
// Taken by the site, the comment is answered without a second post; lost before the site saw it, it
// is posted once more once the settle window passed; lost every time, it is given up at the third
// try like any reply that failed three times. Only the site's own refusal fails a try at once.
TEST_F(Monitor, APostWithoutTheSitesAnswerIsLookedUpBeforeItIsSentAgain) {
  FakeAccountComments account{site};
  let_channels_reply(account);
  using brain::ItemState;
  const ScriptedAnswer cut = FakeSite::cut_off();
  struct Row {
    const char* name;
    const char* sender;                // the channel whose post got no answer
    bool taken;                        // the site took that post, then the connection closed
    std::vector<ScriptedAnswer> lost;  // what the posts get instead of the site, from that one on
    ItemState after_sender;
    const char* taker;                 // the channel that meets the comment next
    int posted;                        // replies under the comment in the end
    std::size_t requests;
    ItemState end;
  };
  const Row rows[] = {
      {"comment pass, taken, then a comment pass", "scan", true, {}, ItemState::kAnswered, "scan", 1, 1, ItemState::kAnswered},
      {"comment pass, taken, then an @ check", "scan", true, {}, ItemState::kAnswered, "at", 1, 1, ItemState::kAnswered},
      {"@ check, taken, then a comment pass", "at", true, {}, ItemState::kAnswered, "scan", 1, 1, ItemState::kAnswered},
      {"@ check, taken, then an @ check", "at", true, {}, ItemState::kAnswered, "at", 1, 1, ItemState::kAnswered},
      {"standby, taken, then an @ check", "standby", true, {}, ItemState::kAnswered, "at", 1, 1, ItemState::kAnswered},
      {"comment pass, cut off before the site saw it", "scan", false, {cut}, ItemState::kSending, "scan", 1, 2,
       ItemState::kAnswered},
      {"@ check, a server error", "at", false, {FakeSite::http_500()}, ItemState::kSending, "at", 1, 2,
       ItemState::kAnswered},
      {"standby, cut off before the site saw it", "standby", false, {cut}, ItemState::kSending, "scan", 1, 2,
       ItemState::kAnswered},
      {"comment pass, cut off every time", "scan", false, {cut, cut, cut}, ItemState::kSending, "scan", 0, 3,
       ItemState::kGivenUp},
      {"comment pass, refused by the site", "scan", false, {FakeSite::site_code(-400, "请求错误")}, ItemState::kFailed,
       "scan", 1, 2, ItemState::kAnswered},
  };
  std::int64_t rpid = 7201;
  std::int64_t notice = 91;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mention_in_comment(account, rpid, notice);
    if (row.taken) account.cut_after_accepting();
    for (const ScriptedAnswer& answer : row.lost) site.script("/x/v2/reply/add", answer);
    const std::size_t requests_before = site.count("/x/v2/reply/add");
    const auto state = [&] { return brain::WorkItems(core::DATA_DIR()).look(brain::WorkItems::comment_key(rpid)).state; };

    // One process: the sender, then the taker, then every agent channel twice more.
    const ReplyChannels channels = reply_channels();
    channels.run.at(row.sender)();
    ASSERT_EQ(site.count("/x/v2/reply/add") - requests_before, 1u) << log;
    EXPECT_EQ(state(), row.after_sender) << log;
    // Each later pass comes once the settle window of the last post passed.
    record_clock.past_the_settle_window();
    channels.run.at(row.taker)();
    for (int round = 0; round < 2; ++round) {
      record_clock.past_the_settle_window();
      channels.run.at("scan")();
      record_clock.past_the_settle_window();
      channels.run.at("at")();
    }
    EXPECT_EQ(posts_under(account, rpid), row.posted) << log;
    EXPECT_EQ(site.count("/x/v2/reply/add") - requests_before, row.requests) << log;
    EXPECT_EQ(state(), row.end) << log;
    EXPECT_TRUE(channels.bot->is_at_processed(std::to_string(notice))) << log;
    ++rpid;
    ++notice;
  }
}

// A process that died just after the site took its reply, in a thread others kept replying to: by
// the time the next run looks, the reply sits on a middle page (older replies before it, a page of
// newer ones after it). Each channel reads back to it and posts nothing more.
TEST_F(Monitor, AReplyLaterRepliesPushedOntoAMiddlePageIsFoundAndNotSentAgain) {
  FakeAccountComments account{site};
  let_channels_reply(account);
  std::int64_t rpid = 7301;
  std::int64_t notice = 101;
  for (const char* channel : {"scan", "at", "standby"}) {
    SCOPED_TRACE(channel);
    mention_in_comment(account, rpid, notice);
    account.add_others_replies(kAid, rpid, 25, 3600);
    const pid_t child = spawn_child_role("dying-comment-reply", std::string(channel) + ":accepted");
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kDied) << "the process did not die where it was told";
    ASSERT_EQ(posts_under(account, rpid), 1);
    account.add_others_replies(kAid, rpid, brain::REPLY_THREAD_PAGE_SIZE);

    reply_channels().run.at(channel)();
    EXPECT_EQ(posts_under(account, rpid), 1) << log;
    EXPECT_EQ(item_state(rpid), brain::ItemState::kAnswered) << log;
    ++rpid;
    ++notice;
  }
}

// A mention that is itself a reply in another comment's thread: standby and the @ check post their
// reply into that thread, so each finds the other's reply there when it takes over a post whose
// answer was lost.
TEST_F(Monitor, AMentionInsideAReplyThreadLeftSendingByOneChannelIsFoundByTheOther) {
  FakeAccountComments account{site};
  struct Row {
    const char* sender;
    const char* taker;
  };
  std::int64_t rpid = 7501;
  std::int64_t notice = 121;
  for (const Row& row : {Row{"standby", "at"}, Row{"at", "standby"}}) {
    SCOPED_TRACE(std::string(row.sender) + " then " + row.taker);
    const std::int64_t root = rpid + 1000;
    mention(rpid, notice, root);
    account.cut_after_accepting();
    // The sender's own look (its read of the thread after the write) fails, so the taker is the one
    // to look.
    auto posted = std::make_shared<std::atomic<bool>>(false);
    site.intercept([posted](const httplib::Request& req, httplib::Response& res, std::size_t) {
      if (req.path == "/x/v2/reply/add") *posted = true;
      if (req.path != "/x/v2/reply/reply" || !*posted) return false;
      res.status = 500;
      return true;
    });
    const ReplyChannels channels = reply_channels();
    channels.run.at(row.sender)();
    site.intercept(nullptr);
    ASSERT_EQ(item_state(rpid), brain::ItemState::kSending) << log;
    channels.run.at(row.taker)();
    const auto posts = account.posts();
    ASSERT_EQ(posts_under(account, rpid), 1) << log;
    EXPECT_EQ(posts.back()["root"], root);
    EXPECT_EQ(item_state(rpid), brain::ItemState::kAnswered) << log;
    ++rpid;
    ++notice;
  }
}

// The standby mode and the agent's @ check meet one request in one comment, in either order: the
// first answers it, the other leaves it.
TEST_F(Monitor, StandbyAndTheAgentSeeingOneMentionSendOneReply) {
  FakeAccountComments account{site};
  std::int64_t rpid = 7101;
  std::int64_t notice = 81;
  for (const bool standby_first : {true, false}) {
    SCOPED_TRACE(standby_first ? "standby first" : "the agent first");
    mention(rpid, notice);
    const ReplyChannels channels = reply_channels();
    channels.run.at(standby_first ? "standby" : "at")();
    ASSERT_EQ(posts_under(account, rpid), 1) << log;
    channels.run.at(standby_first ? "at" : "standby")();
    EXPECT_EQ(posts_under(account, rpid), 1) << log;
    ++rpid;
    ++notice;
  }
}

// An earlier version counted a notice's failed deliveries in the state file: they count towards
// giving up its comment, whatever the work-item record already knew of that comment.
TEST_F(Monitor, AttemptsAnEarlierVersionKeptForANoticeCountForItsComment) {
  brain::CommentReplyResult failed;
  failed.reason = "post failed";
  for (const bool left_by_the_comment_pass : {false, true}) {
    SCOPED_TRACE(left_by_the_comment_pass ? "the comment pass left the comment" : "the record knows nothing of it");
    std::error_code ec;
    fs::remove(core::DATA_DIR() / brain::WORK_ITEMS_FILE_NAME, ec);
    if (left_by_the_comment_pass) {
      test::ScriptedOutbox box;
      ASSERT_TRUE(test::hold(box, brain::WorkItems::comment_key(5001), "comment_scan").handled("none"));
    }
    utils::atomic_write_file(core::DATA_DIR() / brain::MONITOR_AT_STATE_FILE_NAME,
                             R"({"processed_ids": [], "attempts": {"1": 2}, "source_routing_migrated_ids": []})");
    comments = std::make_shared<ScriptedComments>();
    comments->outcomes.push_back(failed);
    mentions.set_items(Json::array({at_item(1, 5001)}));
    log.clear();
    auto bot = watcher();
    check(*bot);
    // The third failed delivery of all gives the notice up.
    EXPECT_EQ(comments->replies.size(), 1u);
    EXPECT_TRUE(bot->is_at_processed("1")) << log;
    EXPECT_NE(log.find("mention delivery abandoned after 3 attempts"), std::string::npos) << log;
  }
}

// ---- the loop ---------------------------------------------------------------------------------

TEST_F(Monitor, ATickChecksEveryDueChannelAndIntervalsAreAtLeastFiveSeconds) {
  ASSERT_TRUE(brain::save_monitor_config(Json{{"comment_check_interval", 2}, {"private_msg_check_interval", "abc"}}));
  auto bot = watcher();
  run(bot->_tick());
  EXPECT_EQ(comments->passes, 1);
  EXPECT_EQ(messages->passes, 1);
  EXPECT_EQ(mentions.reads(), 1);
  now += 4;
  run(bot->_tick());
  EXPECT_EQ(comments->passes, 1);
  EXPECT_EQ(messages->passes, 1);
  now += 1;
  run(bot->_tick());
  EXPECT_EQ(comments->passes, 2);
  EXPECT_EQ(messages->passes, 2);
  EXPECT_EQ(mentions.reads(), 2);
}

TEST_F(Monitor, UnderARateLimitThatNeverLiftsTheRunEndsAfterHalfAnHourSayingSo) {
  ManualGate gate;
  api::detail::reset_throttle_for_tests();
  FakeAccountComments account{site};
  FakeMessageSite private_messages{site};
  for (const char* path : {"/x/space/wbi/arc/search", "/x/msgfeed/at", FakeMessageSite::kSessionsPath}) {
    site.script(path, FakeSite::rate_limited(), 100000);
  }
  brain::MonitorBotImpl bot;
  bot.monotonic = [&] { return gate.now; };  // the channels' intervals pass with the pauses
  const double started = gate.now;
  // Without an end of its own the run would go on: it is stopped once the site has limited it for
  // twice the half hour.
  bool finished = false;
  const auto watch = [&]() -> awaitable<void> {
    while (!finished) {
      co_await utils::async_sleep(10);
      if (gate.now - started >= 2 * brain::RATE_LIMITED_SESSION_END) bot.stop();
    }
  };
  const auto both = [&]() -> awaitable<bool> {
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, watch(), boost::asio::detached);
    const bool ok = static_cast<bool>(co_await bot.run());
    finished = true;
    co_return ok;
  };
  EXPECT_FALSE(run(both())) << output;
  utils::_release_bot_lock();
  EXPECT_NE(errors.find("B站持续限流（-799）已超过 30 分钟仍未解除，本次会话结束；请稍后再启动实时监听"), std::string::npos)
      << errors << output;
  EXPECT_GE(gate.now - started, brain::RATE_LIMITED_SESSION_END);
  EXPECT_LT(gate.now - started, 2 * brain::RATE_LIMITED_SESSION_END);
}

// What earlier runs left sending is settled when a monitor starts, whichever channels are switched
// on; a text still unsettled when it stops is named for the next start.
TEST_F(Monitor, TextsLeftSendingAreSettledAtTheStartAndThoseStillSendingNamedAtTheStop) {
  edit_config([](Json& cfg) { cfg["private_message"]["enabled"] = false; });
  FakeMessageSite conversations(site);
  const std::string share = brain::WorkItems::post_key("owner_share", "BV1Ab4y1C7dE");
  const std::string opener = brain::WorkItems::post_key("active_chat", "43");
  leave_sending(share, brain::ToTalker{42}, "这期讲得好，推荐给你");
  leave_sending(opener, brain::ToTalker{43}, "你好，想和你聊聊向量数据库的入门");
  conversations.set_conversation(
      42, "主人", FakeMessageSite::text_message(5001, FakeMessageSite::kSelf, "这期讲得好，推荐给你", 1700000000));
  brain::MonitorBotImpl bot;
  const auto stop_once_running = [&]() -> awaitable<void> {
    while (!bot.running()) co_await utils::async_sleep(0.01);
    bot.stop();
  };
  const auto both = [&]() -> awaitable<bool> {
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, stop_once_running(), boost::asio::detached);
    co_return static_cast<bool>(co_await bot.run());
  };
  EXPECT_TRUE(run(both())) << errors << output;
  brain::WorkItems items(core::DATA_DIR());
  EXPECT_EQ(items.look(share).state, brain::ItemState::kAnswered) << output;
  EXPECT_EQ(items.look(opener).state, brain::ItemState::kSending);
  EXPECT_NE(output.find("实时监听启动：已在站上确认之前留下的 1 条发送"), std::string::npos) << output;
  EXPECT_NE(output.find("📡 实时监听模式已停止；留待下次启动：私信「你好，想和你聊聊向量数据库的入门」 仍在确认是否已发出"),
            std::string::npos)
      << output;
}

// Every file of the Data folder with its content.
std::map<std::string, std::string> data_files() {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(core::DATA_DIR())) {
    if (e.is_regular_file()) files[e.path().filename().string()] = read_file(e.path());
  }
  return files;
}

// A monitor that may not run takes the lock before it reads or writes anything: it leaves the Data
// folder as it was (the login would set a damaged cookie file aside) and says once who holds it.
TEST_F(Monitor, AMonitorRefusedByTheLockTouchesNothingAndNamesTheHolder) {
  write_file(core::COOKIE_FILE(), R"({"SESSDATA": "sess%2C0123)");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  const pid_t holder = spawn_child_role("agent-lock-holder", std::to_string(fds[1]));
  ::close(fds[1]);
  char answer = '0';
  const bool held = holder > 0 && ::read(fds[0], &answer, 1) == 1 && answer == '1';
  ::close(fds[0]);
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{holder};
  ASSERT_TRUE(held);
  const auto before = data_files();
  const std::string refusal =
      "[LOCK] 检测到另一个机器人实例正在运行（PID: " + std::to_string(holder) + "），实时监听无法启动";

  EXPECT_FALSE(run(brain::monitor_async_main()).ok);
  EXPECT_EQ(data_files(), before);
  EXPECT_NE(errors.find(refusal), std::string::npos) << errors;
  EXPECT_EQ(errors.find("[LOCK]"), errors.rfind("[LOCK]")) << "said once: " << errors;

  brain::MonitorBotImpl bot;
  EXPECT_FALSE(run(bot.run()).ok);
  EXPECT_EQ(data_files(), before);
  EXPECT_NE(errors.find(refusal), std::string::npos) << errors;
  EXPECT_FALSE(utils::bot_lock_held());
}

TEST_F(Monitor, APausedMonitorChecksNothingAndResumesAtTheNextTick) {
  ASSERT_TRUE(brain::save_monitor_config(Json{{"enabled", false}}));
  auto bot = watcher();
  site.clear_requests();
  run(bot->_tick());
  EXPECT_EQ(comments->passes + messages->passes, 0);
  EXPECT_TRUE(site.requests().empty());
  ASSERT_TRUE(brain::save_monitor_config(Json{{"enabled", true}}));
  run(bot->_tick());
  EXPECT_EQ(comments->passes, 1);
  EXPECT_EQ(messages->passes, 1);
  EXPECT_EQ(mentions.reads(), 1);
}

TEST_F(Monitor, RepliesTheModelCouldNotWriteCountAsErrorsOfTheirChannel) {
  comments->failures_per_pass = 2;
  messages->failures_per_pass = 1;
  auto bot = watcher();
  run(bot->_tick());
  EXPECT_EQ(bot->stats()["errors"], 3);
  EXPECT_EQ(bot->stats()["comments_processed"], 0);
}

TEST_F(Monitor, ARateLimitPausesOnlyTheChannelThatGotItForTenSeconds) {
  messages->failure = "code -509: 请求过于频繁";
  auto bot = watcher();
  run(bot->_tick());
  EXPECT_EQ(bot->stats()["errors"], 1);
  EXPECT_NE(output.find("[监听] B站 messages 请求频率受限（-509），10 秒后再试"), std::string::npos) << output;
  messages->failure.clear();
  now += 5;
  run(bot->_tick());
  EXPECT_EQ(messages->passes, 1);
  EXPECT_EQ(comments->passes, 2);
  now += 5;
  run(bot->_tick());
  EXPECT_EQ(messages->passes, 2);
}

}  // namespace
}  // namespace mirawen::test

namespace mirawen::test {
namespace {

TEST_F(Monitor, TheConsoleMenuClampsWhatItSavesAndKeepsBadEntriesOut) {
  std::istringstream input("2\n45\n4\n0\n3\nabc\n1\n9\n0\n");
  auto* saved = std::cin.rdbuf(input.rdbuf());
  testing::internal::CaptureStdout();
  brain::configure_monitor_cli();
  const std::string printed = testing::internal::GetCapturedStdout();
  std::cin.rdbuf(saved);
  const Json cfg = brain::load_monitor_config();
  EXPECT_EQ(cfg["comment_check_interval"], 20);
  EXPECT_EQ(cfg["max_replies_per_check"], 1);
  EXPECT_EQ(cfg["private_msg_check_interval"], 5);
  EXPECT_EQ(cfg["auto_reply"], false);
  EXPECT_NE(printed.find("未修改。"), std::string::npos) << printed;
  EXPECT_NE(printed.find("无效选项。"), std::string::npos) << printed;
  EXPECT_NE(printed.find("2. 评论/@我检查间隔: 20 秒"), std::string::npos) << printed;
}

// The menu's input, which runs `first` once when the menu first waits for a line: the moment another
// front end (the panel) saves the settings after the menu read them.
class InputAfter : public std::streambuf {
 public:
  InputAfter(std::string text, std::function<void()> first) : text_(std::move(text)), first_(std::move(first)) {}

 protected:
  int_type underflow() override {
    if (first_) {
      std::exchange(first_, nullptr)();
      setg(text_.data(), text_.data(), text_.data() + text_.size());
    }
    return gptr() < egptr() ? traits_type::to_int_type(*gptr()) : traits_type::eof();
  }

 private:
  std::string text_;
  std::function<void()> first_;
};

TEST_F(Monitor, TheConsoleMenuSavesItsChangeOntoTheSettingsAsStoredNow) {
  ASSERT_TRUE(brain::save_monitor_config(brain::DEFAULT_MONITOR_CONFIG()));
  InputAfter input("1\n0\n", [] {
    ASSERT_TRUE(brain::update_monitor_config([](Json& cfg) { cfg["private_msg_check_interval"] = 60; }, core::DATA_DIR()));
  });
  auto* saved = std::cin.rdbuf(&input);
  testing::internal::CaptureStdout();
  brain::configure_monitor_cli();
  testing::internal::GetCapturedStdout();
  std::cin.rdbuf(saved);
  const Json cfg = brain::load_monitor_config();
  EXPECT_EQ(cfg["auto_reply"], false);
  EXPECT_EQ(cfg["private_msg_check_interval"], 60) << "the change saved elsewhere stays";
}

TEST_F(Monitor, TheInstalledFactoryGivesTheAgentThisHandler) {
  brain::install_mention_watcher_factory();
  auto made = brain::make_mention_watcher();
  brain::set_mention_watcher_factory(nullptr);
  EXPECT_NE(dynamic_cast<brain::MonitorBotImpl*>(made.get()), nullptr);
}

}  // namespace
}  // namespace mirawen::test
