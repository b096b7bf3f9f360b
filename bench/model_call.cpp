// Overhead of one call_ai round trip (settings read, request, reply decoding, on the shared HTTP
// engine) against a bare libcurl POST of the same body, both to the loopback model fake.

#include "core/config.hpp"
#include "services/_services_ai.hpp"
#include "vidkit/clients/http_engine.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "support/fake_model.hpp"
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace {

using mirawen::Json;

struct Setup {
  Setup() {
    // A user-data root of its own, set before any thread starts.
    curl_global_init(CURL_GLOBAL_ALL);
    // Must precede load_config and save_config below, so that they work in the temporary folder.
    setenv("BILI_USER_DATA_DIR", dir.path().c_str(), 1);
    // The fake has to exist before the configuration is written, since its address goes into it.
    fake = std::make_unique<mirawen::test::FakeModel>();
    Json cfg = mirawen::core::load_config();
    cfg["api"]["unified_api_key"] = "sk-bench";
    cfg["api"]["unified_base_url"] = fake->api_base();
    cfg["api"]["model_brain"] = "bench-model";
    // call_ai is handed neither address nor key by the benchmark, so the settings have to be saved
    // for it to find them.
    if (!mirawen::core::save_config(cfg)) throw std::runtime_error("cannot save the configuration");
    fake->set_default_reply("这是一段用于基准测试的回复文字。");
  }
  // Declared before the fake, so it is created first and destroyed after it.
  mirawen::test::TempDir dir;
  std::unique_ptr<mirawen::test::FakeModel> fake;
  Json messages = Json::array({{{"role", "system"}, {"content", "你是一个乐于助人的助手。"}},
                               {{"role", "user"}, {"content", "请用一句话介绍一下你自己。"}}});
};

// Constructed on the first call, then shared by the three benchmarks, which all talk to the same
// fake.
Setup& setup() {
  static Setup s;
  return s;
}

void BM_CallAi(benchmark::State& state) {
  Setup& s = setup();
  mirawen::services::AiCallOptions options;
  options.verbose = false;
  boost::asio::io_context ctx;
  for (auto _ : state) {
    std::string reply;
    // The coroutine makes no progress until ctx.run(), which returns once it has finished, so
    // capturing the local reply by reference works. With `detached`, an exception from the
    // coroutine is dropped and shows up only as an empty reply.
    boost::asio::co_spawn(
        ctx, [&]() -> mirawen::awaitable<void> { reply = co_await mirawen::services::call_ai(s.messages, options); },
        boost::asio::detached);
    // run() leaves the context stopped when its work runs out. Without restart(), the second
    // iteration's run() would return at once and the reply would stay empty.
    ctx.restart();
    ctx.run();
    if (reply.empty()) state.SkipWithError("empty reply");
    benchmark::DoNotOptimize(reply);
  }
}
// Wall time is used because waiting on the socket costs this thread hardly any CPU time.
BENCHMARK(BM_CallAi)->UseRealTime();

// The same POST through the shared HTTP engine alone: separates the engine's cost from the layer's.
void BM_EnginePost(benchmark::State& state) {
  Setup& s = setup();
  std::string body = Json{{"model", "bench-model"}, {"messages", s.messages}, {"temperature", 0.7}, {"max_tokens", 4096}}.dump();
  boost::asio::io_context ctx;
  for (auto _ : state) {
    mirawen::vidkit::HttpRequest req;
    req.method = "POST";
    req.url = s.fake->api_base() + "/chat/completions";
    req.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"Authorization", "Bearer sk-bench"}};
    // Copied each time, since the request is moved into the call below.
    req.body = body;
    req.follow_redirects = false;
    req.trust_env = false;
    // Stays 0 if the coroutine throws, so the check for 200 catches that too.
    int status = 0;
    boost::asio::co_spawn(
        ctx, [&]() -> mirawen::awaitable<void> { status = (co_await mirawen::vidkit::http_request(std::move(req))).status; },
        boost::asio::detached);
    ctx.restart();
    ctx.run();
    if (status != 200) state.SkipWithError("POST failed");
  }
}
BENCHMARK(BM_EnginePost)->UseRealTime();

// libcurl may deliver one reply in several pieces, hence the append. Returning anything but the
// full byte count would make it abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void BM_BareCurlPost(benchmark::State& state) {
  Setup& s = setup();
  std::string url = s.fake->api_base() + "/chat/completions";
  std::string body = Json{{"model", "bench-model"}, {"messages", s.messages}, {"temperature", 0.7}, {"max_tokens", 4096}}.dump();
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  headers = curl_slist_append(headers, "Authorization: Bearer sk-bench");
  std::string reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // libcurl keeps only the pointer, so the list must outlive the last transfer; it is freed after
  // the loop.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // The body is not copied either, so the string must stay alive and unchanged. Setting it also
  // makes the request a POST.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Ask for a compressed reply as the engine does, so the fake does the same work for both.
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  for (auto _ : state) {
    // collect only appends, so replies would pile up without this. The handle is reused, which
    // lets libcurl keep its connection between iterations.
    reply.clear();
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("POST failed");
    benchmark::DoNotOptimize(reply);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}
BENCHMARK(BM_BareCurlPost)->UseRealTime();

}  // namespace
