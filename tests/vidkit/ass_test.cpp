/*
 * Checks subtitle conversion and the ASS files made from bullet comments for videos, episodes and
 * lessons. SetUp registers two videos with the same subtitle tracks on the fake site, one of them
 * the video behind the episodes used here. Subtitle tests fetch a track and compare the converted
 * text, while comment tests write a file into a temporary directory and read it back.
 */
#include "vidkit/ass.hpp"

#include "vidkit/bangumi.hpp"
#include "vidkit/cheese.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/utils/aid_bvid.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "area_fixture.hpp"
#include "support/area_checks.hpp"
#include "support/fake_site_bangumi.hpp"
#include "support/fake_site_video_actions.hpp"
#include "support/protobuf_writer.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace mirawen::vidkit::ass {
namespace {

using test::FakeBangumiSite;
using test::Pb;
using test::refusal_of;

constexpr std::int64_t kAid = 170301;
constexpr std::int64_t kCid = 5301;

// Two tracks: ai-zh (four cues: plain, past an hour, a start whose fraction carries, a small one) and
// English (one cue of Chinese text). The English address carries its scheme.
constexpr const char* kTracks =
    R"([{"lan": "ai-zh", "lan_doc": "中文（自动生成）", "subtitle_url": "//i0.hdslb.com/bfs/subtitle/ai.json"},
        {"lan": "en", "lan_doc": "English", "subtitle_url": "https://i0.hdslb.com/bfs/subtitle/en.json"}])";
constexpr const char* kAiCues = R"({"body": [{"from": 1.5, "to": 3.0, "content": "first"},
                                             {"from": 3725.5, "to": 3727, "content": "second"},
                                             {"from": 1.995, "to": 2.5, "content": "third"},
                                             {"from": 0.29, "to": 1, "content": "fourth"}]})";
constexpr const char* kEnCues = R"({"font_size": 0.4, "body": [{"from": 0, "to": 3, "content": "你好"}]})";

// Builds a segment with one comment: field 1 of the outer message holds the comment, whose field 7
// is the text.
std::string comment(const std::string& text) { return Pb().bytes(1, Pb().bytes(7, text).str()).str(); }

test::FakeSite::Video site_video(std::int64_t aid, std::int64_t cid, std::string dimension) {
  test::FakeSite::Video v;
  // Derived from the aid, so the two ids always name the same video.
  v.bvid = aid2bvid(aid);
  v.aid = aid;
  v.cid = cid;
  v.tracks = kTracks;
  // The keys match the last part of the addresses in kTracks.
  v.subtitle_files = {{"ai.json", kAiCues}, {"en.json", kEnCues}};
  v.dimension = std::move(dimension);
  return v;
}

class AssTest : public AreaTest {
 protected:
  void SetUp() override {
    AreaTest::SetUp();
    server.add_video(site_video(kAid, kCid, R"({"width": 1920, "height": 1080})"));
    // Width 0 with a usable height shows how a single missing side is treated.
    server.add_video(site_video(FakeBangumiSite::kLoneAid, FakeBangumiSite::kLoneCid, R"({"width": 0, "height": 720})"));
  }

  video::Video handle() { return video::Video(std::nullopt, kAid, logged_in()); }

  FakeBangumiSite fake{server};
  test::FakeVideoActionSite actions{server};
  test::TempDir dir;
};

