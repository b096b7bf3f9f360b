/*
 * Drives the HTTP and WebSocket clients against a fake site and checks both ends: what the site
 * recorded and what the client returned or threw. The fixture maps real host names to the fake
 * site, so requests carry ordinary URLs, and send() runs one request coroutine to its end. The
 * curl client carries the bulk of the tests; the other two appear where back ends differ, as in
 * upload names. EventLog replaces the process-wide event sink for the length of a test and has to
 * put the old one back.
 */
#include "vidkit/clients/async_h2_client.hpp"
#include "vidkit/clients/async_ws_client.hpp"
#include "vidkit/clients/curl_client.hpp"
#include "vidkit/clients/http_engine.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/utils/request_log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_site.hpp"
#include "support/release_gate.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"
#include "utils/async.hpp"
#include "utils/clock.hpp"

#include <boost/asio/detached.hpp>

#include <functional>
#include <thread>
#include <mutex>

namespace mirawen::vidkit {
namespace {

using test::FakeSite;
using test::run_coroutine;

// Every event the transports report, in order. The sink it replaces (the request log's) comes back
// with its end, so later tests of the process still see the transports' reports.
class EventLog {
 public:
  // The request log installs its sink when first used: made first, so that its sink is the one kept.
  EventLog() : previous_((request_log(), transport_event_sink())) {
    // The sink holds a pointer to this object, so the log must not move or go away while the sink
    // is installed.
    set_transport_event_sink([this](const std::string& event, const std::string& description, const Json& data) {
      std::lock_guard lock(mu_);
      events_.push_back({event, description, data});
    });
  }
  // Runs before the members are destroyed, so the sink is swapped out while mu_ and events_ still
  // exist. If there was no sink before, an empty function is installed.
  ~EventLog() { set_transport_event_sink(previous_ ? *previous_ : TransportEventSink()); }
  struct Event {
    std::string name;
    std::string description;
    Json data;
  };
  // Hands out copies made under the lock, so a test can index the result while further events are
  // being added.
  std::vector<Event> named(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

 private:
  // Shared ownership keeps the replaced sink alive while another one is installed.
  std::shared_ptr<const TransportEventSink> previous_;
  // Mutable because named() is const and still has to lock.
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

class Transport : public ::testing::Test {
 protected:
  // Names two further hosts to map: the download test fetches from the first, and the WebSocket
  // test connects to the second.
  Transport() : hosts_(site_.map_hosts({"upos-sz-mirrorali.bilivideo.com"}, {"broadcastlv.chat.bilibili.com"})) {}

  // Returns a fresh copy that a test may change before building its client, as with timeout and
  // verify_ssl. Verification stays at its default here, and the certificate test counts on that
  // default being on.
  static ClientSettings settings() {
    ClientSettings s;
    s.timeout = 30.0;
    s.trust_env = false;
    return s;
  }

  // Takes the request by value, so a test can send the same one again or derive the next from it.
  // The base class reference lets one helper serve each back end.
  BiliAPIResponse send(BiliAPIClient& client, BiliRequest request) {
    return run_coroutine(client.request(std::move(request)));
  }

  // Declared before hosts_, whose initialiser calls it; in reverse order, the mapping is undone
  // before the site stops.
  FakeSite site_;
  std::unique_ptr<test::ScopedEnv> hosts_;
};

TEST_F(Transport, GetSendsQueryHeadersAndCookiesAndReadsTheReply) {
  site_.route("GET", "/x/web-interface/nav", [](const httplib::Request&, httplib::Response& res) {
    // The attributes after the first semicolon must not end up in the cookie's value, which is
    // expected to be plain abc.
    res.set_header("Set-Cookie", "bili_ticket=abc; Path=/; HttpOnly");
    // Sent twice with different values: the reply keeps one value per name, under a lower-case
    // key, and the later one wins.
    res.set_header("X-Repeat", "one");
    res.set_header("X-Repeat", "two");
    res.set_content(FakeSite::envelope(0, "0", {{"isLogin", true}}), "application/json");
  });
  CurlClient client(settings());
  BiliRequest r;
  r.url = "https://api.bilibili.com/x/web-interface/nav";
  // Holds a plus, a space and non-ASCII text. The plus must go out as %2B, since a bare + in a
  // query can be read back as a space; the space goes out as %20.
  r.params = {{"keyword", "C++ 教程"}, {"pn", "2"}};
  r.headers = {{"User-Agent", "Mozilla/5.0 test"}, {"Referer", "https://www.bilibili.com"}};
  r.cookies = {{"SESSDATA", "sess-1"}, {"buvid3", "b3"}};
  BiliAPIResponse reply = send(client, r);

  EXPECT_EQ(reply.code, 200);
  EXPECT_EQ(reply.json()["data"]["isLogin"], true);
  EXPECT_EQ(reply.headers.at("x-repeat"), "two");
  EXPECT_EQ(reply.cookies.at("bili_ticket"), "abc");
  // The reply's url includes the encoded parameters, not just the address that was passed in.
  EXPECT_EQ(reply.url, "https://api.bilibili.com/x/web-interface/nav?keyword=C%2B%2B%20%E6%95%99%E7%A8%8B&pn=2");
  auto sent = site_.requests_to("/x/web-interface/nav").at(0);
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.param("keyword"), "C++ 教程");
  EXPECT_EQ(sent.param("pn"), "2");
  EXPECT_EQ(sent.header("User-Agent"), "Mozilla/5.0 test");
  EXPECT_EQ(sent.header("Referer"), "https://www.bilibili.com");
  EXPECT_EQ(sent.cookies.at("SESSDATA"), "sess-1");
  EXPECT_EQ(sent.cookies.at("buvid3"), "b3");
}

TEST_F(Transport, PostsFormJsonAndMultipartBodies) {
  std::vector<httplib::MultipartFormData> parts;
  // The handler does not run in the test's own flow, hence the lock; parts is read below once the
  // last upload has been answered.
  std::mutex mu;
  site_.route("POST", "/x/echo", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    for (const auto& [name, part] : req.files) parts.push_back(part);
    res.set_content(FakeSite::envelope(0, "0", nullptr), "application/json");
  });
  test::TempDir dir;
  // The directory name has a dot as well, so taking the extension from the first dot of the path
  // would give the wrong name.
  test::write_file(dir / "v1.0" / "cover.png", "PNG");
  test::write_file(dir / "shot.jpg", "JPG");
  CurlClient client(settings());

