#include "vidkit/bangumi.hpp"

#include "vidkit/exceptions.hpp"
#include "vidkit/utils/aid_bvid.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "area_fixture.hpp"
#include "support/area_checks.hpp"
#include "support/fake_site_bangumi.hpp"

#include <map>
#include <string>
#include <vector>

namespace mirawen::vidkit::bangumi {
namespace {

using test::FakeBangumiSite;
using test::refusal_of;
using Query = std::map<std::string, std::string>;

std::tm date_time(int year, int month, int day, int hour) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  return t;
}

class BangumiTest : public AreaTest {
 protected:
  Query query_of(const test::RecordedRequest& request) const {
    const auto q = test::url_query(request);
    return Query(q.begin(), q.end());
  }

  FakeBangumiSite fake{server};
};

// The process-wide id maps outlive a case, so each case uses media ids of its own.
TEST_F(BangumiTest, IdsResolveThroughTheFewestRequests) {
  EXPECT_EQ(refusal_of([] { Bangumi b; }), "invalid_argument: 需要 Media_id 或 Season_id 或 epid 中的一个 !");

  Bangumi by_media(91001);
  EXPECT_EQ(run(by_media.get_season_id()), FakeBangumiSite::kSeasonId);
  ASSERT_EQ(sent(FakeBangumiSite::kMetaPath).size(), 1u);
  EXPECT_EQ(sent(FakeBangumiSite::kMetaPath)[0].param("media_id"), "91001");
  ASSERT_EQ(sent(FakeBangumiSite::kSeasonPath).size(), 1u);
  EXPECT_EQ(query_of(sent(FakeBangumiSite::kSeasonPath)[0]),
            (Query{{"media_id", "91001"}, {"season_id", std::to_string(FakeBangumiSite::kSeasonId)}}));
  server.clear_requests();
  EXPECT_EQ(run(by_media.get_raw()).first.at("media_id"), 91001);
  EXPECT_EQ(server.requests().size(), 0u) << "the collective information is kept";

  Bangumi by_episode(-1, -1, FakeBangumiSite::kEp1);
  EXPECT_EQ(run(by_episode.get_media_id()), FakeBangumiSite::kMediaId);
  EXPECT_EQ(run(by_episode.get_season_id()), FakeBangumiSite::kSeasonId);
  ASSERT_EQ(sent(FakeBangumiSite::kSeasonPath).size(), 1u);
  EXPECT_EQ(query_of(sent(FakeBangumiSite::kSeasonPath)[0]), (Query{{"ep_id", "330001"}}));
  EXPECT_EQ(sent(FakeBangumiSite::kMetaPath).size(), 0u);

  server.clear_requests();
  Bangumi pair(91002, 92002);
  Bangumi media_only(91002);
  EXPECT_EQ(run(media_only.get_season_id()), 92002);
  Bangumi season_only(-1, 92002);
  EXPECT_EQ(run(season_only.get_media_id()), 91002);
  EXPECT_EQ(server.requests().size(), 0u) << "both answers come from the process-wide maps";
}

TEST_F(BangumiTest, OverseaEpisodeListIsNormalisedAndSetMediaIdLeavesOversea) {
  test::EntryOverrides entries;
  FakeBangumiSite::point_oversea(entries);
  Bangumi b(-1, FakeBangumiSite::kSeasonId, FakeBangumiSite::kEp1, true);
  const Json list = run(b.get_episode_list());
  const Json& eps = list.at("main_section").at("episodes");
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0].at("id"), FakeBangumiSite::kEp1);
  EXPECT_EQ(eps[0].at("longtitle"), "开端");
  EXPECT_EQ(eps[0].at("title"), "1");
  EXPECT_EQ(eps[1].at("id"), FakeBangumiSite::kEp2);
  EXPECT_TRUE(eps[1].at("longtitle").is_null());
  EXPECT_TRUE(eps[1].at("title").is_null());
  EXPECT_EQ(sent(FakeBangumiSite::kSectionPath).size(), 0u);
  ASSERT_TRUE(b.ep_item());
  ASSERT_EQ(b.ep_item()->size(), 1u);
  EXPECT_EQ(b.ep_item()->at(0).at("index"), "1");

  run(b.set_media_id(91003));
  EXPECT_FALSE(b.oversea());
  EXPECT_EQ(sent(FakeBangumiSite::kSeasonPath).size(), 1u);
}

