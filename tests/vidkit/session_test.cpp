/*
 * Checks private messages: sending them, reading notices, decoding events and polling for new
 * messages. Messages are built by one helper, served by a fake site and handed to the poller,
 * which calls the handlers registered with on(). A poller's run() returns once polling has
 * started, so the tests wait on a timer in the same event loop until the expected state is
 * reached, then close it. Several cases count requests to prove that something was not sent.
 */
#include "vidkit/session.hpp"

#include "utils/event_loop_mark.hpp"
#include "vidkit/exceptions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "area_fixture.hpp"
#include "support/area_checks.hpp"
#include "support/fake_site_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace mirawen::vidkit::session_test {
namespace {

using namespace session;
using test::FakeSessionSite;
using test::refusal_of;
using test::text_write_key;

// The other party in the conversations; kSelf is the logged-in account's id.
constexpr std::int64_t kTalker = 100;
constexpr std::int64_t kSelf = FakeSessionSite::kSelf;

// A 1x1 PNG.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00"
    "\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\xda\x63\x64\x60\xf8\x5f\x0f\x00\x02\x87\x01\x80"
    "\xeb\x47\xba\x92\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    67);

// Builds a message as the site lists it. The receiver is whichever party did not send it, so a
// message from kSelf goes to kTalker. Key and time follow from the number: seqno 2 gives key 1002
// and time 1700000002. The content is JSON dumped into a string, so it has to be parsed a second
// time.
Json text_message(std::int64_t seqno, std::int64_t sender, const std::string& text) {
  return {{"sender_uid", sender},
          {"receiver_type", 1},
          {"receiver_id", sender == kSelf ? kTalker : kSelf},
          {"talker_id", kTalker},
          {"msg_seqno", seqno},
          {"msg_type", 1},
          {"msg_key", 1000 + seqno},
          {"timestamp", 1700000000 + seqno},
          {"content", Json{{"content", text}}.dump()}};
}

class SessionTest : public AreaTest {
 protected:
  FakeSessionSite site{server};
};

TEST_F(SessionTest, SendMessageFormsByKind) {
  const Json sent_text = run(send_msg(text_write_key(), logged_in(), kTalker, EventType::TEXT, std::string("你好")));
  auto req = sent(FakeSessionSite::kSendPath).at(0);
  EXPECT_EQ(req.param("msg[content]"), R"({"content":"\u4f60\u597d"})");
  EXPECT_EQ(req.param("msg[msg_type]"), "1");
  EXPECT_EQ(req.param("msg[dev_id]"), "C3221C8E-3BD7-59CB-520E-E9D28212F95A");
  EXPECT_EQ(req.param("w_receiver_id"), std::to_string(kTalker));
  EXPECT_EQ(sent_text.at("msg_key"), 99);
  // The logged-in account brings its own user id, so no request is needed to find the sender.
  EXPECT_EQ(server.count("/x/space/myinfo"), 0u);

  // Without DedeUserID the sender comes from the account's own information.
  run(send_msg(text_write_key(), Credential({.sessdata = "s", .bili_jct = "jct"}), kTalker, EventType::WITHDRAW,
               std::string("1001")));
  EXPECT_EQ(server.count("/x/space/myinfo"), 1u);
  // A withdrawal sends the key of the message as it is, not wrapped in a JSON object. Index 1 is
  // the second send of this case, and the picture below is the third.
  EXPECT_EQ(sent(FakeSessionSite::kSendPath).at(1).param("msg[content]"), "1001");

  // A local picture is uploaded first and its site address sent.
  run(send_msg(text_write_key(), logged_in(), kTalker, EventType::PICTURE, Picture::from_content(kPng, "png")));
  EXPECT_EQ(server.count("/x/dynamic/feed/draw/upload_bfs"), 1u);
  const Json picture = Json::parse(sent(FakeSessionSite::kSendPath).at(2).param("msg[content]"));
  EXPECT_EQ(picture.at("url"), "https://i0.hdslb.com/bfs/new_dyn/sent.png");
  EXPECT_EQ(picture.at("original"), 1);
  // The picture itself is 1 pixel wide, so a width of 2 shows that the figure comes from the
  // upload's reply.
  EXPECT_EQ(picture.at("width"), 2);
  EXPECT_EQ(sent(FakeSessionSite::kSendPath).at(2).param("msg[msg_type]"), "2");

  // The account has no user id, so looking up the sender would cost a request. The empty list at
  // the end shows that the refusals come before even that.
  server.clear_requests();
  const Credential no_uid({.sessdata = "s", .bili_jct = "jct"});
  EXPECT_EQ(refusal_of([&] { run(send_msg(text_write_key(), no_uid, kTalker, EventType::NOTICE, std::string("x"))); }),
            "ApiException: 信息类型不支持。");
  // A picture message needs a Picture; text in its place is refused.
  EXPECT_EQ(refusal_of([&] { run(send_msg(text_write_key(), no_uid, kTalker, EventType::PICTURE, std::string("x"))); }),
            "ApiException: TypeError");
  const Credential no_jct({.sessdata = "s"});
  EXPECT_EQ(refusal_of([&] { run(send_msg(text_write_key(), no_jct, kTalker, EventType::TEXT, std::string("x"))); }),
            "no bili_jct");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SessionTest, NoticeFeedsSendOnlyTheirPagingGiven) {
  run(get_at(logged_in(), 5));
  // When a last id is given as well, here 9, it takes the place of the 5 in the id field.
  run(get_at(logged_in(), 5, 1700, 9));
  run(get_replies(logged_in()));
  auto at = sent("/x/msgfeed/at");
  EXPECT_EQ(at.at(0).param("id"), "5");
  EXPECT_FALSE(at.at(0).query.contains("at_time"));
  EXPECT_EQ(at.at(1).param("id"), "9");
  EXPECT_EQ(at.at(1).param("at_time"), "1700");
  auto replies = sent("/x/msgfeed/reply").at(0);
  EXPECT_FALSE(replies.query.contains("id"));
  EXPECT_FALSE(replies.query.contains("reply_time"));
}

TEST_F(SessionTest, EventDecodingAndTextForm) {
  // The event takes the account's id to tell direction: a message from the talker reads as
  // received, one from kSelf as sent, and both name the talker, 100.
  const Event text(text_message(2, kTalker, "早"), kSelf);
  EXPECT_EQ(text.data().at("content"), "早");
  EXPECT_EQ(text.str(), "收到 100 信息 早(1700000002)");
  EXPECT_EQ(Event(text_message(3, kSelf, "嗯"), kSelf).str(), "发送 100 信息 嗯(1700000003)");

  // A notice has a title and a text, which are joined with a space into one content.
  Json notice = text_message(4, 0, "");
  notice["msg_type"] = 10;
  notice["content"] = R"({"title":"通知","text":"内容"})";
  EXPECT_EQ(Event(notice, kSelf).data().at("content"), "通知 内容");
  Json video = notice;
  // For this kind the content stays an object, and the id of 2 is found under aid.
  video["msg_type"] = 7;
  video["content"] = R"({"bvid":"BV1xx411c7mD","id":2})";
  EXPECT_EQ(Event(video, kSelf).data().at("content").at("aid"), 2);
  Json broken = notice;
  broken["content"] = "not json";
  // Content that cannot be parsed fails the construction; which exception it is does not matter
  // here.
  EXPECT_ANY_THROW(Event(broken, kSelf));
  Json no_type = notice;
  no_type.erase("msg_type");
  EXPECT_EQ(Event(no_type, kSelf).data(), no_type);  // logged, kept as it came
}

TEST_F(SessionTest, OnePollDispatchesOldestFirstAndSkipsTheAccountsOwn) {
  // The listing stands at number 1, so the fetch begins there and message 1 is not dispatched.
  // Message 3 is the account's own and is skipped, which leaves 2 and 4 in that order.
  site.add_session(kTalker, {text_message(1, kTalker, "旧"), text_message(2, kTalker, "一"),
                             text_message(3, kSelf, "我说的"), text_message(4, kTalker, "二")});
  site.set_listed_seqno(kTalker, 1);
  Session poller(logged_in());
  std::vector<std::string> texts;
  poller.on(EventType::TEXT, [&](const Json& args, const Json&) { texts.push_back(args.at(0).at("content")); });

  // A coroutine made from a lambda uses the lambda's captures while it runs, so the lambda is kept
  // in a variable that outlives the run.
  auto task = [&]() -> awaitable<void> {
    co_await poller.run();
    EXPECT_EQ(poller.get_status(), Session::POLLING);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // Waits at most 500 times 10 ms, about 5 seconds, and ends as soon as both texts are in.
    // Awaiting the timer lets the poller work on the same loop; a blocking sleep would hold it up.
    for (int i = 0; i < 500 && texts.size() < 2; ++i) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    poller.close();
  };
  run(task());
  EXPECT_EQ(texts, (std::vector<std::string>{"一", "二"}));
  EXPECT_EQ(poller.get_status(), Session::CLOSING);
  auto fetch = sent("/svr_sync/v1/svr_sync/fetch_session_msgs").at(0);
  EXPECT_EQ(fetch.param("begin_seqno"), "1");
  EXPECT_EQ(fetch.param("talker_id"), std::to_string(kTalker));
}

TEST_F(SessionTest, PollWithoutSessionListChangesNothing) {
  site.add_session(kTalker, {text_message(1, kTalker, "一")});
  // The talker has a message waiting, so the missing session list is what keeps it from being
  // dispatched.
  site.set_new_sessions(false);
  Session poller(logged_in());
  int dispatched = 0;
  poller.on(EventType::TEXT, [&](const Json&, const Json&) { ++dispatched; });
  auto task = [&]() -> awaitable<void> {
    co_await poller.run();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // Waits for the first poll to reach the server, since checking earlier would prove nothing.
    for (int i = 0; i < 500 && server.count("/session_svr/v1/session_svr/new_sessions") == 0; ++i) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // Another 50 ms, so that a mistaken fetch or dispatch after the poll has time to show.
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(boost::asio::use_awaitable);
    poller.close();
  };
  run(task());
  EXPECT_EQ(dispatched, 0);
  EXPECT_EQ(server.count("/svr_sync/v1/svr_sync/fetch_session_msgs"), 0u);
}

// A role's event loop may end under a running poller: the handle outlives the loop, and neither it
// nor what the poller left behind may reach into the ended loop, whether the loop ended as the
// poller started, with a poll in flight or between polls.
TEST_F(SessionTest, PollerOutlivesItsEndedEventLoopManyTimesInARow) {
  test::ScopedEnv scale("MIRAWEN_TIME_SCALE", "0.01");  // a poll every 60 ms
  site.add_session(kTalker, {text_message(1, kTalker, "一")});
  constexpr int kRounds = 30;
  int dispatched_rounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Declared outside the inner block, so it is destroyed after the event loop.
    Session poller(logged_in());
    int dispatched = 0;
    poller.on(EventType::TEXT, [&](const Json&, const Json&) { ++dispatched; });
    {
      boost::asio::io_context io;
      const utils::EventLoopThreadMark mark;
      const auto polls = [&] { return server.count("/session_svr/v1/session_svr/new_sessions"); };
      // The server's count runs on through the rounds, so a new poll is recognised by comparing
      // with the count at the start.
      const std::size_t polls_before = polls();
      auto task = [&]() -> awaitable<void> {
        co_await poller.run();
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        // The round number picks the moment of stopping: right after run(), once a poll has
        // reached the server, or once a message was dispatched. Each comes up in 10 of the 30
        // rounds. The wait is at most 500 times 2 ms, about a second.
        for (int i = 0; i < 500; ++i) {
          if (round % 3 == 0) break;
          if (round % 3 == 1 && polls() > polls_before) break;
          if (round % 3 == 2 && dispatched > 0) break;
          timer.expires_after(std::chrono::milliseconds(2));
          co_await timer.async_wait(boost::asio::use_awaitable);
        }
        // Leaves pending work unfinished; it is destroyed with the loop at the end of the block.
        io.stop();
      };
      std::exception_ptr failure;
      boost::asio::co_spawn(io, task(), [&](std::exception_ptr e) { failure = e; });
      // The limit keeps a stuck round from hanging the test. If time runs out the loop does not
      // count as stopped, and the next check fails.
      io.run_for(std::chrono::seconds(10));
      ASSERT_TRUE(io.stopped()) << "round " << round;
      ASSERT_FALSE(failure) << "round " << round;
    }
    // Ending the loop does not change the status. Only the close() that follows does, and it has
    // to work without the loop.
    EXPECT_EQ(poller.get_status(), Session::POLLING) << "round " << round;
    poller.close();
    if (dispatched > 0) ++dispatched_rounds;
  }
  // The 10 rounds that wait for a message should all have dispatched one. Others may do so by
  // chance, so this is a lower limit. It also catches rounds whose wait simply ran out.
  EXPECT_GE(dispatched_rounds, kRounds / 3);
}

TEST_F(SessionTest, ReplyNeverAnswersTheAccountItself) {
  Session poller(logged_in());
  // The event's sender is the account, so the reply ends without a request and without an error.
  run(poller.reply(text_write_key(), Event(text_message(5, kSelf, "x"), kSelf), std::string("hi")));
  EXPECT_EQ(server.count(FakeSessionSite::kSendPath), 0u);
  run(poller.reply(text_write_key(), Event(text_message(6, kTalker, "x"), kSelf), std::string("hi")));
  // The answer goes to the sender of the event, the talker, and is the first message sent in this
  // case.
  EXPECT_EQ(sent(FakeSessionSite::kSendPath).at(0).param("msg[receiver_id]"), std::to_string(kTalker));
}

}  // namespace
}  // namespace mirawen::vidkit::session_test
