#include "vidkit/utils/login_watch.hpp"

#include "utils/async.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/utils/network.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_site.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace mirawen::vidkit::login_watch_test {
namespace {

constexpr const char* kPath = "/x/web-interface/archive/like";
constexpr const char* kNav = "/x/web-interface/nav";

// A login the fake's navigation reply still knows starts with "s".
constexpr const char* kValidLogin = "s-still-valid";
constexpr const char* kGoneLogin = "x-expired";

class LoginWatchTest : public testing::Test {
 protected:
  void SetUp() override { site.json_route("POST", kPath, Json::object()); }

  // One write with `sessdata` (none: empty): "sent", "refused" (the site's -101 came back to the
  // caller) or "held" (still waiting after a second, then cancelled).
  std::string write(const std::string& sessdata) {
    return test::run_coroutine([](std::string sessdata) -> awaitable<std::string> {
      Credential login({.sessdata = sessdata, .bili_jct = "jct", .dedeuserid = "7"});
      if (sessdata.empty()) login.sessdata.reset();
      Api api(std::string("https://api.bilibili.com") + kPath, "POST", login);
      try {
        const auto done = co_await utils::with_timeout(api.result(), std::chrono::seconds(1));
        co_return done ? "sent" : "held";
      } catch (const ResponseCodeException& e) {
        co_return e.code() == -101 ? "refused" : "failed " + std::to_string(e.code());
      }
    }(sessdata));
  }

  test::ScopedEnv scale{"MIRAWEN_TIME_SCALE", "0.001"};
  test::FakeSite site;
  std::unique_ptr<test::ScopedEnv> hosts = site.map_hosts();
  int expired = 0;
};

TEST_F(LoginWatchTest, WithoutAWatchARefusalIsTheCallersAndNothingIsChecked) {
  site.script(kPath, test::FakeSite::not_logged_in());
  EXPECT_EQ(write(kValidLogin), "refused");
  EXPECT_EQ(write(kGoneLogin), "sent");
  EXPECT_EQ(site.count(kNav), 0u);
}

TEST_F(LoginWatchTest, ALoginTheCheckFindsValidLetsTheRefusalThroughAndTheNextRequestsGo) {
  std::optional<LoginWatch> watch;
  watch.emplace([this] { ++expired; });
  site.script(kPath, test::FakeSite::not_logged_in());
  EXPECT_EQ(write(kValidLogin), "refused");
  EXPECT_EQ(site.count(kNav), 1u);
  EXPECT_EQ(write(kValidLogin), "sent");
  EXPECT_EQ(expired, 0);
}

TEST_F(LoginWatchTest, AnExpiredLoginIsCheckedOnceAndHoldsEveryRequestCarryingItUntilTheWatchEnds) {
  std::optional<LoginWatch> watch;
  watch.emplace([this] { ++expired; });
  site.script(kPath, test::FakeSite::not_logged_in());
  // The refused request itself waits for its caller's end: no step reads the refusal as an answer.
  EXPECT_EQ(write(kGoneLogin), "held");
  EXPECT_EQ(expired, 1);
  EXPECT_EQ(site.count(kNav), 1u);

  EXPECT_EQ(write(kGoneLogin), "held");
  EXPECT_EQ(site.count(kPath), 1u) << "a held request was sent";
  EXPECT_EQ(write(""), "sent") << "a request without the login is not the watch's";
  EXPECT_EQ(site.count(kNav), 1u);
  EXPECT_EQ(expired, 1);

  // The next session's watch starts afresh.
  watch.reset();
  watch.emplace([this] { ++expired; });
  EXPECT_EQ(write(kGoneLogin), "sent");
}

}  // namespace
}  // namespace mirawen::vidkit::login_watch_test
