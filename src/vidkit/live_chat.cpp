/*
 * Keeps a live room's chat connection open and turns its packets into events. connect() runs a
 * loop that looks up the real room and its hosts, opens a WebSocket, sends the authentication
 * packet and reads until the connection ends, then retries, moves to another host or stops. A
 * successful authentication reply starts two heartbeats, one over the WebSocket and one over HTTP.
 * Loop, heartbeats and disconnect() work together through one shared state: its status, tick
 * counters and connection id, with `err_reason` telling a lost connection from an intended close.
 */
#include "vidkit/live_chat.hpp"

#include "utils/async.hpp"
#include "utils/clock.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/utils/buvid.hpp"
#include "vidkit/utils/network.hpp"
#include "vidkit/utils/network_settings.hpp"
#include "vidkit/utils/utils.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>

namespace mirawen::vidkit::live {
namespace {

namespace asio = boost::asio;
using C = LiveDanmakuConstants;
using Clock = std::chrono::steady_clock;

// One counter serves both limits. A reply sets it to 30 and it falls by one a second; at 0 a
// heartbeat is sent, and if no reply lifts it again it reaches -30 and the connection is given up.
constexpr int kTicksAfterReply = 30;   // seconds from a heartbeat reply to the next heartbeat
constexpr int kTimeoutTicks = -30;     // seconds without a reply after a heartbeat
constexpr int kWebHeartbeatTicks = 60;
constexpr double kMaxCloseWait = 60;   // longest wait after an abnormal close
constexpr double kSettledSeconds = 60; // authenticated this long: the waits start over
constexpr const char* kAllHostsFailed = "已尝试所有主机但仍无法连接";
constexpr const char* kCannotConnect = "无法连接服务器";

// ---- the named log channel ----------------------------------------------------------------------

enum Level { DEBUG = 10, INFO = 20, WARNING = 30 };

const char* level_name(Level level) {
  switch (level) {
    case DEBUG:
      return "DEBUG";
    case INFO:
      return "INFO";
    case WARNING:
      return "WARNING";
  }
  return "";
}

// Channels are process-wide by name: the output (and the room id its lines show) is attached once,
// the level follows the latest client made for the room.
struct Channel {
  std::int64_t room = 0;
  Level level = INFO;
};

std::mutex g_channels_mutex;

// The returned reference outlives the lock, which works because map nodes do not move and no entry
// is erased. An existing entry is kept by try_emplace, so only its level changes here.
Channel& channel(std::int64_t room, bool debug) {
  static std::map<std::int64_t, Channel> channels;  // node-based: references stay valid
  std::lock_guard lock(g_channels_mutex);
  Channel& c = channels.try_emplace(room, Channel{room, INFO}).first->second;
  c.level = debug ? DEBUG : INFO;
  return c;
}

// Lets callers skip building costly debug text, such as the dump of a whole message, when it would
// be dropped anyway.
bool enabled(const Channel& c, Level level) {
  std::lock_guard lock(g_channels_mutex);
  return level >= c.level;
}

// The lock is held through the write, so lines from several threads do not mix and the level
// cannot change between test and output.
void log(const Channel& c, Level level, const std::string& message) {
  std::lock_guard lock(g_channels_mutex);
  if (level < c.level) return;
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::fprintf(stderr, "[%lld][%s][%s] %s\n", static_cast<long long>(c.room), stamp, level_name(level),
               utils::shown_text(message).c_str());
}

// ---- small helpers ------------------------------------------------------------------------------

// Bytes as a readable literal: printable ASCII as it is, everything else as \xNN.
std::string shown_bytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "b'";
  for (unsigned char c : bytes) {
    // Backslash and quote are escaped so the literal stays unambiguous. A newline byte, 0x0a,
    // comes out as \x0a: high half 0, low half 10. The loop variable is unsigned because a
    // negative char would index before the digit table.
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + "'";
}

// Stream formatting gives "5" or "0.5", where std::to_string would give "5.000000".
std::string seconds_text(double seconds) {
  std::ostringstream out;
  out << seconds;
  return out.str();
}

// Invalid UTF-8 is replaced instead of raising, so logging or reporting a malformed value cannot
// itself fail.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string describe(const std::vector<LivePacket>& packets) {
  Json out = Json::array();
  for (const auto& p : packets) {
    out.push_back({{"protocol_version", p.protocol_version},
                   {"datapack_type", p.datapack_type},
                   {"data", p.data ? *p.data : Json()}});
  }
  return dump(out);
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each group of three bytes becomes four characters of six bits: "60|" is 0x36307c, which gives
// "NjB8". A short last group is filled with zero bits and its missing characters are written as
// '=', so one byte yields two characters and "==".
std::string base64_encode(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kBase64[(group >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// Standard base64 with its padding; anything else raises.
std::string base64_decode(std::string_view text) {
  const auto bad = [] { return ResponseException("pb 不是有效的 base64 文本"); };
  // Padding makes every valid text a multiple of four long. The empty text passes and decodes to
  // no bytes.
  if (text.size() % 4 != 0) throw bad();
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string out;
  std::uint32_t group = 0;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    // The search covers exactly 64 characters, leaving out the terminator, so a NUL in the text is
    // refused. An '=' anywhere but in the last two places is refused here as well.
    const char* at = std::char_traits<char>::find(kBase64, 64, text[i]);
    if (!at) throw bad();
    group = (group << 6) | static_cast<std::uint32_t>(at - kBase64);
    // Four characters complete 24 bits, written as three bytes from the highest down. The group is
    // then cleared, so after the loop it holds only the bits of an incomplete last group.
    if (i % 4 == 3) {
      for (int shift = 16; shift >= 0; shift -= 8) out += static_cast<char>((group >> shift) & 0xff);
      group = 0;
    }
  }
  if (pad == 1) {  // three characters: 18 bits, two bytes
    group <<= 6;
    out += static_cast<char>((group >> 16) & 0xff);
    out += static_cast<char>((group >> 8) & 0xff);
  } else if (pad == 2) {  // two characters: 12 bits, one byte
    group <<= 12;
    out += static_cast<char>((group >> 16) & 0xff);
  }
  return out;
}

// Accepts a JSON integer or a text that is a decimal integer from end to end. An empty text,
// "12a", a fraction or null raises ArgsException with `what` naming the value.
std::int64_t integer_of(const Json& value, const char* what) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    std::int64_t out = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec == std::errc() && end == text.data() + text.size()) return out;
  }
  throw ArgsException(std::string(what) + " 不是整数：" + dump(value));
}

// Ten milliseconds on the caller's own executor, enough to let other work there run between two
// reads.
awaitable<void> pause_briefly() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
  co_await timer.async_wait(asio::use_awaitable);
}

