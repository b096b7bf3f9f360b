/*
 * Runs the chat client against fake chat servers and a fake site, from authentication through
 * heartbeats and reconnects to closing and misuse. A test scripts what each connection of a fake
 * does, names the fakes in the chat configuration with use_hosts(), and lets run() drive connect()
 * on an event loop of its own while it records each dispatch. The record, the client's final state
 * and the packets and times noted by the fakes are then compared. Most tests shrink the client's
 * seconds through MIRAWEN_TIME_SCALE, which has to be set before the client runs.
 */
#include "vidkit/live_chat.hpp"

#include "utils/async.hpp"
#include "utils/text.hpp"
#include "vidkit/clients/curl_client.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/utils/buvid.hpp"
#include "vidkit/utils/network_settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "area_fixture.hpp"
#include "support/fake_live_chat.hpp"
#include "support/fake_site_live.hpp"
#include "support/live_packet_builder.hpp"
#include "support/protobuf_writer.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace mirawen::vidkit::live {
namespace {

using test::FakeLiveChat;
using test::FakeLiveSite;
using test::live_packet;
using Script = FakeLiveChat::Script;
using namespace std::chrono_literals;

constexpr std::int64_t kRoom = 22;
// An unknown field of a wire type no payload uses.
constexpr std::string_view kBrokenPb = "\x9b\x06";

// Operation 5 carries a server message, here with its JSON uncompressed; several such packets can
// be joined into one batch.
std::string notice(const Json& message) { return live_packet(0, 5, message.dump()); }

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes form a 24-bit group that is cut into four 6-bit characters. Missing bytes count
    // as zero, and n bytes give n + 1 characters before the padding: "M" alone has n = 1 and
    // becomes "TQ==".
    std::uint32_t group = 0;
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    // The cast keeps a byte above 0x7f from being sign-extended where char is signed, which would
    // overwrite the bits of the bytes before it.
    for (std::size_t k = 0; k < 3; ++k) group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

class LiveChatTest : public AreaTest {
 protected:
  using Hook = std::function<void(LiveDanmaku&, const std::string& name, const Json& value, boost::asio::io_context&)>;

  using AreaTest::run;

  void SetUp() override {
    AreaTest::SetUp();
    FakeLiveSite::point_entries(entries);
    request_settings().set_verify_ssl(false);  // the chat fakes' certificate is a throw-away one
  }

  // The chat configuration names "chat-a.live.test", "chat-b..." in this order, each mapped to its fake.
  void use_hosts(const std::vector<FakeLiveChat*>& chats) {
    Json list = Json::array();
    // Starts from the site's own mapping, because the variable set below replaces the whole map
    // and the client still needs the site for its HTTP requests.
    std::string map = server.host_map();
    for (std::size_t i = 0; i < chats.size(); ++i) {
      const std::string host = std::string("chat-") + static_cast<char>('a' + i) + ".live.test";
      list.push_back({{"host", host}, {"wss_port", 443}});
      map += "," + host + "=" + chats[i]->base_url();
    }
    live.set_chat_hosts(list);
    // Assignment alone would build the new ScopedEnv first, and the old one's destructor would
    // then put the earlier map back over it.
    chat_hosts.reset();  // restores the map before the next one is read
    chat_hosts = std::make_unique<test::ScopedEnv>("MIRAWEN_HOST_MAP", map);
  }

  struct Run {
    std::vector<std::pair<std::string, Json>> events;  // every dispatch: name and its value
    std::string error;                                  // what connect raised
    bool drained = false;                               // the loop ran out of work: nothing left behind
  };

  std::vector<std::string> names(const Run& run) const {
    std::vector<std::string> out;
    for (const auto& [name, value] : run.events) out.push_back(name);
    return out;
  }

  static void spawn(boost::asio::io_context& io, awaitable<void> task, std::string* error) {
    // The handler turns the task's exception into text, since rethrowing it here would carry it
    // out of the running loop. The string behind `error` has to live as long as the task can still
    // finish.
    boost::asio::co_spawn(io, std::move(task), [error](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        *error = ex.what();
      }
    });
  }

