/*
 * Feeds complete SRT texts to srt2ass_from_string and compares the whole ASS output, header
 * included, with the expected text. Both tests share one header constant, so changing a single
 * style value in the converter breaks each comparison until the constant follows.
 */
#include "vidkit/utils/srt2ass.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirawen::vidkit {
namespace {

// Ends with a newline after the Format line, so Dialogue lines can be appended directly.
const std::string kHeader =
    "[Script Info]\n; This is an Advanced Sub Station Alpha v4+ script.\nTitle: Default Aegisub file\n"
    "ScriptType: v4.00+\nWrapStyle: 0\nScaledBorderAndShadow: yes\nYCbCr Matrix: TV.709\nPlayResX: 1920\n"
    "PlayResY: 1080\n[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, "
    "MarginV, Encoding\n"
    "Style: Default,Verdana,60,&H00FFFFFF,&H000000FF,&H00282828,&H00000000,-1,0,0,0,100.2,100,0,0,1,3.75,0,2,0,0,79,1\n"
    "Style: BottomRight,Arial,30,&H00FFFFFF,&H000000FF,&H00282828,&H00000000,0,0,0,0,100,100,0,0,1,2,2,3,10,10,10,1\n"
    "Style: TopLeft,Arial,30,&H00FFFFFF,&H000000FF,&H00282828,&H00000000,0,0,0,0,100,100,0,0,1,2,2,7,10,10,10,1\n"
    "Style: TopRight,Arial,30,&H00FFFFFF,&H000000FF,&H00282828,&H00000000,0,0,0,0,100,100,0,0,1,2,2,9,10,10,10,1\n"
    "[Events]\nFormat: Layer, Start, End, Style, Actor, MarginL, MarginR, MarginV, Effect, Text\n";

TEST(Srt2AssTest, CuesBecomeDialogueLines) {
  struct Row {
    const char* name;
    std::string srt;
    std::string events;
  } rows[] = {
      {"two lines", "1\n00:00:01,23 --> 00:00:04,55\nHello\nWorld\n",
       "Dialogue: 0,00:00:01.23,00:00:04.55,Default,,0,0,0,,Hello\\NWorld\n"},
      {"milliseconds kept", "1\r\n00:00:01,234 --> 00:00:02,500\r\n\r\nHi\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\nThere\r\n",
       "Dialogue: 0,00:00:01.234,00:00:02.500,Default,,0,0,0,,Hi\n"
       "Dialogue: 0,00:00:03.000,00:00:04.000,Default,,0,0,0,,There\n"},
      {"a number that is text", "7\n00:00:01,00 --> 00:00:02,00\n42\nis the answer\n",
       "Dialogue: 0,00:00:01.00,00:00:02.00,Default,,0,0,0,,42\\Nis the answer\n"},
      {"negative times", "1\n-00:00:01,00 --> 00:00:02,00\nx\n", "Dialogue: 0,00:00:01.00,00:00:02.00,Default,,0,0,0,,x\n"},
      {"tags", "1\n00:00:01,00 --> 00:00:02,00\n<b>x</b> <i>y</i> <u>z</u>\n<font color=\"#FF8000\">o</font> <font color=#00ff11>g</font>\n",
       "Dialogue: 0,00:00:01.00,00:00:02.00,Default,,0,0,0,,{\\b1}x{\\b0} {\\i1}y{\\i0} {\\u1}z{\\u0}"
       "\\N{\\c&H0080FF&}o {\\c&H11ff00&}g\n"},
  };
  for (const auto& row : rows) EXPECT_EQ(srt2ass_from_string(row.srt), kHeader + row.events) << row.name;
}

TEST(Srt2AssTest, ByteOrderMarkMovesToTheFront) {
  // The literals are split after \xBF because a hex escape swallows any hex digits that follow,
  // and both 1 and B are hex digits.
  const std::string srt = "\xEF\xBB\xBF" "1\n00:00:01,00 --> 00:00:02,00\nA\xEF\xBB\xBF" "B\n";
  // Two marks go in, one leading and one inside the cue; one comes out, ahead of the header.
  EXPECT_EQ(srt2ass_from_string(srt),
            "\xEF\xBB\xBF" + kHeader + "Dialogue: 0,00:00:01.00,00:00:02.00,Default,,0,0,0,,AB\n");
  // Without cues the result is the bare header, and no mark is added.
  EXPECT_EQ(srt2ass_from_string(""), kHeader);
}

}  // namespace
}  // namespace mirawen::vidkit
