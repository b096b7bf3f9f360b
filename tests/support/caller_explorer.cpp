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
#include "core/globals.hpp"
#include "core/test_seams.hpp"
#include "core/user_data.hpp"
#include "support/test_root.hpp"
#include "utils/clock_test_seams.hpp"
#include "utils/event_loop_mark.hpp"
#include "utils/helpers.hpp"
#include "utils/json_access.hpp"
#include "utils/lock.hpp"
#include "utils/storage.hpp"
#include "utils/store_kit.hpp"
#include "utils/truthy.hpp"
#include "vidkit/clients/http_engine.hpp"
#include "vidkit/clients/http_test_seams.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <sstream>

namespace mirawen::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using brain::ItemState;
using brain::WorkItems;

constexpr std::int64_t kAccount = 7;
constexpr std::int64_t kAid = 500;
constexpr const char* kBvid = "BV1xx411c7mD";
// Where the model service is configured; every other host is the site's.
constexpr const char* kModelHost = "model.sim";
// The site's clock when the first run starts (Unix seconds).
constexpr double kStart = 1.8e9;
// How long the world draws faults before the quiet phase.
constexpr double kWindow = 1800;
// The settle window less the time a write's request may take to reach the site after its mark:
// the longest a list shows a text of the account's late.
constexpr double kLagLimit = brain::Outbox::kSettleWindowSeconds - 1;
// More than the trim keeps a closed item.
constexpr double kTrimJump = WorkItems::kClosedKeptSeconds + 86400;
// Curl's codes for a request that never reached the site, timed out, or got no answer.
constexpr int kCouldNotConnect = 7;
constexpr int kTimedOut = 28;
constexpr int kEmptyReply = 52;

// The model's answers: few, so that identical texts of the account's occur.
const char* const kReplies[] = {"好的，收到", "明白了，谢谢你", "哈哈，确实如此"};
// What the user types by hand in words the model never uses.
const char* const kOwnWords[] = {"稍等，我晚点细说", "我在外面，回头聊"};

std::string marked(std::string_view text) { return utils::ensure_ai_marker(text); }

std::string fixed(double value) {
  std::ostringstream out;
  out.precision(1);
  out << std::fixed << value;
  return out.str();
}

// ---- the world ----------------------------------------------------------------------------------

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

struct World;

struct Proc {
  int pid = 0;
  std::string name;
  bool dead = false;
  bool finished = false;  // its run ended
  // The computer's clock when the running pass began its checks.
  double checks_began = 0;
  // What the model was last asked to answer for each talker.
  std::map<std::int64_t, std::string> prompts;
  std::unique_ptr<brain::AgentBrain> agent;
  // Last: its frames, destroyed with it, still use what the process owns.
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
};

// The process whose loop or event runs now: what it asks of the world is its own.
Proc* g_current = nullptr;

class Current {
 public:
  explicit Current(Proc* p) : saved_(g_current) { g_current = p; }
  ~Current() { g_current = saved_; }
  Current(const Current&) = delete;
  Current& operator=(const Current&) = delete;

 private:
  Proc* saved_;
};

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

struct World {
  explicit World(std::uint64_t seed) : rng(seed) {}

  std::mt19937_64 rng;
  double now = kStart;  // the site's clock, the true time
  double offset = 0;    // the computer's clock against the site's
  Json record;          // the work record on the simulated disk
  // Each item's last whole entry, also once the trim dropped it or kept only its tombstone.
  std::map<std::string, Json> entries;
  // Each item's latest mark: the place of the newest text where it went when it was marked sending.
  std::map<std::string, std::int64_t> marks;
  std::vector<std::unique_ptr<Proc>> procs;
  int next_pid = 100;
  std::vector<std::string> trace;
  std::string broken;
  // What the quiet run in its own configuration left sending or claimed.
  std::string unsettled;
  bool quiet = false;

  std::map<std::int64_t, std::vector<Text>> talks;    // talker -> the conversation, oldest first
  std::vector<Text> comments;                         // the video's top-level comments, oldest first
  std::map<std::int64_t, std::vector<Text>> threads;  // root -> its replies, oldest first
  std::vector<Json> notices;                          // the reply notifications, oldest first
  std::int64_t next_id = 1000;
  std::map<std::string, int> attempted;  // item -> write requests that reached the world for it
  int calls_while_unsettled = 0;
  std::vector<std::int64_t> talkers;
  std::int64_t owner = 0;
  std::vector<std::string> share_bvids{"BV1Pq4y1A7xZ", "BV1Kx411c7nM"};
  std::vector<RunPlan> runs;

  double lag_max = 0;
  double p_lost = 0, p_server = 0, p_refused = 0, p_never_left = 0, p_read_fails = 0, p_look_fails = 0;
  double p_crash_write = 0, p_write_fails = 0, p_crash_request = 0, p_model_fails = 0, p_model_slow = 0;
  // A place whose looks fail for good from `failing_from` on: a talker's conversation or a thread.
  std::int64_t failing_talker = 0;
  bool failing_thread = false;  // the first comment's thread
  std::int64_t failing_root = 0;
  double failing_from = 0;