  BiliRequest form;
  form.method = "POST";
  form.url = "https://api.bilibili.com/x/echo";
  // Name and value pairs become a URL-encoded body, and the client sets the matching Content-Type
  // itself.
  form.data = StringPairs{{"csrf", "jct"}, {"message", "你好 & 再见"}};
  send(client, form);

  BiliRequest json = form;
  json.data = std::string("{\"a\": \"\\u4f60\"}");
  json.headers = {{"Content-Type", "application/json"}};
  send(client, json);

  // Keeps the form's pairs, so csrf and message travel as parts beside the two files.
  BiliRequest upload = form;
  upload.files = {{"cover", {(dir / "v1.0" / "cover.png").string(), "image/png"}},
                  {"shot", {(dir / "shot.jpg").string(), "image/jpeg"}}};
  send(client, upload);

  auto sent = site_.requests_to("/x/echo");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[0].param("message"), "你好 & 再见");
  EXPECT_EQ(sent[1].body, "{\"a\": \"\\u4f60\"}");
  EXPECT_EQ(sent[1].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[2].param("csrf"), "jct");
  EXPECT_EQ(sent[2].files.at("cover"), "PNG");
  EXPECT_EQ(sent[2].files.at("shot"), "JPG");
  std::map<std::string, std::pair<std::string, std::string>> named;
  for (const auto& p : parts) {
    // Plain fields arrive as parts too, but without a file name, and are left out here.
    if (!p.filename.empty()) named[p.name] = {p.filename, p.content_type};
  }
  // The curl client does not send the file's own name but its position and extension: cover.png
  // comes first and becomes 1.png, shot.jpg becomes 2.jpg.
  EXPECT_EQ(named["cover"], std::make_pair(std::string("1.png"), std::string("image/png")));
  EXPECT_EQ(named["shot"], std::make_pair(std::string("2.jpg"), std::string("image/jpeg")));

