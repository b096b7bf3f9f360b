/*
 * Drives the curl-backed HTTP client against servers on the local machine. A test builds an
 * HttpRequest, runs the request, download or stream coroutine to its end, and compares the outcome
 * with what the server sent or recorded. Connections stay parked in engine state that outlives a
 * single event loop, so tests whose server keeps them open call shutdown_http_engine before that
 * server stops. Handlers fill captured variables while a request is served, and the tests read
 * them after the response has come back or the server thread is joined.
 */
#include "vidkit/clients/http_engine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/fake_server.hpp"
#include "support/raw_http_server.hpp"
#include "support/release_gate.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"
#include "utils/async.hpp"
#include "utils/clock.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

namespace mirawen::vidkit {
namespace {

using test::FakeServer;
using test::ReleaseGate;
using test::ScopedEnv;
using test::TempDir;

using test::run_coroutine;

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

// Each byte depends on its position, so a lost, repeated or swapped block shows up in a
// comparison. Index 1 gives 131; index 7 gives 917 + 1 = 918, which the mask cuts to 150.
std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// A port on 127.0.0.1 where nothing listens.
int closed_port() {
  // The port number is read before the local server is destroyed at the return, so the caller gets
  // a number that was just given up.
  FakeServer s;
  return s.port();
}

TEST(HttpEngine, GetReturnsStatusLowerCaseHeadersAndDecodedBody) {
  FakeServer server;
  const std::string big(4000, 'x');  // large enough for the fake to compress it
  server.get("/data", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    // Two headers of the same name go out, and the lookup below must give the later one.
    res.set_header("X-Twice", "first");
    res.set_header("X-Twice", "second");
    res.set_content("{\"q\":\"" + req.get_param_value("q") + "\",\"pad\":\"" + big + "\"}", "application/json");
  });
  // The query must reach the server exactly as escaped here. Escaping it again would turn the
  // percent signs into text, and unescaping it early would let the server read the plus signs as
  // blanks.
  HttpRequest r = get(server.base_url() + "/data?q=C%2B%2B%20x");
  r.headers = {{"User-Agent", "mirawen-test"}};
  HttpResponse res = run_coroutine(http_request(r));
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "{\"q\":\"C++ x\",\"pad\":\"" + big + "\"}");
  // A content encoding in the reply shows that the body was compressed on the way, so the
  // comparison above also proves that it was decoded.
  EXPECT_FALSE(res.header("content-encoding").value_or("").empty());
  EXPECT_EQ(res.header("X-TWICE").value_or(""), "second");
  EXPECT_EQ(res.url, r.url);
  // The predicate takes unsigned char because std::isupper is undefined for negative values, which
  // a plain char can hold.
  for (const auto& [name, value] : res.headers) {
    EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](unsigned char c) { return std::isupper(c); })) << name;
  }
  auto sent = server.requests().at(0);
  EXPECT_EQ(sent.header("User-Agent"), "mirawen-test");
}

TEST(HttpEngine, CertificatesAreCheckedUnlessTurnedOff) {
  test::TlsServer tls;
  tls.get("/secure", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  HttpRequest checked = get("https://" + tls.authority() + "/secure");
  try {
    run_coroutine(http_request(checked));
    ADD_FAILURE() << "a self-signed certificate was accepted";
  } catch (const HttpError& e) {
    // 60 is libcurl's code for a peer certificate that could not be verified.
    EXPECT_EQ(e.curl_code(), 60) << e.what();
  }
  HttpRequest unchecked = checked;
  // The same URL succeeds once the check is off, so the failure above came from the certificate
  // and not from the route or the server.
  unchecked.verify_ssl = false;
  EXPECT_EQ(run_coroutine(http_request(unchecked)).body, "secure");
  shutdown_http_engine();  // closes the parked connection, so the server can stop at once
}

TEST(HttpEngine, PostsRawBodiesAndMultipartForms) {
  FakeServer server;
  std::vector<httplib::MultipartFormData> parts;
  server.post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    // Keeps the whole parts, since the file name and content type are compared below as well as
    // the contents. The JSON request has no parts and adds nothing.
    for (const auto& [name, part] : req.files) parts.push_back(part);
    res.set_content("ok", "text/plain");
  });
  TempDir dir;
  test::write_file(dir / "pic.png", "PNGDATA");

  HttpRequest json = get(server.base_url() + "/echo");
  json.method = "POST";
  json.headers = {{"Content-Type", "application/json"}};
  // Over 1 MiB: libcurl would announce a body this large with "Expect: 100-continue".
  json.body = "{\"a\": \"" + std::string(3 << 19, 'x') + "\"}";
  EXPECT_EQ(run_coroutine(http_request(json)).body, "ok");

  HttpRequest form = get(server.base_url() + "/echo");
  form.method = "POST";
  HttpPart title;
  title.name = "title";
  title.data = "标题";
  HttpPart file;
  file.name = "file";
  // This part takes its bytes from disk. The name on disk differs from the file name set next, so
  // the check for 1.png shows that the set name is the one sent.
  file.file_path = (dir / "pic.png").string();
  file.filename = "1.png";
  file.content_type = "image/png";
  form.parts = {title, file};
  EXPECT_EQ(run_coroutine(http_request(form)).body, "ok");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Compared as a boolean so that a failure prints the size and not 1.5 MiB of text.
  EXPECT_TRUE(reqs[0].body == json.body) << reqs[0].body.size();
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_TRUE(reqs[0].header("Expect").empty());
  EXPECT_EQ(reqs[1].param("title"), "标题");
  EXPECT_EQ(reqs[1].files.at("file"), "PNGDATA");
  auto file_part = std::find_if(parts.begin(), parts.end(), [](const auto& p) { return p.name == "file"; });
  // Has to stop the test here, because the next lines dereference the iterator.
  ASSERT_NE(file_part, parts.end());
  EXPECT_EQ(file_part->filename, "1.png");
  EXPECT_EQ(file_part->content_type, "image/png");
}

