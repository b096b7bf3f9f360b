/*
 * Runs the online monitor against a scripted broadcast server and checks the events it raises, the
 * packets it sends and how it ends. The monitor looks up the video, connects by WebSocket, sends a
 * room request and, once verified, keeps sending heartbeats while it turns incoming packets into
 * events. The tests share `watch`, which runs connect on a loop of its own and reports events,
 * error and whether work was left. That last point shows heartbeats that outlive their connection.
 */
#include "vidkit/video_online_monitor.hpp"

#include "utils/async.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/utils/aid_bvid.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "area_fixture.hpp"
#include "support/fake_site_video_online.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace mirawen::vidkit::video_online_monitor_test {
namespace {

using namespace video;
using Broadcast = test::FakeBroadcastSite;

constexpr std::int64_t kAid = 170001;
constexpr std::int64_t kCid = 5001;

// A test sets the server's script first and then calls `watch`, which blocks until the run is
// over. What the server received can be read afterwards.
class VideoOnlineMonitorTest : public AreaTest {
 protected:
  void SetUp() override {
    AreaTest::SetUp();
    test::FakeSite::Video video;
    video.bvid = aid2bvid(kAid);
    video.aid = kAid;
    video.cid = kCid;
    server.add_video(video);
  }

  // The events of one monitor's run, in order: name and argument.
  struct Run {
    std::vector<std::pair<std::string, Json>> events;
    std::string error;  // what connect raised
    bool drained = false;  // the loop ran out of work: no task was left behind
  };

  // Connects a monitor of the video and runs until the loop has no work left (10 s at most).
  // `on_event` may start more work on the loop.
  Run watch(int page_index = 0,
            std::function<void(VideoOnlineMonitor&, const std::string&, boost::asio::io_context&)> on_event = {}) {
    Run run;
    // Declared before `io`, so it is destroyed after it: coroutines still suspended when the loop
    // goes away are torn down while the monitor they belong to exists.
    VideoOnlineMonitor monitor(std::nullopt, kAid, page_index);
    boost::asio::io_context io;
    // `__ALL__` receives the events of every name, wrapped in one object: `name` says which event
    // it was and `data` holds its arguments, the first of which is kept.
    monitor.add_event_listener("__ALL__", [&](const Json& args, const Json&) {
      const std::string name = args.at(0).at("name");
      run.events.emplace_back(name, args.at(0).at("data").at(0));
      // Called after the event is recorded, so a callback that stops the loop does not lose it.
      if (on_event) on_event(monitor, name, io);
    });
    // The completion handler turns an exception into text. Thrown on from here, it would leave
    // `run_for` and end the test.
    boost::asio::co_spawn(io, monitor.connect(), [&](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        run.error = ex.what();
      }
    });
    io.run_for(std::chrono::seconds(10));
    // `stopped` is true when the loop ran out of work and false after the 10 s limit. It is also
    // true after an explicit `io.stop()`, so `drained` proves nothing in a run that calls that.
    run.drained = io.stopped();
    return run;
  }

  std::vector<std::string> names(const Run& run) const {
    std::vector<std::string> out;
    for (const auto& [name, arg] : run.events) out.push_back(name);
    return out;
  }

  test::FakeBroadcastSite broadcast{server};
  // Declared after `broadcast`, so the host mapping is made once the fake exists and undone before
  // it goes.
  std::unique_ptr<test::ScopedEnv> broadcast_hosts = broadcast.map_hosts();
};

