/*
 * Runs the understanding of a video from link to summary against a fake site and a fake model,
 * with small real media files. A run fetches the video's information and subtitles, lets a model
 * judge in smart mode whether the picture is worth a download, then either sends frames with the
 * text or summarises the text alone. The tests check the result and also the requests both fakes
 * recorded, since these show which steps were taken. Mode names, quality numbers and title
 * matching are tested as plain functions without the fixture.
 */
#include "corvane_bot/video_modes.hpp"

#include "support/grid_media.hpp"
#include "support/fake_model.hpp"
#include "support/fake_site.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"
#include "utils/helpers.hpp"
#include "utils/process.hpp"
#include "utils/text.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace mirawen::corvane_bot {
namespace {

namespace fs = std::filesystem;
using test::FakeModel;
using test::FakeSite;
using test::TestMedia;
using test::run_coroutine;

constexpr const char* kBvid = "BV1Ab4y1C7dE";
constexpr const char* kTitle = "向量数据库 入门教程";
// The three lines of zh.json joined by blanks, with the double blank in the last line reduced to
// one.
const std::string kSubtitleText = "大家好 今天我们来讲 向量数据库 的索引";

std::string subtitle_file(const std::vector<std::string>& lines) {
  Json body = Json::array();
  for (const auto& l : lines) body.push_back({{"from", 0}, {"to", 1}, {"content", l}});
  return Json{{"body", body}}.dump();
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Gives each test its own folder, fake site and fake model. The members depend on their order:
// hosts is made from site and destroyed before it, so the host mapping does not outlive the server
// it points to.
class VideoModesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The keys are remembered per process: each test must fetch them from its own fake site.
    detail::forget_wbi_keys_for_tests();
    // The length equals the 12 seconds that video() reports, so frame times computed from the
    // reported duration exist in the files.
    TestMedia media{.seconds = 12, .picture = test::Picture::kMoving, .fps = 5, .size = "320x180"};
    test::make_test_streams(dir / "v.m4s", dir / "a.m4s", media);
    test::make_test_video(dir / "p.mp4", media);
    settings.api_key = "sk-test";
    settings.base_url = model.api_base();
    settings.video_download_dir = (dir / "cache").string();
    model.set_default_reply("文字总结");
  }

  // A 12-second video with a matching Chinese subtitle track, both stream kinds and one stream.
  FakeSite::Video video(const std::string& bvid = kBvid, std::int64_t cid = 501) const {
    FakeSite::Video v;
    v.bvid = bvid;
    v.aid = 1000 + cid;
    v.cid = cid;
    v.title = kTitle;
    v.owner = "讲师";
    v.desc = "一个关于向量数据库的视频";
    v.duration = 12;
    // The wanted track comes second and has its address in subtitle_url_v2 alone, so both the
    // choice of language and the second address field are exercised.
    v.tracks = R"([{"lan": "en", "subtitle_url": "//i0.hdslb.com/bfs/subtitle/en.json"},
                   {"lan": "ai-zh", "subtitle_url": "", "subtitle_url_v2": "//i0.hdslb.com/bfs/subtitle/zh.json"}])";
    v.subtitle_files = {{"en.json", subtitle_file({"hello vector database"})},
                        {"zh.json", subtitle_file({"大家好", "今天我们来讲", "向量数据库  的索引"})}};
    v.dash_video = test::read_file(dir / "v.m4s");
    v.dash_audio = test::read_file(dir / "a.m4s");
    v.progressive = test::read_file(dir / "p.mp4");
    return v;
  }

  // Changes go to a copy of the fixture's settings, and the same copy configures both the client
  // and the understanding, so two objects made in one test can differ in their settings.
  VideoUnderstanding make(const std::function<void(BotSettings&)>& tweak = {}) {
    BotSettings s = settings;
    if (tweak) tweak(s);
    return VideoUnderstanding(s, ModelClient(s, BotState(dir / "state")));
  }

  // Lists the fnval of each download request in order. In these tests 4048 asks for separate
  // picture and sound streams and 0 for one complete file, so the list shows which way was tried
  // and in what sequence.
  std::vector<std::string> playurl_fnvals() const {
    std::vector<std::string> out;
    for (const auto& r : site.requests_to("/x/player/wbi/playurl")) out.push_back(r.param("fnval"));
    return out;
  }

  std::vector<fs::path> files_in(const fs::path& folder) const {
    std::vector<fs::path> out;
    std::error_code ec;
    // The error code turns a missing folder into an empty list instead of an exception, so a
    // download that created no folder counts as leaving nothing.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file()) out.push_back(it->path());
    }
    return out;
  }

  test::TempDir dir;
  FakeSite site;
  FakeModel model;
  std::unique_ptr<test::ScopedEnv> hosts = site.map_hosts();
  BotSettings settings;
};