// The protobuf payload of a notice, decoded in place of its `data` member. A payload that is not
// base64 raises; one the decoder cannot read is marked "error".
Json decoded_payload(const Json& inner, Json (*decoder)(std::string_view), bool keep_dmscore) {
  const std::string pb = inner.at("pb").get<std::string>();
  // Decoded outside the try block on purpose: bad base64 raises to the caller, while a failing
  // decoder only changes the outcome text.
  const std::string bytes = base64_decode(pb);
  Json decoded;
  std::string outcome = "success";
  try {
    decoded = decoder(bytes);
  } catch (const std::exception&) {
    decoded = Json::object();
    outcome = "error";
  }
  // The result is built anew, so members of `inner` other than `pb` and, if asked for, `dmscore`
  // do not reach the event. A missing `dmscore` becomes null.
  Json out = Json::object();
  if (keep_dmscore) out["dmscore"] = inner.contains("dmscore") ? inner.at("dmscore") : Json();
  out["pb"] = pb;
  out["pb_decoded"] = std::move(decoded);
  out["pb_decode_message"] = outcome;
  return out;
}

}  // namespace

// A heartbeat: cancelling stops it at its next wait.
struct LiveDanmaku::Task {
  bool cancelled = false;
  // Set when the coroutine's frame goes, also when its loop is destroyed under it: the signal must
  // then not be emitted, its handler would reach into that loop.
  bool done = false;
  asio::cancellation_signal signal;

