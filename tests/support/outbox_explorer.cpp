#include "support/outbox_explorer.hpp"

#include "brain/outbox.hpp"
#include "utils/json_access.hpp"
#include "utils/process.hpp"
#include "utils/store_kit.hpp"
#include "utils/async.hpp"
#include "utils/event_loop_mark.hpp"
#include "vidkit/clients/http_engine.hpp"
#include "vidkit/exceptions.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <sstream>
#include <variant>

namespace mirawen::test {
namespace {

namespace asio = boost::asio;
using brain::Destination;
using brain::Held;
using brain::ItemState;
using brain::Outbox;
using brain::PostOutcome;
using brain::SendFate;
using brain::Taken;
using brain::ToTalker;
using brain::ToThread;
using brain::ToVideo;
using brain::WorkItems;

constexpr std::int64_t kAccount = 7;
constexpr std::int64_t kAid = 500;
constexpr double kStart = 1.8e9;
// Curl's codes for a request that never reached the site, timed out, or got no answer.
constexpr int kCouldNotConnect = 7;
constexpr int kTimedOut = 28;
constexpr int kEmptyReply = 52;

// ---- the clock and its events -------------------------------------------------------------------

class Sim {
 public:
  explicit Sim(asio::io_context& io) : io_(io) {}

  double now = kStart;

  void at(double t, std::function<void()> fn) { queue_.push(Event{std::max(t, now), seq_++, std::move(fn)}); }

  // Resumes the caller once the clock reached now + `dt`.
  awaitable<void> sleep(double dt) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, dt](auto handler) {
          auto held = std::make_shared<decltype(handler)>(std::move(handler));
          at(now + dt, [held] { asio::post(std::move(*held)); });
        },
        asio::use_awaitable);
  }

  // Runs the events in time order until none is left and every coroutine has finished.
  void run() {
    for (;;) {
      io_.restart();
      io_.poll();
      if (queue_.empty()) break;
      Event next = queue_.top();
      queue_.pop();
      now = std::max(now, next.t);
      next.fn();
    }
  }

 private:
  struct Event {
    double t;
    std::uint64_t seq;
    std::function<void()> fn;
    bool operator>(const Event& other) const { return t != other.t ? t > other.t : seq > other.seq; }
  };
  asio::io_context& io_;
  std::priority_queue<Event, std::vector<Event>, std::greater<>> queue_;
  std::uint64_t seq_ = 0;
};

// ---- the world ----------------------------------------------------------------------------------

// A message of a conversation, a reply in a thread or a bullet comment, as the site keeps it.
struct Stored {
  std::int64_t seq = 0;   // conversations: the site's sequence number
  std::int64_t sender = 0;
  std::string text;
  double at = 0;          // the site's stamp
  double visible_at = 0;  // when the lists show it
  double stored_at = 0;   // when the site stored it (the explorer's clock)
  std::string item;       // the account's texts: the item it was posted for; none: the user's own
  std::int64_t parent = 0;  // threads: the comment it replies to
  bool earlier = false;   // written long before the schedule
  std::uint64_t no = 0;   // order of storing
};

struct World;

struct Proc {
  int pid = 0;
  bool dead = false;
  // On files: the real process that owns this process's record (its writes, its locks, its exit).
  pid_t server = -1;
  int to_server = -1;
  int from_server = -1;
  bool busy = false;
  std::string item;  // the item the running step posts for
  std::unique_ptr<WorkItems> items;
  std::unique_ptr<Outbox> outbox;
};

struct World {
  explicit World(std::uint64_t seed, std::filesystem::path on_files = {})
      : rng(seed), sim(io), folder(std::move(on_files)) {}
  ~World();

  std::mt19937_64 rng;
  asio::io_context io;
  Sim sim;
  Json record = Json::object();
  std::vector<std::unique_ptr<Proc>> procs;
  int next_pid = 100;
  std::map<std::int64_t, std::vector<Stored>> talks;    // talker -> the conversation, oldest first
  std::map<std::int64_t, std::vector<Stored>> threads;  // root comment -> the replies of its thread
  std::map<std::string, std::vector<Stored>> videos;    // BV id -> bullet comments
  std::map<std::string, int> attempted;  // item -> writes the outbox began (the request may have left)
  std::map<std::string, std::int64_t> newest_at_mark;  // item -> the newest text its last write's read found
  std::int64_t next_seq = 1000;
  std::uint64_t next_no = 1;
  std::vector<std::string> trace;
  std::string broken;  // a step that threw
  bool quiet = false;
  double skew = 0;     // the site's clock against ours
  double lag_max = 0;  // how late the lists show the account's texts
  double p_lost = 0, p_server = 0, p_refused = 0, p_never_left = 0, p_read_fails = 0, p_look_fails = 0;
  double p_crash_write = 0, p_crash_request = 0, p_model_fails = 0, p_write_fails = 0;
  std::vector<std::int64_t> talkers;
  std::int64_t owner = 0;
  // The comments the agent answers: each with the root of its thread.
  struct Comment {
    std::int64_t root = 0;
    std::int64_t id = 0;
  };
  std::vector<Comment> comments;
  // A place whose looks (and reads before a write) fail from the quiet phase on, for good; empty:
  // none.
  std::string stuck;
  Json after_quiet;  // the record when the quiet phase ended
  std::string bvid = "BV1xx411c7mD";
  std::filesystem::path folder;  // empty: the simulated disk

