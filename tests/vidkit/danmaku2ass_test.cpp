/*
 * Converts small comment files into ASS subtitles and compares the resulting text, from whole
 * scripts down to single helpers for colours, times, zoom and rotation. The fixture writes its XML
 * to a temporary directory, converts it into a string stream and hands back the Dialogue lines
 * with the generated style name replaced, so the expected lines can be written out in full.
 * Expected positions follow from stage size, font size and text length. Warnings about unusable
 * comments go to standard output, so tests that look at them must start the capture before
 * converting.
 */
#include "vidkit/utils/danmaku2ass.hpp"

#include "utils/regex.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace mirawen::vidkit {
namespace {

// Version 1.0 followed by an <i> root is what autodetection takes for "Bilibili", so files built
// on this head work with either format argument.
constexpr const char* kXmlHead = R"(<?xml version="1.0" encoding="UTF-8"?><i><chatserver>chat.bilibili.com</chatserver>)";

// A site comment element: time, mode, size, colour, send time.
std::string d(double time, int mode, const std::string& text, int size = 25, int colour = 16777215,
              long send_time = 1700000000) {
  // The text goes in unescaped, so callers must pass text that is valid inside XML. The four
  // values after the send time are fixed filler.
  std::ostringstream p;
  p << time << "," << mode << "," << size << "," << colour << "," << send_time << ",0,abc,1,11";
  return "<d p=\"" + p.str() + "\">" + text + "</d>";
}

// Lets a test set a field or two and pass the options as a temporary. The callable must take its
// argument by reference, or its changes are lost.
template <typename Change>
Danmaku2ASSOptions options_with(Change change) {
  Danmaku2ASSOptions o;
  change(o);
  return o;
}

// Elements are joined as they are, which lets tests slip in malformed ones.
std::string site_xml(const std::vector<std::string>& elements) {
  std::string xml = kXmlHead;
  for (const auto& e : elements) xml += e;
  return xml + "</i>";
}

class Danmaku2AssTest : public testing::Test {
 protected:
  // The events of converting `xml` on a `width` × `height` stage, the style name replaced by "S".
  std::vector<std::string> events(const std::string& xml, int width, int height, Danmaku2ASSOptions options = {}) {
    // The same file is overwritten on each call, so a test may convert several inputs in turn.
    test::write_file(dir / "in.xml", xml);
    std::ostringstream out;
    Danmaku2ASS({dir / "in.xml"}, "Bilibili", &out, width, height, options);
    std::vector<std::string> lines;
    static const utils::Regex style("Danmaku2ASS_[0-9a-f]{4}");
    // A stream receives plain \n line ends; the file output checked further down uses \r\n.
    for (const auto& line : utils::split(out.str(), "\n")) {
      if (line.starts_with("Dialogue:")) lines.push_back(style.replace(line, "S"));
    }
    return lines;
  }