TEST(HttpEngine, FailuresBelowHttpRaiseHttpErrorWithCurlCode) {
  FakeServer server;
  // Declared after the server, so it is destroyed first. The handler holds its own waiter by value
  // and no reference to the gate.
  ReleaseGate late;
  server.get("/slow", [wait = late.waiter()](const httplib::Request&, httplib::Response& res) {
    wait();
    res.set_content("late", "text/plain");
  });
  struct Case {
    const char* name;
    HttpRequest request;
    int code;
  };
  HttpRequest slow = get(server.base_url() + "/slow");
  // The handler blocks on the gate, so the time limit ends this request before any answer is sent.
  slow.timeout = 0.2;
  HttpRequest missing_file = get(server.base_url() + "/slow");
  missing_file.method = "POST";
  missing_file.parts.emplace_back();
  missing_file.parts[0].name = "f";
  // The server is up and the path does not exist, so the failure has to come from reading the
  // upload and not from connecting.
  missing_file.parts[0].file_path = "/nonexistent/file.bin";
  // The expected numbers are libcurl's own: 7 for a failed connection, 28 for a timeout, 1 for an
  // unsupported protocol and 26 for an upload that could not be read.
  const Case cases[] = {
      {"refused", get("http://127.0.0.1:" + std::to_string(closed_port()) + "/"), 7},
      {"timeout", slow, 28},
      {"file scheme refused", get("file:///etc/passwd"), 1},
      {"unreadable upload", missing_file, 26},
  };
  for (const auto& c : cases) {
    try {
      run_coroutine(http_request(c.request));
      ADD_FAILURE() << c.name << ": no error";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.curl_code(), c.code) << c.name << ": " << e.what();
      // The closing bracket is part of the prefix, so an expected code of 1 is not satisfied by a
      // message that starts with 10 or 18.
      EXPECT_TRUE(std::string(e.what()).starts_with("curl: (" + std::to_string(c.code) + ")")) << c.name;
    }
  }
}

TEST(HttpEngine, DownloadWritesFileWithProgressAndNothingOnErrorStatus) {
  FakeServer server;
  const std::string payload = pattern_bytes(3 << 20);
  server.get("/video.bin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(payload, "application/octet-stream");
  });
  server.get("/gone.bin", [](const httplib::Request&, httplib::Response& res) {
    res.status = 403;
    res.set_content("no such file", "text/plain");
  });
  TempDir dir;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  HttpResponse ok = run_coroutine(http_download(get(server.base_url() + "/video.bin"), dir / "v.bin",
                                      [&](std::uint64_t got, std::uint64_t total) { seen.emplace_back(got, total); }));
  EXPECT_EQ(ok.status, 200);
  // The payload goes to the file, so the response carries no copy of it.
  EXPECT_TRUE(ok.body.empty());
  EXPECT_EQ(test::read_file(dir / "v.bin"), payload);
  // The .part name belongs to an unfinished download and must be gone once the final name exists.
  EXPECT_FALSE(std::filesystem::exists(dir / "v.bin.part"));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().first, payload.size());
  // The total equals the payload size by the last report at the latest. Earlier reports are held
  // only to a count that never falls, so the same count may come twice.
  EXPECT_EQ(seen.back().second, payload.size());
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1].first, seen[i].first);

  HttpResponse missing = run_coroutine(http_download(get(server.base_url() + "/gone.bin"), dir / "g.bin"));
  EXPECT_EQ(missing.status, 403);
  // With an error status the body comes back in the response, where the caller can read the
  // reason, and neither file name is left on disk.
  EXPECT_EQ(missing.body, "no such file");
  EXPECT_FALSE(std::filesystem::exists(dir / "g.bin"));
  EXPECT_FALSE(std::filesystem::exists(dir / "g.bin.part"));
}