  double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(rng); }
  bool chance(double p) { return !quiet && p > 0 && uniform(0, 1) < p; }
  bool coin(double p = 0.5) { return uniform(0, 1) < p; }
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
  void note(const std::string& line) {
    std::ostringstream at;
    at.precision(1);
    at << std::fixed << (sim.now - kStart);
    trace.push_back("t=" + at.str() + " " + line);
  }

  Proc* live(int pid) {
    for (auto& p : procs) {
      if (p->pid == pid && !p->dead) return p.get();
    }
    return nullptr;
  }
  void kill(Proc& p, const std::string& where);
  Proc& start_process();

  // The account's texts and the talkers' messages.
  void store(const Destination& to, const std::string& text, const std::string& item, bool earlier = false) {
    Stored s;
    s.earlier = earlier;
    s.sender = kAccount;
    s.text = text;
    s.at = sim.now + skew;
    s.visible_at = sim.now + (quiet ? 0 : uniform(0, lag_max));
    s.stored_at = sim.now;
    s.item = item;
    s.no = next_no++;
    if (const auto* talker = std::get_if<ToTalker>(&to)) {
      s.seq = next_seq++;
      talks[talker->talker].push_back(s);
    } else if (const auto* thread = std::get_if<ToThread>(&to)) {
      s.seq = next_seq++;  // a reply's id: the site numbers replies in the order it stores them
      s.parent = thread->place.parent;
      threads[thread->place.root].push_back(s);
    } else {
      videos[std::get<ToVideo>(to).bvid].push_back(s);
    }
    note(item.empty() ? "the user writes \"" + text + "\" by hand" : "stored \"" + text + "\" for " + item);
  }
  // Someone else comments in a thread: a comment the agent may answer.
  std::int64_t commenter_writes(std::int64_t root, std::int64_t commenter) {
    Stored s;
    s.seq = next_seq++;
    s.sender = commenter;
    s.text = "评论";
    s.at = sim.now + skew;
    s.visible_at = sim.now;
    s.parent = root;
    s.no = next_no++;
    threads[root].push_back(s);
    return s.seq;
  }
  // Whether the place's looks fail for good now.
  bool stuck_at(const Destination& to) const;
  // The record as the processes wrote it.
  Json record_now() const {
    return folder.empty() ? record : utils::SharedDocument::open(folder / brain::WORK_ITEMS_FILE_NAME)->read();
  }
  void talker_writes(std::int64_t talker, const std::string& text, bool earlier = false) {
    Stored s;
    s.earlier = earlier;
    s.seq = next_seq++;
    s.sender = talker;
    s.text = text;
    s.at = sim.now + skew;
    s.visible_at = sim.now;
    s.no = next_no++;
    talks[talker].push_back(s);
    note("talker " + std::to_string(talker) + " writes message " + std::to_string(s.seq));
  }
};

// ---- the record on files: a real process for each simulated one ----------------------------------

// Lines of JSON over a pipe, read through a buffer.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> next() {
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

