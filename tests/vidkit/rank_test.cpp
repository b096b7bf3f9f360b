/*
 * Checks what the ranking calls put on the wire and when they refuse to send anything. Both tests
 * are tables whose rows hold a call and its expected outcome; the loop clears the fake site's
 * record, makes the call and inspects what arrived. Queries and form bodies are compared whole, so
 * a surplus field fails as surely as a missing one. The fixture installs the fake routes and sets
 * up the entry overrides before a case starts.
 */
#include "vidkit/rank.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/area_checks.hpp"
#include "support/fake_site_rank.hpp"
#include "support/run_coroutine.hpp"

#include <functional>
#include <map>

namespace mirawen::vidkit::rank {
namespace {

using test::FakeRankPaths;
using test::FormFields;
using Query = std::multimap<std::string, std::string>;

// Holds the fake site, the host mapping and the entry overrides for the length of one case. The
// mapping is initialised from the site, so the site must be declared first.
class RankTest : public testing::Test {
 protected:
  void SetUp() override {
    test::install_rank_routes(site);
    test::point_rank_entries(overrides);
  }

  // Sessdata and bili_jct are enough for the account calls below; no user id is set.
  const Credential account{{.sessdata = "sess", .bili_jct = "jct"}};
  test::FakeSite site;
  std::unique_ptr<test::ScopedEnv> hosts = site.map_hosts();
  test::EntryOverrides overrides;
};

TEST_F(RankTest, EveryOperationSendsItsEntryAndFields) {
  // One call and the request it must produce. A null body means that the request is checked as a
  // form, otherwise its raw text is compared.
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* method;
    const char* path;
    // A multimap is sorted by name, so the order in which different fields were sent does not
    // matter, but a repeated or extra one breaks equality.
    Query query;       // the whole query
    FormFields form;   // the whole url-encoded body, in order
    const char* body;  // the raw body when it is JSON
  };
  // Drops the reply, since the rows are about the request alone.
  auto run = [](awaitable<Json> task) { test::run_coroutine(std::move(task)); };
  // The calls capture run and account by reference, which holds because they are made inside this
  // body. The first row passes WEEK and expects no day field, while the film chart turns WEEK into
  // day 7 and the series chart has 3 by default. Full-site and newcomer rankings share rid 0 and
  // differ in type; a zone keeps type all and has its own rid, such as 1007. Subscribing sends
  // state 1 and unsubscribing state 2.
  const Row rows[] = {
      {"full-site ranking: the period has no effect", [&] { run(get_rank(RankType::All, RankDayType::WEEK)); },
       "GET", FakeRankPaths::kV2, {{"web_location", "333.934"}, {"rid", "0"}, {"type", "all"}}, {}, nullptr},
      {"newcomers", [&] { run(get_rank(RankType::Rookie)); }, "GET", FakeRankPaths::kV2,
       {{"web_location", "333.934"}, {"rid", "0"}, {"type", "rookie"}}, {}, nullptr},
      {"zone ranking", [&] { run(get_rank(RankType::Kichiku)); }, "GET", FakeRankPaths::kV2,
       {{"web_location", "333.934"}, {"rid", "1007"}, {"type", "all"}}, {}, nullptr},
      {"films by week", [&] { run(get_rank(RankType::Movie, RankDayType::WEEK)); }, "GET", FakeRankPaths::kPgc,
       {{"web_location", "333.934"}, {"season_type", "2"}, {"day", "7"}}, {}, nullptr},
      {"series, default period", [&] { run(get_rank(RankType::GuochuangAnime)); }, "GET", FakeRankPaths::kPgc,
       {{"web_location", "333.934"}, {"season_type", "4"}, {"day", "3"}}, {}, nullptr},
      {"music issues", [&] { run(get_music_rank_list()); }, "GET", FakeRankPaths::kMusicSeries,
       {{"list_type", "1"}}, {}, nullptr},
      {"music issue detail", [&] { run(get_music_rank_weekly_detail(12)); }, "GET", FakeRankPaths::kMusicDetail,
       {{"list_id", "12"}}, {}, nullptr},
      {"music issue songs", [&] { run(get_music_rank_weekly_musics()); }, "GET", FakeRankPaths::kMusicContent,
       {{"list_id", "1"}}, {}, nullptr},
      {"member-centre chart", [&] { run(get_vip_rank(VIPRankType::MOVIE)); }, "GET", FakeRankPaths::kVip,
       {{"rank_id", "174"}}, {}, nullptr},
      {"comic chart: no csrf", [&] { run(get_manga_rank(MangeRankType::GRIL, account)); }, "POST",
       FakeRankPaths::kManga, {{"device", "pc"}, {"platform", "web"}}, {{"id", "12"}}, nullptr},
      {"live popularity", [&] { run(get_live_hot_rank()); }, "GET", FakeRankPaths::kLiveHot, {}, {}, nullptr},
      {"live guards", [&] { run(get_live_sailing_rank()); }, "GET", FakeRankPaths::kLiveSailing, {}, {}, nullptr},
      {"live super users", [&] { run(get_live_energy_user_rank(LiveEnergyRankType::PRE_MONTH, 2, 30)); }, "GET",
       FakeRankPaths::kLiveEnergy, {{"date", "pre_month"}, {"page", "2"}, {"page_size", "30"}}, {}, nullptr},
      {"live general chart: no area_id", [&] { run(get_live_rank(LiveRankType::MASTER_LEVEL)); }, "GET",
       FakeRankPaths::kLiveTop, {{"type", "master_level"}, {"page", "1"}, {"page_size", "20"}, {"is_trend", "1"}},
       {}, nullptr},
      {"live fan medals", [&] { run(get_live_user_medal_rank(3)); }, "GET", FakeRankPaths::kLiveMedal,
       {{"page", "3"}, {"page_size", "20"}}, {}, nullptr},
      {"subscribe", [&] { run(subscribe_music_rank(true, account)); }, "POST", FakeRankPaths::kMusicSubscribe, {},
       {{"list_id", "1"}, {"state", "1"}, {"csrf", "jct"}, {"csrf_token", "jct"}}, nullptr},
      {"unsubscribe", [&] { run(subscribe_music_rank(false, account)); }, "POST", FakeRankPaths::kMusicSubscribe,
       {}, {{"list_id", "1"}, {"state", "2"}, {"csrf", "jct"}, {"csrf_token", "jct"}}, nullptr},
      {"short-drama issues: an empty JSON object", [&] { run(get_playlet_rank_phases()); }, "POST",
       FakeRankPaths::kPlayletPhases, {}, {}, "{}"},
      {"short-drama issue", [&] { run(get_playlet_rank_info(42)); }, "POST", FakeRankPaths::kPlayletInfo, {}, {},
       R"({"phaseID": 42})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Several rows share a path, such as the three on kV2, so without clearing the count below
    // would include earlier rows.
    site.clear_requests();
    row.call();
    const auto sent = site.requests_to(row.path);
    // Fatal, because the lines below read sent[0], which does not exist when nothing arrived.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, row.method);
    EXPECT_EQ(test::url_query(sent[0]), row.query);
    // The JSON body is compared as text, so spacing counts: {"phaseID": 42} has a space after the
    // colon. The content type must match in full too, with no charset added.
    if (row.body) {
      EXPECT_EQ(sent[0].body, row.body);
      EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    } else {
      // The GET rows list an empty form, so a form field sent with them would fail here.
      EXPECT_EQ(test::form_fields(sent[0]), row.form);
    }
  }
}

// Calls that need an account must fail on their own, without the site seeing a request.
TEST_F(RankTest, AccountOperationsRefuseBeforeAnyRequest) {
  struct Row {
    const char* name;
    std::function<void()> call;
    std::string refusal;
  };
  // Has the first of the two cookies, so the check gets past sessdata and stops at bili_jct.
  const Credential sessdata_only({.sessdata = "sess"});
  // The first two rows rely on the calls' default account. Subscribing without one reports
  // sessdata, so that is checked ahead of bili_jct.
  const Row rows[] = {
      {"comic chart without account", [] { test::run_coroutine(get_manga_rank()); }, "no sessdata"},
      {"subscribe without account", [] { test::run_coroutine(subscribe_music_rank()); }, "no sessdata"},
      {"subscribe without bili_jct", [&] { test::run_coroutine(subscribe_music_rank(true, sessdata_only)); },
       "no bili_jct"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    site.clear_requests();
    // Compares the text of the refusal, so failing for another reason does not pass.
    EXPECT_EQ(test::refusal_of(row.call), row.refusal);
    // Both paths are checked for each row, whichever of them the row's call would have used.
    EXPECT_TRUE(site.requests_to(FakeRankPaths::kManga).empty());
    EXPECT_TRUE(site.requests_to(FakeRankPaths::kMusicSubscribe).empty());
  }
}

}  // namespace
}  // namespace mirawen::vidkit::rank