  // Connects and runs the loop until it has no work left (`limit` at most). `hook` sees every
  // dispatch and may start more work.
  Run run(LiveDanmaku& chat, Hook hook = {}, std::chrono::steady_clock::duration limit = 10s) {
    Run out;
    boost::asio::io_context io;
    const auto id = chat.add_event_listener("__ALL__", [&](const Json& args, const Json&) {
      // The catch-all listener gets the event's name and a list of its arguments; the first of
      // them is the value recorded.
      const std::string name = args.at(0).at("name");
      const Json value = args.at(0).at("data").at(0);
      out.events.emplace_back(name, value);
      if (hook) hook(chat, name, value, io);
    });
    spawn(io, chat.connect(), &out.error);
    io.run_for(limit);
    // run_for leaves the loop stopped when no work remains, but not when the limit cut it short. A
    // hook that calls io.stop() also makes this true, so `drained` says nothing in such a run.
    out.drained = io.stopped();
    // The listener refers to locals of this call, so it must go before they do; a test may run the
    // same client again.
    chat.remove_event_listener("__ALL__", id);
    return out;
  }

  static Hook disconnect_on(std::string name, int nth = 1) {
    // The count lives in the closure, so each call of disconnect_on starts from zero. With "VIEW"
    // and 2 the first VIEW passes and the second disconnects; later ones do nothing. The hook is
    // no coroutine and cannot await, so the disconnect becomes a task on the loop.
    return [name, nth, seen = 0](LiveDanmaku& chat, const std::string& event, const Json&,
                                 boost::asio::io_context& io) mutable {
      if (event == name && ++seen == nth) utils::spawn_background(io.get_executor(), chat.disconnect(), "test");
    };
  }

  FakeLiveSite live{server};
  test::EntryOverrides entries;
  // Null until use_hosts() is called. Its end restores the environment, so the next test does not
  // inherit addresses of fakes that are gone.
  std::unique_ptr<test::ScopedEnv> chat_hosts;
};

double ms(FakeLiveChat::TimePoint from, FakeLiveChat::TimePoint to) {
  // Fractions are kept, so a wait of 299.9 ms still fails a bound of 300.
  return std::chrono::duration<double, std::milli>(to - from).count();
}