  // The event queue.
  struct Event {
    double t;
    std::uint64_t seq;
    std::function<void()> fn;
    bool operator>(const Event& other) const { return t != other.t ? t > other.t : seq > other.seq; }
  };
  std::priority_queue<Event, std::vector<Event>, std::greater<>> queue;
  std::uint64_t next_seq = 0;
  // Handlers of requests that never get an answer (their process died): destroyed at the end.
  std::vector<std::shared_ptr<void>> limbo_handlers;

  double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(rng); }
  bool coin(double p = 0.5) { return uniform(0, 1) < p; }
  bool chance(double p) { return !quiet && p > 0 && coin(p); }
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
  std::uint64_t draw_seed() { return rng(); }
  double computer() const { return now + offset; }

  void note(const std::string& line) { trace.push_back("t=" + fixed(now - kStart) + " " + line); }
  void fail(const std::string& why) {
    if (broken.empty()) broken = why;
  }

  void at(double t, std::function<void()> fn) { queue.push(Event{std::max(t, now), next_seq++, std::move(fn)}); }

  // Resumes the calling coroutine once the clock reached now + `dt`.
  awaitable<void> sleep(double dt) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, dt](auto handler) {
          auto held = std::make_shared<decltype(handler)>(std::move(handler));
          at(now + std::max(0.0, dt), [held] { asio::post(std::move(*held)); });
        },
        asio::use_awaitable);
  }

  // Never resumes: the process that waits here died.
  awaitable<void> limbo() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) { limbo_handlers.push_back(std::make_shared<decltype(handler)>(std::move(handler))); },
        asio::use_awaitable);
  }

  Proc& start_process(const std::string& name) {
    auto p = std::make_unique<Proc>();
    p->pid = next_pid++;
    p->name = name;
    note("process " + std::to_string(p->pid) + " starts: " + name);
    procs.push_back(std::move(p));
    return *procs.back();
  }

  void kill(Proc& p, const std::string& where) {
    if (p.dead) return;
    p.dead = true;
    note("crash of process " + std::to_string(p.pid) + " " + where);
  }

  // Polls every live process's loop until none has work left, then runs the next event, until both
  // are done.
  void run() {
    for (;;) {
      for (bool ran = true; ran;) {
        ran = false;
        for (std::size_t i = 0; i < procs.size(); ++i) {
          Proc* p = procs[i].get();
          if (p->dead) continue;
          const Current current(p);
          p->io->restart();
          if (p->io->poll() > 0) ran = true;
        }
      }
      if (queue.empty()) break;
      Event next = queue.top();
      queue.pop();
      now = std::max(now, next.t);
      next.fn();
    }
  }

  // ---- the site's texts

  Text& talker_writes(std::int64_t talker, const std::string& text, bool earlier = false) {
    Text t;
    t.id = next_id++;
    t.key = t.id + 9000000;
    t.sender = talker;
    t.text = text;
    t.at = static_cast<std::int64_t>(now);
    t.visible_at = now;
    t.earlier = earlier;
    note("talker " + std::to_string(talker) + " writes message " + std::to_string(t.id) + " \"" + text + "\"");
    talks[talker].push_back(std::move(t));
    return talks[talker].back();
  }

  // A text of the account's: posted for `item`, or typed by the user by hand (no item).
  Text& account_writes(std::vector<Text>& place, std::int64_t parent, const std::string& text, const std::string& item,
                       const std::string& where, bool earlier = false) {
    Text t;
    t.id = next_id++;
    t.key = t.id + 9000000;
    t.sender = kAccount;
    t.parent = parent;
    t.text = text;
    t.at = static_cast<std::int64_t>(now);
    t.visible_at = now + (quiet || earlier ? 0 : uniform(0, lag_max));
    t.item = item;
    t.earlier = earlier;
    note((item.empty() ? "the user types \"" + text + "\" by hand" : "stored \"" + text + "\" for " + item) + " at " +
         where + " as " + std::to_string(t.id));
    place.push_back(std::move(t));
    return place.back();
  }

  Text& comment(std::int64_t user, const std::string& text) {
    Text t;
    t.id = next_id++;
    t.sender = user;
    t.text = text;
    t.at = static_cast<std::int64_t>(now);
    t.visible_at = now;
    note("user " + std::to_string(user) + " comments " + std::to_string(t.id) + " \"" + text + "\"");
    comments.push_back(std::move(t));
    return comments.back();
  }

  // A user's reply in the thread of `root` to the account's reply `parent`: the account is told.
  void user_replies(std::int64_t root, const Text& parent, std::int64_t user, const std::string& text) {
    Text t;
    t.id = next_id++;
    t.sender = user;
    t.parent = parent.id;
    t.text = text;
    t.at = static_cast<std::int64_t>(now);
    t.visible_at = now;
    note("user " + std::to_string(user) + " replies " + std::to_string(t.id) + " to " + std::to_string(parent.id) +
         " in thread " + std::to_string(root));
    const Text* root_comment = find_comment(root);
    notices.push_back(Json{{"id", t.id},
                           {"user", {{"mid", user}, {"nickname", "路人" + std::to_string(user)}}},
                           {"item",
                            {{"subject_id", kAid},
                             {"source_id", t.id},
                             {"root_id", root},
                             {"target_id", parent.id},
                             {"business", "评论"},
                             {"source_content", text},
                             {"target_reply_content", parent.text},
                             {"root_reply_content", root_comment ? root_comment->text : ""}}},
                           {"reply_time", t.at}});
    threads[root].push_back(std::move(t));
  }

  const Text* find_comment(std::int64_t id) const {
    for (const Text& c : comments) {
      if (c.id == id) return &c;
    }
    return nullptr;
  }

  // ---- the record

  void stored_record(Json doc) {
    record = std::move(doc);
    const Json& all = items();
    for (auto it = all.begin(); it != all.end(); ++it) {
      if (it->contains("ended")) continue;
      entries[it.key()] = *it;
      if (const Json& after = utils::member(*it, "after"); after.is_number_integer()) marks[it.key()] = after.get<std::int64_t>();
    }
    // An open item given back untried leaves the record as if never taken; an ended one only goes
    // by the trim, and what it ended as stays.
    std::erase_if(entries, [&](const auto& kept) {
      return !all.contains(kept.first) && !brain::record::view_of(kept.second).closed();
    });
  }

  const Json& items() const {
    static const Json none = Json::object();
    const Json& items = utils::member(record, "items");
    return items.is_object() ? items : none;
  }

  // The item sending `text` to `to` for the process: what a write request carries it for.
  std::string sending_item(const Proc& p, const Json& to, const std::string& text) const {
    const Json& all = items();
    for (auto it = all.begin(); it != all.end(); ++it) {
      if (brain::record::state_of(*it) != ItemState::kSending) continue;
      if (utils::member(*it, "to") != to || utils::member(*it, "sending_text") != text) continue;
      if (utils::member(utils::member(*it, "owner"), "pid") != Json(p.pid)) continue;
      return it.key();
    }
    return "";
  }

  // Whether a text to `talker` is sending since before `since` (the computer's clock).
  bool unsettled_since(std::int64_t talker, double since) const {
    const Json& all = items();
    for (auto it = all.begin(); it != all.end(); ++it) {
      if (brain::record::state_of(*it) != ItemState::kSending) continue;
      const Json& to = utils::member(*it, "to");
      if (utils::member(to, "kind") != "private" || utils::member(to, "talker") != Json(talker)) continue;
      const Json& at = utils::member(*it, "sending_at");
      if (at.is_number() && at.get<double>() < since) return true;
    }
    return false;
  }

  // ---- the transport
  awaitable<vidkit::HttpResponse> respond(vidkit::HttpRequest request);

 private:
  struct Call;
  awaitable<vidkit::HttpResponse> read(Proc& p, const Call& call);
  awaitable<vidkit::HttpResponse> write(Proc& p, const Call& call);
  awaitable<vidkit::HttpResponse> model(Proc& p, const Call& call, double timeout);
  Json session_list() const;
  Json conversation_page(const Call& call) const;
  Json comment_page() const;
  Json thread_page(const Call& call) const;
};

