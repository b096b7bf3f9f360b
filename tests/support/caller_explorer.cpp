#include "support/caller_explorer.hpp"

#include "api/throttle.hpp"
#include "brain/agent_brain.hpp"
#include "brain/comment_manager.hpp"
#include "brain/monitor.hpp"
#include "brain/outbox.hpp"
#include "brain/private_messages.hpp"
#include "brain/work_items.hpp"
#include "brain/work_items_test_seams.hpp"
#include "core/config.hpp"
#include "core/test_seams.hpp"
#include "core/user_data.hpp"
#include "support/caller_world.hpp"
#include "support/test_root.hpp"
#include "utils/clock_test_seams.hpp"
#include "utils/event_loop_mark.hpp"
#include "utils/helpers.hpp"
#include "utils/json_access.hpp"
#include "utils/lock.hpp"
#include "utils/regex.hpp"
#include "utils/storage.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"
#include "services/like_review.hpp"
#include "web_panel/panel_log.hpp"
#include "web_panel/reviews.hpp"
#include "vidkit/clients/http_test_seams.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace mirawen::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace callers;
using brain::ItemState;
using brain::WorkItems;

// How long the world draws faults before the quiet phase.
constexpr double kWindow = 1800;
// The longest a list shows a text of the account's late: the settle window docs/OUTBOX.md states,
// less the moment a write takes to reach the site after its mark. A figure of the site's, not the
// program's constant, which a fault may change.
constexpr double kLagLimit = 299;
// The most the computer's clock is off against the site's: the clock margin docs/OUTBOX.md states.
constexpr double kClockOff = 600;
// Between two passes of a quiet run: its last pass comes as long after its first as a look of
// another process waits for an absent text (the settle window and twice the clock margin), however
// far back the computer's clock stepped since the mark.
constexpr double kQuietGap = (brain::Outbox::kSettleWindowSeconds + 4 * kClockOff) / 4 + 30;
// The quiet passes after the look limit where a place's looks fail: a talker's listed message and,
// once it ended, the older ones that go with it each take their own tries.
constexpr int kPassesAfterLookLimit = 2 * WorkItems::kMaxAttempts + 1;
// More than the trim keeps a closed item.
constexpr double kTrimJump = WorkItems::kClosedKeptSeconds + 86400;
// What the user types by hand in words the model never uses.
const char* const kOwnWords[] = {"稍等，我晚点细说", "我在外面，回头聊"};

std::string marked(std::string_view text) { return utils::ensure_ai_marker(text); }

// One bot run as drawn: when it starts and ends, and what its configuration switches on.
struct RunPlan {
  // Faults are drawn; or the quiet phase: a run in any configuration after which nothing may be
  // left sending, then one with everything on after which every invariant holds.
  enum class Phase { kFaults, kSettling, kFinal };
  Phase phase = Phase::kFaults;
  double start = 0;
  double end = 0;
  double offset = 0;  // the computer's clock against the site's
  bool messages = true;
  bool comments = true;
  bool shares = true;
  bool review = false;
  bool quiet() const { return phase != Phase::kFaults; }
};

// ---- the program's clocks -----------------------------------------------------------------------

class SimClock final : public brain::AgentClock {
 public:
  explicit SimClock(World& w) : w_(w) {}
  brain::TimePoint now() override {
    return brain::TimePoint(std::chrono::duration_cast<brain::TimePoint::duration>(std::chrono::duration<double>(w_.computer())));
  }
  awaitable<void> sleep(double seconds) override { co_await w_.sleep(seconds); }

 private:
  World& w_;
};

// ---- the callers ----------------------------------------------------------------------------------