TEST_F(LiveChatTest, AuthenticationPacketNamesTheSettledUidAndHidesItsSecrets) {
  test::ScopedEnv fast("MIRAWEN_TIME_SCALE", "0.001");
  FakeLiveChat chat;
  use_hosts({&chat});
  // close_after counts the packets received on a connection: the authentication is the first, so
  // this server closes right after answering it, and with 2 it would wait for the first heartbeat.
  chat.set_scripts({{.verify_code = 0, .close_after = 1}});
  const std::string user_info = FakeLiveSite::path("live", "info.user_info");

  struct Row {
    const char* name;
    Credential credential;
    int failing_lookups;  // user-info answers that fail first
    std::int64_t uid;     // in the authentication body
    const char* buvid;    // null: the process's buvid3
    std::optional<std::string> stored;  // DedeUserID of the credential afterwards
    std::size_t lookups;
  };
  // The uid comes from the credential if it has one, otherwise from a look-up when there is a
  // SESSDATA, and is 0 in the remaining cases. Five failed look-ups use up the attempts; connect
  // then goes on with uid 0 and leaves the credential without a DedeUserID.
  const Row rows[] = {
      {"no credential", Credential(), 0, 0, nullptr, std::nullopt, 0},
      {"SESSDATA only", Credential({.sessdata = "sess"}), 0, FakeLiveSite::kSelfUid, nullptr,
       std::to_string(FakeLiveSite::kSelfUid), 1},
      {"uid look-up fails", Credential({.sessdata = "sess"}), 5, 0, nullptr, std::nullopt, 5},
      {"uid and buvid3 given", Credential({.sessdata = "sess", .buvid3 = "B3-OWN", .dedeuserid = "99"}), 0, 99,
       "B3-OWN", "99", 0},
  };
  std::size_t lookups_before = 0;
  std::size_t verifies_before = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.failing_lookups) server.script(user_info, test::FakeSite::http_500(), row.failing_lookups);
    LiveDanmaku danmaku(kRoom, true, row.credential);
    testing::internal::CaptureStderr();
    const Run result = run(danmaku);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.error, "");
    EXPECT_TRUE(result.drained);

    // Asked for after the connection, so this relies on the process keeping the same buvid3 that
    // the client has just sent.
    const std::string buvid = row.buvid ? row.buvid : run(get_buvid()).first;
    // Compared byte for byte, so the order of the fields counts as well. The room is the resolved
    // id 2200022, not the 22 the client was made with.
    const std::string body = R"({"uid":)" + std::to_string(row.uid) + R"(,"roomid":2200022,"protover":3,)" +
                             R"("platform":"web","type":2,"buvid":")" + buvid + R"(","key":"chat-token"})";
    const auto verifies = chat.received(7);
    // All rows share one fake, whose record keeps growing; only the packet added by this row is of
    // interest.
    ASSERT_EQ(verifies.size(), verifies_before + 1);
    EXPECT_EQ(verifies.back().message, live_packet(1, 7, body));
    verifies_before = verifies.size();
    EXPECT_EQ(danmaku.credential.dedeuserid, row.stored);
    EXPECT_EQ(sent(user_info).size() - lookups_before, row.lookups);
    lookups_before = sent(user_info).size();

    // Shows that the packet was logged at all; without it the two checks below would also pass on
    // an empty log.
    EXPECT_NE(log.find("发送原始数据"), std::string::npos) << log;
    EXPECT_EQ(log.find(FakeLiveSite::kChatToken), std::string::npos) << log;
    EXPECT_EQ(log.find(buvid), std::string::npos) << log;
  }
}