  // The flag is set before the signal goes out, so a coroutine woken by it already finds itself
  // cancelled and its completion handler stays silent.
  void cancel() {
    cancelled = true;
    if (!done) signal.emit(asio::cancellation_type::terminal);
  }

  // Lives as a local in the heartbeat's frame, so `done` is set on every way out: return,
  // exception or destruction of a suspended frame.
  struct Ended {
    std::shared_ptr<Task> task;
    ~Ended() { task->done = true; }
  };
};

// Held by shared pointer from the client and from each heartbeat, so a heartbeat that is still
// winding down after the client is gone has valid state to look at.
struct LiveDanmaku::State {
  Channel* channel;
  int status = C::STATUS_INIT;
  bool looping = false;  // a connection loop runs
  std::optional<LiveRoom> room;
  std::int64_t room_real_id = 0;
  Json chat_conf;
  asio::any_io_executor executor;
  // The loop's transport owns the connection and goes with its loop, which may end first.
  std::weak_ptr<BiliAPIClient> transport;
  // Set once the authentication packet has been sent, which is before the reply that starts the
  // heartbeats can be read.
  std::optional<int> ws_id;  // the connection the heartbeats use
  std::vector<std::shared_ptr<Task>> tasks;
  int ws_ticks = 0;   // WebSocket heartbeat counter, in seconds
  int web_ticks = 0;  // HTTP heartbeat counter, in seconds
  // Empty until the current connection is authenticated; the loop uses it to judge whether the
  // connection lasted.
  std::optional<Clock::time_point> established_at;

  void log(Level level, const std::string& message) const { live::log(*channel, level, message); }
  bool logs(Level level) const { return enabled(*channel, level); }

  // Can be called repeatedly: the list is emptied, so a second call has nothing to cancel.
  void cancel_tasks() {
    for (auto& t : tasks) t->cancel();
    tasks.clear();
  }

  // `shown` is the text for the log, passed apart from the packet so that a caller can mask parts
  // of it. If the transport has gone with its loop, nothing is sent and nothing is raised.
  awaitable<void> send(int id, std::string packet, const std::string& shown) {
    if (logs(DEBUG)) log(DEBUG, "发送原始数据：" + shown);
    if (const auto client = transport.lock()) co_await client->ws_send(id, std::move(packet));
  }

  awaitable<void> close(int id) {
    if (const auto client = transport.lock()) co_await client->ws_close(id);
  }

  // For clean-up paths: a close that fails leaves nothing to do.
  awaitable<void> close_quietly(int id) {
    try {
      co_await close(id);
    } catch (const std::exception& e) {
      log(DEBUG, std::string("关闭连接出错：") + utils::failure_words(e));
    }
  }
};

LiveDanmaku::LiveDanmaku(std::int64_t room_display_id_, bool debug_, std::optional<Credential> credential_,
                         int max_retry_, double retry_after_, int max_retry_for_credential_)
    : room_display_id(room_display_id_),
      debug(debug_),
      credential(credential_ ? std::move(*credential_) : Credential()),
      max_retry(max_retry_),
      retry_after(retry_after_),
      max_retry_for_credential(max_retry_for_credential_),
      state_(std::make_shared<State>()) {
  state_->channel = &channel(room_display_id, debug);
}

LiveDanmaku::~LiveDanmaku() { state_->cancel_tasks(); }

// Null until a connection loop has begun. The room lives inside the state and is rebuilt in place
// by each later connect(), so the pointer should not be treated as one lasting object.
LiveRoom* LiveDanmaku::get_live_room() { return state_->room ? &*state_->room : nullptr; }

