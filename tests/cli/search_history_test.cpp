// The console's search-history view over the records that core::save_search_history writes.

#include "cli/search_history.hpp"
#include "core/globals.hpp"
#include "core/user_data.hpp"
#include "support/scripted_console.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace mirawen::test {
namespace {

namespace fs = std::filesystem;

// Record i is saved with i * 2 results, so the expected rows follow from the count: 35 records
// leave 35 down to 16 as the newest twenty. The first row is 查询35 with 70 results and the
// twentieth is 查询16 with 32. A heading and two equal rules around the rows make 23 lines.
TEST(SearchHistoryView, ShowsTheTwentyNewestOfAllRecordsNewestFirst) {
  std::error_code ec;
  // Records left by an earlier test would change both the empty message and the counts.
  fs::remove(core::SEARCH_HISTORY_FILE(), ec);
  {
    ScriptedConsole console;
    cli::show_search_history();
    EXPECT_EQ(console.lines(), std::vector<std::string>{"[INFO] 暂无搜索记录"});
  }
  for (int i = 1; i <= 35; ++i) core::save_search_history("查询" + std::to_string(i), i * 2);
  ScriptedConsole console;
  cli::show_search_history();
  auto lines = console.lines();
  ASSERT_EQ(lines.size(), 23u) << console.output();
  EXPECT_EQ(lines[0], "📋 搜索历史 (最近35条):");
  EXPECT_EQ(lines[1], lines[22]);
  EXPECT_TRUE(lines[2].starts_with(" 1. [")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with("] 查询35 (70条结果)")) << lines[2];
  // Rules out a raw ISO time such as 2024-01-01T10:00:00.
  EXPECT_EQ(lines[2].find('T'), std::string::npos) << lines[2];
  EXPECT_TRUE(lines[21].starts_with("20. [")) << lines[21];
  EXPECT_TRUE(lines[21].ends_with("] 查询16 (32条结果)")) << lines[21];
}

TEST(SearchHistoryView, ReportsAnEmptyOrUnreadableFile) {
  struct Row {
    const char* content;
    std::string line;
  } rows[] = {
      {"[]", "[INFO] 搜索记录为空"},
      {"[{\"query\": ", "[ERROR] 读取搜索记录失败: "},
  };
  for (const Row& row : rows) {
    write_file(core::SEARCH_HISTORY_FILE(), row.content);
    ScriptedConsole console;
    cli::show_search_history();
    ASSERT_EQ(console.lines().size(), 1u) << row.content;
    // Only the start is compared, so the error row may end in any detail.
    EXPECT_TRUE(console.lines()[0].starts_with(row.line)) << console.output();
  }
  // A record without members still shows.
  write_file(core::SEARCH_HISTORY_FILE(), R"([{}])");
  ScriptedConsole console;
  cli::show_search_history();
  // Row one follows the heading and the rule; time and query come out empty and the count as 0.
  EXPECT_EQ(console.lines().at(2), " 1. []  (0条结果)");
}

}  // namespace
}  // namespace mirawen::test