TEST(HttpEngine, StreamDeliversWholeBodyToASlowReader) {
  FakeServer server;
  const std::string payload = pattern_bytes(5 << 20);  // more than the stream buffers before pausing
  server.get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(payload, "application/octet-stream");
  });
  // A named closure, because the coroutine reaches its captures through the closure object, which
  // has to live until run_coroutine returns. The loop ends when next_chunk yields an empty
  // optional.
  auto read_all = [&]() -> awaitable<std::pair<std::string, std::uint64_t>> {
    auto stream = co_await http_open_stream(get(server.base_url() + "/big"));
    EXPECT_EQ(stream->head().status, 200);
    std::string got;
    while (auto chunk = co_await stream->next_chunk()) {
      got += *chunk;
      // Reading is slowed for the first 2 MiB and then runs at full speed, so the transfer has to
      // resume after a pause and deliver the remaining 3 MiB.
      if (got.size() < (2u << 20)) co_await utils::async_sleep(0.001);  // let the transfer pause
    }
    co_return std::make_pair(got, stream->head().content_length());
  };
  auto [body, length] = run_coroutine(read_all());
  EXPECT_EQ(length, payload.size());
  // A boolean comparison keeps 5 MiB of binary data out of a failure message.
  EXPECT_TRUE(body == payload);
}

TEST(HttpEngine, CancelledWaitAbortsTransferAndEngineStaysUsable) {
  FakeServer server;
  ReleaseGate late;
  server.get("/slow", [wait = late.waiter()](const httplib::Request&, httplib::Response& res) {
    wait();
    res.set_content("late", "text/plain");
  });
  server.get("/fast", [](const httplib::Request&, httplib::Response& res) { res.set_content("fast", "text/plain"); });
  // The handler waits on the gate, so the 100 ms limit always wins and the result is empty. The
  // request to /fast then shows that the abandoned transfer does not block later ones.
  auto r = run_coroutine(utils::with_timeout(http_request(get(server.base_url() + "/slow")), std::chrono::milliseconds(100)));
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(run_coroutine(http_request(get(server.base_url() + "/fast"))).body, "fast");
}

TEST(HttpEngine, LoopsAndEngineSurviveCreateDestroyCycles) {
  FakeServer server;
  server.get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  server.get("/hang", [](const httplib::Request&, httplib::Response& res) {
    // 300 ms is far longer than the 5 ms and the 50 + 10 ms waits below, so those requests are
    // still unanswered when their loop or the engine goes away.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    res.set_content("h", "text/plain");
  });
  // Short-lived loops, one after another, each hand their connections to the next.
  for (int i = 0; i < 25; ++i) EXPECT_EQ(run_coroutine(http_request(get(server.base_url() + "/x"))).body, "x");
  // A loop destroyed while its request is in flight drops the waiting coroutine cleanly.
  for (int i = 0; i < 10; ++i) {
    boost::asio::io_context ctx;
    boost::asio::co_spawn(ctx, http_request(get(server.base_url() + "/hang")), boost::asio::detached);
    // Returns after 5 ms with the coroutine still suspended; the context is then destroyed at the
    // end of this pass.
    ctx.run_for(std::chrono::milliseconds(5));
  }
  // Shutdown past its deadline aborts what still runs; the next request starts afresh.
  for (int i = 0; i < 3; ++i) {
    boost::asio::io_context ctx;
    auto fut = boost::asio::co_spawn(ctx, http_request(get(server.base_url() + "/hang")), boost::asio::use_future);
    // The loop runs on its own thread because this one has to sleep and then call the shutdown
    // while the request is waiting.
    std::thread runner([&] { ctx.run(); });
    // Gives the request time to reach the server before the shutdown starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shutdown_http_engine(std::chrono::milliseconds(10));
    // The loop ends when its coroutine does, so this join would hang if the shutdown left the
    // request waiting. The future is ready afterwards and holds the error.
    runner.join();
    EXPECT_THROW(fut.get(), HttpError);
    EXPECT_EQ(run_coroutine(http_request(get(server.base_url() + "/x"))).body, "x");
  }
}

