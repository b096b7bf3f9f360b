// The watch-history cards: BV ids from addresses, the labels, merged entries, the query's paging,
// the seven filters over a small history, the removal of local records, and the public metadata
// fetched from the fake site's view route.

#include "web_panel/watch_history.hpp"

#include "support/fake_site_watch_history.hpp"
#include "web_panel/panel_routes.hpp"
#include "web_panel/stand_in.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <set>

namespace mirawen::web_panel {
namespace {

namespace fs = std::filesystem;
using test::PanelRoutes;

// Checks the label and query helpers directly, then the watch-history routes through the JSON
// files they work on. history_videos.json holds one entry per action, which the list route merges
// into one card per video; watch_history_metadata.json holds fetched details keyed by BV id, which
// fill those cards. Removal and enrichment rewrite these files, so the tests seed them, post a
// request and compare what is stored afterwards. The enrichment test also watches the data folder
// to count how often the cache is written.
TEST(WatchHistoryLabels, BvIdsDurationsTimesAndQueries) {
  struct BvRow {
    const char* text;
    const char* bvid;
  };
  // A lower-case bv prefix is raised to BV while the case of the rest is kept. An id has 12
  // characters in all: 11 or 13 give an empty string instead of a near match.
  for (const BvRow& row : {BvRow{"https://www.bilibili.com/video/bv1xx411c7mD?p=2", "BV1xx411c7mD"},
                           BvRow{"BV1xx411c7mD", "BV1xx411c7mD"},
                           BvRow{"看这个 BV1xx411c7m", ""},
                           BvRow{"BV1xx411c7mDx", ""},
                           BvRow{"", ""}}) {
    EXPECT_EQ(_safe_watch_bvid(row.text), row.bvid) << row.text;
  }

  struct DurationRow {
    Json seconds;
    const char* label;
  };
  // 3725 s is 1 h, 2 min and 5 s, hence 1:02:05. Digits in a string are accepted; zero, negative
  // and non-numeric values give the placeholder.
  for (const DurationRow& row : {DurationRow{3725, "1:02:05"}, DurationRow{65, "1:05"}, DurationRow{0, "--:--"},
                                 DurationRow{"125", "2:05"}, DurationRow{"abc", "--:--"}, DurationRow{-4, "--:--"}}) {
    EXPECT_EQ(_watch_history_duration_label(row.seconds), row.label) << row.seconds.dump();
  }

  EXPECT_EQ(_watch_history_time("2024-05-01T11:05:09"), "2024-05-01 11:05");
  // The Z suffix is dropped without a time zone shift, so 23:30 stays 23:30.
  EXPECT_EQ(_watch_history_time("2024-05-01T23:30:00Z"), "2024-05-01 23:30");
  // Text that is no timestamp is cut to 16 characters, the length of a date with hours and
  // minutes. Characters are counted, not bytes, so the Chinese text is not split inside one.
  EXPECT_EQ(_watch_history_time("昨天下午三点左右看过的这个视频哦哦"), "昨天下午三点左右看过的这个视频哦");
  EXPECT_EQ(_watch_history_time(""), "--");

  struct QueryRow {
    const char* offset;
    const char* limit;
    long long want_offset, want_limit;
  };
  // The limit is held between 1 and 500, and a negative offset becomes 0. If either value is not a
  // number, both fall back to their defaults: 7 with x gives 0 and 36.
  for (const QueryRow& row : {QueryRow{"", "", 0, 36}, QueryRow{"3", "0", 3, 1}, QueryRow{"-5", "10", 0, 10},
                              QueryRow{"7", "x", 0, 36}, QueryRow{"y", "10", 0, 36}, QueryRow{"1", "9999", 1, 500}}) {
    WatchHistoryQuery q = parse_watch_history_query(row.offset, row.limit, "", "");
    EXPECT_EQ(q.offset, row.want_offset) << row.offset << " " << row.limit;
    EXPECT_EQ(q.limit, row.want_limit) << row.offset << " " << row.limit;
    EXPECT_EQ(q.filter, "all");
  }
}

class WatchHistory : public PanelRoutes {
 protected:
  // Extra members are merged last, so they can add to the four basic ones or replace them.
  static Json entry(const char* bvid, const char* action, double score, const char* time, Json extra = Json::object()) {
    Json e = {{"bvid", bvid}, {"action", action}, {"score", score}, {"time", time}};
    e.update(extra);
    return e;
  }
  // Initialised after the PanelRoutes constructor has finished. Notes placed in this folder mark a
  // video as archived.
  const fs::path kb = active_knowledge_base_dir(core::CONFIG_FILE());
};

TEST_F(WatchHistory, EntriesOfOneVideoMergeIntoOneCard) {
  // The newer entry has the title and duration, the older one an empty title, the uploader and the
  // revisit count, so a full card needs both. The plain string and the entry with a malformed id
  // must be skipped without spoiling the rest.
  store("history_videos.json",
        {{"videos",
          {entry("BV1xx411c7mD", "like", 8, "2024-05-01T11:00:00", {{"title", "新标题"}, {"duration", 65}}),
           entry("BV1xx411c7mD", "view", 6, "2024-05-01T10:00:00", {{"title", ""}, {"up", "老王"}, {"revisit_count", 2}}),
           "not a map",
           entry("BVshort", "view", 9, "2024-05-02T10:00:00")}}});
  Json answer = get("/api/watch-history");
  ASSERT_EQ(answer["total"], 1) << answer.dump();
  Json card = answer["items"][0];
  // Viewed comes before liked although the file lists the like first.
  EXPECT_EQ(card["actions"], Json::array({"已浏览", "已点赞"}));
  EXPECT_EQ(card["score"], 8.0);
  EXPECT_EQ(card["watched_at"], "2024-05-01 11:00");
  // The older entry's empty title must not replace the filled one.
  EXPECT_EQ(card["title"], "新标题");
  EXPECT_EQ(card["up"], "老王");
  EXPECT_EQ(card["duration"], "1:05");
  EXPECT_EQ(card["revisit_count"], 2);
  EXPECT_EQ(card["source"], "历史互动");
  EXPECT_EQ(card["result"], "已互动");
  EXPECT_EQ(card["url"], "https://www.bilibili.com/video/BV1xx411c7mD");
  // No metadata has been cached for this video, so the count is null rather than 0.
  EXPECT_TRUE(card["view_count"].is_null());
}

TEST_F(WatchHistory, FiltersCountsQueryAndPaging) {
  // Five videos in six entries, the first video having two. The result, source and action texts
  // decide which filters a card falls under, so changing one shifts the counts below.
  store("history_videos.json",
        {{"videos",
          {entry("BV1A2B3C4D5E", "view", 7, "2024-05-05T10:00", {{"title", "C++ 入门"}, {"result", "AI 判断通过"}, {"interest_reason", "编程"}}),
           entry("BV1A2B3C4D5E", "like", 7, "2024-05-05T10:01"),
           entry("BV1F6G7H8J9K", "view", 2, "2024-05-04T10:00", {{"result", "兴趣不匹配"}, {"interest_reason", "x"}, {"source", "候选池"}}),
           entry("BV1L0M1N2P3Q", "view", 3, "2024-05-03T10:00", {{"result", "避雷策略拦截"}, {"source", "关键词筛选"}}),
           entry("BV1R4S5T6U7V", "coin", 9, "2024-05-02T10:00", {{"category", "知识"}}),
           entry("BV1W8X9Y0Z1a", "view", 5, "", {{"result", "通过后已跳过"}})}}});
  // This entry says nothing about archiving; the note file with the BV id in its name is what
  // makes the video archived.
  test::write_file(kb / "编程" / "[BV1R4S5T6U7V] - 笔记.md", "# 笔记");

  Json all = get("/api/watch-history");
  // One card can count in several groups, so the groups add up to 9 for 5 cards. The result 通过后已跳过
  // counts as skipped and not as selected although it contains 通过, and an interest reason does not
  // make a mismatched card count as matched.
  EXPECT_EQ(all["counts"], Json({{"all", 5}, {"selected", 1}, {"archived", 1}, {"skipped", 2}, {"matched", 1},
                                 {"candidate", 2}, {"interaction", 2}}));
  std::vector<std::string> order;
  for (const Json& c : all["items"]) order.push_back(c["bvid"]);
  // Newest first; the card without a time goes last.
  EXPECT_THAT(order, ::testing::ElementsAre("BV1A2B3C4D5E", "BV1F6G7H8J9K", "BV1L0M1N2P3Q", "BV1R4S5T6U7V", "BV1W8X9Y0Z1a"));

  struct FilterRow {
    const char* query;
    std::vector<std::string> bvids;
  };
  // The encoded queries are c++, which finds the title C++ 入门 regardless of case, and 知识, which is
  // found in the category. An unknown filter name behaves like all.
  for (const FilterRow& row : {FilterRow{"filter=selected", {"BV1A2B3C4D5E"}},
                               FilterRow{"filter=archived", {"BV1R4S5T6U7V"}},
                               FilterRow{"filter=skipped", {"BV1F6G7H8J9K", "BV1W8X9Y0Z1a"}},
                               FilterRow{"filter=matched", {"BV1A2B3C4D5E"}},
                               FilterRow{"filter=candidate", {"BV1F6G7H8J9K", "BV1L0M1N2P3Q"}},
                               FilterRow{"filter=interaction", {"BV1A2B3C4D5E", "BV1R4S5T6U7V"}},
                               FilterRow{"q=c%2B%2B", {"BV1A2B3C4D5E"}},
                               FilterRow{"q=%E7%9F%A5%E8%AF%86&filter=nonsense", {"BV1R4S5T6U7V"}},
                               FilterRow{"offset=3&limit=1", {"BV1R4S5T6U7V"}}}) {
    Json answer = get(std::string("/api/watch-history?") + row.query);
    std::vector<std::string> got;
    for (const Json& c : answer["items"]) got.push_back(c["bvid"]);
    EXPECT_EQ(got, row.bvids) << row.query;
    // The counts describe the whole history, whatever filter, search or page was asked for.
    EXPECT_EQ(answer["counts"]["all"], 5) << row.query;
  }
  // The total is taken before paging, so a page of one card still reports 5.
  EXPECT_EQ(get("/api/watch-history?offset=3&limit=1")["total"], 5);
}

TEST_F(WatchHistory, RemovalsConfirmAndTouchOnlyTheirRecords) {
  // The version member and the stray 42 are there to show that a rewrite keeps what it does not
  // understand.
  Json history = {{"version", 3},
                  {"videos",
                   {entry("BV1xx411c7mD", "view", 6, "t1"), entry("BV1xx411c7mD", "like", 6, "t2"),
                    entry("BV1A2B3C4D5E", "view", 6, "t3", {{"result", "兴趣不匹配"}}),
                    entry("BV1F6G7H8J9K", "view", 6, "t4", {{"result", "已跳过"}}),
                    entry("BV1L0M1N2P3Q", "view", 6, "t5", {{"result", "避雷策略拦截"}}),
                    entry("BV1R4S5T6U7V", "view", 6, "t6", {{"result", "跳过了片头"}}),
                    entry("BV1W8X9Y0Z1a", "view", 6, "t7", {{"result", "AI 判断通过"}}), 42}}};
  store("history_videos.json", history);
  Json cache = {{"BV1xx411c7mD", {{"title", "缓存"}}}, {"BV1A2B3C4D5E", {{"title", "另一个"}}}};
  store("watch_history_metadata.json", cache);

  int status = 0;
  // Confirmation must be the boolean true: the string here and the number 1 further down are both
  // refused.
  Json answer = post("/api/watch-history/remove", {{"confirmed", "true"}, {"bvid", "BV1xx411c7mD"}}, &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(answer["message"], "请先确认删除本地视频记忆");
  EXPECT_EQ(post("/api/watch-history/remove", {{"confirmed", true}, {"bvid", "BV123"}}, &status)["message"], "无效的视频 BV 号");
  EXPECT_EQ(status, 400);
  // Well formed but not in the history, so the answer is 404 and not the 400 given for a malformed
  // id.
  answer = post("/api/watch-history/remove", {{"confirmed", true}, {"bvid", "BV9zz999z9zZ"}}, &status);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(answer["message"], "本地视频记忆不存在");
  // After three refusals both files must still equal what was seeded.
  EXPECT_EQ(stored("watch_history_metadata.json"), cache);
  EXPECT_EQ(stored("history_videos.json"), history);

  answer = post("/api/watch-history/remove",
                {{"confirmed", true}, {"bvid", "https://www.bilibili.com/video/BV1xx411c7mD/"}}, &status);
  EXPECT_EQ(status, 200);
  // Both entries of the video go, the view and the like, which leaves 6 of the 8 array elements.
  EXPECT_EQ(answer["removed"], 2);
  // Removing one video also drops its cached metadata and leaves the other video's in place.
  EXPECT_EQ(stored("watch_history_metadata.json"), Json({{"BV1A2B3C4D5E", {{"title", "另一个"}}}}));
  EXPECT_EQ(stored("history_videos.json")["version"], 3);
  EXPECT_EQ(stored("history_videos.json")["videos"].size(), 6u);

  EXPECT_EQ(post("/api/watch-history/remove-unmatched", {{"confirmed", 1}}, &status)["message"], "请先确认清理本地不匹配记录");
  EXPECT_EQ(status, 400);
  answer = post("/api/watch-history/remove-unmatched", {{"confirmed", true}});
  // The three are the mismatch, the skipped one and the one blocked by the avoidance rule. 跳过了片头
  // stays although it contains 跳过, so that word alone does not make a record unmatched.
  EXPECT_EQ(answer["removed"], 3);
  EXPECT_EQ(answer["message"], "已清理 3 条本地不匹配记录");
  Json left = stored("history_videos.json")["videos"];
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0]["bvid"], "BV1R4S5T6U7V");
  EXPECT_EQ(left[1]["bvid"], "BV1W8X9Y0Z1a");
  EXPECT_EQ(left[2], 42);
  // Unlike the single removal, this cleanup leaves the metadata cache alone, even for a video
  // whose entry it has just removed.
  EXPECT_EQ(stored("watch_history_metadata.json"), Json({{"BV1A2B3C4D5E", {{"title", "另一个"}}}}));
}

// How many times a file named `name` was moved into place in the watched folder.
class RenameCounter {
 public:
  // Non-blocking, so that the read in count fails once the queue is drained and ends the loop
  // instead of hanging the test.
  explicit RenameCounter(const fs::path& dir) : fd_(inotify_init1(IN_NONBLOCK)) {
    // Closing a file after writing counts as well, so a direct write under the watched name is
    // noticed too. A temporary file has another name, so writing it and renaming it into place
    // adds one.
    inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~RenameCounter() { ::close(fd_); }
  // The total runs on across calls, while events for other names are read and thrown away. Use one
  // counter for one name.
  int count(const std::string& name) {
    // Aligned because the bytes are read in place as inotify_event records.
    alignas(inotify_event) char buf[65536];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        // Events about the folder itself have no name and a len of 0.
        if (ev->len > 0 && name == ev->name) ++count_;
        // Records vary in size: the fixed header is followed by len bytes of name including its
        // padding, so the next one starts after both.
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return count_;
  }

 private:
  int fd_;
  int count_ = 0;
};

TEST_F(WatchHistory, EnrichFetchesTwelveOnThreeWorkersAndWritesTheCacheOnce) {
  test::PublicViewRoute view(site);
  std::vector<std::string> ids;
  // The list gets 16 texts: one that is no id, 14 different ids with the first written as an
  // address, and a repeat of the second. Neither the invalid text nor the repeat may use up one of
  // the twelve places.
  Json texts = Json::array({"not an id"});
  for (int i = 0; i < 14; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "BV1xx411c%03d", i);
    ids.push_back(id);
    // Videos 3 and 7 are unknown to the route and fail, so twelve requests give 10 fetched and 2
    // failed.
    if (i != 3 && i != 7) view.add(id, test::view_data("视频" + std::to_string(i), "UP" + std::to_string(i), 100 + i));
    texts.push_back(i == 0 ? std::string("https://www.bilibili.com/video/") + id : std::string(id));
    if (i == 1) texts.push_back(id);
  }
  // Only the first video is in the history, so the answer has one card although ten videos are
  // cached.
  store("history_videos.json", {{"videos", {entry(ids[0].c_str(), "view", 6, "t")}}});
  // The login cookies exist on purpose: the check below that no request carries any would prove
  // little without them.
  test::save_complete_cookies(data);