  // A raw string body and files cannot share one request; the client throws instead of dropping
  // either.
  BiliRequest mixed = json;
  mixed.files = upload.files;
  EXPECT_THROW(send(client, mixed), std::invalid_argument);
}

// Counterpart to the numbered names of the curl client: these two back ends send the last
// component of the path. They differ in the content type, which AsyncWsClient takes from the
// request and AsyncH2Client does not.
TEST_F(Transport, UploadFileNamesFollowTheBackEnd) {
  std::vector<httplib::MultipartFormData> parts;
  site_.route("POST", "/x/upload", [&](const httplib::Request& req, httplib::Response& res) {
    for (const auto& [name, part] : req.files) parts.push_back(part);
    res.set_content("{}", "application/json");
  });
  test::TempDir dir;
  test::write_file(dir / "a.b" / "pic.webp", "W");
  BiliRequest r;
  r.method = "POST";
  r.url = "https://member.bilibili.com/x/upload";
  // The type is deliberately one that no guess from .webp would produce, so it shows which source
  // was used.
  r.files = {{"file", {(dir / "a.b" / "pic.webp").string(), "image/x-custom"}}};
  AsyncWsClient ws(settings());
  AsyncH2Client h2(settings());
  // The order matters: parts[0] belongs to the first client and parts[1] to the second.
  send(ws, r);
  send(h2, r);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].filename, "pic.webp");
  EXPECT_EQ(parts[0].content_type, "image/x-custom");
  EXPECT_EQ(parts[1].filename, "pic.webp");
  EXPECT_NE(parts[1].content_type, "image/x-custom");  // guessed from the name instead
}

// Three ways to the same page: straight to a foreign host, from the site to a foreign host by
// redirect, and from one site host to another. The cookies may arrive in the last case alone.
TEST_F(Transport, SiteCookiesNeverLeaveForAnotherHost) {
  const std::string foreign = site_.base_url() + "/landing";  // 127.0.0.1 is not a site host
  site_.redirect("/to-foreign", foreign);
  site_.redirect("/to-site", "https://www.bilibili.com/landing");
  site_.route("GET", "/landing", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("landed", "text/plain");
  });
  CurlClient client(settings());
  auto with_cookies = [](std::string url) {
    BiliRequest r;
    r.url = std::move(url);
    r.cookies = {{"SESSDATA", "secret"}, {"bili_jct", "jct"}};
    return r;
  };
  BiliAPIResponse direct = send(client, with_cookies(foreign));
  BiliAPIResponse via_redirect = send(client, with_cookies("https://api.bilibili.com/to-foreign"));
  BiliAPIResponse site_redirect = send(client, with_cookies("https://api.bilibili.com/to-site"));
  EXPECT_EQ(direct.raw, "landed");
  EXPECT_EQ(via_redirect.raw, "landed");
  // The reply reports the address it ended at, not the one requested.
  EXPECT_EQ(via_redirect.url, foreign);
  EXPECT_EQ(site_redirect.url, "https://www.bilibili.com/landing");

  // Recorded in the order of the three sends above.
  auto landed = site_.requests_to("/landing");
  ASSERT_EQ(landed.size(), 3u);
  EXPECT_TRUE(landed[0].cookies.empty());
  EXPECT_TRUE(landed[1].cookies.empty());
  EXPECT_EQ(landed[2].cookies.at("SESSDATA"), "secret");
  // The first hop did carry the cookies, so their absence from landed[1] comes from the redirect
  // and not from a request that never had them.
  EXPECT_EQ(site_.requests_to("/to-foreign").at(0).cookies.at("SESSDATA"), "secret");
}

