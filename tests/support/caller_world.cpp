/*
 * Plays a site, a model service, a clock and a disk for several simulated processes, each with its
 * own event loop. World::run polls the live loops until none has work ready, then moves the time
 * to the next queued event and fires it. A request enters at respond with g_current naming its
 * process, and goes on to read, write or model, which draw faults, wait through sleep and park a
 * dead process's coroutine in limbo. Record writes pass through ProcRecord into stored_record, and
 * write checks the texts it receives against that record. end has to drop the waiting coroutines
 * before the loops they run on.
 */
#include "support/caller_world.hpp"

#include "brain/agent_brain.hpp"
#include "brain/work_items.hpp"
#include "brain/work_items_test_seams.hpp"
#include "utils/json_access.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>

namespace mirawen::test::callers {
namespace {

namespace asio = boost::asio;
using brain::ItemState;

// Curl's codes for a request that never reached the site, timed out, or got no answer.
constexpr int kCouldNotConnect = 7;
constexpr int kTimedOut = 28;
constexpr int kEmptyReply = 52;

// The process whose loop or event runs now: what it asks of the world is its own.
Proc* g_current = nullptr;

// Marks a process as the running one for a scope and puts the former one back on leaving, also
// when an exception passes through. World::run wraps each poll in it, so coroutines resumed by
// that poll find their process in g_current; a queued event runs outside that guard.
class Current {
 public:
  explicit Current(Proc* p) : saved_(g_current) { g_current = p; }
  ~Current() { g_current = saved_; }
  Current(const Current&) = delete;
  Current& operator=(const Current&) = delete;

 private:
  Proc* saved_;
};

// A process's view of the simulated disk: a write is atomic; a crash loses the write it interrupts
// or follows the one that landed, and a write may fail while the process goes on.
class ProcRecord final : public brain::RecordStore {
 public:
  ProcRecord(World& w, Proc& p) : w_(w), p_(p) {}
  void view(const std::function<void(const Json&)>& reader) override { reader(w_.record); }
  bool update(const std::function<bool(Json&)>& change) override {
    // A process can die in the middle of a poll, and that poll still runs the handlers that are
    // ready. The check keeps such leftovers from changing the disk after the crash.
    if (p_.dead) return false;
    // One draw decides on a crash and a coin puts it before or after the write. A plain failure is
    // drawn only where no crash was, so a write meets at most one of these faults.
    const bool crash = w_.chance(w_.p_crash_write);
    if (crash && w_.coin()) {
      w_.kill(p_, "before a record write");
      return false;
    }
    if (!crash && w_.chance(w_.p_write_fails)) {
      w_.note("a record write of process " + std::to_string(p_.pid) + " fails");
      return false;
    }
    // The change works on a copy, so a change that returns false, or throws halfway, leaves the
    // stored record as it was. A declined change still makes update return true: the result tells
    // whether the disk worked, not whether anything changed.
    Json doc = w_.record;
    if (change(doc)) w_.stored_record(std::move(doc));
    if (crash) w_.kill(p_, "after a record write");
    return true;
  }

 private:
  World& w_;
  Proc& p_;
};

}  // namespace

std::string fixed(double value) {
  std::ostringstream out;
  out.precision(1);
  out << std::fixed << value;
  return out.str();
}

Proc::Proc() : io(std::make_unique<asio::io_context>()) {}
Proc::~Proc() = default;

// ---- the seed's draws, time and processes -------------------------------------------------------------

void World::note(const std::string& line) { trace.push_back("t=" + fixed(now - kStart) + " " + line); }

// Keeps the first reason only, since later ones may just follow from it. It does not throw, so the
// schedule plays on after a failure.
void World::fail(const std::string& why) {
  if (broken.empty()) broken = why;
}

// A time already past is raised to now, so an event cannot pull the clock back. next_seq_ gives
// each event a number in the order of queueing, which tells apart events set for the same moment.
void World::at(double t, std::function<void()> fn) { queue_.push(Event{std::max(t, now), next_seq_++, std::move(fn)}); }

// Suspends the calling coroutine for simulated seconds. Even a zero or negative wait suspends it:
// with now at 100 and dt at -1, the event is queued for 100 and the coroutine goes on only after
// the queue has reached it.
awaitable<void> World::sleep(double dt) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, dt](auto handler) {
        // The handler can only be moved, while std::function needs something it can copy, hence
        // the shared pointer. The event posts the handler instead of calling it, so the coroutine
        // resumes on its own process's loop, in a poll with g_current set, and stays frozen if
        // that process has died meanwhile.
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        at(now + std::max(0.0, dt), [held] { asio::post(std::move(*held)); });
      },
      asio::use_awaitable);
}

