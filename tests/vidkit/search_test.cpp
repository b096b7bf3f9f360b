/*
 * Checks the home feed, the hot lists and the search calls against a fake site, by the replies
 * they return and the fields they send. Most cases make a call and then read back the request that
 * the server recorded for it. The search cases cover how options become query fields, which
 * options are left out, and which wrong options fail before anything is sent. The last case adds
 * its own routes for suggestions and hot words.
 */
#include "vidkit/search.hpp"

#include "vidkit/exceptions.hpp"
#include "vidkit/homepage.hpp"
#include "vidkit/hot.hpp"
#include "vidkit/utils/utils.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "area_fixture.hpp"
#include "support/fake_site_homepage.hpp"

#include <stdexcept>
#include <string>

namespace mirawen::vidkit {
namespace {

using namespace search;
using test::FakeFeedSite;

// Puts the feed routes on the base fixture's server.
class FeedTest : public AreaTest {
 protected:
  // Needs at least one search to have been sent. It returns a copy, so later searches do not
  // change a request already taken.
  test::RecordedRequest last_search() const { return sent(FakeFeedSite::kSearchPath).back(); }

  FakeFeedSite site{server};
};

// The replies are the fake site's, so the counts and ids checked here are its data; the parameters
// come from the calls.
TEST_F(FeedTest, HomeFeedAndHotLists) {
  const Json feed = run(homepage::get_videos(logged_in()));
  ASSERT_EQ(feed.at("item").size(), 2u);
  EXPECT_EQ(feed["item"][1].at("bvid"), "BV1hot411c7m1");

  // Page 2 with 4 entries a page: the size shows in the length of the list and the page in pn.
  EXPECT_EQ(run(hot::get_hot_videos(2, 4)).at("list").size(), 4u);
  const auto hot_req = sent("/x/web-interface/popular").at(0);
  EXPECT_EQ(hot_req.param("pn"), "2");
  EXPECT_EQ(hot_req.param("web_location"), "333.934");
  EXPECT_EQ(run(hot::get_weekly_hot_videos_list()).at("list").size(), 2u);
  EXPECT_EQ(run(hot::get_weekly_hot_videos(2)).at("config").at("number"), 2);
  EXPECT_EQ(run(hot::get_history_popular_videos()).at("list").at(0).at("bvid"), "BV1hot411c7m3");
  EXPECT_EQ(sent("/x/web-interface/popular/precious").at(0).param("page_size"), "85");
}

TEST_F(FeedTest, VideoSearchSendsTheDurationCodeOfTheTimeRange) {
  // The pairs sit on both sides of each limit: up to 10 minutes is code 1, up to 30 is 2, up to 60
  // is 3 and anything longer is 4. Zero and negative times give 0.
  const std::pair<int, const char*> rows[] = {{10, "1"}, {11, "2"}, {30, "2"}, {31, "3"},
                                              {60, "3"}, {61, "4"}, {0, "0"},  {-1, "0"}};
  for (const auto& [minutes, code] : rows) {
    SCOPED_TRACE(minutes);
    // The keyword has plus signs, a space and Chinese characters. A plus left unescaped in a query
    // would be read as a space, so getting the keyword back intact shows that it was encoded.
    const Json data = run(search_by_type("C++ 入门", {.search_type = SearchObjectType::VIDEO, .time_range = minutes}));
    EXPECT_EQ(data.at("result").at(0).at("bvid"), "BV1se411c7m0");  // the fake checked the signature
    const auto req = last_search();
    EXPECT_EQ(req.param("duration"), code);
    EXPECT_EQ(req.param("search_type"), "video");
    EXPECT_EQ(req.param("keyword"), "C++ 入门");
    EXPECT_EQ(req.param("page_size"), "42");
  }
}

TEST_F(FeedTest, CategoryIsSentForArticleAndPhotoSearchesUnlessItIsTheNumberZero) {
  struct Row {
    const char* name;
    SearchObjectType type;
    // Either of the two enums or a bare number, the same choice that the search option takes.
    std::variant<CategoryTypeArticle, CategoryTypePhoto, std::int64_t> category;
    const char* sent;  // nullptr: not sent
  };
  // The first two rows both stand for 0, but the enum value is sent as "0" while the bare number
  // counts as not given. The video row sets a category and expects it to be dropped.
  const Row rows[] = {
      {"article All", SearchObjectType::ARTICLE, CategoryTypeArticle::All, "0"},
      {"article number 0", SearchObjectType::ARTICLE, std::int64_t{0}, nullptr},
      {"article number 17", SearchObjectType::ARTICLE, std::int64_t{17}, "17"},
      {"photo DrawFriend", SearchObjectType::PHOTO, CategoryTypePhoto::DrawFriend, "2"},
      {"video ignores it", SearchObjectType::VIDEO, CategoryTypeArticle::Game, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    run(search_by_type("k", {.search_type = row.type, .category_id = row.category}));
    const auto req = last_search();
    if (row.sent) EXPECT_EQ(req.param("category_id"), row.sent);
    else EXPECT_EQ(req.query.count("category_id"), 0u);
  }
}

TEST_F(FeedTest, UserSearchOrdersAndZones) {
  // No order is given here, so order_sort must be left out, and duration as well.
  const Json users = run(search_by_type("某UP", {.search_type = SearchObjectType::USER}));
  EXPECT_EQ(users.at("result").at(0).at("mid"), 2233);
  // This is a copy of one request, so it is taken again after each later search.
  auto req = last_search();
  EXPECT_EQ(req.param("search_type"), "bili_user");
  EXPECT_EQ(req.query.count("order_sort"), 0u);
  EXPECT_EQ(req.query.count("duration"), 0u);

  // The sort direction is sent once it is given together with a user order.
  run(search_by_type("某UP", {.search_type = SearchObjectType::USER, .order_type = OrderUser::FANS, .order_sort = 1}));
  req = last_search();
  EXPECT_EQ(req.param("order"), "fans");
  EXPECT_EQ(req.param("order_sort"), "1");

  // A zone may be given as an enum value, which goes out as its number, here 201, or as a bare
  // number, like 36 below, which is sent unchanged.
  run(search_by_type("k", {.search_type = SearchObjectType::VIDEO,
                           .order_type = OrderVideo::PUBDATE,
                           .video_zone_type = video_zone::VideoZoneTypes::KNOWLEDGE_SCIENCE}));
  req = last_search();
  EXPECT_EQ(req.param("tids"), "201");
  EXPECT_EQ(req.param("order"), "pubdate");
  run(search_by_type("k", {.search_type = SearchObjectType::VIDEO, .video_zone_type = std::int64_t{36}}));
  EXPECT_EQ(last_search().param("tids"), "36");
}

TEST_F(FeedTest, DateRangeIsSentAsLocalMidnightsAndAReversedRangeFailsBeforeSending) {
  run(search_by_type("k", {.search_type = SearchObjectType::VIDEO, .time_start = "2024-01-01", .time_end = "2024-01-03"}));
  // The expected times come from the same conversion, so the check does not depend on the time
  // zone of the machine.
  const auto [begin, end] = to_timestamps("2024-01-01", "2024-01-03");
  const auto req = last_search();
  EXPECT_EQ(req.param("pubtime_begin_s"), std::to_string(begin));
  EXPECT_EQ(req.param("pubtime_end_s"), std::to_string(end));
  // The range ends at the midnight that begins 3 January, two days or 172800 seconds after the
  // start; the third day itself is not included.
  EXPECT_EQ(end - begin, 2 * 86400);

  // Clears the good search, so the empty list at the end speaks for both failing calls.
  server.clear_requests();
  // Written as try and catch because the message is checked as well. ADD_FAILURE is reached only
  // when the call did not throw.
  try {
    run(search_by_type("k", {.search_type = SearchObjectType::VIDEO, .time_start = "2024-01-02", .time_end = "2024-01-01"}));
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    const std::string text = e.what();
    // Only the beginning and the end of the text are fixed; what stands between them may vary.
    EXPECT_TRUE(text.starts_with("输入错误: ")) << text;
    EXPECT_TRUE(text.ends_with("请确保使用 'YYYY-MM-DD' 格式，并且起始时间早于结束时间。")) << text;
  }
  try {
    // A page alone is not enough: without a search_type the call fails and does not fall back to
    // one.
    run(search_by_type("k", {.page = 2}));
    ADD_FAILURE() << "no error";
  } catch (const ArgsException& e) {
    EXPECT_EQ(e.msg(), "缺少 search_type");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FeedTest, SuggestionsAndHotWordsOnTheSearchHost) {
  // The second tag has no ref, so the call has to manage with value alone.
  server.route("GET", "/main/suggest", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"code":0,"result":{"tag":[{"value":"c++ 教程","ref":1},{"value":"c++ 入门"}]}})",
                    "application/json");
  });
  // The code of -1 is there on purpose: a call that checked it would throw and not return the
  // list.
  server.route("GET", "/main/hotword", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"code":-1,"list":[{"keyword":"热词"}]})", "application/json");
  });
  // The suggestions come back as plain strings in the order of the reply.
  EXPECT_EQ(run(get_suggest_keywords("c++")), (std::vector<std::string>{"c++ 教程", "c++ 入门"}));
  EXPECT_EQ(sent("/main/suggest").at(0).param("term"), "c++");
  // The whole reply, its code unchecked.
  EXPECT_EQ(run(get_hot_search_keywords()).at("list").at(0).at("keyword"), "热词");
}

}  // namespace
}  // namespace mirawen::vidkit