TEST_F(LiveChatTest, ServerMessagesBecomeEventsEachFollowedByAll) {
  FakeLiveChat chat;
  use_hosts({&chat});
  // Field numbers 1, 2 and 9 come back below as uid, uname and fans_medal_info, and 2 and 3 inside
  // the medal as its level and name.
  const std::string word = test::Pb()
                               .varint(1, 9001)
                               .bytes(2, "观众")
                               .message(9, test::Pb().varint(2, 21).bytes(3, "粉丝团"))
                               .str();
  const std::string batch =
      notice({{"cmd", "DANMU_MSG:4:0:2:2:2:0"}, {"info", {1, "弹幕"}}}) +
      notice({{"cmd", "RECALL_DANMU_MSG_V2"}, {"data", {{"target_id", 5}}}}) +
      notice({{"cmd", "room_admin_entrance"}, {"uid", 3}}) +
      notice({{"cmd", "INTERACT_WORD_V2"}, {"data", {{"dmscore", 12}, {"pb", base64(word)}}}}) +
      notice({{"cmd", "INTERACT_WORD_V2"}, {"data", {{"dmscore", 4}, {"pb", base64(kBrokenPb)}}}});
  // The five messages arrive in one compressed packet, which the client has to unpack and split in
  // order. The view count answers the first heartbeat, and as that is the second packet the server
  // then closes.
  chat.set_scripts({{.verify_code = 0, .view = 1234, .pushes = {test::live_brotli_batch(batch)}, .close_after = 2}});

  LiveDanmaku danmaku(kRoom);
  std::vector<Json> admin;
  danmaku.add_event_listener("ROOM_ADMIN_ENTRANCE", [&](const Json& args, const Json&) { admin.push_back(args.at(0)); });
  const Run result = run(danmaku);
  EXPECT_EQ(result.error, "");
  EXPECT_TRUE(result.drained);
  EXPECT_EQ(danmaku.err_reason, "");
  EXPECT_EQ(danmaku.get_status(), LiveDanmaku::STATUS_CLOSED);

  ASSERT_EQ(names(result), (std::vector<std::string>{"VERIFICATION_SUCCESSFUL", "ALL", "DANMU_MSG", "ALL",
                                                     "RECALL_DANMU_MSG", "ALL", "ROOM_ADMIN_ENTRANCE", "ALL",
                                                     "INTERACT_WORD_V2", "ALL", "INTERACT_WORD_V2", "ALL", "VIEW",
                                                     "ALL"}));
  // Events stand at even indexes with their ALL right after them, so index 8 is the readable
  // INTERACT_WORD_V2, 10 the broken one and 12 the VIEW.
  for (std::size_t i = 0; i < result.events.size(); i += 2) {
    EXPECT_EQ(result.events[i].second, result.events[i + 1].second) << "ALL after " << result.events[i].first;
  }
  const auto& verified = result.events[0].second;
  EXPECT_EQ(verified, (Json{{"room_display_id", kRoom},
                            {"room_real_id", FakeLiveSite::kRealRoomId},
                            {"type", "VERIFICATION_SUCCESSFUL"},
                            {"data", nullptr}}));

  const Json& danmu = result.events[2].second;
  // The part from the first colon on is cut from the command, both in the type and in the data:
  // "DANMU_MSG:4:0:2:2:2:0" becomes "DANMU_MSG". The recall message loses its "_V2" in the same
  // way, while INTERACT_WORD_V2 keeps it.
  EXPECT_EQ(danmu["type"], "DANMU_MSG");
  EXPECT_EQ(danmu["data"], (Json{{"cmd", "DANMU_MSG"}, {"info", {1, "弹幕"}}}));
  EXPECT_EQ(result.events[4].second["data"]["cmd"], "RECALL_DANMU_MSG");

  ASSERT_EQ(admin.size(), 1u);
  // The event is dispatched under the upper-case name, but its type keeps the spelling the server
  // sent.
  EXPECT_EQ(admin[0]["type"], "room_admin_entrance");
  EXPECT_EQ(admin[0]["data"]["uid"], 3);

  const Json& good = result.events[8].second["data"]["data"];
  EXPECT_EQ(good["dmscore"], 12);
  EXPECT_EQ(good["pb"], base64(word));
  EXPECT_EQ(good["pb_decode_message"], "success");
  EXPECT_EQ(good["pb_decoded"]["uid"], 9001);
  EXPECT_EQ(good["pb_decoded"]["uname"], "观众");
  EXPECT_EQ(good["pb_decoded"]["fans_medal_info"], (Json{{"medal_level", 21}, {"medal_name", "粉丝团"}}));
  // A payload that cannot be decoded still reaches the listeners, with an empty object and
  // "error", and does not stop the messages after it.
  const Json& bad = result.events[10].second["data"]["data"];
  EXPECT_EQ(bad, (Json{{"dmscore", 4}, {"pb", base64(kBrokenPb)}, {"pb_decoded", Json::object()},
                       {"pb_decode_message", "error"}}));

  EXPECT_EQ(result.events[12].second["data"], 1234);
}

TEST_F(LiveChatTest, HeartbeatsLeaveAtOnceThenThirtySecondsAfterEachReply) {
  test::ScopedEnv scale("MIRAWEN_TIME_SCALE", "0.1");  // one second: 100 ms
  FakeLiveChat chat;
  use_hosts({&chat});
  chat.set_scripts({{.verify_code = 0, .view = 5}});
  LiveDanmaku danmaku(kRoom);
  // The script never closes the connection, so the client has to. Waiting for the second VIEW
  // guarantees that two heartbeats were sent and answered.
  const Run result = run(danmaku, disconnect_on("VIEW", 2));
  EXPECT_EQ(result.error, "");
  EXPECT_TRUE(result.drained);
  EXPECT_EQ(danmaku.err_reason, "");
  EXPECT_EQ(danmaku.get_status(), LiveDanmaku::STATUS_CLOSED);

  const auto packets = chat.received();
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].operation, 7);
  for (const auto* beat : {&packets[1], &packets[2]}) {
    EXPECT_EQ(beat->message, live_packet(1, 2, "[object Object]"));
  }
  // At once: not after the 30 seconds (3000 ms) a late first beat would wait, which leaves a busy
  // machine seconds to send it.
  EXPECT_LT(ms(packets[0].at, packets[1].at), 3000);
  // The wait starts at the reply, which comes after the first beat, so the gap between the beats
  // cannot be shorter than 30 scaled seconds.
  EXPECT_GE(ms(packets[1].at, packets[2].at), 3000);

  const auto web = sent(FakeLiveSite::path("live", "operate.heartbeat_web"));
  ASSERT_EQ(web.size(), 1u);  // the next one is due 60 seconds after the first
  EXPECT_EQ(web[0].param("pf"), "web");
  // The HTTP heartbeat also names the resolved room id rather than the display id.
  EXPECT_EQ(web[0].param("hb"), base64("60|2200022|1|0"));
}

