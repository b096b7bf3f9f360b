#include "vidkit/utils/async_event.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

namespace mirawen::vidkit {
namespace {

struct Recorder {
  std::vector<Json> calls;
  AsyncEvent::Handler handler() {
    return [this](const Json& args, const Json& kwargs) { calls.push_back({{"args", args}, {"kwargs", kwargs}}); };
  }
};

TEST(AsyncEvent, NamesAreCaseInsensitiveAndTheCatchAllSeesEveryDispatch) {
  AsyncEvent ev;
  Recorder ping, all;
  ev.add_event_listener("ping", ping.handler());
  ev.add_event_listener("__all__", all.handler());

  ev.dispatch("PING", Json::array({"x", {{"k", 1}}}), Json::object());
  ASSERT_EQ(ping.calls.size(), 1u);
  EXPECT_EQ(ping.calls[0]["args"], Json::array({"x", {{"k", 1}}}));
  ASSERT_EQ(all.calls.size(), 1u);
  EXPECT_EQ(all.calls[0]["args"], Json::array({{{"name", "PING"}, {"data", Json::array({"x", {{"k", 1}}})}}}));

  ev.dispatch("other");  // no values: one empty map
  ASSERT_EQ(all.calls.size(), 2u);
  EXPECT_EQ(all.calls[1]["args"][0]["data"], Json::array({Json::object()}));

  ev.dispatch("ping", Json::array(), {{"extra", true}});
  EXPECT_EQ(all.calls[2]["args"][0]["extra"], true);
}

TEST(AsyncEvent, IgnoredEventsReachNobodyAndListenersCanBeRemoved) {
  AsyncEvent ev;
  Recorder ping, all;
  auto id = ev.add_event_listener("ping", ping.handler());
  ev.add_event_listener("__ALL__", all.handler());

  ev.ignore_event("Ping");
  ev.dispatch("ping");
  EXPECT_TRUE(ping.calls.empty());
  EXPECT_TRUE(all.calls.empty());

  ev.remove_ignore_events();
  EXPECT_TRUE(ev.remove_event_listener("PING", id));
  EXPECT_FALSE(ev.remove_event_listener("PING", id));
  ev.dispatch("ping");
  EXPECT_TRUE(ping.calls.empty());
  EXPECT_EQ(all.calls.size(), 1u);

  ev.remove_all_event_listener();
  ev.dispatch("ping");
  EXPECT_EQ(all.calls.size(), 1u);
}

}  // namespace
}  // namespace mirawen::vidkit
