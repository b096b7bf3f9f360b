// The story-expression evaluator, the conditions and actions built on it, and a fuzz run that
// feeds it random texts.

#include "vidkit/interactive_video.hpp"
#include "vidkit/story_expression.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace mirawen::vidkit::interactive_video {
namespace {

// The initialiser chooses the kind of the expected value: std::int64_t{2}, 2.0 and true are three
// different results, so whole numbers are written with their type.
struct ValueRow {
  const char* text;
  StoryValue expected;
};

// A remainder takes the divisor's sign: -7 % 3 is 2 because -7 = 3 * -3 + 2, and 7 % -3 is -2. One
// fractional operand makes the result fractional, so 2 + 3 * 4 - 10 / 5 gives 12.0 and not 12.
// Comparisons chain pairwise, which makes 1 < 3 < 2 false, since 3 < 2 fails. The operators and/or
// hand back the operand that decided, not a truth value: 0 or 5 gives 5.
TEST(StoryExpression, EvaluatesTheLanguage) {
  const std::vector<ValueRow> rows = {
      {"7/2", 3.5},
      {"4/2", 2.0},  // "/" always gives a fraction
      {"-7 % 3", std::int64_t{2}},
      {"7 % -3", std::int64_t{-2}},
      {"-7.5 % 2", 0.5},
      {"7 % 7", std::int64_t{0}},
      {"2 + 3 * 4 - 10 / 5", 12.0},
      {"(2 + 3) * 4", std::int64_t{20}},
      {"2 * -3", std::int64_t{-6}},
      {"- -2 - +2", std::int64_t{0}},
      {"10 - 2 - 3", std::int64_t{5}},  // left to right
      {"True + True", std::int64_t{2}},
      {"-True", std::int64_t{-1}},
      {"1.5e3 + 25E-1", 1502.5},
      {"1 == 1.0", true},
      {"1 < 2 <= 2", true},
      {"1 < 3 < 2", false},
      {"3 > 2 > 1 == 1", true},
      {"not 1 == 2", true},  // not binds looser than comparisons
      {"not not 5", true},
      {"0 or 5", std::int64_t{5}},
      {"3 and 0", std::int64_t{0}},
      {"0 and 1/0", std::int64_t{0}},  // the right side is not evaluated
      {"1 or 1/0", std::int64_t{1}},
      {"1 > 2 > 1/0", false},          // a failed chain stops
      {"False or True and False", false},
      {"  ( ( 1 ) )  ", std::int64_t{1}},
      {"9223372036854775807", std::int64_t{INT64_MAX}},
      {"0 - 9223372036854775807 - 1", std::int64_t{INT64_MIN}},
      {"(0 - 9223372036854775807 - 1) % 1", std::int64_t{0}},
      {"9223372036854775807 / 1", 9223372036854775807.0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const StoryValue got = evaluate_story_expression(row.text);
    // Equality below already covers the kind; the separate index check makes a failure tell a
    // wrong kind from a wrong number.
    EXPECT_EQ(got.index(), row.expected.index()) << story_value_text(got);
    EXPECT_EQ(got, row.expected) << story_value_text(got);
  }
}

TEST(StoryExpression, AFractionalRemainderTakesTheDivisorsSignAlsoWhenItIsZero) {
  const std::pair<const char*, const char*> rows[] = {
      {"7.5 % 2", "1.5"},     {"-7.5 % 2", "0.5"},    {"7.5 % -2", "-0.5"},  {"-7.5 % -2", "-1.5"},
      {"1 % -2.5", "-1.5"},   {"-1 % 2.5", "1.5"},    {"5.0 % -2.5", "-0.0"}, {"-5.0 % 2.5", "0.0"},
      {"0 % -2.5", "-0.0"},   {"-0.0 % 5", "0.0"},
  };
  for (const auto& [text, expected] : rows) {
    const StoryValue got = evaluate_story_expression(text);
    // Holds for mixed operands too: in 1 % -2.5 the whole number is drawn into a fractional
    // result.
    EXPECT_TRUE(std::holds_alternative<double>(got)) << text;
    EXPECT_EQ(story_value_text(got), expected) << text;
  }
}

TEST(StoryExpression, RejectsEverythingElse) {
  // The nesting limit is tested from both sides: 64 levels evaluate and 65 are refused. Brackets,
  // minus signs and not each get a case with 65, as each of them can nest on its own.
  const std::string deep_ok = std::string(64, '(') + "1" + std::string(64, ')');
  const std::string too_deep = std::string(65, '(') + "1" + std::string(65, ')');
  // One byte over the limit. The text would otherwise evaluate to 1, so its length is the sole
  // reason to refuse it.
  const std::string too_long = "1" + std::string(kMaxStoryExpressionBytes, ' ');
  std::string nots;
  for (int i = 0; i < 65; ++i) nots += "not ";
  EXPECT_EQ(evaluate_story_expression(deep_ok), StoryValue(std::int64_t{1}));
  EXPECT_EQ(evaluate_story_expression(std::string(64, '-') + "1"), StoryValue(std::int64_t{1}));

  // Because not binds looser than comparisons and sums, it cannot stand as their right operand,
  // hence 1 == not 1 is refused. The smallest 64-bit value has no positive counterpart, so
  // negating it, dividing it by -1 and taking its remainder by -1 are refused as well.
  const std::vector<std::string> rejected = {
      "", "   ", "a", "x + 1", "__import__('os').system('id')", "open", "1 // 2", "2 ** 3", "(1", "1)", "()",
      "1 +", "* 2", "1 2", "1 = 1", "1 === 1", "!1", "1 <> 2", "1 < < 2", "$a", "1; 2", "1,2", "[1]", "'1'",
      "1 + not 1", "1 == not 1", "1e", "0x10", "１", "\n1",
      // arithmetic the evaluator refuses
      "1/0", "1/0.0", "5 % 0", "1.5 % 0", "5 % False",
      // whole numbers outside 64 bits
      "9223372036854775808", "9223372036854775807 + 1", "0 - 9223372036854775807 - 2", "9223372036854775807 * 2",
      "-(0 - 9223372036854775807 - 1)", "(0 - 9223372036854775807 - 1) / -1", "(0 - 9223372036854775807 - 1) % -1",
      // caps
      too_deep, std::string(65, '-') + "1", nots + "1", too_long};
  for (const auto& text : rejected) {
    SCOPED_TRACE(text);
    // Another exception type fails the test too, so callers can rely on catching this one.
    EXPECT_THROW(evaluate_story_expression(text), StoryExpressionException);
  }
}

// A double is written with as many digits as it takes to read back the same value, and keeps ".0"
// when it is whole, so its text stays distinct from an integer's. Exponents appear for 1e16 and
// for 1e-05, while 0.0001 is still written out.
TEST(StoryExpression, ValueTexts) {
  const std::vector<std::pair<StoryValue, std::string>> rows = {
      {std::int64_t{-3}, "-3"}, {2.5, "2.5"},       {2.0, "2.0"},       {1e-05, "1e-05"},
      {0.0001, "0.0001"},      {1e16, "1e+16"},     {1.5e16, "1.5e+16"}, {123456789012345.0, "123456789012345.0"},
      {0.1 + 0.2, "0.30000000000000004"},           {-0.0, "-0.0"},     {1e300 * 10, "1e+301"},
      {true, "True"},          {false, "False"},
  };
  for (const auto& [value, text] : rows) EXPECT_EQ(story_value_text(value), text);
}

// One variable is shown and the other is random, so the action test can see that both flags
// survive a command.
std::vector<InteractiveVariable> ab(StoryValue a, StoryValue b) {
  return {InteractiveVariable("甲", "$a", a, true), InteractiveVariable("乙", "$b", b, false, true)};
}

// Statements run from left to right on the current values: with $a at 1, $a=$a+1;$b=$a*2 first
// makes $a 2 and then $b 4. An assignment to an id that no variable has, as in $c=7, changes
// nothing. Running a command does not redraw the random $b, which stays 2 in that row.
TEST(StoryConditionsAndActions, FollowTheSiteNotation) {
  struct Row {
    const char* action;
    StoryValue a, b;          // before
    StoryValue want_a, want_b;
  };
  const std::vector<Row> rows = {
      {"$a=$a+1;$b=$a*2", std::int64_t{1}, std::int64_t{0}, std::int64_t{2}, std::int64_t{4}},
      {"$a=$a/2", std::int64_t{5}, std::int64_t{0}, 2.5, std::int64_t{0}},
      {"$a = $a + 1", std::int64_t{1}, std::int64_t{0}, std::int64_t{2}, std::int64_t{0}},
      {"$a=1; $b=2", std::int64_t{0}, std::int64_t{0}, std::int64_t{1}, std::int64_t{0}},  // " $b" names nothing
      {"$c=7", std::int64_t{1}, std::int64_t{2}, std::int64_t{1}, std::int64_t{2}},
      {"$b=$a>3", std::int64_t{5}, std::int64_t{0}, std::int64_t{5}, true},
      {"$a=$b/2;$b=$a*2", std::int64_t{0}, std::int64_t{5}, 2.5, 5.0},  // 2.5 goes back in as text
      {"", std::int64_t{1}, std::int64_t{2}, std::int64_t{1}, std::int64_t{2}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.action);
    InteractiveJumpingCommand command(ab(row.a, row.b), row.action);
    const auto vars = command.run_command();
    ASSERT_EQ(vars.size(), 2u);
    EXPECT_EQ(vars[0].get_value(), row.want_a);
    EXPECT_EQ(vars[1].get_value(), row.want_b);
    EXPECT_EQ(vars[0].get_name(), "甲");
    EXPECT_TRUE(vars[0].is_show());
    EXPECT_TRUE(vars[1].is_random());
  }
  // A trailing semicolon leaves an empty statement, which is refused although a wholly empty
  // action is accepted.
  for (const char* bad : {"$a=1;", "$a", "$a=__import__('os')", "$a=$a**2"}) {
    SCOPED_TRACE(bad);
    InteractiveJumpingCommand command(ab(std::int64_t{1}, std::int64_t{0}), bad);
    EXPECT_THROW(command.run_command(), StoryExpressionException);
  }

  // With $a at 5 and $b at 0. The ! covers the whole comparison after it: !$a==1 means not (5 ==
  // 1) and holds, whereas negating 5 first would compare False with 1 and fail. An empty condition
  // holds.
  const std::vector<std::pair<const char*, bool>> conditions = {
      {"", true},          {"True", true},          {"$a>=3&&$a!=4", true}, {"$a!==5", false},
      {"!($a==5)", false}, {"!$a==1", true},        {"$a===5", true},       {"$a<3||$b==0", true},
      {"true&&!false", true}, {"$a>3&&$b>0", false},
  };
  for (const auto& [text, holds] : conditions) {
    SCOPED_TRACE(text);
    EXPECT_EQ(InteractiveJumpingCondition(ab(std::int64_t{5}, std::int64_t{0}), text).get_result(), holds);
  }
  // An id that begins a later id spoils it; the leftover identifier is rejected.
  const std::vector<InteractiveVariable> prefixed = {InteractiveVariable("x", "$a", std::int64_t{5}),
                                                     InteractiveVariable("y", "$ab", std::int64_t{1})};
  // Here $a is replaced first, which turns $ab into 5b.
  EXPECT_THROW(InteractiveJumpingCondition(prefixed, "$ab==1").get_result(), StoryExpressionException);
  EXPECT_THROW(InteractiveJumpingCondition({}, "__import__('os').system('x')").get_result(), StoryExpressionException);
}

TEST(StoryVariables, TextFormsAndRandomDraws) {
  InteractiveVariable plain("血量", "$hp", 2.5, true);
  EXPECT_EQ(plain.str(), "血量 2.5");
  // A variable that is not random keeps its value on a refresh.
  plain.refresh_value();
  EXPECT_EQ(plain.get_value(), StoryValue(2.5));
  // Starts outside the range of the draws, so a refresh that did nothing would fail on the first
  // round.
  InteractiveVariable dice("骰子", "$d", std::int64_t{-1}, false, true);
  for (int i = 0; i < 500; ++i) {
    dice.refresh_value();
    // std::get also checks the kind: a draw stored as a double would throw here.
    const auto v = std::get<std::int64_t>(dice.get_value());
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 100);
  }
  // A whole coordinate is printed without a fraction and an absent one as None.
  EXPECT_EQ(InteractiveButton("选项", 3.0, std::nullopt).str(), "选项 (3, None)");
  EXPECT_EQ(InteractiveButton("选项", 1.5, -1.0, InteractiveButtonAlign::TEXT_LEFT).get_align(), 4);
}

// Random texts over the language's own pieces and some foreign ones: every text either evaluates
// or is refused with the evaluator's error.
TEST(StoryExpressionFuzz, EveryTextEvaluatesOrIsRefused) {
  // The pieces include the largest 64-bit number, so random sums and products also reach the
  // overflow checks.
  const std::vector<std::string> pieces = {
      "1", "0", "2.5", "1e3", "9223372036854775807", "-", "+", "*", "/", "%", "(", ")", "==", "!=", "<", "<=",
      ">", ">=", "and", "or", "not", "True", "False", " ", "=", "!", "$a", "a", "**", "//", ".", "e", "\"", "\\",
      "\xe4\xb8\xad", "\x01", ";"};
  // The fixed seed lets a failing text turn up again on the next run.
  std::mt19937 rng(20261214);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const int n = 1 + static_cast<int>(rng() % 24);
    // Without the space neighbours fuse into new tokens: 1 and 0 read as 10, and two = as a
    // comparison.
    for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()] + (rng() % 2 ? " " : "");
    try {
      const StoryValue v = evaluate_story_expression(text);
      // Formats each accepted value as well; an exception of another type from either call ends
      // the test as a failure.
      story_value_text(v);
      ++accepted;
    } catch (const StoryExpressionException&) {
    }
  }
  // Keeps the test from passing with an evaluator that refuses everything.
  EXPECT_GT(accepted, 100);
}

}  // namespace
}  // namespace mirawen::vidkit::interactive_video