TEST_F(BangumiTest, ListedEpisodesKnowTheirIdsAndSeasonWithoutARequest) {
  Bangumi season(-1, FakeBangumiSite::kSeasonId);
  auto episodes = run(season.get_episodes());
  ASSERT_EQ(episodes.size(), 2u);
  server.clear_requests();
  EXPECT_EQ(run(episodes[1].get_aid()), FakeBangumiSite::kEp2Aid);
  EXPECT_EQ(run(episodes[1].get_bvid()), aid2bvid(FakeBangumiSite::kEp2Aid));
  EXPECT_EQ(run(episodes[1].get_cid()), FakeBangumiSite::kEp2Cid);
  EXPECT_TRUE(test::run_handle(episodes[1].get_bangumi()) == season);
  Episode rebuilt(FakeBangumiSite::kEp1);
  EXPECT_EQ(run(rebuilt.get_aid()), FakeBangumiSite::kEp1Aid);
  EXPECT_EQ(server.requests().size(), 0u);

  // set_epid forgets what the season told and reads the new episode's season.
  run(rebuilt.set_epid(330777));
  EXPECT_EQ(run(rebuilt.get_aid()), FakeBangumiSite::kLoneAid);
  EXPECT_EQ(run(rebuilt.get_cid()), FakeBangumiSite::kLoneCid);
  ASSERT_EQ(sent(FakeBangumiSite::kSeasonPath).size(), 1u);
  EXPECT_EQ(sent(FakeBangumiSite::kSeasonPath)[0].param("ep_id"), "330777");
  EXPECT_EQ(sent(FakeBangumiSite::kPlayUrlPath).size(), 0u);
}

