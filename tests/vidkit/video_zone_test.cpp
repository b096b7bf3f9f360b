/*
 * Checks the look-ups over the video zone tree, first on a small JSON file in a temporary
 * directory and then on the packaged data, and after that the zone and tag requests sent to a fake
 * server. The file-based tests share one global override of the zone file: it has to be set before
 * a look-up and cleared afterwards, or the packaged test would read the wrong tree. The request
 * tests register routes first, run a call to its end and then read back what the server received.
 */
#include "vidkit/video_zone.hpp"

#include "vidkit/exceptions.hpp"
#include "vidkit/video_tag.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "area_fixture.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace mirawen::vidkit {
namespace {

using namespace video_zone;
using video_tag::Tag;

// A main zone with the text-written id 36 has a sub-zone of the same id, and so has a later main
// zone; a main zone without tid holds a sub-zone whose name also contains "科学".
constexpr const char* kZones = R"([
  {"name": "动画", "tid": 1, "sub": [{"name": "MAD·AMV", "tid": 24}, {"name": "综合", "tid": 27}]},
  {"name": "知识", "tid": "36", "sub": [{"name": "科学科普", "tid": 201}, {"name": "同号", "tid": 36}]},
  {"name": "无编号", "sub": [{"name": "科学实验", "tid": 999}]},
  {"name": "科技", "tid": 188, "code": "tech", "sub": [{"name": "数码", "tid": 95}, {"name": "别处", "tid": 36}]}
])";

class ZoneFileTest : public testing::Test {
 protected:
  // The file is written before the override names it. Each test has a fixture of its own, so a
  // test may delete or change the file without touching the next one.
  void SetUp() override {
    test::write_file(dir / "video_zone.json", kZones);
    video_zone::detail::set_zone_file_for_tests(dir / "video_zone.json");
  }
  // Without this reset the override would keep naming a path in this test's temporary directory,
  // and PackagedZones would not see the packaged tree.
  void TearDown() override { video_zone::detail::set_zone_file_for_tests(std::nullopt); }

  // Turns a null zone into "-", so that found and missing zones fit the same table of plain
  // strings. A zone without a name throws in at() and fails the test.
  static std::string name_of(const Json& zone) { return zone.is_null() ? "-" : zone.at("name").get<std::string>(); }

  test::TempDir dir;
};

// Both halves of the result are null when nothing matches; a hit on a main zone leaves just the
// second half null. Id 999 does occur in the file, yet it must give the same result as 5, which
// does not.
TEST_F(ZoneFileTest, LookUpByIdWalksEachMainZoneBeforeItsSubZones) {
  struct Row {
    std::int64_t tid;
    const char* main;
    const char* sub;
  };
  const Row rows[] = {
      {36, "知识", "-"},        // the main zone (tid as text) before its own and later sub-zones 36
      {24, "动画", "MAD·AMV"},
      {95, "科技", "数码"},
      {999, "-", "-"},          // under a main zone without tid: skipped
      {5, "-", "-"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tid);
    const auto [main, sub] = get_zone_info_by_tid(row.tid);
    EXPECT_EQ(name_of(main), row.main);
    EXPECT_EQ(name_of(sub), row.sub);
  }
}

// A part of a name is enough: the single character "综" reaches 综合. Unlike the look-up by id, this
// one also finds zones below 无编号.
TEST_F(ZoneFileTest, LookUpByNameTakesTheFirstZoneContainingTheText) {
  struct Row {
    const char* name;
    const char* main;
    const char* sub;
  };
  const Row rows[] = {
      {"科学", "知识", "科学科普"},  // before the later 科学实验
      {"实验", "无编号", "科学实验"},  // a main zone without tid is walked here
      {"综", "动画", "综合"},
      {"知识", "知识", "-"},
      {"没有", "-", "-"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto [main, sub] = get_zone_info_by_name(row.name);
    EXPECT_EQ(name_of(main), row.main);
    EXPECT_EQ(name_of(sub), row.sub);
  }
}

TEST_F(ZoneFileTest, FlatListPutsEachMainZoneDirectlyBeforeItsSubZones) {
  const Json list = get_zone_list();
  std::vector<std::string> names;
  for (const Json& zone : list) names.push_back(zone.at("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"动画", "MAD·AMV", "综合", "知识", "科学科普", "同号", "无编号", "科学实验", "科技",
                                             "数码", "别处"}));
  for (const Json& zone : list) EXPECT_FALSE(zone.contains("sub")) << zone.dump();
  // Index 9 is 数码 and index 8 its main zone 科技. The father is the main zone's own object less
  // "sub", so extra members such as "code" must survive; a main zone gets no father at all.
  EXPECT_EQ(list[9].at("father"), (Json{{"name", "科技"}, {"tid", 188}, {"code", "tech"}}));
  EXPECT_FALSE(list[8].contains("father"));
  // Read after the flat list was built: the tree must still have its "sub" arrays and the id
  // written as the text "36".
  EXPECT_EQ(get_zone_list_sub(), Json::parse(kZones));
}

// SetUp succeeded with the file in place, so the error has to come from the look-up itself. A
// missing file must not pass for an empty tree.
TEST_F(ZoneFileTest, MissingFileFailsTheLookUps) {
  std::filesystem::remove(dir / "video_zone.json");
  EXPECT_THROW(get_zone_info_by_tid(1), std::filesystem::filesystem_error);
  EXPECT_THROW(get_zone_list(), std::filesystem::filesystem_error);
}