TEST_F(VideoOnlineMonitorTest, RoomRequestThenHeartbeatAndBothEventsOfOneMessage) {
  // The live comment is appended to the heartbeat answer, so one message holds two packets and
  // must raise two events. The connection closes after the second message received: the room
  // request and one heartbeat.
  broadcast.set_script({.verify_code = 0,
                        .online = 321,
                        .heartbeat = 30,
                        .after_heartbeat = Broadcast::live_comment("12.5,1,25,16777215,1700000000,0,abc123", "你好"),
                        .after_verify = "",
                        .close_after = 2});
  const Run run = watch();
  EXPECT_EQ(run.error, "");
  ASSERT_TRUE(run.drained);

  const auto received = server.websocket().received();
  ASSERT_EQ(received.size(), 2u);
  const std::string room = R"({"room_id":"video://170001/5001","platform":"web","accepts":[1000,1015]})";
  // An 18-byte header in big-endian order: total length (4 bytes), header length 0x12 = 18 (2),
  // the value 1 (2), type 7 (4), number 1 (4) and two zero bytes. The room text has 72 bytes, so
  // the length is 90 and fits the last byte. The brace list keeps the zero bytes, at which a C
  // string would end.
  const std::string header{0, 0, 0, static_cast<char>(18 + room.size()), 0, 0x12, 0, 1, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0};
  EXPECT_EQ(received[0], header + room);
  // A heartbeat has type 2 and the next number, 2. Its body has 15 characters, hence the length 18
  // + 15 = 33.
  const std::string beat = std::string{0, 0, 0, 33, 0, 0x12, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0} + "[object Object]";
  EXPECT_EQ(received[1], beat);
  EXPECT_EQ(received[1].size(), 33u);
  EXPECT_EQ(server.websocket().handshakes().at(0).target, "/sub");

  ASSERT_EQ(names(run), (std::vector<std::string>{"ONLINE", "DANMAKU"}));
  EXPECT_EQ(run.events[0].second["data"]["room"]["online"], 321);
  // The attributes are read by position: time 12.5, mode 1, size 25, colour, sending time, then 0
  // for "not a subtitle" and the sender's hash.
  const Json& dm = run.events[1].second;
  EXPECT_EQ(dm["text"], "你好");
  EXPECT_EQ(dm["dm_time"], 12.5);
  EXPECT_EQ(dm["mode"], 1);
  EXPECT_EQ(dm["font_size"], 25);
  // The colour stays text while its neighbours become numbers.
  EXPECT_EQ(dm["color"], "16777215");
  EXPECT_EQ(dm["send_time"], 1700000000);
  EXPECT_EQ(dm["is_sub"], false);
  EXPECT_EQ(dm["crc32_id"], "abc123");
}

TEST_F(VideoOnlineMonitorTest, RefusedVerificationStartsNoHeartbeat) {
  // The server's next message arrives after a heartbeat would have gone out; the monitor then
  // disconnects.
  broadcast.set_script({.verify_code = -1,
                        .online = 0,
                        .heartbeat = 30,
                        .after_heartbeat = "",
                        .after_verify = Broadcast::heartbeat_answer(9, 5),
                        .close_after = 0});
  // The ONLINE event comes from the message sent after the refusal, as no heartbeat went out that
  // could have been answered.
  const Run run = watch(0, [](VideoOnlineMonitor& monitor, const std::string& name, boost::asio::io_context& io) {
    // `disconnect` is a coroutine and the listener a plain function, so it is started on the loop
    // instead of awaited.
    if (name == "ONLINE") utils::spawn_background(io.get_executor(), monitor.disconnect(), "test");
  });
  EXPECT_EQ(run.error, "");
  EXPECT_TRUE(run.drained);
  EXPECT_EQ(server.websocket().received().size(), 1u);  // the room request only
  EXPECT_EQ(names(run), (std::vector<std::string>{"ONLINE", "DISCONNECTED"}));
}

TEST_F(VideoOnlineMonitorTest, AFailedReceiveRaisesErrorAndEndsTheRunWithoutAHeartbeatLeft) {
  // The server answers the first heartbeat, then sends a frame the client cannot read.
  broadcast.set_script({.verify_code = 0,
                        .online = 5,
                        .heartbeat = 30,
                        .after_heartbeat = "",
                        .after_verify = "",
                        .close_after = 0,
                        .break_after = 2});
  // Log lines go to stderr. Capturing starts before the run and is ended right after it, ahead of
  // the checks.
  testing::internal::CaptureStderr();
  const Run run = watch();
  const std::string log = testing::internal::GetCapturedStderr();
  // The unreadable frame does not come out of `connect` as an exception: it becomes an ERROR event
  // with an empty argument and a warning in the log.
  EXPECT_EQ(run.error, "");
  EXPECT_TRUE(run.drained) << "a heartbeat was left beating";
  EXPECT_EQ(names(run), (std::vector<std::string>{"ONLINE", "ERROR"}));
  EXPECT_EQ(run.events.back().second, "");
  EXPECT_NE(log.find("[WARNING] 连接被异常断开"), std::string::npos) << log;
}