// ---- names, modes and title matching --------------------------------------------------------------

TEST(VideoModesNames, ModesBvidsAndQualities) {
  // Blanks and letter case do not matter, and a word that names no mode, like 4k or the empty
  // text, gives smart.
  const std::pair<const char*, const char*> modes[] = {
      {"混合", "hybrid"}, {" Subtitle ", "subtitle"}, {"字幕模式", "subtitle"}, {"抽帧", "frames"},
      {"图片", "frames"}, {"智能", "smart"},          {"", "smart"},            {"4k", "smart"}};
  for (const auto& [in, want] : modes) EXPECT_EQ(normalize_mode(in), want) << in;

  EXPECT_EQ(extract_bvid("https://www.bilibili.com/video/BV1Ab4y1C7dE/?p=2&t=30"), "BV1Ab4y1C7dE");
  EXPECT_EQ(extract_bvid("  没有编号  "), "没有编号");

  const std::pair<const char*, int> qualities[] = {{"best", 127}, {"1080p", 80}, {"720p", 64},
                                                   {"480p", 32},  {"360p", 16},  {"4k", 127}};
  for (const auto& [in, want] : qualities) EXPECT_EQ(video_quality_qn(in), want) << in;
}

TEST(VideoModesNames, SubtitlesMatchTitle) {
  std::string filler(700, 'x');
  struct Row {
    const char* name;
    std::string title;
    std::string subtitles;
    bool match;
  };
  // A title is cut into fragments, and one of them found in the subtitles is enough. A single
  // phrase is looked for past 600 characters but not past 2000, while with two fragments a hit
  // after 2100 still counts. A title without fragments matches, as there is nothing to compare,
  // and a teaching title is also accepted on a classroom greeting.
  const Row rows[] = {
      {"either word, any case", "Docker Tutorial", "today: DOCKER basics", true},
      {"other word", "Docker Tutorial", "a short tutorial on containers", true},
      {"phrase missing", "向量数据库入门", "今天讲红烧肉的做法", false},
      {"phrase after 600 characters", "向量数据库入门", filler + "向量数据库入门", true},
      {"phrase past 2000 characters", "向量数据库入门", std::string(2100, 'x') + "向量数据库入门", false},
      {"teaching title, greeting", "高考数学 压轴题", "同学们好，这节课讲函数", true},
      {"two fragments, late hit", "量子 计算", std::string(2100, 'x') + "量子", true},
      {"two fragments, none", "量子 计算", "做菜", false},
      {"no fragments", "1 2 !", "随便", true},
      {"full-width digits are no fragment", "【２０２４】", "随便", true},
  };
  for (const auto& row : rows) EXPECT_EQ(subtitles_match_title(row.title, row.subtitles), row.match) << row.name;
}

// ---- information and subtitles ------------------------------------------------------------------

TEST_F(VideoModesTest, SignedRequestsCarryTheSignatureTheSiteChecks) {
  site.add_video(video());
  auto vu = make();
  auto asset = run_coroutine(vu.fetch_metadata(kBvid, {{"SESSDATA", "s1"}}));
  EXPECT_EQ(asset.title, kTitle);
  EXPECT_EQ(asset.aid, 1501);
  EXPECT_EQ(asset.cid, 501);
  EXPECT_EQ(asset.up_name, "讲师");
  EXPECT_EQ(asset.duration, 12);
  EXPECT_EQ(asset.url, std::string("https://www.bilibili.com/video/") + kBvid);
  auto view = site.requests_to("/x/web-interface/view");
  ASSERT_EQ(view.size(), 1u);
  EXPECT_FALSE(view[0].param("wts").empty());
  EXPECT_EQ(view[0].param("w_rid").size(), 32u);  // accepted by the fake's own check
  EXPECT_EQ(view[0].header("Referer"), asset.url);
  EXPECT_EQ(view[0].header("Cookie"), "SESSDATA=s1");
  EXPECT_TRUE(contains(view[0].header("User-Agent"), "Chrome/120"));
  EXPECT_EQ(site.count("/x/web-interface/nav"), 1u);
}