int LiveDanmaku::get_status() const { return state_->status; }

// Returns only when the loop has ended, so it runs for the whole session, reconnects included. It
// may be called again after an error or a close, once the previous loop has finished.
awaitable<void> LiveDanmaku::connect() {
  const auto state = state_;
  if (state->status == STATUS_ESTABLISHED) throw LiveException("连接已建立，不可重复调用");
  if (state->status == STATUS_CLOSING) throw LiveException("正在关闭连接，不可调用");
  // Between attempts the status is ERROR, but the loop still runs: a second loop would share its
  // connection and heartbeats.
  if (state->status == STATUS_CONNECTING || state->looping) throw LiveException("正在建立连接中");
  state->status = STATUS_CONNECTING;
  // Kept because the heartbeats and the close after a timeout are spawned from ordinary code,
  // which has no coroutine executor to ask.
  state->executor = co_await asio::this_coro::executor;
  state->looping = true;
  // However the loop ends, no heartbeat outlives it: the HTTP one would go on calling the site.
  struct Stop {
    State& state;
    ~Stop() {
      state.cancel_tasks();
      state.looping = false;
    }
  } stop{*state};

  std::exception_ptr failure;
  try {
    co_await run_loop();
  } catch (...) {
    // Only stored here, since C++ does not allow co_await inside a handler and the clean-up below
    // has to await the close.
    failure = std::current_exception();
  }
  // A loop that could not start, or was cancelled, must not leave a state that refuses every
  // later connect.
  if (failure && state->status != STATUS_CLOSED) {
    state->status = STATUS_ERROR;
    if (state->ws_id) co_await state->close_quietly(*state->ws_id);
  }
  // With an empty host list the loop leaves before its first attempt, and the status set above
  // would otherwise make every later connect() refuse.
  if (state->status == STATUS_CONNECTING) state->status = STATUS_ERROR;  // no host was tried
  if (failure) std::rethrow_exception(failure);
}

