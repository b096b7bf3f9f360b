/*
 * Checks the BiliClient against a fake site, from loading the cookie file through signed look-ups,
 * feed, comments, history, follows and search to bullet comments and the values returned on
 * failure. Two clocks are under the tests' control and run apart: the gate clock, which moves on
 * by each gate sleep, and the stores' clock, which moves only through `set_clock` and ages the
 * caches. Asynchronous calls go through `run`, which keeps the console text, and the site's
 * recorded requests show what was sent and how often. The cookie file is shared by the process, so
 * the fixture deletes it before and after each of its tests.
 */
#include "api/client.hpp"

#include "api/throttle.hpp"
#include "core/user_data.hpp"
#include "utils/regex.hpp"
#include "utils/storage.hpp"
#include "utils/store_kit.hpp"
#include "vidkit/utils/buvid.hpp"
#include "vidkit/utils/network.hpp"
#include "vidkit/utils/network_settings.hpp"
#include "vidkit/utils/sign.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_site.hpp"
#include "support/fake_site_comment.hpp"
#include "support/fake_site_direct.hpp"
#include "support/fake_site_homepage.hpp"
#include "support/fake_site_user.hpp"
#include "support/fake_site_video_actions.hpp"
#include "support/protobuf_writer.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace mirawen::api::client_test {
namespace {

namespace fs = std::filesystem;
using test::FakeSite;
using test::Pb;

constexpr const char* kBvid = "BV1Ab4y1C7dE";
constexpr std::int64_t kAid = 170001;
constexpr std::int64_t kCid = 5001;
constexpr const char* kValidBuvid3 = "ABCDEF01-2345-6789-ABCD-EF0123456789infoc";

// A set that loads as it stands: `SESSDATA` has the ten characters it needs and `buvid3` is valid,
// so the file is not repaired. Tests spoil single fields from here.
Json account_cookies() {
  return Json{{"SESSDATA", "sess%2C0123456789"},
              {"bili_jct", "jct0123"},
              {"DedeUserID", "7"},
              {"buvid3", kValidBuvid3},
              {"ac_time_value", "act"}};
}

void write_cookie_file(const Json& cookies) {
  fs::create_directories(core::COOKIE_FILE().parent_path());
  // Where no repair takes place the tests still expect mode 0600, so the file has to be private
  // from this write on.
  utils::atomic_write_file(core::COOKIE_FILE(), cookies.dump(2), true);
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One bullet-comment element as the site encodes it.
std::string element(std::uint64_t id, const std::string& text, std::uint64_t color = 0xffffff) {
  // Field numbers follow the parser test below: 1 is the id, 2 the time in milliseconds (1500 is
  // 1.5 s), 3 the mode, 4 the font size, 5 the colour and 7 the text.
  return Pb().varint(1, id).varint(2, 1500).varint(3, 1).varint(4, 25).varint(5, color).bytes(7, text).str();
}

std::string segment(std::initializer_list<std::string> elements) {
  Pb pb;
  for (const auto& e : elements) pb.bytes(1, e);
  return pb.str();
}

// Protobuf for field 2 with the value 1: the tag byte is 2 << 3 | 0 = 0x10. The client takes such
// a segment as closed bullet comments.
const std::string kClosed("\x10\x01", 2);

// A fresh process's site state, the pacing gate on a clock the test moves (every gate sleep is
// recorded and moves that clock), seeded draws, the stores' clock fixed, and the cookie file gone.
class BiliClientTest : public testing::Test {
 protected:
  void SetUp() override {
    vidkit::detail::reset_request_settings_for_tests();
    vidkit::detail::reset_webid_cache_for_tests();
    vidkit::recalculate_wbi();
    vidkit::refresh_buvid();
    vidkit::refresh_bili_ticket();
    detail::reset_throttle_for_tests();
    // `gate_now` starts at 1000 and grows by each requested sleep, so a long pause is over at once
    // and its length can still be read from `gate_sleeps`.
    detail::set_throttle_clock_for_tests([this] { return gate_now; },
                                         [this](double seconds) -> awaitable<void> {
                                           gate_sleeps.push_back(seconds);
                                           gate_now += seconds;
                                           co_return;
                                         });
    utils::detail::seed_random_for_tests(16);
    set_clock(1'700'000'000.0);
    std::error_code ec;
    fs::remove(core::COOKIE_FILE(), ec);
  }
  void TearDown() override {
    // The clock hooks hold a pointer to this fixture and must be gone before it is destroyed, or a
    // later test would call into a dead object.
    detail::set_throttle_clock_for_tests(nullptr, nullptr);
    detail::reset_throttle_for_tests();
    utils::detail::set_now_for_tests(nullptr);
    vidkit::detail::reset_request_settings_for_tests();
    std::error_code ec;
    fs::remove(core::COOKIE_FILE(), ec);
  }

  void set_clock(double unix_seconds) {
    clock = unix_seconds;
    utils::detail::set_now_for_tests([this] {
      return utils::TimePoint(std::chrono::duration_cast<utils::TimePoint::duration>(std::chrono::duration<double>(clock)));
    });
  }

  template <typename T>
  T run(awaitable<T> task) {
    testing::internal::CaptureStdout();
    T out = test::run_coroutine(std::move(task));
    output = testing::internal::GetCapturedStdout();
    return out;
  }

  // The client with the account's cookies loaded.
  BiliClient& logged_in() {
    // The file has to be written first: loading reads the cookies from it, and that also sets the
    // client's uid and raw cookies.
    write_cookie_file(account_cookies());
    client.credential = client._load_credential();
    return client;
  }

  std::size_t pauses_sat_out() const {
    // Sleeps of 90 s and more count as the pause after a rate limit; shorter gate waits would lie
    // in the same list and are left out.
    return static_cast<std::size_t>(std::count_if(gate_sleeps.begin(), gate_sleeps.end(), [](double s) { return s >= 90; }));
  }

  void add_video(const std::string& bvid = kBvid, std::int64_t aid = kAid, std::int64_t cid = kCid) {
    FakeSite::Video v;
    v.bvid = bvid;
    v.aid = aid;
    v.cid = cid;
    v.title = "视频";
    site.add_video(v);
  }

  test::ScopedEnv fast{"MIRAWEN_TIME_SCALE", "0.0001"};
  FakeSite site;
  std::unique_ptr<test::ScopedEnv> hosts = site.map_hosts();
  BiliClient client;
  double gate_now = 1000.0;
  std::vector<double> gate_sleeps;
  double clock = 0;
  std::string output;
};

// ---- the cookie file ------------------------------------------------------------------------------

TEST_F(BiliClientTest, Buvid3IsRepairedInTheFileUnlessItIsValid) {
  // The third group must start with 1, the version digit of a time-based UUID, and the hex digits
  // are lower case, so the upper-case value of the last row cannot pass for a fresh one.
  static const utils::Regex fresh("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}infoc");
  struct Case {
    const char* name;
    Json buvid3;
    const char* sessdata;
    bool repaired;
    const char* log;
  } cases[] = {
      {"null", nullptr, "sess%2C0123456789", true, "自动补全 buvid3"},
      {"empty", "", "sess%2C0123456789", true, "自动补全 buvid3"},
      // A file that is rejected is not written to.
      {"malformed, with a SESSDATA too short to log in", "abc", "short", false, "SESSDATA格式错误，需要重新登录"},
      {"valid upper case", kValidBuvid3, "sess%2C0123456789", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json cookies = account_cookies();
    cookies["buvid3"] = c.buvid3;
    cookies["SESSDATA"] = c.sessdata;
    write_cookie_file(cookies);
    // A file an older program left readable by others: the repair leaves it private.
    if (c.repaired) ::chmod(core::COOKIE_FILE().c_str(), 0644);
    const std::string before = test::read_file(core::COOKIE_FILE());

    BiliClient fresh_client;
    testing::internal::CaptureStdout();
    auto credential = fresh_client._load_credential();
    const std::string out = testing::internal::GetCapturedStdout();

    const Json stored = utils::parse_json(test::read_file(core::COOKIE_FILE()));
    EXPECT_NE(out.find(c.log), std::string::npos) << out;
    if (c.repaired) {
      ASSERT_TRUE(stored["buvid3"].is_string());
      EXPECT_TRUE(fresh.full_match(stored["buvid3"].get<std::string>())) << stored["buvid3"];
      EXPECT_EQ(stored["SESSDATA"], c.sessdata);
      EXPECT_EQ(stored["ac_time_value"], "act");
    } else {
      EXPECT_EQ(test::read_file(core::COOKIE_FILE()), before);
    }
    EXPECT_EQ(mode_of(core::COOKIE_FILE()), 0600u);
    // A `.tmp` name would be the temporary file of an atomic write that was neither renamed nor
    // removed.
    for (const auto& entry : fs::directory_iterator(core::COOKIE_FILE().parent_path())) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
    if (!credential) continue;
    // The client sends the repaired value, and the credential carries it.
    const auto sent = std::find_if(fresh_client.raw_cookies.begin(), fresh_client.raw_cookies.end(),
                                   [](const auto& kv) { return kv.first == "buvid3"; });
    ASSERT_NE(sent, fresh_client.raw_cookies.end());
    EXPECT_EQ(sent->second, stored["buvid3"].get<std::string>());
    EXPECT_EQ(credential->buvid3, stored["buvid3"].get<std::string>());
  }
}

// The boundary lies between nine and ten: "123456789" is refused, "1234567890" is accepted. Null
// is treated like a value that is too short, with the same message, and not as a type error.
TEST_F(BiliClientTest, SessdataOfFewerThanTenCharactersGivesNoCredential) {
  struct Case {
    const char* name;
    Json sessdata;
    bool credential;
    const char* log;
  } cases[] = {
      {"nine characters", "123456789", false, "SESSDATA格式错误，需要重新登录"},
      {"ten characters", "1234567890", true, ""},
      {"ten characters, not ASCII", "会话会话会话会话会话", true, ""},
      {"null", nullptr, false, "SESSDATA格式错误，需要重新登录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json cookies = account_cookies();
    cookies["SESSDATA"] = c.sessdata;
    write_cookie_file(cookies);
    BiliClient fresh_client;
    testing::internal::CaptureStdout();
    auto credential = fresh_client._load_credential();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(credential.has_value(), c.credential);
    EXPECT_EQ(fresh_client.credential.has_value(), c.credential);
    if (c.credential) {
      EXPECT_EQ(fresh_client.uid, 7);
      EXPECT_EQ(credential->bili_jct, "jct0123");
    }
    EXPECT_NE(out.find(c.log), std::string::npos) << out;
  }

  fs::remove(core::COOKIE_FILE());
  testing::internal::CaptureStdout();
  EXPECT_FALSE(client._load_credential());
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Cookie文件不存在，需要登录"), std::string::npos);
}

// ---- signed requests and the meta cache ---------------------------------------------------------------

TEST_F(BiliClientTest, VideoMetaIsCachedForFiveMinutesAndFiftyVideos) {
  site.set_direct_signature(true);
  for (int i = 0; i <= 50; ++i) add_video("BV1meta" + std::to_string(1000 + i), 100 + i, 200 + i);
  const std::string first = "BV1meta1000";

  VideoMeta meta = run(client._get_video_meta(first));
  EXPECT_EQ(meta.cid, 200);
  EXPECT_EQ(meta.aid, 100);
  // Signed with the direct signature, which the fake recomputes with its own code.
  ASSERT_EQ(site.count("/x/web-interface/view"), 1u);
  EXPECT_FALSE(site.requests_to("/x/web-interface/view")[0].param("w_rid").empty());
  EXPECT_EQ(site.requests_to("/x/web-interface/view")[0].header("Referer"), "https://www.bilibili.com/video/" + first);

  // At 299 s the entry still serves; two seconds more make 301 s, past the limit of 300, and the
  // look-up goes to the site again and is stored with the new time.
  set_clock(clock + 299);
  EXPECT_EQ(run(client._get_video_meta(first)).cid, 200);
  EXPECT_EQ(site.count("/x/web-interface/view"), 1u) << "a hit";
  set_clock(clock + 2);
  EXPECT_EQ(run(client._get_video_meta(first)).cid, 200);
  EXPECT_EQ(site.count("/x/web-interface/view"), 2u) << "expired at 301 s";

  // The second between look-ups gives the entries distinct ages. `first`, stored anew at 301 s, is
  // the oldest; numbers 1 to 49 fill the cache to 50 and number 50 pushes `first` out. The loop
  // takes 50 s of clock time, so no entry leaves by expiry.
  for (int i = 1; i <= 50; ++i) {
    set_clock(clock + 1);
    run(client._get_video_meta("BV1meta" + std::to_string(1000 + i)));
  }
  EXPECT_EQ(client._video_meta_cache.size(), 50u);
  EXPECT_FALSE(client._video_meta_cache.contains(first)) << "the 51st entry evicts the oldest";
  EXPECT_TRUE(client._video_meta_cache.contains("BV1meta1001"));

  // A look-up whose connection is cut off is told in words, and nothing is kept for it.
  site.script("/x/web-interface/view", FakeSite::cut_off(), 10);
  EXPECT_TRUE(run(client._get_video_meta("BV1meta0999")).empty());
  EXPECT_NE(output.find("获取视频元数据失败: 连接被中途断开"), std::string::npos) << output;
}

TEST_F(BiliClientTest, WbiSignatureIsStableWithinASecondAndAbsentWithoutKeys) {
  const Json params{{"bvid", kBvid}, {"flag", true}};
  // Without keys the parameters come back as they were, with neither `w_rid` nor `wts`.
  EXPECT_EQ(client._wbi_sign(params), params);
  client._wbi_keys = DirectWbiKeys{"img", "sub"};
  const Json a = client._wbi_sign(params);
  // The signature covers the time stamp `wts`; the clock stands still between the two calls, so
  // both stamps are 1'700'000'000 and the signatures agree.
  const Json b = client._wbi_sign(params);
  EXPECT_EQ(a["w_rid"], b["w_rid"]);
  EXPECT_EQ(a["wts"], 1'700'000'000);
  EXPECT_EQ(params.size(), 2u) << "the argument is not changed";
}

// ---- home feed -------------------------------------------------------------------------------------

constexpr const char* kFeedPath = "/x/web-interface/wbi/index/top/feed/rcmd";

TEST_F(BiliClientTest, FeedRateLimitStartsThePauseThatLaterAttemptsSitOut) {
  test::FakeFeedSite feed(site);
  // Five refusals are just what one call uses up with its five attempts, so the later call finds
  // the ordinary route again.
  site.script(kFeedPath, FakeSite::rate_limited(), 5);
  const Json items = run(client.get_recommendations());
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(site.count(kFeedPath), 5u);
  // Attempts 2 to 5 each waited out the pause that the attempt before them started.
  EXPECT_EQ(pauses_sat_out(), 4u);
  EXPECT_EQ(count_of(output, "推荐流触发-799"), 1u) << output;
  EXPECT_NE(output.find("获取推荐失败: "), std::string::npos) << output;

  // The feed answers again; a later call passes the gate and keeps the items that have a bvid.
  const Json again = run(client.get_recommendations());
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0]["bvid"], "BV1hot411c7m0");
}

TEST_F(BiliClientTest, NetworkErrorsFallBackToAFeedCachedEarlier) {
  test::FakeFeedSite feed(site);
  struct Case {
    const char* name;
    double cached_ago;  // < 0: nothing cached
    std::size_t items;
    const char* log;
  } cases[] = {
      {"cached 100 s earlier", 100, 2, "使用 100s 前缓存的 2 条推荐"},
      {"cached 301 s earlier", 301, 0, "稍后会自动重试"},
      {"nothing cached", -1, 0, "稍后会自动重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BiliClient fresh_client;
    if (c.cached_ago >= 0) {
      // Filling the cache needs a successful call first. Only then is the store clock moved, so
      // that 100 s lies within the reuse limit and 301 s beyond it.
      ASSERT_EQ(run(fresh_client.get_recommendations()).size(), 2u);
      set_clock(clock + c.cached_ago);
    }
    site.clear_requests();
    // The client gives up after 0.2 s while the answer takes 1.5 s, so each of the three attempts
    // ends as a timeout. The delayed body is a rate-limit answer: had it been read, the -799
    // warning would appear in the output.
    vidkit::request_settings().set_timeout(0.2);
    site.script(kFeedPath, FakeSite::delayed(FakeSite::rate_limited(), std::chrono::milliseconds(1500)), 3);
    const Json items = run(fresh_client.get_recommendations());
    vidkit::request_settings().set_timeout(30);
    EXPECT_EQ(items.size(), c.items);
    // Three attempts have two waits between them, announced as 1 s and 2 s; after the third
    // failure come the cached items or the closing message.
    EXPECT_EQ(site.count(kFeedPath), 3u);
    EXPECT_NE(output.find("1s 后重试 (1/3)"), std::string::npos) << output;
    EXPECT_NE(output.find("2s 后重试 (2/3)"), std::string::npos) << output;
    EXPECT_NE(output.find(c.log), std::string::npos) << output;
    EXPECT_EQ(output.find("推荐流触发-799"), std::string::npos) << "the timed-out answers were never read";
  }
}

// ---- hot comments ----------------------------------------------------------------------------------

TEST_F(BiliClientTest, HotCommentsAreTheMostLikedAndEmptyWhenClosed) {
  test::FakeCommentSite comments(site);
  logged_in();
  // Three comments exist, as the call without a limit shows further down; the limit of 2 keeps the
  // two most liked, with rpid 2 first.
  const Json top = run(client.get_hot_comments(test::FakeCommentSite::kOid, 2));
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0]["rpid"], 2);
  EXPECT_EQ(site.requests_to("/x/v2/reply")[0].param("sort"), "1");

  // A rate-limit answer starts the pause and the next attempt sits it out.
  site.script("/x/v2/reply", FakeSite::rate_limited());
  EXPECT_EQ(run(client.get_hot_comments(test::FakeCommentSite::kOid)).size(), 3u);
  EXPECT_EQ(pauses_sat_out(), 1u);

  comments.closed = true;
  site.clear_requests();
  EXPECT_TRUE(run(client.get_hot_comments(test::FakeCommentSite::kOid)).empty());
  // A closed comment area is a final answer: it is asked for once and not retried.
  EXPECT_EQ(site.count("/x/v2/reply"), 1u);
  // 0.0 means that no pause is set: the one sat out above has been cleared, and the closed answer
  // started no new one.
  EXPECT_EQ(detail::throttle_pause_end_for_tests(), 0.0);
  EXPECT_NE(output.find("评论区已关闭 (aid=170001, 错误码12002)"), std::string::npos) << output;
}

// ---- watch history -------------------------------------------------------------------------------

TEST_F(BiliClientTest, HistoryReportSendsBothBeatsAfterASignedLookUp) {
  test::FakeDirectSite direct(site);
  site.set_direct_signature(true);
  add_video();
  logged_in();
  // Fetching the keys beforehand lets the look-ups be signed; the fake site checks the signature.
  ASSERT_TRUE(run(client._refresh_wbi_keys()));

  // The first look-up is refused as too frequent: the pause starts and the report goes on.
  site.script("/x/web-interface/view", FakeSite::rate_limited());
  const BiliActionResult result = run(client.report_history(kBvid, 45));
  EXPECT_EQ(result.code, 0) << result.msg;
  EXPECT_EQ(result.msg, "链路完整上报成功");
  EXPECT_GT(detail::throttle_pause_end_for_tests(), 0.0);

  const auto looks = site.requests_to("/x/web-interface/view");
  // The first entry is the refused look-up, the second the one that succeeded; the header and
  // signature checks use the second.
  ASSERT_EQ(looks.size(), 2u);
  EXPECT_FALSE(looks[1].param("w_rid").empty());
  EXPECT_EQ(looks[1].header("Origin"), "https://www.bilibili.com");
  const auto beats = site.requests_to(test::FakeDirectSite::kHeartbeatPath);
  ASSERT_EQ(beats.size(), 2u);
  // The pause moved the gate clock alone, so both beats are dated from this same second.
  const std::int64_t now = static_cast<std::int64_t>(clock);
  // The opening beat reports 0 seconds played, starting now; the second reports 45 and moves its
  // start back by as much, to 1'699'999'955 with the clock at 1'700'000'000. `play_type` is 1 for
  // the first and 0 for the second.
  struct Beat {
    const char* played;
    std::int64_t start_ts;
    const char* play_type;
  } want[] = {{"0", now, "1"}, {"45", now - 45, "0"}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(beats[i].param("aid"), std::to_string(kAid));
    EXPECT_EQ(beats[i].param("cid"), std::to_string(kCid));
    EXPECT_EQ(beats[i].param("mid"), "7");
    EXPECT_EQ(beats[i].param("played_time"), want[i].played);
    EXPECT_EQ(beats[i].param("realtime"), want[i].played);
    EXPECT_EQ(beats[i].param("start_ts"), std::to_string(want[i].start_ts));
    EXPECT_EQ(beats[i].param("play_type"), want[i].play_type);
    EXPECT_EQ(beats[i].param("type"), "3");  // a video, as the web player reports it
    EXPECT_EQ(beats[i].param("dt"), "2");
    EXPECT_EQ(beats[i].param("csrf"), "jct0123");
  }
}

// A look-up refused as too frequent is tried again four times, each after the pause; the fifth
// refusal ends the report without a beat.
TEST_F(BiliClientTest, HistoryReportGivesUpAfterTheFifthRateLimitedLookUp) {
  test::FakeDirectSite direct(site);
  add_video();
  logged_in();
  // Ten refusals are ready but five are used, so it is the client that stops and not the script
  // that runs out.
  site.script("/x/web-interface/view", FakeSite::rate_limited(), 10);
  const BiliActionResult result = run(client.report_history(kBvid, 45));
  EXPECT_EQ(result.code, -1) << result.msg;
  EXPECT_NE(result.msg.find("-799"), std::string::npos) << "the last refusal is named: " << result.msg;
  EXPECT_EQ(site.count("/x/web-interface/view"), 5u);
  EXPECT_EQ(site.count(test::FakeDirectSite::kHeartbeatPath), 0u);
}

// A look-up whose connection is cut off every time is tried five times in all; the report then
// ends with the failure named, without a beat.
TEST_F(BiliClientTest, HistoryReportGivesUpAfterTheFifthFailedLookUp) {
  test::FakeDirectSite direct(site);
  add_video();
  logged_in();
  site.script("/x/web-interface/view", FakeSite::cut_off(), 10);
  const BiliActionResult result = run(client.report_history(kBvid, 45));
  EXPECT_EQ(result.code, -1) << result.msg;
  EXPECT_TRUE(result.msg.starts_with("上报异常: ")) << result.msg;
  EXPECT_EQ(site.count("/x/web-interface/view"), 5u);
  EXPECT_EQ(site.count(test::FakeDirectSite::kHeartbeatPath), 0u);
}

TEST_F(BiliClientTest, HistoryReportRefusesWhatIsNotABvid) {
  test::FakeDirectSite direct(site);
  add_video();
  logged_in();
  // The appended `&aid=1` would read as a second query parameter; the id is turned down by its
  // form, before a look-up is sent.
  const BiliActionResult result = run(client.report_history(std::string(kBvid) + "&aid=1"));
  EXPECT_EQ(result.code, -1);
  EXPECT_EQ(site.count("/x/web-interface/view"), 0u);
  EXPECT_EQ(site.count(test::FakeDirectSite::kHeartbeatPath), 0u);

  // A video the site does not know ends with the look-up's reply in the message, in its own words.
  const BiliActionResult unknown = run(client.report_history("BV1zz4y1C7zz"));
  // This id has the right form, so the look-up is made and the site's own code and text reach the
  // caller.
  EXPECT_EQ(unknown.code, -1);
  EXPECT_NE(unknown.msg.find("无法获取视频信息: "), std::string::npos) << unknown.msg;
  EXPECT_NE(unknown.msg.find("-404"), std::string::npos) << unknown.msg;
  EXPECT_NE(unknown.msg.find("啥都木有"), std::string::npos) << unknown.msg;
}

// ---- follows and uploaders -------------------------------------------------------------------------

TEST_F(BiliClientTest, FollowResults) {
  test::FakeUserSite users(site);
  logged_in();
  const std::string who = std::to_string(test::FakeUserSite::kUid);

  // A follow counts as done only once the relation is read back and shows it; the cases below
  // change one part of that exchange at a time.
  BiliActionResult done = run(client.follow_up(test::FakeUserSite::kUid));
  EXPECT_EQ(done.code, 0) << done.msg;
  EXPECT_EQ(done.msg, "已关注 UID:" + who);

  users.already_following = true;
  BiliActionResult again = run(client.follow_up(test::FakeUserSite::kUid));
  // The code 22014 reaches the caller unchanged, so it can be told from the failures, which give
  // -1.
  EXPECT_EQ(again.code, 22014);
  EXPECT_EQ(again.msg, "已关注(无需重复)");

  users.already_following = false;
  test::ScriptedAnswer unchanged;
  // The follow itself is accepted; just the reading afterwards answers attribute 0, and that turns
  // the result into -1.
  unchanged.body = FakeSite::envelope(0, "0", {{"attribute", 0}});
  site.script("/x/relation", unchanged);
  BiliActionResult silent = run(client.follow_up(test::FakeUserSite::kUid));
  EXPECT_EQ(silent.code, -1);
  EXPECT_EQ(silent.msg, "关注接口已调用但未生效(attribute=0，可能被风控)，UID:" + who);

  // Only the site's "already following" is one: any other refusal of the follow is a failure.
  test::ScriptedAnswer outage;
  // Status 503 with a body that is no JSON: the failure must come back as a value and not as an
  // exception.
  outage.status = 503;
  outage.body = "busy";
  site.script("/x/relation/modify", outage);
  BiliActionResult failed = run(client.follow_up(test::FakeUserSite::kUid));
  EXPECT_EQ(failed.code, -1);
  EXPECT_TRUE(failed.msg.starts_with("关注失败: ")) << failed.msg;

  BiliActionResult gone = run(client.unfollow_up(test::FakeUserSite::kUid));
  EXPECT_EQ(gone.code, 0);
  EXPECT_EQ(users.attribute.load(), 0);
}

TEST_F(BiliClientTest, UploaderLookUpsAndSearch) {
  test::FakeUserSite users(site);
  test::FakeFeedSite feed(site);
  logged_in();
  const UpInfoRecord info = run(client.get_up_info(test::FakeUserSite::kUid));
  EXPECT_FALSE(info.error) << *info.error;
  EXPECT_EQ(info.name, test::FakeUserSite::kName);
  EXPECT_EQ(info.level, 6);
  EXPECT_EQ(info.follower, 1200);
  EXPECT_EQ(info.video_count, 3);

  const auto videos = run(client.get_up_videos(test::FakeUserSite::kUid, 2));
  ASSERT_EQ(videos.size(), 2u);
  EXPECT_EQ(videos[1].bvid, "BV1xx411c7m1");
  EXPECT_EQ(videos[1].aid, 1001);

  const auto hits = run(client.search_bilibili("向量"));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].title, "向量 入门");
  EXPECT_EQ(hits[0].bvid, "BV1se411c7m0");
  EXPECT_EQ(hits[0].mid, 2233);
  const auto searches = site.requests_to("/x/web-interface/wbi/search/type");
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].param("page"), "1");
  EXPECT_EQ(searches[0].param("search_type"), "video");

  // An unknown uid still comes back in the record beside the error, so the caller can tell which
  // look-up failed.
  const UpInfoRecord missing = run(client.get_up_info(99));
  EXPECT_EQ(missing.uid, 99);
  ASSERT_TRUE(missing.error);
}