// ---- the record of each process -------------------------------------------------------------------

// A process's view of the simulated disk: a write is atomic; a crash loses the write it interrupts
// or follows the one that landed, and a write may fail while the process goes on.
class ProcRecord final : public brain::RecordStore {
 public:
  ProcRecord(World& w, Proc& p) : w_(w), p_(p) {}
  void view(const std::function<void(const Json&)>& reader) override { reader(w_.record); }
  bool update(const std::function<bool(Json&)>& change) override {
    if (p_.dead) return false;
    const bool crash = w_.chance(w_.p_crash_write);
    if (crash && w_.coin()) {
      w_.kill(p_, "before a record write");
      return false;
    }
    if (!crash && w_.chance(w_.p_write_fails)) {
      w_.note("a record write of process " + std::to_string(p_.pid) + " fails");
      return false;
    }
    Json doc = w_.record;
    if (change(doc)) w_.stored_record(std::move(doc));
    if (crash) w_.kill(p_, "after a record write");
    return true;
  }

 private:
  World& w_;
  Proc& p_;
};

brain::TestRecord record_of(World& w) {
  Proc* p = g_current;
  if (!p) throw std::logic_error("a work record made outside the simulated processes");
  brain::RecordHost host;
  host.now = [&w] { return w.computer(); };
  host.self = Json{{"pid", p->pid}, {"start", "sim"}};
  host.alive = [&w](const Json& owner) {
    const Json& pid = utils::member(owner, "pid");
    return std::any_of(w.procs.begin(), w.procs.end(),
                       [&](const auto& p) { return !p->dead && !p->finished && pid == Json(p->pid); });
  };
  return {std::make_shared<ProcRecord>(w, *p), std::move(host)};
}

// ---- the transport ----------------------------------------------------------------------------------