bool write_line(int fd, const Json& message) {
  const std::string line = message.dump() + "\n";
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The record's process: changes the record's file through the store kit (its lock, its atomic
// write), the new document coming from the explorer, and ends itself where the explorer says it
// crashes: before the write (nothing of it lands) or after it. A fork of the explorer's process,
// which runs no other thread.
int serve_record(const std::filesystem::path& folder, int in, int out) {
  const auto doc = utils::SharedDocument::open(folder / brain::WORK_ITEMS_FILE_NAME);
  LineReader reader(in);
  for (;;) {
    const std::optional<std::string> line = reader.next();
    if (!line) return 0;
    std::string crash;
    const bool stored = doc->update([&](Json& work) {
      if (!write_line(out, Json{{"locked", true}})) std::_Exit(1);
      const std::optional<std::string> reply = reader.next();
      if (!reply) std::_Exit(1);
      const Json answer = Json::parse(*reply);
      crash = answer.value("crash", "");
      if (crash == "before") std::_Exit(99);
      if (answer.value("fails", false)) {
        crash = "fails";
        return false;
      }
      if (!answer.value("changed", false)) return false;
      work = answer["doc"];
      return true;
    });
    if (crash == "after") std::_Exit(99);
    if (!write_line(out, Json{{"stored", stored && crash != "fails"}})) return 1;
  }
}

// Starts the record's process; its id, and the pipes to and from it.
pid_t start_record_server(const std::filesystem::path& folder, int& to, int& from) {
  int down[2], up[2];
  if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for a record process");
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(down[1]);
    ::close(up[0]);
    std::_Exit(serve_record(folder, down[0], up[1]));
  }
  ::close(down[0]);
  ::close(up[1]);
  if (child < 0) throw std::runtime_error("no record process");
  to = down[1];
  from = up[0];
  return child;
}

// ---- a process's record and site ------------------------------------------------------------------

// A simulated process's record: read from the file as any process reads it; every change made
// under the lock of the record's process, which writes it.
class ProcFileRecord final : public brain::RecordStore {
 public:
  ProcFileRecord(World& w, Proc& p)
      : w_(w), p_(p), reader_(p.from_server), file_(utils::SharedDocument::open(w.folder / brain::WORK_ITEMS_FILE_NAME)) {}
  void view(const std::function<void(const Json&)>& reader) override { file_->view(reader); }
  bool update(const std::function<bool(Json&)>& change) override {
    if (p_.dead || !write_line(p_.to_server, Json{{"op", "update"}}) || !answer()) return false;
    // The record's process holds the lock now: the file is as its change will find it.
    Json work = file_->read();
    const bool fails = w_.chance(w_.p_write_fails);
    const bool changed = !fails && change(work);
    const bool crash = !fails && w_.chance(w_.p_crash_write);
    const bool after = crash && w_.coin();
    Json reply{{"doc", work}, {"changed", changed}, {"fails", fails}};
    if (fails) w_.note("a record write of process " + std::to_string(p_.pid) + " fails");
    if (crash) reply["crash"] = after ? "after" : "before";
    if (!write_line(p_.to_server, reply)) return false;
    if (crash) {
      w_.kill(p_, after ? "after a record write" : "before a record write");
      return after;
    }
    const std::optional<Json> stored = answer();
    return stored && stored->value("stored", false);
  }

 private:
  std::optional<Json> answer() {
    const std::optional<std::string> line = reader_.next();
    if (!line) {
      w_.kill(p_, "(its record process ended)");
      return std::nullopt;
    }
    return Json::parse(*line);
  }
  World& w_;
  Proc& p_;
  LineReader reader_;
  std::shared_ptr<utils::SharedDocument> file_;
};

class ProcRecord final : public brain::RecordStore {
 public:
  ProcRecord(World& w, Proc& p) : w_(w), p_(p) {}
  void view(const std::function<void(const Json&)>& reader) override { reader(w_.record); }
  // The store kit's read-change-write: a change that answers "nothing changed" leaves the document as
  // it was. The explorer's own changes make none before they answer so, and the kit's tests hold
  // the kit to it, so the change works on the document itself.
  bool update(const std::function<bool(Json&)>& change) override {
    if (p_.dead) return false;
    if (w_.chance(w_.p_write_fails)) {
      w_.note("a record write of process " + std::to_string(p_.pid) + " fails");
      return false;
    }
    const bool crash = w_.chance(w_.p_crash_write);
    if (crash && w_.coin()) {
      w_.kill(p_, "before a record write");
      return false;
    }
    if (!change(w_.record)) return true;
    if (crash) w_.kill(p_, "after a record write");
    return true;
  }

 private:
  World& w_;
  Proc& p_;
};

std::string place_of(const Destination& to) { return brain::destination_json(to).dump(); }

class ProcSite final : public brain::OutboxSite {
 public:
  ProcSite(World& w, Proc& p) : w_(w), p_(p) {}

  awaitable<brain::PreparedWrite> prepare(Destination to) override {
    co_await w_.sim.sleep(0.05);
    if (p_.dead) throw vidkit::HttpError(kCouldNotConnect, "connect failed");
    if (w_.chance(w_.p_read_fails) || w_.stuck_at(to)) {
      w_.note("the read before the write fails for " + p_.item);
      throw vidkit::NetworkException(502, "Bad Gateway");
    }
    if (std::holds_alternative<ToVideo>(to)) co_return brain::PreparedWrite{Json{{"cid", 1}}, 0};
    // The newest text the place lists now, anyone's.
    std::int64_t newest = 0;
    for (const Stored& s : listed(to)) {
      if (s.visible_at <= w_.sim.now) newest = std::max(newest, s.seq);
    }
    w_.newest_at_mark[p_.item] = newest;
    co_return brain::PreparedWrite{Json(), newest};
  }

  awaitable<Json> write(Destination to, Json, std::string text) override {
    const std::string item = p_.item;
    ++w_.attempted[item];
    if (p_.dead) throw vidkit::HttpError(kCouldNotConnect, "connect failed");
    if (w_.chance(w_.p_crash_request)) {
      w_.kill(p_, "before a request left");
      throw vidkit::HttpError(kCouldNotConnect, "connect failed");
    }
    if (w_.chance(w_.p_never_left)) {
      w_.note("the request for " + item + " never leaves");
      throw vidkit::HttpError(kCouldNotConnect, "Couldn't connect to server");
    }
    co_await w_.sim.sleep(w_.uniform(0.05, 1.0));
    if (w_.chance(w_.p_refused)) {
      co_await w_.sim.sleep(0.1);
      const bool gone = std::holds_alternative<ToThread>(to) && w_.coin(0.3);
      const int code = gone ? 12006 : 21024;
      const std::string message = gone ? "没有该评论" : "内容不合规";
      w_.note("the site refuses the text for " + item);
      throw vidkit::ResponseCodeException(code, message, Json{{"code", code}, {"message", message}});
    }
    const bool lost = w_.chance(w_.p_lost);
    const bool server_error = !lost && w_.chance(w_.p_server);
    const bool stored = !(lost || server_error) || w_.coin();
    const std::uint64_t no = w_.next_no;
    if (stored) w_.store(to, text, item);
    if (w_.chance(w_.p_crash_request)) w_.kill(p_, "while the answer travelled");
    co_await w_.sim.sleep(lost ? 5.0 : 0.1);
    if (p_.dead) throw vidkit::HttpError(kEmptyReply, "Empty reply from server");
    if (lost) {
      w_.note(std::string("the answer for ") + item + " is lost " + (stored ? "after" : "before") + " the site stored it");
      throw vidkit::HttpError(stored ? kEmptyReply : kTimedOut, stored ? "Empty reply from server" : "Operation timed out");
    }
    if (server_error) {
      w_.note(std::string("server error for ") + item + (stored ? " after storing" : " before storing"));
      throw vidkit::NetworkException(502, "Bad Gateway");
    }
    co_return Json{{"msg_key", std::to_string(no)}};
  }

  std::string text_id(const Destination&, const Json& answer) const override {
    return answer.value("msg_key", std::string());
  }

  const std::vector<Stored>& listed(const Destination& to) {
    if (const auto* talker = std::get_if<ToTalker>(&to)) return w_.talks[talker->talker];
    return w_.threads[std::get<ToThread>(to).place.root];
  }

  bool can_look(const Destination& to) const override { return !std::holds_alternative<ToVideo>(to); }

  // The whole list, however far back: a page of the site's reaches back before the mark.
  awaitable<std::vector<brain::SeenText>> ours(Destination to, brain::ReadBack) override {
    co_await w_.sim.sleep(0.2);
    if (p_.dead) throw vidkit::HttpError(kCouldNotConnect, "connect failed");
    if (w_.chance(w_.p_look_fails) || w_.stuck_at(to)) {
      w_.note("a look at " + place_of(to) + " fails");
      throw vidkit::HttpError(kTimedOut, "Operation timed out");
    }
    const auto* thread = std::get_if<ToThread>(&to);
    std::vector<brain::SeenText> seen;
    for (const Stored& s : listed(to)) {
      if (thread && s.parent != thread->place.parent) continue;
      if (s.sender == kAccount && s.visible_at <= w_.sim.now) {
        seen.push_back({s.text, s.at, std::to_string(s.no), s.seq});
      }
    }
    co_return seen;
  }

 private:
  World& w_;
  Proc& p_;
};

// A conversation, or a comment's whole thread.
std::string stuck_key(const Destination& to) {
  if (const auto* talker = std::get_if<ToTalker>(&to)) return "talker " + std::to_string(talker->talker);
  if (const auto* thread = std::get_if<ToThread>(&to)) return "thread " + std::to_string(thread->place.root);
  return "";
}

bool World::stuck_at(const Destination& to) const { return quiet && !stuck.empty() && stuck_key(to) == stuck; }

void World::kill(Proc& p, const std::string& where) {
  if (p.dead) return;
  p.dead = true;
  note("crash of process " + std::to_string(p.pid) + " " + where);
  if (p.server <= 0) return;
  ::kill(p.server, SIGKILL);
  ::waitpid(p.server, nullptr, 0);
  ::close(p.to_server);
  ::close(p.from_server);
  p.server = -1;
}

World::~World() {
  for (auto& p : procs) {
    if (p->server > 0) {
      p->dead = false;
      kill(*p, "at the end");
    }
  }
}

Proc& World::start_process() {
  // The site's clock against the computer's, as a new run finds it.
  skew = uniform(-Outbox::kClockMarginSeconds, Outbox::kClockMarginSeconds);
  auto p = std::make_unique<Proc>();
  brain::RecordHost host;
  host.now = [this] { return sim.now; };
  std::shared_ptr<brain::RecordStore> store;
  if (folder.empty()) {
    p->pid = next_pid++;
    host.self = Json{{"pid", p->pid}, {"start", "sim"}};
    host.alive = [this](const Json& owner) {
      const Json& pid = utils::member(owner, "pid");
      return pid.is_number_integer() && live(pid.get<int>()) != nullptr;
    };
    store = std::make_shared<ProcRecord>(*this, *p);
  } else {
    p->server = start_record_server(folder, p->to_server, p->from_server);
    p->pid = p->server;
    host.self = Json{{"pid", p->pid}, {"start", utils::process_start_ticks(p->pid)}};
    host.alive = [](const Json& owner) {
      const Json& pid = utils::member(owner, "pid");
      return pid.is_number_integer() &&
             utils::process_runs(pid.get<long long>(), brain::record::id_text(utils::member(owner, "start")));
    };
    store = std::make_shared<ProcFileRecord>(*this, *p);
  }
  p->items = std::make_unique<WorkItems>(std::move(store), std::move(host));
  p->outbox = std::make_unique<Outbox>(*p->items, std::make_shared<ProcSite>(*this, *p));
  procs.push_back(std::move(p));
  return *procs.back();
}

// ---- the callers ------------------------------------------------------------------------------------

// The texts a reply is written from: few, so that an identical older text of the account's is there.
std::string reply_text(World& w, std::string_view kind) {
  static const char* const kTexts[] = {"好的，收到", "明白了，谢谢你", "哈哈，确实如此"};
  return std::string(kTexts[w.pick(3)]) + (kind.empty() ? "" : "（" + std::string(kind) + "）");
}

// The model writing an answer: others take and post meanwhile.
awaitable<void> think(World& w) { co_await w.sim.sleep(w.quiet ? 1.0 : w.uniform(0, 20)); }

std::string message_id(const Held& held) { return held.key().substr(WorkItems::message_key("").size()); }

awaitable<Taken> take_message(World& w, Proc& p, std::int64_t talker, std::int64_t seq, const std::string& incoming) {
  WorkItems::ClaimOptions options;
  options.talker_id = talker;
  options.seq = seq;
  options.incoming = incoming;
  co_return co_await p.outbox->take(WorkItems::message_key(std::to_string(seq)), "private_message", options,
                                    ToTalker{talker});
  (void)w;
}

// A private-message check as the agent runs one: what earlier tries left is settled, then for each
// conversation the talker's last message, with the talker's earlier open messages, is answered by a
// progress note now and then and a reply of one to three bubbles.
awaitable<void> private_check(World& w, Proc& p) {
  (void)co_await p.outbox->settle_left();
  // The talkers' messages a text of the account's hid from the list are read back.
  for (const auto& [talker, mark] : p.items->conversations_to_read()) {
    co_await w.sim.sleep(0.2);
    if (p.dead) co_return;
    if (w.chance(w.p_look_fails) || w.stuck_at(ToTalker{talker})) {
      w.note("reading back the conversation with " + std::to_string(talker) + " fails");
      continue;
    }
    const std::int64_t known = p.items->newest_message(talker);
    bool unstored = false;
    for (const Stored& s : w.talks[talker]) {
      if (s.sender != talker || s.earlier || s.seq <= known || s.visible_at > w.sim.now) continue;
      Taken seen = co_await take_message(w, p, talker, s.seq, s.text);
      if (seen.held) seen.held->release();
      unstored = unstored || seen.result == Taken::Result::kUnstored;
    }
    if (!unstored) p.items->conversation_read(talker, mark);
  }
  for (auto& [talker, messages] : w.talks) {
    if (p.dead) co_return;
    const Stored* last = nullptr;
    for (const Stored& s : messages) {
      if (s.visible_at <= w.sim.now) last = &s;
    }
    std::optional<Held> newest;
    if (last && last->sender == talker) {
      Taken taken = co_await take_message(w, p, talker, last->seq, last->text);
      if (taken.result == Taken::Result::kBusy || taken.result == Taken::Result::kPending) continue;
      if (taken.held) newest = std::move(*taken.held);
    }
    std::vector<Held> earlier;
    for (const brain::OpenMessage& open : p.items->open_messages(talker)) {
      Taken taken = co_await take_message(w, p, talker, open.seq, open.incoming);
      if (taken.held) earlier.push_back(std::move(*taken.held));
    }
    if (!newest && !earlier.empty()) {
      newest = std::move(earlier.back());
      earlier.pop_back();
    }
    if (!newest) continue;
    const std::string id = message_id(*newest);
    co_await think(w);
    if (p.dead) co_return;
    if (w.chance(w.p_model_fails)) {
      w.note("the model fails for message " + id);
      (void)newest->failed("模型无法调用");
      for (Held& held : earlier) (void)held.failed("模型无法调用");
      continue;
    }
    if (w.coin(0.3)) {
      p.item = WorkItems::post_key("progress", id);
      (void)co_await p.outbox->post_once(p.item, ToTalker{talker}, reply_text(w, "进度"), Outbox::Once{"private_message"});
    }
    p.item = newest->key();
    const PostOutcome first = co_await p.outbox->post(*newest, ToTalker{talker}, reply_text(w, ""));
    if (first.sent()) {
      const int bubbles = 1 + static_cast<int>(w.pick(3));
      for (int i = 2; i <= bubbles; ++i) {
        p.item = WorkItems::post_key("bubble", id + "#" + std::to_string(i));
        const PostOutcome next = co_await p.outbox->post_once(p.item, ToTalker{talker}, reply_text(w, std::to_string(i)),
                                                               Outbox::Once{"private_message"});
        if (!next.sent()) break;
      }
    } else if (first.fate == SendFate::kNotSent && first.how == PostOutcome::How::kThisTry) {
      for (Held& held : earlier) (void)held.failed(first.reason);
    }
  }
}

// A caller that answers any message of a talker it picks, even one long superseded: the outbox alone
// must keep the conversation in order.
awaitable<void> stray_answer(World& w, Proc& p, std::int64_t talker) {
  std::vector<const Stored*> theirs;
  for (const Stored& s : w.talks[talker]) {
    if (s.sender == talker && !s.earlier) theirs.push_back(&s);
  }
  if (theirs.empty()) co_return;
  const Stored& pick = *theirs[w.pick(theirs.size())];
  Taken taken = co_await take_message(w, p, talker, pick.seq, pick.text);
  if (!taken.held) co_return;
  co_await think(w);
  p.item = taken.held->key();
  (void)co_await p.outbox->post(*taken.held, ToTalker{talker}, reply_text(w, ""));
}

awaitable<void> comment_reply(World& w, Proc& p, World::Comment comment) {
  const ToThread where{kAid, brain::ReplyPlace{comment.root, comment.id}};
  Taken taken = co_await p.outbox->take(WorkItems::comment_key(Json(comment.id)), "comment_scan", {}, where);
  if (!taken.held) co_return;
  co_await think(w);
  if (w.chance(w.p_model_fails)) {
    (void)taken.held->failed("模型无法调用");
    co_return;
  }
  p.item = taken.held->key();
  (void)co_await p.outbox->post(*taken.held, where, reply_text(w, "评论"));
}

awaitable<void> own_text(Proc& p, std::string key, Destination to, std::string text) {
  p.item = key;
  (void)co_await p.outbox->post_once(key, std::move(to), std::move(text), Outbox::Once{"own"});
}

awaitable<void> quiet_check(World& w, Proc& p) {
  co_await private_check(w, p);
  for (const World::Comment& comment : w.comments) co_await comment_reply(w, p, comment);
}

// ---- the schedule ---------------------------------------------------------------------------------------

using Step = std::function<awaitable<void>(Proc&)>;

// Runs `step` in the process `p`, which is busy until it ends.
void run_in(World& w, Proc& p, const std::string& name, const std::shared_ptr<Step>& step) {
  p.busy = true;
  w.note(name + " in process " + std::to_string(p.pid));
  // The step lives as long as the coroutine it makes.
  asio::co_spawn(w.io, (*step)(p), [&w, &p, name, step](std::exception_ptr error) {
    p.busy = false;
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      if (w.broken.empty()) w.broken = name + " threw: " + e.what();
    }
  });
}