TEST_F(Transport, RedirectsFollowedOrReturnedAsReplies) {
  site_.redirect("/abc", "https://www.bilibili.com/video/BV1xx411c7mD?p=1", 302);
  site_.route("GET", "/video/BV1xx411c7mD", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>video</html>", "text/html");
  });
  site_.route("POST", "/form-then-see-other", [](const httplib::Request&, httplib::Response& res) {
    res.status = 303;
    // A relative address, to be resolved against the host the POST went to.
    res.set_header("Location", "/video/BV1xx411c7mD");
  });
  CurlClient client(settings());
  BiliRequest head;
  head.method = "HEAD";
  head.url = "https://b23.tv/abc";
  BiliAPIResponse followed = send(client, head);
  EXPECT_EQ(followed.code, 200);
  EXPECT_EQ(followed.url, "https://www.bilibili.com/video/BV1xx411c7mD?p=1");

  // The same request without following: the 302 itself becomes the reply, and its target can be
  // read from the location header.
  head.allow_redirects = false;
  BiliAPIResponse kept = send(client, head);
  EXPECT_EQ(kept.code, 302);
  EXPECT_EQ(kept.headers.at("location"), "https://www.bilibili.com/video/BV1xx411c7mD?p=1");

  BiliRequest post;
  post.method = "POST";
  post.url = "https://api.bilibili.com/form-then-see-other";
  post.data = StringPairs{{"a", "1"}};
  // A 303 asks for the target to be fetched with GET, so the POST is not repeated there.
  BiliAPIResponse seen = send(client, post);
  EXPECT_EQ(seen.raw, "<html>video</html>");
  // Takes the last request because the HEAD above reached the same page earlier.
  EXPECT_EQ(site_.requests_to("/video/BV1xx411c7mD").back().method, "GET");
}

// A status such as 412, 500 or 404 comes back as a reply with its code and body, and judging it is
// left to the caller. Exceptions are for exchanges that yield no reply, as the next test shows.
TEST_F(Transport, HttpErrorStatusesAreRepliesNotErrors) {
  for (const char* path : {"/x/a", "/x/b", "/x/c", "/x/d"}) site_.json_route("GET", path, {{"ok", true}});
  // The scripted answers take the place of the successful ones just routed.
  site_.script("/x/a", FakeSite::http_412());
  site_.script("/x/b", FakeSite::http_500());
  site_.script("/x/c", FakeSite::empty_body());
  site_.script("/x/d", FakeSite::rate_limited());
  CurlClient client(settings());
  auto get = [&](const std::string& path) {
    BiliRequest r;
    r.url = "https://api.bilibili.com" + path;
    return send(client, r);
  };
  BiliAPIResponse blocked = get("/x/a");
  EXPECT_EQ(blocked.code, 412);
  EXPECT_NE(blocked.utf8_text().find("风控"), std::string::npos);
  EXPECT_EQ(get("/x/b").code, 500);
  // An empty body is no failure either: the reply has code 200 and a length of 0.
  BiliAPIResponse empty = get("/x/c");
  EXPECT_EQ(empty.code, 200);
  EXPECT_EQ(empty.headers.at("content-length"), "0");
  // The limit shows as a code within the JSON, which the transport hands on without acting on it.
  BiliAPIResponse limited = get("/x/d");
  EXPECT_EQ(limited.json()["code"], -799);
  EXPECT_EQ(get("/x/nothing-here").code, 404);
}

