/*
 * Sends music calls to a fake site and compares what arrived there, the method and the whole
 * query, with a table of expected values. Routes and entries are installed before the first call,
 * and the record of requests is cleared before each row, so a row is judged on its own traffic.
 */
#include "vidkit/music.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/area_checks.hpp"
#include "support/fake_site_music.hpp"
#include "support/run_coroutine.hpp"

#include <functional>

namespace mirawen::vidkit::music {
namespace {

using test::FakeMusicPaths;
using test::FormFields;

TEST(MusicTest, EveryOperationSendsItsEntryAndQuery) {
  test::FakeSite site;
  // Held in a local so that the mapping object lives until the test ends, past the last call.
  const auto hosts = site.map_hosts();
  test::EntryOverrides entries;
  test::install_music_routes(site);
  test::point_music_entries(entries);

  struct Row {
    const char* name;
    std::function<void()> call;
    const char* path;
    FormFields query;  // the whole query, by name
  };
  Music song("MA436038343856245020");
  const Row rows[] = {
      {"details", [&] { EXPECT_EQ(test::run_coroutine(song.get_info())["music_id"], song.get_music_id()); },
       FakeMusicPaths::kDetail, {{"music_id", "MA436038343856245020"}}},
      {"videos", [&] { test::run_coroutine(song.get_music_videos()); }, FakeMusicPaths::kVideos,
       {{"music_id", "MA436038343856245020"}}},
      {"recommendations", [] { test::run_coroutine(get_homepage_recommend()); }, FakeMusicPaths::kRecommend, {}},
      {"index with the defaults: ALL tags are empty values", [] { test::run_coroutine(get_music_index_info()); },
       FakeMusicPaths::kIndex,
       {{"genre", ""}, {"keyword", ""}, {"lang", ""}, {"pn", "1"}, {"ps", "10"}, {"type", "1"}}},
      {"index with every filter",
       [] {
         // The expected query shows the numbers behind the enum arguments: JAPAN is sent as lang
         // 7, RHYTHM_BLUES as genre 12 and HOT as type 2, while 2 and 30 become pn and ps. The
         // keyword contains an ampersand, which would split the query if it were sent unescaped.
         test::run_coroutine(get_music_index_info("夜曲 & 晴天", MusicIndexTags::Lang::JAPAN,
                                                  MusicIndexTags::Genre::RHYTHM_BLUES, MusicOrder::HOT, 2, 30));
       },
       FakeMusicPaths::kIndex,
       {{"genre", "12"}, {"keyword", "夜曲 & 晴天"}, {"lang", "7"}, {"pn", "2"}, {"ps", "30"}, {"type", "2"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    site.clear_requests();
    row.call();
    const auto sent = site.requests_to(row.path);
    // Stops the test when the count is wrong, since sent[0] is read next and must exist.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(FormFields(sent[0].query.begin(), sent[0].query.end()), row.query);
  }
}

}  // namespace
}  // namespace mirawen::vidkit::music