TEST(HttpEngine, KeepAliveConnectionOutlivesItsLoop) {
  httplib::Server server;  // unlike the fakes, keeps connections open between requests
  // Handlers run on the server's worker threads, so the set of ports needs a lock.
  std::mutex mu;
  std::set<int> client_ports;
  server.Get("/k", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    client_ports.insert(req.remote_port);
    res.set_content("k", "text/plain");
  });
  // Binding comes before the thread starts, so the port is known here; listen_after_bind then
  // blocks that thread until stop is called.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(run_coroutine(http_request(get("http://127.0.0.1:" + std::to_string(port) + "/k"))).body, "k");
  }
  shutdown_http_engine();  // closes the parked connection, so the server can stop at once
  server.stop();
  thread.join();
  // A connection keeps its client port for life, so one distinct port after five requests, each
  // run by its own run_coroutine call, means one connection served them all. The thread is joined,
  // so no lock is needed.
  EXPECT_EQ(client_ports.size(), 1u);
}

// A server that carried out a write and lost the connection before answering: the write arrives
// once and its caller learns that no answer came (libcurl would send it again by itself on a fresh
// connection when it went out on a kept-alive one).
TEST(HttpEngine, AWriteWhoseConnectionClosesUnansweredArrivesOnce) {
  struct Row {
    const char* name;
    const char* method;
    bool multipart;
  };
  const Row rows[] = {{"a form", "POST", false}, {"a multipart form", "POST", true}, {"a patch", "PATCH", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Requests with this row's method are the ones left without an answer, while the GET requests
    // to /nav get ok.
    test::RawHttpServer server(row.method);
    const std::string url = server.base_url() + "/x/v2/reply/add";
    // Two reads on one kept-alive connection, which the write would find open.
    EXPECT_EQ(run_coroutine(http_request(get(server.base_url() + "/nav"))).body, "ok");
    EXPECT_EQ(run_coroutine(http_request(get(server.base_url() + "/nav"))).body, "ok");
    // Stops the test if the two reads did not share a connection, since the write would then not
    // go out on a reused one.
    ASSERT_EQ(server.connections(), 1u);

    HttpRequest write = get(url);
    write.method = row.method;
    if (row.multipart) {
      write.parts.emplace_back();
      write.parts[0].name = "message";
      write.parts[0].data = "回复";
    } else {
      write.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
      write.body = "oid=1&message=%E5%9B%9E%E5%A4%8D";
    }
    try {
      run_coroutine(http_request(write));
      ADD_FAILURE() << "an unanswered write was taken as answered";
    } catch (const HttpError& e) {
      // 52 is libcurl's code for a server that returned nothing.
      EXPECT_EQ(e.curl_code(), 52) << e.what();
    }
    const std::vector<std::string> seen = server.requests();
    // A count of 1 rules out both a repeated write and one that was never sent.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), std::string(row.method) + " /x/v2/reply/add"), 1);
    // Reads still go on as before.
    EXPECT_EQ(run_coroutine(http_request(get(server.base_url() + "/nav"))).body, "ok");
    // Drops the parked connection before this row's server is destroyed, so the next row starts
    // with none.
    shutdown_http_engine();
  }
}

TEST(HttpEngine, RequestsFromABlockingPoolCoroutine) {
  FakeServer server;
  server.get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("pooled", "text/plain"); });
  auto fut = boost::asio::co_spawn(utils::blocking_pool(), http_request(get(server.base_url() + "/x")),
                                   boost::asio::use_future);
  // Blocks the test's own thread while the request runs on the pool.
  EXPECT_EQ(fut.get().body, "pooled");
}