TEST_F(VideoModesTest, AVisitorGetsNoKeysAndSendsUnsigned) {
  // Without a login the site hands out no signing keys, and the requests must still go out, just
  // without wts and w_rid.
  site.set_logged_in(false);
  site.add_video(video());
  auto vu = make();
  auto asset = run_coroutine(vu.fetch_metadata(kBvid));
  run_coroutine(vu.fetch_subtitles(asset));
  for (const char* path : {"/x/web-interface/view", "/x/player/wbi/v2"}) {
    auto sent = site.requests_to(path);
    ASSERT_FALSE(sent.empty()) << path;
    EXPECT_TRUE(sent[0].param("wts").empty()) << path;
    EXPECT_TRUE(sent[0].param("w_rid").empty()) << path;
    EXPECT_TRUE(sent[0].header("Cookie").empty()) << path;
  }
}

TEST_F(VideoModesTest, InformationFailures) {
  site.add_video(video());
  auto vu = make();
  try {
    run_coroutine(vu.fetch_metadata("BV1zz4y1z7zz"));
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    // The site's own words for an unknown video follow the fixed prefix, so the caller sees the
    // cause.
    EXPECT_STREQ(e.what(), "B 站视频信息获取失败：啥都木有");
  }
  site.script("/x/web-interface/view", FakeSite::http_412());
  EXPECT_THROW(run_coroutine(vu.fetch_metadata(kBvid)), std::runtime_error);
  EXPECT_THROW(run_coroutine(vu.understand("没有编号也没有链接")), std::runtime_error);
  try {
    run_coroutine(vu.understand("   "));
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "请提供 BV 号或 B 站视频链接");
  }
}

TEST_F(VideoModesTest, SubtitleTracksAndPlaceholders) {
  struct Row {
    const char* name;
    std::function<void(FakeSite::Video&)> change;
    std::string want;
  };
  // Missing or unsuitable subtitles are not thrown as errors: a bracketed placeholder takes the
  // place of the text. The text in the last row shares no word with the title, so its opening is
  // quoted inside the placeholder instead of being passed on as subtitles.
  const Row rows[] = {
      {"ai-zh ranks above en", [](FakeSite::Video&) {}, kSubtitleText},
      {"tracks only on the plain route", [](FakeSite::Video& v) { v.tracks_on_v2_only = true; }, kSubtitleText},
      {"no tracks", [](FakeSite::Video& v) { v.tracks.clear(); }, "[该视频没有可用 CC 字幕]"},
      {"no address", [](FakeSite::Video& v) { v.tracks = R"([{"lan": "en", "subtitle_url": ""}])"; },
       "[字幕地址为空]"},
      {"empty body", [](FakeSite::Video& v) { v.subtitle_files["zh.json"] = R"({"body": []})"; }, "[字幕为空]"},
      {"other video's text",
       [](FakeSite::Video& v) { v.subtitle_files["zh.json"] = subtitle_file({"今天做一道红烧肉，先把肉切块焯水"}); },
       "[字幕疑似与视频不匹配(标题:向量数据库 入门教程...), 字幕开头: 今天做一道红烧肉，先把肉切块焯水...]"},
  };
  std::int64_t cid = 600;
  for (const auto& row : rows) {
    ++cid;
    std::string bvid = "BV1Ab4y1C" + std::to_string(cid);
    // Subtitle files are looked up by name across videos: give each row its own names.
    auto v = video(bvid, cid);
    // Runs before the renaming, since the rows address the files by their plain names such as
    // zh.json.
    row.change(v);
    std::map<std::string, std::string> renamed;
    for (auto& [name, body] : v.subtitle_files) renamed[std::to_string(cid) + name] = body;
    v.subtitle_files = renamed;
    // The addresses get the same prefix as the files, so subtitle/zh.json becomes
    // subtitle/601zh.json in the first row.
    v.tracks = utils::replace_all(v.tracks, "subtitle/", "subtitle/" + std::to_string(cid));
    site.add_video(v);
  }
  auto vu = make();
  cid = 600;
  for (const auto& row : rows) {
    ++cid;
    auto asset = run_coroutine(vu.fetch_metadata("BV1Ab4y1C" + std::to_string(cid)));
    run_coroutine(vu.fetch_subtitles(asset));
    EXPECT_EQ(asset.subtitles, row.want) << row.name;
  }
}

