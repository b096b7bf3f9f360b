/*
 * Follows one video page over a WebSocket and turns the packets it receives into events. `connect`
 * finds the page's cid, asks for a broadcast server, opens the socket, sends the room request and
 * then loops, passing each binary message through `unpack` and acting on each packet by its type.
 * An accepted room request starts a `heartbeat` task, which runs beside the receive loop. Both
 * coroutines of the monitor work on one shared `State`, whose task list lets the destructor,
 * `disconnect` and the end of the loop stop the heartbeat.
 */
#include "vidkit/video_online_monitor.hpp"

#include "utils/async.hpp"
#include "utils/clock.hpp"
#include "utils/display.hpp"
#include "utils/text.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/utils/network.hpp"
#include "vidkit/utils/network_settings.hpp"
#include "vidkit/utils/utils.hpp"
#include "vidkit/video.hpp"

#include <boost/asio/redirect_error.hpp>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

namespace mirawen::vidkit::video {
namespace {

namespace asio = utils::asio;

// Four 32-bit words (length, a constant, type, number) and two zero bytes: 4 * 4 + 2 = 18. `pack`
// writes this layout, and `unpack` reads the type at offset 8 and the number at offset 12.
constexpr std::size_t kHeaderSize = 18;
constexpr std::string_view kHeartbeatPayload = "[object Object]";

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

// Channels are process-wide by name: two monitors of one video share one, and only the first gives
// it its output and level.
struct Channel {
  std::string id;
  Level level = WARNING;
  bool has_output = false;
};

// Guards the channel map and also the writes to standard error. It is not recursive, so `log` must
// not be called while it is held.
std::mutex g_channels_mutex;

// The returned reference stays valid for later use: inserting into a std::map does not move its
// elements, and nothing erases a channel. `State` relies on this when it keeps a plain pointer.
Channel& channel(const std::string& id, bool debug) {
  static std::map<std::string, Channel> channels;
  std::lock_guard lock(g_channels_mutex);
  Channel& c = channels[id];
  if (!c.has_output) {
    c.id = id;
    c.has_output = true;
    c.level = debug ? DEBUG : INFO;
  }
  return c;
}

void log(const Channel& c, Level level, const std::string& message) {
  // An INFO channel (20) drops DEBUG messages (10) and prints INFO and WARNING.
  if (level < c.level) return;
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  // Taken only after the time stamp is ready, so the lock covers little more than the write that
  // keeps concurrent lines whole.
  std::lock_guard lock(g_channels_mutex);
  std::fprintf(stderr, "[%s] [%s] [%s] %s\n", c.id.c_str(), stamp, level_name(level), utils::shown_text(message).c_str());
}

// ---- packets ------------------------------------------------------------------------------------

struct Packet {
  int type = 0;
  std::uint32_t number = 0;
  Json data;
};

// Writes the most significant byte first: 33 becomes 00 00 00 21 in hex.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The caller must make sure that four bytes exist from `at` on. The cast to unsigned char keeps a
// byte of 0x80 or more from being sign-extended over the bytes already read.
std::uint32_t get_u32(std::string_view in, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

// The length word counts the header too: the 15-byte heartbeat payload gives 15 + 18 = 33.
std::string pack(Datapack type, std::uint32_t number, std::string_view payload) {
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(payload.size() + kHeaderSize));
  put_u32(out, 0x00120001);
  put_u32(out, static_cast<std::uint32_t>(type));
  put_u32(out, number);
  out.append(2, '\0');
  out.append(payload);
  return out;
}

// A length that cannot hold the header, or that runs past the message, would never advance or read
// past the end: the rest of that message is dropped.
std::vector<Packet> unpack(std::string_view message, const Channel& log_channel) {
  std::vector<Packet> packets;
  std::size_t offset = 0;
  while (offset < message.size()) {
    const std::size_t left = message.size() - offset;
    // Fewer than four bytes left cannot hold a length, so it counts as 0 and fails the check
    // below.
    const std::uint32_t length = left >= 4 ? get_u32(message, offset) : 0;
    if (left < kHeaderSize || length < kHeaderSize || length > left) {
      log(log_channel, WARNING,
          "数据包长度无效，丢弃消息的其余部分：长度 " + std::to_string(length) + "，剩余 " + std::to_string(left) +
              " 字节");
      break;
    }
    Packet p;
    p.type = static_cast<int>(get_u32(message, offset + 8));
    p.number = get_u32(message, offset + 12);
    // Throws when the payload is not valid JSON, including the empty payload of a packet of length
    // 18. `connect` does not catch this, so it ends the receive loop.
    p.data = Json::parse(message.substr(offset + kHeaderSize, length - kHeaderSize));
    packets.push_back(std::move(p));
    // The length covers the header as well, so this lands on the next packet: in a 50-byte
    // message, lengths 20 and 30 move the offset from 0 to 20 to 50, where the loop ends.
    offset += length;
  }
  return packets;
}

Json packet_json(const Packet& p) { return Json{{"type", p.type}, {"number", p.number}, {"data", p.data}}; }

// Invalid UTF-8 is replaced instead of throwing, so odd bytes in a payload cannot end the receive
// loop through a log line.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The whole text must be a number that fits: "", "12a", "+5" and an overflowing value all throw.
std::int64_t to_int(const std::string& text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) throw std::invalid_argument("不是整数：" + text);
  return v;
}

double to_double(const std::string& text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) throw std::invalid_argument("不是数字：" + text);
  return v;
}