TEST_F(AssTest, CuesConvertToSrtLrcAssAndSimpleJson) {
  video::Video v = handle();
  // The name and the code point to different tracks here; the code ai-zh wins over the name
  // English.
  AssSubtitleObject subtitle = test::run_handle(request_subtitle(v, 0, std::nullopt, "English", "ai-zh"));
  // An end time is written 0.01 s early, so 3.0 becomes 02,99. Times are rounded to hundredths:
  // 1.995 carries into 02,00, and 0.29, slightly less in binary, stays 29. The start 3725.5 is one
  // hour, two minutes and 5.5 seconds.
  EXPECT_EQ(subtitle.to_srt(),
            "1\n00:00:01,50 --> 00:00:02,99\nfirst\n\n"
            "2\n01:02:05,50 --> 01:02:06,99\nsecond\n\n"
            "3\n00:00:02,00 --> 00:00:02,49\nthird\n\n"
            "4\n00:00:00,29 --> 00:00:00,99\nfourth\n\n");
  // LRC drops the fraction instead of rounding, so 1.995 gives second 01 here but 02 in SRT. After
  // each cue an empty line at its end time clears the text.
  EXPECT_EQ(subtitle.to_lrc(),
            "[00:00:01]first\n[00:00:02]\n[01:02:05]second\n[01:02:06]\n[00:00:01]third\n[00:00:02]\n"
            "[00:00:00]fourth\n[00:00:00]\n");
  EXPECT_EQ(run(subtitle.request_ass_data_str()), subtitle.to_lrc()) << "the last text wins over the JSON";
  const std::string ass = subtitle.to_ass();
  EXPECT_TRUE(ass.starts_with("[Script Info]")) << ass;
  EXPECT_NE(ass.find("Dialogue: 0,01:02:05.50,01:02:06.99,Default,,0,0,0,,second"), std::string::npos) << ass;

  // Fetching another track replaces the cues of the first one.
  run(subtitle.request_ass_data_json("en"));
  EXPECT_EQ(subtitle.to_simple_json_str(),
            R"([{"cnt": 1, "start_time": 0.0, "content": "\u4f60\u597d", "end_time": 2.99}])");
  EXPECT_EQ(subtitle.get_lan_list().first, (std::vector<std::string>{"ai-zh", "en"}));

  AssSubtitleObject empty(Json::array(), v);
  EXPECT_EQ(refusal_of([&] { empty.to_srt(); }), "ApiException: 未进行字幕数据请求");
  EXPECT_EQ(refusal_of([&] { empty.str(); }), "ApiException: 未进行字幕数据请求");
}

TEST_F(AssTest, TheDisplayNameIsTheSecondTry) {
  video::Video v = handle();
  // No track has the code zh-CN, so the name English selects the track whose only cue is 你好.
  AssSubtitleObject subtitle = test::run_handle(request_subtitle(v, 0, std::nullopt, "English", "zh-CN"));
  EXPECT_NE(subtitle.str().find(R"("content": "\u4f60\u597d")"), std::string::npos) << subtitle.str();
  EXPECT_EQ(refusal_of([&] { test::run_handle(request_subtitle(v, 0, std::nullopt, "日本語", "ja")); }),
            "ApiException: 没有找到指定字幕");

  video::Video anonymous(std::nullopt, kAid);
  EXPECT_EQ(refusal_of([&] { test::run_handle(request_subtitle_languages(anonymous)); }), "no sessdata");
  EXPECT_EQ(test::run_handle(request_subtitle_languages(anonymous, 0, std::nullopt, logged_in())).get_lan_list().first,
            (std::vector<std::string>{"ai-zh", "en"}));
  EXPECT_EQ(anonymous.credential.sessdata, logged_in().sessdata) << "a given SESSDATA replaces the object's";
}

TEST_F(AssTest, AnEpisodesTrackFileIsWritten) {
  bangumi::Episode ep(330600, logged_in());
  run(make_srt_file_subtitle(ep, dir / "ep.srt", {.lan_code = "en"}));
  EXPECT_EQ(test::read_file(dir / "ep.srt"), "1\n00:00:00,00 --> 00:00:02,99\n你好\n\n");
  const auto player = sent("/x/player/wbi/v2").at(0);
  // The player is asked with the cid of the episode's video together with the episode's own id.
  EXPECT_EQ(player.param("cid"), std::to_string(FakeBangumiSite::kLoneCid));
  EXPECT_EQ(player.param("epid"), "330600");
}

