// 2,000 small keep-alive GETs on loopback: bare libcurl (one easy handle, blocking) against the
// HTTP engine and the site transport (the pool's CurlClient) on an io_context. Peak memory is
// the process's maximum resident set size after each run. The reply's type is one the loopback
// server does not compress, so the server costs the same for every client.

#include "vidkit/clients/http_engine.hpp"
#include "vidkit/utils/network_settings.hpp"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <curl/curl.h>
#include <sys/resource.h>

#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// Requests in one benchmark iteration; report_memory multiplies by it to turn iterations into
// requests.
constexpr int kRequests = 2000;

class LoopbackServer {
 public:
  LoopbackServer() {
    server_.Get("/x/ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"code\":0,\"message\":\"0\",\"data\":{\"ok\":true}}", "application/octet-stream");
    });
    // Small replies go out at once instead of waiting for the client to acknowledge earlier data.
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(1 << 30);  // one connection for the whole run
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The port is already known here. The constructor then waits until the server runs, so no
    // client can be too early.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    // stop makes listen_after_bind return; joining first would wait forever.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x/ping"; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

LoopbackServer& server() {
  static LoopbackServer s;
  return s;
}

void report_memory(benchmark::State& state) {
  // On Linux ru_maxrss is in KiB and is a high-water mark for the whole process, server thread
  // included, so it never falls between runs.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  // Five iterations count as 10,000 requests, which the library divides by the elapsed time.
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRequests, benchmark::Counter::kIsRate);
}

// libcurl may deliver one body in several pieces, so they are appended. Returning any other number
// than it passed in would abort the transfer.
size_t append(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BM_BareLibcurl(benchmark::State& state) {
  const std::string url = server().url();
  // Reusing one handle lets libcurl keep its connection open between requests.
  CURL* easy = curl_easy_init();
  std::string body;
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      // Without this, append would pile all the replies into one string.
      body.clear();
      if (curl_easy_perform(easy) != CURLE_OK) throw std::runtime_error("bare libcurl request failed");
    }
    benchmark::DoNotOptimize(body);
  }
  curl_easy_cleanup(easy);
  report_memory(state);
}
BENCHMARK(BM_BareLibcurl)->Unit(benchmark::kMillisecond)->UseRealTime();

// The URL is taken by value so that the coroutine's frame owns it across suspensions. Requests run
// one after another; the 43-byte reply makes 86,000 bytes a run.
mirawen::awaitable<std::size_t> engine_run(std::string url) {
  std::size_t bytes = 0;
  for (int i = 0; i < kRequests; ++i) {
    mirawen::vidkit::HttpRequest r;
    r.url = url;
    bytes += (co_await mirawen::vidkit::http_request(std::move(r))).body.size();
  }
  co_return bytes;
}

// Each iteration on a fresh event loop, as the panel's jobs run.
template <typename Run>
void on_fresh_loops(benchmark::State& state, Run run) {
  // Fetching the URL before the loop keeps the server's start out of the timing.
  const std::string url = server().url();
  for (auto _ : state) {
    boost::asio::io_context ctx;
    // co_spawn only queues the coroutine, and run drives it to its end. Calling get before run
    // would block forever; afterwards it returns at once or rethrows the coroutine's exception.
    auto fut = boost::asio::co_spawn(ctx, run(url), boost::asio::use_future);
    ctx.run();
    benchmark::DoNotOptimize(fut.get());
  }
  report_memory(state);
}

void BM_HttpEngine(benchmark::State& state) { on_fresh_loops(state, engine_run); }
BENCHMARK(BM_HttpEngine)->Unit(benchmark::kMillisecond)->UseRealTime();

mirawen::awaitable<std::size_t> transport_run(std::string url) {
  // Awaited once per run, so obtaining the client is part of each timed iteration.
  auto client = co_await mirawen::vidkit::get_client();
  std::size_t bytes = 0;
  for (int i = 0; i < kRequests; ++i) {
    mirawen::vidkit::BiliRequest r;
    r.url = url;
    r.cookies = {{"SESSDATA", "s"}};  // not a site host: never sent
    bytes += (co_await client->request(std::move(r))).raw.size();
  }
  co_return bytes;
}

void BM_SiteTransport(benchmark::State& state) { on_fresh_loops(state, transport_run); }
BENCHMARK(BM_SiteTransport)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Writing to a connection the peer has closed then returns an error instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  // Done before the first benchmark starts the server thread.
  curl_global_init(CURL_GLOBAL_ALL);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The loopback server is still alive here, since function statics are destroyed after main
  // returns.
  mirawen::vidkit::shutdown_http_engine();
  return 0;
}