struct World::Call {
  std::string method;
  std::string host;
  std::string path;
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> form;
  std::string body;
  double timeout = 30;

  std::int64_t number(const std::string& name) const {
    for (const auto* fields : {&query, &form}) {
      if (const auto it = fields->find(name); it != fields->end() && !it->second.empty()) return std::stoll(it->second);
    }
    return 0;
  }
  std::string text(const std::string& name) const {
    const auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
  }
};

vidkit::HttpResponse reply(int status, std::string body, const std::string& type = "application/json; charset=utf-8") {
  vidkit::HttpResponse r;
  r.status = status;
  r.headers = {{"content-type", type}};
  r.body = std::move(body);
  return r;
}

vidkit::HttpResponse envelope(int code, const std::string& message, const Json& data = nullptr) {
  return reply(200, Json{{"code", code}, {"message", message}, {"ttl", 1}, {"data", data}}.dump());
}

Json message_json(std::int64_t talker, const Text& t) {
  return Json{{"sender_uid", t.sender},
              {"receiver_type", 1},
              {"receiver_id", t.sender == kAccount ? talker : kAccount},
              {"msg_type", 1},
              {"content", Json{{"content", t.text}}.dump()},
              {"msg_seqno", t.id},
              {"timestamp", t.at},
              {"msg_key", t.key}};
}

Json reply_json(const Text& t, std::int64_t root) {
  return Json{{"rpid", t.id},
              {"oid", kAid},
              {"root", root},
              {"parent", t.parent == 0 ? root : t.parent},
              {"mid", t.sender},
              {"ctime", t.at},
              {"member", {{"mid", t.sender}, {"uname", t.sender == kAccount ? "本账号" : "路人" + std::to_string(t.sender)}}},
              {"content", {{"message", t.text}}},
              {"replies", Json::array()}};
}

Json World::session_list() const {
  // Newest first, as the site lists them.
  std::vector<std::pair<const Text*, std::int64_t>> listed;
  for (const auto& [talker, texts] : talks) {
    const Text* last = nullptr;
    for (const Text& t : texts) {
      if (t.visible_at <= now) last = &t;
    }
    if (last) listed.emplace_back(last, talker);
  }
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
    return a.first->at != b.first->at ? a.first->at > b.first->at : a.second < b.second;
  });
  Json list = Json::array();
  for (const auto& [last, talker] : listed) {
    list.push_back(Json{{"talker_id", talker},
                        {"session_type", 1},
                        {"talker_uname", "友" + std::to_string(talker)},
                        {"session_ts", last->at * 1000000},
                        {"max_seqno", last->id},
                        {"last_msg", message_json(talker, *last)}});
  }
  return Json{{"session_list", list}, {"has_more", 0}};
}

Json World::conversation_page(const Call& call) const {
  const std::int64_t talker = call.number("talker_id");
  const std::int64_t end = call.number("end_seqno");
  const std::int64_t begin = call.number("begin_seqno");
  const auto size = static_cast<std::size_t>(std::max<std::int64_t>(1, call.number("size")));
  Json messages = Json::array();
  bool more = false;
  if (const auto it = talks.find(talker); it != talks.end()) {
    for (auto t = it->second.rbegin(); t != it->second.rend(); ++t) {
      if (t->visible_at > now || (end != 0 && t->id >= end) || t->id <= begin) continue;
      if (messages.size() == size) {
        more = true;
        break;
      }
      messages.push_back(message_json(talker, *t));
    }
  }
  return Json{{"messages", messages}, {"has_more", more ? 1 : 0}};
}

Json World::comment_page() const {
  Json replies = Json::array();
  for (auto c = comments.rbegin(); c != comments.rend(); ++c) {
    if (c->visible_at <= now) replies.push_back(reply_json(*c, 0));
  }
  return Json{{"page", {{"num", 1}, {"size", 20}, {"count", replies.size()}}}, {"replies", replies}};
}

Json World::thread_page(const Call& call) const {
  const std::int64_t root = call.number("root");
  const std::int64_t size = std::max<std::int64_t>(1, call.number("ps"));
  const std::int64_t page = std::max<std::int64_t>(1, call.number("pn"));
  std::vector<const Text*> shown;
  if (const auto it = threads.find(root); it != threads.end()) {
    for (const Text& t : it->second) {
      if (t.visible_at <= now) shown.push_back(&t);
    }
  }
  Json listed = Json::array();
  for (std::int64_t i = (page - 1) * size; i < page * size && i < static_cast<std::int64_t>(shown.size()); ++i) {
    listed.push_back(reply_json(*shown[static_cast<std::size_t>(i)], root));
  }
  return Json{{"page", {{"num", page}, {"size", size}, {"count", shown.size()}}}, {"replies", listed}};
}

