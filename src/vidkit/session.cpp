/*
 * Wraps the message requests of the `session` table and runs a poller on top of them. Session::run
 * reads the account's uid and the present position of its conversations, then spawns a scheduler
 * that starts a query job at each tick. A query asks which sessions changed, fetches their
 * messages, turns them into Events with decoded content, and dispatches those to the handlers.
 * Scheduler, jobs and handle share one State through shared_ptr; its status decides whether
 * polling goes on, and close() changes it. Handlers registered before run() miss nothing the
 * poller dispatches.
 */
#include "vidkit/session.hpp"

#include "utils/async.hpp"
#include "utils/clock.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/user.hpp"
#include "vidkit/utils/network.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>
#include <mutex>

namespace mirawen::vidkit::session {
namespace {

constexpr const char* kTable = "session";
constexpr const char* kDevId = "C3221C8E-3BD7-59CB-520E-E9D28212F95A";
// Passed through utils::scaled_seconds before use, so the real wait may differ from this figure.
constexpr double kPollSeconds = 6;
constexpr int kMaxRuns = 3;

// Microseconds, the unit of `begin_ts` and of State::max_ts; now_s() below serves the message
// timestamp, which is in seconds.
std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// "[2024-05-01 08:30:00] [LEVEL]: message" on standard error.
void log_line(const char* level, const std::string& message) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's own buffer, so threads logging together do not share a
  // broken-down time.
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  static std::mutex mutex;
  // One line is written in several pieces; the lock keeps lines from different threads from
  // mixing.
  std::lock_guard lock(mutex);
  std::cerr << "[" << stamp << "] [" << level << "]: " << utils::shown_text(message) << "\n";
}

// Accepts a number or its text form, so 42 and "42" both give 42. Text that does not start with a
// number makes stoll throw, and other kinds, null and booleans included, count as 0.
std::int64_t as_int(const Json& v) {
  if (v.is_number()) return v.get<std::int64_t>();
  if (v.is_string()) return std::stoll(v.get<std::string>());
  return 0;
}

// Strings come out without JSON quotes and other values as their JSON text, so "7" and 7 read the
// same. Message keys rely on this to compare equal.
std::string raw_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The message with its `content` decoded by `msg_type`.
Json decoded(Json data) {
  // A message that cannot be decoded is logged and kept as it came, so the Event still exists with
  // its raw content.
  if (!data.is_object() || !data.contains("content") || !data.contains("msg_type")) {
    log_line("ERROR", "解析消息错误：" + data.dump());
    return data;
  }
  const Json raw = data["content"];
  // The content usually is JSON written inside a string, hence the second parse. Malformed text
  // makes parse throw, and the exception leaves the Event constructor.
  const Json content = raw.is_string() ? Json::parse(raw.get<std::string>()) : raw;
  const int type = static_cast<int>(as_int(data["msg_type"]));
  // A withdrawal carries a bare key instead of an object: the content "123" parses to the number
  // 123, and raw_text below turns it back into "123".
  if (type != static_cast<int>(EventType::WITHDRAW) && !content.is_object()) {
    log_line("ERROR", "解析消息错误：" + data.dump());
    return data;
  }
  switch (static_cast<EventType>(type)) {
    case EventType::TEXT: data["content"] = content.at("content"); break;
    case EventType::WELCOME: data["content"] = raw_text(content.at("content")) + raw_text(content.at("group_id")); break;
    case EventType::WITHDRAW: data["content"] = raw_text(content); break;
    case EventType::PICTURE:
    case EventType::GROUPS_PICTURE: {
      Json picture = content;
      // erase returns how many members it removed, so 0 means the picture had no `original`, which
      // is treated as an error.
      if (picture.erase("original") == 0) throw std::out_of_range("图片消息缺少 original");
      data["content"] = std::move(picture);
      break;
    }
    case EventType::SHARE_VIDEO:
    // The wire calls the video's number `id`; handlers find it as `aid`.
    case EventType::PUSHED_VIDEO: data["content"] = {{"bvid", content.at("bvid")}, {"aid", content.at("id")}}; break;
    case EventType::NOTICE: data["content"] = raw_text(content.at("title")) + " " + raw_text(content.at("text")); break;
    // An unknown kind is logged and its content stays undecoded.
    default: log_line("ERROR", "未知消息类型：" + std::to_string(type) + "，消息内容：" + raw_text(raw));
  }
  return data;
}

}  // namespace

// ---- Event ----