// A live comment's payload: its attribute text and its text.
Danmaku read_live_danmaku(const Json& payload) {
  // The first seven attributes are used in this fixed order; further ones are ignored.
  const auto fields = utils::split(payload.at(0).get<std::string>(), ",");
  if (fields.size() < 7) throw std::invalid_argument("弹幕属性少于 7 项：" + payload.at(0).get<std::string>());
  Danmaku dm;
  dm.dm_time = to_double(fields[0]);
  dm.mode = static_cast<int>(to_int(fields[1]));
  dm.font_size = static_cast<int>(to_int(fields[2]));
  dm.color = fields[3];
  dm.send_time = to_int(fields[4]);
  dm.is_sub = fields[5] != "0";
  dm.crc32_id = fields[6];
  dm.text = payload.at(1).get<std::string>();
  return dm;
}

// The heartbeat task's handle: cancelling stops the task at its next wait.
struct Task {
  // Needed besides the timer, because cancelling a timer only ends a wait already pending. A
  // cancel that arrives while a beat is being sent would otherwise be lost.
  bool cancelled = false;
  std::unique_ptr<asio::steady_timer> timer;

  void cancel() {
    cancelled = true;
    if (timer) timer->cancel();
  }
};

// Sends a beat, waits and repeats until the task is cancelled or the transport is gone. Numbers
// start at 2 because the room request in `connect` went out as 1.
awaitable<void> heartbeat(std::weak_ptr<BiliAPIClient> transport, int ws_id, const Channel* log_channel,
                          double seconds, std::shared_ptr<Task> task) {
  for (std::uint32_t number = 2; !task->cancelled; ++number) {
    auto client = transport.lock();
    if (!client) break;
    log(*log_channel, DEBUG, "发送心跳包，编号：" + std::to_string(number));
    co_await client->ws_send(ws_id, pack(Datapack::CLIENT_HEARTBEAT, number, kHeartbeatPayload));
    // Drops the strong reference before the wait, so a sleeping heartbeat does not keep the
    // transport alive.
    client.reset();
    // The task may have been cancelled during the send; without this test it would still sleep a
    // full interval before noticing.
    if (task->cancelled) break;
    task->timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(utils::scaled_seconds(seconds))));
    boost::system::error_code ec;
    // A cancelled wait reports through `ec` instead of throwing, and the loop condition then sees
    // the flag.
    co_await task->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

Json danmaku_to_json(const Danmaku& d) {
  return Json{{"text", d.text},         {"dm_time", d.dm_time}, {"send_time", d.send_time}, {"crc32_id", d.crc32_id},
              {"color", d.color},       {"weight", d.weight},   {"id_", d.id_},             {"id_str", d.id_str},
              {"action", d.action},     {"mode", d.mode},       {"font_size", d.font_size}, {"is_sub", d.is_sub},
              {"pool", d.pool},         {"attr", d.attr},       {"uid", d.uid}};
}