TEST(PackagedZones, EveryZoneTypeIsInThePackagedZoneTree) {
  std::set<int> ids;
  std::map<std::string, int> main_ids;
  for (const auto& [name, type] : video_zone_types()) {
    ids.insert(static_cast<int>(type));
    main_ids.emplace(std::string(name), static_cast<int>(type));
  }
  EXPECT_EQ(video_zone_types().size(), 140u);
  // One less than the 140 names, because the two CAR names compared below share a value.
  EXPECT_EQ(ids.size(), 139u);
  EXPECT_EQ(VideoZoneTypes::CAR_MODIFIEDVEHICLE, VideoZoneTypes::CAR_NEWENERGYVEHICLE);
  for (const auto& [member, type] : video_zone_types()) {
    // MAINPAGE counts in the totals above but is not required to be in the tree.
    if (type == VideoZoneTypes::MAINPAGE) continue;
    const std::string name(member);
    SCOPED_TRACE(name);
    const auto [main, sub] = get_zone_info_by_tid(static_cast<int>(type));
    // Stops here on a null zone, since main.at("tid") below would throw.
    ASSERT_FALSE(main.is_null());
    // Members are named MAIN or MAIN_SUB: the file must file each under the same main zone.
    const auto cut = name.find('_');
    EXPECT_EQ(sub.is_null(), cut == std::string::npos);
    // CAR_NEWENERGYVEHICLE is cut at position 3 and compared with the id of CAR. A name without an
    // underscore gives npos, so substr keeps it whole and it is compared with its own id.
    EXPECT_EQ(main.at("tid"), main_ids.at(name.substr(0, cut)));
  }
  EXPECT_EQ(get_zone_info_by_name("知识").first.at("tid"), 36);
}

class ZoneRequestTest : public AreaTest {};

TEST_F(ZoneRequestTest, TopTenAcceptsOnlyThreeOrSevenDays) {
  server.json_route("GET", "/x/web-interface/ranking/region", Json::array({{{"bvid", "BV1"}}}));
  // The route is already registered, so a request sent in spite of the bad day count would be
  // answered and show up in the count below.
  EXPECT_THROW(run(get_zone_top10(36, 5)), ArgsException);
  EXPECT_EQ(server.count("/x/web-interface/ranking/region"), 0u);
  EXPECT_EQ(run(get_zone_top10(36, 3)).at(0).at("bvid"), "BV1");
  const auto req = sent("/x/web-interface/ranking/region").at(0);
  EXPECT_EQ(req.param("rid"), "36");
  EXPECT_EQ(req.param("day"), "3");
}

TEST_F(ZoneRequestTest, CountAndHotTagsUnwrapTheirPart) {
  server.json_route("GET", "/x/web-interface/online", {{"region_count", {{"1", 300}}}, {"all_count", 9}});
  server.json_route("GET", "/x/tag/hots", Json::array({{{"tags", {"a"}}}, {{"tags", {"b"}}}}));
  // The "region_count" object is returned alone; "all_count" is dropped. The hot tags below arrive
  // as an array of two, of which the first is returned.
  EXPECT_EQ(run(get_zone_videos_count_today()), (Json{{"1", 300}}));
  EXPECT_EQ(run(get_zone_hot_tags(1)), (Json{{"tags", {"a"}}}));
}

class TagTest : public AreaTest {
 protected:
  void SetUp() override {
    // This override hides the base version, so the base set-up has to be called by hand before
    // routes are added.
    AreaTest::SetUp();
    server.json_route("GET", "/x/tag/info", {{"tag_id", 600}, {"tag_name", "科学"}});
    server.json_route("POST", "/x/tag/subscribe/add", nullptr);
  }
};

// The tag starts without an id, so subscribing has to look it up first. The later get_tag_id()
// must answer from the kept value, which is why one look-up is expected in all.
TEST_F(TagTest, TagByNameAsksForItsIdOnceThenSubscribes) {
  Tag tag(std::nullopt, "科学", logged_in());
  run(tag.subscribe_tag());
  EXPECT_EQ(run(tag.get_tag_id()), 600);
  ASSERT_EQ(server.count("/x/tag/info"), 1u);
  const auto info = sent("/x/tag/info").at(0);
  EXPECT_EQ(info.param("tag_name"), "科学");
  // The tag holds a logged-in account, but the look-up must not carry its session; an absent
  // cookie and an empty one both pass.
  EXPECT_TRUE(info.cookies.find("SESSDATA") == info.cookies.end() || info.cookies.at("SESSDATA").empty());
  EXPECT_EQ(sent("/x/tag/subscribe/add").at(0).param("tag_id"), "600");
}

TEST_F(TagTest, IdWinsOverNameAndSubscriptionNeedsTheCookies) {
  Tag tag(600, "别名");
  run(tag.get_tag_info());
  const auto info = sent("/x/tag/info").at(0);
  EXPECT_EQ(info.param("tag_id"), "600");
  EXPECT_EQ(info.query.count("tag_name"), 0u);
  EXPECT_THROW(run(tag.subscribe_tag()), CredentialNoSessdataException);
  // With neither id nor name there is nothing to ask for, so the call is refused.
  EXPECT_THROW(run(Tag().get_tag_info()), ArgsException);
  EXPECT_EQ(server.count("/x/tag/subscribe/add"), 0u);
}

}  // namespace
}  // namespace mirawen::vidkit