// The configuration a run starts with.
void configure(const RunPlan& run, std::int64_t owner) {
  Json cfg = core::load_config();
  cfg["api"]["unified_api_key"] = "sk-sim";
  cfg["api"]["unified_base_url"] = std::string("http://") + kModelHost + "/v1";
  cfg["api"]["model_brain"] = "brain-model";
  cfg["api"]["model_vision"] = "vision-model";
  Json& pm = cfg["private_message"];
  pm["enabled"] = run.messages;
  pm["auto_reply"] = true;
  pm["check_interval"] = 60;
  pm["max_replies_per_check"] = 3;
  pm["only_recent_seconds"] = 0;  // no window: a message is never too old to answer
  pm["agent"]["enabled"] = false;
  pm["agent"]["sender_public_context_enabled"] = false;
  pm["agent"]["burst_merge_enabled"] = true;
  pm["agent"]["burst_merge_window_seconds"] = 3;
  Json& interaction = cfg["interaction"];
  interaction["comment_check_enabled"] = run.comments;
  interaction["comment_check_interval"] = 90;
  interaction["max_replies_per_check"] = 3;
  interaction["prob_comment_others"] = 1.0;
  interaction["comment_agent_tools_enabled"] = false;
  cfg["behavior"]["comment_mode"] = "real";
  cfg["behavior"]["comment_user_cooldown_minutes"] = 0;
  cfg["behavior"]["min_reply_delay_seconds"] = 6;
  cfg["behavior"]["max_reply_delay_seconds"] = 6;
  cfg["approval_review"]["enabled"] = true;
  cfg["approval_review"]["action_types"]["private_reply"] = run.review;
  cfg["owner_share"]["enabled"] = run.shares;
  cfg["owner_share"]["owner_bili_uid"] = std::to_string(owner);
  cfg["per_video_check"]["enabled"] = false;
  cfg["active_chat"]["enabled"] = false;
  cfg["speed"]["api_min_gap"] = 0;
  if (!core::save_config(cfg)) throw std::runtime_error("the configuration could not be saved");
  core::refresh_config();
  core::reset_settings_for_tests();
  api::set_bili_api_min_gap(0);
}

// What is still sending or claimed in the record, but for a text to the place whose looks fail.
std::string left_sending(const World& w) {
  const Json& items = w.items();
  for (auto it = items.begin(); it != items.end(); ++it) {
    const ItemState state = brain::record::state_of(*it);
    if (state != ItemState::kSending && state != ItemState::kClaimed) continue;
    const Json& to = utils::member(*it, "to");
    if ((w.failing_talker != 0 && utils::member(to, "talker") == Json(w.failing_talker)) ||
        (w.failing_root != 0 && utils::member(to, "root") == Json(w.failing_root))) {
      continue;
    }
    return it.key() + " is still " + brain::record::state_name(state) + " after a quiet run in its own configuration";
  }
  return "";
}

// One run of the agent: built as it builds itself, its passes checking comments and private
// messages and, between them, what a video's stage sends of its own accord.
awaitable<void> bot_run(World& w, Proc& p, RunPlan run, std::shared_ptr<brain::AgentClock> clock) {
  p.agent = std::make_unique<brain::AgentBrain>(brain::AgentSeams{clock, w.draw_seed()});
  brain::AgentBrain& agent = *p.agent;
  if (!co_await agent._start_up()) {
    w.fail("the agent's start-up failed in process " + std::to_string(p.pid));
    co_return;
  }
  int passes = 0;
  const auto pass = [&]() -> awaitable<void> {
    agent.update_runtime_clock();
    p.checks_began = w.computer();
    w.note("process " + std::to_string(p.pid) + " pass " + std::to_string(++passes));
    (void)co_await agent._check_conversations();
    if (agent.private_message_mgr && run.shares && (run.quiet() || w.coin(0.3))) {
      const std::size_t index = w.pick(w.share_bvids.size());
      const std::string& bvid = w.share_bvids[index];
      const std::string title = "第" + std::to_string(index + 1) + "课";
      w.note("process " + std::to_string(p.pid) + " shares " + bvid);
      (void)co_await agent.private_message_mgr->send_once(
          WorkItems::post_key("share", bvid), w.owner, "《" + title + "》\nhttps://www.bilibili.com/video/" + bvid,
          Json{{"owner_share", true}, {"owner_share_bvid", bvid}, {"owner_share_title", title}}, true);
    }
    if (agent.private_message_mgr && run.messages && !run.quiet() && w.coin(0.15)) {
      const std::int64_t talker = w.talkers.back();
      w.note("process " + std::to_string(p.pid) + " opens a chat with " + std::to_string(talker));
      (void)co_await agent.private_message_mgr->send_once(WorkItems::post_key("chat", std::to_string(talker)), talker,
                                                          kReplies[w.pick(3)], Json::object(), true);
    }
  };
  if (run.quiet()) {
    // Each pass settles what the one before left; past the look limit when a place's looks fail.
    for (int i = 0; i < 5; ++i) {
      co_await pass();
      co_await w.sleep(kQuietGap);
    }
    if (run.phase == RunPlan::Phase::kSettling) {
      w.unsettled = left_sending(w);
    } else if (w.failing_talker != 0 || w.failing_root != 0) {
      // Past the look limit, and as many passes again as the messages there may be tried: the
      // listed one's tries come first, and the older ones answered with it take theirs after it
      // ended.
      co_await w.sleep(brain::Outbox::kLookLimitSeconds);
      for (int i = 0; i < kPassesAfterLookLimit; ++i) {
        co_await pass();
        co_await w.sleep(kQuietGap);
      }
    }
  } else {
    while (w.now < run.end) {
      co_await pass();
      co_await w.sleep(w.uniform(20, 150));  // the video stage between two passes
    }
  }
  w.note("process " + std::to_string(p.pid) + " ends its run");
}