Event::Event(Json data, std::int64_t self_uid) : uid(self_uid) {
  // Copies of an Event share this one immutable JSON, so keeping it in the poller's map does not
  // duplicate the message.
  data_ = std::make_shared<const Json>(decoded(std::move(data)));
}

// These three readers tolerate odd messages: a missing member, or data that is no object, gives an
// empty key or 0.
std::string Event::msg_key() const { return data().is_object() ? raw_text(data().value("msg_key", Json(""))) : ""; }
std::int64_t Event::sender_uid() const { return data().is_object() ? as_int(data().value("sender_uid", Json(0))) : 0; }
int Event::msg_type() const { return data().is_object() ? static_cast<int>(as_int(data().value("msg_type", Json(0)))) : 0; }

std::string Event::str() const {
  const Json& data = this->data();
  const std::int64_t receiver_type = as_int(data.value("receiver_type", Json(0)));
  const std::int64_t receiver = as_int(data.value("receiver_id", Json(0)));
  const std::int64_t sender = sender_uid();
  std::string kind = "[]";
  std::int64_t user = 0;
  // Receiver type 1 is a private chat, and the user shown is the other side. With uid 7, a message
  // from 9 to 7 reads "收到 9", and one from 7 to 9 reads "发送 9".
  if (receiver_type == 1) {
    kind = receiver == uid ? "收到" : "发送";
    user = receiver == uid ? sender : receiver;
  } else if (receiver_type == 2) {
    // For a group the number shown is the group's, and sender 0 marks a system notice. Other
    // receiver types keep "[]" and user 0.
    user = receiver;
    kind = sender == uid ? "发送应援团" : sender == 0 ? "系统提示" : "收到应援团";
  }
  return kind + " " + std::to_string(user) + " 信息 " + raw_text(data.value("content", Json(""))) + "(" +
         raw_text(data.value("timestamp", Json(0))) + ")";
}

// ---- area operations ----

awaitable<Json> fetch_session_msgs(std::int64_t talker_id, Credential credential, int session_type,
                                   std::optional<std::int64_t> begin_seqno, std::optional<std::int64_t> end_seqno) {
  Json params = {{"talker_id", talker_id}, {"session_type", session_type}, {"size", 30}};
  // An empty optional leaves the bound out of the request, which differs from the declared default
  // of 0, which is sent.
  if (begin_seqno) params["begin_seqno"] = *begin_seqno;
  if (end_seqno) params["end_seqno"] = *end_seqno;
  co_return co_await call_entry(kTable, "session.fetch", std::move(params), nullptr, std::move(credential),
                                CredentialCheck::sessdata);
}

awaitable<Json> new_sessions(Credential credential, std::optional<std::int64_t> begin_ts) {
  // Set once, on the first call, and not refreshed afterwards. The poller passes its own max_ts,
  // so this value serves callers that give no `begin_ts`.
  static const std::int64_t loaded_at = now_us();
  co_return co_await call_entry(kTable, "session.new",
                                {{"begin_ts", begin_ts.value_or(loaded_at)}, {"build", 0}, {"mobi_app", "web"}},
                                nullptr, std::move(credential), CredentialCheck::sessdata);
}

awaitable<Json> get_sessions(Credential credential, int session_type) {
  co_return co_await call_entry(kTable, "session.get",
                                {{"session_type", session_type},
                                 {"group_fold", 1},
                                 {"unfollow_fold", 0},
                                 {"sort_rule", 2},
                                 {"build", 0},
                                 {"mobi_app", "web"}},
                                nullptr, std::move(credential), CredentialCheck::sessdata);
}

awaitable<Json> get_session_detail(Credential credential, std::int64_t talker_id, int session_type) {
  co_return co_await call_entry(kTable, "session.get_session_detail",
                                {{"talker_id", talker_id}, {"session_type", session_type}}, nullptr,
                                std::move(credential), CredentialCheck::sessdata);
}

awaitable<Json> get_replies(Credential credential, std::optional<std::int64_t> last_reply_id,
                            std::optional<std::int64_t> reply_time) {
  // Starting from an object keeps the parameters an empty object, not null, when neither cursor is
  // given.
  Json params = Json::object();
  if (last_reply_id) params["id"] = *last_reply_id;
  if (reply_time) params["reply_time"] = *reply_time;
  co_return co_await call_entry(kTable, "session.replies", std::move(params), nullptr, std::move(credential));
}