// Held by shared pointer: `connect` and `disconnect` each copy it, so the state lives as long as
// their coroutine frames need it.
struct VideoOnlineMonitor::State {
  Video video;
  int page_index;
  Channel* channel;
  std::vector<std::shared_ptr<Task>> tasks;
  // The loop's transport owns the connection and goes with its loop, which may end before the
  // monitor does.
  std::weak_ptr<BiliAPIClient> transport;
  // Empty until the socket is open, which is how `disconnect` knows whether there is something to
  // close.
  std::optional<int> ws_id;
  std::string bvid;
  // Used until `connect` stores the interval the server asks for.
  double heartbeat_seconds = 30;

  void log(Level level, const std::string& message) const { video::log(*channel, level, message); }

  // May be called repeatedly: the list is empty after the first call. On a receive failure it runs
  // twice, once explicitly and once through the scope guard in `connect`.
  void cancel_tasks() {
    for (auto& t : tasks) t->cancel();
    tasks.clear();
  }
};

VideoOnlineMonitor::VideoOnlineMonitor(std::optional<std::string> bvid, std::optional<std::int64_t> aid,
                                       int page_index, std::optional<Credential> credential_, bool debug)
    : credential(credential_ ? std::move(*credential_) : Credential()) {
  Video video(bvid, aid, credential);
  // The BV id wins when both are given, and `aid` must be set when it is absent. An aid of 42
  // alone gives "VideoOnlineMonitor-42", so one video opened once by each kind of id logs to two
  // channels.
  const std::string id = "VideoOnlineMonitor-" + (bvid ? *bvid : std::to_string(*aid));
  Channel& c = channel(id, debug);
  state_ = std::make_shared<State>(State{std::move(video), page_index, &c, {}, {}, std::nullopt, {}, 30});
}

VideoOnlineMonitor::~VideoOnlineMonitor() { state_->cancel_tasks(); }

