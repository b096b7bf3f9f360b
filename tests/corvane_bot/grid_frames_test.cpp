/*
 * Checks how a video becomes picture grids for a note: options are read, sample times chosen,
 * frames cut by ffmpeg, tiled with time badges into JPEG grids and encoded as data URLs. A second
 * group checks how time markers in a note are replaced by screenshots from the video. Tests that
 * need a video generate it in a temporary folder of their own and judge results by decoded pixels,
 * so ffmpeg must be installed. The grid tests depend on cells of 960 by 540 pixels, from which the
 * probe positions are worked out.
 */
#include "corvane_bot/grid_frames.hpp"

#include "support/grid_media.hpp"
#include "support/temp_dir.hpp"
#include "utils/regex.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace mirawen::corvane_bot {
namespace {

namespace fs = std::filesystem;
using test::decode_picture;
using test::TestMedia;
using test::Picture;
using test::TempDir;

// The colour checks leave a margin because JPEG doesn't reproduce exact values.
bool is_white(test::Rgb p) { return p.r > 240 && p.g > 240 && p.b > 240; }
bool is_black(test::Rgb p) { return p.r < 40 && p.g < 40 && p.b < 40; }
bool is_yellow(test::Rgb p) { return p.r > 200 && p.g > 200 && p.b < 90; }

// Whether the bottom-right corner of cell (col, row) holds a black badge with a yellow label.
bool has_badge(const test::DecodedPicture& pic, int col, int row) {
  // The badge ends 12 pixels from the right and bottom edges of its cell. For cell (0, 0) that
  // puts its corner at (948, 528).
  int right = (col + 1) * 960 - 12, bottom = (row + 1) * 540 - 12;
  // A point 5 pixels inside the corner must be background; checking it first saves the scan for
  // cells without a badge.
  if (!is_black(pic.at(right - 5, bottom - 5))) return false;
  // One yellow pixel in the 100 by 40 area before the corner is enough, as the exact shape of the
  // digits depends on the font.
  for (int y = bottom - 40; y < bottom; ++y) {
    for (int x = right - 100; x < right; ++x) {
      if (is_yellow(pic.at(x, y))) return true;
    }
  }
  return false;
}

// Needs valid base64 whose length is a multiple of four and which isn't empty, as the last two
// characters are inspected.
std::string decode_base64(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as decoded zero bytes, so these are taken off: "YWI=" reports 3
  // bytes, of which 2 are real.
  out.resize(static_cast<std::size_t>(n) - std::count(text.end() - 2, text.end(), '='));
  return out;
}

// Conversion comes first and limits second. A real number is cut (7.5 gives 7), text counts only
// if it holds a whole number (" 30 " gives 30, "7.5" gives the default 6), and null gives the
// default. The result is then moved to the nearest limit: 0 columns become 1, 9 rows become 4, 2
// frames become 9 and 500 become 360.
TEST(GridOptions, ConvertAndClampEachKey) {
  struct Row {
    const char* name;
    const char* config;
    VisualNoteFrameOptions want;
  };
  const Row rows[] = {
      {"absent section", "null", {6, 240, {3, 3}}},
      {"empty section", "{}", {6, 240, {3, 3}}},
      {"non-numeric text", R"({"visual_note_frame_interval": "abc"})", {6, 240, {3, 3}}},
      {"fraction as text", R"({"visual_note_frame_interval": "7.5"})", {6, 240, {3, 3}}},
      {"real is cut", R"({"visual_note_frame_interval": 7.5})", {7, 240, {3, 3}}},
      {"integral text", R"({"visual_note_max_frames": " 30 "})", {6, 30, {3, 3}}},
      {"zero columns", R"({"visual_note_grid_cols": 0})", {6, 240, {1, 3}}},
      {"too many frames", R"({"visual_note_max_frames": 500})", {6, 360, {3, 3}}},
      {"too few frames", R"({"visual_note_max_frames": 2})", {6, 9, {3, 3}}},
      {"upper bounds", R"({"visual_note_frame_interval": 99, "visual_note_grid_rows": 9})", {60, 240, {3, 4}}},
      {"null value", R"({"visual_note_grid_rows": null})", {6, 240, {3, 3}}},
  };
  for (const auto& row : rows) {
    auto got = visual_note_frame_options(Json::parse(row.config));
    EXPECT_EQ(got.frame_interval, row.want.frame_interval) << row.name;
    EXPECT_EQ(got.max_frames, row.want.max_frames) << row.name;
    EXPECT_EQ(got.grid.cols, row.want.grid.cols) << row.name;
    EXPECT_EQ(got.grid.rows, row.want.grid.rows) << row.name;
  }
}

// For 100 s at a step of 6 the times are 0, 6 and so on to 96, which makes 17.
TEST(GridSampling, TimesAreEvenAndCappedByMaxFrames) {
  auto short_video = grid_sample_times(100, 6, 240);
  ASSERT_EQ(short_video.size(), 17u);
  EXPECT_EQ(short_video.front(), 0);
  EXPECT_EQ(short_video.back(), 96);

  // A step of 6 would need over 300 frames, so the 240 allowed are spread over the whole video
  // instead of ending early: they lie 2000 / 240 = 8.33 s apart, and the last one falls at 239 x
  // 8.33, about 1992.
  auto long_video = grid_sample_times(2000, 6, 240);
  ASSERT_EQ(long_video.size(), 240u);
  EXPECT_EQ(long_video.back(), 1992);
  EXPECT_TRUE(std::is_sorted(long_video.begin(), long_video.end()));

  // Unknown duration: interval x max frames; frames past the real end simply fail later.
  auto unknown = grid_sample_times(0, 6, 240);
  ASSERT_EQ(unknown.size(), 240u);
  EXPECT_EQ(unknown.back(), 1434);
  // An interval of 0 must not divide by zero or loop forever; it acts like 1 and gives ten times
  // for ten seconds.
  EXPECT_EQ(grid_sample_times(10, 0, 240).size(), 10u);
}

// Stretch runs must cut exactly the frames one exact-seek run per time cuts, also when several
// times fall on one frame of a sparse video and past its end.
TEST(GridSampling, StretchesCutTheFramesOfExactSeeks) {
  struct Row {
    const char* name;
    TestMedia media;
  };
  const Row rows[] = {
      {"every frame differs", TestMedia{.seconds = 12, .picture = Picture::kMoving, .fps = 25, .size = "320x180"}},
      {"a frame every 5 s", TestMedia{.seconds = 12, .picture = Picture::kMoving, .fps = 0, .size = "320x180"}},
  };
  std::vector<int> times;
  // Runs to 13 s on a video of 12 s, so the last times have no frame and both methods have to
  // agree on that too.
  for (int t = 0; t <= 13; ++t) times.push_back(t);
  auto ffmpeg = locate_ffmpeg();
  ASSERT_TRUE(ffmpeg);
  for (const auto& row : rows) {
    TempDir dir;
    // The two methods write to separate folders so that neither can overwrite or pick up the
    // other's pictures.
    fs::create_directories(dir / "stretch");
    fs::create_directories(dir / "single");
    test::make_test_video(dir / "v.mp4", row.media);
    auto cut = sample_frames(dir / "v.mp4", times, dir / "stretch", *ffmpeg, CellSize{320, 180});
    ASSERT_EQ(cut.size(), times.size()) << row.name;
    int found = 0;
    for (std::size_t i = 0; i < times.size(); ++i) {
      auto single = extract_single_frame(dir / "v.mp4", times[i], dir / "single" / (std::to_string(i) + ".jpg"),
                                         *ffmpeg, "scale=320:180:flags=lanczos");
      // Compares presence before content: a time for which only one method finds a frame is a
      // failure, and a time without any frame is skipped below.
      ASSERT_EQ(cut[i].has_value(), single.has_value()) << row.name << " at " << times[i];
      if (!single) continue;
      ++found;
      // Compares whole files, so the scaling and encoding of both methods must match as well as
      // the chosen frame.
      EXPECT_EQ(test::read_file(*cut[i]), test::read_file(*single)) << row.name << " at " << times[i];
    }
    // Without this the test would pass if both methods failed for every time.
    EXPECT_GE(found, 11) << row.name;
  }
}

TEST(GridFrames, HundredSecondVideoGivesTwoBadgedGrids) {
  TempDir dir;
  fs::path video = dir / "v.mp4";
  test::make_test_video(video, TestMedia{.seconds = 100, .picture = Picture::kMoving, .fps = 2, .size = "320x180"});

  auto grids = extract_visual_note_grids(video, Json::object());
  // ASSERT is needed because both grids are indexed below.
  ASSERT_EQ(grids.size(), 2u);  // 17 frames: 9 + 8
  for (const auto& g : grids) {
    EXPECT_EQ(g.width, 2880);
    EXPECT_EQ(g.height, 1620);
  }
  auto first = decode_picture(grids[0].jpeg);
  ASSERT_EQ(first.width, 2880);
  ASSERT_EQ(first.height, 1620);
  // Cells fill row by row, so cell k sits in column k % 3 and row k / 3.
  for (int k = 0; k < 9; ++k) EXPECT_TRUE(has_badge(first, k % 3, k / 3)) << "cell " << k;

  auto second = decode_picture(grids[1].jpeg);
  EXPECT_TRUE(has_badge(second, 1, 2));  // cell 7 holds the frame at 96 s
  // Looks at the centre of cell 7, at x = 960 + 480 and y = 1080 + 270, to prove that it holds a
  // picture and not just a badge.
  EXPECT_FALSE(is_white(second.at(960 + 480, 2 * 540 + 270)));
  EXPECT_TRUE(is_white(second.at(2 * 960 + 480, 2 * 540 + 270)));  // the last cell stays white
  // The working folder beside the video must be gone once the grids are returned.
  EXPECT_FALSE(fs::exists(dir / "grid_frames_tmp"));
}

// Thirty seconds at a step of 3 give ten samples of one unchanging picture. With de-duplication
// on, which is the default, only the first is kept, so one grid comes out with its other cells
// white.
TEST(GridFrames, IdenticalFramesCollapseIntoOneCell) {
  TempDir dir;
  fs::path video = dir / "still.mp4";
  test::make_test_video(video, TestMedia{.seconds = 30, .picture = Picture::kStill, .fps = 5, .size = "320x180"});

  auto grids = extract_grid_frames(video, 3, GridShape{2, 2});
  ASSERT_EQ(grids.size(), 1u);
  auto pic = decode_picture(grids[0].jpeg);
  ASSERT_EQ(pic.width, 1920);
  ASSERT_EQ(pic.height, 1080);
  auto centre = pic.at(480, 270);
  // The still picture is a plain colour; the tolerance of 12 absorbs what video and JPEG coding
  // change.
  EXPECT_NEAR(centre.r, 0x33, 12);
  EXPECT_NEAR(centre.g, 0x66, 12);
  EXPECT_NEAR(centre.b, 0xcc, 12);
  EXPECT_TRUE(has_badge(pic, 0, 0));
  EXPECT_TRUE(is_white(pic.at(960 + 480, 270)));
  EXPECT_TRUE(is_white(pic.at(480, 540 + 270)));

  // Without de-duplication every sampled second fills a cell: 10 frames in grids of 4.
  EXPECT_EQ(extract_grid_frames(video, 3, GridShape{2, 2}, false).size(), 3u);
}

TEST(GridFrames, MissingProgramOrFileGivesNoGrids) {
  TempDir dir;
  fs::path video = dir / "v.mp4";
  test::make_test_video(video, TestMedia{.seconds = 4});
  {
    // Limited to this block so that ffmpeg is back for the last call, which can then fail only
    // because of the absent file.
    test::WithoutFfmpeg no_ffmpeg(dir.path());
    EXPECT_TRUE(extract_grid_frames(video).empty());
  }
  EXPECT_TRUE(extract_grid_frames(dir / "absent.mp4").empty());
}

// The encoder passes the bytes through without checking that they form a picture. The second value
// covers bytes above 127 and a slash in the output, which a URL-safe alphabet would write
// differently.
TEST(GridFrames, DataUrlsCarryTheJpegBytes) {
  auto urls = grid_images_to_base64({GridImage{1, 1, "abc"}, GridImage{1, 1, std::string("\xff\xd8\xff", 3)}});
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0], "data:image/jpeg;base64,YWJj");
  EXPECT_EQ(urls[1], "data:image/jpeg;base64,/9j/");
}