// ---- modes ----------------------------------------------------------------------------------------

TEST_F(VideoModesTest, SmartGateKeepsTheVideoUnlessTheModelAsksForIt) {
  site.add_video(video());
  // Without the fence this reply would ask for a download. The fence makes it unreadable as JSON,
  // so the answer counts as a refusal and its full text becomes the reason.
  const std::string fenced = "```json\n{\"score\": 9, \"download\": true, \"visual_need\": 9}\n```";
  struct Row {
    const char* name;
    std::string reply;
    std::string reason;
  };
  // A download needs more than the model's yes: the first row scores 8 against a threshold of 7
  // and still fails on visual need 4, as 5 is the least that passes.
  const Row rows[] = {
      {"visual need under 5", R"({"score": 8, "download": true, "reason": "画面不重要", "visual_need": 4})",
       "画面不重要"},
      {"code fence is not JSON", fenced, fenced},
      {"no reason given", R"({"score": 9, "download": false, "visual_need": 9})", "智能判断无需下载"},
      {"not an object", "[1, 2]", "[1, 2]"},
  };
  auto vu = make();
  for (const auto& row : rows) {
    model.clear_requests();
    model.reply_text(row.reply);
    auto r = run_coroutine(vu.understand(kBvid, "smart"));
    EXPECT_EQ(r.mode_used, "smart") << row.name;
    EXPECT_FALSE(r.downloaded) << row.name;
    EXPECT_EQ(r.skipped_download_reason, row.reason) << row.name;
    EXPECT_EQ(r.summary, "文字总结") << row.name;
    ASSERT_TRUE(r.gate) << row.name;
    EXPECT_EQ((*r.gate)["download"], false) << row.name;
    auto sent = model.model_requests();
    ASSERT_EQ(sent.size(), 2u) << row.name;
    EXPECT_EQ(sent[0].model(), "gpt-4.1-nano") << row.name;  // the fast role
    EXPECT_TRUE(contains(sent[0].last_user_text(), "下载阈值：7\n标题：向量数据库 入门教程\n")) << row.name;
    EXPECT_TRUE(contains(sent[1].last_user_text(), "智能筛选：{")) << row.name;
    EXPECT_TRUE(contains(sent[1].last_user_text(), "字幕：" + kSubtitleText)) << row.name;
  }
  EXPECT_TRUE(playurl_fnvals().empty());
}

