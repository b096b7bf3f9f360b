/*
 * Checks the process-wide request settings, the registry of client back ends, and how both reach
 * the transports that get_client keeps for an event loop. A recording back end notes the settings
 * it was built from and the proxy changes applied to it later, which lets a case tell construction
 * from update. The order of calls matters: a changed setting reaches an existing transport at the
 * next get_client for its loop, not at the moment it is set.
 */
#include "vidkit/utils/network_settings.hpp"

#include "vidkit/clients/async_ws_client.hpp"
#include "vidkit/clients/curl_client.hpp"
#include "vidkit/exceptions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>

#include "support/run_coroutine.hpp"

namespace mirawen::vidkit {
namespace {

// A back end that records how it was built and which setters the pool called.
struct Record {
  // One entry per construction: the common settings merged with the back end's own rec_only
  // default.
  std::vector<Json> built;
  std::vector<std::string> calls;
};

// Overrides set_proxy alone, so a change to another setting leaves no entry in calls. The base
// class is built from default ClientSettings; the Json is recorded and not applied.
class RecordingClient : public AsyncWsClient {
 public:
  RecordingClient(const Json& settings, std::shared_ptr<HttpSession> session, std::shared_ptr<Record> record)
      : AsyncWsClient(ClientSettings{}, std::move(session)), record_(std::move(record)) {
    record_->built.push_back(settings);
  }
  void set_proxy(std::string proxy) override {
    record_->calls.push_back("proxy=" + proxy);
    // Must come after the entry is built, because the move gives the string away.
    AsyncWsClient::set_proxy(std::move(proxy));
  }