awaitable<Json> get_likes(Credential credential, std::optional<std::int64_t> last_id,
                          std::optional<std::int64_t> like_time) {
  Json params = Json::object();
  if (last_id) params["id"] = *last_id;
  if (like_time) params["like_time"] = *like_time;
  co_return co_await call_entry(kTable, "session.likes", std::move(params), nullptr, std::move(credential));
}

awaitable<Json> get_at(Credential credential, std::optional<std::int64_t> last_uid,
                       std::optional<std::int64_t> at_time, std::optional<std::int64_t> last_id) {
  Json params = Json::object();
  if (last_id) {
    params["id"] = *last_id;
  } else if (last_uid) {
    params["id"] = *last_uid;
  }
  if (at_time) params["at_time"] = *at_time;
  co_return co_await call_entry(kTable, "session.at", std::move(params), nullptr, std::move(credential));
}

awaitable<Json> get_unread_messages(Credential credential) {
  co_return co_await call_entry(kTable, "session.unread", Json::object(), nullptr, std::move(credential));
}

awaitable<Json> get_system_messages(Credential credential) {
  co_return co_await call_entry(kTable, "session.system_msg", Json::object(), nullptr, std::move(credential));
}

awaitable<Json> get_session_settings(Credential credential) {
  co_return co_await call_entry(kTable, "session.session_settings", Json::object(), nullptr, std::move(credential));
}

awaitable<Json> send_msg(TextWriteKey, Credential credential, std::int64_t receiver_id, EventType msg_type,
                         MessageContent content) {
  // Comes first so that a missing login stops the call before a picture is uploaded or the account
  // is read.
  check_credential(credential, CredentialCheck::sessdata_then_bili_jct);
  // The content is settled before the account is read, so an unsendable kind never reaches the site.
  std::string text;
  switch (msg_type) {
    case EventType::TEXT: {
      // get_if gives null when the content holds a picture. The dereference below depends on this
      // check stopping the call in that case.
      const auto* s = std::get_if<std::string>(&content);
      raise_for_statement(s != nullptr, "TypeError");
      text = Json{{"content", *s}}.dump(-1, ' ', true);
      break;
    }
    case EventType::WITHDRAW: {
      const auto* s = std::get_if<std::string>(&content);
      raise_for_statement(s != nullptr, "TypeError");
      // The text is sent bare, without a JSON wrapper, matching how a withdrawal is read: it is
      // the key of the message to take back.
      text = *s;
      break;
    }
    case EventType::PICTURE:
    case EventType::GROUPS_PICTURE: {
      auto* picture = std::get_if<Picture>(&content);
      raise_for_statement(picture != nullptr, "TypeError");
      // These two prefixes mark a picture that is still local. The upload must finish before the
      // body is built, since the body reads its address and sizes from the same object.
      if (picture->url.starts_with("file://") || picture->url.starts_with("bytes://")) {
        co_await picture->upload(credential);
      }
      Json body = {{"url", picture->url},
                   {"height", picture->height},
                   {"width", picture->width},
                   {"imageType", picture->imageType},
                   {"original", 1}};
      // An unknown size is sent as an explicit null, so the member is present in either case.
      body["size"] = picture->size ? Json(*picture->size) : Json();
      text = body.dump(-1, ' ', true);
      break;
    }
    // Some kinds can be received but not sent, for example SHARE_VIDEO and NOTICE.
    default: throw ApiException("信息类型不支持。");
  }

  std::int64_t sender = 0;
  // A uid in the credential saves a request. When it is absent, empty or "0", the site is asked
  // for the account instead.
  if (credential.dedeuserid && !credential.dedeuserid->empty() && *credential.dedeuserid != "0") {
    sender = std::stoll(*credential.dedeuserid);
  } else {
    sender = as_int((co_await user::get_self_info(credential)).at("mid"));
  }
  // Sender and receiver go out twice, as the `w_` parameters and within the message fields.
  // Receiver type 1 means a private chat, so `receiver_id` must be a user's uid.
  co_return co_await call_entry(kTable, "operate.send_msg", {{"w_sender_uid", sender}, {"w_receiver_id", receiver_id}},
                                {{"msg[sender_uid]", sender},
                                 {"msg[receiver_id]", receiver_id},
                                 {"msg[receiver_type]", 1},
                                 {"msg[msg_type]", static_cast<int>(msg_type)},
                                 {"msg[msg_status]", 0},
                                 {"msg[content]", text},
                                 {"msg[dev_id]", kDevId},
                                 {"msg[new_face_version]", 0},
                                 {"msg[timestamp]", now_s()},
                                 {"from_filework", 0},
                                 {"build", 0},
                                 {"mobi_app", "web"}},
                                std::move(credential));
}