// The suffix starts with a newline so that it can be put straight after another prompt. The
// request is trimmed, and one made only of blanks counts as absent and gets the default wording.
TEST(GridPrompt, SuffixEndsWithTheCustomRequestOrTheDefault) {
  auto custom = visual_note_prompt_suffix("  只讲第二章  ");
  EXPECT_EQ(custom.front(), '\n');
  EXPECT_TRUE(custom.ends_with("\n\n【用户自定义要求】\n只讲第二章")) << custom;
  EXPECT_NE(custom.find("*Screenshot-[02:15]"), std::string::npos);
  EXPECT_NE(custom.find("*Content-[mm:ss]"), std::string::npos);
  EXPECT_NE(custom.find("##"), std::string::npos);
  EXPECT_TRUE(visual_note_prompt_suffix(" ").ends_with("【用户自定义要求】\n请完整覆盖视频全过程，像教程/部署文档一样逐步讲解，"
                                                        "保留关键细节、命令、参数、配置和截图，不要省略步骤。"));
}

TEST(GridMarkers, ScreenshotsAreCutScaledAndTimeMarkersAnnotated) {
  TempDir dir;
  fs::path video = dir / "hd.mp4";
  test::make_test_video(video, TestMedia{.seconds = 90, .picture = Picture::kMoving, .fps = 1, .size = "1280x720"});

  // Covers the accepted spellings: a one-digit minute, no leading star, and seconds above 59,
  // where [00:75] means 75 s and still lies inside the 90 s video. The marker at 05:00 is past the
  // end.
  std::string note =
      "# 笔记\n*Screenshot-[0:03]\n中间 Screenshot-[00:75] 后面\n看 *Content-[02:15] 和 Content-[1:05]\n"
      "过了结尾 *Screenshot-[05:00]\n";
  // The count covers only screenshots really inserted, so the failed third one isn't in it.
  auto [out, count] = replace_markers_with_screenshots(note, video);
  EXPECT_EQ(count, 2);
  // The time is repeated as it was written, so 1:05 isn't padded to 01:05.
  EXPECT_NE(out.find("看 ⏱ 原片时间点 02:15 和 ⏱ 原片时间点 1:05\n"), std::string::npos) << out;
  EXPECT_NE(out.find("过了结尾 *Screenshot-[05:00]\n"), std::string::npos) << "a failed screenshot stays";

  static const utils::Regex image(R"(!\[\]\(data:image/jpeg;base64,([A-Za-z0-9+/=]+)\))");
  auto images = image.find_all(out);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_TRUE(out.starts_with("# 笔记\n![](data:image/jpeg;base64,"));
  EXPECT_NE(out.find("中间 ![](data:image/jpeg;base64,"), std::string::npos);
  auto shot = decode_picture(decode_base64(images[0].str(1)));
  // A width of 960 keeps the shape of the source: 720 x 960 / 1280 = 540.
  EXPECT_EQ(shot.width, 960) << "screenshots are scaled down for the note";
  EXPECT_EQ(shot.height, 540);

  // The pictures are embedded in the note, so no temporary file may stay beside the video.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("shot_")) << entry.path();
  }
  EXPECT_EQ(strip_image_data(out).find("data:image"), std::string::npos);
  EXPECT_TRUE(strip_image_data(out).starts_with("# 笔记\n[配图]\n中间 [配图] 后面"));
}