// Parks a coroutine for good: its handler is stored and not called, so it stays suspended until
// end() drops it. Code after "if (p.dead) co_await limbo()" can therefore count on a living
// process.
awaitable<void> World::limbo() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) { limbo_.push_back(std::make_shared<decltype(handler)>(std::move(handler))); },
      asio::use_awaitable);
}

Proc& World::start_process(const std::string& name) {
  // Each process is held by pointer, so the reference returned here and those kept in coroutines
  // stay valid while procs grows. Pids are counted up and not reused, which lets the record tell
  // owners apart by pid alone.
  auto p = std::make_unique<Proc>();
  p->pid = next_pid_++;
  note("process " + std::to_string(p->pid) + " starts: " + name);
  procs.push_back(std::move(p));
  return *procs.back();
}

void World::kill(Proc& p, const std::string& where) {
  if (p.dead) return;
  p.dead = true;
  // A stop time set before the crash is kept; the crash fills it in only where there was none.
  if (p.stopped == 0) p.stopped = now;
  note("crash of process " + std::to_string(p.pid) + " " + where);
}

void World::run() {
  for (;;) {
    // Time stands still during these rounds. They repeat until a full pass over the processes runs
    // nothing, because a handler of one process may make work ready for another that was already
    // polled.
    for (bool ran = true; ran;) {
      ran = false;
      // Goes by index since a handler may start a process and so make procs reallocate; a process
      // added this way is polled in the same pass.
      for (std::size_t i = 0; i < procs.size(); ++i) {
        Proc* p = procs[i].get();
        if (p->dead) continue;
        const Current current(p);
        // An io_context that ran out of work counts as stopped, and poll would then return 0 at
        // once. Without the restart, a handler posted later by sleep would not run.
        p->io->restart();
        if (p->io->poll() > 0) ran = true;
      }
    }
    if (queue_.empty()) break;
    Event next = queue_.top();
    queue_.pop();
    now = std::max(now, next.t);
    next.fn();
  }
}

void World::end() {
  // The order matters: handlers in limbo_ and in the queue hold coroutines bound to the processes'
  // io_contexts, so they are dropped while those contexts still exist. procs goes last.
  for (auto& p : procs) p->dead = true;
  limbo_.clear();
  while (!queue_.empty()) queue_.pop();
  procs.clear();
}

// ---- the site's texts -------------------------------------------------------------------------------