TEST_F(BiliClientTest, LoginIsConfirmedAfterARateLimitAnswer) {
  test::FakeUserSite users(site);
  EXPECT_FALSE(run(client.init_user_info())) << "no credential";
  logged_in();
  // Two refusals mean three attempts: the second and the third sit out a pause first, which gives
  // the two long sleeps.
  site.script("/x/space/myinfo", FakeSite::rate_limited(), 2);
  EXPECT_TRUE(run(client.init_user_info()));
  EXPECT_EQ(client.uid, 7);
  EXPECT_EQ(pauses_sat_out(), 2u);
  EXPECT_EQ(count_of(output, "登录验证触发-799"), 1u) << "warned once, however often it retries\n" << output;
  EXPECT_NE(output.find("登录成功: 本账号 (UID: 7)"), std::string::npos) << output;
}

// ---- bullet comments -------------------------------------------------------------------------------

TEST_F(BiliClientTest, BulletCommentsStopAtAClosedOrEmptySegmentOrAfterTheSixth) {
  site.set_direct_signature(true);
  add_video();
  test::FakeVideoActionSite dm(site);
  // `requests` fixes how far the client reads. It fetches segments in order and stops at a closed
  // one, keeping what came before: closed on 3 gives the ids of 1 and 2 after three requests, and
  // segment 4 is not asked for. An empty segment ends the reading too but costs its own request;
  // with seven full ones the sixth is the last.
  struct Case {
    const char* name;
    std::vector<std::string> segments;  // bodies of segments 1, 2, ...
    std::int64_t cid;
    std::set<std::string> ids;
    std::size_t requests;
  } cases[] = {
      {"closed on segment 1", {kClosed, segment({element(1, "a")})}, kCid, {}, 1},
      {"closed on segment 3",
       {segment({element(1, "a"), element(2, "b")}), segment({element(3, "c")}), kClosed, segment({element(4, "d")})},
       kCid,
       {"1", "2", "3"},
       3},
      {"an empty segment 2", {segment({element(1, "a")}), ""}, kCid, {"1"}, 2},
      {"every segment full: six read, no more",
       {segment({element(1, "a")}), segment({element(2, "b")}), segment({element(3, "c")}), segment({element(4, "d")}),
        segment({element(5, "e")}), segment({element(6, "f")}), segment({element(7, "g")})},
       kCid,
       {"1", "2", "3", "4", "5", "6"},
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All seven are set for each row; those the row does not list become empty, or segments of the
    // row before would be read.
    for (int i = 1; i <= 7; ++i) dm.set_segment(i, i <= static_cast<int>(c.segments.size()) ? c.segments[i - 1] : "");
    site.clear_requests();
    // The limit of 40 exceeds the number of elements in every row, so it cuts nothing.
    auto [cid, records] = run(client.get_danmakus(kBvid, 40));
    EXPECT_EQ(cid, c.cid);
    std::set<std::string> ids;
    for (const auto& r : records) ids.insert(r.id_str);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(site.count(test::FakeVideoActionSite::kSegmentPath), c.requests);
    if (c.ids.empty()) EXPECT_NE(output.find("弹幕已关闭"), std::string::npos) << output;
  }
  // The segments were read with the key pair that the meta look-up fetched.
  EXPECT_FALSE(site.requests_to(test::FakeVideoActionSite::kSegmentPath)[0].param("w_rid").empty());
}

TEST_F(BiliClientTest, BulletCommentsAreShuffledAndCutToTheLimit) {
  site.set_direct_signature(true);
  add_video();
  test::FakeVideoActionSite dm(site);
  dm.set_segment(1, segment({element(1, "a"), element(2, "b"), element(3, "c"), element(4, "d"), element(5, "e")}));
  auto [cid, all] = run(client.get_danmakus(kBvid, 100));
  EXPECT_EQ(cid, kCid);
  ASSERT_EQ(all.size(), 5u);
  auto [cid2, some] = run(client.get_danmakus(kBvid, 2));
  EXPECT_EQ(some.size(), 2u);
  // Over several draws the order changes.
  std::set<std::string> firsts;
  // If the five are equally likely to come first, eight draws that all start with the same one
  // have a chance of 1 in 5^7, that is 1 in 78125.
  for (int i = 0; i < 8; ++i) firsts.insert(run(client.get_danmakus(kBvid, 100)).second.at(0).id_str);
  EXPECT_GT(firsts.size(), 1u);
}

TEST(DanmakuSegmentParse, ElementsAndTheirDefaults) {
  // Mode, font size and colour differ from their defaults, so that a field left unread shows up.
  // Field 7 ends in 0xff, a byte that is not valid UTF-8, and field 12 carries an id text unlike
  // the number in field 1, which it overrides.
  const std::string full = Pb().varint(1, 77)
                               .varint(2, 12345)
                               .varint(3, 4)
                               .varint(4, 18)
                               .varint(5, 255)
                               .bytes(6, "abcd1234")
                               .bytes(7, "好\xff")
                               .varint(8, 1700000000)
                               .varint(9, 5)
                               .varint(11, 1)
                               .bytes(12, "77777777777")
                               .str();
  // In the first row the parser must step over fields it has no use for: 0x2d is field 5 with wire
  // type 5 (5 << 3 | 5), four bytes long, and 0x31 is field 6 with wire type 1 (6 << 3 | 1), eight
  // bytes long. In the last row 0x0f is field 1 with wire type 7, which protobuf does not define;
  // its length cannot be known, so the intact element behind it is not read.
  struct Case {
    const char* name;
    std::string body;
    std::size_t count;
  } cases[] = {
      {"one full element and foreign top-level fields of every wire type",
       Pb().varint(2, 9).bytes(3, "x").str() + "\x2d" + std::string("abcd") + "\x31" + std::string(8, 'z') +
           Pb().bytes(1, full).str(),
       1},
      {"an element cut short keeps what was read", Pb().bytes(1, full).str().substr(0, 10), 1},
      {"no elements", Pb().varint(2, 1).str(), 0},
      {"an unknown wire type ends the segment, whatever follows it",
       Pb().bytes(1, full).str() + "\x0f" + Pb().bytes(1, full).str(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the row cut at ten bytes, tag and length take two, leaving eight of the element, which
    // hold the id, the time, the mode and the tag of field 4 without its value. It still counts as
    // one record.
    EXPECT_EQ(BiliClient::_parse_dm_seg(c.body).size(), c.count);
  }
  const auto records = BiliClient::_parse_dm_seg(Pb().bytes(1, full).str());
  ASSERT_EQ(records.size(), 1u);
  const DanmakuRecord& d = records[0];
  EXPECT_EQ(d.id, 77);
  EXPECT_EQ(d.id_str, "77777777777");
  EXPECT_DOUBLE_EQ(d.dm_time, 12.345);
  EXPECT_EQ(d.mode, 4);
  EXPECT_EQ(d.font_size, 18);
  // 255 in plain hex, without zeros added up to six digits.
  EXPECT_EQ(d.color, "ff");
  EXPECT_EQ(d.uid_crc32, "abcd1234");
  // The stray 0xff comes out as U+FFFD, three bytes in UTF-8, and the valid character before it is
  // kept.
  EXPECT_EQ(d.text, "好\xEF\xBF\xBD");
  EXPECT_EQ(d.send_time, 1700000000);
  EXPECT_EQ(d.pool, 1);

  // Defaults: zeros and missing fields; id_str from id; a field number past the table ends it.
  const auto bare = BiliClient::_parse_dm_seg(
      Pb().bytes(1, Pb().varint(1, 5).varint(3, 0).varint(5, 0).varint(14, 1).bytes(7, "lost").str()).str());
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].id_str, "5");
  // Mode and colour were sent as 0 and the font size not at all; both count as absent and give 1,
  // ffffff and 25.
  EXPECT_EQ(bare[0].mode, 1);
  EXPECT_EQ(bare[0].font_size, 25);
  EXPECT_EQ(bare[0].color, "ffffff");
  EXPECT_EQ(bare[0].text, "");
}

TEST_F(BiliClientTest, BulletCommentLikeFallsBackToTheDirectRoute) {
  add_video();
  test::FakeVideoActionSite dm(site);
  logged_in();
  constexpr const char* kPath = "/x/v2/dm/thumbup/add";
  // One scripted refusal meets the first route; the direct route then gets the ordinary answer, so
  // the like succeeds on the second request.
  site.script(kPath, FakeSite::site_code(65004, "已经点过赞了"));
  const BiliActionResult liked = run(client.like_danmaku("123456789012345", kCid, kBvid));
  EXPECT_EQ(liked.code, 0) << liked.msg;
  EXPECT_EQ(liked.msg, "弹幕 123456789012... 点赞成功");
  const auto sent = site.requests_to(kPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].param("platform"), "web_player");
  EXPECT_EQ(sent[1].param("platform"), "web");
  EXPECT_EQ(sent[1].param("op"), "1");
  EXPECT_EQ(sent[1].param("oid"), std::to_string(kCid));
  EXPECT_EQ(sent[1].param("csrf"), "jct0123");
  EXPECT_NE(output.find("改用直接请求"), std::string::npos) << output;

  // The direct route's own refusal passes the site's code through.
  site.script(kPath, FakeSite::site_code(65004, "已经点过赞了"), 2);
  const BiliActionResult refused = run(client.like_danmaku("1", kCid, kBvid));
  EXPECT_EQ(refused.code, 65004);
  EXPECT_EQ(refused.msg, "已经点过赞了");
}