TEST_F(LiveChatTest, SilenceAfterAHeartbeatRaisesTimeoutAndReconnects) {
  test::ScopedEnv scale("MIRAWEN_TIME_SCALE", "0.01");
  FakeLiveChat first;
  FakeLiveChat second;
  use_hosts({&first, &second});
  // Scripts apply to connections in order: the first gets no heartbeat reply, the second does.
  first.set_scripts({{.verify_code = 0, .view = std::nullopt}, {.verify_code = 0, .view = 3}});
  LiveDanmaku danmaku(kRoom);
  const Run result = run(danmaku, disconnect_on("VERIFICATION_SUCCESSFUL", 2));
  EXPECT_EQ(result.error, "");
  EXPECT_TRUE(result.drained);

  auto events = names(result);
  // A VIEW may still arrive before the disconnect takes effect, so the number of events can vary
  // and only the first five are compared.
  ASSERT_GE(events.size(), 5u);
  events.resize(5);
  // TIMEOUT comes from the client itself and, unlike the others, has no ALL after it.
  EXPECT_EQ(events, (std::vector<std::string>{"VERIFICATION_SUCCESSFUL", "ALL", "TIMEOUT",
                                              "VERIFICATION_SUCCESSFUL", "ALL"}));
  EXPECT_EQ(result.events[2].second, Json::object());
  // The same host again, after 30 silent seconds (300 ms).
  const auto shakes = first.handshakes();
  ASSERT_EQ(shakes.size(), 2u);
  EXPECT_TRUE(second.handshakes().empty());
  const auto beats = first.received(2);
  ASSERT_FALSE(beats.empty());
  EXPECT_EQ(beats[0].connection, 0);
  EXPECT_GE(ms(beats[0].at, shakes[1]), 300);
  EXPECT_EQ(danmaku.err_reason, "");
}