awaitable<vidkit::HttpResponse> World::respond(vidkit::HttpRequest request) {
  Proc* p = g_current;
  if (!p) {
    fail("a request outside the simulated processes: " + request.url);
    throw vidkit::HttpError(kCouldNotConnect, "no process");
  }
  if (p->dead) co_await limbo();
  Call call;
  call.method = request.method;
  call.body = request.body;
  call.timeout = request.timeout > 0 ? request.timeout : 30;
  const auto url = boost::urls::parse_uri(request.url);
  if (!url) {
    fail("a request to no address: " + request.url);
    throw vidkit::HttpError(kCouldNotConnect, "bad address");
  }
  call.host = url->host();
  call.path = url->path();
  for (const auto& param : url->params()) call.query[param.key] = param.value;
  if (!call.body.empty() && call.body.front() != '{') {
    boost::urls::url form;
    form.set_encoded_query(call.body);
    for (const auto& param : form.params()) call.form[param.key] = param.value;
  }
  // What only makes a request look like a browser's is answered at once, without faults.
  if (call.path == "/x/web-interface/nav") {
    co_return envelope(0, "0",
                       {{"isLogin", true},
                        {"mid", kAccount},
                        {"uname", "本账号"},
                        {"wbi_img",
                         {{"img_url", "https://i0.hdslb.com/bfs/wbi/7cd084941338484aae1ad9425b84077c.png"},
                          {"sub_url", "https://i0.hdslb.com/bfs/wbi/4932caff0ff746eab6f01bf08b70ac45.png"}}}});
  }
  if (call.path == "/x/frontend/finger/spi") {
    co_return envelope(0, "0", {{"b_3", "SIM3-0000-infoc"}, {"b_4", "SIM4-0000"}});
  }
  if (call.path == "/x/internal/gaia-gateway/ExClimbWuzhi") co_return envelope(0, "0");
  // No ticket: the process would keep it for the tests that follow.
  if (call.path.ends_with("GenWebTicket")) co_return envelope(-400, "请求错误");
  if (call.host == "space.bilibili.com" || (call.host == "www.bilibili.com" && call.path == "/")) {
    co_return reply(200, "<html></html>", "text/html");
  }
  if (call.host == kModelHost) co_return co_await model(*p, call, call.timeout);
  if (call.method == "POST" && call.path != "/x/v2/reply/action") co_return co_await write(*p, call);
  co_return co_await read(*p, call);
}

awaitable<vidkit::HttpResponse> World::read(Proc& p, const Call& call) {
  if (chance(p_crash_request)) {
    kill(p, "as it reads " + call.path);
    co_await limbo();
  }
  co_await sleep(uniform(0.05, 0.4));
  if (p.dead) co_await limbo();
  const bool look = call.path.ends_with("fetch_session_msgs") || call.path == "/x/v2/reply/reply";
  const bool failing_place = now >= failing_from && ((failing_talker != 0 && call.number("talker_id") == failing_talker) ||
                                                     (failing_root != 0 && call.number("root") == failing_root));
  if (failing_place || chance(look ? p_look_fails : p_read_fails)) {
    note("a read of " + call.path + " by process " + std::to_string(p.pid) + " fails");
    if (coin()) throw vidkit::HttpError(kTimedOut, "Operation timed out");
    co_return reply(502, "<html>Bad Gateway</html>", "text/html");
  }
  if (call.path == "/session_svr/v1/session_svr/get_sessions") co_return envelope(0, "0", session_list());
  if (call.path == "/svr_sync/v1/svr_sync/fetch_session_msgs") co_return envelope(0, "0", conversation_page(call));
  if (call.path == "/x/space/myinfo") co_return envelope(0, "0", {{"mid", kAccount}, {"name", "本账号"}});
  if (call.path == "/x/space/wbi/arc/search") {
    co_return envelope(0, "0", {{"list", {{"vlist", Json::array({{{"aid", kAid}, {"bvid", kBvid}, {"title", "线性代数"}}})}}},
                                {"page", {{"count", 1}}}});
  }
  if (call.path == "/x/v2/reply") co_return envelope(0, "0", comment_page());
  if (call.path == "/x/v2/reply/reply") co_return envelope(0, "0", thread_page(call));
  if (call.path == "/x/v2/reply/action") co_return envelope(0, "0");
  if (call.path == "/x/msgfeed/reply") {
    Json items = Json::array();
    for (auto n = notices.rbegin(); n != notices.rend(); ++n) items.push_back(*n);
    co_return envelope(0, "0", {{"cursor", {{"is_end", true}}}, {"items", items}});
  }
  fail("a request the world does not answer: " + call.method + " " + call.host + call.path);
  co_return envelope(-404, "啥都木有");
}