// Runs `step` in a live process that is not busy (one is started when none is), at time `t`.
void schedule(World& w, double t, std::string name, Step step) {
  w.sim.at(t, [&w, name = std::move(name), step = std::make_shared<Step>(std::move(step))] {
    Proc* p = nullptr;
    for (auto& candidate : w.procs) {
      if (!candidate->dead && !candidate->busy && (!p || w.coin())) p = candidate.get();
    }
    if (!p) p = &w.start_process();
    run_in(w, *p, name, step);
  });
}

// Runs `step` at time `t` in every live process that is not busy, as each running agent checks on
// its own (one is started when none runs).
void schedule_everywhere(World& w, double t, std::string name, Step step) {
  w.sim.at(t, [&w, name = std::move(name), step = std::make_shared<Step>(std::move(step))] {
    std::vector<Proc*> idle;
    for (auto& candidate : w.procs) {
      if (!candidate->dead && !candidate->busy) idle.push_back(candidate.get());
    }
    if (idle.empty()) idle.push_back(&w.start_process());
    for (Proc* p : idle) run_in(w, *p, name, step);
  });
}

// The times of the schedule: faults for a quarter of an hour, then a quiet phase long enough for
// every look that keeps failing to reach its limit, then, a week and a month on, the texts of the
// account's own accord asked for again past the record's trim.
constexpr double kWindow = 900;
// How late the site's lists show a text at most: the outbox's settle window must cover it and the
// write's own time (a shorter window fails the explorer).
constexpr double kListLagMost = 298;
constexpr double kQuietEnd = kWindow + Outbox::kLookLimitSeconds + 4 * 3600;

