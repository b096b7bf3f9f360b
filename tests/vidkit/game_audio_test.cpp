/*
 * Checks the requests of the game, audio, app and client calls against a fake site. Most
 * operations sit in one table that gives the method, path, full query and full body expected of
 * them. Calls that need more than a comparison have their own tests: the signed splash request,
 * the coin refusal, and the lookup of a game's code, which takes two requests. SetUp must install
 * the routes and point the entries at them before an operation runs.
 */
#include "vidkit/app.hpp"
#include "vidkit/audio.hpp"
#include "vidkit/client.hpp"
#include "vidkit/game.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/area_checks.hpp"
#include "support/fake_site_game.hpp"
#include "support/run_coroutine.hpp"

#include <ctime>
#include <functional>
#include <map>

namespace mirawen::vidkit {
namespace {

using test::FakeGamePaths;
using test::FormFields;
using Query = std::multimap<std::string, std::string>;

class GameAudioTest : public testing::Test {
 protected:
  // Both steps are needed: the routes give the fake its answers, and the entries lead the calls to
  // those routes.
  void SetUp() override {
    test::install_game_routes(site);
    test::point_game_entries(overrides);
  }

  const Credential account{{.sessdata = "sess", .bili_jct = "jct"}};
  test::FakeSite site;
  // Comes after `site` in the declarations, so it goes away while the fake is still alive.
  std::unique_ptr<test::ScopedEnv> hosts = site.map_hosts();
  test::EntryOverrides overrides;
};

TEST_F(GameAudioTest, EveryOperationSendsItsEntryAndFields) {
  // The whole query and body are compared, so an extra parameter fails a row just as a missing one
  // does. A multimap sorts by key, which makes the order of the query irrelevant.
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* method;
    const char* path;
    Query query;      // the whole query
    FormFields form;  // the whole body, in order
  };
  // Drops the result, so that calls of one shape fit a std::function<void()>; the rows look only
  // at what was sent.
  auto run = [](awaitable<Json> task) { test::run_coroutine(std::move(task)); };
  // The handles are named here because the rows capture them by reference and run later, in the
  // loop.
  game::Game card_game(105);
  audio::Audio track(590187, account);
  audio::AudioList list(10624);
  // Rows that leave arguments out pin the defaults, such as page 1 with 20 entries for the public
  // tests, or a birth that is sent although it is empty. The coins row carries csrf twice: in the
  // query, and in the body next to csrf_token.
  const Row rows[] = {
      {"game card", [&] { run(card_game.get_info()); }, "GET", FakeGamePaths::kInfo, {{"game_base_id", "105"}}, {}},
      {"game accounts", [&] { run(card_game.get_up_info()); }, "GET", FakeGamePaths::kUp, {{"game_base_id", "105"}},
       {}},
      {"game detail", [&] { run(card_game.get_detail()); }, "GET", FakeGamePaths::kDetail,
       {{"game_base_id", "105"}}, {}},
      {"game guides", [&] { run(card_game.get_wiki()); }, "GET", FakeGamePaths::kWiki, {{"game_base_id", "105"}}, {}},
      {"game videos", [&] { run(card_game.get_videos()); }, "GET", FakeGamePaths::kVideos,
       {{"game_base_id", "105"}}, {}},
      {"game chart", [&] { run(game::get_game_rank(game::GameRankType::CLIENT, 2)); }, "GET", FakeGamePaths::kRank,
       {{"ranking_type", "11"}, {"page_num", "2"}, {"page_size", "20"}}, {}},
      {"public tests", [&] { run(game::get_start_test_list()); }, "GET", FakeGamePaths::kStartTest,
       {{"x-fix-page-num", "1"}, {"page_num", "1"}, {"page_size", "20"}}, {}},
      {"track", [&] { run(track.get_info()); }, "GET", FakeGamePaths::kAudioInfo, {{"sid", "590187"}}, {}},
      {"track tags", [&] { run(track.get_tags()); }, "GET", FakeGamePaths::kAudioTag, {{"sid", "590187"}}, {}},
      {"track address", [&] { run(track.get_download_url()); }, "GET", FakeGamePaths::kAudioUrl,
       {{"sid", "590187"}, {"privilege", "2"}, {"quality", "2"}}, {}},
      {"coins", [&] { run(track.add_coins(1)); }, "POST", FakeGamePaths::kAudioCoin,
       {{"sid", "590187"}, {"multiply", "1"}, {"csrf", "jct"}}, {{"csrf", "jct"}, {"csrf_token", "jct"}}},
      {"list", [&] { run(list.get_info()); }, "GET", FakeGamePaths::kListInfo, {{"sid", "10624"}}, {}},
      {"list tags", [&] { run(list.get_tags()); }, "GET", FakeGamePaths::kListTag, {{"sid", "10624"}}, {}},
      {"list songs: always 100 a page", [&] { run(list.get_song_list(3)); }, "GET", FakeGamePaths::kListSongs,
       {{"sid", "10624"}, {"pn", "3"}, {"ps", "100"}}, {}},
      {"user statistics", [&] { run(audio::get_user_stat(7)); }, "GET", FakeGamePaths::kAudioUser, {{"uid", "7"}},
       {}},
      {"hot lists", [&] { run(audio::get_hot_song_list()); }, "GET", FakeGamePaths::kListHot,
       {{"pn", "1"}, {"ps", "100"}}, {}},
      {"splash defaults", [&] { run(app::get_loading_images()); }, "GET", FakeGamePaths::kSplash,
       {{"build", "999999999"}, {"mobi_app", "android"}, {"platform", "android"}, {"height", "1920"},
        {"width", "1080"}, {"birth", ""}},
       {}},
      {"splash for a birthday on an iPhone",
       [&] { run(app::get_loading_images("iphone", "ios", 2532, 1170, 100, "0214")); }, "GET", FakeGamePaths::kSplash,
       {{"build", "100"}, {"mobi_app", "iphone"}, {"platform", "ios"}, {"height", "2532"}, {"width", "1170"},
        {"birth", "0214"}},
       {}},
      {"zone", [&] { run(client::get_zone()); }, "GET", FakeGamePaths::kZone, {}, {}},
      {"live zone", [&] { run(client::get_zone_live()); }, "GET", FakeGamePaths::kLiveZone, {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    site.clear_requests();
    row.call();
    const auto sent = site.requests_to(row.path);
    // Ends the test unless exactly one request arrived, since the checks below index the first.
    // Only requests to the row's own path are looked at.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, row.method);
    // Query and form are read separately, so a field sent in the wrong one of the two is noticed.
    EXPECT_EQ(test::url_query(sent[0]), row.query);
    EXPECT_EQ(test::form_fields(sent[0]), row.form);
  }
}

TEST_F(GameAudioTest, BrandSplashIsSignedWithTheTimeOfAsking) {
  // Taken before the call, so the time sent must lie between two readings of the clock. If the
  // second changes from 1000 to 1001 during the call, either value passes.
  const auto before = std::time(nullptr);
  test::run_coroutine(app::get_loading_images_special("ipad", "ios", 2048, 1536));
  const auto sent = site.requests_to(FakeGamePaths::kSplashBrand);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].param("mobi_app"), "ipad");
  // The sizes go out as screen_height and screen_width here; the plain splash call uses height and
  // width, and the former must be absent.
  EXPECT_EQ(sent[0].param("screen_height"), "2048");
  EXPECT_EQ(sent[0].param("screen_width"), "1536");
  EXPECT_EQ(sent[0].query.count("height"), 0u);
  const auto ts = std::stoll(sent[0].param("ts"));
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, std::time(nullptr));
  EXPECT_FALSE(sent[0].param("appkey").empty());
  // Only the length can be fixed in advance, because the signed parameters include the current
  // time.
  EXPECT_EQ(sent[0].param("sign").size(), 32u);
}

