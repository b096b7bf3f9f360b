/*
 * Runs the channel-series calls against a fake site and checks both the values they return and the
 * requests they leave in the site's log. The fixture builds the user and channel fakes on one
 * FakeSite and maps the hosts to it; run_coroutine then carries each call through to its result.
 * Tests set counts on the channel fake, make the call and look the requests up by path. Table rows
 * share one site, so each loop clears the log before its call.
 */
#include "vidkit/channel_series.hpp"

#include "vidkit/user.hpp"
#include "vidkit/utils/network.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/area_checks.hpp"
#include "support/fake_site_channel_series.hpp"
#include "support/fake_site_user.hpp"
#include "support/run_coroutine.hpp"

#include <functional>
#include <string>
#include <vector>

namespace mirawen::vidkit::channel_series {
namespace {

using test::FakeChannelSite;
using test::FormFields;
using Query = std::multimap<std::string, std::string>;

// Member order matters: site must exist before users, channels and hosts are built from it, and
// reverse destruction ends the host mapping while site is still alive.
class ChannelSeriesTest : public testing::Test {
 protected:
  std::vector<ChannelSeries> channels_of_owner() {
    user::User owner(FakeChannelSite::kOwner, viewer);
    return test::run_coroutine(owner.get_channels());
  }

  const Credential viewer{{.sessdata = "sess", .bili_jct = "jct"}};
  test::FakeSite site;
  test::FakeUserSite users{site};
  FakeChannelSite channels{site};
  std::unique_ptr<test::ScopedEnv> hosts = site.map_hosts();
};

TEST_F(ChannelSeriesTest, ChannelsAreReadPageByPageSeasonsFirst) {
  channels.channels = 45;
  const auto found = channels_of_owner();

  const auto pages = site.requests_to(FakeChannelSite::kList);
  ASSERT_EQ(pages.size(), 3u) << "20 + 20 + 20 reach 45";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(pages[i].param("page_num"), std::to_string(i + 1));
    EXPECT_EQ(pages[i].param("page_size"), "20");
    EXPECT_EQ(pages[i].param("mid"), "2233");
  }
  ASSERT_EQ(found.size(), 45u);
  // Channel n is a season when n is even: 23 seasons (ids 4000, 4002, ...) then 22 series (5001, ...).
  for (std::size_t i = 0; i < found.size(); ++i) {
    const bool season = i < 23;
    SCOPED_TRACE(i);
    EXPECT_EQ(found[i].get_type(), season ? ChannelSeriesType::SEASON : ChannelSeriesType::SERIES);
    // i = 22 gives 4044, the last season; i = 23 restarts at 5001 and i = 44 gives 5001 + 2 * 21 =
    // 5043, the last series.
    EXPECT_EQ(found[i].get_id(), season ? 4000 + 2 * static_cast<std::int64_t>(i)
                                        : 5001 + 2 * static_cast<std::int64_t>(i - 23));
    EXPECT_EQ(found[i].credential.sessdata, "sess");
  }

  // Every listed channel's metadata is cached: a handle built for one later needs no request.
  site.clear_requests();
  // These are the last season and the last series of the listing. Neither handle is given an
  // owner's uid (-1) or a credential, so the names can only come from what the listing stored.
  ChannelSeries season(-1, ChannelSeriesType::SEASON, 4044);
  EXPECT_EQ(test::run_coroutine(season.get_meta()).at("name"), "合集44");
  ChannelSeries series(-1, ChannelSeriesType::SERIES, 5043);
  EXPECT_EQ(test::run_coroutine(series.get_meta()).at("name"), "系列43");
  EXPECT_TRUE(site.requests().empty());
}

TEST_F(ChannelSeriesTest, ChannelPagingStopsWhereTheReplyGivesNoWayOn) {
  struct Row {
    const char* name;
    int channels;
    int reported_page_size;  // -1: the size asked, -2: none
    std::size_t requests;
    std::size_t handles;
  };
  // 40 channels need 2 requests because 2 * 20 already reaches the total; no third, empty page is
  // asked for. With a reported size of 0 or none the walk ends with the first reply and keeps its
  // 20 handles, although 45 channels exist.
  const Row rows[] = {
      {"exactly two pages", 40, -1, 2, 40},
      {"no channels", 0, -1, 1, 0},
      {"a page size of 0", 45, 0, 1, 20},
      {"no page size", 45, -2, 1, 20},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    site.clear_requests();
    channels.channels = row.channels;
    channels.reported_page_size = row.reported_page_size;
    EXPECT_EQ(channels_of_owner().size(), row.handles);
    EXPECT_EQ(site.count(FakeChannelSite::kList), row.requests);
  }
}

TEST_F(ChannelSeriesTest, HandleReadsItsMetadataOnceAndWithoutTheAccount) {
  // With -1 as uid the owner is unknown, so get_owner has to read the season's metadata first. An
  // id already in the metadata cache would need no request, so 7 lies outside the ids of the
  // listing test.
  ChannelSeries season(-1, ChannelSeriesType::SEASON, 7, viewer);
  const user::User owner = test::run_handle(season.get_owner());
  EXPECT_EQ(owner.get_uid(), FakeChannelSite::kOwner);
  EXPECT_EQ(owner.credential.sessdata, "sess");
  EXPECT_EQ(test::run_handle(season.get_owner()).get_uid(), FakeChannelSite::kOwner);
  EXPECT_EQ(test::run_coroutine(season.get_meta()).at("mid"), FakeChannelSite::kOwner) << "taken from the upper";
  // Two get_owner calls and one get_meta share a single metadata request.
  const auto asked = site.requests_to(FakeChannelSite::kSeasonInfo);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].param("season_id"), "7");
  EXPECT_EQ(asked[0].cookies.at("SESSDATA"), "") << "the list's metadata is public";

  // A handle built with its owner's uid asks for the videos straight away.
  site.clear_requests();
  ChannelSeries known(FakeChannelSite::kOwner, ChannelSeriesType::SERIES, 8, viewer);
  test::run_coroutine(known.get_videos());
  EXPECT_EQ(site.count(FakeChannelSite::kSeriesInfo), 0u);
  EXPECT_EQ(site.count(FakeChannelSite::kSeriesVideos), 1u);
}