// Starts the run; one agent at a time on a data folder: a run waits for the one before to end.
void begin_run(World& w, const RunPlan& run, std::shared_ptr<brain::AgentClock> clock) {
  for (const auto& other : w.procs) {
    if (!other->panel && !other->dead && !other->finished) {
      w.at(w.now + 10, [&w, run, clock] { begin_run(w, run, clock); });
      return;
    }
  }
  w.offset = run.offset;
  w.quiet = run.quiet();
  configure(run, w.owner);
  Proc& p = w.start_process(std::string(run.quiet() ? "quiet " : "") + "bot run (private messages " +
                            (run.messages ? "on" : "off") + ", comments " + (run.comments ? "on" : "off") + ", shares " +
                            (run.shares ? "on" : "off") + ", review " + (run.review ? "on" : "off") + ", clock " +
                            fixed(run.offset) + " s)");
  p.started = w.now;
  p.messages = run.messages;
  p.comments = run.comments;
  asio::co_spawn(*p.io, bot_run(w, p, run, clock), [&w, &p](std::exception_ptr error) {
    p.finished = true;
    p.stopped = w.now;
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      w.fail("the bot run of process " + std::to_string(p.pid) + " threw: " + e.what());
    }
  });
}

void start_run(World& w, const RunPlan& run, std::shared_ptr<brain::AgentClock> clock) {
  w.at(run.start, [&w, run, clock] { begin_run(w, run, clock); });
}

// ---- the panel -------------------------------------------------------------------------------------

// The user decides one row of the approval inbox as the panel's route does: approved, it is carried
// out at once and keeps its outcome; an approval's failure that raised is a failed row.
awaitable<void> decide_row(World& w, Proc& p, std::string id, bool approve) {
  services::ActionReviewInbox inbox(core::DATA_DIR());
  web_panel::PanelLog log(core::DATA_DIR() / "panel_sim.log");
  w.note("process " + std::to_string(p.pid) + ": the user " + (approve ? "approves" : "rejects") + " row " + id);
  const std::optional<Json> item = inbox.decide(id, approve ? "approved" : "rejected");
  if (!item || !approve) co_return;
  web_panel::ReviewOutcome outcome;
  try {
    outcome = co_await web_panel::_execute_review_action_async(*item);
  } catch (const std::exception& e) {
    outcome = {"failed", nullptr, e.what()};
  }
  (void)web_panel::_keep_review_outcome(inbox, *item, outcome, log);
}

// The panel while it runs until `until`: at its start what earlier runs left is settled and the
// rows left approved take what is known of them; every minute the rows that follow their text are
// followed; now and then the user decides a row that awaits a decision, beside the panel's passes.
awaitable<void> panel_run(World& w, Proc& p, double until) {
  services::ActionReviewInbox inbox(core::DATA_DIR());
  web_panel::PanelLog log(core::DATA_DIR() / "panel_sim.log");
  (void)co_await web_panel::_settle_reviews_at_start_async(inbox, log);
  double next_follow = w.now + web_panel::ReviewFollower::kFollowSeconds;
  while (w.now < until) {
    co_await w.sleep(w.uniform(10, 60));
    if (w.now >= next_follow) {
      (void)co_await web_panel::_follow_reviews_async(inbox, log, true);
      next_follow = w.now + web_panel::ReviewFollower::kFollowSeconds;
    }
    if (!w.coin(0.3)) continue;
    std::vector<std::string> awaiting;
    for (const char* status : {"pending", "not_sent"}) {
      for (const Json& row : inbox.list(std::string(status))) awaiting.push_back(row.value("id", ""));
    }
    if (awaiting.empty()) continue;
    asio::co_spawn(*p.io, decide_row(w, p, awaiting[w.pick(awaiting.size())], w.coin(0.85)), [&w, &p](std::exception_ptr error) {
      if (error) w.fail("a decision in process " + std::to_string(p.pid) + " threw");
    });
  }
}