void draw_world(World& w) {
  w.lag_max = w.uniform(0, kListLagMost);
  const auto rate = [&](double most) { return w.coin(0.7) ? w.uniform(0, most) : 0.0; };
  w.p_lost = rate(0.3);
  w.p_server = rate(0.2);
  w.p_refused = rate(0.2);
  w.p_never_left = rate(0.15);
  w.p_read_fails = rate(0.2);
  w.p_look_fails = rate(0.5);
  w.p_crash_write = rate(0.03);
  w.p_write_fails = rate(0.05);
  w.p_crash_request = rate(0.08);
  w.p_model_fails = rate(0.3);
  w.talkers = {4001, 4002};
  w.owner = w.coin() ? w.talkers[0] : 9001;
  std::ostringstream rates;
  rates.precision(2);
  rates << "lost " << w.p_lost << ", 5xx " << w.p_server << ", refused " << w.p_refused << ", never left "
        << w.p_never_left << ", read fails " << w.p_read_fails << ", look fails " << w.p_look_fails << ", crash at write "
        << w.p_crash_write << ", write fails " << w.p_write_fails << ", crash at request " << w.p_crash_request
        << ", model fails " << w.p_model_fails << ", lag up to " << w.lag_max << " s";
  w.note("faults: " + rates.str() + "; owner " + std::to_string(w.owner));

  // What was said long before: older texts of the account's, identical to the ones it writes now.
  w.sim.now = kStart - 7200;
  for (std::int64_t talker : w.talkers) {
    w.talker_writes(talker, "很早以前的问题", true);
    w.store(ToTalker{talker}, reply_text(w, ""), "", true);
  }
  // Two threads: the first holds its top-level comment and two replies of others in it, each
  // answered by the agent under it.
  for (std::int64_t root : {801, 802}) {
    w.comments.push_back({root, root});
    w.store(ToThread{kAid, {root, root}}, reply_text(w, "评论"), "", true);
  }
  w.sim.now = kStart;
  for (std::int64_t commenter : {6001, 6002}) w.comments.push_back({801, w.commenter_writes(801, commenter)});
  if (w.coin(0.4)) {
    const bool talker = w.coin();
    w.stuck = talker ? "talker " + std::to_string(w.talkers[w.pick(2)]) : "thread " + std::to_string(801 + w.pick(2));
    w.note("from the quiet phase on, every look at " + w.stuck + " fails");
  }

  for (std::int64_t talker : w.talkers) {
    const int bursts = 1 + static_cast<int>(w.pick(3));
    for (int b = 0; b < bursts; ++b) {
      double t = kStart + w.uniform(0, kWindow);
      const int count = 1 + static_cast<int>(w.pick(3));
      for (int i = 0; i < count; ++i, t += w.uniform(0, 5)) {
        w.sim.at(t, [&w, talker] { w.talker_writes(talker, "问题"); });
      }
    }
  }
  // The user answers now and then by hand: in words the agent never uses, or in the very words it
  // uses, before and after the talkers' messages and under the comments.
  const auto by_hand = [&w](Destination to, std::string_view kind) {
    const std::string text = w.coin() ? reply_text(w, kind) : w.coin() ? "稍等，我晚点细说" : "我在外面，回头聊";
    w.sim.at(kStart + w.uniform(0, kWindow), [&w, to, text] { w.store(to, text, ""); });
  };
  for (std::int64_t talker : w.talkers) {
    for (int i = 0, times = static_cast<int>(w.pick(3)); i < times; ++i) by_hand(ToTalker{talker}, "");
  }
  for (const World::Comment& comment : w.comments) {
    if (w.coin(0.3)) by_hand(ToThread{kAid, {comment.root, comment.id}}, "评论");
  }
  const int checks = 3 + static_cast<int>(w.pick(4));
  for (int i = 0; i < checks; ++i) {
    schedule(w, kStart + w.uniform(0, kWindow), "private check", [&w](Proc& p) { return private_check(w, p); });
  }
  for (const World::Comment& comment : w.comments) {
    const int tries = 1 + static_cast<int>(w.pick(2));
    for (int i = 0; i < tries; ++i) {
      schedule(w, kStart + w.uniform(0, kWindow), "reply to comment " + std::to_string(comment.id),
               [&w, comment](Proc& p) { return comment_reply(w, p, comment); });
    }
  }
  struct Own {
    std::string key;
    Destination to;
    std::string what;
  };
  const std::vector<Own> owns = {{"review:1", ToTalker{w.owner}, "审核通过的私信"},
                                 {"share:" + w.bvid, ToTalker{w.owner}, "分享"},
                                 {"chat:" + std::to_string(w.talkers[1]), ToTalker{w.talkers[1]}, "主动私信"},
                                 {"danmaku:" + w.bvid, ToVideo{w.bvid}, "弹幕"}};
  const auto post_own = [&w](double t, const Own& own) {
    const std::string text = reply_text(w, own.what);
    schedule(w, t, "post " + own.key, [own, text](Proc& p) { return own_text(p, own.key, own.to, text); });
  };
  for (const Own& own : owns) {
    const int times = 1 + static_cast<int>(w.pick(2));
    for (int i = 0; i < times; ++i) post_own(kStart + w.uniform(0, kWindow), own);
  }
  const int strays = static_cast<int>(w.pick(3));
  for (int i = 0; i < strays; ++i) {
    const std::int64_t talker = w.talkers[w.pick(w.talkers.size())];
    schedule(w, kStart + w.uniform(0, kWindow), "stray answer to " + std::to_string(talker),
             [&w, talker](Proc& p) { return stray_answer(w, p, talker); });
  }
  for (int i = 0, sweeps = static_cast<int>(w.pick(3)); i < sweeps; ++i) {
    schedule(w, kStart + w.uniform(0, kWindow), "settle what was left",
             [](Proc& p) -> awaitable<void> { (void)co_await p.outbox->settle_left(); });
  }
  for (int i = 0, kills = static_cast<int>(w.pick(3)); i < kills; ++i) {
    w.sim.at(kStart + w.uniform(0, kWindow), [&w] {
      std::vector<Proc*> running;
      for (auto& p : w.procs) {
        if (!p->dead) running.push_back(p.get());
      }
      if (!running.empty()) w.kill(*running[w.pick(running.size())], "at a random time");
    });
  }
  // The quiet phase: no faults but the stuck place's; every few minutes, then every hour, the agent
  // settles what is left and checks again.
  w.sim.at(kStart + kWindow + 10, [&w] {
    w.quiet = true;
    w.note("quiet phase");
  });
  // The first round runs in every process, so that each writes what a failed write of its left.
  schedule_everywhere(w, kStart + kWindow + 20, "quiet check", [&w](Proc& p) { return quiet_check(w, p); });
  for (double t = kWindow + 20, step = Outbox::kSettleWindowSeconds + 30; t < kQuietEnd; t += step) {
    if (t > kWindow + 20) schedule(w, kStart + t, "quiet check", [&w](Proc& p) { return quiet_check(w, p); });
    if (t > kWindow + 5 * step) step = 3600;
  }
  w.sim.at(kStart + kQuietEnd, [&w] { w.after_quiet = w.record_now(); });
  // Past the record's trim, the texts of the account's own accord are asked for again.
  for (const double later : {WorkItems::kClosedKeptSeconds + 3600, WorkItems::kOpenKeptSeconds + 3600}) {
    for (const Own& own : owns) post_own(kStart + kQuietEnd + later, own);
  }
}