 private:
  std::shared_ptr<Record> record_;
};

// Returns the record that clients built under this key write into. The factory keeps its own
// shared_ptr to it, so clients built later still have a valid record. Registering also selects the
// back end, which is why callers can go straight to get_client.
std::shared_ptr<Record> register_recording(const std::string& key) {
  auto record = std::make_shared<Record>();
  register_client(
      key,
      [record](const Json& settings, std::shared_ptr<HttpSession> session) -> std::shared_ptr<BiliAPIClient> {
        return std::make_shared<RecordingClient>(settings, std::move(session), record);
      },
      Json{{"rec_only", 1}});
  return record;
}

// Returns the message of the E that fn throws, or a marker text when fn returns normally, so that
// a missing exception shows up as a text mismatch. An exception of another type passes through.
template <typename E>
std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  return "(no such error)";
}

// Every case starts from the settings and registry of a fresh process, and leaves them so.
class NetworkSettings : public testing::Test {
 protected:
  void SetUp() override { detail::reset_request_settings_for_tests(); }
  void TearDown() override { detail::reset_request_settings_for_tests(); }
};

TEST_F(NetworkSettings, DefaultsAndTheProvidedBackEnds) {
  RequestSettings& s = request_settings();
  EXPECT_EQ(s.get_all(), (Json{{"proxy", ""}, {"timeout", 30.0}, {"verify_ssl", true}, {"trust_env", true},
                               {"http2", false}, {"impersonate", ""}}));
  EXPECT_EQ(s.get_wbi_retry_times(), 3);
  EXPECT_TRUE(s.get_enable_auto_buvid());
  EXPECT_FALSE(s.get_enable_bili_ticket());
  EXPECT_THROW(s.get("no_such_setting"), std::out_of_range);
  EXPECT_EQ(get_selected_client().first, "curl");
  EXPECT_EQ(get_available_settings(),
            (std::vector<std::string>{"proxy", "timeout", "verify_ssl", "trust_env", "impersonate", "http2"}));
  auto registered = get_registered_clients();
  EXPECT_EQ(registered.size(), 3u);
  EXPECT_TRUE(registered.count("async_ws") && registered.count("async_h2"));
  EXPECT_EQ(get_registered_available_settings().at("async_ws").size(), 4u);

  s.set_timeout(12.5);
  s.set_wbi_retry_times(0);
  EXPECT_EQ(s.get_timeout(), 12.5);
  EXPECT_EQ(s.get("timeout"), 12.5);
  EXPECT_EQ(s.get_wbi_retry_times(), 0);
}

TEST_F(NetworkSettings, OneTransportPerLoopDroppedWithItsLoop) {
  boost::asio::io_context a;
  // Watches the transport of loop b without keeping it alive. It has to expire once the block
  // ends, which shows that the pool holds nothing for a destroyed loop.
  std::weak_ptr<BiliAPIClient> kept;
  {
    boost::asio::io_context b;
    auto first = get_client(a);
    EXPECT_EQ(get_client(a), first);
    EXPECT_NE(get_client(b), first);
    EXPECT_NE(dynamic_cast<CurlClient*>(first.get()), nullptr);
    kept = get_client(b);
    // Without an argument get_client is awaited and uses the loop the coroutine runs on, which is
    // not a, so the transport differs from first.
    auto from_coroutine = test::run_coroutine(get_client());
    EXPECT_NE(from_coroutine, first);
  }
  EXPECT_TRUE(kept.expired());
}

TEST_F(NetworkSettings, ChangesReachLiveTransportsOnceAtTheirNextUse) {
  auto record = register_recording("rec");
  boost::asio::io_context a;
  // Builds the transport while the proxy is still empty; built[0] below shows that state.
  get_client(a);
  request_settings().set_timeout(30.0);  // unchanged: nothing queued
  request_settings().set_proxy("http://127.0.0.1:8888");
  request_settings().set("impersonate", "chrome");  // this back end has no such setter
  EXPECT_TRUE(record->calls.empty());
  // The first of these two calls applies the waiting proxy change and the second finds nothing
  // left, so calls ends with one entry.
  get_client(a);
  get_client(a);
  EXPECT_EQ(record->calls, std::vector<std::string>{"proxy=http://127.0.0.1:8888"});

  // A loop that first asks after the change gets the new proxy at construction, so no setter runs
  // for it and calls stays at one entry.
  boost::asio::io_context b;
  get_client(b);
  ASSERT_EQ(record->built.size(), 2u);
  EXPECT_EQ(record->built[0]["proxy"], "");
  EXPECT_EQ(record->built[0]["rec_only"], 1);
  EXPECT_EQ(record->built[1]["proxy"], "http://127.0.0.1:8888");
  EXPECT_EQ(record->calls.size(), 1u);

  // A setter that fails makes the asking request fail.
  select_client("curl");
  // The impersonate value set earlier is still in force, and the curl back end refuses it.
  EXPECT_THROW(get_client(a), ArgsException);
}

TEST_F(NetworkSettings, ASetterThatFailsLosesNoLaterChange) {
  boost::asio::io_context a;
  get_client(a);
  request_settings().set("impersonate", "chrome");  // the curl back end refuses any browser name
  request_settings().set_proxy("http://127.0.0.1:8888");
  // The refused setting is used up by this exception: the next call succeeds, and the proxy change
  // queued behind it has been applied.
  EXPECT_THROW(get_client(a), ArgsException);
  EXPECT_EQ(get_client(a)->get_wrapped_session()->proxy, "http://127.0.0.1:8888");
}

TEST_F(NetworkSettings, RegistryRefusals) {
  boost::asio::io_context a;
  EXPECT_NE(error_text<ArgsException>([] { select_client("requests"); }).find("未注册过 requests。"), std::string::npos);
  EXPECT_EQ(error_text<ArgsException>([] { unregister_client("requests"); }), "未找到指定请求客户端。");
  EXPECT_EQ(error_text<StatementException>([] { register_client("null", nullptr); }), "传入的类型需要继承 BiliAPIClient");
  // Removing the selected back end leaves its name selected, so the refusal comes later, from
  // get_client.
  unregister_client("curl");
  EXPECT_EQ(get_selected_client().first, "curl");
  EXPECT_EQ(error_text<ArgsException>([&] { get_client(a); }), "未找到用户指定的请求客户端。");
}

TEST_F(NetworkSettings, NewBackEndIsSelectedAndEarlierTransportsStay) {
  boost::asio::io_context a;
  auto curl = get_client(a);
  register_recording("rec");
  auto rec = get_client(a);
  EXPECT_NE(dynamic_cast<RecordingClient*>(rec.get()), nullptr);
  // Going back to curl gives the same object as before, so transports are kept by back end as well
  // as by loop.
  select_client("curl");
  EXPECT_EQ(get_client(a), curl);
}

TEST_F(NetworkSettings, InstalledSessionBecomesTheLoopsTransport) {
  auto session = std::make_shared<HttpSession>();
  session->timeout = 5;
  // Refused on a loop that has no client yet. In the coroutine below get_client runs first on the
  // same loop, and the same call is accepted.
  EXPECT_THROW(test::run_coroutine(set_session(session)), ArgsException);
  test::run_coroutine([&]() -> awaitable<void> {
    co_await get_client();
    co_await set_session(session);
    EXPECT_EQ(co_await get_session(), session);
    EXPECT_EQ((co_await get_client())->get_wrapped_session()->timeout, 5);
  }());
}

}  // namespace
}  // namespace mirawen::vidkit