// The panel runs until `until`; whenever it is not running, the launcher starts it again.
void supervise_panel(World& w, double until) {
  const bool running = std::any_of(w.procs.begin(), w.procs.end(), [](const auto& p) { return p->panel && !p->dead && !p->finished; });
  if (!running && w.now < until) {
    Proc& p = w.start_process("panel");
    p.panel = true;
    asio::co_spawn(*p.io, panel_run(w, p, until), [&w, &p](std::exception_ptr error) {
      p.finished = true;
      if (!error) return;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        w.fail("the panel of process " + std::to_string(p.pid) + " threw: " + e.what());
      }
    });
  }
  if (w.now < until) w.at(w.now + w.uniform(60, 240), [&w, until] { supervise_panel(w, until); });
}

// ---- the schedule -----------------------------------------------------------------------------------

void draw_world(World& w, std::shared_ptr<brain::AgentClock> clock) {
  const auto rate = [&](double most) { return w.coin(0.7) ? w.uniform(0, most) : 0.0; };
  w.lag_max = w.uniform(0, kLagLimit);
  w.p_lost = rate(0.3);
  w.p_server = rate(0.2);
  w.p_refused = rate(0.15);
  w.p_never_left = rate(0.15);
  w.p_read_fails = rate(0.15);
  w.p_look_fails = rate(0.4);
  w.p_crash_write = rate(0.01);
  w.p_write_fails = rate(0.03);
  w.p_crash_request = rate(0.02);
  w.p_model_fails = rate(0.4);
  w.p_model_slow = rate(0.2);
  w.talkers = {4001, 4002};
  w.owner = w.coin() ? w.talkers[0] : 9001;
  std::ostringstream rates;
  rates.precision(2);
  rates << "lost " << w.p_lost << ", 5xx " << w.p_server << ", refused " << w.p_refused << ", never left "
        << w.p_never_left << ", read fails " << w.p_read_fails << ", look fails " << w.p_look_fails
        << ", crash at write " << w.p_crash_write << ", write fails " << w.p_write_fails << ", crash at request "
        << w.p_crash_request << ", model fails " << w.p_model_fails << ", model slow " << w.p_model_slow
        << ", lag up to " << w.lag_max << " s; owner " << w.owner;
  w.note("faults: " + rates.str());

  // Long before: each talker's question, answered by the account in words the model uses.
  w.now = kStart - 2 * 86400;
  for (std::int64_t talker : w.talkers) {
    w.talker_writes(talker, "很早以前的问题" + std::to_string(talker), true);
    w.account_writes(w.talks[talker], 0, marked(kReplies[w.pick(3)]), "", "talker " + std::to_string(talker), true);
  }
  w.now = kStart;

  // The runs of the agent: each with its configuration and the computer's clock of its own.
  for (double t = kStart; t < kStart + kWindow;) {
    RunPlan run;
    run.start = t;
    run.end = t + w.uniform(150, 700);
    run.offset = w.uniform(-kClockOff, kClockOff);
    run.messages = w.coin(0.8);
    run.comments = w.coin(0.8);
    run.shares = w.coin(0.6);
    run.review = w.coin(0.3);
    start_run(w, run, clock);
    t = run.end + w.uniform(5, 240);
  }
  for (int i = 0, kills = static_cast<int>(w.pick(3)); i < kills; ++i) {
    w.at(kStart + w.uniform(0, kWindow), [&w] {
      std::vector<Proc*> running;
      for (auto& p : w.procs) {
        if (!p->dead && !p->finished) running.push_back(p.get());
      }
      if (!running.empty()) w.kill(*running[w.pick(running.size())], "at a random time");
    });
  }

  // The talkers write in bursts: a question, or short pieces that look continued.
  for (std::int64_t talker : w.talkers) {
    for (int b = 0, bursts = 1 + static_cast<int>(w.pick(3)); b < bursts; ++b) {
      double t = kStart + w.uniform(10, kWindow);
      for (int i = 0, count = 1 + static_cast<int>(w.pick(3)); i < count; ++i, t += w.uniform(0, 4)) {
        const bool piece = w.coin();
        w.at(t, [&w, talker, piece] {
          const std::string n = std::to_string(w.next_id);
          w.talker_writes(talker, piece ? "嗯" + n : "问题" + n + "：这个对吗？");
        });
      }
    }
    // The user answers by hand now and then, also in words the model uses.
    for (int i = 0, times = static_cast<int>(w.pick(3)); i < times; ++i) {
      const std::string text = w.coin() ? marked(kReplies[w.pick(3)]) : kOwnWords[w.pick(2)];
      w.at(kStart + w.uniform(0, kWindow), [&w, talker, text] {
        w.account_writes(w.talks[talker], 0, text, "", "talker " + std::to_string(talker));
      });
    }
  }

  // Comments under the video; users answer the account's replies, the user replies by hand.
  for (int c = 0, count = 1 + static_cast<int>(w.pick(2)); c < count; ++c) {
    const double t = kStart + w.uniform(10, kWindow * 0.7);
    const std::int64_t user = 3000 + c;
    w.at(t, [&w, user] {
      const Text& comment = w.comment(user, "评论" + std::to_string(w.next_id) + "：讲得好");
      const std::int64_t root = comment.id;
      for (int i = 0, replies = static_cast<int>(w.pick(3)); i < replies; ++i) {
        w.at(w.now + w.uniform(60, kWindow * 0.6), [&w, root, user] {
          const auto& thread = w.threads[root];
          const auto ours = std::find_if(thread.rbegin(), thread.rend(), [](const Text& t) { return t.sender == kAccount; });
          if (ours == thread.rend()) return;
          w.user_replies(root, *ours, user, "回复" + std::to_string(w.next_id) + "：为什么？");
        });
      }
      if (w.coin(0.4)) {
        const std::string text = w.coin() ? marked(kReplies[w.pick(3)]) : kOwnWords[w.pick(2)];
        w.at(w.now + w.uniform(0, 600), [&w, root, text] {
          w.account_writes(w.threads[root], root, text, "", "thread " + std::to_string(root));
        });
      }
    });
  }

  // One place whose looks fail for good, through the quiet phase too.
  w.looks_fail_somewhere = w.coin(0.15);

  // The quiet phase, the record aged past its trim now and then: a run in a configuration of its
  // own, then one with everything on, each settling what was left.
  RunPlan settling;
  settling.phase = RunPlan::Phase::kSettling;
  settling.start = kStart + kWindow + 700 + (w.coin(0.2) ? kTrimJump : 0);
  settling.offset = w.uniform(-kClockOff, kClockOff);
  settling.messages = w.coin();
  settling.comments = w.coin();
  settling.shares = w.coin();
  start_run(w, settling, clock);
  RunPlan final_run;
  final_run.phase = RunPlan::Phase::kFinal;
  final_run.start = settling.start + 1;
  final_run.offset = w.uniform(-kClockOff, kClockOff);
  start_run(w, final_run, clock);

  // The panel runs beside the agent while faults are drawn, and again through the quiet phase to
  // past the final run's last pass.
  const double quiet_run = 5 * kQuietGap;
  std::vector<std::pair<double, double>> panel_times = {{kStart + w.uniform(0, 60), kStart + kWindow + 600},
                                                        {settling.start, settling.start + 2 * quiet_run + 300}};
  if (w.looks_fail_somewhere) {
    const double last_passes = settling.start + 2 * quiet_run + brain::Outbox::kLookLimitSeconds;
    panel_times.emplace_back(last_passes - 300, last_passes + kPassesAfterLookLimit * kQuietGap + 300);
  }
  for (const auto& [from, until] : panel_times) w.at(from, [&w, until] { supervise_panel(w, until); });
}

