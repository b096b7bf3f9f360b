/*
 * Drives fetch_bilibili_subtitles against a FakeSite and checks the result, the requests the site
 * recorded and the track left in the cached timeline. video() gives the starting video, a case may
 * alter it or script bad replies before it is added, and run_coroutine then runs the fetch to its
 * end. Model answers come from scripted(), which replays a list of outcomes. The timeline file and
 * the strict check setting outlive a single fetch, so they are put back between cases. A last
 * table calls _check_subtitle_mismatch directly, with no site.
 */
#include "api/subtitles.hpp"

#include "core/user_data.hpp"
#include "support/fake_site.hpp"
#include "support/manual_gate.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>

namespace mirawen::api::subtitle_fetch_test {
namespace {

using test::FakeSite;
using test::run_coroutine;

constexpr const char* kBvid = "BV1Ab4y1C7dE";
constexpr const char* kTitle = "向量数据库 入门教程";
// Not one of the site's own hosts, so a subtitle served from here must be fetched without the
// cookies. Tests pass it to map_hosts so that the fake site answers for it too.
constexpr const char* kForeignHost = "subs.example.org";
// The three lines of ai.json as the fetch joins them, with one space between lines.
// "今天我们来讲\n向量数据库" becomes "今天我们来讲 向量数据库", and " 的索引 " keeps no blank of its own at the end.
const std::string kAiText = "大家好 今天我们来讲 向量数据库 的索引";
const std::string kZhText = "这是简体中文字幕";
// The run of three spaces in en.json comes back as one.
const std::string kEnText = "hello vector database";

// Builds a subtitle file in the form the fetch reads: an object whose "body" array holds one cue
// per line, with its start, end and text.
std::string subtitle_file(const std::vector<std::string>& lines) {
  // Made an array up front, so a call with no lines gives an empty list and not null.
  Json body = Json::array();
  double t = 0;
  // The comma puts t += 2 inside the loop without braces. Cues start 2 s apart and last 1.5 s: the
  // first runs from 0 to 1.5, the second from 2 to 3.5.
  for (const auto& l : lines) body.push_back({{"from", t}, {"to", t + 1.5}, {"content", l}}), t += 2;
  return Json{{"body", body}}.dump();
}

// A video with the tracks "en-US", "zh-Hans" and "ai-zh", in the site's order.
FakeSite::Video video() {
  FakeSite::Video v;
  v.bvid = kBvid;
  v.aid = 1501;
  v.cid = 501;
  v.title = kTitle;
  // The blanks and the line break at the ends must be trimmed by the fetch; results are compared
  // with kDesc, which has none.
  v.desc = "  一个关于向量数据库的视频 \n";
  // Three address forms in one list: without a scheme, path only, and a full address in
  // subtitle_url_v2 while subtitle_url is blank. The order is the reverse of the rank the fetch
  // uses, so taking the first entry as listed would return en-US and fail the cases.
  v.tracks = R"([{"lan": "en-US", "subtitle_url": "//i0.hdslb.com/bfs/subtitle/en.json"},
                 {"lan": "zh-Hans", "subtitle_url": "/bfs/subtitle/zh.json"},
                 {"lan": "ai-zh", "subtitle_url": "", "subtitle_url_v2": "https://i0.hdslb.com/bfs/subtitle/ai.json?auth=1"}])";
  // Keyed by the last part of the path without the query, so "ai.json" also answers the address
  // that ends in ?auth=1.
  v.subtitle_files = {{"en.json", subtitle_file({"hello", "vector   database"})},
                      {"zh.json", subtitle_file({"这是简体中文字幕"})},
                      {"ai.json", subtitle_file({"大家好", "今天我们来讲\n向量数据库", " 的索引 "})}};
  return v;
}
const std::string kDesc = "一个关于向量数据库的视频";

// One model check answer, or a failure of the check.
struct Outcome {
  // Makes the check throw. The fetch then keeps the track but reports ai_verified as false.
  bool raise = false;
  bool match = true;
  // Matters for a rejection: after a first one at 0.95, a second at 0.95 ends the whole search,
  // while a second at 0.8 lets the third track be tried.
  double confidence = 0.9;
};