TEST_F(VideoOnlineMonitorTest, PageIndexOutsideTheVideoFailsBeforeTheBroadcastServer) {
  // The video has one page, so 0 is the only valid index: 1 is the first past the end, and -1 must
  // not count from the back.
  for (int index : {1, -1}) {
    const Run run = watch(index);
    EXPECT_EQ(run.error, "不存在该分 P。") << index;
  }
  // The page is checked first, so neither the server list is fetched nor a handshake made.
  EXPECT_EQ(server.count(Broadcast::kServersPath), 0u);
  EXPECT_TRUE(server.websocket().handshakes().empty());
}

TEST_F(VideoOnlineMonitorTest, DisconnectStopsTheHeartbeatAndClosesTheConnection) {
  // Shortens the waits between heartbeats, so that several of them fit into the run's limit.
  test::ScopedEnv fast("MIRAWEN_TIME_SCALE", "0.001");
  broadcast.set_script(
      {.verify_code = 0, .online = 7, .heartbeat = 5, .after_heartbeat = "", .after_verify = "", .close_after = 0});
  int online = 0;
  const Run run = watch(0, [&](VideoOnlineMonitor& monitor, const std::string& name, boost::asio::io_context& io) {
    // The counter passes 3 once, so a single disconnect is started even if further answers arrive.
    if (name == "ONLINE" && ++online == 3) utils::spawn_background(io.get_executor(), monitor.disconnect(), "test");
  });
  EXPECT_EQ(run.error, "");
  EXPECT_TRUE(run.drained) << "a heartbeat was left beating";
  ASSERT_GE(names(run).size(), 4u);
  // Three ONLINE events take the indexes 0 to 2, so the disconnect is the fourth.
  EXPECT_EQ(names(run)[3], "DISCONNECTED");
  EXPECT_EQ(run.events[3].second, Json::object());
  // The fake reads on a thread of its own, which may see the close frame after the client is done.
  for (int i = 0; i < 200 && server.websocket().close_frames_received() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Exactly one close frame: closing must not be repeated by the receiving side of the monitor.
  EXPECT_EQ(server.websocket().close_frames_received(), 1);
  // Beats went out one after another with rising numbers.
  const auto received = server.websocket().received();
  ASSERT_GE(received.size(), 4u);
  // Starts at 1 because message 0 is the room request. That request took number 1, so message i
  // carries number i + 1.
  for (std::size_t i = 1; i < received.size(); ++i) {
    const auto packets = Broadcast::unpack(received[i]);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].type, 2u);
    EXPECT_EQ(packets[0].number, i + 1);
  }
}

// A role's event loop may end while the monitor is connected and its heartbeat waits: the monitor
// outlives the loop, and neither it nor its heartbeat may reach into the ended loop.
TEST_F(VideoOnlineMonitorTest, MonitorOutlivesItsEndedEventLoopManyTimesInARow) {
  test::ScopedEnv fast("MIRAWEN_TIME_SCALE", "0.001");
  broadcast.set_script(
      {.verify_code = 0, .online = 7, .heartbeat = 5, .after_heartbeat = "", .after_verify = "", .close_after = 0});
  // Whether something touches the ended loop can depend on timing, so the same run is repeated.
  for (int round = 0; round < 20; ++round) {
    const Run run = watch(0, [](VideoOnlineMonitor&, const std::string& name, boost::asio::io_context& io) {
      // Ends the loop from inside the listener, with the connection open and the heartbeat still
      // pending. `watch` then destroys the loop before the monitor.
      if (name == "ONLINE") io.stop();
    });
    ASSERT_EQ(run.error, "") << "round " << round;
    // One ONLINE exactly: after the stop no further event may be delivered.
    ASSERT_EQ(names(run), std::vector<std::string>{"ONLINE"}) << "round " << round;
  }
}