// ---- the invariants ---------------------------------------------------------------------------------

std::string state_of(const Json& items, const std::string& key) {
  const auto it = items.find(key);
  return it == items.end() ? "absent" : brain::record::state_name(brain::record::state_of(*it));
}

// The text at `to` with the site's id `id` (a message's key, a reply's id); null when there is none.
const Text* text_at(const World& w, const Json& to, const std::string& id) {
  const std::vector<Text>* place = nullptr;
  if (utils::member(to, "kind") == "private") {
    const auto it = w.talks.find(utils::member(to, "talker").get<std::int64_t>());
    if (it != w.talks.end()) place = &it->second;
  } else {
    const auto it = w.threads.find(utils::member(to, "root").get<std::int64_t>());
    if (it != w.threads.end()) place = &it->second;
  }
  if (!place) return nullptr;
  const bool message = utils::member(to, "kind") == "private";
  for (const Text& t : *place) {
    if (std::to_string(message ? t.key : t.id) == id) return &t;
  }
  return nullptr;
}

// The text the record's "answered" for an item names: the one with the site's id it keeps, else the
// one stored for it (`own`); null when there is none.
const Text* answer_of(const World& w, const Json& entry, const Text* own) {
  const std::string id = brain::record::id_text(utils::member(entry, "site_id"));
  return id.empty() ? own : text_at(w, utils::member(entry, "sent_to"), id);
}