TEST_F(ChannelSeriesTest, VideoPagesAskTheOwnersListingOfTheirKind) {
  struct Row {
    const char* name;
    ChannelSeriesType type;
    ChannelOrder order;
    const char* path;
    // The comparison goes by position, so the pairs stand in the order in which the recorded query
    // yields them, sorted by key.
    FormFields query;
  };
  // One ChannelOrder is spelled differently for each kind: CHANGE becomes sort_reverse=true for a
  // season but sort=asc for a series, and the paging fields change from page_num and page_size to
  // pn and ps.
  const Row rows[] = {
      {"season, default order", ChannelSeriesType::SEASON, ChannelOrder::DEFAULT, FakeChannelSite::kSeasonVideos,
       {{"mid", "2233"}, {"page_num", "2"}, {"page_size", "30"}, {"season_id", "9"}, {"sort_reverse", "false"}}},
      {"season, ascending", ChannelSeriesType::SEASON, ChannelOrder::CHANGE, FakeChannelSite::kSeasonVideos,
       {{"mid", "2233"}, {"page_num", "2"}, {"page_size", "30"}, {"season_id", "9"}, {"sort_reverse", "true"}}},
      {"series, default order", ChannelSeriesType::SERIES, ChannelOrder::DEFAULT, FakeChannelSite::kSeriesVideos,
       {{"mid", "2233"}, {"pn", "2"}, {"ps", "30"}, {"series_id", "9"}, {"sort", "desc"}}},
      {"series, ascending", ChannelSeriesType::SERIES, ChannelOrder::CHANGE, FakeChannelSite::kSeriesVideos,
       {{"mid", "2233"}, {"pn", "2"}, {"ps", "30"}, {"series_id", "9"}, {"sort", "asc"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    site.clear_requests();
    ChannelSeries list(FakeChannelSite::kOwner, row.type, 9, viewer);
    test::run_coroutine(list.get_videos(row.order, 2, 30));
    const auto sent = site.requests_to(row.path);
    ASSERT_EQ(sent.size(), 1u);
    FormFields query;
    for (const auto& [key, value] : sent[0].query) {
      // The signature fields w_rid and wts change with the signing time and can't stand in a fixed
      // table; web_location is left out of the comparison too.
      if (key != "w_rid" && key != "wts" && key != "web_location") query.emplace_back(key, value);
    }
    EXPECT_EQ(query, row.query);
    EXPECT_FALSE(sent[0].param("w_rid").empty()) << "the listing is WBI-signed";
  }
}

TEST_F(ChannelSeriesTest, DeletingASeriesSendsEveryOneOfItsVideos) {
  struct Row {
    const char* name;
    int videos;
    std::size_t pages;
    std::string aids;
  };
  std::string all_45;
  for (int n = 1; n <= 45; ++n) all_45 += (n > 1 ? "," : "") + std::to_string(31000 + n);
  // 45 videos take 3 pages of 20. An empty series asks for no page at all, yet the delete still
  // goes out, with aids present but empty.
  const Row rows[] = {{"45 videos", 45, 3, all_45}, {"an empty series", 0, 0, ""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    site.clear_requests();
    channels.series_videos = row.videos;
    // Both rows delete series 31 with different video counts, so the count must be read anew each
    // time; one remembered from the first row would ask for 3 pages again.
    test::run_coroutine(del_channel_series(31, viewer));
    const auto pages = site.requests_to(FakeChannelSite::kSeriesVideos);
    ASSERT_EQ(pages.size(), row.pages);
    for (std::size_t i = 0; i < pages.size(); ++i) {
      EXPECT_EQ(pages[i].param("pn"), std::to_string(i + 1));
      EXPECT_EQ(pages[i].param("ps"), "20");
      EXPECT_EQ(pages[i].param("mid"), "7") << "the account's own listing";
    }
    const auto deleted = site.requests_to(FakeChannelSite::kDelete);
    ASSERT_EQ(deleted.size(), 1u);
    // These fields travel in the URL, not in the body. Query is a multimap, so the order of the
    // fields doesn't matter, but a doubled one would fail the comparison.
    EXPECT_EQ(test::url_query(deleted[0]),
              (Query{{"csrf", "jct"}, {"mid", "7"}, {"series_id", "31"}, {"aids", row.aids}}));
  }
}

TEST_F(ChannelSeriesTest, AccountWritesSendTheirWholeForm) {
  struct Row {
    const char* name;
    std::function<awaitable<Json>()> call;
    const char* path;
    FormFields form;
    Query query = {};
  };
  // Creating a series and removing videos repeat csrf in the URL besides sending it in the form.
  // The other rows keep the empty default and so demand a URL without any query.
  const Query csrf = {{"csrf", "jct"}};
  const Row rows[] = {
      {"create with videos", [&] { return create_channel_series("新系列", {1, 2, 3}, {}, "说明", viewer); },
       FakeChannelSite::kCreate,
       {{"mid", "7"}, {"aids", "1,2,3"}, {"name", "新系列"}, {"keywords", ""}, {"description", "说明"},
        {"csrf", "jct"}, {"csrf_token", "jct"}},
       csrf},
      {"create with keywords", [&] { return create_channel_series("s", {}, {"a", "b"}, "", viewer); },
       FakeChannelSite::kCreate,
       {{"mid", "7"}, {"aids", ""}, {"name", "s"}, {"keywords", "a,b"}, {"description", ""}, {"csrf", "jct"},
        {"csrf_token", "jct"}},
       csrf},
      {"add videos", [&] { return add_aids_to_series(31, {4, 5}, viewer); }, FakeChannelSite::kAddAids,
       {{"mid", "7"}, {"series_id", "31"}, {"aids", "4,5"}, {"csrf", "jct"}, {"csrf_token", "jct"}}},
      {"remove videos", [&] { return del_aids_from_series(31, {4}, viewer); }, FakeChannelSite::kDelAids,
       {{"mid", "7"}, {"series_id", "31"}, {"aids", "4"}, {"csrf", "jct"}, {"csrf_token", "jct"}}, csrf},
      {"follow a season", [&] { return set_follow_channel_season(9, true, viewer); }, FakeChannelSite::kFollow,
       {{"season_id", "9"}, {"csrf", "jct"}, {"csrf_token", "jct"}}},
      {"unfollow a season", [&] { return set_follow_channel_season(9, false, viewer); }, FakeChannelSite::kUnfollow,
       {{"season_id", "9"}, {"csrf", "jct"}, {"csrf_token", "jct"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    site.clear_requests();
    test::run_coroutine(row.call());
    const auto sent = site.requests_to(row.path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(test::form_fields(sent[0]), row.form);
    EXPECT_EQ(test::url_query(sent[0]), row.query);
  }
}

TEST_F(ChannelSeriesTest, RefusalsComeBeforeAnyRequest) {
  // The constructor itself refuses an id of -1 or a missing type. The uid of -1 isn't the cause,
  // as the tests above build handles with it.
  EXPECT_EQ(test::refusal_of([] { ChannelSeries(-1, ChannelSeriesType::SEASON, -1); }), "ApiException: 未满足条件");
  EXPECT_EQ(test::refusal_of([] { ChannelSeries(-1, std::nullopt, 5); }), "ApiException: 未满足条件");
  const Credential no_jct({.sessdata = "sess"});
  EXPECT_EQ(test::refusal_of([&] { test::run_coroutine(create_channel_series("s", {}, {}, "", no_jct)); }),
            "no bili_jct");
  // This credential lacks both parts; the message shows that sessdata is checked before bili_jct.
  EXPECT_EQ(test::refusal_of([] { test::run_coroutine(del_channel_series(31, Credential{})); }), "no sessdata");
  EXPECT_EQ(test::refusal_of([&] { test::run_coroutine(add_aids_to_series(31, {1}, no_jct)); }), "no bili_jct");
  EXPECT_TRUE(site.requests().empty());
}

}  // namespace
}  // namespace mirawen::vidkit::channel_series
