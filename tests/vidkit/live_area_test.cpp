/*
 * Checks the live-area look-ups against a fake site. fetch() loads the area tree into state shared
 * by the whole process; the look-ups by id and by name, the flat list and the room list then work
 * from that tree. The fixture therefore drops the tree before and after each test, and a test must
 * fetch before a look-up can succeed. The room list is checked from the other end, by the requests
 * the fake server received.
 */
#include "vidkit/live_area.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "area_fixture.hpp"
#include "support/area_checks.hpp"
#include "support/fake_site_live.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <thread>

namespace mirawen::vidkit::live_area {
namespace {

using test::FakeLiveSite;

class LiveAreaTest : public AreaTest {
 protected:
  void SetUp() override {
    AreaTest::SetUp();
    detail::reset_area_tree_for_tests();
  }
  void TearDown() override { detail::reset_area_tree_for_tests(); }

  void fetch() { test::run_coroutine(fetch_live_area_data()); }

  // "main" or "main / sub" of a look-up, "-" for nothing.
  static std::string names(const AreaPair& found) {
    // A sub-area without its main area gets a text of its own, so such a pair cannot pass for a
    // match or for nothing found.
    if (!found.first) return found.second ? "sub without main" : "-";
    std::string out = found.first->at("name").get<std::string>();
    if (found.second) out += " / " + found.second->at("name").get<std::string>();
    return out;
  }

  FakeLiveSite live{server};
};

TEST_F(LiveAreaTest, LookUpsNeedAFetchedTree) {
  const std::map<std::string, std::function<void()>> lookups = {
      {"by id", [] { get_area_info_by_id(2); }},
      {"by name", [] { get_area_info_by_name("网游"); }},
      {"flat list", [] { get_area_list(); }},
      {"tree", [] { get_area_list_sub(); }},
      {"rooms of an area", [] { test::run_coroutine(get_list_by_area(86)); }},
  };
  const std::string refusal = "ApiException: 请先调用 fetch_live_area_data()";
  for (const auto& [name, lookup] : lookups) EXPECT_EQ(test::refusal_of(lookup), refusal) << name;
  // This covers the room list too: it is refused before it asks the site for anything.
  EXPECT_TRUE(server.requests().empty());

  // An empty tree from the site counts as none.
  live.set_area_tree(Json::array());
  fetch();
  for (const auto& [name, lookup] : lookups) EXPECT_EQ(test::refusal_of(lookup), refusal) << "empty tree: " << name;
}

TEST_F(LiveAreaTest, LookUpsByIdAndByName) {
  fetch();
  struct Row {
    const char* name;
    std::function<AreaPair()> lookup;
    std::string found;
  };
  // Names match by substring in tree order, a main area before its sub-areas: "游" is in both "网游"
  // and "手游", and the earlier one wins.
  const Row rows[] = {
      {"a main area", [] { return get_area_info_by_id(3); }, "手游"},
      {"a sub-area with its main area", [] { return get_area_info_by_id(87); }, "网游 / 守望先锋"},
      {"a sub-area of the second main area", [] { return get_area_info_by_id(36); }, "手游 / 明日方舟"},
      // Main area 2 comes before the sub-area "2" of main area 3.
      {"a main area wins over a later sub-area with its id", [] { return get_area_info_by_id(2); }, "网游"},
      {"an unknown id", [] { return get_area_info_by_id(999); }, "-"},
      {"a name inside a sub-area's name", [] { return get_area_info_by_name("联盟"); }, "网游 / 英雄联盟"},
      {"a name inside a main area's name: the main area first", [] { return get_area_info_by_name("游"); }, "网游"},
      {"a main area before its own sub-area of that name", [] { return get_area_info_by_name("网游"); }, "网游"},
      {"a later sub-area", [] { return get_area_info_by_name("综合"); }, "网游 / 网游综合"},
      {"a whole sub-area name", [] { return get_area_info_by_name("原神"); }, "手游 / 原神"},
      {"no such name", [] { return get_area_info_by_name("体育"); }, "-"},
  };
  for (const auto& row : rows) EXPECT_EQ(names(row.lookup()), row.found) << row.name;

  // Names match case-sensitively.
  live.set_area_tree(Json::array({{{"id", 9}, {"name", "虚拟"}, {"list", Json::array({{{"id", "371"}, {"name", "VTuber"}}})}}}));
  fetch();
  EXPECT_EQ(names(get_area_info_by_name("Tube")), "虚拟 / VTuber");
  EXPECT_EQ(names(get_area_info_by_name("tube")), "-");
}

TEST_F(LiveAreaTest, TheFlatListHoldsEachMainAreaThenItsSubAreas) {
  fetch();
  const Json flat = get_area_list();
  // Two main areas with three sub-areas each; the main areas stand at index 0 and 4.
  ASSERT_EQ(flat.size(), 8u);
  std::vector<std::string> order;
  for (const Json& entry : flat) order.push_back(entry.at("name").get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"网游", "英雄联盟", "守望先锋", "网游综合", "手游", "王者荣耀", "原神",
                                             "明日方舟"}));
  EXPECT_FALSE(flat[0].contains("list"));
  EXPECT_FALSE(flat[0].contains("father"));
  // As flat[0] has no "list", this equality also shows that the father entry carries none.
  EXPECT_EQ(flat[1].at("father"), flat[0]);
  EXPECT_EQ(flat[7].at("father"), flat[4]);
  EXPECT_EQ(flat[5].at("id"), "2");