// ---- the invariants ------------------------------------------------------------------------------------

// The account's text the site knows by its id (the record keeps the site's id of each text), with
// where it stands; null when none.
struct Placed {
  const Stored* text = nullptr;
  std::int64_t talker = 0;  // a conversation's
};
Placed by_site_id(const World& w, const std::string& id) {
  for (const auto& [talker, list] : w.talks) {
    for (const Stored& s : list) {
      if (s.sender == kAccount && std::to_string(s.no) == id) return {&s, talker};
    }
  }
  for (const auto& [root, list] : w.threads) {
    for (const Stored& s : list) {
      if (s.sender == kAccount && std::to_string(s.no) == id) return {&s, 0};
    }
  }
  for (const auto& [bvid, list] : w.videos) {
    for (const Stored& s : list) {
      if (std::to_string(s.no) == id) return {&s, 0};
    }
  }
  return {};
}

// The place in the site's order of what an item answers: a talker's message, or the comment a reply
// goes under; 0 for a text of the account's own accord.
std::int64_t answered_place(const std::string& key) {
  for (std::string_view prefix : {"message:", "comment:"}) {
    if (key.starts_with(prefix)) return std::stoll(key.substr(prefix.size()));
  }
  return 0;
}

std::string check(World& w) {
  if (!w.broken.empty()) return w.broken;
  // Every text of the account's, by the item it was posted for.
  std::map<std::string, std::vector<const Stored*>> stored;
  const auto collect = [&](const std::vector<Stored>& list) {
    for (const Stored& s : list) {
      if (s.sender == kAccount && !s.item.empty()) stored[s.item].push_back(&s);
    }
  };
  for (const auto& [talker, list] : w.talks) collect(list);
  for (const auto& [root, list] : w.threads) collect(list);
  for (const auto& [bvid, list] : w.videos) collect(list);
  for (const auto& [item, texts] : stored) {
    if (texts.size() > 1) return "the text of " + item + " was stored " + std::to_string(texts.size()) + " times";
  }
  // Past the quiet phase, only texts of the account's own accord are asked for again: each ends as
  // the record says, a text stored then is answered, and one ended before is never posted again.
  const Json final_items = utils::member(w.record_now(), "items");
  for (const auto& [item, texts] : stored) {
    if (texts.front()->stored_at <= kStart + kQuietEnd) continue;
    if (brain::record::state_of(utils::member(final_items, item)) != ItemState::kAnswered) {
      return item + " was stored past the record's trim, but the record does not say it was answered";
    }
  }
  std::erase_if(stored, [](const auto& entry) { return entry.second.front()->stored_at > kStart + kQuietEnd; });
  // What the record said once the quiet phase was over.
  const Json items = w.after_quiet.is_object() && w.after_quiet.contains("items") ? w.after_quiet["items"] : Json::object();
  const auto state = [&](const std::string& key) {
    const auto it = items.find(key);
    return it == items.end() ? ItemState::kNew : brain::record::state_of(*it);
  };
  for (auto it = items.begin(); it != items.end(); ++it) {
    const std::string& key = it.key();
    const ItemState s = brain::record::state_of(*it);
    if (s == ItemState::kNew || s == ItemState::kClaimed || s == ItemState::kSending) {
      return key + " is still " + brain::record::state_name(s) + " after the quiet phase";
    }
    const bool on_site = stored.contains(key);
    if (s == ItemState::kUnknown && w.attempted[key] == 0) {
      return key + " is unknown in the record, but no write of it was ever begun";
    }
    if (s == ItemState::kUnknown && brain::record::id_text(utils::member(*it, "reason")).empty()) {
      return key + " is unknown in the record without a reason";
    }
    if (on_site && s != ItemState::kAnswered && s != ItemState::kUnknown) {
      return key + " was stored, but the record says " + brain::record::state_name(s);
    }
    const std::int64_t answers = answered_place(key);
    if (s == ItemState::kAnswered) {
      // Its text stands on the site after what it answers: the item's own, or one the user typed by
      // hand in the very same words after the item's write read the place (nothing can tell the two
      // apart; the item's own may stand there too, posted once).
      const std::string id = brain::record::id_text(utils::member(*it, "site_id"));
      const Placed placed = by_site_id(w, id);
      if (!placed.text) return key + " is answered in the record by \"" + id + "\", which the site does not hold";
      if (placed.text->text != brain::record::id_text(utils::member(*it, "sent_text"))) {
        return key + " is answered in the record by a text that is not its own";
      }
      if (answers > 0 && placed.text->seq <= answers) return key + " is answered in the record by a text older than what it answers";
      if (placed.text->item.empty() && placed.text->seq <= w.newest_at_mark[key]) {
        return key + " is answered in the record by a text the user typed before its write";
      }
      if (!placed.text->item.empty() && placed.text->item != key) {
        return key + " is answered in the record by the text of " + placed.text->item;
      }
    }
    if (utils::member(*it, "outcome") == Json("answered_by_hand")) {
      // The user answered what it answers by hand after it.
      bool answered = false;
      const auto after_it = [&](const std::vector<Stored>& list, std::int64_t parent) {
        for (const Stored& t : list) {
          answered = answered || (t.sender == kAccount && t.item.empty() && t.seq > answers && (parent == 0 || t.parent == parent));
        }
      };
      for (const auto& [talker, list] : w.talks) {
        for (const Stored& t : list) {
          if (t.sender == talker && t.seq == answers) after_it(list, 0);
        }
      }
      for (const auto& [root, list] : w.threads) after_it(list, answers);
      if (!answered) return key + " is handled as answered by hand, but nobody answered it by hand";
    }
  }
  for (const auto& [item, texts] : stored) {
    if (!items.contains(item)) return item + " was stored, but the record does not know it";
  }
  // The talkers' messages: answered in order, superseded by a newer answered one, answered by hand,
  // or given up.
  for (const auto& [talker, list] : w.talks) {
    std::uint64_t last_answer = 0;
    std::int64_t last_answered = 0;
    bool newer_answered = false;
    bool newer_given_up = false;
    for (auto s = list.rbegin(); s != list.rend(); ++s) {
      if (s->sender == kAccount && s->item.empty() && !s->earlier) newer_answered = true;  // by the user
      if (s->sender != talker || s->earlier) continue;
      const std::string key = WorkItems::message_key(std::to_string(s->seq));
      const ItemState st = state(key);
      // A message no intake ever saw stood behind a newer one, and goes with the newer one's end.
      if (!items.contains(key) && (newer_answered || newer_given_up)) continue;
      newer_given_up = newer_given_up || st == ItemState::kGivenUp;
      if (st == ItemState::kAnswered) {
        const Placed placed = by_site_id(w, brain::record::id_text(utils::member(utils::member(items, key), "site_id")));
        if (placed.text && placed.text->item.empty()) {
          // Answered by the user's text in the very same words: where it stands is the user's doing.
          newer_answered = true;
          continue;
        }
        const std::uint64_t no = placed.text ? placed.text->no : 0;
        if (last_answer != 0 && no > last_answer) {
          return key + " was answered after the newer message " + std::to_string(last_answered) + " was";
        }
        last_answer = no;
        last_answered = s->seq;
        newer_answered = true;
      } else if (!newer_answered && st != ItemState::kGivenUp &&
                 utils::member(utils::member(items, key), "outcome") != Json("answered_by_hand") &&
                 !(w.stuck == stuck_key(ToTalker{talker}) &&
                   (st == ItemState::kUnknown || st == ItemState::kFailed || !items.contains(key)))) {
        // (Where every read fails for good, a message may end not sent or unknown at the look limit,
        // or stay unseen behind a text of the account's.)
        return key + " of talker " + std::to_string(talker) + " is neither answered nor superseded (it is " +
               brain::record::state_name(st) + ": " + utils::member(items, key).dump() + ")";
      }
    }
  }
  return "";
}

ExplorerRun explore(World& w) {
  const utils::EventLoopThreadMark mark;
  draw_world(w);
  w.sim.run();
  ExplorerRun run;
  run.failure = check(w);
  run.ok = run.failure.empty();
  run.trace = std::move(w.trace);
  return run;
}

}  // namespace

ExplorerRun explore_schedule(std::uint64_t seed) {
  World w(seed);
  return explore(w);
}

ExplorerRun explore_schedule_on_files(std::uint64_t seed, const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::filesystem::remove(folder / brain::WORK_ITEMS_FILE_NAME);
  World w(seed, folder);
  return explore(w);
}

std::string describe(std::uint64_t seed, const ExplorerRun& run) {
  std::string out = "seed " + std::to_string(seed) + ": " + run.failure + "\nschedule:\n";
  for (const std::string& line : run.trace) out += "  " + line + "\n";
  return out;
}

}  // namespace mirawen::test
