/*
 * Checks the manga calls against a fake site: the path and exact form each one sends, and the
 * refusals that must come before any request. As with the other tables, a row holds a closure, and
 * the loop clears the record, runs it and looks at what arrived. Some rows also inspect the Manga
 * objects built from the reply.
 */
#include "vidkit/manga.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/area_checks.hpp"
#include "support/fake_site_manga.hpp"
#include "support/run_coroutine.hpp"

#include <ctime>
#include <functional>

namespace mirawen::vidkit::manga {
namespace {

using test::FakeMangaPaths;
using test::FormFields;
using namespace std::chrono_literals;

// Today's date in local time, zero-padded as in 2024-03-05. The ten characters and the terminator
// fit the 16-byte buffer.
std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

class MangaTest : public testing::Test {
 protected:
  void SetUp() override { test::install_manga_routes(site); }

  const Credential account{{.sessdata = "sess", .bili_jct = "jct"}};
  test::FakeSite site;
  std::unique_ptr<test::ScopedEnv> hosts = site.map_hosts();
};

TEST_F(MangaTest, EveryOperationSendsItsEntryAndFields) {
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* path;
    FormFields form;  // the whole body, in order
  };
  // Checks a returned list from inside a row's call. The ASSERT leaves only this lambda, so the
  // loop still goes on to compare the request.
  auto listed = [](const std::vector<Manga>& mangas) {
    ASSERT_EQ(mangas.size(), 2u);
    EXPECT_EQ(mangas[1].get_manga_id(), FakeMangaPaths::kComics[1]);
    EXPECT_FALSE(mangas[1].credential().has_sessdata());  // the caller's account is not passed on
  };
  const std::string day = today();
  // A calendar date is padded on its way out (2024y / 3 / 5 becomes 2024-03-05), while a date
  // given as text is sent as it stands (2024-3-5). FREE goes out as order 3 and also turns
  // wait_free to 1; FOLLOW is order 1 with wait_free 0.
  const Row rows[] = {
      {"follow with the manga's own account",
       [&] { test::run_coroutine(set_follow_manga(Manga(26009, account))); }, FakeMangaPaths::kAdd,
       {{"comic_ids", "26009"}}},
      {"unfollow with the caller's account",
       [&] { test::run_coroutine(set_follow_manga(Manga(26009), false, account)); }, FakeMangaPaths::kDelete,
       {{"comic_ids", "26009"}}},
      {"followed list, FREE order",
       [&] { test::run_coroutine(get_followed_manga(2, 20, MangaOrderType::FREE, account)); },
       FakeMangaPaths::kFollowed, {{"page_num", "2"}, {"page_size", "20"}, {"order", "3"}, {"wait_free", "1"}}},
      {"followed list, defaults", [&] { test::run_coroutine(get_followed_manga(1, 15, MangaOrderType::FOLLOW, account)); },
       FakeMangaPaths::kFollowed, {{"page_num", "1"}, {"page_size", "15"}, {"order", "1"}, {"wait_free", "0"}}},
      {"updates of a calendar day",
       [&] { listed(test::run_coroutine(get_manga_update(std::chrono::year_month_day{2024y / 3 / 5}, 2, 8, account))); },
       FakeMangaPaths::kUpdate, {{"date", "2024-03-05"}, {"page_num", "2"}, {"page_size", "8"}}},
      {"updates of a day given as text", [&] { test::run_coroutine(get_manga_update(std::string("2024-3-5"))); },
       FakeMangaPaths::kUpdate, {{"date", "2024-3-5"}, {"page_num", "1"}, {"page_size", "8"}}},
      {"updates of today", [&] { test::run_coroutine(get_manga_update()); }, FakeMangaPaths::kUpdate,
       {{"date", day}, {"page_num", "1"}, {"page_size", "8"}}},
      {"home recommendations", [&] { listed(test::run_coroutine(get_manga_home_recommend())); },
       FakeMangaPaths::kRecommend, {{"page_num", "1"}, {"seed", "0"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    site.clear_requests();
    row.call();
    const auto sent = site.requests_to(row.path);
    // Exactly one request, which also makes reading sent[0] valid.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    // These three accompany each call in the table. The exact form comparison below does not list
    // them, so they must not be in the body.
    EXPECT_EQ(sent[0].param("device"), "pc");
    EXPECT_EQ(sent[0].param("platform"), "web");
    EXPECT_EQ(sent[0].param("nov"), "25");
    EXPECT_EQ(test::form_fields(sent[0]), row.form);
  }
}

TEST_F(MangaTest, CredentialChecksComeBeforeAnyRequest) {
  struct Row {
    const char* name;
    std::function<void()> call;
    std::string refusal;
  };
  // Enough for the sessdata check but not for the bili_jct one.
  const Credential sessdata_only({.sessdata = "sess"});
  // In the second row the manga holds a complete account, yet the call is refused: an account
  // given by the caller is preferred even when it lacks bili_jct.
  const Row rows[] = {
      // The manga's own account lacks bili_jct, so an empty one is taken.
      {"follow: incomplete own account", [&] { test::run_coroutine(set_follow_manga(Manga(1, sessdata_only))); },
       "no sessdata"},
      {"follow: caller's account without bili_jct",
       [&] { test::run_coroutine(set_follow_manga(Manga(1, account), true, sessdata_only)); }, "no bili_jct"},
      {"followed list without account", [] { test::run_coroutine(get_followed_manga()); }, "no sessdata"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    site.clear_requests();
    EXPECT_EQ(test::refusal_of(row.call), row.refusal);
    // The refusal alone would not show when the check ran; the empty record shows that nothing was
    // sent first.
    EXPECT_TRUE(site.requests().empty());
  }
}

}  // namespace
}  // namespace mirawen::vidkit::manga