  test::TempDir dir;
};

TEST_F(Danmaku2AssTest, ScrollingAndFixedCommentsTakeFreeLines) {
  // Comments last 5 seconds and take 25 units of height. The three that start together go to
  // heights 0, 25 and 50. t1 holds height 0 from 10 to 15, so t2 at 14.9 moves down to 25, while
  // t3 at 15 finds 0 free again. The reserved 100 lift the bottom comment to 1080 - 100 = 980.
  const auto out = events(site_xml({d(1, 1, "a"), d(1, 1, "b"), d(1, 1, "c"), d(10, 5, "t1"), d(14.9, 5, "t2"),
                                    d(15, 5, "t3"), d(2, 4, "bottom"), d(3, 6, "back")}),
                          1920, 1080, options_with([](auto& o) { o.reserve_blank = 100; }));
  // Lines come out by time, not input order. A scroll ends at minus the text width: one character
  // of size 25 gives -25, and the four of "back" start at -100. "back" gets height 0 while "a"
  // still scrolls there, since opposite directions don't compete for lines.
  const std::vector<std::string> expected = {
      R"(Dialogue: 2,0:00:01.00,0:00:06.00,S,,0000,0000,0000,,{\move(1920, 0, -25, 0)}a)",
      R"(Dialogue: 2,0:00:01.00,0:00:06.00,S,,0000,0000,0000,,{\move(1920, 25, -25, 25)}b)",
      R"(Dialogue: 2,0:00:01.00,0:00:06.00,S,,0000,0000,0000,,{\move(1920, 50, -25, 50)}c)",
      R"(Dialogue: 2,0:00:02.00,0:00:07.00,S,,0000,0000,0000,,{\an2\pos(960, 980)}bottom)",
      R"(Dialogue: 2,0:00:03.00,0:00:08.00,S,,0000,0000,0000,,{\move(-100, 0, 1920, 0)}back)",
      R"(Dialogue: 2,0:00:10.00,0:00:15.00,S,,0000,0000,0000,,{\an8\pos(960, 0)}t1)",
      R"(Dialogue: 2,0:00:14.90,0:00:19.90,S,,0000,0000,0000,,{\an8\pos(960, 25)}t2)",
      R"(Dialogue: 2,0:00:15.00,0:00:20.00,S,,0000,0000,0000,,{\an8\pos(960, 0)}t3)",
  };
  EXPECT_EQ(out, expected);
}

TEST_F(Danmaku2AssTest, FullStageOverlapsTheEarliestOrDrops) {
  // Two comments fill a 60-line stage; the third and fourth find no free place.
  const std::string xml = site_xml({d(1, 5, "1"), d(2, 5, "2"), d(3, 5, "3"), d(4, 5, "4")});
  // Heights 0 and 25 are taken until 6 and 7 seconds, and the 10 units left can't hold another
  // line. The third comment therefore lands on the first one's place, and the fourth on the
  // second's, by then the older of the two.
  const std::vector<std::string> overlapping = {
      R"(Dialogue: 2,0:00:01.00,0:00:06.00,S,,0000,0000,0000,,{\an8\pos(50, 0)}1)",
      R"(Dialogue: 2,0:00:02.00,0:00:07.00,S,,0000,0000,0000,,{\an8\pos(50, 25)}2)",
      R"(Dialogue: 2,0:00:03.00,0:00:08.00,S,,0000,0000,0000,,{\an8\pos(50, 0)}3)",
      R"(Dialogue: 2,0:00:04.00,0:00:09.00,S,,0000,0000,0000,,{\an8\pos(50, 25)}4)",
  };
  EXPECT_EQ(events(xml, 100, 60), overlapping);
  // With reduction on, comments without a free place are dropped instead, leaving the first two.
  EXPECT_EQ(events(xml, 100, 60, options_with([](auto& o) { o.is_reduce_comments = true; })),
            std::vector<std::string>(overlapping.begin(), overlapping.begin() + 2));
  // A reserved blank at or above the stage height leaves no line to use, and nothing breaks.
  for (int blank : {60, 70}) {
    const auto none = events(site_xml({d(1, 5, "x"), d(1, 4, "y")}), 100, 60, options_with([&](auto& o) { o.reserve_blank = blank; }));
    // Without the reduce option both comments are still written, even though no line is usable.
    ASSERT_EQ(none.size(), 2u) << blank;
    EXPECT_NE(none[0].find(R"({\an8\pos(50, 0)}x)"), std::string::npos) << none[0];
    // The bottom position is the height minus the blank: 60 - 60 = 0, and 60 - 70 = -10, which
    // lies above the stage.
    EXPECT_NE(none[1].find(R"({\an2\pos(50, )" + std::to_string(60 - blank) + ")}y"), std::string::npos) << none[1];
  }
}

TEST_F(Danmaku2AssTest, SizeColourAndEscapingTags) {
  Danmaku2ASSOptions options;
  // Sizes scale by 25.5 / 25: size 25 becomes 25.5 and needs no tag, while 36 becomes 36.72 and is
  // written as \fs37.
  options.font_size = 25.5;  // a size within 1 of the font size gets no tag
  const auto out = events(site_xml({d(1, 1, "  a{b}  ", 25, 0), d(2, 1, "big", 36, 0xff0000),
                                    d(3, 1, R"(x/ny\z)", 25, 0x808080)}),
                          1920, 1080, options);
  ASSERT_EQ(out.size(), 3u);
  // Eight characters at 25.5 make a width of 204. Black text also gets a white outline colour
  // through \3c, as the default dark outline would hide it.
  EXPECT_EQ(out[0], "Dialogue: 2,0:00:01.00,0:00:06.00,S,,0000,0000,0000,,{\\move(1920, 0, -204, 0)"
                    "\\c&H000000&\\3c&HFFFFFF&}\u2007\u2007a\\{b\\}\u2007\u2007");
  EXPECT_EQ(out[1], R"(Dialogue: 2,0:00:02.00,0:00:07.00,S,,0000,0000,0000,,{\move(1920, 0, -111, 0)\fs37\c&H0200E9&}big)");
  // The /n turns into a line break, so the width comes from the longer line: three characters at
  // 25.5 are 76.5, written as -77.
  EXPECT_EQ(out[2], R"(Dialogue: 2,0:00:03.00,0:00:08.00,S,,0000,0000,0000,,{\move(1920, 0, -77, 0)\c&H808080&}x\Ny\\z)");

  // Leading and trailing spaces of a line become U+2007, one for one, while braces and backslashes
  // are escaped. An empty line becomes a single plain space: "\n\n" holds three empty lines, hence
  // three spaces joined by two \N.
  struct Row {
    std::string text;
    std::string escaped;
  } rows[] = {{"  a{b}  ", "\u2007\u2007a\\{b\\}\u2007\u2007"},
              {"\n\n", " \\N \\N "},
              {"   ", "\u2007\u2007\u2007"},
              {"a\\b", "a\\\\b"},
              {" x\ny ", "\u2007x\\Ny\u2007"}};
  for (const auto& row : rows) EXPECT_EQ(ASSEscape(row.text), row.escaped) << row.text;

  // ASS writes blue, green, red. Pure red comes out as 0200E9 (blue 02, green 00, red E9), so the
  // values shift as well as swap, whereas black, white and grey stay the same.
  struct Colour {
    std::int64_t rgb;
    std::string ass;
  } colours[] = {{0, "000000"},          {0xffffff, "FFFFFF"}, {0xff0000, "0200E9"},
                 {0x00ff00, "08FF14"},   {0x0000ff, "F40002"}, {0x808080, "808080"}};
  for (const auto& c : colours) EXPECT_EQ(ConvertColor(c.rgb), c.ass) << c.rgb;
}

// Seconds are rounded to hundredths before they are split, so 59.999 carries into the minute and
// gives 0:01:00.00 rather than a 60 in the seconds. 0.125 sits exactly halfway and goes to the
// even 0.12. Hours are not padded.
TEST(AssNumbersTest, TimestampsZoomAndRotation) {
  struct Row {
    double seconds;
    std::string text;
  } rows[] = {{3725.456, "1:02:05.46"}, {0, "0:00:00.00"}, {0.125, "0:00:00.12"}, {59.999, "0:01:00.00"},
              {36000, "10:00:00.00"}};
  for (const auto& row : rows) EXPECT_EQ(ConvertTimestamp(row.seconds), row.text) << row.seconds;

  // The result is the factor, the left offset and the top offset. Here height limits: 1080 / 438 =
  // 2.465753, the picture is 672 * 2.465753 = 1656.99 wide, and half of the remaining 263.01 goes
  // to the left.
  const auto wide = GetZoomFactor({672, 438}, {1920, 1080});
  EXPECT_NEAR(wide[0], 2.465753, 1e-6);
  EXPECT_NEAR(wide[1], 131.506849, 1e-6);
  EXPECT_EQ(wide[2], 0);
  // Here width limits: 1000 / 560 = 1.7857 makes the picture 714.29 high, leaving 142.86 above it.
  const auto narrow = GetZoomFactor({560, 400}, {1000, 1000});
  EXPECT_NEAR(narrow[0], 1000.0 / 560, 1e-9);
  EXPECT_EQ(narrow[1], 0);
  EXPECT_NEAR(narrow[2], (1000 - 1000 / 1.4) / 2, 1e-9);
  EXPECT_EQ(GetZoomFactor({560, 400}, {1120, 800}), (std::array<double, 3>{2, 0, 0}));
  // A stage without height has no aspect ratio to divide by, so the factor falls back to 1 with no
  // offsets.
  EXPECT_EQ(GetZoomFactor({560, 400}, {1920, 0}), (std::array<double, 3>{1, 0, 0}));

  // The seven values are x, y, the angles about x, y and z, and the two scales in percent. They
  // pass through trigonometry, hence the tolerance.
  auto near = [](std::array<double, 7> have, std::array<double, 7> want) {
    for (std::size_t i = 0; i < 7; ++i) EXPECT_NEAR(have[i], want[i], 1e-9) << i;
  };
  // The first argument turns about y and the second about z, followed by the point and the stage
  // size. No rotation leaves the point where it was.
  near(ConvertFlashRotation(0, 0, 100, 200, 1920, 1080), {100, 200, 0, 0, 0, 100, 100});
  // A quarter turn about z: trX = Y + W/2 - H/2, trY = -X + W/2 + H/2.
  near(ConvertFlashRotation(0, 90, 100, 200, 1920, 1080), {620, 1400, 0, 0, -90, 100, 100});
  // Angles wrap at a full turn: 360 and 450 act as 0 and 90, so the result equals the previous
  // one.
  near(ConvertFlashRotation(360, 450, 100, 200, 1920, 1080), {620, 1400, 0, 0, -90, 100, 100});
  // A rotation about y alone moves the point in depth: scale = FOV / (FOV + trZ).
  const double fov = 1920 * std::tan(2 * M_PI / 9) / 2;
  const double tr_x = 1000 / std::cos(M_PI / 6) + (1 - 1 / std::cos(M_PI / 6)) * 960;
  // The point lies 40 right of the centre. Divided by cos 30° that is 46.19, which puts it 23.09
  // deep; with fov about 805.54 the scale is 0.972 and x lands near 1004.9. Its y is already at
  // the centre and stays 540.
  const double s = fov / (fov + (tr_x - 960) * std::sin(M_PI / 6));
  near(ConvertFlashRotation(30, 0, 1000, 540, 1920, 1080), {(tr_x - 960) * s + 960, 540, 0, -30, 0, s * 100, s * 100});
}

TEST_F(Danmaku2AssTest, PositionedComments) {
  const std::string bilipos =
      R"(<d p="7,7,25,16777215,1700000000,0,abc,1,11">[100, 50, "1-0", 3, "Hi/nthere", 0, 0, 100, 50, 3000, 0, "false", "Sim{Hei}"]</d>)"
      R"(<d p="7.5,7,25,16711680,1700000000,0,abc,2,11">[0.5, 0.5, "0.5", 2, "move", 0, 0, 200, 100, 1000, 500]</d>)"
      R"(<d p="8,7,25,16777215,1700000000,0,abc,3,11">not json</d>)"
      R"(<d p="9,7,25,16777215,1700000000,0,abc,4,11">[1, 2, "1"]</d>)";
  // Warnings for the two unusable elements are printed during the conversion, so the capture has
  // to surround it.
  testing::internal::CaptureStdout();
  const auto out = events(site_xml({bilipos}), 1920, 1080);
  const std::string log = testing::internal::GetCapturedStdout();
  // Positions use the 672 by 438 zoom checked above: x = 100 * 2.465753 + 131.51 = 378, y = 50 *
  // 2.465753 = 123, and size 25 becomes 62. Start and end points are equal in the first comment,
  // so it gets \pos. In the second, 0.5 is a fraction of the stage, giving its centre, and the
  // move to (625, 247) waits 500 ms and then takes 1000 ms.
  const std::vector<std::string> expected = {
      R"(Dialogue: -1,0:00:07.00,0:00:10.00,S,,0,0,0,,{\org(960, 540)\pos(378, 123)\frx0\fry0\frz0\fscx100\fscy100)"
      R"(\fnSim\{Hei\}\fs62\fad(0, 3000)\bord0}Hi\Nthere)",
      R"(Dialogue: -1,0:00:07.50,0:00:09.50,S,,0,0,0,,{\org(960, 540)\move(960, 540, 625, 247, 500, 1500))"
      R"(\frx0\fry0\frz0\fscx100\fscy100\t(500, 1500, \frx0\fry0\frz0\fscx100\fscy100)\fs62\c&H0200E9&\alpha&H7F}move)",
  };
  EXPECT_EQ(out, expected);
  EXPECT_NE(log.find("Invalid comment: not json"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(Invalid comment: [1, 2, "1"])"), std::string::npos) << log;

  // The other site's positioned comment, with one action.
  const std::string acfun =
      R"([[], [], [{"c": "5,16777215,7,25,0,1700000000", "m": "{\"n\":\"hey\",\"p\":{\"x\":500,\"y\":500},\"l\":2,\"z\":[{\"l\":1,\"x\":1000}]}"}]])";
  test::write_file(dir / "acfun.json", acfun);
  std::ostringstream ass;
  // A JSON file that opens with a double bracket is detected as "Acfun", so the format need not be
  // named.
  Danmaku2ASS({dir / "acfun.json"}, "autodetect", &ass, 1920, 1080);
  static const utils::Regex style("Danmaku2ASS_[0-9a-f]{4}");
  const std::string text = style.replace(ass.str(), "S");
  // Coordinates are thousandths of a 560 by 400 picture. On this stage the zoom is 1080 / 400 =
  // 2.7 with 204 to the left, so x = 500 gives 280 * 2.7 + 204 = 960 and y = 500 gives 540. The
  // comment holds still for its own 2 seconds.
  EXPECT_NE(text.find(R"(Dialogue: -1,0:00:05.00,0:00:07.00,S,,0,0,0,,{\org(960, 540)\fs68\pos(960, 540))"
                      R"(\frx0\fry0\frz0\fscx100\fscy100\c&HFFFFFF&\alpha&H00}hey)" "\n"),
            std::string::npos)
      << text;
  // The action becomes a separate line that starts where the hold ends and lasts 1 second. Its x
  // of 1000 gives 560 * 2.7 + 204 = 1716; y is not named and keeps its value.
  EXPECT_NE(text.find(R"(Dialogue: -1,0:00:07.00,0:00:08.00,S,,0,0,0,,{\org(960, 540)\fs68)"
                      R"(\frx0\fry0\frz0\fscx100\fscy100\c&HFFFFFF&\alpha&H00\move(960, 540, 1716, 540))"
                      R"(\t(\frx0\fry0\frz0\fscx100\fscy100\c&HFFFFFF&\alpha&H00)}hey)" "\n"),
            std::string::npos)
      << text;
}