// Why the record's "answered" for `key` is not true to the site; empty when it is. The site's id
// it keeps names a text identical to the item's, placed after what the item answers and after the
// newest text at its mark: the text stored for it, or one the user typed by hand that no look can
// tell from it (the talker then has these very words).
std::string answered_truly(const World& w, const std::string& key, const Json& entry, const Text* own) {
  const std::string sent = brain::record::id_text(utils::member(entry, "sent_text"));
  const std::string id = brain::record::id_text(utils::member(entry, "site_id"));
  const Text* named = answer_of(w, entry, own);
  if (!named) {
    return key + " is answered in the record" + (id.empty() ? "" : " by the site's text " + id) +
           ", but no such text stands on the site";
  }
  if (named->text != sent) return key + " is answered in the record by \"" + sent + "\", but the site holds \"" + named->text + "\"";
  if (named->item != key) {
    if (!named->item.empty()) return key + " is answered in the record by the text of " + named->item;
    const auto mark = w.marks.find(key);
    if (mark == w.marks.end() || named->id <= mark->second) {
      return key + " is answered in the record by a text typed by hand before its mark";
    }
  }
  if (key.starts_with("message:") || key.starts_with("comment:")) {
    if (named->id <= std::stoll(key.substr(key.find(':') + 1))) return key + "'s text stands before what it answers";
  }
  return "";
}

// Whether a talker's message or a comment written at `t` may be left untaken by design: the first
// run that checks them after it starts after a run still going at `t`, whose last beat is the start
// point that places what comes from a talker or video no check met.
bool before_start_point(const World& w, double t, bool messages) {
  const Proc* previous = nullptr;  // the runs start one after another
  for (const auto& p : w.procs) {
    if (p->panel) continue;
    if (p->started > t && (messages ? p->messages : p->comments)) return previous && previous->stopped >= t;
    previous = p.get();
  }
  return false;
}

