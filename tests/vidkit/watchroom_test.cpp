/*
 * Checks the watch room operations against a fake site. The entries have no known address of their
 * own, so the fixture points them at paths on the fake site before a test runs. One table compares
 * what each operation sends, a second test shows when season and episode ids need a request, and
 * the last covers refused calls and the state without the pointing.
 */
#include "vidkit/watchroom.hpp"

#include "vidkit/utils/network.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/area_checks.hpp"
#include "support/fake_site_watchroom.hpp"
#include "support/run_coroutine.hpp"

#include <functional>

namespace mirawen::vidkit::watchroom {
namespace {

using test::FakeWatchRoom;
using test::FormFields;

class WatchRoomTest : public testing::Test {
 protected:
  // Routes answer on the fake site, while the pointing makes the operations send there; a call
  // needs both to get through.
  void SetUp() override {
    test::install_watchroom_routes(site);
    test::point_watchroom_entries(entries);
  }

  const Credential account{{.sessdata = "sess", .bili_jct = "jct"}};
  test::FakeSite site;
  // Must stay below site, whose member function initialises it.
  std::unique_ptr<test::ScopedEnv> hosts = site.map_hosts();
  test::EntryOverrides entries;
};

TEST_F(WatchRoomTest, EveryOperationSendsItsEntryAndFields) {
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* entry;
    const char* method;
    FormFields query;  // members that must be in the query
    FormFields form;   // the whole body in order; "*" stands for any value
  };
  WatchRoom room(42, account);
  const Message hello = Message({"他说\"好\"\\"}) + MessageSegment("doge", true);
  // Operations with a fixed answer also check their result inside the call: share returns the
  // token, while create and match return rooms with the ids 7001 and 7002.
  const Row rows[] = {
      {"get_info", [&] { test::run_coroutine(room.get_info()); }, "info.info", "GET",
       {{"room_id", "42"}, {"platform", "web"}}, {}},
      {"open", [&] { test::run_coroutine(room.open()); }, "operate.open", "POST", {},
       {{"room_id", "42"}, {"is_open", "1"}, {"csrf", "jct"}, {"platform", "web"}}},
      {"close: the same entry", [&] { test::run_coroutine(room.close()); }, "operate.open", "POST", {},
       {{"room_id", "42"}, {"is_open", "0"}, {"csrf", "jct"}, {"platform", "web"}}},
      {"progress: status 5 goes as playing", [&] { test::run_coroutine(room.progress(120, 5)); }, "operate.progress",
       "POST", {}, {{"room_id", "42"}, {"progress", "120"}, {"status", "1"}, {"csrf", "jct"}, {"platform", "web"}}},
      {"progress: paused, no position", [&] { test::run_coroutine(room.progress(std::nullopt, 0)); },
       "operate.progress", "POST", {}, {{"room_id", "42"}, {"status", "0"}, {"csrf", "jct"}, {"platform", "web"}}},
      {"join", [&] { test::run_coroutine(room.join("tok")); }, "operate.join", "POST", {},
       {{"room_id", "42"}, {"token", "tok"}, {"csrf", "jct"}, {"platform", "web"}}},
      {"send: quotation mark, backslash and an emoji", [&] { test::run_coroutine(room.send(hello)); },
       "operate.send", "POST", {},
       {{"room_id", "42"},
        {"content_type", "0"},
        {"content", R"({"text":"他说\"好\"\\[doge]"})"},
        {"req_id", "*"},
        {"platform", "web"},
        {"csrf", "jct"}}},
      {"kickout", [&] { test::run_coroutine(room.kickout(9)); }, "operate.kickout", "POST", {},
       {{"room_id", "42"}, {"mid", "9"}, {"csrf", "jct"}, {"platform", "web"}}},
      {"share", [&] { EXPECT_EQ(test::run_coroutine(room.share()), FakeWatchRoom::kToken); }, "info.season", "GET",
       {{"room_id", "42"}, {"season_id", "33"}, {"ep_id", "330"}, {"csrf", "jct"}, {"platform", "web"}}, {}},
      {"create", [&] { EXPECT_EQ(test::run_handle(create(33, 330, true, account)).get_room_id(), 7001); },
       "operate.create", "POST", {},
       {{"season_id", "33"}, {"episode_id", "330"}, {"is_open", "1"}, {"csrf", "jct"}, {"platform", "web"}}},
      {"match", [&] { EXPECT_EQ(test::run_handle(match(33, SeasonType::MOVIE, account)).get_room_id(), 7002); },
       "operate.match", "POST", {}, {{"season_id", "33"}, {"season_type", "2"}, {"csrf", "jct"}, {"platform", "web"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Drops the requests of the previous row: open and close share one path, so the count of one
    // below would otherwise fail.
    site.clear_requests();
    row.call();
    // Only requests to the row's own path are taken, so a further look-up that a call makes
    // elsewhere does not disturb the count.
    const auto sent = site.requests_to(FakeWatchRoom::path(row.entry));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, row.method);
    for (const auto& [k, v] : row.query) EXPECT_EQ(sent[0].param(k), v) << k;
    FormFields form = test::form_fields(sent[0]);
    // Replaces values that the row marks with "*", such as req_id, while the field names are still
    // compared. The loop stops at the shorter list, so a missing or extra field shows up in the
    // comparison below and not as an access beyond the end.
    for (std::size_t i = 0; i < form.size() && i < row.form.size(); ++i) {
      if (row.form[i].second == "*") form[i].second = "*";
    }
    EXPECT_EQ(form, row.form);
  }

  site.clear_requests();
  test::run_coroutine(room.send(hello));
  const auto sent = site.requests_to(FakeWatchRoom::path("operate.send"));
  // Parsing the content gives the original text back, which shows that the escaping is valid JSON
  // and not just the expected characters.
  EXPECT_EQ(Json::parse(sent.at(0).param("content")), (Json{{"text", "他说\"好\"\\[doge]"}}));
  // The id has to be a multiple of 1000, so its last three digits are zeros.
  EXPECT_EQ(std::stoll(sent.at(0).param("req_id")) % 1000, 0);
  EXPECT_EQ(hello.msg_list.size(), 2u);  // the operands of + are left as they were
}

TEST_F(WatchRoomTest, RoomIdsComeFromTheCacheOrOneLookUp) {
  // A room this process created answers both ids without any request.
  const WatchRoom created = test::run_handle(create(33, 330, false, account));
  // A second handle with just the room id: the season and episode must come from a cache shared
  // between handles, not from the object that create returned.
  WatchRoom again(created.get_room_id(), account);
  // Removes the request made by create, so that the check for no requests covers the two getters
  // alone.
  site.clear_requests();
  EXPECT_EQ(test::run_coroutine(again.get_season_id()), FakeWatchRoom::kSeasonId);
  EXPECT_EQ(test::run_coroutine(again.get_episode_id()), FakeWatchRoom::kEpisodeId);
  EXPECT_TRUE(site.requests().empty());

  // An unknown room is looked up once for both.
  WatchRoom unknown(555, account);
  // Asks for the episode first, the reverse of the order above: whichever getter comes first has
  // to store both ids.
  EXPECT_EQ(test::run_coroutine(unknown.get_episode_id()), FakeWatchRoom::kEpisodeId);
  EXPECT_EQ(test::run_coroutine(unknown.get_season_id()), FakeWatchRoom::kSeasonId);
  EXPECT_EQ(site.count(FakeWatchRoom::path("info.info")), 1u);
}

TEST_F(WatchRoomTest, RefusalsAndTheMissingAddress) {
  struct Row {
    const char* name;
    std::function<void()> call;
    std::string refusal;
    std::size_t requests;  // what reached the site first
  };
  // Enough to pass the first check for SESSDATA, so the refusal has to come from the missing
  // bili_jct.
  const Credential sessdata_only({.sessdata = "sess"});
  const Row rows[] = {
      {"a room without SESSDATA", [] { WatchRoom room(1, Credential({.bili_jct = "jct"})); }, "no sessdata", 0},
      {"a room without bili_jct", [&] { WatchRoom room(1, sessdata_only); }, "no bili_jct", 0},
      // The room exists on the site before its handle is refused.
      {"match without bili_jct", [&] { test::run_handle(match(33, SeasonType::ANIME, sessdata_only)); },
       "no bili_jct", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    site.clear_requests();
    EXPECT_EQ(test::refusal_of(row.call), row.refusal);
    // Counts the match entry alone. The constructor rows must leave it at 0, while the match row
    // gets its answer from the site and fails afterwards.
    EXPECT_EQ(site.count(FakeWatchRoom::path("operate.match")), row.requests);
  }

  // The site's address of these entries is unknown: without the test's pointing, nothing is sent.
  vidkit::detail::reset_api_entry_overrides_for_tests();
  site.clear_requests();
  // Building the room still works at this point; the missing address matters only when an
  // operation is sent.
  WatchRoom room(42, account);
  // The error names the table and the entry, here "watchroom operate.open", so the reader knows
  // which address has to be filled in.
  EXPECT_EQ(test::refusal_of([&] { test::run_coroutine(room.open()); }),
            "ApiException: 接口 watchroom operate.open 没有已知的 URL，无法发送请求");
  EXPECT_TRUE(site.requests().empty());
}

}  // namespace
}  // namespace mirawen::vidkit::watchroom