TEST(CommentFormatsTest, DetectionFromTheFirstCharacters) {
  // Several heads share the XML prolog, so the version and the tag or comment after it decide. The
  // case of UTF-8 and a line break before the tag make no difference, and neither do spaces inside
  // the JSON head. Another encoding, or JSON without a known first key, gives no format.
  struct Row {
    std::string head;
    std::optional<std::string> key;
  } rows[] = {
      {"[[1]]", "Acfun"},
      {R"({"status_code":0})", "Tudou"},
      {R"({  "result" : []})", "Tudou2"},
      {R"({"other": 1})", std::nullopt},
      {"<packet>", "Niconico"},
      {R"(<?xml version="1.0" encoding="UTF-8"?><packet>)", "Niconico"},
      {R"(<?xml version="1.0" encoding="UTF-8"?><i>)", "Bilibili"},
      {R"(<?xml version="2.0" encoding="UTF-8"?><i>)", "Bilibili2"},
      {R"(<?xml version="1.0" encoding="utf-8"?><i>)", "Bilibili"},
      {"<?xml version=\"1.0\" encoding=\"Utf-8\"?>\n<i>", "Bilibili"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- BoonSutazioData=1 -->", "Niconico"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<flashData>", "MioMio"},
      {R"(<?xml version="1.0" encoding="GBK"?><i>)", std::nullopt},
      {"hello", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(GetCommentProcessor(row.head), row.key) << row.head;
}

TEST(CommentFormatsTest, EachFormatReadsItsComments) {
  test::TempDir dir;
  // Entries come back sorted by time, while the index keeps the place in the source: in the first
  // row "a" was the third element, so it has index 2 but leads. Units differ by format: 1500 in
  // Bilibili2 is milliseconds, vpos 150 is hundredths, and both give 1.5 seconds. A negative vpos
  // becomes 0. Tudou's 2999 ms is cut to 2 whole seconds. MioMio's 08:00 is read as eight hours
  // ahead of UTC, giving midnight UTC.
  struct Row {
    const char* key;
    std::string text;
    std::vector<std::string> expected;  // time|send time|index|text|kind|colour|size per entry
  } rows[] = {
      {"Bilibili",
       site_xml({d(2.5, 5, "b/nc", 18, 255, 7), "<d p=\"1,8,25,0,1\">code</d>", d(1, 1, "a", 25, 0, 9), "<d p=\"1,1\"/>"}),
       {"1|9|2|a|0|0|25", "2.5|7|0|b\nc|1|255|18"}},
      {"Bilibili2", R"(<?xml version="2.0" encoding="UTF-8"?><i><d p="1,2,1500,4,36,65280,77">x</d></i>)",
       {"1.5|77|0|x|2|65280|36"}},
      {"Niconico",
       R"(<packet><chat no="3" vpos="-5" date="100" mail="shita big red">hi</chat>)"
       R"(<chat no="4" vpos="250" date="101">/command</chat><chat no="5" vpos="150" date="102" mail="ue small">yo</chat></packet>)",
       {"0|100|3|hi|2|16711680|36", "1.5|102|5|yo|1|16777215|16"}},
      {"Acfun", R"([[], [], [{"c": "3,255,4,50,0,42", "m": "a\\rb\rc"}, {"c": "1,2", "m": "short"}]])",
       {"3|42|0|a\nb\nc|2|255|50"}},
      {"Tudou",
       R"({"status_code": 0, "comment_list": [{"pos": 6, "data": "t", "size": 2, "replay_time": 2999, "commit_time": 5, "color": 1}]})",
       {"2|5|0|t|1|1|36"}},
      {"Tudou2",
       R"({"result": [{"content": "u", "propertis": "{\"size\": 0}", "playat": 4500, "createtime": 1700000000999}]})",
       {"4|1700000000|0|u|0|16777215|16"}},
      {"MioMio",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<flashData><data><playTime>2.5</playTime>"
       "<message fontsize=\"50\" color=\"16\" mode=\"4\">m</message><times>2020-01-01 08:00:00</times></data></flashData>",
       {"2.5|1577836800|0|m|2|16|50"}},
  };
  for (const auto& row : rows) {
    test::write_file(dir / "in", row.text);
    // The capture only keeps warnings about the deliberately bad entries out of the test output;
    // its text is dropped.
    testing::internal::CaptureStdout();
    const auto entries = ReadComments({dir / "in"}, "autodetect");
    testing::internal::GetCapturedStdout();
    std::vector<std::string> got;
    for (const auto& c : entries) {
      std::ostringstream line;
      // The kind prints as its number: 0 for scrolling, 1 for top, 2 for bottom.
      line << c.time << "|" << c.send_time << "|" << c.index << "|" << c.text << "|" << static_cast<int>(c.kind) << "|"
           << c.colour << "|" << c.size;
      got.push_back(line.str());
    }
    // The key is just a label here, because the format was detected from the content.
    EXPECT_EQ(got, row.expected) << row.key;
  }
}