// ---- Session ----

struct Session::State {
  // Holds Session::Status values. The scheduler loop and a query about to dispatch both test it,
  // which is how close() reaches them.
  std::atomic<int> status{CREATED};
  bool debug = false;
  bool exclude_self = true;
  std::int64_t uid = 0;
  // Highest session time seen, in microseconds. It starts at the handle's creation, so the first
  // query asks for changes since then.
  std::int64_t max_ts = now_us();
  // Talker uid to the last known message number; the next fetch for that talker begins after it.
  std::map<std::int64_t, std::int64_t> max_seqno;
  // Handled messages by msg_key, kept so that a later withdrawal can be logged with the message it
  // removes.
  std::map<std::string, Event> events;
  // Query jobs in flight. It is a plain int, so the scheduler and its jobs rely on running one at
  // a time on the same executor.
  int running = 0;
  // The scheduler's timer, set while the scheduler runs. The timer lives in the scheduler's frame,
  // which goes with its event loop: the state may outlive the loop (the handle holds it), and a
  // timer destroyed after its loop reaches into freed services.
  utils::asio::steady_timer* timer = nullptr;
};

namespace {

// One run of the "query" job.
awaitable<void> query(Session& session, std::shared_ptr<Session::State> state, Credential credential) {
  const Json answer = co_await new_sessions(credential, state->max_ts);
  if (!answer.is_object() || !answer.contains("session_list") || !answer["session_list"].is_array()) co_return;
  std::vector<awaitable<Json>> reads;
  for (const auto& s : answer["session_list"]) {
    // Taking the maximum keeps the mark from moving back when sessions come out of time order or
    // runs overlap.
    state->max_ts = std::max(state->max_ts, as_int(s.value("session_ts", Json(0))));
    const std::int64_t talker = as_int(s.at("talker_id"));
    std::optional<std::int64_t> from;
    // A talker not seen before has no entry, and its fetch then carries no lower bound.
    if (auto it = state->max_seqno.find(talker); it != state->max_seqno.end()) from = it->second;
    // The fetch must take the old number before the next line stores the new one. With 40 stored
    // and 43 reported, it asks for what follows 40, and 43 becomes the start for the next run.
    reads.push_back(fetch_session_msgs(talker, credential, static_cast<int>(as_int(s.at("session_type"))), from));
    state->max_seqno[talker] = as_int(s.value("max_seqno", Json(0)));
  }
  const auto answers = co_await utils::gather(std::move(reads), Json());
  // A closed (or destroyed) poller dispatches nothing more.
  if (state->status != Session::POLLING) co_return;
  for (const auto& got : answers) {
    // An answer without messages, such as a null value, is skipped so the other conversations
    // still get through.
    if (!got.is_object() || !got.contains("messages") || !got["messages"].is_array()) continue;
    const Json& messages = got["messages"];
    // The site lists the newest message first; walking backwards hands them out in the order they
    // were written.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      Event event(*it, state->uid);
      if (event.msg_type() == static_cast<int>(EventType::WITHDRAW)) {
        // The decoded content of a withdrawal is the msg_key of the message taken back. If that
        // message was not seen by this poller, the log shows the bare key.
        const std::string key = raw_text(event.data().value("content", Json("")));
        auto old = state->events.find(key);
        log_line("INFO", (old != state->events.end() ? old->second.str() : "key=" + key) + "被撤回(" +
                             raw_text(event.data().value("timestamp", Json(0))) + ")");
      } else {
        log_line("INFO", event.str());
      }
      // The account's own messages are still logged and remembered when excluded; they just do not
      // reach the handlers.
      if (!(event.sender_uid() == state->uid && state->exclude_self)) {
        // The event name is the kind's number as text, the same form Session::on registers: TEXT
        // is "1".
        session.dispatch(std::to_string(event.msg_type()), Json::array({event.data()}), Json::object());
      }
      // Done for each message, so one that arrives again replaces its earlier entry.
      state->events.insert_or_assign(event.msg_key(), event);
    }
  }
  if (state->debug) log_line("DEBUG", "maxTs = " + std::to_string(state->max_ts));
}

}  // namespace

Session::Session(Credential credential_, bool debug)
    : credential(std::move(credential_)), state_(std::make_shared<State>()) {
  state_->debug = debug;
}

// Jobs still in flight hold the state through their own shared_ptr and find there that polling has
// ended.
Session::~Session() { close(); }