  // Starts after the files are seeded, so it counts what the route writes from here on.
  RenameCounter renames(data);
  Json answer = post("/api/watch-history/enrich", {{"bvids", texts}});
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["fetched"], 10);
  EXPECT_EQ(answer["failed"], 2);
  EXPECT_EQ(renames.count("watch_history_metadata.json"), 1);

  auto sent = site.requests_to("/x/web-interface/view");
  ASSERT_EQ(sent.size(), 12u);
  // An upper bound only: fewer overlapping requests also pass, so the test does not depend on
  // timing.
  EXPECT_LE(view.peak_in_flight(), 3);
  std::set<std::string> asked;
  for (const auto& r : sent) {
    asked.insert(r.param("bvid"));
    EXPECT_TRUE(r.cookies.empty()) << r.header("Cookie");
    EXPECT_EQ(r.header("Referer"), "https://www.bilibili.com/video/" + r.param("bvid"));
    EXPECT_THAT(r.header("User-Agent"), ::testing::HasSubstr("Chrome/124"));
  }
  // Index 12 is the thirteenth distinct id, the first one past the limit.
  EXPECT_FALSE(asked.contains(ids[12]));

  Json cache = stored("watch_history_metadata.json");
  EXPECT_EQ(cache.size(), 10u);
  EXPECT_FALSE(cache.contains(ids[3]));
  // The route was given 100 + i for each video, so index 2 has 102 s, and index 0 has 100 s, shown
  // as 1:40 on its card.
  EXPECT_EQ(cache[ids[2]]["duration"], 102);
  EXPECT_EQ(cache[ids[2]]["up"], "UP2");
  EXPECT_EQ(cache[ids[2]]["category"], "科技");
  ASSERT_EQ(answer["items"].size(), 1u);
  EXPECT_EQ(answer["items"][0]["title"], "视频0");
  EXPECT_EQ(answer["items"][0]["view_count"], 100);
  EXPECT_EQ(answer["items"][0]["duration"], "1:40");

  // A second round where every fetch fails leaves the cache as it was.
  site.clear_requests();
  int status = 0;
  answer = post("/api/watch-history/enrich", {{"bvids", {ids[3], ids[7]}}}, &status);
  // A round in which every fetch fails is still a handled request, so the status is 200 and the
  // failures show in the counts.
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer["fetched"], 0);
  EXPECT_EQ(answer["failed"], 2);
  // Still 1 because the counter is cumulative: the second round wrote nothing.
  EXPECT_EQ(renames.count("watch_history_metadata.json"), 1);
  // A bare string instead of an array gives no ids, even though the string itself is a valid one.
  EXPECT_EQ(post("/api/watch-history/enrich", {{"bvids", "BV1xx411c001"}}, &status)["message"], "没有可补全的视频记录");
  EXPECT_EQ(status, 400);
}

}  // namespace
}  // namespace mirawen::web_panel