TEST_F(Danmaku2AssTest, BrokenCommentsAreSkippedWithAWarning) {
  testing::internal::CaptureStdout();
  // Of these pieces only "ok" may survive. The \x01 at the end is not a legal XML character, and
  // it must not cost the valid comment before it.
  const auto out = events(site_xml({"<d>no values</d>", R"(<d p="1,1,25,0">four values</d>)", d(1, 8, "code"),
                                    d(1, 3, "mode three"), R"(<d p="x,1,25,0,1">not a time</d>)",
                                    R"(<d p="1,1,25,0,1"></d>)", d(2, 1, "ok"), "\x01"}),
                          1920, 1080);
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find("}ok"), std::string::npos);
  for (const char* text : {"no values", "four values", "mode three", "not a time"}) {
    // The warning quotes the element itself, not just its text.
    EXPECT_NE(log.find(std::string("Invalid comment: ") + "<d"), std::string::npos);
    EXPECT_NE(log.find(text), std::string::npos) << text << log;
  }
  EXPECT_EQ(log.find("code"), std::string::npos) << log;  // mode 8 is dropped without a word
}

TEST_F(Danmaku2AssTest, OutputFileFiltersAndRefusals) {
  // The plain option drops the second comment by matching "spoil" inside a word, and the filter
  // file drops the third.
  test::write_file(dir / "in.xml", site_xml({d(1, 1, "keep me"), d(2, 1, "spoiler alert"), d(3, 1, "ad: buy")}));
  // Lines are trimmed and blank ones skipped. An empty pattern would match any text and remove
  // "keep me" as well.
  test::write_file(dir / "filters.txt", "  ^ad:  \n\n");
  std::vector<std::pair<std::size_t, std::size_t>> progress;
  Danmaku2ASSOptions options;
  options.comment_filter = "spoil";
  options.comment_filters_file = dir / "filters.txt";
  options.font_face = "Simsun";
  options.text_opacity = 0.8;
  // The total counts comments before filtering, which is why it is 3 although one line is written.
  options.progress_callback = [&](std::size_t done, std::size_t total) { progress.emplace_back(done, total); };
  Danmaku2ASS({dir / "in.xml"}, "autodetect", dir / "out.ass", 1440, 1080, options);

  const std::string ass = test::read_file(dir / "out.ass");
  ASSERT_TRUE(ass.starts_with("\xEF\xBB\xBF[Script Info]\r\n; Script generated by Danmaku2ASS\r\n")) << ass;
  EXPECT_EQ(ass.find("\n", 0) - 1, ass.find("\r\n", 0));
  static const utils::Regex lone_lf("[^\\r]\\n");
  // With a path as the target the text starts with a byte order mark and uses \r\n, so no \n may
  // follow another character.
  EXPECT_FALSE(lone_lf.contains(ass));
  static const utils::Regex style("Danmaku2ASS_[0-9a-f]{4}");
  const std::string text = style.replace(ass, "S");
  // An opacity of 0.8 leaves 0.2 * 255 = 51 of transparency, the 33 in the style colours. The
  // seven characters of "keep me" at size 25 end the scroll at -175.
  const std::string tail =
      "ScriptType: v4.00+\r\nPlayResX: 1440\r\nPlayResY: 1080\r\nAspect Ratio: 1440:1080\r\nCollisions: Normal\r\n"
      "WrapStyle: 2\r\nScaledBorderAndShadow: yes\r\nYCbCr Matrix: TV.601\r\n[V4+ Styles]\r\n"
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
      "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
      "MarginR, MarginV, Encoding\r\n"
      "Style: S, Simsun, 25, &H33FFFFFF, &H33FFFFFF, &H33000000, &H33000000, 0, 0, 0, 0, 100, 100, 0.00, 0.00, 1, 1, "
      "0, 7, 0, 0, 0, 0\r\n[Events]\r\n"
      "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\r\n"
      "Dialogue: 2,0:00:01.00,0:00:06.00,S,,0000,0000,0000,,{\\move(1440, 0, -175, 0)}keep me\r\n";
  EXPECT_TRUE(text.ends_with(tail)) << text;
  EXPECT_EQ(progress, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 3}, {3, 3}}));

  // Runs a conversion that should fail and returns the error text. The target is removed first, so
  // finding it afterwards means the output was opened before the input and options had been
  // checked. A run that succeeds returns "(converted)", which matches none of the expected
  // messages.
  auto refusal = [&](const std::vector<CommentInput>& inputs, std::string_view format, Danmaku2ASSOptions o) {
    std::filesystem::remove(dir / "refused.ass");
    try {
      Danmaku2ASS(inputs, format, dir / "refused.ass", 100, 100, o);
    } catch (const std::exception& e) {
      EXPECT_FALSE(std::filesystem::exists(dir / "refused.ass")) << e.what();
      return std::string(e.what());
    }
    return std::string("(converted)");
  };
  EXPECT_EQ(refusal({dir / "in.xml"}, "Bilibili", options_with([](auto& o) { o.comment_filter = "(unclosed"; })),
            "Invalid regular expression: (unclosed");
  EXPECT_EQ(refusal({dir / "in.xml"}, "Youku", {}), "Unknown comment file format: Youku");
  test::write_file(dir / "plain.txt", "hello");
  EXPECT_EQ(refusal({dir / "plain.txt"}, "autodetect", {}),
            "Failed to detect comment file format: " + (dir / "plain.txt").string());
}

}  // namespace
}  // namespace mirawen::vidkit