TEST_F(VideoModesTest, GateDownloadMergesStreamsSendsGridsAndEmbedsScreenshots) {
  site.add_video(video());
  // Both values pass: 8 is above the threshold of 7 and visual need 5 is just enough.
  model.reply_text(R"({"score": 8, "download": true, "reason": "要看画面", "visual_need": 5})");
  // The second reply is the note itself. Its screenshot marker is to become an embedded picture
  // and its content marker a plain time, here 00:06.
  model.reply_text("## 一\n*Screenshot-[00:03]\n## 二\n回看 *Content-[00:06]\n## 三\n完");
  auto vu = make([](BotSettings& s) { s.video_delete_after_understand = false; });
  auto r = run_coroutine(vu.understand(std::string("看看 https://b23.tv/") + kBvid, "", {{"SESSDATA", "s1"}}));

  EXPECT_EQ(r.mode_used, "hybrid");
  EXPECT_TRUE(r.downloaded);
  EXPECT_EQ(r.skipped_download_reason, "");
  EXPECT_TRUE(r.summary.starts_with("## 一\n![](data:image/jpeg;base64,")) << r.summary.substr(0, 80);
  EXPECT_TRUE(contains(r.summary, "回看 ⏱ 原片时间点 00:06"));

  auto sent = model.model_requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].model(), "gpt-4.1-mini");  // the vision role
  Json content = sent[1].messages()[1]["content"];
  ASSERT_EQ(content.size(), 2u);  // the task and one grid (frames at 0 s and 6 s)
  std::string task = content[0]["text"];
  EXPECT_TRUE(contains(task, "字幕：" + kSubtitleText));
  EXPECT_TRUE(contains(task, "【用户自定义要求】"));
  std::string url = content[1]["image_url"]["url"];
  ASSERT_TRUE(url.starts_with("data:image/jpeg;base64,"));

  fs::path folder = dir / "cache" / kBvid;
  fs::path merged = folder / (std::string(kBvid) + "_" + kTitle + ".mp4");
  ASSERT_TRUE(fs::exists(merged));
  auto streams = test::count_streams(merged);
  EXPECT_EQ(streams.video, 1);
  EXPECT_EQ(streams.audio, 1);
  EXPECT_EQ(files_in(folder), std::vector<fs::path>{merged}) << "no stream or frame files are left";
  EXPECT_EQ(playurl_fnvals(), std::vector<std::string>{"4048"});

  for (const auto& req : site.requests()) {
    bool media = req.path.starts_with("/media/");
    // Equality covers both directions: media requests must get no cookie, and the other requests
    // must carry one.
    EXPECT_EQ(req.header("Cookie").empty(), media) << req.path << ": cookies go to the site's own hosts only";
    if (media) EXPECT_EQ(req.header("Origin"), "https://www.bilibili.com");
  }
}

TEST_F(VideoModesTest, ClassicFramesFromTheSingleStreamWhenStreamsAreRefused) {
  auto v = video();
  // The refusal of the separate streams forces the second request, with fnval 0, for the single
  // file.
  v.dash_code = -404;
  site.add_video(v);
  auto vu = make([](BotSettings& s) {
    s.frame_note_mode = "classic";
    s.video_frame_count = 4;
  });
  auto r = run_coroutine(vu.understand(kBvid, "抽帧"));
  EXPECT_EQ(r.mode_used, "frames");
  EXPECT_TRUE(r.downloaded);
  EXPECT_EQ(r.summary, "文字总结");
  EXPECT_FALSE(r.gate);
  EXPECT_EQ(playurl_fnvals(), (std::vector<std::string>{"4048", "0"}));
  ASSERT_GE(r.asset.frames.size(), 3u);
  ASSERT_LE(r.asset.frames.size(), 5u);
  EXPECT_EQ(r.asset.frames[0].filename(), "frame_001.jpg");

  auto sent = model.model_requests();
  ASSERT_EQ(sent.size(), 1u);
  Json messages = sent[0].messages();
  EXPECT_EQ(messages[0]["content"], "你是视频理解助手，必须同时参考画面证据和文本证据。");
  // The user message holds the text first and then one picture per frame, hence the extra one.
  EXPECT_EQ(messages[1]["content"].size(), r.asset.frames.size() + 1);
  EXPECT_TRUE(contains(messages[1]["content"][0]["text"].get<std::string>(), "字幕：[本模式不使用字幕]"));
  // Deleted after understanding (the default); the frames stay.
  EXPECT_FALSE(fs::exists(dir / "cache" / kBvid / (std::string(kBvid) + "_" + kTitle + ".mp4")));
  EXPECT_TRUE(fs::exists(r.asset.frames[0]));
}

TEST_F(VideoModesTest, ProgressiveDownloadKeepsTheServedFile) {
  auto v = video();
  v.dash_code = -404;
  site.add_video(v);
  auto vu = make([](BotSettings& s) { s.video_quality = "720p"; });
  auto asset = run_coroutine(vu.fetch_metadata(kBvid));
  fs::path file = run_coroutine(vu.download_video(asset));
  EXPECT_EQ(file, dir / "cache" / kBvid / (std::string(kBvid) + "_" + kTitle + ".mp4"));
  EXPECT_EQ(test::read_file(file), v.progressive);
  // 720p maps to 64, and the refused request for separate streams carries it just as the second
  // one does.
  for (const auto& req : site.requests_to("/x/player/wbi/playurl")) EXPECT_EQ(req.param("qn"), "64");
}