// Builds a model check that gives the outcomes in call order and repeats the last one once the
// list runs out. The list must hold at least one entry, since at(0) throws on an empty one. When
// titles is given, it collects the title passed to each check.
SubtitleVerifier scripted(std::vector<Outcome> outcomes, std::shared_ptr<std::vector<std::string>> titles = nullptr) {
  // Held by shared_ptr so that copies of the returned verifier go on from one count instead of
  // each starting again at the first outcome.
  auto next = std::make_shared<std::size_t>(0);
  return [outcomes, next, titles](std::string title, std::string, std::string) -> awaitable<SubtitleVerdict> {
    if (titles) titles->push_back(title);
    Outcome o = outcomes.at(std::min(*next, outcomes.size() - 1));
    // Counted before the throw, so a check that raises uses up its outcome too.
    ++*next;
    if (o.raise) throw std::runtime_error("model down");
    co_return SubtitleVerdict{o.match, o.confidence, o.match ? "相符" : "内容无关"};
  };
}

// The subtitle files requested, in order, one entry per request.
std::vector<std::string> downloads(const FakeSite& site) {
  std::vector<std::string> out;
  for (const auto& r : site.requests()) {
    // The prefix is 14 characters long, so "/bfs/subtitle/ai.json" is kept as "ai.json".
    if (r.path.starts_with("/bfs/subtitle/")) out.push_back(r.path.substr(14));
  }
  return out;
}

// The first request to `path`; a failure of the case (not of the whole table) when there is none.
test::RecordedRequest first_to(const FakeSite& site, const std::string& path) {
  auto sent = site.requests_to(path);
  if (sent.empty()) {
    // An ASSERT macro cannot be used in a function that returns a value, so the failure is added
    // by hand and an empty request goes back; the caller's other checks still run.
    ADD_FAILURE() << "nothing sent to " << path;
    return {};
  }
  return sent[0];
}

std::size_t count_of(const std::vector<std::string>& v, const std::string& what) {
  return static_cast<std::size_t>(std::count(v.begin(), v.end(), what));
}

class SubtitleFetchTest : public testing::Test {
 protected:
  // remove() returns false and does not throw when the file is not there, so a first run needs no
  // check.
  void SetUp() override { std::filesystem::remove(core::DATA_DIR() / "subtitle_timelines.json"); }
  // nullopt drops the override set by the table, so tests that run later in the same process are
  // not bound to it.
  void TearDown() override { detail::set_strict_check_for_tests(std::nullopt); }

  // As a member it is set before SetUp and lasts until the fixture is destroyed. A scale of 0
  // shrinks the waits between tries to nothing, which the cases with dozens of downloads depend on
  // to finish quickly.
  test::ScopedEnv fast{"MIRAWEN_TIME_SCALE", "0"};
};

// One row of the table. Rows are filled by position, so a new member belongs at the end with a
// default; put in the middle, it would shift the values of the rows.
struct FetchCase {
  const char* name;
  // Runs before the video is added to the site, so it can change both. May be empty.
  std::function<void(FakeSite&, FakeSite::Video&)> arrange;
  bool success;
  // The exact text expected, unless it ends with ": ". Then it is only the start, and an error
  // message has to follow.
  std::string text;
  std::string description;
  std::string cached_track;  // empty: nothing cached
  std::function<void(const FakeSite&)> check = {};
  // nullopt stands for a fetch with no cookies at all, which changes the message given when no
  // subtitle is found.
  std::optional<Json> cookies = Json{{"SESSDATA", "s1"}, {"buvid3", nullptr}};
  std::string title = kTitle;
  // With the check off, a text that shares no word with the title, such as kZhText, comes back
  // without a prefix.
  bool strict = false;
  std::vector<Outcome> verdicts = {};  // empty: no model check
  bool verified = false;
};