awaitable<void> LiveDanmaku::run_loop() {
  const auto state = state_;
  const std::string id = std::to_string(room_display_id);
  // Forgets the connection of an earlier run, so clean-up after a failure in the look-ups below
  // does not close a stale id.
  state->ws_id.reset();
  state->room.emplace(room_display_id, credential);
  state->log(INFO, "准备连接直播间 " + id);
  state->log(DEBUG, "正在获取真实房间号");
  // The authentication body and the events carry this real id; the display id may differ from it.
  state->room_real_id = co_await state->room->get_room_id();
  state->log(DEBUG, "获取成功，真实房间号：" + std::to_string(state->room_real_id));
  state->log(DEBUG, "正在获取聊天服务器配置");
  state->chat_conf = co_await state->room->get_danmu_info();
  state->log(DEBUG, "聊天服务器配置获取成功");

  const auto client = co_await get_client();
  state->transport = client;
  std::deque<Json> hosts;
  for (const auto& host : state->chat_conf.at("host_list")) hosts.push_back(host);

  int retry = max_retry;
  std::optional<Json> host;
  double close_wait = retry_after;
  for (;;) {
    err_reason.clear();
    state->ws_ticks = 0;
    state->web_ticks = 0;
    // Checked before the current host is reused. Once the last host has been taken from the queue,
    // a dropped connection therefore ends the loop here on the next pass.
    if (hosts.empty()) {
      err_reason = kAllHostsFailed;
      break;
    }
    // A host is kept while retries remain. With two hosts and max_retry 5, five failed attempts
    // take `retry` from 5 to 0 and the next pass moves to the second host with 5 again. Dropped
    // connections do not lower the count.
    if (!host || retry <= 0) {
      host = std::move(hosts.front());
      hosts.pop_front();
      retry = max_retry;
    }
    const std::string url =
        "wss://" + host->at("host").get<std::string>() + ":" + json_value_text(host->at("wss_port")) + "/sub";
    state->status = STATUS_CONNECTING;
    state->established_at.reset();
    state->log(INFO, "正在尝试连接主机： " + url);

    // Stays empty if the connection could not be opened, so the failure path closes only what
    // exists.
    std::optional<int> ws;
    std::optional<std::string> failure;
    bool read_failed = false;
    try {
      ws = co_await client->ws_create(url, {}, HEADERS());
      state->log(INFO, "连接主机成功, 准备发送认证信息");
      co_await send_verify_data(*ws);
      state->ws_id = ws;
      for (bool reading = true; reading;) {
        std::pair<std::string, BiliWsMsgType> message;
        // Read errors are caught separately: they count as a dropped connection with its growing
        // wait and do not use up a retry. Errors from connecting, authenticating or handling a
        // message reach the outer handler and do.
        try {
          message = co_await client->ws_recv(*ws);
        } catch (const std::exception& e) {
          state->status = STATUS_ERROR;
          state->log(WARNING, std::string("出现错误：") + utils::failure_words(e));
          read_failed = true;
          break;
        }
        switch (message.second) {
          case BiliWsMsgType::BINARY:
            if (state->logs(DEBUG)) state->log(DEBUG, "收到原始数据：" + shown_bytes(message.first));
            // Whatever this raises, such as an INTERACT_WORD_V2 notice without `data`, ends the
            // current connection and is treated like a failed attempt.
            handle_data(message.first);
            break;
          case BiliWsMsgType::CLOSING:
            state->status = STATUS_CLOSING;
            // The transport answers CLOSING at once while its close runs: let the close go on.
            co_await pause_briefly();
            break;
          case BiliWsMsgType::CLOSED:
            state->log(INFO, "连接已关闭");
            state->status = STATUS_CLOSED;
            reading = false;
            break;
          default:
            break;
        }
      }
    } catch (const std::exception& e) {
      failure = *e.what() ? utils::failure_words(e) : "连接失败";
    }
    // Comes before any retry, so that cancelling connect() is not mistaken for a failing host and
    // followed by another attempt.
    if (failure || read_failed) co_await utils::throw_if_caller_cancelled();

    if (failure) {
      if (ws) co_await state->close_quietly(*ws);
      state->log(WARNING, *failure);
      // Gives up when the retries are used or no other host is queued, so the last host is left at
      // its first failure and a max_retry of 0 ends at the first failure of all.
      if (retry <= 0 || hosts.empty()) {
        state->log(WARNING, kCannotConnect);
        err_reason = kCannotConnect;
        state->status = STATUS_ERROR;
        break;
      }
      state->log(WARNING, "将在 " + seconds_text(retry_after) + " 秒后重新连接...");
      state->status = STATUS_ERROR;
      --retry;
      co_await utils::async_sleep(retry_after);
      continue;
    }

    // A failed read leaves the connection open.
    co_await state->close_quietly(*ws);
    // A close without a recorded reason, from disconnect() or from the server, ends the loop.
    // After a heartbeat timeout the status is CLOSED too, but `err_reason` is set and the loop
    // reconnects.
    if (state->status == STATUS_CLOSED && err_reason.empty()) break;
    state->log(WARNING, err_reason.empty() ? "非正常关闭连接" : err_reason);
    if (hosts.empty()) continue;  // the next pass ends the loop
    // A server that accepts and then drops every connection must not be hammered.
    if (state->established_at && Clock::now() - *state->established_at >=
                                     std::chrono::duration<double>(utils::scaled_seconds(kSettledSeconds))) {
      close_wait = retry_after;
    }
    state->log(WARNING, "将在 " + seconds_text(close_wait) + " 秒后重新连接...");
    co_await utils::async_sleep(close_wait);
    // Doubles the wait up to the limit: a `retry_after` of 1 gives 1, 2, 4, 8, 16, 32 and then 60
    // seconds. A `retry_after` above 60 wins over the limit, so the wait never drops below it.
    close_wait = std::max(retry_after, std::min(close_wait * 2, kMaxCloseWait));
  }
}