// Finding ffmpeg the first time runs it. That must not hold the event loop: here the loop has to
// answer the stand-in program before it reports its version.
TEST_F(VideoModesTest, FindingFfmpegLeavesTheEventLoopFree) {
  site.add_video(video());
  const fs::path asked = dir / "asked", answered = dir / "answered", reported = dir / "reported";
  test::write_file(dir / "bin" / "ffmpeg",
                   "#!/bin/sh\nif [ \"$1\" = -version ]; then\n  touch '" + asked.string() + "'\n  while [ ! -e '" +
                       answered.string() + "' ]; do sleep 0.02; done\n  touch '" + reported.string() + "'\nfi\nexec '" +
                       utils::find_program("ffmpeg").string() + "' \"$@\"\n");
  fs::permissions(dir / "bin" / "ffmpeg", fs::perms::owner_all);
  test::ScopedEnv path("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));
  utils::detail::forget_found_programs_for_tests();
  auto vu = make();
  auto asset = run_coroutine(vu.fetch_metadata(kBvid));

  boost::asio::io_context io;
  auto download = boost::asio::co_spawn(io, vu.download_video(asset), boost::asio::use_future);
  // The lambda stays in a named variable because its coroutine reads the captures through it until
  // io.run() returns.
  auto answer = [&]() -> awaitable<void> {
    boost::asio::steady_timer timer(io);
    // Bounded, so that a test whose lookup never runs still ends.
    for (int i = 0; i < 3000 && !fs::exists(asked); ++i) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    test::write_file(answered, "");
  };
  boost::asio::co_spawn(io, answer(), boost::asio::detached);
  io.run();
  EXPECT_EQ(download.get().filename(), std::string(kBvid) + "_" + kTitle + ".mp4");
  // A blocked loop answers only after the lookup gave up on the program and killed it.
  EXPECT_TRUE(fs::exists(reported)) << "the loop must answer the program while the lookup waits for it";
  utils::detail::forget_found_programs_for_tests();
}

TEST_F(VideoModesTest, TooLongOrSubtitleModeSkipsTheDownload) {
  auto v = video();
  v.duration = 901;
  site.add_video(v);
  auto vu = make();
  auto smart = run_coroutine(vu.understand(kBvid, "smart"));
  // The length is checked before the gate, so no model is asked about a download that cannot
  // happen.
  EXPECT_EQ(smart.skipped_download_reason, "视频时长 901s 超过上限 900s，已跳过下载抽帧");
  EXPECT_EQ(smart.mode_used, "smart");
  EXPECT_FALSE(smart.gate);
  auto subtitle = run_coroutine(vu.understand(kBvid, "字幕"));
  EXPECT_EQ(subtitle.skipped_download_reason, "字幕模式不下载视频");
  EXPECT_EQ(subtitle.mode_used, "subtitle");
  EXPECT_EQ(model.model_requests().size(), 2u) << "one text summary each, no gate";
  EXPECT_TRUE(playurl_fnvals().empty());
  try {
    // The download checks the length itself too, with a message of its own, so the limit also
    // holds when it is called directly.
    run_coroutine(vu.download_video(smart.asset));
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "视频时长 901s 超过下载上限 900s");
  }
}

// ---- failures ---------------------------------------------------------------------------------------

