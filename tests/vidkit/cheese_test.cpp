/*
 * Checks course lists and lessons against a fake server: how ids resolve, which requests a read of
 * bullet comments makes, and which arguments are refused before anything is sent. The fixture puts
 * two fakes on the server it inherits from AreaTest, one for course data and one for the video
 * actions that lessons share. The first test depends on its order, because reading a list leaves
 * lesson metadata behind for handles built later.
 */
#include "vidkit/cheese.hpp"

#include "vidkit/exceptions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "area_fixture.hpp"
#include "support/area_checks.hpp"
#include "support/fake_site_bangumi.hpp"
#include "support/fake_site_video_actions.hpp"
#include "support/protobuf_writer.hpp"

#include <string>
#include <vector>

namespace mirawen::vidkit::cheese {
namespace {

using test::FakeBangumiSite;
using test::FakeVideoActionSite;
using test::Pb;
using test::refusal_of;

// Encodes a segment with one bullet comment: field 1 wraps a message whose field 7 holds the text.
std::string comment(const std::string& text) { return Pb().bytes(1, Pb().bytes(7, text).str()).str(); }

class CheeseTest : public AreaTest {
 protected:
  std::vector<std::string> segment_indexes() const {
    std::vector<std::string> out;
    for (const auto& r : sent(FakeVideoActionSite::kSegmentPath)) out.push_back(r.param("segment_index"));
    return out;
  }

  FakeBangumiSite fake{server};
  FakeVideoActionSite actions{server};
};

TEST_F(CheeseTest, CourseListResolvesItsSeasonAndRemembersItsLessons) {
  EXPECT_EQ(refusal_of([] { CheeseList none; }), "invalid_argument: season id 和 ep id 必须选一个");
  // With both ids given the season id wins, so nothing has to be looked up for lesson 7.
  CheeseList both(5, 7);
  EXPECT_EQ(run(both.get_season_id()), 5);
  EXPECT_EQ(server.requests().size(), 0u);

  // -1 leaves the season open: it is found through the lesson's metadata (ep_id 6002), and the
  // list is then asked for season 600.
  CheeseList by_lesson(-1, FakeBangumiSite::kLesson2, logged_in());
  const auto lessons = run(by_lesson.get_list());
  ASSERT_EQ(lessons.size(), 2u);
  EXPECT_EQ(sent(FakeBangumiSite::kCourseMetaPath).at(0).param("ep_id"), "6002");
  EXPECT_EQ(sent(FakeBangumiSite::kCourseListPath).at(0).param("season_id"), "600");
  EXPECT_EQ(sent(FakeBangumiSite::kCourseListPath).at(0).param("ps"), "1000");

  server.clear_requests();
  CheeseVideo lesson(FakeBangumiSite::kLesson1);
  EXPECT_EQ(run(lesson.get_aid()), FakeBangumiSite::kLesson1Aid);
  EXPECT_EQ(run(lesson.get_cid()), FakeBangumiSite::kLesson1Cid);
  EXPECT_EQ(run(lesson.get_meta()).at("ssid"), FakeBangumiSite::kCourseSeason);
  EXPECT_EQ(server.requests().size(), 0u);

  // An unlisted lesson looks its metadata up once, without the account.
  CheeseVideo unlisted(FakeBangumiSite::kLesson1 + 100000, logged_in());
  EXPECT_EQ(run(unlisted.get_aid()), std::nullopt);
  CheeseVideo looked_up(FakeBangumiSite::kLesson2, logged_in());
  // Moving to Lesson1 asks for its metadata although the list above already stored it; that is the
  // second of the two requests counted below.
  run(looked_up.set_epid(FakeBangumiSite::kLesson1));
  EXPECT_EQ(run(looked_up.get_cid()), FakeBangumiSite::kLesson1Cid);
  const auto meta = sent(FakeBangumiSite::kCourseMetaPath);
  ASSERT_EQ(meta.size(), 2u);
  // The cookie may be absent or empty; either way the account was not sent.
  EXPECT_EQ(meta[1].cookies.count("SESSDATA") ? meta[1].cookies.at("SESSDATA") : "", "");
}

TEST_F(CheeseTest, BulletCommentsBySegmentDateAndClosedComments) {
  actions.set_segment(1, comment("一"));
  actions.set_segment(3, comment("三"));
  CheeseVideo lesson(FakeBangumiSite::kLesson1, logged_in());  // 400 s
  std::vector<std::string> texts;
  for (const auto& d : run(lesson.get_danmakus())) texts.push_back(d.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"一", "三"}));
  EXPECT_EQ(segment_indexes(), (std::vector<std::string>{"1", "2", "3"}));
  const auto first = sent(FakeVideoActionSite::kSegmentPath).at(0);
  EXPECT_EQ(first.param("oid"), std::to_string(FakeBangumiSite::kLesson1Cid));
  EXPECT_EQ(first.param("pid"), std::to_string(FakeBangumiSite::kLesson1Aid));

