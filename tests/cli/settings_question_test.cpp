// The numeric question every console settings screen asks: how typed text converts, and the
// shown forms of values.

#include "cli/settings_question.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mirawen::test {
namespace {

TEST(SettingsQuestion, TypedNumbersConvertAsTheUserMeansThem) {
  struct Row {
    const char* text;
    std::optional<long long> whole;
    std::optional<double> decimal;
  };
  const Row rows[] = {
      {"8", 8, 8.0},         {" +5 ", 5, 5.0},         {"-3", -3, -3.0},           {"2.5", std::nullopt, 2.5},
      {"1e2", std::nullopt, 100.0}, {".5", std::nullopt, 0.5}, {"", std::nullopt, std::nullopt},
      {"+-5", std::nullopt, std::nullopt}, {"abc", std::nullopt, std::nullopt}, {"5x", std::nullopt, std::nullopt},
      {"nan", std::nullopt, std::nullopt}, {"inf", std::nullopt, std::nullopt}, {"0x10", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(cli::parse_whole(row.text), row.whole);
    EXPECT_EQ(cli::parse_decimal(row.text), row.decimal);
  }
}

TEST(SettingsQuestion, ValuesShowInTheirShortestForm) {
  EXPECT_EQ(cli::shown(Json(8.0)), "8.0");
  EXPECT_EQ(cli::shown(Json(0.255)), "0.255");
  EXPECT_EQ(cli::shown(Json(12)), "12");
  EXPECT_EQ(cli::shown(Json("smart")), "smart");
  EXPECT_EQ(cli::percent_text(Json(0.29)), "29.0");
  EXPECT_EQ(cli::percent_text(Json(0.15)), "15.0");
  EXPECT_EQ(cli::percent_text(Json(0.255)), "25.5");
  EXPECT_EQ(cli::pair_text(Json(1), Json(5)), "1-5");
  EXPECT_EQ(cli::without_quotes("\"D:/videos\""), "D:/videos");
}

}  // namespace
}  // namespace mirawen::test
