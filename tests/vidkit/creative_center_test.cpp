/*
 * Checks that creative centre calls turn their arguments into the right request. Tables pair a
 * stored call with the path and the full list of fields it must send; send() clears the log, runs
 * the call, checks the reply and hands back the recorded request for comparison. Queries must be
 * GET requests carrying the account cookie, writes POST requests with a form in fixed order. The
 * remaining tests cover archive views, which use the video's own credential, and writes refused
 * for want of part of the credential.
 */
#include "vidkit/creative_center.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vidkit/video.hpp"

#include "support/area_checks.hpp"
#include "support/fake_site_creative_center.hpp"
#include "support/run_coroutine.hpp"

#include <functional>
#include <string>
#include <vector>

namespace mirawen::vidkit::creative_center {
namespace {

using namespace std::chrono_literals;
using test::FormFields;

class CreativeCenterTest : public testing::Test {
 protected:
  // Runs after the members are built, so the routes and entries are set on objects that already
  // exist, anew for each test.
  void SetUp() override {
    test::install_creative_center_routes(site);
    test::point_creative_center_entries(entries);
  }

  // Sends one operation, which must make one request to `path`, and gives that request.
  test::RecordedRequest send(const std::function<awaitable<Json>()>& operation, const std::string& path) {
    site.clear_requests();
    // The coroutine is created only here, after the log was cleared, so requests of an earlier row
    // can't be counted.
    const Json reply = test::run_coroutine(operation());
    // The routes answer with their own path as data, so this shows both that the right one was hit
    // and that the data reached the caller.
    EXPECT_EQ(reply.at("path"), path) << "the data member comes back unchanged";
    const auto sent = site.requests_to(path);
    // ASSERT_EQ can't be used in a function that returns a value, as it returns without one; the
    // next line therefore has to cope with an empty list.
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? test::RecordedRequest{} : sent[0];
  }