// Works out who is connecting and sends the first packet. The uid comes from DedeUserID if
// present; without it and without SESSDATA it stays 0, which means anonymous; with SESSDATA alone
// the account is asked. Failing to learn the uid falls back to anonymous instead of failing the
// connection.
awaitable<void> LiveDanmaku::send_verify_data(int ws_id) {
  const auto state = state_;
  std::int64_t uid = 0;
  if (credential.has_dedeuserid()) {
    // A DedeUserID that is not an integer raises, and the connection loop treats that as a failed
    // attempt.
    uid = integer_of(Json(*credential.dedeuserid), "DedeUserID");
  } else if (!credential.has_sessdata()) {
    state->log(INFO, "未提供登录凭据，使用匿名身份连接");
  } else {
    // Empty means no request succeeded; 0 means a reply came without a `uid`. Both end as
    // anonymous, but only a failed request is repeated.
    std::optional<std::int64_t> learnt;
    for (int attempt = 1; attempt <= max_retry_for_credential && !learnt; ++attempt) {
      std::optional<std::string> error;
      try {
        const Json info = co_await get_self_info(credential);
        learnt = info.is_object() && info.contains("uid") ? integer_of(info.at("uid"), "uid") : 0;
      } catch (const std::exception& e) {
        // Kept as text so that the cancellation check and the pause can be awaited after the
        // handler has ended.
        error = utils::failure_words(e);
      }
      if (!error) break;
      co_await utils::throw_if_caller_cancelled();
      state->log(WARNING, "获取用户信息失败，重试中... (" + std::to_string(attempt) + "/" +
                              std::to_string(max_retry_for_credential) + ")\n" + *error);
      co_await utils::async_sleep(retry_after);
    }
    if (learnt && *learnt != 0) {
      uid = *learnt;
      // Stored only when real: a DedeUserID "0" would go to the site as a cookie on every request.
      credential.dedeuserid = std::to_string(uid);
    } else {
      state->log(WARNING, "获取用户信息失败，使用匿名身份连接");
    }
  }

  // A browser id is looked up only when the credential has none, and it is not stored back.
  const std::string buvid = credential.has_buvid3() ? *credential.buvid3 : (co_await get_buvid()).first;
  const std::string key = state->chat_conf.at("token").get<std::string>();
  const std::string body = live_verify_body(uid, state->room_real_id, buvid, key);
  std::string packet = pack(body, PROTOCOL_VERSION_HEARTBEAT, DATAPACK_TYPE_VERIFY);
  // The log gets the real header but a body rebuilt with "***" for the browser id and the token,
  // so neither appears in the debug output.
  const std::string shown =
      shown_bytes(packet.substr(0, LIVE_HEADER_SIZE) + live_verify_body(uid, state->room_real_id, "***", "***"));
  co_await state->send(ws_id, std::move(packet), shown);
}