TEST_F(VideoModesTest, RefusedStreamsOrFailedNoteFallBackToText) {
  auto refused = video("BV1Ab4y1C777", 777);
  refused.dash_code = refused.durl_code = -404;
  site.add_video(refused);
  site.add_video(video());
  auto vu = make();

  auto r = run_coroutine(vu.understand("BV1Ab4y1C777", "hybrid"));
  EXPECT_FALSE(r.downloaded);
  EXPECT_EQ(r.skipped_download_reason, "下载或抽帧失败，已降级到字幕模式：没有拿到可下载视频流，可能需要登录 Cookie");
  EXPECT_EQ(r.summary, "文字总结");

  // Hybrid mode has no gate, so the first model request is the note; the summary after it
  // succeeds.
  model.fail(test::ModelFailure::kServerError500);  // the illustrated note
  r = run_coroutine(vu.understand(kBvid, "hybrid"));
  EXPECT_FALSE(r.downloaded);
  EXPECT_TRUE(r.skipped_download_reason.starts_with("下载或抽帧失败，已降级到字幕模式：")) << r.skipped_download_reason;
  EXPECT_TRUE(contains(r.skipped_download_reason, "HTTP 500"));
  EXPECT_EQ(r.summary, "文字总结");

  // A failing summary fails the whole understanding (the chat role has a fallback model too).
  model.fail(test::ModelFailure::kServerError500, FakeModel::kChat, 2);
  EXPECT_THROW(run_coroutine(vu.understand(kBvid, "subtitle")), ModelError);
}

TEST_F(VideoModesTest, WithoutFfmpegOneStreamIsSavedAndFramesFail) {
  test::WithoutFfmpeg no_ffmpeg(dir / "empty");
  site.add_video(video());
  auto classic = make([](BotSettings& s) { s.frame_note_mode = "classic"; });
  auto r = run_coroutine(classic.understand(kBvid, "frames"));
  EXPECT_FALSE(r.downloaded);
  EXPECT_EQ(r.skipped_download_reason,
            "下载或抽帧失败，已降级到字幕模式：抽帧需要 ffmpeg 或 OpenCV：未找到 ffmpeg，OpenCV 不可用");
  // Merging needs ffmpeg, so the separate streams are not even requested and the single file is
  // fetched at once.
  EXPECT_EQ(playurl_fnvals(), std::vector<std::string>{"0"});

  auto grids = make();
  r = run_coroutine(grids.understand(kBvid, "frames"));
  // The reasons differ by note mode: the classic way names the missing tools, while the grid way
  // reports that it got no pictures.
  EXPECT_EQ(r.skipped_download_reason, "网格抽帧为空，回退字幕模式");
  EXPECT_EQ(test::read_file(dir / "cache" / kBvid / (std::string(kBvid) + "_" + kTitle + ".mp4")),
            video().progressive);
}

TEST_F(VideoModesTest, DownloadNamesAreCheckedAndFailedTransfersLeaveNothing) {
  auto hostile = video("BV1Ab4y1C888", 888);
  // The site answers with an id other than the one asked for, one that would lead out of the
  // download folder if used as a path.
  hostile.reply_bvid = "../../escape";
  site.add_video(hostile);
  auto long_title = video("BV1Ab4y1C999", 999);
  long_title.title = std::string();
  for (int i = 0; i < 80; ++i) long_title.title += "长";  // 240 bytes
  site.add_video(long_title);
  auto cut = video("BV1Ab4y1C555", 555);
  cut.cut_media_short = true;
  site.add_video(cut);
  auto vu = make();

  auto asset = run_coroutine(vu.fetch_metadata("BV1Ab4y1C888"));
  EXPECT_EQ(asset.bvid, "../../escape");
  try {
    run_coroutine(vu.download_video(asset));
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("无效的 BV 号")) << e.what();
  }
  EXPECT_TRUE(files_in(dir.path() / "cache").empty());
  EXPECT_FALSE(fs::exists(dir.path() / "escape"));

  // With the 12 characters of the id, an underscore and .mp4 the name would take 257 bytes, over
  // the 255 that common file systems allow, so the title has to be shortened.
  fs::path file = run_coroutine(vu.download_video(run_coroutine(vu.fetch_metadata("BV1Ab4y1C999"))));
  EXPECT_LE(file.filename().string().size(), 255u);
  EXPECT_EQ(test::count_streams(file).audio, 1) << "merged from the two streams";

  // The media transfer is cut short here; the type of the exception is left open, but no partial
  // file may stay.
  EXPECT_ANY_THROW(run_coroutine(vu.download_video(run_coroutine(vu.fetch_metadata("BV1Ab4y1C555")))));
  EXPECT_TRUE(files_in(dir / "cache" / "BV1Ab4y1C555").empty());
}

}  // namespace
}  // namespace mirawen::corvane_bot