  const Credential up{{.sessdata = "sess", .bili_jct = "jct"}};
  test::FakeSite site;
  std::unique_ptr<test::ScopedEnv> hosts = site.map_hosts();
  test::EntryOverrides entries;
};

TEST_F(CreativeCenterTest, QueriesCarryExactlyTheirFields) {
  struct Row {
    const char* name;
    std::function<awaitable<Json>()> call;
    const char* path;
    FormFields query;  // the whole query
  };
  // Local times, so the text sent must show the same clock reading: 05-03-2024 18:07:09, day first
  // and padded with zeros.
  const auto march_5 = std::chrono::local_days{2024y / 3 / 5} + 18h + 7min + 9s;
  // 31 can't be a month, which settles that the day comes before the month.
  const auto new_year_eve = std::chrono::local_days{2024y / 12 / 31} + 23h + 59min + 59s;
  // Fields stand sorted by key, the order in which the recorded query is read. Rows with defaults
  // also show what is left out: without a zone there is no tid, and without an oid or keyword
  // neither field is sent.
  const Row rows[] = {
      {"graph, defaults", [&] { return get_graph(up); }, "/x/web/data/v2/overview/stat/graph",
       {{"period", "0"}, {"s_locale", "zh_CN"}, {"type", "play"}}},
      {"graph of yesterday's bullet comments",
       [&] { return get_graph(up, GraphPeriod::YESTERDAY, GraphType::DAMKU); }, "/x/web/data/v2/overview/stat/graph",
       {{"period", "-1"}, {"s_locale", "zh_CN"}, {"type", "dm"}}},
      {"overview of all time", [&] { return get_overview(up, GraphPeriod::TOTAL); }, "/x/web/data/v2/overview/stat/num",
       {{"period", "3"}, {"s_locale", "zh_CN"}, {"tab", "0"}}},
      {"video survey", [&] { return get_video_survey(up); }, "/x/web/data/survey", {{"type", "1"}}},
      {"play analysis of originals", [&] { return get_video_playanalysis(up, Copyright::ORIGINAL); },
       "/x/web/fake/data-up.video.playanalysis", {{"copyright", "1"}}},
      {"new fans of the month", [&] { return get_fan_graph(up, FanGraphPeriod::MONTH, FanGraphType::NEW_FANS); },
       "/x/web/fake/data-up.fan.graph", {{"period", "1"}, {"type", "fan"}}},
      {"article rank by likes", [&] { return get_article_rank(up, ArticleInfoType::LIKE); },
       "/x/web/data/article/rank", {{"type", "6"}}},
      {"article overview", [&] { return get_article_overview(up); }, "/x/web/data/article", {}},
      {"uploads, defaults", [&] { return get_video_upload_manager_info(up); }, "/x/web/archives",
       {{"coop", "1"}, {"interactive", "1"}, {"order", "click"}, {"pn", "1"}, {"ps", "10"},
        {"status", "is_pubing,pubed,not_pubed"}}},
      {"interactive uploads of a zone member",
       [&] {
         // true for interactive becomes 2 and false 1. The zone may be given as an enum value,
         // sent as tid 219 here, or as a plain number, as in the next row.
         return get_video_upload_manager_info(up, true, 2, 30, UploadManagerOrder::COMMENT_COUNT,
                                              video_zone::VideoZoneTypes::ANIMAL_DOG, UploadManagerStatus::NOT_PUBED);
       },
       "/x/web/archives",
       {{"coop", "1"}, {"interactive", "2"}, {"order", "scores"}, {"pn", "2"}, {"ps", "30"}, {"status", "not_pubed"},
        {"tid", "219"}}},
      {"uploads of a zone number",
       [&] { return get_video_upload_manager_info(up, false, 1, 10, UploadManagerOrder::CLICK, std::int64_t{17}); },
       "/x/web/archives",
       {{"coop", "1"}, {"interactive", "1"}, {"order", "click"}, {"pn", "1"}, {"ps", "10"},
        {"status", "is_pubing,pubed,not_pubed"}, {"tid", "17"}}},
      {"published articles by favourites",
       [&] { return get_article_upload_manager_info(up, UploadManagerArticleStatus::PUBED, UploadManagerSort::FAV, 2); },
       "/x/article/creative/article/list", {{"group", "2"}, {"mobi_app", "pc"}, {"pn", "2"}, {"sort", "5"}}},
      {"comments without oid or keyword", [&] { return get_comments(up); }, "/x/v2/reply/up/fulllist",
       {{"charge_plus_filter", "0"}, {"filter", "-1"}, {"order", "1"}, {"pn", "1"}, {"ps", "10"}, {"type", "1"}}},
      {"comments of one article by keyword",
       [&] {
         // After the order come the filter 0, page 3 and size 20; the final true becomes
         // charge_plus_filter 1.
         return get_comments(up, 5, std::string("好"), ArchiveType::ARTICLE, CommentManagerOrder::LIKE, 0, 3, 20, true);
       },
       "/x/v2/reply/up/fulllist",
       {{"charge_plus_filter", "1"}, {"filter", "0"}, {"keyword", "好"}, {"oid", "5"}, {"order", "2"}, {"pn", "3"},
        {"ps", "20"}, {"type", "12"}}},
      {"recent bullet comments", [&] { return get_recently_danmakus(up, 2, 20); }, "/x/v2/dm/recent",
       {{"pn", "2"}, {"ps", "20"}}},
      {"bullet comments without filters", [&] { return get_danmakus(up, 99); }, "/x/v2/dm/search",
       {{"cp_filter", "0"}, {"oid", "99"}, {"order", "ctime"}, {"pn", "1"}, {"ps", "50"}, {"select_type", "0"},
        {"sort", "desc"}, {"type", "1"}}},
      {"bullet comments with every filter",
       [&] {
         // Designated initialisers must keep the order in which the struct declares its fields.
         // Lists are joined with commas, so ROLL and TOP become modes 1,5; PROTECT is sent as
         // select_type 2 and AUDIO as type 14. The mids may be a list, 1,2 here, or a single
         // number, as in the last row.
         return get_danmakus(up, 99,
                             {.select_type = DanmakuType::PROTECT,
                              .archive_type = ArchiveType::AUDIO,
                              .mids = std::vector<std::int64_t>{1, 2},
                              .keyword = "哈",
                              .progress_from = 1000,
                              .progress_to = 5000,
                              .ctime_from = march_5,
                              .ctime_to = new_year_eve,
                              .modes = {DanmakuMode::ROLL, DanmakuMode::TOP},
                              .pools = {DanmakuPool::SUBTITLE},
                              .attrs = "3",
                              .order = DanmakuOrder::LIKE_COUNT,
                              .sort = DanmakuSort::ASC,
                              .pn = 2,
                              .ps = 10,
                              .cp_filter = true});
       },
       "/x/v2/dm/search",
       {{"attrs", "3"}, {"cp_filter", "1"}, {"ctime_from", "05-03-2024 18:07:09"},
        {"ctime_to", "31-12-2024 23:59:59"}, {"keyword", "哈"}, {"mids", "1,2"}, {"modes", "1,5"}, {"oid", "99"},
        {"order", "like_count"}, {"pn", "2"}, {"pool", "1"}, {"progress_from", "1000"}, {"progress_to", "5000"},
        {"ps", "10"}, {"select_type", "2"}, {"sort", "asc"}, {"type", "14"}}},
      {"bullet comments of one sender", [&] { return get_danmakus(up, 99, {.mids = std::int64_t{8}}); },
       "/x/v2/dm/search",
       {{"cp_filter", "0"}, {"mids", "8"}, {"oid", "99"}, {"order", "ctime"}, {"pn", "1"}, {"ps", "50"},
        {"select_type", "0"}, {"sort", "desc"}, {"type", "1"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto request = send(row.call, row.path);
    EXPECT_EQ(request.method, "GET");
    // Compares the whole query, so a field sent without need fails the row just as a missing one
    // does.
    EXPECT_EQ(FormFields(request.query.begin(), request.query.end()), row.query);
    EXPECT_EQ(request.cookies.at("SESSDATA"), "sess");
  }
}

TEST_F(CreativeCenterTest, WritesSendTheirWholeForm) {
  struct Row {
    const char* name;
    std::function<awaitable<Json>()> call;
    const char* path;
    FormFields form;  // the whole body, in order
  };
  // Ids may be given singly or as a list, which is joined with commas: 10 and 20 become rpid
  // 10,20. Deleting bullet comments uses the state path with state 1, while editing the state
  // without a value leaves that field out. The pool call sends 1 by default and 0 for false.
  const Row rows[] = {
      {"delete comments given as lists",
       [&] { return del_comments(up, std::vector<std::int64_t>{1, 2}, std::vector<std::int64_t>{10, 20}); },
       "/x/v2/reply/del",
       {{"oid", "1,2"}, {"type", "1"}, {"rpid", "10,20"}, {"jsonp", "jsonp"}, {"csrf", "jct"},
        {"csrf_token", "jct"}}},
      {"delete one article comment", [&] { return del_comments(up, 5, 9, ArchiveType::ARTICLE); }, "/x/v2/reply/del",
       {{"oid", "5"}, {"type", "12"}, {"rpid", "9"}, {"jsonp", "jsonp"}, {"csrf", "jct"}, {"csrf_token", "jct"}}},
      {"delete bullet comments", [&] { return del_danmaku(up, 3, std::vector<std::int64_t>{7, 8}); },
       "/x/v2/dm/edit/state",
       {{"type", "1"}, {"oid", "3"}, {"dmids", "7,8"}, {"state", "1"}, {"csrf", "jct"}, {"csrf_token", "jct"}}},
      {"state without a value", [&] { return edit_danmaku_state(up, 3, 7); }, "/x/v2/dm/edit/state",
       {{"type", "1"}, {"oid", "3"}, {"dmids", "7"}, {"csrf", "jct"}, {"csrf_token", "jct"}}},
      {"into the subtitle pool", [&] { return edit_danmaku_pool(up, 3, 7); }, "/x/v2/dm/edit/pool",
       {{"type", "1"}, {"oid", "3"}, {"dmids", "7"}, {"pool", "1"}, {"csrf", "jct"}, {"csrf_token", "jct"}}},
      {"back to the normal pool", [&] { return edit_danmaku_pool(up, 3, std::vector<std::int64_t>{7, 9}, false); },
       "/x/v2/dm/edit/pool",
       {{"type", "1"}, {"oid", "3"}, {"dmids", "7,9"}, {"pool", "0"}, {"csrf", "jct"}, {"csrf_token", "jct"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto request = send(row.call, row.path);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(test::form_fields(request), row.form);
  }
}

TEST_F(CreativeCenterTest, ArchiveViewsAskByTheVideosIdsWithItsCredential) {
  // The handle's own credential goes, not the account's of the other calls.
  const video::Video upload(std::nullopt, 170001, Credential({.sessdata = "video-sess"}));
  // The video is given by its aid alone; the edit view asks by bvid, so that has to be worked out
  // from 170001, while the parts view below uses the aid as it is.
  const auto edits = send([&] { return get_archive_edits(upload); }, "/x/vupre/web/archive/view");
  const std::string bvid = test::run_coroutine(upload.get_bvid());
  EXPECT_EQ(FormFields(edits.query.begin(), edits.query.end()), (FormFields{{"bvid", bvid}}));
  // The expected bvid above comes from the same handle, so its form is checked on its own here.
  EXPECT_TRUE(bvid.starts_with("BV1"));
  EXPECT_EQ(edits.cookies.at("SESSDATA"), "video-sess");
  const auto parts = send([&] { return get_archive_parts(upload); }, "/x/web/archive/videos");
  EXPECT_EQ(FormFields(parts.query.begin(), parts.query.end()), (FormFields{{"aid", "170001"}}));
  EXPECT_EQ(parts.cookies.at("SESSDATA"), "video-sess");
}

TEST_F(CreativeCenterTest, WritesNeedTheAccountBeforeAnyRequest) {
  // Each credential has just the other half, so the message names the part that is missing;
  // nothing may be sent in either case.
  EXPECT_EQ(test::refusal_of([] { test::run_coroutine(del_danmaku(Credential({.bili_jct = "jct"}), 3, 7)); }),
            "no sessdata");
  EXPECT_EQ(test::refusal_of([] { test::run_coroutine(del_comments(Credential({.sessdata = "s"}), 1, 2)); }),
            "no bili_jct");
  EXPECT_TRUE(site.requests().empty());
}

}  // namespace
}  // namespace mirawen::vidkit::creative_center