int Session::get_status() const { return state_->status; }

void Session::on(EventType type, Handler handler) {
  add_event_listener(std::to_string(static_cast<int>(type)), std::move(handler));
}

awaitable<void> Session::run(bool exclude_self) {
  // A local owner keeps the state alive across the awaits below.
  auto state = state_;
  state->exclude_self = exclude_self;
  // Needed before polling starts: Events use the uid to tell sent from received, and queries use
  // it to leave out the account's own messages.
  state->uid = as_int((co_await user::get_self_info(credential)).at("mid"));
  const Json sessions = co_await get_sessions(credential, 4);
  if (sessions.is_object() && sessions.contains("session_list") && sessions["session_list"].is_array()) {
    // Recording the present positions makes the first fetch of a known conversation start from
    // here and not from its history.
    for (const auto& s : sessions["session_list"]) {
      state->max_seqno[as_int(s.at("talker_id"))] = as_int(s.value("max_seqno", Json(0)));
    }
  }
  auto ex = co_await utils::asio::this_coro::executor;
  // Must be set before the scheduler is spawned, because its loop ends as soon as the status is
  // not POLLING.
  state->status = POLLING;
  log_line("INFO", "开始轮询");
  // The scheduler: a run every 6 s, the first at once, a run skipped while 3 are still going.
  auto scheduler = [](Session* self, std::shared_ptr<State> state, Credential credential) -> awaitable<void> {
    // The scheduler and the job take what they need as parameters, not captures: parameters live
    // in the coroutine's frame, while captures would go with the lambda object when run() returns.
    auto ex = co_await utils::asio::this_coro::executor;
    utils::asio::steady_timer timer(ex);
    state->timer = &timer;
    // Clears the pointer however the frame ends, also when the event loop destroys it while
    // suspended, so close() does not cancel a timer that is gone. Declared after the timer, it is
    // destroyed before it.
    struct Unset {
      State& state;
      ~Unset() { state.timer = nullptr; }
    } unset{*state};
    while (state->status == POLLING) {
      if (state->running < kMaxRuns) {
        ++state->running;
        auto job = [](Session* self, std::shared_ptr<State> state, Credential credential) -> awaitable<void> {
          // Catching here keeps one failed query from ending the polling and lets the decrement
          // below run, without which the slot would stay taken.
          try {
            co_await query(*self, state, credential);
          } catch (const std::exception& e) {
            log_line("ERROR", std::string("轮询出错：") + utils::failure_words(e));
          }
          --state->running;
        };
        // The job is not awaited, so a slow site does not delay the next tick.
        utils::spawn_background(ex, job(self, state, credential), "session query");
      }
      timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(utils::scaled_seconds(kPollSeconds))));
      boost::system::error_code ec;
      // Cancelling the timer arrives as an error code and not as an exception; the loop wakes,
      // tests the status and leaves.
      co_await timer.async_wait(utils::asio::redirect_error(utils::asio::use_awaitable, ec));
    }
  };
  utils::spawn_background(ex, scheduler(this, state, credential), "session scheduler");
}

awaitable<void> Session::start(bool exclude_self) {
  // run() returns once the scheduler is spawned, so the wait below looks at the status about once
  // a second.
  co_await run(exclude_self);
  while (state_->status < CLOSING) co_await utils::async_sleep(1);
  // The step to CLOSED happens here alone; after a plain run() and close() the status stays
  // CLOSING.
  if (state_->status == CLOSING) state_->status = CLOSED;
}

awaitable<void> Session::reply(TextWriteKey key, const Event& event, MessageContent content) {
  // A message from the account itself is answered with a log line only, which avoids sending to
  // oneself.
  if (event.sender_uid() == event.uid) {
    log_line("ERROR", "不能给自己发送消息哦~");
    co_return;
  }
  // The kind follows from the content held. The answer goes to the sender's private chat, even
  // when the event came from a group.
  const EventType type = std::holds_alternative<Picture>(content) ? EventType::PICTURE : EventType::TEXT;
  co_await send_msg(key, credential, event.sender_uid(), type, std::move(content));
}

void Session::close() {
  // Repeated calls do nothing, which lets the destructor call this after an explicit close.
  if (state_->status != POLLING) return;
  state_->status = CLOSING;
  // The status is changed first so the woken loop sees it. The timer is null if the scheduler has
  // not begun; its first status test then ends it.
  if (state_->timer) state_->timer->cancel();
  log_line("INFO", "结束轮询");
}

}  // namespace mirawen::vidkit::session