awaitable<void> VideoOnlineMonitor::connect() {
  auto state = state_;
  // A negative index is refused before the page list is even requested.
  if (state->page_index < 0) throw ArgsException("不存在该分 P。");
  const Json pages = co_await state->video.get_pages();
  // Indexes count from 0: a video with 3 pages accepts 0 to 2.
  if (static_cast<std::size_t>(state->page_index) >= pages.size()) throw ArgsException("不存在该分 P。");
  const std::int64_t cid = pages.at(state->page_index).at("cid").get<std::int64_t>();
  state->bvid = co_await state->video.get_bvid();

  state->log(DEBUG, "准备连接：" + state->bvid);
  state->log(DEBUG, "获取服务器信息中...");
  // The documentation marks `platform` as required; "web" answers host names (not addresses).
  const Json info =
      co_await call_entry("video", "info.video_online_broadcast_servers", {{"platform", "web"}}, nullptr, credential);
  const std::string uri =
      "wss://" + info.at("domain").get<std::string>() + ":" + json_value_text(info.at("wss_port")) + "/sub";
  state->heartbeat_seconds = info.at("heartbeat").get<double>();
  state->log(DEBUG, "服务器信息获取成功，URI：" + uri);

  state->log(DEBUG, "准备连接服务器...");
  const auto client = co_await get_client();
  // Only a weak reference is stored; the local `client` keeps the transport alive while this
  // coroutine runs.
  state->transport = client;
  state->ws_id = co_await client->ws_create(uri, {}, {});
  state->log(DEBUG, "服务器连接成功，准备发送认证信息...");

  const std::int64_t aid = co_await state->video.get_aid();
  const Json room = {{"room_id", "video://" + std::to_string(aid) + "/" + std::to_string(cid)},
                     {"platform", "web"},
                     {"accepts", {1000, 1015}}};
  co_await client->ws_send(*state->ws_id, pack(Datapack::CLIENT_VERIFY, 1, to_json_ascii(room, true)));

  auto ex = co_await asio::this_coro::executor;
  // However the loop ends (also by a payload it cannot read), no heartbeat outlives it: sending on a
  // closed connection does not fail here, so a heartbeat left running would beat forever.
  struct StopTasks {
    State& state;
    ~StopTasks() { state.cancel_tasks(); }
  } stop_tasks{*state};
  for (;;) {
    std::pair<std::string, BiliWsMsgType> message;
    bool failed = false;
    // Only a receive failure becomes an ERROR event. Exceptions from unpacking or from reading a
    // packet leave `connect` to its caller.
    try {
      message = co_await client->ws_recv(*state->ws_id);
    } catch (const std::exception&) {
      failed = true;
    }
    if (failed) {
      state->log(WARNING, "连接被异常断开");
      state->cancel_tasks();  // before listeners hear of it
      dispatch("ERROR", Json::array({""}), Json::object());
      co_return;
    }
    const auto kind = message.second;
    // The transport answers CLOSING at once while its close is under way: waiting on it would
    // never let the close finish.
    if (kind == BiliWsMsgType::CLOSED || kind == BiliWsMsgType::CLOSING) break;
    if (kind != BiliWsMsgType::BINARY) continue;

    const auto packets = unpack(message.first, *state->channel);
    // Tested here although `log` tests it again, to avoid building the JSON copy of every packet
    // when it would not be printed.
    if (state->channel->level <= DEBUG) {
      Json logged = Json::array();
      for (const auto& p : packets) logged.push_back(packet_json(p));
      state->log(DEBUG, "收到消息：" + dump(logged));
    }

    for (const auto& p : packets) {
      switch (static_cast<Datapack>(p.type)) {
        case Datapack::SERVER_VERIFY:
          // An answer without a code counts as -1, so it starts no heartbeat.
          if (p.data.is_object() && p.data.value("code", Json(-1)) == 0) {
            auto task = std::make_shared<Task>();
            // The timer must exist before the task is listed or spawned, since `heartbeat` uses it
            // without a check.
            task->timer = std::make_unique<asio::steady_timer>(ex);
            // Listed before it is spawned, so that `cancel_tasks` can reach it from its first
            // step.
            state->tasks.push_back(task);
            utils::spawn_background(
                ex, heartbeat(state->transport, *state->ws_id, state->channel, state->heartbeat_seconds, task),
                "VideoOnlineMonitor heartbeat");
            state->log(INFO, "连接服务器并验证成功");
          }
          break;
        case Datapack::SERVER_HEARTBEAT:
          state->log(DEBUG, "收到服务器心跳包反馈，编号：" + std::to_string(p.number));
          // Throws when the answer lacks the online count, which ends the loop before ONLINE is
          // dispatched.
          state->log(INFO, "实时观看人数：" + dump(p.data.at("data").at("room").at("online")));
          dispatch("ONLINE", Json::array({p.data}), Json::object());
          break;
        case Datapack::DANMAKU: {
          const Danmaku dm = read_live_danmaku(p.data);
          state->log(INFO, "收到实时弹幕：" + dm.text);
          dispatch("DANMAKU", Json::array({danmaku_to_json(dm)}), Json::object());
          break;
        }
        // An unknown type is logged and skipped, and the remaining packets of the message are
        // still handled. The client's own types, 2 and 7, would also end up here.
        default:
          state->log(WARNING, "收到未知的数据包类型，无法解析：" + dump(packet_json(p)));
      }
    }
  }
}

// The heartbeat is stopped before the close is awaited, so no new beat starts while closing.
// Called before `connect` has opened a socket, or after the transport has gone, it still
// dispatches DISCONNECTED but closes nothing. The receive loop in `connect` ends by itself once it
// is told of the close.
awaitable<void> VideoOnlineMonitor::disconnect() {
  auto state = state_;
  state->log(INFO, "主动断开连接。");
  dispatch("DISCONNECTED", Json::array({Json::object()}), Json::object());
  state->cancel_tasks();
  if (const auto client = state->transport.lock(); client && state->ws_id) co_await client->ws_close(*state->ws_id);
}

}  // namespace mirawen::vidkit::video