TEST_F(VideoOnlineMonitorTest, BrokenPacketLengthsEndTheirMessageOnly) {
  const std::string good = Broadcast::heartbeat_answer(9, 1);
  // Overwrites the first four bytes, the packet's length, in big-endian order: 17 becomes 0, 0, 0,
  // 17. The packet is passed by value, so `comment` itself stays whole for the next row.
  auto with_length = [](std::string packet, std::uint32_t length) {
    for (int i = 0; i < 4; ++i) packet[i] = static_cast<char>((length >> (24 - 8 * i)) & 0xff);
    return packet;
  };
  const std::string comment = Broadcast::live_comment("1,1,25,16777215,1700000000,0,abc", "x");
  // Each tail breaks one bound: 0 would never advance, 17 is one less than the 18-byte header,
  // size + 1 runs past the end, and 10 bytes do not hold a header.
  struct Row {
    const char* name;
    std::string tail;
  } rows[] = {
      {"length 0", with_length(comment, 0)},
      {"length 17", with_length(comment, 17)},
      {"past the message", with_length(comment, static_cast<std::uint32_t>(comment.size() + 1))},
      {"header cut short", comment.substr(0, 10)},
  };
  for (const auto& row : rows) {
    // The broken tail follows a valid heartbeat answer in the same message, while `good` is a
    // message of its own. Both valid packets raise ONLINE, and the broken comment raises no
    // DANMAKU.
    broadcast.set_script({.verify_code = 0,
                          .online = 1,
                          .heartbeat = 30,
                          .after_heartbeat = row.tail,
                          .after_verify = good,
                          .close_after = 2});
    testing::internal::CaptureStderr();
    const Run run = watch();
    const std::string log = testing::internal::GetCapturedStderr();
    // A bad length costs the rest of its message and a warning, but does not make `connect` fail.
    EXPECT_EQ(run.error, "") << row.name;
    EXPECT_TRUE(run.drained) << row.name;
    // The packet before the broken one is handled, the message after it is read as usual.
    EXPECT_EQ(names(run), (std::vector<std::string>{"ONLINE", "ONLINE"})) << row.name;
    EXPECT_NE(log.find("[WARNING] 数据包长度无效"), std::string::npos) << row.name << log;
  }
}

TEST_F(VideoOnlineMonitorTest, UnknownPacketsAreLoggedAndShortCommentAttributesFail) {
  // One message holds the heartbeat answer, a packet of unknown type and a comment with six
  // attributes instead of seven. The unknown packet is logged and passed over; reading goes on to
  // the comment, which fails.
  broadcast.set_script({.verify_code = 0,
                        .online = 1,
                        .heartbeat = 30,
                        .after_heartbeat = Broadcast::pack(1015, 0, "{}") +
                                           Broadcast::live_comment("1,1,25,16777215,1700000000,0", "short"),
                        .after_verify = "",
                        .close_after = 0});
  testing::internal::CaptureStderr();
  const Run run = watch();
  const std::string log = testing::internal::GetCapturedStderr();
  // The failure leaves `connect` as an exception whose text quotes the attributes that could not
  // be read.
  EXPECT_NE(run.error.find("1,1,25,16777215,1700000000,0"), std::string::npos) << run.error;
  EXPECT_TRUE(run.drained) << "a heartbeat was left beating";
  // The short comment raises no DANMAKU event, not even a partial one.
  EXPECT_EQ(names(run), std::vector<std::string>{"ONLINE"});
  EXPECT_NE(log.find(R"([WARNING] 收到未知的数据包类型，无法解析：{"type":1015,"number":0,"data":{}})"),
            std::string::npos)
      << log;
  // Log lines carry the video's aid, which tells several monitors apart.
  EXPECT_NE(log.find("[VideoOnlineMonitor-170001] ["), std::string::npos) << log;
}

}  // namespace
}  // namespace mirawen::vidkit::video_online_monitor_test