TEST_F(GameAudioTest, CoinsNeedAnAccountBeforeAnyRequest) {
  // The track has no credential, so the call has to fail on sessdata before anything is sent.
  EXPECT_EQ(test::refusal_of([] { test::run_coroutine(audio::Audio(1).add_coins()); }), "no sessdata");
  EXPECT_TRUE(site.requests_to(FakeGamePaths::kAudioCoin).empty());
}

TEST_F(GameAudioTest, WikiApiRootIsOnTheGameWikiHost) {
  // The address is put together locally and returned as it is, with no coroutine to run.
  EXPECT_EQ(game::get_wiki_api_root("ys"), "https://wiki.biligame.com/ys/api.php");
}

TEST_F(GameAudioTest, GameCodeComesFromTheWikiPageTemplate) {
  struct Row {
    const char* name;
    std::optional<std::string> code;
    std::string refusal;
  };
  // No code has two meanings here. For "无域名" the lookup succeeds and finds none; in the last two
  // rows it raises, so the variable is never assigned.
  const Row rows[] = {
      {"原神", "ys", ""},  // escaped characters decoded, trailing spaces dropped, first template only
      {"mahjong soul", "mjsoul", ""},  // the lower-case title is kept whole
      {"无域名", std::nullopt, ""},
      {"无模板", std::nullopt, "ApiException: 获取游戏编码失败"},
      {"不存在的游戏", std::nullopt, "ApiException: 未找到游戏"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    site.clear_requests();
    // Declared outside the lambda and anew for each row, so a lookup that raises leaves it empty
    // instead of keeping the previous row's code.
    std::optional<std::string> code;
    EXPECT_EQ(test::refusal_of([&] { code = test::run_coroutine(game::game_name2id(row.name)); }), row.refusal);
    EXPECT_EQ(code, row.code);
  }
  // Both requests go to the wiki's api.php unsigned; the page is asked by its title.
  site.clear_requests();
  test::run_coroutine(game::game_name2id("mahjong soul"));
  const auto sent = site.requests_to(FakeGamePaths::kWikiApi);
  // One lookup takes exactly two requests, a search and then the page. Both queries are compared
  // whole, so a signature parameter would make them differ. The search has the name with its
  // space, the page request has "mahjong_soul".
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].query, (Query{{"action", "opensearch"}, {"format", "json"}, {"formatversion", "2"},
                                  {"search", "mahjong soul"}, {"namespace", "0"}, {"limit", "10"}}));
  EXPECT_EQ(sent[1].query, (Query{{"action", "query"}, {"prop", "revisions"}, {"titles", "mahjong_soul"},
                                  {"rvprop", "content"}, {"format", "json"}}));
}

}  // namespace
}  // namespace mirawen::vidkit
