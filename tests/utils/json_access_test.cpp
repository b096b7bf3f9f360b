/*
 * Checks the helpers that look into JSON whose members may be missing or of the wrong kind. After
 * the first test, which compares the stored members themselves, the tests walk tables that pair a
 * value with the result expected from each helper. What cannot be read comes back as null, an
 * empty or fallback text, or an empty optional rather than as an exception, and a throw would fail
 * the test. The tests share only the constant below and can run in any order.
 */
#include "utils/json_access.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace mirawen::utils {
namespace {

// The byte 0xFF can stand nowhere in valid UTF-8, so a plain dump() of this text throws.
const std::string kBadUtf8 = "a\xff";

TEST(JsonAccess, MemberIsTheStoredValueOrNullForAMissingOneOrANonObject) {
  const Json doc = {{"name", "x"}, {"empty", nullptr}, {"list", {1, 2}}};
  // Comparing addresses proves that a reference into the document comes back. Indexing a const
  // document is defined only for keys it has, so this comparison uses an existing one.
  EXPECT_EQ(&member(doc, "name"), &doc["name"]) << "the member itself, not a copy";
  EXPECT_EQ(&member(doc, std::string("list")), &doc["list"]);
  // The array holds an object that does have "name", and the string equals the key: neither may
  // count as having the member.
  const Json not_objects[] = {Json(), Json::array({Json{{"name", "x"}}}), "name", 3};
  for (const Json& v : {doc, not_objects[0], not_objects[1], not_objects[2], not_objects[3]}) {
    EXPECT_TRUE(member(v, "missing").is_null()) << v.dump();
  }
  for (const Json& v : not_objects) EXPECT_TRUE(member(v, "name").is_null()) << v.dump();
  // A stored null and a missing member look the same to the caller.
  EXPECT_TRUE(member(doc, "empty").is_null());
}

TEST(JsonAccess, TextOfWritesEveryKindAndStringOfOnlyKeepsStrings) {
  const struct {
    Json value;
    std::string text;
    std::string string;
  } rows[] = {
      {"plain", "plain", "plain"},
      {kBadUtf8, kBadUtf8, kBadUtf8},  // a string is passed on as it is
      {"", "", ""},
      {Json(), "", ""},
      {42, "42", ""},
      {-7, "-7", ""},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615", ""},
      {1.5, "1.5", ""},
      {true, "true", ""},
      {Json::array({1, "a", nullptr}), R"([1,"a",null])", ""},
      {Json{{"k", "v"}, {"n", {1}}}, R"({"k":"v","n":[1]})", ""},
      {Json::array({kBadUtf8}), "[\"a\xEF\xBF\xBD\"]", ""},  // replaced inside a container, never thrown
  };
  for (const auto& row : rows) {
    // The replace handler matters when a row fails: the default strict dump() would throw on the
    // rows with the bad byte and hide the mismatch.
    EXPECT_EQ(text_of(row.value), row.text) << row.value.dump(-1, ' ', false, Json::error_handler_t::replace);
    EXPECT_EQ(string_of(row.value), row.string) << row.value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

TEST(JsonAccess, MemberTextsFallBackOnlyWhenTheMemberIsMissingOrNull) {
  const Json doc = {{"title", "标题"}, {"count", 3}, {"none", nullptr}, {"blank", ""}, {"flag", false}};
  const struct {
    Json obj;
    const char* key;
    std::string text;          // text_member with "?" as the fallback
    std::string default_text;  // text_member without one
    std::string string;        // string_member
  } rows[] = {
      {doc, "title", "标题", "标题", "标题"},
      {doc, "count", "3", "3", ""},
      {doc, "flag", "false", "false", ""},
      {doc, "blank", "", "", ""},
      {doc, "none", "?", "", ""},
      {doc, "missing", "?", "", ""},
      {Json::array({doc}), "title", "?", "", ""},
      {"title", "title", "?", "", ""},
  };
  for (const auto& row : rows) {
    // Only this call tells a blank member from an absent one: "blank" stays "" while "none" and
    // "missing" give "?". Without the fallback all three give "".
    EXPECT_EQ(text_member(row.obj, row.key, "?"), row.text) << row.obj.dump() << " " << row.key;
    EXPECT_EQ(text_member(row.obj, row.key), row.default_text) << row.obj.dump() << " " << row.key;
    EXPECT_EQ(string_member(row.obj, row.key), row.string) << row.obj.dump() << " " << row.key;
  }
}

TEST(JsonAccess, NumberOfReadsNumbersAndTextsThatAreWhollyAFiniteNumber) {
  // White space around the number is dropped, the ideographic space U+3000 included, but the rest
  // must be one number: "12abc" and "1 2" fail. "1e999" is too large for a double and gives
  // nothing rather than infinity.
  const struct {
    Json value;
    std::optional<double> expected;
  } rows[] = {
      {3, 3.0},           {-2.5, -2.5},          {" 2.5 ", 2.5},        {"\u3000" "7\t", 7.0},
      {"1e3", 1000.0},    {"-0.5", -0.5},         {"", std::nullopt},    {"   ", std::nullopt},
      {"12abc", std::nullopt}, {"1 2", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt},
      {"1e999", std::nullopt}, {true, std::nullopt},  {Json(), std::nullopt}, {Json::array({1}), std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(number_of(row.value), row.expected) << row.value.dump();
}

TEST(JsonAccess, WholeOfReadsTheSitesIdsWrittenAsNumbersOrAsTexts) {
  // A float counts when it is whole, so 1.7e9 is read and 2.5 is not. The text 9223372036854775807
  // is the largest int64; going through a double would round it up by one, out of range. One more,
  // or 1e300, gives nothing.
  const struct {
    Json value;
    std::optional<std::int64_t> expected;
  } rows[] = {
      {42, 42},           {-7, -7},                {1.7e9, 1700000000},   {" 12 ", 12},
      {"-3", -3},         {"9223372036854775807", INT64_MAX},             {2.5, std::nullopt},
      {"2.5", std::nullopt}, {"12abc", std::nullopt}, {"", std::nullopt}, {"9223372036854775808", std::nullopt},
      {1e300, std::nullopt}, {true, std::nullopt},   {Json(), std::nullopt}, {Json::object(), std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(whole_of(row.value), row.expected) << row.value.dump();
}

TEST(JsonAccess, ScoreOfTakesANumberOrNumericTextWithinZeroToTen) {
  // Both ends of the range belong to it: "1e1" is 10 and kept, "10.01" is refused. A full-width ８
  // reads as 8, but spellings JSON does not allow for a number, such as "+8", ".5" and "8.", are
  // refused, as is a number with anything after it, such as "8/10".
  const struct {
    Json value;
    std::optional<double> expected;
  } rows[] = {
      {8, 8.0},                    {7.5, 7.5},                  {0, 0.0},                    {10, 10.0},
      {"8", 8.0},                  {" 8.5 ", 8.5},              {"\u3000" "7\n", 7.0},       {"８", 8.0},
      {"1e1", 10.0},               {"-0", 0.0},                 {-0.0, 0.0},                 {"", std::nullopt},
      {Json(), std::nullopt},      {false, std::nullopt},       {true, std::nullopt},        {"true", std::nullopt},
      {Json::object(), std::nullopt}, {Json::array({8}), std::nullopt}, {11, std::nullopt}, {-1, std::nullopt},
      {"11", std::nullopt},        {"10.01", std::nullopt},     {"8/10", std::nullopt},      {"8分", std::nullopt},
      {"+8", std::nullopt},        {"0x8", std::nullopt},       {".5", std::nullopt},        {"8.", std::nullopt},
      {"NaN", std::nullopt},       {"inf", std::nullopt},       {"1e400", std::nullopt},     {1e308, std::nullopt},
  };
  for (const auto& row : rows) {
    const std::optional<double> score = score_of(row.value);
    // Equality cannot see the sign of a zero, since -0.0 == 0.0, so the "-0" and -0.0 rows need
    // the sign check below as well.
    EXPECT_EQ(score, row.expected) << row.value.dump();
    // Zero reads as 0, never as -0 (which would print as "-0.0").
    if (score) EXPECT_FALSE(std::signbit(*score)) << row.value.dump();
  }
  // The earlier 7.5 wins over the later 10, though its digits are full-width. The words around it
  // make `alone` false.
  const auto in_text = first_number_in("大约７.５分，满分10");
  ASSERT_TRUE(in_text);
  EXPECT_EQ(in_text->value, 7.5);
  EXPECT_FALSE(in_text->alone);
  EXPECT_FALSE(first_number_in("很高"));
}

}  // namespace
}  // namespace mirawen::utils