TEST_F(AssTest, BulletCommentsOfAVideoAnEpisodeAndALessonFromBothSources) {
  actions.set_segment(1, comment("分段弹幕"));
  const test::TempDir scratch;
  // Sends temporary files to a directory of their own, so a leftover shows up in the check inside
  // the loop. Declared after scratch, so the variable is restored before the directory goes.
  const test::ScopedEnv tmpdir("TMPDIR", scratch.path().string());
  video::Video v = handle();
  bangumi::Episode ep(330601, logged_in());
  cheese::CheeseVideo lesson(FakeBangumiSite::kLesson1, logged_in());
  struct Row {
    const char* name;
    // Holds a pointer, so v, ep and lesson must live as long as the rows.
    DanmakuSource source;
    bool xml;
    std::string text;
    // The expected stage. The episode's video reports 0 by 720 and gets 1440 by 720, so only the
    // unusable side falls back to its default.
    const char* stage;
  } rows[] = {
      {"video, segments", &v, false, "分段弹幕", "PlayResX: 1920\nPlayResY: 1080"},
      {"video, XML", &v, true, FakeBangumiSite::xml_comment(kCid), "PlayResX: 1920\nPlayResY: 1080"},
      {"episode, segments", &ep, false, "分段弹幕", "PlayResX: 1440\nPlayResY: 720"},
      {"episode, XML", &ep, true, FakeBangumiSite::xml_comment(FakeBangumiSite::kLoneCid),
       "PlayResX: 1440\nPlayResY: 720"},
      {"lesson, segments", &lesson, false, "分段弹幕", "PlayResX: 1440\nPlayResY: 1080"},
      {"lesson, XML", &lesson, true, FakeBangumiSite::xml_comment(FakeBangumiSite::kLesson1Cid),
       "PlayResX: 1440\nPlayResY: 1080"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto out = dir / (std::string(row.name) + ".ass");
    DanmakuAssOptions options;
    options.font_name = "Noto Sans";
    if (row.xml) {
      run(make_ass_file_danmakus_xml(row.source, out, options));
    } else {
      run(make_ass_file_danmakus_protobuf(row.source, out, options));
    }
    std::string ass = test::read_file(out);
    // Carriage returns are removed because the expected stage spans two lines joined by a bare
    // "\n".
    std::erase(ass, '\r');
    EXPECT_NE(ass.find(row.text), std::string::npos) << ass;
    EXPECT_NE(ass.find(row.stage), std::string::npos) << ass;
    EXPECT_NE(ass.find("Noto Sans"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path())) << "the temporary comment file is removed";
  }

  // The cast gives the null pointer a type, so that it can be passed as a video source.
  EXPECT_EQ(refusal_of([&] { run(make_ass_file_danmakus_xml(static_cast<video::Video*>(nullptr), dir / "x.ass")); }),
            "ApiException: 请传入 Video/Episode/CheeseVideo 类！");
  // The refusal comes before the output file is created.
  EXPECT_FALSE(std::filesystem::exists(dir / "x.ass"));
}

TEST_F(AssTest, AStageFallsBackTo1440By1080WhenTheInformationFails) {
  video::Video v = handle();
  server.script("/x/web-interface/view", test::FakeSite::http_500());
  // The cid is given, so the comments can still be fetched while the request for the video's
  // information fails; only the stage size has to fall back.
  run(make_ass_file_danmakus_xml(&v, dir / "fallback.ass", {.cid = kCid}));
  std::string ass = test::read_file(dir / "fallback.ass");
  std::erase(ass, '\r');
  EXPECT_NE(ass.find("PlayResX: 1440\nPlayResY: 1080"), std::string::npos) << ass;
  EXPECT_NE(ass.find(FakeBangumiSite::xml_comment(kCid)), std::string::npos);
}

}  // namespace
}  // namespace mirawen::vidkit::ass