TEST(HttpEngine, ResolvesProxyFromSettingOrEnvironment) {
  struct Case {
    const char* name;
    const char* url;
    const char* proxy;
    bool trust_env;
    std::vector<std::pair<const char*, const char*>> env;
    const char* want;
  };
  // The order these rows fix is the explicit proxy first, then the variable for the URL's scheme,
  // with the lower-case name ahead of the upper-case one. NO_PROXY entries match a whole host or a
  // suffix that starts at a dot, with or without a leading dot, so example.com covers
  // api.example.com but not notexample.com.
  const Case cases[] = {
      {"explicit wins", "https://api.example.com/", "http://p:1", true, {{"HTTPS_PROXY", "http://e:2"}}, "http://p:1"},
      {"upper-case https", "https://api.example.com/", "", true, {{"HTTPS_PROXY", "http://e:2"}}, "http://e:2"},
      {"upper-case http", "http://api.example.com/", "", true, {{"HTTP_PROXY", "http://e:3"}}, "http://e:3"},
      {"lower-case wins", "http://a.example.com/", "", true, {{"HTTP_PROXY", "http://u:1"}, {"http_proxy", "http://l:1"}}, "http://l:1"},
      {"wss uses https", "wss://chat.example.com/sub", "", true, {{"HTTPS_PROXY", "http://e:4"}}, "http://e:4"},
      {"trust_env off", "https://api.example.com/", "", false, {{"HTTPS_PROXY", "http://e:2"}}, ""},
      {"no_proxy suffix", "https://api.example.com/", "", true, {{"HTTPS_PROXY", "http://e:2"}, {"NO_PROXY", "localhost,.example.com"}}, ""},
      {"no_proxy other", "https://api.example.org/", "", true, {{"HTTPS_PROXY", "http://e:2"}, {"NO_PROXY", "example.com"}}, "http://e:2"},
      {"no_proxy star", "http://x.y/", "", true, {{"HTTP_PROXY", "http://e:2"}, {"no_proxy", "*"}}, ""},
      {"no_proxy domain covers its subdomains", "https://api.example.com/", "", true, {{"HTTPS_PROXY", "http://e:2"}, {"NO_PROXY", "example.com"}}, ""},
      {"no_proxy exact host with port", "https://example.com:8443/", "", true, {{"HTTPS_PROXY", "http://e:2"}, {"NO_PROXY", "other.org, example.com:8443"}}, ""},
      {"no_proxy only at a dot", "https://notexample.com/", "", true, {{"HTTPS_PROXY", "http://e:2"}, {"NO_PROXY", "example.com"}}, "http://e:2"},
      {"no_proxy dotted only at a dot", "https://notexample.com/", "", true, {{"HTTPS_PROXY", "http://e:2"}, {"NO_PROXY", ".example.com"}}, "http://e:2"},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> envs;
    // All six names are cleared first, so proxy settings of the machine running the tests cannot
    // change a result. The row's own values are then laid on top.
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      envs.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    for (const auto& [k, v] : c.env) envs.push_back(std::make_unique<ScopedEnv>(k, v));
    EXPECT_EQ(resolve_proxy(c.url, c.proxy, c.trust_env), c.want) << c.name;
  }
}

TEST(HttpEngine, SendsThroughEnvironmentProxyOnlyWhenTrusted) {
  FakeServer proxy;  // a forward proxy receives the absolute URL as its target
  // Nothing listens at the target, so a status can only come from the proxy, and the request
  // without a proxy has to fail.
  const std::string target = "http://127.0.0.1:" + std::to_string(closed_port()) + "/via-proxy";
  ScopedEnv upper("HTTP_PROXY", proxy.base_url());
  ScopedEnv lower("http_proxy", std::nullopt);
  ScopedEnv no("NO_PROXY", std::nullopt);
  ScopedEnv no_lower("no_proxy", std::nullopt);
  HttpResponse res = run_coroutine(http_request(get(target)));
  EXPECT_EQ(res.status, 404);
  ASSERT_EQ(proxy.requests().size(), 1u);

  HttpRequest direct = get(target);
  direct.trust_env = false;
  EXPECT_THROW(run_coroutine(http_request(direct)), HttpError);
  EXPECT_EQ(proxy.requests().size(), 1u);

  // A proxy given in the settings serves every host, whatever NO_PROXY says.
  ScopedEnv exempt("NO_PROXY", "127.0.0.1");
  HttpRequest explicit_proxy = get(target);
  explicit_proxy.proxy = proxy.base_url();
  // The environment stays out of use, so the setting alone leads this request to the proxy. Its
  // request count going from one to two confirms the route.
  explicit_proxy.trust_env = false;
  EXPECT_EQ(run_coroutine(http_request(explicit_proxy)).status, 404);
  EXPECT_EQ(proxy.requests().size(), 2u);
}

}  // namespace
}  // namespace mirawen::vidkit