// One message can unpack to several packets, handled in order. Each event is dispatched twice,
// first under its own type and then under "ALL".
void LiveDanmaku::handle_data(const std::string& message) {
  const auto state = state_;
  const std::vector<LivePacket> packets = unpack(message);
  if (state->logs(DEBUG)) state->log(DEBUG, "收到信息：" + describe(packets));

  const auto emit = [&](const std::string& type, Json data) {
    const Json event = {{"room_display_id", room_display_id},
                        {"room_real_id", state->room_real_id},
                        {"type", type},
                        {"data", std::move(data)}};
    dispatch(type, Json::array({event}), Json::object());
    dispatch("ALL", Json::array({event}), Json::object());
  };

  for (const LivePacket& p : packets) {
    // Null unless the packet carries a JSON object, which spares each branch below its own type
    // check.
    const Json* data = p.data && p.data->is_object() ? p.data.get() : nullptr;
    if (p.datapack_type == DATAPACK_TYPE_VERIFY_SUCCESS_RESPONSE) {
      if (data && data->contains("code") && data->at("code") == 0) {
        state->log(INFO, "连接服务器并认证成功");
        // Status and heartbeats are in place before the event goes out. A handler that calls
        // disconnect() needs ESTABLISHED, and heartbeats started after it would not be cancelled
        // by it.
        state->status = STATUS_ESTABLISHED;
        state->established_at = Clock::now();
        start_heartbeats();
        emit("VERIFICATION_SUCCESSFUL", Json());
      }
      // A reply with another code changes nothing and emits nothing; reading simply goes on.
      continue;
    }
    if (p.datapack_type == DATAPACK_TYPE_HEARTBEAT_RESPONSE && data && data->contains("view")) {
      state->log(DEBUG, "收到心跳包反馈");
      // Lifts the counter out of its countdown to the timeout and schedules the next beat 30
      // seconds from now.
      state->ws_ticks = kTicksAfterReply;
      emit("VIEW", data->at("view"));
      continue;
    }
    if (p.datapack_type == DATAPACK_TYPE_NOTICE && data && data->contains("cmd") && data->at("cmd").is_string()) {
      // A copy, because the packet's data is only read here while `cmd` and `data` are rewritten
      // for the event.
      Json notice = *data;
      std::string type = notice.at("cmd").get<std::string>();
      // Tested first, since "RECALL_DANMU_MSG" also contains "DANMU_MSG". Any text around the name
      // is dropped, so "DANMU_MSG:1" is dispatched as "DANMU_MSG".
      if (type.find("RECALL_DANMU_MSG") != std::string::npos) {
        type = "RECALL_DANMU_MSG";
      } else if (type.find("DANMU_MSG") != std::string::npos) {
        type = "DANMU_MSG";
      }
      notice["cmd"] = type;
      if (type == "INTERACT_WORD_V2") {
        notice["data"] = decoded_payload(notice.at("data"), &parse_interact_word_v2, true);
      } else if (type == "ONLINE_RANK_V3") {
        notice["data"] = decoded_payload(notice.at("data"), &parse_online_rank_v3, false);
      }
      emit(type, std::move(notice));
      continue;
    }
    // Also reached by a heartbeat reply without `view` and by a notice without a text `cmd`; the
    // packet is skipped and the rest of the message is still handled.
    state->log(WARNING, "检测到未知的数据包类型，无法处理");
  }
}

// Runs on every successful authentication, so a reconnect replaces the previous pair and never
// leaves two pairs beating.
void LiveDanmaku::start_heartbeats() {
  const auto state = state_;
  state->cancel_tasks();
  // Both start at 0 whatever the previous pair left behind: the first beats go out at once.
  state->ws_ticks = 0;
  state->web_ticks = 0;
  const auto start = [&](awaitable<void> body, std::shared_ptr<Task> task, const char* name) {
    asio::co_spawn(state->executor, std::move(body),
                   asio::bind_cancellation_slot(
                       task->signal.slot(), [task, name, channel = state->channel](std::exception_ptr e) {
                         // The handler holds the task, which keeps the cancellation signal alive
                         // for as long as the coroutine is bound to its slot. An error that
                         // follows a cancel is expected and not logged.
                         task->done = true;
                         if (!e || task->cancelled) return;
                         try {
                           std::rethrow_exception(e);
                         } catch (const std::exception& ex) {
                           live::log(*channel, WARNING, std::string(name) + "异常结束：" + utils::failure_words(ex));
                         }
                       }));
  };
  auto ws_task = std::make_shared<Task>();
  auto web_task = std::make_shared<Task>();
  // Stored before either coroutine starts, so cancel_tasks() can reach both from the beginning.
  state->tasks = {ws_task, web_task};
  start(heartbeat(state, ws_task), ws_task, "WebSocket 心跳任务");
  start(heartbeat_web(state, web_task), web_task, "Web 端心跳任务");
}

