#pragma once
// The world of the caller explorer (caller_explorer.hpp), in simulated time: the site's texts (the
// account's conversations, a video's comments and their threads, the reply notifications) with its
// own clock, the model service, the transport that answers every request of the program in place of
// the network, the simulated disk that holds the work record, and the processes, each with an event
// loop of its own, polled in the order of the world's events. Faults are drawn from the seed.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/clients/http_engine.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace mirawen::brain {
class AgentBrain;
struct TestRecord;
}  // namespace mirawen::brain

namespace mirawen::test::callers {

inline constexpr std::int64_t kAccount = 7;
inline constexpr std::int64_t kAid = 500;
inline constexpr const char* kBvid = "BV1xx411c7mD";
// Where the model service is configured; every other host is the site's.
inline constexpr const char* kModelHost = "model.sim";
// The site's clock when the first run starts (Unix seconds).
inline constexpr double kStart = 1.8e9;
// The model's answers: few, so that identical texts of the account's occur.
inline constexpr const char* kReplies[] = {"好的，收到", "明白了，谢谢你", "哈哈，确实如此"};

// One decimal, for the trace.
std::string fixed(double value);

// A message of a conversation, a top-level comment or a reply in a thread, as the site keeps it.
struct Text {
  std::int64_t id = 0;      // a message's sequence number, a comment's or reply's id: the site's order
  std::int64_t key = 0;     // a message's key
  std::int64_t sender = 0;
  std::int64_t parent = 0;  // a reply: the comment it answers
  std::string text;
  std::int64_t at = 0;      // the site's stamp
  double visible_at = 0;    // from when the lists show it
  std::string item;         // the account's texts: the item it was posted for; empty: typed by hand
  std::string prompt;       // the answer of a talker's message: what the model was asked to answer
  bool earlier = false;     // written long before the schedule
};

struct Proc {
  Proc();
  ~Proc();
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  int pid = 0;
  bool dead = false;
  bool finished = false;  // its run ended
  bool panel = false;     // the web panel, else a run of the agent
  // A run of the agent: when it started and stopped (ended or crashed; 0 while it runs), and
  // whether it checked private messages and comments.
  double started = 0;
  double stopped = 0;
  bool messages = false;
  bool comments = false;
  // The computer's clock when the running pass began its checks.
  double checks_began = 0;
  // What the model was last asked to answer for each talker.
  std::map<std::int64_t, std::string> prompts;
  std::unique_ptr<brain::AgentBrain> agent;
  // Last: its frames, destroyed with it, still use what the process owns.
  std::unique_ptr<boost::asio::io_context> io;
};

class World {
 public:
  explicit World(std::uint64_t seed) : rng(seed) {}

  // ---- the seed's draws and the trace
  std::mt19937_64 rng;
  bool quiet = false;  // no fault is drawn
  double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(rng); }
  bool coin(double p = 0.5) { return uniform(0, 1) < p; }
  bool chance(double p) { return !quiet && p > 0 && coin(p); }
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
  std::uint64_t draw_seed() { return rng(); }
  std::vector<std::string> trace;
  std::string broken;  // what went wrong outside any invariant
  void note(const std::string& line);
  void fail(const std::string& why);

  // ---- time and processes
  double now = kStart;  // the site's clock, the true time
  double offset = 0;    // the computer's clock against the site's
  double computer() const { return now + offset; }
  std::vector<std::unique_ptr<Proc>> procs;
  // Runs `fn` when the clock reaches `t`.
  void at(double t, std::function<void()> fn);
  // Resumes the calling coroutine once the clock reached now + `dt`.
  awaitable<void> sleep(double dt);
  Proc& start_process(const std::string& name);
  // The process stops where it stands: its loop is never polled again.
  void kill(Proc& p, const std::string& where);
  // Polls every live process's loop until none has work left, then runs the next event, until both
  // are done.
  void run();
  // What the processes left frozen goes, with every write of theirs refused.
  void end();

  // ---- who is there
  std::vector<std::int64_t> talkers;
  std::int64_t owner = 0;  // whom the agent shares videos with: a talker, or a user of its own
  std::vector<std::string> share_bvids{"BV1Pq4y1A7xZ", "BV1Kx411c7nM"};

