/*
 * Checks the UTF-8 text helpers against fixed strings that mix ASCII, Chinese, accented letters
 * and broken bytes. Lengths, cuts and padding are counted in code points, except for one cut that
 * is limited in bytes. Broken input goes both to the validity check and to the repair.
 */
#include "utils/text.hpp"

#include <gtest/gtest.h>

namespace mirawen::utils {
namespace {

TEST(Text, CountsCutsAndPadsByCodePoint) {
  const std::string s = "知识ab库";
  // Five code points in eleven bytes: three characters of three bytes each and two ASCII letters.
  EXPECT_EQ(cp_len(s), 5u);
  EXPECT_EQ(cp_cut(s, 3), "知识a");
  EXPECT_EQ(cp_substr(s, 2, 2), "ab");
  EXPECT_EQ(cp_substr(s, 4), "库");
  EXPECT_EQ(cp_pad_right("INFO", 7), "INFO   ");
  EXPECT_EQ(cp_pad_right("SUBTITLE", 7), "SUBTITLE");
  EXPECT_EQ(cp_pad_left("知", 3, U'·'), "··知");
  // Four bytes hold the first three-byte character and one byte of the second, and that odd byte
  // is left out.
  EXPECT_EQ(utf8_truncate_bytes("知识", 4), "知");  // never splits a character
}

TEST(Text, InvalidBytesAreRepairedNotDropped) {
  const std::string bad = std::string("a\xff") + "b";
  EXPECT_FALSE(is_valid_utf8(bad));
  EXPECT_EQ(cp_len(bad), 3u);
  // The lone 0xff becomes U+FFFD, which takes three bytes, so three bytes grow to five.
  EXPECT_EQ(fix_utf8(bad), "a\xEF\xBF\xBD" "b");
}

TEST(Text, StripAndSplitLikePython) {
  EXPECT_EQ(strip("\u3000 标题\t\n"), "标题");
  EXPECT_EQ(lstrip("  a "), "a ");
  EXPECT_EQ(rstrip("  a \u00a0"), "  a");
  EXPECT_EQ(strip("【标题】", "【】"), "标题");
  EXPECT_EQ(split_ws(" a \u3000b\tc "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  // The limit counts cuts, not pieces: 1 gives two pieces and leaves the second comma in place.
  EXPECT_EQ(split("a,b,c", ",", 1), (std::vector<std::string>{"a", "b,c"}));
  EXPECT_EQ(replace_all("aXbX", "X", "--"), "a--b--");
}

TEST(Text, UnicodeCase) {
  EXPECT_EQ(to_lower("ÄBC Straße"), "äbc straße");
  EXPECT_EQ(casefold("Straße"), "strasse");
  EXPECT_EQ(ascii_lower("Content-TYPE"), "content-type");
}

}  // namespace
}  // namespace mirawen::utils

namespace mirawen::utils {
namespace {

TEST(Text, Utf8CheckAndRightStripJudgeWholeCharacters) {
  struct Row {
    const char* name;
    std::string text;
    bool valid;
  } rows[] = {
      {"ascii", "plain text 123", true},
      {"mixed", "日志 line 中文", true},
      {"lone continuation byte", "a\x80" "b", false},
      {"cut character at the end", "a\xe4\xb8", false},
      {"cut character before ascii", "\xe4\xb8" "a", false},
      {"overlong form", "\xc0\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_valid_utf8(row.text), row.valid) << row.name;
  EXPECT_EQ(rstrip("a b"), "a b");
  EXPECT_EQ(rstrip("中 \t"), "中");
  // U+3000 is three bytes in UTF-8, and they must go together.
  EXPECT_EQ(rstrip("x\u3000"), "x");
  EXPECT_EQ(rstrip("   "), "");
}

}  // namespace
}  // namespace mirawen::utils
