/*
 * Drives the campaign and festival calls against a fake site and checks both what they send and
 * what they return. SetUp installs the routes, and the fixture holds the host mapping for the
 * length of a case, so the full addresses built by page() land on the fake. Each test runs a
 * coroutine to its end, then reads the result, the refusal text or the requests recorded for a
 * path.
 */
#include "vidkit/activity.hpp"
#include "vidkit/festival.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/area_checks.hpp"
#include "support/fake_site_activity.hpp"
#include "support/run_coroutine.hpp"

#include <map>

namespace mirawen::vidkit {
namespace {

using test::FakeActivityPaths;

std::string page(const char* path) { return std::string("https://www.bilibili.com") + path; }

class ActivityTest : public testing::Test {
 protected:
  void SetUp() override { test::install_activity_routes(site); }

  test::FakeSite site;
  // Declared after site and so destroyed before it: the mapping ends while the fake still exists.
  std::unique_ptr<test::ScopedEnv> hosts = site.map_hosts();
};

TEST_F(ActivityTest, CampaignListSendsItsFixedFilters) {
  test::run_coroutine(activity::get_activity_list(2));
  const auto sent = site.requests_to(FakeActivityPaths::kList);
  ASSERT_EQ(sent.size(), 1u);
  // The whole multimap is compared, so an extra, missing or repeated parameter fails as well; pn
  // carries the argument 2.
  EXPECT_EQ(sent[0].query, (std::multimap<std::string, std::string>{
                               {"plat", "1,3"}, {"mold", "0"}, {"http", "3"}, {"pn", "2"}, {"ps", "15"}}));
}

TEST_F(ActivityTest, CampaignPagesGiveTheirStateAndVideoId) {
  EXPECT_EQ(test::run_coroutine(activity::get_activity_info(page(FakeActivityPaths::kCampaign)))["BaseInfo"]["title"],
            "拜年纪");
  const struct {
    const char* path;
    std::int64_t aid;
  } rows[] = {
      {FakeActivityPaths::kCampaign, FakeActivityPaths::kAid},
      {FakeActivityPaths::kCampaignTextAid, FakeActivityPaths::kAid},
      {FakeActivityPaths::kCampaignNoAid, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(test::run_coroutine(activity::get_activity_aid(page(row.path))), row.aid);
  }
  // Unlike the page without an aid, which gives 0, this one lets the JSON library's own exception
  // through.
  EXPECT_THROW(test::run_coroutine(activity::get_activity_aid(page(FakeActivityPaths::kNoBaseInfo))),
               nlohmann::json::out_of_range);
}

TEST_F(ActivityTest, PagesWithoutReadableStateAreRefused) {
  const struct {
    const char* path;
    const char* refusal;
  } rows[] = {
      {FakeActivityPaths::kPlain, "ApiException: 未找到相关信息"},
      {FakeActivityPaths::kBroken, "ApiException: 信息解析错误"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(test::refusal_of([&] { test::run_coroutine(activity::get_activity_info(page(row.path))); }),
              row.refusal);
    // The aid look-up must pass the same refusal on and not turn it into 0.
    EXPECT_EQ(test::refusal_of([&] { test::run_coroutine(activity::get_activity_aid(page(row.path))); }),
              row.refusal);
  }
}

TEST_F(ActivityTest, FestivalPageIsAskedWithTheHandlesAccount) {
  festival::Festival fes(FakeActivityPaths::kFestivalId, Credential({.sessdata = "sess"}));
  EXPECT_EQ(test::run_coroutine(fes.get_info())["title"], "拜年纪");
  const auto sent = site.requests_to(std::string("/festival/") + FakeActivityPaths::kFestivalId);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].cookies.at("SESSDATA"), "sess");
}

}  // namespace
}  // namespace mirawen::vidkit