// Every invariant of `invariants` the world broke, one a line; empty when it broke none.
std::string check(World& w, Invariants invariants) {
  if (!w.broken.empty()) return w.broken;
  std::vector<std::string> broken;
  const auto fail = [&](std::string why) { broken.push_back(std::move(why)); };
  // An item or a message that did not end.
  const auto not_ended = [&](std::string why) {
    if (invariants == Invariants::kAll) fail(std::move(why));
  };
  if (!w.unsettled.empty()) not_ended(w.unsettled);
  // What the record says of each item: its entry, or its last whole one where the trim dropped it or
  // kept its tombstone, which must keep its end.
  const Json& items = w.entries;
  const Json& now_kept = w.items();
  for (auto it = now_kept.begin(); it != now_kept.end(); ++it) {
    if (!it->contains("ended")) continue;
    const Json& ended = utils::member(utils::member(items, it.key().c_str()), "state");
    if (utils::member(*it, "state") != ended) {
      fail("the tombstone of " + it.key() + " says " + brain::record::id_text(utils::member(*it, "state")) +
           ", but the item ended " + brain::record::id_text(ended));
    }
  }
  // Every text of the account's, by the item it was posted for, in the site's order of places.
  std::vector<const Text*> posted;
  for (const auto& [talker, texts] : w.talks) {
    for (const Text& t : texts) posted.push_back(&t);
  }
  for (const auto& [root, texts] : w.threads) {
    for (const Text& t : texts) posted.push_back(&t);
  }
  std::map<std::string, const Text*> stored;
  for (const Text* t : posted) {
    if (t->item.empty()) continue;
    if (!stored.emplace(t->item, t).second) fail("the text of " + t->item + " was stored twice");
    if (!items.contains(t->item)) fail(t->item + " was stored, but the record does not know it");
  }
  if (w.calls_while_unsettled > 0) {
    fail(std::to_string(w.calls_while_unsettled) + " model calls for a talker while a text to the talker was unsettled");
  }
  // Every item ended, and true to the site.
  for (auto it = items.begin(); it != items.end(); ++it) {
    const std::string& key = it.key();
    const ItemState state = brain::record::state_of(*it);
    const std::string name = brain::record::state_name(state);
    if (state == ItemState::kClaimed || state == ItemState::kSending || state == ItemState::kNew) {
      not_ended(key + " is still " + name + " after the quiet phase");
    }
    const auto on_site = stored.find(key);
    if (state == ItemState::kAnswered && !utils::truthy(utils::member(*it, "simulated"))) {
      if (std::string why = answered_truly(w, key, *it, on_site == stored.end() ? nullptr : on_site->second);
          !why.empty()) {
        fail(std::move(why));
      }
    } else if (on_site != stored.end() && state != ItemState::kUnknown) {
      fail(key + " was stored, but the record says " + name);
    }
    if (state == ItemState::kUnknown && w.attempted[key] == 0) {
      fail(key + " is unknown in the record, but no write of it was ever begun");
    }
  }
  // Every comment taken up and ended.
  std::vector<std::int64_t> taken_up;
  for (const Text& c : w.comments) taken_up.push_back(c.id);
  for (const Json& n : w.notices) taken_up.push_back(n["item"]["source_id"].get<std::int64_t>());
  for (std::int64_t id : taken_up) {
    const std::string key = WorkItems::comment_key(Json(id));
    const Text* written = w.find_text(id);
    if (!items.contains(key) && written && before_start_point(w, static_cast<double>(written->at), false)) continue;
    if (!items.contains(key)) {
      not_ended("comment " + std::to_string(id) + " was never taken up");
    } else if (!brain::closed_state(brain::record::state_of(items[key]))) {
      not_ended(key + " is " + state_of(items, key) + " after the quiet phase");
    }
  }
  // Every review row of a text true to its text in the record, none left waiting to go out.
  for (const Json& row : services::ActionReviewInbox(core::DATA_DIR()).list()) {
    if (!web_panel::_review_posts_text(row)) continue;
    const std::string id = row.value("id", "");
    const std::string status = row.value("status", "");
    const std::string key = WorkItems::post_key("review", id);
    const auto entry = items.find(key);
    const ItemState state = entry == items.end() ? ItemState::kNew : brain::record::state_of(*entry);
    // A row ends failed only when its text can never go out; one that did not go out may be
    // approved again.
    const bool ended_unsent = state == ItemState::kGivenUp || state == ItemState::kHandled;
    if ((status == "executed") != (state == ItemState::kAnswered) || (status == "unknown") != (state == ItemState::kUnknown) ||
        (status == "failed" && !ended_unsent) || (status == "not_sent" && state != ItemState::kFailed)) {
      fail("review row " + id + " reads " + status + ", but the record says " + state_of(items, key));
    } else if (status == "approved") {
      not_ended("review row " + id + " still waits to go out after the quiet phase");
    }
  }
  // The talkers' messages: each answered once and in order, or closed with its reason.
  for (const auto& [talker, texts] : w.talks) {
    const Text* newer_answer = nullptr;  // the answer of the nearest newer message answered
    std::int64_t newer_answered = 0;
    bool by_hand_after = false;  // the user typed a text after the message
    for (auto t = texts.rbegin(); t != texts.rend(); ++t) {
      if (t->earlier) continue;
      if (t->sender == kAccount) {
        by_hand_after = by_hand_after || t->item.empty();
        continue;
      }
      const std::string key = WorkItems::message_key(std::to_string(t->id));
      const auto entry = items.find(key);
      const ItemState state = entry == items.end() ? ItemState::kNew : brain::record::state_of(*entry);
      const std::string outcome = entry == items.end() ? "" : brain::record::id_text(utils::member(*entry, "outcome"));
      if (state == ItemState::kAnswered) {
        const auto own = stored.find(key);
        const Text* answer = answer_of(w, *entry, own == stored.end() ? nullptr : own->second);
        if (!answer) continue;  // said above
        if (newer_answer && answer->id > newer_answer->id) {
          fail(key + " was answered after the newer message " + std::to_string(newer_answered) + " was");
        }
        newer_answer = answer;
        newer_answered = t->id;
        continue;
      }
      if (state == ItemState::kGivenUp || state == ItemState::kUnknown ||
          (state == ItemState::kHandled && outcome != "superseded") || by_hand_after ||
          (entry == items.end() && before_start_point(w, static_cast<double>(t->at), true))) {
        continue;
      }
      // Superseded, or never in the record: the newer message's answer was written from it too.
      if (!newer_answer) {
        not_ended(key + " of talker " + std::to_string(talker) + " is neither answered nor closed (it is " +
             state_of(items, key) + ")");
      } else if (newer_answer->prompt.find(t->text) == std::string::npos) {
        not_ended(key + " (\"" + t->text + "\") of talker " + std::to_string(talker) + " is " + state_of(items, key) +
             ", but the answer of the newer message " + std::to_string(newer_answered) + " was written from \"" +
             utils::replace_all(newer_answer->prompt, "\n", " / ") + "\" only");
      }
    }
  }
  std::string out;
  for (const std::string& why : broken) out += (out.empty() ? "" : "\n") + why;
  return out;
}

// ---- one schedule ---------------------------------------------------------------------------------------