TEST_F(Transport, FailureKindsRaiseTheirErrors) {
  test::ReleaseGate late;  // goes before the site, so its stop does not wait for the handler
  // The handler blocks until the gate opens, so no reply can arrive before the client's 0.2
  // seconds are over.
  site_.route("GET", "/x/slow", [wait = late.waiter()](const httplib::Request&, httplib::Response& res) {
    wait();
    res.set_content("", "application/json");
  });
  ClientSettings quick = settings();
  quick.timeout = 0.2;
  CurlClient client(quick);
  AsyncH2Client h2(settings());
  BiliAPIResponse bad_utf8;
  bad_utf8.raw = "\xff\xfe";
  BiliAPIResponse not_json;
  not_json.raw = "<html>";
  // Starting a server and letting it go out of scope yields a port number on which nothing listens
  // any more, so connecting to it is refused.
  int closed_port = 0;
  {
    test::FakeServer s;
    closed_port = s.port();
  }
  // Runs fn and passes the exception to a predicate, so one helper can check a type as well as an
  // error code. A call that raises nothing is reported as a failure under its name.
  auto expect_error = [](const char* name, const std::function<void()>& fn, const std::function<bool(std::exception&)>& is) {
    try {
      fn();
      ADD_FAILURE() << name << ": nothing raised";
    } catch (std::exception& e) {
      EXPECT_TRUE(is(e)) << name << ": " << e.what();
    }
  };
  auto curl_code = [](int code) {
    return [code](std::exception& e) {
      auto* h = dynamic_cast<HttpError*>(&e);
      return h && h->curl_code() == code;
    };
  };
  // The pointer argument is null and never read; it is there so that E can be deduced, which
  // spares the awkward syntax for naming a lambda's template argument.
  auto of_type = []<typename E>(E*) { return [](std::exception& e) { return dynamic_cast<E*>(&e) != nullptr; }; };
  BiliRequest refused;
  refused.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  BiliRequest slow;
  slow.url = "https://api.bilibili.com/x/slow";
  // 7 and 28 are libcurl's own codes for a failed connection and an expired time limit.
  expect_error("connection refused", [&] { send(client, refused); }, curl_code(7));
  expect_error("time-out", [&] { send(client, slow); }, curl_code(28));
  expect_error("invalid UTF-8", [&] { bad_utf8.utf8_text(); }, of_type((std::invalid_argument*)nullptr));
  expect_error("not JSON", [&] { not_json.json(); }, of_type((nlohmann::json::parse_error*)nullptr));
  expect_error("no WebSocket on async_h2", [&] { run_coroutine(h2.ws_create(site_.websocket().url(), {}, {})); },
               of_type((ApiException*)nullptr));
  // The numbers 42 and 7 were never handed out by this client, so the lookup itself fails.
  expect_error("unknown download", [&] { run_coroutine(client.download_chunk(42)); }, of_type((std::out_of_range*)nullptr));
  expect_error("unknown WebSocket", [&] { run_coroutine(client.ws_recv(7)); }, of_type((std::out_of_range*)nullptr));
  expect_error("WebSocket refused", [&] { run_coroutine(client.ws_create("ws://127.0.0.1:" + std::to_string(closed_port) + "/sub", {}, {})); },
               of_type((WebSocketError*)nullptr));
  // Thrown by the constructor, before there is a client to send anything.
  expect_error("impersonation", [&] { CurlClient(settings(), "chrome"); }, of_type((ArgsException*)nullptr));
  // The refusal by async_h2 comes before it connects: the site's WebSocket address was given to
  // it, yet no handshake arrived.
  EXPECT_TRUE(site_.websocket().handshakes().empty());
}

TEST_F(Transport, DownloadsStreamPiecesUntilTheEnd) {
  std::string payload(300 * 1024, '\0');
  // The factor 7 is odd, so the pattern runs through all 256 byte values, zero included. Treating
  // a piece as a C string would cut it short.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  site_.bytes_route("/media/v.m4s", payload);
  site_.bytes_route("/media/chunked.m4s", payload, "video/mp4", true);
  site_.redirect("/media/moved.m4s", "https://upos-sz-mirrorali.bilivideo.com/media/v.m4s");
  struct Case {
    const char* name;
    std::shared_ptr<BiliAPIClient> client;
    const char* url;
    // 0 stands for a length not known in advance, as with the chunked answer.
    std::uint64_t length;
    // 0 means the piece size is not checked. With 4096 the 307200 bytes take at least 75 pieces,
    // so the loop really has to put them together.
    std::size_t max_piece;
  };
  const Case cases[] = {
      {"curl", std::make_shared<CurlClient>(settings()), "https://upos-sz-mirrorali.bilivideo.com/media/v.m4s",
       payload.size(), 0},
      {"curl redirected", std::make_shared<CurlClient>(settings()), "https://api.bilibili.com/media/moved.m4s",
       payload.size(), 0},
      {"async_ws chunked", std::make_shared<AsyncWsClient>(settings()), "https://api.bilibili.com/media/chunked.m4s", 0,
       4096},
  };
  for (const auto& c : cases) {
    auto read_all = [&]() -> awaitable<std::string> {
      int id = co_await c.client->download_create(c.url, {{"Referer", "https://www.bilibili.com"}});
      EXPECT_EQ(c.client->download_content_length(id), c.length) << c.name;
      std::string got;
      for (;;) {
        std::string piece;
        // The end is signalled by EndOfStream and not by an empty piece. The handler does nothing
        // but leave the loop, because co_await is not allowed inside a catch block; the closing
        // follows after it.
        try {
          piece = co_await c.client->download_chunk(id);
        } catch (const EndOfStream&) {
          break;
        }
        if (c.max_piece) EXPECT_LE(piece.size(), c.max_piece) << c.name;
        got += piece;
      }
      co_await c.client->download_close(id);
      // Closing gives up the id, so asking about it again is an error.
      EXPECT_THROW(c.client->download_content_length(id), std::out_of_range) << c.name;
      co_return got;
    };
    // Compared inside EXPECT_TRUE so that a mismatch does not print 300 KiB of binary data.
    EXPECT_TRUE(run_coroutine(read_all()) == payload) << c.name;
  }
  EXPECT_EQ(site_.requests_to("/media/v.m4s").at(0).header("Referer"), "https://www.bilibili.com");
}