// `this` is touched only while the task is not cancelled: the destructor cancels every task.
awaitable<void> LiveDanmaku::heartbeat(std::shared_ptr<State> state, std::shared_ptr<Task> task) {
  const Task::Ended ended{task};
  // The heartbeat packet does not change, so it and its log text are built once for the whole
  // connection.
  const std::string packet = pack(LIVE_HEARTBEAT_BODY, PROTOCOL_VERSION_HEARTBEAT, DATAPACK_TYPE_HEARTBEAT);
  const std::string shown = shown_bytes(packet);
  for (;;) {
    if (state->ws_ticks == 0) {
      state->log(DEBUG, "发送 WebSocket 心跳包");
      if (state->ws_id) co_await state->send(*state->ws_id, packet, shown);
      // The client may have been destroyed while the send was pending, so this test must come
      // before anything that uses `this`.
      if (task->cancelled) co_return;
    } else if (state->ws_ticks <= kTimeoutTicks) {
      // Set before the close: the reading loop then sees CLOSED with a reason and reconnects
      // instead of stopping.
      err_reason = "心跳响应超时";
      // A failing TIMEOUT handler must not prevent the close below, without which the loop would
      // go on waiting on a silent connection.
      try {
        dispatch("TIMEOUT");
      } catch (const std::exception& e) {
        state->log(WARNING, std::string("TIMEOUT 事件处理出错：") + utils::failure_words(e));
      }
      // Its own task, so that a new authentication cancelling this one cannot cut the close short.
      if (state->ws_id) utils::spawn_background(state->executor, state->close(*state->ws_id), "LiveDanmaku close");
      co_return;
    }
    co_await utils::async_sleep(1);
    if (task->cancelled) co_return;
    --state->ws_ticks;
  }
}

// Unlike the WebSocket heartbeat it has no timeout and never closes the connection. A failed
// request only ends this task, and the next authentication starts a fresh one.
awaitable<void> LiveDanmaku::heartbeat_web(std::shared_ptr<State> state, std::shared_ptr<Task> task) {
  const Task::Ended ended{task};
  // For real room 1234 the encoded text is "60|1234|1|0".
  const std::string hb = base64_encode("60|" + std::to_string(state->room_real_id) + "|1|0");
  for (;;) {
    if (state->web_ticks == 0) {
      state->log(DEBUG, "发送 Web 端心跳包");
      std::optional<std::string> error;
      try {
        co_await call_entry("live", "operate.heartbeat_web", {{"pf", "web"}, {"hb", hb}}, nullptr, credential);
      } catch (const std::exception& e) {
        error = utils::failure_words(e);
      }
      // Comes before the error is reported, since a request cut off by the cancel fails as well
      // and deserves no warning.
      if (task->cancelled) co_return;
      if (error) {
        state->log(WARNING, "Web 端心跳包发送失败：" + *error);
        co_return;
      }
      // Counted from the end of the request, so the gap between two beats is 60 seconds plus the
      // time the request took.
      state->web_ticks = kWebHeartbeatTicks;
    }
    co_await utils::async_sleep(1);
    if (task->cancelled) co_return;
    --state->web_ticks;
  }
}

// Accepted only while authenticated. It closes the connection but does not wait for the loop:
// connect() returns once its pending read reports the close, and until then a new connect() is
// refused.
awaitable<void> LiveDanmaku::disconnect() {
  const auto state = state_;
  if (state->status != STATUS_ESTABLISHED) throw LiveException("尚未连接服务器");
  state->status = STATUS_CLOSING;
  state->log(INFO, "连接正在关闭");
  // Stopped before the close, so no beat is sent on a closing connection and no timeout can set
  // `err_reason`, which would make the loop reconnect.
  state->cancel_tasks();
  state->status = STATUS_CLOSED;
  // A failing close raises to the caller here, unlike in the clean-up paths, and the status is
  // already CLOSED by then.
  if (state->ws_id) co_await state->close(*state->ws_id);
  state->log(INFO, "连接已关闭");
}

}  // namespace mirawen::vidkit::live