// The seams the schedule's world takes over, given back however it ends.
class Seams {
 public:
  explicit Seams(World& w) {
    vidkit::set_http_responder_for_tests([&w](vidkit::HttpRequest request) { return w.respond(std::move(request)); });
    utils::set_async_sleep_for_tests([&w](double seconds) { return w.sleep(seconds); });
    brain::set_record_for_tests([&w] { return w.record_here(); });
    utils::detail::set_now_for_tests([&w] {
      return utils::TimePoint(
          std::chrono::duration_cast<utils::TimePoint::duration>(std::chrono::duration<double>(w.computer())));
    });
    api::detail::reset_throttle_for_tests();
    api::detail::set_throttle_clock_for_tests([&w] { return w.now; }, [&w](double seconds) { return w.sleep(seconds); });
    brain::set_private_message_manager_factory([&w](const vidkit::Credential& credential, std::int64_t uid,
                                                    std::int64_t since_ts, const std::string& since_at) {
      auto manager = std::make_shared<brain::SitePrivateMessageManager>(credential, uid, since_ts, since_at);
      manager->now_seconds = [&w] { return w.computer(); };
      manager->seed_for_tests(w.draw_seed());
      return std::shared_ptr<brain::PrivateMessageManager>(std::move(manager));
    });
    brain::set_comment_manager_factory([&w](const vidkit::Credential& credential, std::int64_t uid, std::int64_t since_ts) {
      return std::shared_ptr<brain::CommentInteractionManager>(std::make_shared<brain::CommentManager>(
          credential, uid, since_ts, brain::CommentManagerSeams{w.draw_seed(), [&w] { return w.now; }}));
    });
  }
  ~Seams() {
    // The agent's runs took the agent lock for the process; the tests that follow find it free.
    if (!lock_held_before_) utils::_release_bot_lock();
    brain::set_comment_manager_factory(nullptr);
    brain::set_private_message_manager_factory(nullptr);
    api::detail::set_throttle_clock_for_tests(nullptr, nullptr);
    api::detail::reset_throttle_for_tests();
    utils::detail::set_now_for_tests(nullptr);
    brain::set_record_for_tests(nullptr);
    utils::set_async_sleep_for_tests(nullptr);
    vidkit::set_http_responder_for_tests(nullptr);
  }
  Seams(const Seams&) = delete;
  Seams& operator=(const Seams&) = delete;

 private:
  bool lock_held_before_ = utils::bot_lock_held();
};

// The test's user-data folder emptied, with the account's cookies and a monitor that leaves the
// @-mentions alone; what the process took from it is taken again at its next use.
void fresh_user_data() {
  for (const auto& entry : fs::directory_iterator(core::USER_DATA_DIR())) remove_test_tree(entry.path());
  core::reload_config_for_tests();
  core::reset_settings_for_tests();
  fs::create_directories(core::DATA_DIR());
  utils::atomic_write_file(core::COOKIE_FILE(),
                           Json{{"SESSDATA", "sess%2C0123456789"},
                                {"bili_jct", "jct0123"},
                                {"DedeUserID", std::to_string(kAccount)},
                                {"buvid3", "SIM3-0000-infoc"},
                                {"buvid4", "SIM4-0000"}}
                               .dump(2),
                           true);
  utils::atomic_write_file(core::DATA_DIR() / brain::MONITOR_CONFIG_FILE_NAME,
                           Json{{"at_mentions_enabled", false}}.dump(2));
}

}  // namespace

namespace {

// The approval inbox names its rows by random ids: the trace and the failure name them by their
// order of first appearance instead, so that a seed draws the same text again.
void name_rows(ExplorerRun& run) {
  static const utils::Regex id("[0-9a-f]{32}");
  std::map<std::string, std::string> names;
  const auto rename = [&](std::string& line) {
    line = id.replace(line, [&](const utils::Regex::Match& m) {
      return names.try_emplace(std::string(m.str()), "row" + std::to_string(names.size() + 1)).first->second;
    });
  };
  for (std::string& line : run.trace) rename(line);
  rename(run.failure);
}

}  // namespace

ExplorerRun explore_callers(std::uint64_t seed, Invariants invariants) {
  const utils::EventLoopThreadMark mark;
  fresh_user_data();
  utils::detail::seed_random_for_tests(seed);
  ExplorerRun run;
  {
    World w(seed);
    const Seams seams(w);
    draw_world(w, std::make_shared<SimClock>(w));
    w.run();
    try {
      run.failure = check(w, invariants);
    } catch (const std::exception& e) {
      run.failure = std::string("the check threw: ") + e.what();
    }
    run.ok = run.failure.empty();
    run.trace = std::move(w.trace);
    name_rows(run);
    w.end();
  }
  return run;
}

}  // namespace mirawen::test