TEST_F(Transport, WebSocketConnectSendReceiveAndClose) {
  EventLog log;
  // Greets once and sends back what it receives. The zeros leave out closing and dropping, so the
  // connection ends when the client closes it.
  site_.websocket().set_behaviour({.greeting = {"hello"}, .echo = true, .close_after = 0, .drop_after = 0});
  auto session = [&]() -> awaitable<void> {
    CurlClient client(settings());  // its connections live on this coroutine's loop
    // The parameters are added to the address: the site sees the target /sub?room=7.
    int id = co_await client.ws_create("wss://broadcastlv.chat.bilibili.com:443/sub", {{"room", "7"}},
                                       {{"User-Agent", "Mozilla/5.0 test"}, {"Origin", "https://live.bilibili.com"}});
    auto greeting = co_await client.ws_recv(id);
    EXPECT_EQ(greeting, std::make_pair(std::string("hello"), BiliWsMsgType::BINARY));
    // The length is given because the text starts with a NUL, at which the constructor for C
    // strings would stop. Two control bytes and six letters make 8.
    co_await client.ws_send(id, std::string("\x00\x01packet", 8));
    auto echo = co_await client.ws_recv(id);
    EXPECT_EQ(echo, std::make_pair(std::string("\x00\x01packet", 8), BiliWsMsgType::BINARY));

    // A receive waiting when another task closes the connection comes back instead of hanging.
    std::optional<std::pair<std::string, BiliWsMsgType>> ended;
    // Runs beside this coroutine and writes to ended in its frame. The loop after the close waits
    // for that write, so the frame is not left while the receive is still pending.
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [&]() -> awaitable<void> { ended = co_await client.ws_recv(id); }, boost::asio::detached);
    // Gives the spawned receive time to start waiting; a close that came first would not test the
    // wake-up.
    co_await utils::async_sleep(0.05);
    co_await client.ws_close(id);
    while (!ended) co_await utils::async_sleep(0.01);
    EXPECT_TRUE(ended->second == BiliWsMsgType::CLOSING || ended->second == BiliWsMsgType::CLOSED);
    // After the close, sending and closing again do nothing and a receive reports CLOSED at once;
    // none of them throws.
    co_await client.ws_send(id, "ignored");
    co_await client.ws_close(id);
    EXPECT_EQ((co_await client.ws_recv(id)).second, BiliWsMsgType::CLOSED);
  };
  run_coroutine(session());

  auto shake = site_.websocket().handshakes().at(0);
  EXPECT_EQ(shake.target, "/sub?room=7");
  EXPECT_EQ(shake.headers.at("user-agent"), "Mozilla/5.0 test");
  EXPECT_EQ(shake.headers.at("origin"), "https://live.bilibili.com");
  // The site received one message, so the text sent after the close never got there.
  EXPECT_EQ(site_.websocket().received(), std::vector<std::string>{std::string("\x00\x01packet", 8)});
  EXPECT_EQ(log.named("WS_CREATE").size(), 1u);
  EXPECT_EQ(log.named("WS_SEND").size(), 1u);  // nothing reported after the close
  EXPECT_EQ(log.named("WS_CLOSE").size(), 1u);
  // The first receive is the greeting, whose binary kind is reported as flag 2.
  EXPECT_EQ(log.named("WS_RECV").at(0).data["flags"], 2);
}