Text& World::talker_writes(std::int64_t talker, const std::string& text, bool earlier) {
  // Message numbers and keys come from one counter but stay distinct: id 5 gets key 9000005, so
  // code that takes one for the other finds nothing. The returned reference holds only until the
  // next text joins the same conversation.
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

Text& World::account_writes(std::vector<Text>& place, std::int64_t parent, const std::string& text,
                            const std::string& item, const std::string& where, bool earlier) {
  Text t;
  t.id = next_id++;
  t.key = t.id + 9000000;
  t.sender = kAccount;
  t.parent = parent;
  t.text = text;
  t.at = static_cast<std::int64_t>(now);
  // The text stands on the site from now on, but the lists show it only from visible_at. Stored at
  // 100 with a draw of 12, it carries the time 100 and is missing from every list read before 112.
  // In the quiet phase, and for texts from earlier, there is no delay.
  t.visible_at = now + (quiet || earlier ? 0 : uniform(0, lag_max));
  t.item = item;
  t.earlier = earlier;
  note((item.empty() ? "the user types \"" + text + "\" by hand" : "stored \"" + text + "\" for " + item) + " at " +
       where + " as " + std::to_string(t.id));
  place.push_back(std::move(t));
  return place.back();
}

Text& World::comment(std::int64_t user, const std::string& text) {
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

void World::user_replies(std::int64_t root, const Text& parent, std::int64_t user, const std::string& text) {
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
  // The notice is built before the reply is moved into its thread, for two reasons: it reads the
  // reply's own fields, and parent may be an element of that same vector, which push_back can
  // reallocate. A root that is not among the comments gives an empty root text.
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

const Text* World::find_comment(std::int64_t id) const {
  for (const Text& c : comments) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// Looks through comments and the replies in their threads, not through private conversations; null
// means neither holds the id.
const Text* World::find_text(std::int64_t id) const {
  if (const Text* c = find_comment(id)) return c;
  for (const auto& [root, replies] : threads) {
    for (const Text& r : replies) {
      if (r.id == id) return &r;
    }
  }
  return nullptr;
}

// ---- the record ------------------------------------------------------------------------------------

void World::stored_record(Json doc) {
  record = std::move(doc);
  const Json& all = items();
  for (auto it = all.begin(); it != all.end(); ++it) {
    // An item already marked as ended is not copied again, so entries keeps its last form from
    // before that mark, and marks its last whole-number "after".
    if (it->contains("ended")) continue;
    entries[it.key()] = *it;
    if (const Json& after = utils::member(*it, "after"); after.is_number_integer()) marks[it.key()] = after.get<std::int64_t>();
  }
  // An open item given back untried leaves the record as if never taken; an ended one only goes
  // by the trim, and what it ended as stays.
  for (auto kept = entries.begin(); kept != entries.end();) {
    if (!all.contains(kept.key()) && !brain::closed_state(brain::record::state_of(*kept))) {
      kept = entries.erase(kept);
    } else {
      ++kept;
    }
  }
}

// Falls back to one shared empty object, so callers can loop without checking. The reference
// points into record and is void once stored_record replaces it.
const Json& World::items() const {
  static const Json none = Json::object();
  const Json& items = utils::member(record, "items");
  return items.is_object() ? items : none;
}

// Finds the item this very process is sending, with the same destination and the same text. The
// destination is compared as a whole JSON value, so write has to build it with the same fields the
// record uses. An empty string means no item matches.
std::string World::sending_item(const Proc& p, const Json& to, const std::string& text) const {
  const Json& all = items();
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (brain::record::state_of(*it) != ItemState::kSending) continue;
    if (utils::member(*it, "to") != to || utils::member(*it, "sending_text") != text) continue;
    if (utils::member(utils::member(*it, "owner"), "pid") != Json(p.pid)) continue;
    return it.key();
  }
  return "";
}

bool World::unsettled_since(std::int64_t talker, double since) const {
  const Json& all = items();
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (brain::record::state_of(*it) != ItemState::kSending) continue;
    const Json& to = utils::member(*it, "to");
    if (utils::member(to, "kind") != "private" || utils::member(to, "talker") != Json(talker)) continue;
    const Json& at = utils::member(*it, "sending_at");
    // The comparison is strict: with since at 100, a text whose sending began at 99.5 counts and
    // one begun at 100 does not. An item without a numeric sending_at is passed over.
    if (at.is_number() && at.get<double>() < since) return true;
  }
  return false;
}

brain::TestRecord World::record_here() {
  Proc* p = g_current;
  // The host's identity is taken from g_current, so a record has to be made while a process's loop
  // or event is running under Current.
  if (!p) throw std::logic_error("a work record made outside the simulated processes");
  brain::RecordHost host;
  host.now = [this] { return computer(); };
  host.steady = [this] { return now; };  // the true time: the computer's clock steps, this one never
  host.self = Json{{"pid", p->pid}, {"start", "sim"}};
  // An owner counts as alive only while its process has neither crashed nor finished; this is what
  // tells a later run that a claim was left behind. A pid the world does not know counts as dead.
  host.alive = [this](const Json& owner) {
    const Json& pid = utils::member(owner, "pid");
    return std::any_of(procs.begin(), procs.end(),
                       [&](const auto& p) { return !p->dead && !p->finished && pid == Json(p->pid); });
  };
  return {std::make_shared<ProcRecord>(*this, *p), std::move(host)};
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

  // Looks in the query first, then in the form, and passes over empty values. Callers read 0 as
  // "not given", so a missing field and a literal 0 are the same to them; text that is no number
  // makes stoll throw.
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

namespace {

vidkit::HttpResponse reply(int status, std::string body, const std::string& type = "application/json; charset=utf-8") {
  vidkit::HttpResponse r;
  r.status = status;
  r.headers = {{"content-type", type}};
  r.body = std::move(body);
  return r;
}

// The site's own verdict travels in "code" under HTTP status 200, so a refusal looks like success
// to anything that checks the status alone. Faults of the server itself go through reply with a
// 5xx status instead.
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

}  // namespace

void World::keep_typing() {
  for (auto& [talker, texts] : talks) {
    // Only a talker whose newest text is a recent one starting with "嗯" goes on typing. With now
    // at 131, a text from 101 still qualifies and one from 100 does not; an answer by the account
    // as the newest text stops it too.
    if (texts.empty() || texts.back().sender != talker || !texts.back().text.starts_with("嗯") || texts.back().at < now - 30) {
      continue;
    }
    if (!coin(0.7)) continue;
    for (int i = 0, more = 1 + static_cast<int>(pick(2)); i < more; ++i) {
      // The new messages come by events up to 2.8 seconds later, so they can land while the check
      // that read the list is still working. Queueing them also keeps talks unchanged during this
      // loop. next_id is read when the event fires, so each text ends in its own message id and
      // differs from the others.
      at(now + uniform(0.2, 2.8), [this, talker = talker] { talker_writes(talker, "嗯" + std::to_string(next_id)); });
    }
  }
}

Json World::session_list() const {
  // Newest first, as the site lists them.
  std::vector<std::pair<const Text*, std::int64_t>> listed;
  for (const auto& [talker, texts] : talks) {
    const Text* last = nullptr;
    for (const Text& t : texts) {
      // Takes the last visible text, so while an answer by the account is still delayed, the
      // session shows the talker's message as the newest, as if unanswered.
      if (t.visible_at <= now) last = &t;
    }
    if (last) listed.emplace_back(last, talker);
  }
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
    // Equal times are common as they are whole seconds; the talker's id settles them, so the order
    // is fixed for a given seed.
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
      // Both bounds are exclusive, and an end of 0 means no upper bound. For ids 1 to 5 with begin
      // 1, end 5 and size 2, the page holds 4 and 3, and has_more is set because 2 also fits; with
      // begin 2 it is not set.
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
  // Pages are cut from the visible replies, oldest first: page 2 of size 2 holds indexes 2 and 3.
  // A delayed reply takes its stored place once visible and shifts those after it, so pages read
  // at different times may not fit together. A page past the end is empty but still gives the full
  // count.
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
  // Handlers left over from the poll in which the process died may still ask for something; they
  // stop here before reaching the site.
  if (p->dead) co_await limbo();
  // The call lives in this coroutine's frame. read, write and model take it by reference across
  // their waits, which holds because respond awaits them and its frame outlasts theirs.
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
  // A body starting with "{" is JSON and stays as it is, for the model; any other is decoded as
  // form fields.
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
  if (call.host == kModelHost) co_return co_await model(*p, call);
  // The action request is a POST but stores no text, so it is handled with the reads and needs no
  // item in the record.
  if (call.method == "POST" && call.path != "/x/v2/reply/action") co_return co_await write(*p, call);
  co_return co_await read(*p, call);
}

awaitable<vidkit::HttpResponse> World::read(Proc& p, const Call& call) {
  if (chance(p_crash_request)) {
    kill(p, "as it reads " + call.path);
    co_await limbo();
  }
  co_await sleep(uniform(0.05, 0.4));
  // The process may have been killed by something else during the wait. The lists below are built
  // after it, so they show the site as it is when the answer is given, not when the request was
  // made.
  if (p.dead) co_await limbo();
  const bool look = call.path.ends_with("fetch_session_msgs") || call.path == "/x/v2/reply/reply";
  // The checks against 0 are needed: number gives 0 for a request that names no talker or root,
  // and without them every such request would match while no failing place is chosen.
  const bool failing_place = (failing_talker != 0 && call.number("talker_id") == failing_talker) ||
                             (failing_root != 0 && call.number("root") == failing_root);
  if (failing_place || chance(look ? p_look_fails : p_read_fails)) {
    note("a read of " + call.path + " by process " + std::to_string(p.pid) + " fails");
    if (coin()) throw vidkit::HttpError(kTimedOut, "Operation timed out");
    co_return reply(502, "<html>Bad Gateway</html>", "text/html");
  }
  if (call.path == "/session_svr/v1/session_svr/get_sessions") {
    keep_typing();
    co_return envelope(0, "0", session_list());
  }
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

// Takes one text through its possible fates in order: never leaving, a crash on leaving, a
// refusal, then storing with or without a lost answer or server error, and a crash while the
// answer travels. The first three end the write before anything is stored.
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
    // A reply straight to the thread's root may come without a parent; the root stands in, so that
    // the destination can match the record's.
    parent = call.number("parent") != 0 ? call.number("parent") : root;
    text = call.text("message");
    to = Json{{"kind", "reply"}, {"aid", call.number("oid")}, {"root", root}, {"parent", parent}};
    place = &threads[root];
    where = "thread " + std::to_string(root);
  } else {
    fail("a write the world does not take: " + call.path);
    co_return envelope(-404, "啥都木有");
  }
  // The record must already show the item as sending, with this exact text, when the request
  // arrives; otherwise a crash here would leave a text nobody accounts for. The try is counted
  // below even if it then never leaves.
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
  // A write without a fault is stored for sure. After a lost answer or a server error a coin
  // decides, so the sender cannot conclude from the error that the text is missing.
  const bool stored = !(lost || server_error) || coin();
  // Chosen once per world: as soon as a talker or a root is set, later open writes leave it alone,
  // and reads naming that place keep failing.
  if ((lost || server_error) && looks_fail_somewhere && failing_talker == 0 && failing_root == 0) {
    // The place of a text whose fate is open: no look there tells it from now on.
    if (to["kind"] == "private") {
      failing_talker = to["talker"].get<std::int64_t>();
    } else {
      failing_root = to["root"].get<std::int64_t>();
    }
    note("the looks at " + where + " fail for good");
  }
  std::int64_t id = 0, key = 0;
  if (stored) {
    // The id and key are copied out at once because t points into a vector that other texts may
    // join, and so reallocate, during the waits below.
    Text& t = account_writes(*place, parent, text, item, where);
    id = t.id;
    key = t.key;
    // Only items named "message:" get a prompt: the incoming text this process last put to the
    // model for the talker. Other private texts, which answer no message, stay without one.
    if (const auto talker = utils::member(to, "talker"); talker.is_number() && item.starts_with("message:")) {
      t.prompt = p.prompts[talker.get<std::int64_t>()];
    }
  }
  // The text may be stored by now while the record still says sending; the next run has to find
  // out which from the site.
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

awaitable<vidkit::HttpResponse> World::model(Proc& p, const Call& call) {
  const double timeout = call.timeout;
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
    // One roll picks the kind: below 0.05 the model declines with END, from there to 0.25 it gives
    // two messages with the separator between them, and otherwise one. A roll of 0.1 thus gives
    // two.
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
  // An answer slower than the caller's limit costs the whole limit and then fails: with a timeout
  // of 30 and a draw of 45, the error comes after 30 seconds.
  if (takes > timeout) {
    co_await sleep(timeout);
    if (p.dead) co_await limbo();
    note("the model's answer for process " + std::to_string(p.pid) + " comes too late");
    throw vidkit::HttpError(kTimedOut, "Operation timed out");
  }
  co_await sleep(takes);
  if (p.dead) co_await limbo();
  // Failure is drawn after the full wait, so a failing model uses up as much time as an answering
  // one, and messages can arrive meanwhile.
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

}  // namespace mirawen::test::callers