TEST_F(SubtitleFetchTest, ResultsByCase) {
  // 400 characters without a fragment of the title. The mismatch table below gives this length an
  // overlap of 0.0 and a reason, while 600 characters give 0.03 and no reason.
  const std::string filler(400, 'x');
  const FetchCase cases[] = {
      {"the first track by rank is returned unchanged", {}, true, kAiText, kDesc, "ai-zh",
       [](const FakeSite& site) {
         EXPECT_EQ(downloads(site), std::vector<std::string>{"ai.json"});
         auto sent = first_to(site, "/bfs/subtitle/ai.json");
         EXPECT_EQ(sent.param("auth"), "1");
         EXPECT_EQ(sent.header("Cookie"), "SESSDATA=s1");  // a site host; the null cookie is left out
         // The WBI player already gave usable tracks, so the plain player is not asked as a
         // fallback.
         EXPECT_EQ(site.count("/x/player/wbi/v2"), 1u);
         EXPECT_EQ(site.count("/x/player/v2"), 0u);
       }},
      {"tracks are tried as ai-zh, zh-Hans, en-US; a 5xx track is given up after 8 passes",
       [](FakeSite& site, FakeSite::Video&) {
         // 24 failures are 8 passes of 3 downloads. A 25th download would get the real file, and
         // the case would then return kAiText.
         site.script("/bfs/subtitle/ai.json", FakeSite::http_500(), 24);
         // A page that is not JSON costs its track the same 24 downloads as the server errors do.
         site.script("/bfs/subtitle/zh.json", [] {
           test::ScriptedAnswer a;
           a.body = "<html>not json</html>";
           a.content_type = "text/html";
           return a;
         }(), 24);
       },
       true, kEnText, kDesc, "en-US",
       [](const FakeSite& site) {
         auto got = downloads(site);
         EXPECT_EQ(count_of(got, "ai.json"), 24u);
         EXPECT_EQ(count_of(got, "zh.json"), 24u);
         // 24 for ai.json, 24 for zh.json and 1 for en.json. Fatal on a mismatch, because entries
         // up to index 48 are read next.
         ASSERT_EQ(got.size(), 49u);
         EXPECT_EQ(got[0], "ai.json");
         EXPECT_EQ(got[24], "zh.json");
         EXPECT_EQ(got[48], "en.json");
       }},
      {"a blank track ends each pass at once",
       [](FakeSite&, FakeSite::Video& v) { v.subtitle_files["ai.json"] = subtitle_file({"  ", "\n"}); }, true, kZhText,
       kDesc, "zh-Hans", [](const FakeSite& site) { EXPECT_EQ(site.count("/bfs/subtitle/ai.json"), 8u); }},
      {"later downloads of a pass carry the cache-busting pair",
       [](FakeSite& site, FakeSite::Video&) { site.script("/bfs/subtitle/ai.json", FakeSite::http_500(), 2); }, true,
       kAiText, kDesc, "ai-zh",
       [](const FakeSite& site) {
         auto sent = site.requests_to("/bfs/subtitle/ai.json");
         // Two scripted failures and then the real file, so the pass succeeds on its third
         // download.
         ASSERT_EQ(sent.size(), 3u);
         EXPECT_TRUE(sent[0].param("_retry").empty());
         EXPECT_EQ(sent[1].param("_retry"), "1");
         EXPECT_EQ(sent[2].param("_retry"), "2");
         EXPECT_EQ(sent[1].param("auth"), "1");
         // Presence is checked on its own, since atoi gives 0 for an empty text and the limit
         // below would accept it.
         EXPECT_FALSE(sent[1].param("_r").empty());
         // Both retries carry the same number, so it is set once for the pass and not per
         // download; only _retry tells them apart.
         EXPECT_EQ(sent[1].param("_r"), sent[2].param("_r"));
         EXPECT_LT(std::atoi(sent[1].param("_r").c_str()), 100000);
       }},
      {"a track on a foreign host gets no cookies",
       [](FakeSite&, FakeSite::Video& v) {
         // The path stays the one the fake site has a file for, so the host is what decides about
         // the cookies here.
         v.tracks = std::string(R"([{"lan": "ai-zh", "subtitle_url": "https://)") + kForeignHost +
                    R"(/bfs/subtitle/ai.json"}])";
       },
       true, kAiText, kDesc, "ai-zh",
       [](const FakeSite& site) {
         EXPECT_TRUE(first_to(site, "/bfs/subtitle/ai.json").header("Cookie").empty());
         EXPECT_EQ(first_to(site, "/x/web-interface/view").header("Cookie"), "SESSDATA=s1");
       }},
      {"tracks without usable addresses, with cookies",
       [](FakeSite&, FakeSite::Video& v) {
         // A blank address and a bare "/" both count as no address. The WBI player is therefore
         // asked 5 times and the plain one once, and with cookies set the message does not suggest
         // logging in.
         v.tracks = R"([{"lan": "ai-zh", "subtitle_url": "", "subtitle_url_v2": "/"}, {"lan": "zh", "subtitle_url": "/"}])";
       },
       false, "[该视频无有效CC字幕]", kDesc, "",
       [](const FakeSite& site) {
         EXPECT_EQ(site.count("/x/player/wbi/v2"), 5u);
         EXPECT_EQ(site.count("/x/player/v2"), 1u);
       }},
      {"no tracks without cookies", [](FakeSite&, FakeSite::Video& v) { v.tracks.clear(); }, false,
       "[未获取到字幕(部分视频需登录账号获取AI字幕)]", kDesc, "", {}, std::nullopt},
      {"an empty cookie map counts as none", [](FakeSite&, FakeSite::Video& v) { v.tracks.clear(); }, false,
       "[未获取到字幕(部分视频需登录账号获取AI字幕)]", kDesc, "", {}, Json::object()},
      {"allow_submit false stops the player tries",
       [](FakeSite&, FakeSite::Video& v) {
         v.tracks.clear();
         // A reply without usable tracks is otherwise asked for 5 times; with this flag false, one
         // answer is enough before the fallback.
         v.allow_submit = false;
       },
       false, "[该视频无有效CC字幕]", kDesc, "",
       [](const FakeSite& site) {
         EXPECT_EQ(site.count("/x/player/wbi/v2"), 1u);
         EXPECT_EQ(site.count("/x/player/v2"), 1u);
       }},
      {"a 412 on the WBI player goes straight to the fallback",
       [](FakeSite& site, FakeSite::Video&) { site.script("/x/player/wbi/v2", FakeSite::http_412(), 5); }, true, kAiText,
       kDesc, "ai-zh",
       [](const FakeSite& site) {
         // Five 412 answers are scripted but one is used, so a retry would show up in this count.
         EXPECT_EQ(site.count("/x/player/wbi/v2"), 1u);
         EXPECT_EQ(site.count("/x/player/v2"), 1u);
       }},
      {"the WBI player counts subtitle_url_v2",
       [](FakeSite&, FakeSite::Video& v) {
         v.tracks = R"([{"lan": "ai-zh", "subtitle_url": "", "subtitle_url_v2": "https://i0.hdslb.com/bfs/subtitle/ai.json"}])";
       },
       true, kAiText, kDesc, "ai-zh",
       [](const FakeSite& site) {
         EXPECT_EQ(site.count("/x/player/wbi/v2"), 1u);
         EXPECT_EQ(site.count("/x/player/v2"), 0u);
       }},
      {"the fallback counts only subtitle_url",
       [](FakeSite&, FakeSite::Video& v) {
         // The WBI player now has no track to offer, and the plain player has one only in
         // subtitle_url_v2, which is not counted there. The same field was enough on the WBI
         // player in the case above.
         v.tracks_on_v2_only = true;
         v.tracks = R"([{"lan": "ai-zh", "subtitle_url": "", "subtitle_url_v2": "//i0.hdslb.com/bfs/subtitle/ai.json"}])";
       },
       false, "[该视频无有效CC字幕]", kDesc, ""},
      {"the view endpoint never answers code 0", [](FakeSite&, FakeSite::Video& v) { v.bvid = "BV1zz4y1z7zz"; }, false,
       "[字幕获取失败: CID阶段5次重试均失败 - 啥都木有]", "", "",
       [](const FakeSite& site) { EXPECT_EQ(site.count("/x/web-interface/view"), 5u); }},
      {"view data that is not an object",
       [](FakeSite& site, FakeSite::Video&) {
         test::ScriptedAnswer a;
         // Scripted once: a second try would get the normal reply and succeed, so the expected
         // failure also shows that such data ends the fetch at once. The raw body becomes part of
         // the message.
         a.body = R"({"code":0,"data":[]})";
         site.script("/x/web-interface/view", a);
       },
       false, R"([字幕获取失败: view API返回data异常 - {"code":0,"data":[]}])", "", ""},
      {"view data without a cid",
       [](FakeSite& site, FakeSite::Video&) {
         test::ScriptedAnswer a;
         // aid is valid and cid is 0: one of the two missing is enough to stop, and the message
         // shows both.
         a.body = R"({"code":0,"data":{"aid":1501,"cid":0}})";
         site.script("/x/web-interface/view", a);
       },
       false, "[字幕获取失败: view API缺少cid/aid - cid=0 aid=1501]", "", ""},
      {"a view failure on every try",
       [](FakeSite& site, FakeSite::Video&) { site.script("/x/web-interface/view", FakeSite::empty_body(), 5); }, false,
       "[字幕抓取时发生未知异常: ", "", ""},
      {"an unreadable player reply",
       [](FakeSite& site, FakeSite::Video&) { site.script("/x/player/wbi/v2", FakeSite::http_500()); }, false,
       "[字幕抓取时发生未知异常: ", "", ""},
      {"strict: a low overlap is returned with its prefix",
       [](FakeSite&, FakeSite::Video& v) { v.subtitle_files["ai.json"] = subtitle_file({"alpha only"}); }, true,
       "[低置信度字幕, track=ai-zh, overlap=0.25]\nalpha only", kDesc, "ai-zh", {}, Json{{"SESSDATA", "s1"}},
       "alpha beta gamma delta", true},
      {"strict: a low overlap that the model confirms",
       [](FakeSite&, FakeSite::Video& v) { v.subtitle_files["ai.json"] = subtitle_file({"alpha only"}); }, true,
       "[低置信度字幕, track=ai-zh, overlap=0.25] [AI已验证]\nalpha only", kDesc, "ai-zh", {}, Json{{"SESSDATA", "s1"}},
       "alpha beta gamma delta", true, {{false, true, 0.7}}, true},
      {"strict: a title of digits only gives no figure and is accepted", {}, true, kAiText, kDesc, "ai-zh", {},
       Json{{"SESSDATA", "s1"}}, "2024!! ２０２４", true},
      {"strict: an unrelated short text is skipped for the next track",
       [filler](FakeSite&, FakeSite::Video& v) {
         // Dropped for its mismatch reason. The next track holds both title words and is returned
         // without a prefix.
         v.subtitle_files["ai.json"] = subtitle_file({filler});
         v.subtitle_files["zh.json"] = subtitle_file({"alpha 与 beta"});
       },
       true, "alpha 与 beta", kDesc, "zh-Hans", {}, Json{{"SESSDATA", "s1"}}, "alpha beta", true},
      {"two confident model rejections end the search", {}, false, "[所有字幕轨均无有效内容]", "", "", {},
       Json{{"SESSDATA", "s1"}}, kTitle, false, {{false, false, 0.95}, {false, false, 0.95}}},
      {"a less confident second rejection moves on to the third track", {}, true, kEnText, kDesc, "en-US", {},
       Json{{"SESSDATA", "s1"}}, kTitle, false, {{false, false, 0.95}, {false, false, 0.8}, {false, true, 0.9}}, true},
      {"a model check that raises lets the track pass unverified", {}, true, kAiText, kDesc, "ai-zh", {},
       Json{{"SESSDATA", "s1"}}, kTitle, false, {{true}}},
      {"every track given up",
       [](FakeSite&, FakeSite::Video& v) {
         // No file is stored under gone.json, so the track is listed but cannot be downloaded. The
         // expected description is empty here, unlike in the cases where no track is listed.
         v.tracks = R"([{"lan": "ai-zh", "subtitle_url": "//i0.hdslb.com/bfs/subtitle/gone.json"}])";
       },
       false, "[所有字幕轨均无有效内容]", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole table. The cases share kBvid, so a failing case would
    // otherwise find the track cached by an earlier one.
    std::filesystem::remove(core::DATA_DIR() / "subtitle_timelines.json");
    detail::set_strict_check_for_tests(c.strict);
    // A new site per case starts the request counts at zero and drops scripted answers that were
    // not used up.
    FakeSite site;
    site.set_direct_signature(true);
    auto hosts = site.map_hosts({kForeignHost});
    FakeSite::Video v = video();
    // Calling an empty std::function throws, hence the test. The call has to come before
    // add_video, so that the site receives the altered video.
    if (c.arrange) c.arrange(site, v);
    site.add_video(v);
    // An empty verifier means no model check; scripted() is not an option for an empty list, as
    // its first call would throw.
    SubtitleVerifier verifier = c.verdicts.empty() ? SubtitleVerifier{} : scripted(c.verdicts);

    auto result = run_coroutine(fetch_bilibili_subtitles(kBvid, c.cookies, c.title, verifier));

    EXPECT_EQ(result.success, c.success);
    if (c.text.ends_with(": ")) {
      EXPECT_TRUE(result.text.starts_with(c.text)) << result.text;
      EXPECT_GT(result.text.size(), c.text.size() + 1) << result.text;  // the error itself follows
    } else {
      EXPECT_EQ(result.text, c.text);
    }
    EXPECT_EQ(result.description, c.description);
    EXPECT_EQ(result.ai_verified, c.verified);
    // A missing track reads as "", so one comparison covers both a cached track and an empty
    // cache.
    EXPECT_EQ(get_cached_subtitle_timeline(kBvid).value("track", ""), c.cached_track);
    if (c.check) c.check(site);
  }
}

