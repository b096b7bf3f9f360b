// The numeric question every console settings screen asks: how typed text converts, and the
// shown forms of values.

#include "cli/settings_question.hpp"

#include "support/scripted_console.hpp"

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

// A question reads the answer through the settings' one check: a whole number in any form JSON and
// the page write is whole, so out of its range it is refused (or, where the screen fits, fitted) as
// out of range; a fraction is no whole number.
TEST(SettingsQuestion, AnAnswerIsReadAsTheSettingsCheckReadsIt) {
  struct Row {
    const char* typed;
    bool fit;
    Json value;  // null: kept
    const char* said;
  };
  const std::string field = "最大精力值（interaction.max_energy）";
  const Row rows[] = {
      {"1e5", false, nullptr, "超出允许范围 1–1000：1e5，已保持原样"},
      {"100000", false, nullptr, "超出允许范围 1–1000：100000，已保持原样"},
      {"100000.0", false, nullptr, "超出允许范围 1–1000：100000.0，已保持原样"},
      {"1e5", true, 1000, "已调整为 1000（允许范围 1–1000）"},
      {"1E2", false, 100, ""},
      {"1.5", false, nullptr, "必须是整数（允许范围 1–1000），已保持原样"},
      {"1e-1", false, nullptr, "必须是整数（允许范围 1–1000），已保持原样"},
      {"abc", false, nullptr, "必须是整数（允许范围 1–1000），已保持原样"},
      {"", false, nullptr, "不能为空（允许范围 1–1000），已保持原样"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.typed) + (row.fit ? " fitted" : ""));
    cli::NumberQuestion q = cli::setting_question("interaction", "max_energy");
    q.prompt = "最大精力值: ";
    q.clamp = row.fit;
    q.enter_keeps = false;
    ScriptedConsole console({row.typed});
    const std::optional<Json> value = cli::ask_number(q);
    EXPECT_EQ(value.value_or(nullptr), row.value);
    if (value) EXPECT_TRUE(value->is_number_integer());
    const std::vector<std::string> lines = console.lines();
    const std::string said = *row.said ? "[WARN] " + field + row.said : "";
    EXPECT_EQ(lines.size() > 1 ? lines.back() : "", said) << console.output();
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