  // ---- the site's texts
  std::map<std::int64_t, std::vector<Text>> talks;    // talker -> the conversation, oldest first
  std::vector<Text> comments;                         // the video's top-level comments, oldest first
  std::map<std::int64_t, std::vector<Text>> threads;  // root -> its replies, oldest first
  std::vector<Json> notices;                          // the reply notifications, oldest first
  std::int64_t next_id = 1000;
  Text& talker_writes(std::int64_t talker, const std::string& text, bool earlier = false);
  // A text of the account's at `place`: posted for `item`, or typed by the user by hand (no item).
  Text& account_writes(std::vector<Text>& place, std::int64_t parent, const std::string& text, const std::string& item,
                       const std::string& where, bool earlier = false);
  Text& comment(std::int64_t user, const std::string& text);
  // A top-level comment or a reply in a thread by its id; null when there is none.
  const Text* find_text(std::int64_t id) const;
  // A user's reply in the thread of `root` to the account's reply `parent`: the account is told.
  void user_replies(std::int64_t root, const Text& parent, std::int64_t user, const std::string& text);

  // ---- the record
  Json record;  // on the simulated disk
  // Each item's last whole entry, also once the trim dropped it or kept only its tombstone, in the
  // order the record first held them.
  Json entries = Json::object();
  // Each item's latest mark: the place of the newest text where it went when it was marked sending.
  std::map<std::string, std::int64_t> marks;
  void stored_record(Json doc);
  const Json& items() const;
  // The record of the process running now (the test seam of work_items_test_seams.hpp).
  brain::TestRecord record_here();

  // ---- what the world saw of the program
  std::map<std::string, int> attempted;  // item -> write requests that reached the world for it
  int calls_while_unsettled = 0;         // model calls for a talker while a text to it was unsettled
  std::string unsettled;                 // what the quiet run in its own configuration left sending

  // ---- the faults
  double lag_max = 0;  // how late the lists show the account's texts
  double p_lost = 0, p_server = 0, p_refused = 0, p_never_left = 0, p_read_fails = 0, p_look_fails = 0;
  double p_crash_write = 0, p_write_fails = 0, p_crash_request = 0, p_model_fails = 0, p_model_slow = 0;
  // One place whose looks fail for good, a talker's conversation or a thread: the first where a
  // write's answer is lost, when `looks_fail_somewhere`.
  bool looks_fail_somewhere = false;
  std::int64_t failing_talker = 0;
  std::int64_t failing_root = 0;

  // The transport: every request of the program, from the process running now.
  awaitable<vidkit::HttpResponse> respond(vidkit::HttpRequest request);

 private:
  struct Call;
  struct Event {
    double t;
    std::uint64_t seq;
    std::function<void()> fn;
    bool operator>(const Event& other) const { return t != other.t ? t > other.t : seq > other.seq; }
  };
  // Never resumes: the process that waits here died.
  awaitable<void> limbo();
  awaitable<vidkit::HttpResponse> read(Proc& p, const Call& call);
  awaitable<vidkit::HttpResponse> write(Proc& p, const Call& call);
  awaitable<vidkit::HttpResponse> model(Proc& p, const Call& call);
  // A talker whose last message, the list shows now, is a piece written less than half a minute ago
  // may go on typing.
  void keep_typing();
  Json session_list() const;
  Json conversation_page(const Call& call) const;
  Json comment_page() const;
  Json thread_page(const Call& call) const;
  const Text* find_comment(std::int64_t id) const;
  // The item sending `text` to `to` for the process: what a write request carries it for.
  std::string sending_item(const Proc& p, const Json& to, const std::string& text) const;
  // Whether a text to `talker` is sending since before `since` (the computer's clock).
  bool unsettled_since(std::int64_t talker, double since) const;

  std::priority_queue<Event, std::vector<Event>, std::greater<>> queue_;
  std::uint64_t next_seq_ = 0;
  int next_pid_ = 100;
  // Handlers of requests that never get an answer (their process died): destroyed at the end.
  std::vector<std::shared_ptr<void>> limbo_;
};

}  // namespace mirawen::test::callers
