/*
 * Checks how Regex searches, replaces, splits and reports groups, with most weight on the edges:
 * CJK text, empty matches, invalid bytes and patterns that do not compile.
 */
#include "utils/regex.hpp"

#include <gtest/gtest.h>

namespace mirawen::utils {
namespace {

TEST(Regex, MatchSearchFullMatch) {
  Regex re(R"((BV)([0-9A-Za-z]{10}))");
  auto m = re.search("see BV17x411w7KC now");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(), "BV17x411w7KC");
  EXPECT_EQ(m->str(2), "17x411w7KC");
  EXPECT_EQ(m->start(), 4u);
  EXPECT_FALSE(re.match("see BV17x411w7KC"));
  EXPECT_TRUE(re.full_match("BV17x411w7KC"));
  EXPECT_FALSE(re.full_match("BV17x411w7KCx"));
}

TEST(Regex, UnicodeClassesAndCaseless) {
  EXPECT_TRUE(Regex(R"(^\w+$)").search("知识库"));   // UCP: \w covers CJK
  EXPECT_TRUE(Regex("sessdata", Regex::kIgnoreCase).search("SESSDATA=1"));
  Regex named(R"((?<min>\d+):(?<sec>\d\d))");
  auto m = named.search("at 125:07");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str("min"), "125");
  // The pattern has two groups, so asking for a fifth answers false rather than throwing.
  EXPECT_FALSE(m->has(5));
}

TEST(Regex, ReplaceFindAllSplit) {
  Regex digits(R"(\d+)");
  EXPECT_EQ(digits.replace("a1b22c", [](const Regex::Match& m) { return "<" + std::string(m.str()) + ">"; }),
            "a<1>b<22>c");
  EXPECT_EQ(digits.replace("a1b22c", "#", 1), "a#b22c");
  EXPECT_EQ(digits.find_all("1 2 3").size(), 3u);
  EXPECT_EQ(Regex(R"(\s*,\s*)").split("a , b,c"), (std::vector<std::string>{"a", "b", "c"}));
  // Two characters of three bytes each give empty matches at bytes 0, 3 and 6; stepping by single
  // bytes would give seven.
  EXPECT_EQ(Regex("x*").find_all("知识").size(), 3u);  // empty matches advance by whole characters
}

TEST(Regex, EmptyMatchesBehaveAsInPython) {
  auto texts = [](const std::vector<Regex::Match>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.emplace_back(m.str());
    return out;
  };
  using V = std::vector<std::string>;
  // After an empty match the same position is tried again for a non-empty one: "" then "a" at 0,
  // "" then "b" at 1, and "" at the end.
  EXPECT_EQ(texts(Regex(".*?").find_all("ab")), (V{"", "a", "", "b", ""}));
  EXPECT_EQ(texts(Regex("|a").find_all("ba")), (V{"", "", "a", ""}));
  EXPECT_EQ(texts(Regex("x*").find_all("知x识")), (V{"", "x", "", ""}));
  EXPECT_EQ(Regex("x*").replace("abxd", "-"), "-a-b--d-");
  EXPECT_EQ(Regex(".*?").replace("ab", "-"), "-----");
  // The space is one separator, and the empty matches before "a", between "a" and "b", before "c"
  // and at the end are the others: five cuts, six pieces.
  EXPECT_EQ(Regex(R"(\s*)").split("ab c"), (V{"", "a", "b", "", "c", ""}));
  EXPECT_EQ(Regex("x*").find_all("\xff\xfe").size(), 3u);  // invalid bytes are stepped over, not stuck on
}

TEST(Regex, BadPatternThrowsAndEscapeIsLiteral) {
  EXPECT_THROW(Regex("(unclosed"), std::invalid_argument);
  // Left unescaped, this text would be a pattern that matches "axbbc" and not itself.
  Regex lit(regex_escape("a.b*(c)"));
  EXPECT_TRUE(lit.full_match("a.b*(c)"));
  EXPECT_FALSE(lit.full_match("axbb(c)"));
}

}  // namespace
}  // namespace mirawen::utils