awaitable<vidkit::HttpResponse> World::write(Proc& p, const Call& call) {
  // Where the text goes and what it says, as the record names them.
  Json to;
  std::string text;
  std::vector<Text>* place = nullptr;
  std::int64_t parent = 0;
  std::string where;
  if (call.path == "/web_im/v1/web_im/send_msg") {
    const std::int64_t talker = call.number("msg[receiver_id]");
    const Json content = Json::parse(call.text("msg[content]"), nullptr, false);
    text = content.is_object() ? content.value("content", "") : "";
    to = Json{{"kind", "private"}, {"talker", talker}};
    place = &talks[talker];
    where = "talker " + std::to_string(talker);
  } else if (call.path == "/x/v2/reply/add") {
    const std::int64_t root = call.number("root");
    parent = call.number("parent") != 0 ? call.number("parent") : root;
    text = call.text("message");
    to = Json{{"kind", "reply"}, {"aid", call.number("oid")}, {"root", root}, {"parent", parent}};
    place = &threads[root];
    where = "thread " + std::to_string(root);
  } else {
    fail("a write the world does not take: " + call.path);
    co_return envelope(-404, "啥都木有");
  }
  const std::string item = sending_item(p, to, text);
  if (item.empty()) fail("process " + std::to_string(p.pid) + " wrote \"" + text + "\" to " + where + " with no item sending it");
  ++attempted[item];
  if (chance(p_never_left)) {
    note("the write for " + item + " never leaves");
    throw vidkit::HttpError(kCouldNotConnect, "Failed to connect to the site");
  }
  if (chance(p_crash_request)) {
    kill(p, "as the write for " + item + " leaves");
    co_await limbo();
  }
  if (chance(p_refused)) {
    co_await sleep(uniform(0.05, 0.4));
    if (p.dead) co_await limbo();
    note("the site refuses the text for " + item);
    if (to["kind"] == "reply" && coin(0.2)) co_return envelope(12006, "没有该评论");
    co_return envelope(21024, "内容不合规");
  }
  const bool lost = chance(p_lost);
  const bool server_error = !lost && chance(p_server);
  const bool stored = !(lost || server_error) || coin();
  std::int64_t id = 0, key = 0;
  if (stored) {
    Text& t = account_writes(*place, parent, text, item, where);
    id = t.id;
    key = t.key;
    if (const auto talker = utils::member(to, "talker"); talker.is_number() && item.starts_with("message:")) {
      t.prompt = p.prompts[talker.get<std::int64_t>()];
    }
  }
  if (chance(p_crash_request)) {
    kill(p, "while the answer for " + item + " travels");
    co_await limbo();
  }
  co_await sleep(lost ? uniform(5, 30) : uniform(0.05, 0.5));
  if (p.dead) co_await limbo();
  if (lost) {
    note("the answer for " + item + " is lost " + (stored ? "after" : "before") + " the site stored it");
    throw vidkit::HttpError(stored ? kEmptyReply : kTimedOut, stored ? "Empty reply from server" : "Operation timed out");
  }
  if (server_error) {
    note("server error for " + item + (stored ? " after storing" : " before storing"));
    co_return reply(502, "<html>Bad Gateway</html>", "text/html");
  }
  if (to["kind"] == "private") co_return envelope(0, "0", {{"msg_key", key}, {"msg_content", call.text("msg[content]")}});
  co_return envelope(0, "0", {{"rpid", id}, {"rpid_str", std::to_string(id)}});
}