TEST_F(BangumiTest, AnUnlistedEpisodeReadsItsIdsFromItsSeason) {
  test::FakeSite::Video video;
  video.bvid = aid2bvid(FakeBangumiSite::kLoneAid);
  video.aid = FakeBangumiSite::kLoneAid;
  video.cid = FakeBangumiSite::kLoneCid;
  server.add_video(video);

  Episode ep(330500, logged_in());
  EXPECT_EQ(run(ep.get_cid()), FakeBangumiSite::kLoneCid);
  EXPECT_EQ(run(ep.get_aid()), FakeBangumiSite::kLoneAid);
  EXPECT_EQ(run(ep.get_bvid()), aid2bvid(FakeBangumiSite::kLoneAid));
  Bangumi season = test::run_handle(ep.get_bangumi());
  EXPECT_EQ(run(season.get_season_id()), FakeBangumiSite::kSeasonId);
  // A video operation of the episode reaches the real video through the episode's ids.
  EXPECT_EQ(run(ep.get_info()).at("aid"), FakeBangumiSite::kLoneAid);
  EXPECT_EQ(sent("/x/web-interface/view").at(0).param("bvid"), aid2bvid(FakeBangumiSite::kLoneAid));
  const auto asked = sent(FakeBangumiSite::kSeasonPath);
  ASSERT_EQ(asked.size(), 1u) << "one season request serves every id";
  EXPECT_EQ(asked[0].param("ep_id"), "330500");
  EXPECT_EQ(sent(FakeBangumiSite::kPlayUrlPath).size(), 0u);

  // The play addresses are asked for only when wanted.
  EXPECT_EQ(run(ep.get_download_url()).at("quality"), 80);
  const auto play = sent(FakeBangumiSite::kPlayUrlPath);
  ASSERT_EQ(play.size(), 1u);
  EXPECT_EQ(play[0].param("ep_id"), "330500");
  EXPECT_EQ(play[0].param("fnval"), "4048");

  EXPECT_EQ(refusal_of([&] { ep.set_aid(5); }), "ApiException: 此方法不可用于 Episode 类。");
  EXPECT_EQ(refusal_of([&] { ep.set_bvid(aid2bvid(5)); }), "ApiException: 此方法不可用于 Episode 类。");

  server.clear_requests();
  Episode anonymous(330501);
  EXPECT_EQ(refusal_of([&] { test::run_coroutine(anonymous.set_favorite({}, {})); }),
            "ApiException: 对收藏夹无修改。请至少提供 add_media_ids 和 del_media_ids 中的其中一个。");
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(BangumiTest, IndexSendsTheFilterSetsMembers) {
  run(get_index_info());
  EXPECT_EQ(query_of(sent(FakeBangumiSite::kIndexPath).at(0)),
            (Query{{"season_type", "1"}, {"season_version", "-1"}, {"spoken_language_type", "-1"}, {"area", "-1"},
                   {"is_finish", "-1"}, {"copyright", "-1"}, {"season_status", "-1"}, {"season_month", "-1"},
                   {"year", "-1"}, {"style_id", "-1"}, {"order", "4"}, {"sort", "0"}, {"page", "1"},
                   {"pagesize", "20"}, {"type", "1"}}));

  server.clear_requests();
  IndexFilterMeta::Movie movie;
  movie.area = IndexFilter::Area::ANIME_OTHER;
  movie.payment = IndexFilter::Payment::PAID;
  movie.release_date = IndexFilter::make_time_filter(date_time(2019, 1, 1, 0), std::nullopt);
  run(get_index_info(movie, IndexFilter::Order::PLAY, IndexFilter::Sort::ASC, 2, 10));
  std::string other_areas = "1";
  for (int code = 4; code <= 70; ++code) other_areas += "," + std::to_string(code);
  EXPECT_EQ(query_of(sent(FakeBangumiSite::kIndexPath).at(0)),
            (Query{{"season_type", "2"}, {"area", other_areas}, {"release_date", "[2019-01-01 00:00:00,)"},
                   {"style_id", "-1"}, {"season_status", "2,6"}, {"order", "2"}, {"sort", "1"}, {"page", "2"},
                   {"pagesize", "10"}, {"type", "1"}}));

  server.clear_requests();
  IndexFilterMeta::Documentary documentary;
  documentary.producer = IndexFilter::Producer::BBC;
  documentary.style = std::nullopt;
  run(get_index_info(documentary));
  EXPECT_EQ(query_of(sent(FakeBangumiSite::kIndexPath).at(0)),
            (Query{{"season_type", "3"}, {"release_date", "-1"}, {"season_status", "-1"}, {"producer_id", "1"},
                   {"order", "4"}, {"sort", "0"}, {"page", "1"}, {"pagesize", "20"}, {"type", "1"}}));

  server.clear_requests();
  EXPECT_EQ(refusal_of([] {
              test::run_coroutine(get_index_info(IndexFilterMeta::Anime{}, IndexFilter::Order::SCORE,
                                                 IndexFilter::Sort::ASC));
            }),
            "invalid_argument: order 为 Index_Filter.ORDER.SCORE 时，sort 不能为 Index_Filter.SORT.ASC");
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST(BangumiIndexFilter, TimeRanges) {
  using IndexFilter::make_time_filter;
  EXPECT_EQ(make_time_filter(std::int64_t{2019}, std::int64_t{2020}), "[2019,2020)");
  EXPECT_EQ(make_time_filter(std::int64_t{2019}, std::nullopt, false, true), "(2019,]");
  EXPECT_EQ(make_time_filter(), "[,)");
  EXPECT_EQ(make_time_filter(std::string("2019"), date_time(2020, 3, 2, 8)),
            "[2019,2020-03-02 08:00:00)");
}

}  // namespace
}  // namespace mirawen::vidkit::bangumi