  // The stored tree keeps its sub-area lists.
  const auto tree = get_area_list_sub();
  ASSERT_EQ(tree->size(), 2u);
  EXPECT_EQ((*tree)[0].at("list").size(), 3u);
  // Building the flat list must leave the stored tree alone: had the first call removed the lists
  // there, this one would return two entries instead of eight.
  EXPECT_EQ(get_area_list(), flat);
}

TEST_F(LiveAreaTest, RoomsOfAnAreaSendTheParentAndTheAccessId) {
  fetch();
  struct Row {
    const char* name;
    std::int64_t area_id;
    int page;
    std::string order;
    bool page_has_access_id;
    // The complete query: a missing, extra or repeated parameter makes the comparison fail.
    std::multimap<std::string, std::string> query;
  };
  const std::string token = FakeLiveSite::kAccessId;
  const Row rows[] = {
      {"a sub-area with its main area", 86, 1, "", true,
       {{"platform", "web"}, {"parent_area_id", "2"}, {"area_id", "86"}, {"page", "1"}, {"sort_type", ""},
        {"web_location", "444.253"}, {"w_webid", token}}},
      {"a main area as area 0", 3, 2, "online", true,
       {{"platform", "web"}, {"parent_area_id", "3"}, {"area_id", "0"}, {"page", "2"}, {"sort_type", "online"},
        {"web_location", "444.253"}, {"w_webid", token}}},
      {"a page without access id", 36, 1, "", false,
       {{"platform", "web"}, {"parent_area_id", "3"}, {"area_id", "36"}, {"page", "1"}, {"sort_type", ""},
        {"web_location", "444.253"}}},
  };
  const std::string list_path = FakeLiveSite::path("live-area", "info.list");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // With an access id left over from an earlier row the client could skip the page request, and
    // the row without one could still send w_webid.
    vidkit::detail::reset_webid_cache_for_tests();
    live.page_has_access_id = row.page_has_access_id;
    server.clear_requests();
    const Json reply = test::run_coroutine(get_list_by_area(row.area_id, row.page, row.order));
    EXPECT_EQ(reply.at("list").size(), 1u);
    const auto page = server.requests_to("/p/eden/area-tags");
    ASSERT_EQ(page.size(), 1u);
    const auto sent = server.requests_to(list_path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, row.query);
    // The page is asked for the same pair as the list: for main area 3 both carry area 0 under
    // parent 3.
    EXPECT_EQ(page[0].param("areaId"), sent[0].param("area_id"));
    EXPECT_EQ(page[0].param("parentAreaId"), sent[0].param("parent_area_id"));
  }

  server.clear_requests();
  EXPECT_EQ(test::refusal_of([] { test::run_coroutine(get_list_by_area(999)); }),
            "ApiException: 直播分区不存在：999");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(LiveAreaTest, ThreadsReadWhileTheTreeIsReplaced) {
  fetch();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        // Each fetch brings the same tree, so a reader must see eight entries whichever copy it
        // gets. A moment without a tree would make the look-up throw, and an exception that leaves
        // a thread ends the process.
        if (get_area_list().size() != 8u || names(get_area_info_by_id(88)) != "网游 / 网游综合") ++bad;
      }
    });
  }
  for (int i = 0; i < 20; ++i) fetch();
  // Must come before the joins, as the readers loop until it is set.
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace mirawen::vidkit::live_area