TEST_F(Transport, WebSocketPeerCloseAndDisappearance) {
  auto exchange = [&](test::FakeWebSocketServer::Behaviour behaviour) {
    site_.websocket().set_behaviour(behaviour);
    // The lambda is a temporary whose captures the coroutine uses. It lives to the end of this
    // full expression, and run_coroutine has finished by then.
    return run_coroutine([&]() -> awaitable<std::vector<BiliWsMsgType>> {
      CurlClient client(settings());
      int id = co_await client.ws_create(site_.websocket().url(), {}, {});
      co_await client.ws_send(id, "ping");
      std::vector<BiliWsMsgType> kinds;
      // Reads past the end on purpose, to show that a finished connection goes on answering
      // CLOSED.
      for (int i = 0; i < 3; ++i) kinds.push_back((co_await client.ws_recv(id)).second);
      co_return kinds;
    }());
  };
  using K = BiliWsMsgType;
  // The echo comes first, then the peer's close is seen once as CLOSE, and after that the
  // connection is CLOSED.
  EXPECT_EQ(exchange({.greeting = {}, .echo = true, .close_after = 1, .drop_after = 0}),
            (std::vector<K>{K::BINARY, K::CLOSE, K::CLOSED}));
  // A peer that vanishes sends no closing message, so CLOSE never shows up and the first receive
  // already says CLOSED.
  EXPECT_EQ(exchange({.greeting = {}, .echo = false, .close_after = 0, .drop_after = 1}),
            (std::vector<K>{K::CLOSED, K::CLOSED, K::CLOSED}));
}

TEST_F(Transport, CertificateVerificationFollowsTheSetting) {
  test::TlsServer tls;
  tls.get("/x/secure", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  const std::string base = tls.authority();

  ClientSettings trusting = settings();
  trusting.verify_ssl = false;
  // Both clients ask for the same address, so the setting is the one difference between the two
  // outcomes.
  CurlClient lax(trusting);
  CurlClient strict(settings());
  BiliRequest r;
  r.url = "https://" + base + "/x/secure";
  EXPECT_EQ(send(lax, r).raw, "secure");
  try {
    send(strict, r);
    ADD_FAILURE() << "an unknown certificate was accepted";
  } catch (const HttpError& e) {
    // 60 is libcurl's code for a peer certificate that could not be verified.
    EXPECT_EQ(e.curl_code(), 60) << e.what();
  }
  // WebSocket over TLS: the TLS handshake passes only without verification; this server then
  // refuses the WebSocket upgrade itself.
  auto ws_error = [&](bool verify) {
    return run_coroutine([&]() -> awaitable<std::string> {
      ClientSettings s = settings();
      s.verify_ssl = verify;
      CurlClient client(s);
      try {
        co_await client.ws_create("wss://" + base + "/sub", {}, {});
      } catch (const WebSocketError& e) {
        co_return e.what();
      }
      co_return "(connected)";
    }());
  };
  EXPECT_NE(ws_error(false).find("WebSocket 握手失败"), std::string::npos);
  // With verification on, the attempt ends one stage earlier, during TLS, and the upgrade is never
  // asked for.
  EXPECT_NE(ws_error(true).find("TLS 握手失败"), std::string::npos);
  // Has to come before the end of the body, where tls is destroyed.
  shutdown_http_engine();  // closes the parked connection, so the server can stop at once
}

TEST_F(Transport, RequestAndResponseAreReportedToTheSink) {
  site_.json_route("GET", "/x/ping", {{"pong", 1}});
  CurlClient client(settings());
  BiliRequest r;
  r.url = "https://api.bilibili.com/x/ping";
  r.cookies = {{"SESSDATA", "s"}};
  send(client, r);  // no sink installed: nothing to report
  // Created after the first send, so one request and one response are expected from here on.
  EventLog log;
  send(client, r);
  auto requests = log.named("REQUEST");
  auto responses = log.named("RESPONSE");
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(requests[0].description, "发起请求");
  EXPECT_EQ(requests[0].data["url"], r.url);
  EXPECT_EQ(requests[0].data["cookies"]["SESSDATA"], "s");
  EXPECT_EQ(responses[0].description, "获得响应");
  EXPECT_EQ(responses[0].data["code"], 200);
  // The body is reported as text and has to be parsed again. The first "data" is the event's
  // field, the second belongs to the site's reply.
  EXPECT_EQ(Json::parse(responses[0].data["data"].get<std::string>())["data"]["pong"], 1);
}

}  // namespace
}  // namespace mirawen::vidkit