TEST_F(LiveChatTest, HostsAreTriedInTurnUntilTheLoopGivesUp) {
  test::ScopedEnv fast("MIRAWEN_TIME_SCALE", "0.001");
  struct Row {
    const char* name;
    int hosts;
    Script script;
    std::vector<std::size_t> handshakes;  // per host
    const char* reason;
    int status;
  };
  const Row rows[] = {
      {"every attempt refused", 3, {.refuse_handshake = true}, {5, 5, 1}, "无法连接服务器", LiveDanmaku::STATUS_ERROR},
      {"the only host falls silent", 1, {.verify_code = 0, .view = std::nullopt}, {1}, "已尝试所有主机但仍无法连接",
       LiveDanmaku::STATUS_CLOSED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::unique_ptr<FakeLiveChat>> chats;
    std::vector<FakeLiveChat*> pointers;
    for (int i = 0; i < row.hosts; ++i) {
      // Held by pointer so that the addresses handed to use_hosts() stay valid while the vector
      // grows.
      chats.push_back(std::make_unique<FakeLiveChat>());
      chats.back()->set_scripts({row.script});
      pointers.push_back(chats.back().get());
    }
    use_hosts(pointers);
    LiveDanmaku danmaku(kRoom);
    const Run result = run(danmaku);
    // Giving up is no exception: connect returns normally, and the outcome is in err_reason and
    // the status.
    EXPECT_EQ(result.error, "");
    EXPECT_TRUE(result.drained);
    EXPECT_EQ(danmaku.err_reason, row.reason);
    EXPECT_EQ(danmaku.get_status(), row.status);
    std::vector<std::size_t> shakes;
    for (const auto* chat : pointers) shakes.push_back(chat->handshakes().size());
    EXPECT_EQ(shakes, row.handshakes);
    for (std::size_t i = 1; i < pointers.size(); ++i) {
      // The last handshake on one host comes before the first on the next, so the hosts were not
      // tried in parallel or in alternation.
      EXPECT_LT(pointers[i - 1]->handshakes().back(), pointers[i]->handshakes().front()) << "host " << i;
    }
  }
}

TEST_F(LiveChatTest, AbnormalClosesWaitLongerEachTime) {
  test::ScopedEnv scale("MIRAWEN_TIME_SCALE", "0.02");  // one second: 20 ms
  FakeLiveChat first;
  FakeLiveChat second;
  use_hosts({&first, &second});
  // break_after counts packets as close_after does, but the connection ends abnormally, which
  // makes the client reconnect instead of finishing.
  const Script broken{.verify_code = 0, .break_after = 1};
  first.set_scripts({broken, broken, broken, {.verify_code = 0, .close_after = 1}});
  LiveDanmaku danmaku(kRoom);
  const Run result = run(danmaku);
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(danmaku.err_reason, "");
  EXPECT_EQ(danmaku.get_status(), LiveDanmaku::STATUS_CLOSED);

  const auto shakes = first.handshakes();
  ASSERT_EQ(shakes.size(), 4u);
  EXPECT_TRUE(second.handshakes().empty());
  // 1, 2 and 4 seconds after the three abnormal closes.
  EXPECT_GE(ms(shakes[0], shakes[1]), 20);
  EXPECT_GE(ms(shakes[1], shakes[2]), 40);
  EXPECT_GE(ms(shakes[2], shakes[3]), 80);
}

TEST_F(LiveChatTest, AMinuteAuthenticatedStartsTheWaitsOver) {
  test::ScopedEnv scale("MIRAWEN_TIME_SCALE", "0.03");
  FakeLiveChat first;
  FakeLiveChat second;
  use_hosts({&first, &second});
  // Connections that break right after the authentication, after about 30 seconds and after 60 to
  // 90 seconds, then one that closes normally. A heartbeat leaves at once and 30 seconds after each
  // reply; the previous connection's heartbeat may add one more before the authentication answer.
  first.set_scripts({{.verify_code = 0, .break_after = 1},
                     {.verify_code = 0, .break_after = 3},
                     {.verify_code = 0, .break_after = 5},
                     {.verify_code = 0, .close_after = 1}});
  LiveDanmaku danmaku(kRoom);
  testing::internal::CaptureStderr();
  const Run result = run(danmaku);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(danmaku.get_status(), LiveDanmaku::STATUS_CLOSED);
  EXPECT_EQ(first.handshakes().size(), 4u);
  std::vector<std::string> waits;
  for (const auto& line : utils::split(log, "\n")) {
    // Cuts off whatever the logger puts before the message, so only the text with the seconds is
    // compared.
    const auto at = line.find("将在 ");
    if (at != std::string::npos && line.find("秒后重新连接") != std::string::npos) waits.push_back(line.substr(at));
  }
  // The second connection lasted less than a minute, so the wait doubles from 1 to 2. The third
  // lasted at least one, so the wait is 1 again and not 4.
  EXPECT_EQ(waits, (std::vector<std::string>{"将在 1 秒后重新连接...", "将在 2 秒后重新连接...", "将在 1 秒后重新连接..."}))
      << log;
}

// The default transport, except that a connection closed from this side reads CLOSING once
// before CLOSED, as a transport does while its close is still under way.
class LingeringCloseClient : public CurlClient {
 public:
  using CurlClient::CurlClient;
  awaitable<void> ws_close(int id) override {
    // Noted before the await, as the receiving side may see CLOSED while the close itself is still
    // suspended.
    closing_.insert(id);
    co_await CurlClient::ws_close(id);
  }
  awaitable<std::pair<std::string, BiliWsMsgType>> ws_recv(int id) override {
    auto message = co_await CurlClient::ws_recv(id);
    // The erase makes this happen once per close from this side: the next receive passes CLOSED
    // through. A close that came from the server is not in the set and is reported unchanged.
    if (message.second == BiliWsMsgType::CLOSED && closing_.erase(id) > 0) {
      co_return std::pair{std::string(), BiliWsMsgType::CLOSING};
    }
    co_return message;
  }

 private:
  // Connections closed from this side whose CLOSING has not been reported yet.
  std::set<int> closing_;
};

// Connects as soon as the connection shows as closing.
awaitable<void> connect_while_closing(LiveDanmaku& chat) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (int i = 0; i < 5000; ++i) {
    // The refusal is thrown from here and ends the polling; spawn() stores its text. Polling every
    // millisecond is needed because the closing state is short and no event announces it.
    if (chat.get_status() == LiveDanmaku::STATUS_CLOSING) co_await chat.connect();
    timer.expires_after(1ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  throw std::runtime_error("the connection never showed as closing");
}

TEST_F(LiveChatTest, ConnectWhileTheConnectionClosesIsRefused) {
  test::ScopedEnv scale("MIRAWEN_TIME_SCALE", "0.01");
  register_client("lingering-close", [](const Json& settings, std::shared_ptr<HttpSession> session) -> std::shared_ptr<BiliAPIClient> {
    ClientSettings base;
    // The fixture turned verification off for the fakes' certificate; a client built without this
    // setting could not connect to them.
    base.verify_ssl = settings.value("verify_ssl", true);
    return std::make_shared<LingeringCloseClient>(base, "", false, std::move(session));
  });
  // Registering the client changes settings of the whole process. A destructor undoes it on every
  // way out of the test, and after the chat client declared below is gone.
  struct Restore {
    ~Restore() { vidkit::detail::reset_request_settings_for_tests(); }
  } restore;
  FakeLiveChat chat;
  use_hosts({&chat});
  // No heartbeat answer: the timeout closes the connection.
  chat.set_scripts({{.verify_code = 0, .view = std::nullopt}});
  LiveDanmaku danmaku(kRoom);
  std::string while_closing;
  const Run result = run(danmaku, [&](LiveDanmaku& client, const std::string& name, const Json&, boost::asio::io_context& io) {
    if (name == "TIMEOUT") spawn(io, connect_while_closing(client), &while_closing);
  });
  EXPECT_EQ(result.error, "");
  EXPECT_TRUE(result.drained);
  EXPECT_EQ(while_closing, "正在关闭连接，不可调用");
}

TEST_F(LiveChatTest, NoHeartbeatOutlivesTheLoop) {
  test::ScopedEnv scale("MIRAWEN_TIME_SCALE", "0.01");
  FakeLiveChat chat;
  use_hosts({&chat});
  // The server closes once it has the first heartbeat; the HTTP heartbeat would be due again in
  // 60 seconds (600 ms).
  chat.set_scripts({{.verify_code = 0, .view = 1, .close_after = 2}});
  LiveDanmaku danmaku(kRoom);
  // Three seconds leave ample room for the beat due at 600 ms: a heartbeat task left behind would
  // send a second request or keep the loop from draining.
  const Run result = run(danmaku, {}, 3s);
  EXPECT_EQ(result.error, "");
  EXPECT_TRUE(result.drained) << "a task outlived connect";
  EXPECT_EQ(danmaku.get_status(), LiveDanmaku::STATUS_CLOSED);
  EXPECT_EQ(sent(FakeLiveSite::path("live", "operate.heartbeat_web")).size(), 1u);
  EXPECT_EQ(chat.received(2).size(), 1u);
}

// A role's event loop may end while the chat is connected and both heartbeats wait: the client
// outlives the loop, and neither it nor its heartbeats may reach into the ended loop.
TEST_F(LiveChatTest, ClientOutlivesItsEndedEventLoopManyTimesInARow) {
  test::ScopedEnv scale("MIRAWEN_TIME_SCALE", "0.01");
  FakeLiveChat chat;
  use_hosts({&chat});
  chat.set_scripts({{.verify_code = 0, .view = 1}});
  for (int round = 0; round < 20; ++round) {
    // Declared outside run(), whose event loop is destroyed on return, so the client is destroyed
    // after the loop in each round.
    LiveDanmaku danmaku(kRoom);
    const Run result = run(danmaku, [](LiveDanmaku&, const std::string& name, const Json&,
                                       boost::asio::io_context& io) {
      // Stopping takes effect only once the current handler returns, so the ALL that belongs to
      // this VIEW is still recorded as the last event.
      if (name == "VIEW") io.stop();
    });
    ASSERT_EQ(result.error, "") << "round " << round;
    ASSERT_EQ(names(result).back(), "ALL") << "round " << round;
    ASSERT_EQ(result.events.at(result.events.size() - 2).first, "VIEW") << "round " << round;
  }
}

TEST_F(LiveChatTest, MisuseIsRefusedWithItsText) {
  FakeLiveChat chat;
  use_hosts({&chat});
  chat.set_scripts({{.verify_code = 0}});
  LiveDanmaku danmaku(kRoom);

  // There is no room object before a connect has resolved the room.
  EXPECT_EQ(danmaku.get_live_room(), nullptr);
  try {
    run(danmaku.disconnect());
    ADD_FAILURE() << "disconnect before connect";
  } catch (const LiveException& e) {
    EXPECT_STREQ(e.what(), "尚未连接服务器");
  }

  std::string while_connecting;
  std::string while_connected;
  const Run result = run(danmaku, [&](LiveDanmaku& chat_client, const std::string& name, const Json&,
                                      boost::asio::io_context& io) {
    if (name != "VERIFICATION_SUCCESSFUL") return;
    // Started ahead of the disconnect, so that the second connect finds the connection still
    // established; the other way round it could meet a different state.
    spawn(io, chat_client.connect(), &while_connected);
    utils::spawn_background(io.get_executor(), chat_client.disconnect(), "test");
  });
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(while_connected, "连接已建立，不可重复调用");
  ASSERT_NE(danmaku.get_live_room(), nullptr);
  EXPECT_EQ(danmaku.get_live_room()->room_display_id, kRoom);

  {
    // run() starts a single connect, so this part drives its own loop to have two begin together.
    // The first takes the connecting state and finishes normally, the second is refused.
    boost::asio::io_context io;
    std::string first;
    const auto id = danmaku.add_event_listener("VERIFICATION_SUCCESSFUL", [&](const Json&, const Json&) {
      utils::spawn_background(io.get_executor(), danmaku.disconnect(), "test");
    });
    spawn(io, danmaku.connect(), &first);
    spawn(io, danmaku.connect(), &while_connecting);
    io.run_for(10s);
    // The listener refers to this block's loop and must not stay on the client after it.
    danmaku.remove_event_listener("VERIFICATION_SUCCESSFUL", id);
    EXPECT_EQ(first, "");
    EXPECT_EQ(while_connecting, "正在建立连接中");
  }

  // A room that cannot be resolved fails connect, which may then be called again.
  LiveDanmaku other(kRoom);
  // Only one answer fails, so the second connect on the same client finds the site working again.
  server.script(FakeLiveSite::path("live", "info.room_play_info"), test::FakeSite::http_500());
  const Run failed = run(other);
  EXPECT_NE(failed.error.find("500"), std::string::npos) << failed.error;
  EXPECT_EQ(other.get_status(), LiveDanmaku::STATUS_ERROR);
  const Run again = run(other, disconnect_on("VERIFICATION_SUCCESSFUL"));
  EXPECT_EQ(again.error, "");
  EXPECT_EQ(names(again).at(0), "VERIFICATION_SUCCESSFUL");
}

}  // namespace
}  // namespace mirawen::vidkit::live