  server.clear_requests();
  // The bounds count from 0 and include both ends, while the site counts from 1: 2 to 2 becomes
  // segment_index 3.
  run(lesson.get_danmakus(std::nullopt, 2, 2));
  EXPECT_EQ(segment_indexes(), (std::vector<std::string>{"3"}));

  server.clear_requests();
  actions.set_history(comment("旧"));
  // A date switches to the history path, and the segment range 2 to 5 is then ignored: one
  // request, no segment_index.
  const auto old = run(lesson.get_danmakus(video::DmDate{2024, 3, 9}, 2, 5));
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0].text, "旧");
  const auto history = sent(FakeVideoActionSite::kHistoryPath);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].param("date"), "2024-03-09");
  EXPECT_FALSE(history[0].query.contains("segment_index"));
  EXPECT_EQ(sent(FakeVideoActionSite::kSegmentPath).size(), 0u);

  CheeseVideo anonymous(FakeBangumiSite::kLesson1);
  EXPECT_EQ(refusal_of([&] { test::run_coroutine(anonymous.get_danmakus(video::DmDate{2024, 3, 9})); }),
            "no sessdata");

  // Segments 1 and 3 still hold their comments; the closed reply in segment 2 makes the whole read
  // throw instead of returning the others.
  actions.set_segment(2, std::string("\x10\x01", 2));
  EXPECT_THROW(run(lesson.get_danmakus()), DanmakuClosedException);
}

TEST_F(CheeseTest, ActionsCheckTheirArgumentsBeforeSending) {
  CheeseVideo lesson(FakeBangumiSite::kLesson1, logged_in());
  EXPECT_EQ(refusal_of([&] { test::run_coroutine(lesson.pay_coin(3)); }), "ApiException: 投币数量只能是 1 ~ 2 个。");
  CheeseVideo anonymous(FakeBangumiSite::kLesson1);
  // This handle has no credential either, so the message shows that the arguments are checked
  // before the account.
  EXPECT_EQ(refusal_of([&] { test::run_coroutine(anonymous.set_favorite()); }),
            "ApiException: 对收藏夹无修改。请至少提供 add_media_ids 和 del_media_ids 中的其中一个。");
  EXPECT_EQ(server.requests().size(), 0u);

  run(lesson.set_favorite({1, 2}));
  const auto fav = sent("/x/v3/fav/resource/deal").at(0);
  // The ids passed are the ones to add; the unused delete list still goes out as an empty field.
  EXPECT_EQ(test::form_fields(fav), (test::FormFields{{"rid", std::to_string(FakeBangumiSite::kLesson1Aid)},
                                                      {"type", "2"},
                                                      {"add_media_ids", "1,2"},
                                                      {"del_media_ids", ""},
                                                      {"csrf", "jct"},
                                                      {"csrf_token", "jct"}}));
}

}  // namespace
}  // namespace mirawen::vidkit::cheese