TEST_F(SubtitleFetchTest, RequestsCarryTheDirectSignatureAndTheVideoPage) {
  FakeSite site;
  site.set_direct_signature(true);
  auto hosts = site.map_hosts();
  site.add_video(video());
  auto result = run_coroutine(fetch_bilibili_subtitles(kBvid, Json{{"SESSDATA", "s1"}}));
  ASSERT_TRUE(result.success) << result.text;  // a bad signature would have been refused with -403
  EXPECT_EQ(site.count("/x/web-interface/nav"), 1u);  // the keys are kept for the whole call
  const auto view = first_to(site, "/x/web-interface/view");
  // 32 is the length of an MD5 digest in hex.
  EXPECT_EQ(view.param("w_rid").size(), 32u);
  EXPECT_EQ(view.header("Referer"), std::string("https://www.bilibili.com/video/") + kBvid);
  EXPECT_EQ(view.header("User-Agent"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
            "Safari/537.36");
  const auto player = first_to(site, "/x/player/wbi/v2");
  // The query carries the boolean in lower case, while the text that is hashed spells it "False".
  EXPECT_EQ(player.param("isGaiaAvoided"), "false");
  EXPECT_EQ(player.param("web_location"), "1315873");
  EXPECT_EQ(player.param("fnval"), "4048");
  EXPECT_EQ(player.param("w_rid").size(), 32u);
}

TEST_F(SubtitleFetchTest, AVisitorSendsUnsignedAndAsksForKeysAtEachSignature) {
  FakeSite site;
  site.set_direct_signature(true);
  site.set_logged_in(false);
  auto hosts = site.map_hosts();
  site.add_video(video());
  auto titles = std::make_shared<std::vector<std::string>>();
  // {{}} is a list with one default outcome: a match at 0.9.
  auto result = run_coroutine(fetch_bilibili_subtitles(kBvid, std::nullopt, "", scripted({{}}, titles)));
  ASSERT_TRUE(result.success) << result.text;
  EXPECT_EQ(result.text, kAiText);
  EXPECT_TRUE(first_to(site, "/x/web-interface/view").param("w_rid").empty());
  EXPECT_TRUE(first_to(site, "/x/player/wbi/v2").param("w_rid").empty());
  // Once for the view request and once for the player. A visitor's reply yields no keys, so there
  // is nothing to keep and the next signature asks again.
  EXPECT_EQ(site.count("/x/web-interface/nav"), 2u);
  // Without a title the site's own is checked.
  EXPECT_EQ(*titles, std::vector<std::string>{kTitle});
}

TEST_F(SubtitleFetchTest, ARateLimitStartsTheProcessWidePauseWhichTheFetchSitsOutBeforeItsNextTry) {
  test::ManualGate gate;
  FakeSite site;
  site.set_direct_signature(true);
  auto hosts = site.map_hosts({kForeignHost});
  site.add_video(video());
  // One rate-limit answer per endpoint; the next request gets the normal reply. That makes 2
  // requests to each endpoint and 2 pauses in total.
  for (const char* path : {"/x/web-interface/view", "/x/player/wbi/v2"}) site.script(path, FakeSite::rate_limited());

  auto result = run_coroutine(fetch_bilibili_subtitles(kBvid, Json{{"SESSDATA", "s1"}}));
  ASSERT_TRUE(result.success) << result.text;
  EXPECT_EQ(result.text, kAiText);
  EXPECT_EQ(site.count("/x/web-interface/view"), 2u);
  EXPECT_EQ(site.count("/x/player/wbi/v2"), 2u);
  // Each try after a rate limit passed only at the end of a pause of 90 s or more.
  EXPECT_EQ(gate.waits_of_at_least(90), 2u);
}

TEST(SubtitleMismatch, OverlapAndGenreCues) {
  const auto x = [](std::size_t n) { return std::string(n, 'x'); };
  struct Row {
    const char* name;
    std::string title;
    std::string text;
    // nullopt means the title holds no usable fragment, so no figure can be given. That differs
    // from 0.0, where a fragment was looked for and not found.
    std::optional<double> overlap;
    // An overlap of 0.0 alone does not bring a reason: "做菜" against "量子" gives 0.0 and none.
    bool reason = false;
  };
  // Simple rows are shares: of alpha, beta, gamma and delta one is in the text, so 1/4 = 0.25.
  // Position counts too: one of two fragments gives 0.5 at 700 characters, 0.2 at 3000 and 0.15 at
  // 7000. The interview rows expect figures such as 0.35 or 0.08 that are not such shares.
  const Row rows[] = {
      {"digits and punctuation only", "2024!! ２０２４", "whatever", std::nullopt},
      {"one of four fragments near the start", "Alpha beta GAMMA delta", "ALPHA is here", 0.25},
      {"found only between 600 and 2000 characters", "alpha beta", x(700) + "beta", 0.5},
      {"a CJK run of a longer part counts", "深度学习入门教程", "今天讲深度学习", 1.0 / 3},
      {"a single fragment not found", "量子", "做菜", 0.0},
      {"teaching title with a greeting", "高考数学 压轴题", "同学们好，今天讲函数", 0.5},
      {"interview with a strong opening", "深度访谈 某某", "这期节目" + x(600), 0.4},
      {"interview, weak openings, fragment later", "深度访谈 某某", "大家好我是主持人" + x(3000) + "某某", 0.35},
      {"interview, weak openings, no fragment", "深度访谈 某某", "大家好我是主持人" + x(600), 0.1},
      {"interview, fragment within 10000", "深度访谈 某某", x(6000) + "某某", 0.25},
      {"interview, one weak opening, long and unrelated", "深度访谈 某某", "我是主持人" + x(3500), 0.08},
      {"names spread over the text", "张三丰 太极拳法", x(250) + "张丰" + x(400), 0.2},
      {"a fragment within 5000", "alpha beta", x(3000) + "alpha", 0.2},
      {"a long text with a fragment within 10000", "alpha beta", x(7000) + "alpha", 0.15},
      {"a short unrelated text", "alpha beta", x(400), 0.0, true},
      {"a longer unrelated text", "alpha beta", x(600), 0.03},
  };
  for (const auto& row : rows) {
    auto got = _check_subtitle_mismatch(row.title, row.text);
    // Fatal, because the next line reads the figure and needs both sides to hold one.
    ASSERT_EQ(got.overlap.has_value(), row.overlap.has_value()) << row.name;
    // 1.0 / 3 has no exact binary form, so figures are compared within 1e-9.
    if (row.overlap) EXPECT_NEAR(*got.overlap, *row.overlap, 1e-9) << row.name;
    EXPECT_EQ(got.reason.has_value(), row.reason) << row.name;
    if (row.reason) EXPECT_EQ(*got.reason, "[字幕内容与视频标题零相关，疑似B站返回错误数据]") << row.name;
  }
}

}  // namespace
}  // namespace mirawen::api::subtitle_fetch_test