// ---- failure values --------------------------------------------------------------------------------

TEST_F(BiliClientTest, NothingThrowsWhenTheSiteIsUnreachable) {
  // The map is taken from a site that is then destroyed, so its address no longer answers and
  // connections fail.
  std::string dead_map;
  {
    FakeSite gone;
    dead_map = gone.host_map();
  }
  test::ScopedEnv unreachable{"MIRAWEN_HOST_MAP", dead_map};
  logged_in();
  // The failure values differ by return type: false, an empty list, -1 in `code`, a set `error`, a
  // cid of 0.
  EXPECT_FALSE(run(client.init_user_info()));
  EXPECT_TRUE(run(client.get_recommendations()).empty());
  EXPECT_TRUE(run(client.get_hot_comments(kAid)).empty());
  EXPECT_EQ(run(client.report_history(kBvid)).code, -1);
  EXPECT_EQ(run(client.follow_up(2233)).code, -1);
  EXPECT_EQ(run(client.unfollow_up(2233)).code, -1);
  EXPECT_TRUE(run(client.get_up_info(2233)).error);
  EXPECT_TRUE(run(client.get_up_videos(2233)).empty());
  EXPECT_TRUE(run(client.search_bilibili("x")).empty());
  EXPECT_EQ(run(client.get_danmakus(kBvid)).first, 0);
  EXPECT_EQ(run(client.like_danmaku("1", kCid, kBvid)).code, -1);
  EXPECT_TRUE(run(client._get_video_meta(kBvid)).empty());
  EXPECT_FALSE(run(client._refresh_wbi_keys()));
}

}  // namespace
}  // namespace mirawen::api::client_test