TEST(GridMarkers, MinutesPastNinetyNineStillWork) {
  TempDir dir;
  fs::path video = dir / "long.mp4";
  // The marker 125:00 means 7500 s, so the video has to last a little longer. One tiny frame a
  // second and no tone keep two hours of video cheap to make.
  test::make_test_video(video, TestMedia{.seconds = 7505, .picture = Picture::kMoving, .fps = 1, .size = "64x36", .tone = false});
  auto [out, count] = replace_markers_with_screenshots("*Screenshot-[125:00] *Content-[125:00]", video);
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(out.starts_with("![](data:image/jpeg;base64,")) << out.substr(0, 60);
  EXPECT_TRUE(out.ends_with(") ⏱ 原片时间点 125:00"));
}

// Of 32 markers the first 30 are replaced and the last two stay as text, which limits the size of
// a note with embedded pictures.
TEST(GridMarkers, ScreenshotsPerNoteAreCapped) {
  TempDir dir;
  fs::path video = dir / "v.mp4";
  test::make_test_video(video, TestMedia{.seconds = 4});
  std::string note;
  for (int i = 0; i < 32; ++i) note += "*Screenshot-[00:01]\n";
  auto [out, count] = replace_markers_with_screenshots(note, video);
  EXPECT_EQ(count, 30);
  EXPECT_TRUE(out.ends_with(")\n*Screenshot-[00:01]\n*Screenshot-[00:01]\n"));
}

TEST(GridMarkers, WithoutFfmpegScreenshotMarkersStay) {
  TempDir dir;
  fs::path video = dir / "v.mp4";
  test::make_test_video(video, TestMedia{.seconds = 4});
  // Stays in force to the end of the test, so the call with the missing video also runs without
  // ffmpeg.
  test::WithoutFfmpeg no_ffmpeg(dir.path());
  std::string note = "*Screenshot-[00:01] 和 *Screenshot-[00:02]";
  // The note must come back unchanged, so the markers can still be replaced on a later try.
  EXPECT_EQ(replace_markers_with_screenshots(note, video), std::make_pair(note, 0));
  EXPECT_EQ(replace_markers_with_screenshots(note, dir / "gone.mp4").second, 0);
}

// Only images that carry their data inline are replaced, and their alt text goes with them; an
// image that points to an address costs little and stays.
TEST(GridMarkers, StripImageDataLeavesOtherLinks) {
  EXPECT_EQ(strip_image_data("a ![x](data:image/png;base64,AAAA) b ![y](https://e.x/p.png)"),
            "a [配图] b ![y](https://e.x/p.png)");
}

}  // namespace
}  // namespace mirawen::corvane_bot
