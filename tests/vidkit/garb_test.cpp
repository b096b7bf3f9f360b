/*
 * Checks the search, listing and detail calls for decorations and collections, and the handles
 * built from their results. A collection's detail needs a lottery id, which a DLC handle gets
 * either from its own information request or from a record that earlier results left behind. That
 * record is shared between handles, so the tests count requests to see when the site is asked
 * again and when it is not.
 */
#include "vidkit/garb.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/area_checks.hpp"
#include "support/fake_site_garb.hpp"
#include "support/run_coroutine.hpp"

#include <functional>
#include <map>

namespace mirawen::vidkit::garb {
namespace {

using test::FakeGarbPaths;
using Query = std::multimap<std::string, std::string>;

class GarbTest : public testing::Test {
 protected:
  // Routes are installed before each test, as the fake is a new object every time.
  void SetUp() override { test::install_garb_routes(site); }

  const Credential account{{.sessdata = "sess", .bili_jct = "jct"}};
  test::FakeSite site;
  std::unique_ptr<test::ScopedEnv> hosts = site.map_hosts();
};

TEST_F(GarbTest, EveryRequestCarriesItsQueryAndCsrf) {
  // The query is compared as a whole, so the rows also show that csrf is present, and empty, when
  // there is no account.
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* path;
    Query query;  // the whole query
  };
  auto run = [](awaitable<Json> task) { test::run_coroutine(std::move(task)); };
  // The enum values show up as numbers: SELL is sort_type 1 and LATEST is 2, with 0 by default.
  // The kind sets group_id and part_id together, so PENDANT gives 22 and 1, and CARD gives 5 and
  // 2.
  const Row rows[] = {
      {"search with an account", [&] { run(search_garb_dlc_raw("初音", 2, 10, account)); }, FakeGarbPaths::kSearch,
       {{"keyword", "初音"}, {"pn", "2"}, {"ps", "10"}, {"csrf", "jct"}}},
      {"search without an account: csrf still sent, empty", [&] { run(search_garb_dlc_raw("初音")); },
       FakeGarbPaths::kSearch, {{"keyword", "初音"}, {"pn", "1"}, {"ps", "20"}, {"csrf", ""}}},
      {"pendants by sales", [&] { run(get_garb_dlc_items_raw(GarbType::PENDANT, GarbSortType::SELL)); },
       FakeGarbPaths::kList,
       {{"sort_type", "1"}, {"pn", "1"}, {"ps", "20"}, {"csrf", ""}, {"group_id", "22"}, {"part_id", "1"}}},
      {"themes by default", [&] { run(get_garb_dlc_items_raw()); }, FakeGarbPaths::kList,
       {{"sort_type", "0"}, {"pn", "1"}, {"ps", "20"}, {"csrf", ""}, {"group_id", "0"}, {"part_id", "6"}}},
      {"newest cards", [&] { run(get_garb_dlc_items_raw(GarbType::CARD, GarbSortType::LATEST, 3, 5, account)); },
       FakeGarbPaths::kList,
       {{"sort_type", "2"}, {"pn", "3"}, {"ps", "5"}, {"csrf", "jct"}, {"group_id", "5"}, {"part_id", "2"}}},
      {"collection information", [&] { run(DLC(501, account).get_info()); }, FakeGarbPaths::kDlcBasic,
       {{"act_id", "501"}, {"csrf", "jct"}}},
      {"decoration detail without an account", [&] { run(Garb(77).get_detail()); }, FakeGarbPaths::kGarbDetail,
       {{"item_id", "77"}, {"csrf", ""}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    site.clear_requests();
    row.call();
    const auto sent = site.requests_to(row.path);
    // Exactly one request is required before the first is read.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].query, row.query);
  }
}

TEST_F(GarbTest, ResultEntriesBecomeHandlesAndRecordTheLotteryId) {
  // Search and listing have to produce the same two entries, so one set of checks serves both.
  const struct {
    const char* name;
    std::function<GarbEntries()> call;
  } rows[] = {
      {"search", [&] { return test::run_handle(search_garb_dlc("初音", 1, 20, account)); }},
      {"listing", [&] { return test::run_handle(get_garb_dlc_items(GarbType::CARD, GarbSortType::DEFAULT, 1, 20, account)); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const GarbEntries entries = row.call();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].first["name"], "收藏集");
    // std::get throws if the entry holds the other type, so this line checks the kind as well as
    // reading it.
    const auto& collection = std::get<DLC>(entries[0].second);
    EXPECT_EQ(collection.get_act_id(), FakeGarbPaths::kCollectionAct);
    EXPECT_EQ(collection.credential().bili_jct, "jct");  // the caller's credential
    const auto& decoration = std::get<Garb>(entries[1].second);
    EXPECT_EQ(decoration.get_item_id(), FakeGarbPaths::kItem);
    EXPECT_FALSE(decoration.credential().has_sessdata());  // not passed on
  }
  // This form returns the handles alone, without the JSON of each entry.
  const auto handles = test::run_handle(search_garb_dlc_obj("初音"));
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Garb>(handles[1]));

  // A new handle for the collection takes the recorded lottery id over without asking.
  site.clear_requests();
  // The handle starts with only an activity id and no account. Activity 104 finds lottery 205 in
  // the record, so the detail request can be sent with an empty csrf and no information request
  // before it.
  DLC fresh(FakeGarbPaths::kCollectionAct);
  EXPECT_EQ(test::run_coroutine(fresh.get_lottery_id()), FakeGarbPaths::kCollectionLottery);
  test::run_coroutine(fresh.get_detail());
  EXPECT_TRUE(site.requests_to(FakeGarbPaths::kDlcBasic).empty());
  const auto detail = site.requests_to(FakeGarbPaths::kDlcDetail);
  ASSERT_EQ(detail.size(), 1u);
  EXPECT_EQ(detail[0].query, (Query{{"act_id", "104"}, {"lottery_id", "205"}, {"csrf", ""}}));
}

TEST_F(GarbTest, CollectionInformationIsAskedOnceUntilTheActivityChanges) {
  DLC collection(601, account);
  // This is the one information request; the lottery id and the detail below both draw on its
  // answer.
  test::run_coroutine(collection.get_info());
  EXPECT_EQ(test::run_coroutine(collection.get_lottery_id()), FakeGarbPaths::kLottery);
  test::run_coroutine(collection.get_detail());
  EXPECT_EQ(site.requests_to(FakeGarbPaths::kDlcBasic).size(), 1u);
  const auto detail = site.requests_to(FakeGarbPaths::kDlcDetail);
  ASSERT_EQ(detail.size(), 1u);
  EXPECT_EQ(detail[0].param("lottery_id"), std::to_string(FakeGarbPaths::kLottery));

  // Changing the activity drops the stored information but keeps the credential. The next get_info
  // has to ask again, for 602.
  collection.set_act_id(602);
  EXPECT_EQ(collection.get_act_id(), 602);
  EXPECT_EQ(collection.credential().bili_jct, "jct");
  test::run_coroutine(collection.get_info());
  // Nothing was cleared in between, so index 0 is the request for 601 and index 1 the one for 602.
  const auto basic = site.requests_to(FakeGarbPaths::kDlcBasic);
  ASSERT_EQ(basic.size(), 2u);
  EXPECT_EQ(basic[1].param("act_id"), "602");
}

TEST_F(GarbTest, CollectionWithoutLotteriesFailsWithoutDetailRequest) {
  DLC collection(FakeGarbPaths::kNoLotteryAct);
  // The lottery id is looked up first, and a missing one surfaces as the JSON library's
  // out_of_range before a detail request can be made.
  EXPECT_THROW(test::run_coroutine(collection.get_detail()), nlohmann::json::out_of_range);
  EXPECT_TRUE(site.requests_to(FakeGarbPaths::kDlcDetail).empty());
}

}  // namespace
}  // namespace mirawen::vidkit::garb