awaitable<vidkit::HttpResponse> World::model(Proc& p, const Call& call, double timeout) {
  const Json body = Json::parse(call.body, nullptr, false);
  std::string system, user;
  for (const Json& message : utils::member(body, "messages")) {
    const std::string role = message.value("role", "");
    const Json& content = utils::member(message, "content");
    if (!content.is_string()) continue;
    (role == "system" ? system : user) = content.get<std::string>();
  }
  std::string answer;
  if (system.find("【安全铁律") != std::string::npos) {
    constexpr std::string_view kHead = "收到一条B站私信:\n";
    const auto uid = user.find("\nUID: ");
    const std::int64_t talker = uid == std::string::npos ? 0 : std::atoll(user.c_str() + uid + 6);
    const std::string incoming =
        user.starts_with(kHead) ? user.substr(kHead.size(), user.find("\n\n【私信发送者】") - kHead.size()) : "";
    p.prompts[talker] = incoming;
    if (unsettled_since(talker, p.checks_began)) {
      ++calls_while_unsettled;
      note("process " + std::to_string(p.pid) + " asks the model for talker " + std::to_string(talker) +
           " while a text to the talker is unsettled");
    }
    note("process " + std::to_string(p.pid) + " asks the model to answer \"" + incoming + "\"");
    const double roll = uniform(0, 1);
    answer = roll < 0.05   ? "END"
             : roll < 0.25 ? std::string(kReplies[pick(3)]) + "\n<NEXT_MESSAGE>\n" + kReplies[pick(3)]
                           : kReplies[pick(3)];
  } else if (system.find("正在回复别人的评论") != std::string::npos) {
    answer = coin(0.05) ? "END" : kReplies[pick(3)];
  } else if (system.find("工具调度器") != std::string::npos) {
    answer = "{}";
  } else {
    fail("the model is asked something the world does not answer: " + system.substr(0, 80));
    co_return reply(400, "{}");
  }
  const double takes = quiet ? 1.0 : chance(p_model_slow) ? uniform(30, 120) : uniform(0.5, 12);
  if (takes > timeout) {
    co_await sleep(timeout);
    if (p.dead) co_await limbo();
    note("the model's answer for process " + std::to_string(p.pid) + " comes too late");
    throw vidkit::HttpError(kTimedOut, "Operation timed out");
  }
  co_await sleep(takes);
  if (p.dead) co_await limbo();
  if (chance(p_model_fails)) {
    note("the model fails for process " + std::to_string(p.pid));
    co_return reply(500, R"({"error":{"message":"overloaded"}})");
  }
  co_return reply(200, Json{{"id", "sim"},
                            {"object", "chat.completion"},
                            {"choices", Json::array({{{"index", 0},
                                                      {"message", {{"role", "assistant"}, {"content", answer}}},
                                                      {"finish_reason", "stop"}}})}}
                           .dump());
}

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
  pm["only_recent_seconds"] = 30 * 86400;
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
    if (std::getenv("DEBUG_LOG")) w.note("record: " + w.record.dump());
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
      co_await w.sleep(brain::Outbox::kSettleWindowSeconds + 30);
    }
    if (run.phase == RunPlan::Phase::kSettling) {
      w.unsettled = left_sending(w);
    } else if (w.failing_talker != 0 || w.failing_thread) {
      co_await w.sleep(brain::Outbox::kLookLimitSeconds);
      for (int i = 0; i < 2; ++i) {
        co_await pass();
        co_await w.sleep(brain::Outbox::kSettleWindowSeconds + 30);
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
    if (!other->dead && !other->finished) {
      w.at(w.now + 10, [&w, run, clock] { begin_run(w, run, clock); });
      return;
    }
  }
  w.offset = run.offset;
  w.quiet = run.quiet();
  configure(run, w.owner);
  if (std::getenv("DEBUG_LOG")) w.note("recent " + std::to_string(core::frozen_settings().get<core::Setting::PRIVATE_MESSAGE_ONLY_RECENT_SECONDS>()) + " file " + core::load_config()["private_message"].dump());
  Proc& p = w.start_process(std::string(run.quiet() ? "quiet " : "") + "bot run (private messages " +
                            (run.messages ? "on" : "off") + ", comments " + (run.comments ? "on" : "off") + ", shares " +
                            (run.shares ? "on" : "off") + ", review " + (run.review ? "on" : "off") + ", clock " +
                            fixed(run.offset) + " s)");
  asio::co_spawn(*p.io, bot_run(w, p, run, clock), [&w, &p](std::exception_ptr error) {
    p.finished = true;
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
    run.offset = w.uniform(-brain::Outbox::kClockMarginSeconds, brain::Outbox::kClockMarginSeconds);
    run.messages = w.coin(0.8);
    run.comments = w.coin(0.8);
    run.shares = w.coin(0.6);
    run.review = w.coin(0.3);
    w.runs.push_back(run);
    t = run.end + w.uniform(5, 240);
  }
  for (const RunPlan& run : w.runs) start_run(w, run, clock);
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
  if (w.coin(0.15)) {
    w.failing_from = kStart + w.uniform(0, kWindow);
    if (w.coin()) {
      w.failing_talker = w.talkers[w.pick(w.talkers.size())];
      w.note("the looks at talker " + std::to_string(w.failing_talker) + " fail for good from t=" +
             fixed(w.failing_from - kStart));
    } else {
      w.failing_thread = true;
      w.at(w.failing_from, [&w] {
        w.failing_root = w.comments.empty() ? 0 : w.comments.front().id;
        w.note("the looks at thread " + std::to_string(w.failing_root) + " fail for good");
      });
    }
  }

  // The quiet phase, the record aged past its trim now and then: a run in a configuration of its
  // own, then one with everything on, each settling what was left.
  RunPlan settling;
  settling.phase = RunPlan::Phase::kSettling;
  settling.start = kStart + kWindow + 700 + (w.coin(0.2) ? kTrimJump : 0);
  settling.offset = w.uniform(-brain::Outbox::kClockMarginSeconds, brain::Outbox::kClockMarginSeconds);
  settling.messages = w.coin();
  settling.comments = w.coin();
  settling.shares = w.coin();
  start_run(w, settling, clock);
  RunPlan final_run;
  final_run.phase = RunPlan::Phase::kFinal;
  final_run.start = settling.start + 1;
  final_run.offset = w.uniform(-brain::Outbox::kClockMarginSeconds, brain::Outbox::kClockMarginSeconds);
  start_run(w, final_run, clock);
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

std::string check(World& w) {
  if (!w.broken.empty()) return w.broken;
  if (!w.unsettled.empty()) return w.unsettled;
  // What the record says of each item: its entry, or its last whole one where the trim dropped it or
  // kept its tombstone, which must keep its end.
  Json items = Json::object();
  for (const auto& [key, entry] : w.entries) items[key] = entry;
  const Json& now_kept = w.items();
  for (auto it = now_kept.begin(); it != now_kept.end(); ++it) {
    if (!it->contains("ended")) continue;
    if (utils::member(*it, "state") != utils::member(items[it.key()], "state")) {
      return "the tombstone of " + it.key() + " says " + brain::record::id_text(utils::member(*it, "state")) +
             ", but the item ended " + brain::record::id_text(utils::member(items[it.key()], "state"));
    }
  }
  // Every text of the account's, by the item it was posted for, with its place.
  struct Placed {
    const Text* text;
    Json to;
  };
  std::map<std::string, std::vector<Placed>> stored;
  for (const auto& [talker, texts] : w.talks) {
    for (const Text& t : texts) {
      if (!t.item.empty()) stored[t.item].push_back({&t, Json{{"kind", "private"}, {"talker", talker}}});
    }
  }
  for (const auto& [root, texts] : w.threads) {
    for (const Text& t : texts) {
      if (!t.item.empty()) {
        stored[t.item].push_back({&t, Json{{"kind", "reply"}, {"aid", kAid}, {"root", root}, {"parent", t.parent}}});
      }
    }
  }
  for (const auto& [item, texts] : stored) {
    if (texts.size() > 1) return "the text of " + item + " was stored " + std::to_string(texts.size()) + " times";
  }
  if (w.calls_while_unsettled > 0) {
    return std::to_string(w.calls_while_unsettled) + " model calls for a talker while a text to the talker was unsettled";
  }
  // Every item ended, and true to the site.
  for (auto it = items.begin(); it != items.end(); ++it) {
    const std::string& key = it.key();
    const ItemState state = brain::record::state_of(*it);
    const std::string name = brain::record::state_name(state);
    if (state == ItemState::kClaimed || state == ItemState::kSending || state == ItemState::kNew) {
      return key + " is still " + name + " after the quiet phase";
    }
    const auto on_site = stored.find(key);
    if (state == ItemState::kAnswered && !utils::truthy(utils::member(*it, "simulated"))) {
      if (const std::string why = answered_truly(w, key, *it, on_site == stored.end() ? nullptr : on_site->second.front().text);
          !why.empty()) {
        return why;
      }
    } else if (on_site != stored.end() && state != ItemState::kUnknown) {
      return key + " was stored, but the record says " + name;
    }
    if (state == ItemState::kUnknown && w.attempted[key] == 0) {
      return key + " is unknown in the record, but no write of it was ever begun";
    }
  }
  for (const auto& [item, texts] : stored) {
    if (!items.contains(item)) return item + " was stored, but the record does not know it";
  }
  // Every comment taken up and ended.
  std::vector<std::int64_t> taken_up;
  for (const Text& c : w.comments) taken_up.push_back(c.id);
  for (const Json& n : w.notices) taken_up.push_back(n["item"]["source_id"].get<std::int64_t>());
  for (std::int64_t id : taken_up) {
    const std::string key = WorkItems::comment_key(Json(id));
    if (!items.contains(key)) return "comment " + std::to_string(id) + " was never taken up";
    if (!brain::record::view_of(items[key]).closed()) return key + " is " + state_of(items, key) + " after the quiet phase";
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
        const Text& answer = *answer_of(w, *entry, own == stored.end() ? nullptr : own->second.front().text);
        if (newer_answer && answer.id > newer_answer->id) {
          return key + " was answered after the newer message " + std::to_string(newer_answered) + " was";
        }
        newer_answer = &answer;
        newer_answered = t->id;
        continue;
      }
      if (state == ItemState::kGivenUp || (state == ItemState::kHandled && outcome != "superseded") || by_hand_after) {
        continue;
      }
      // Superseded, or never in the record: the newer message's answer was written from it too.
      if (!newer_answer) {
        return key + " of talker " + std::to_string(talker) + " is neither answered nor closed (it is " +
               state_of(items, key) + ")";
      }
      if (newer_answer->prompt.find(t->text) == std::string::npos) {
        return key + " (\"" + t->text + "\") of talker " + std::to_string(talker) + " is " + state_of(items, key) +
               ", but the answer of the newer message " + std::to_string(newer_answered) + " was written from \"" +
               newer_answer->prompt + "\" only";
      }
    }
  }
  return "";
}

// ---- one schedule ---------------------------------------------------------------------------------------

// The seams the schedule's world takes over, given back however it ends.
class Seams {
 public:
  explicit Seams(World& w) {
    vidkit::set_http_responder_for_tests([&w](vidkit::HttpRequest request) { return w.respond(std::move(request)); });
    utils::set_async_sleep_for_tests([&w](double seconds) { return w.sleep(seconds); });
    brain::set_record_for_tests([&w] { return record_of(w); });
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

ExplorerRun explore_callers(std::uint64_t seed) {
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
      run.failure = check(w);
    } catch (const std::exception& e) {
      run.failure = std::string("the check threw: ") + e.what();
    }
    run.ok = run.failure.empty();
    run.trace = std::move(w.trace);
    // What the processes left frozen goes now, with every write of theirs refused.
    for (auto& p : w.procs) p->dead = true;
    w.limbo_handlers.clear();
    while (!w.queue.empty()) w.queue.pop();
    w.procs.clear();
  }
  return run;
}

}  // namespace mirawen::test
