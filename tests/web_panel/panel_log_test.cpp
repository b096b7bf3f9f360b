/*
 * Checks the runtime log of the web panel at two levels: through a PanelLog object, which holds
 * lines in memory and appends them to a file, and through the free functions that cut, clean,
 * stamp and read back such files. Tests that touch the disk work in their own TempDir, so they
 * share no state and can run in any order. The cleaning and stamping tests pass strings straight
 * in and compare the text that comes back. Expected strings are exact, so a change to a message, a
 * prefix or a limit has to be made here as well.
 */
#include "web_panel/panel_log.hpp"

#include "support/temp_dir.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace mirawen::web_panel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Counts with a plain stream rather than the log's own reader, so the result does not depend on
// the code under test. A file that cannot be opened counts as 0, and a last line without a newline
// still counts.
std::size_t count_lines(const fs::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST(PanelLog, MemoryKeepsTheLast400AfterThe501stLineWhileTheFileKeepsAll) {
  TempDir dir;
  // The test does not create Data itself; if the log file could not be opened there, the final
  // count would be 0.
  PanelLog log(dir / "Data" / "web_bot_runtime.log");
  for (int i = 1; i <= 500; ++i) log.log_line("line " + std::to_string(i));
  EXPECT_EQ(log.lines().size(), 500u);
  log.log_line("line 501");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 400u);
  EXPECT_TRUE(lines.front().ends_with("] line 102")) << lines.front();
  EXPECT_TRUE(lines.back().ends_with("] line 501"));
  EXPECT_EQ(count_lines(log.file()), 501u);
}

TEST(PanelLog, LineHasClockAndRedactedSecrets) {
  TempDir dir;
  PanelLog log(dir / "panel.log");
  std::string line = log.log_line("login password=hunter2 ok");
  // The prefix "[HH:MM:SS] " takes 11 characters, with the closing bracket at index 9. Stopping
  // here on a shorter line keeps substr(9, 2) from throwing.
  ASSERT_GE(line.size(), 11u);
  EXPECT_EQ(line[0], '[');
  EXPECT_EQ(line.substr(9, 2), "] ");
  EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  EXPECT_NE(line.find("***"), std::string::npos);
  // The returned line and the stored line must match, so the secret is masked on disk too.
  EXPECT_EQ(test::read_file(log.file()), line + "\n");
}

TEST(PanelLog, ALogFileOverTwoMebibytesIsCutToItsLastMebiCharactersBeforeTheNextLine) {
  TempDir dir;
  fs::path file = dir / "web_monitor_runtime.log";
  // 3 MiB of three-byte characters with an ASCII tail, so a cut by bytes would give another length.
  std::string text;
  const std::string wide = "字";
  while (text.size() < 3u * 1024 * 1024) text += wide;
  // 3 MiB divides evenly by 3, so the loop leaves 1,048,576 wide characters, and the tail brings
  // the total to 1,048,580.
  text += "TAIL";
  test::write_file(file, text);
  _append_runtime_log(file, "next");
  std::string after = test::read_file(file);
  // The old text has no final newline and none is added, so the new line follows TAIL directly.
  ASSERT_TRUE(after.ends_with("TAIL" "next\n"));
  std::string kept = after.substr(0, after.size() - 5);
  EXPECT_EQ(utils::cp_len(kept), RUNTIME_LOG_KEEP_CHARS);
  EXPECT_TRUE(utils::is_valid_utf8(after));

  // Below the limit nothing is cut.
  fs::path small = dir / "small.log";
  // A file of exactly the limit is not cut; it grows by the two bytes of "b" and its newline.
  test::write_file(small, std::string(RUNTIME_LOG_MAX_BYTES, 'a'));
  _append_runtime_log(small, "b");
  EXPECT_EQ(fs::file_size(small), RUNTIME_LOG_MAX_BYTES + 2);
}

TEST(PanelLog, ChildLinesAreCleanedByTheirPrintedSiteResult) {
  struct Row {
    const char* name;
    std::string line;
    std::string expected;
  };
  // Codes 0 and None give INFO, other codes WARN. Codes -509 and 21047 replace the message with
  // fixed text, and a blank message counts as missing. Both single-quoted and double-quoted maps
  // are understood, but an unquoted key leaves the line as it was.
  const Row rows[] = {
      {"rate limit with clock kept", "[12:00:01] {'code': -509, 'message': '请求过于频繁'}",
       "[12:00:01] [WARN] [PLATFORM] B站请求频率受限（-509），将在 10 秒后重试"},
      {"message limit", "{'code': 21047, 'message': 'x'}",
       "[WARN] [PLATFORM] 私信未发送：对方主动回复或关注前，平台最多允许发送 1 条"},
      {"code 0 is info", "{'code': 0, 'message': '0', 'ttl': 1, 'data': {'ok': True, 'list': [1, 2.5, None]}}",
       "[INFO] [PLATFORM] B站返回代码 0：0"},
      {"no value is info", "{'code': None, 'msg': 'fine'}", "[INFO] [PLATFORM] B站返回代码 None：fine"},
      {"msg when message is missing", "{\"code\": -101, \"msg\": \"账号未登录\"}",
       "[WARN] [PLATFORM] B站返回代码 -101：账号未登录"},
      {"no explanation", "  {'code': 12002, 'message': '  '}  ", "[WARN] [PLATFORM] B站返回代码 12002：平台未提供说明"},
      {"text code keeps its text", "{'code': '-404', 'message': 'nothing'}",
       "[WARN] [PLATFORM] B站返回代码 -404：nothing"},
      {"secret in the message is redacted", "{'code': -1, 'message': 'bad SESSDATA=abcdef123'}",
       "[WARN] [PLATFORM] B站返回代码 -1：bad SESSDATA=***"},
      {"map without code stays", "{'message': 'hi'}", "{'message': 'hi'}"},
      {"not a printed map stays", "{code: -509}", "{code: -509}"},
      {"plain line is trimmed and redacted", "  token access_token=xyz  ", "token access_token=***"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(_normalize_platform_result_line(row.line), row.expected) << row.name;
  }
}

TEST(PanelLog, TimestampsOnlyLinesWithoutAClock) {
  EXPECT_EQ(_timestamp_runtime_line(""), "");
  EXPECT_EQ(_timestamp_runtime_line("at 09:10:11 done"), "at 09:10:11 done");
  std::string stamped = _timestamp_runtime_line("monitor started");
  EXPECT_TRUE(stamped.starts_with("[") && stamped.ends_with("] monitor started")) << stamped;
  // The first clock in the line wins, and the index is passed through as the second part of the
  // pair. A line without a clock gets 99:99:99, which sorts after every real time.
  EXPECT_EQ(_runtime_log_sort_key("x 10:00:00 y 11:00:00", 3), (std::pair<std::string, std::size_t>{"10:00:00", 3}));
  EXPECT_EQ(_runtime_log_sort_key("no clock", 7).first, "99:99:99");
}

TEST(PanelLog, ReadBackCleansLinesAndFallsBackToMemory) {
  TempDir dir;
  fs::path file = dir / "web_bot_runtime.log";
  const std::vector<std::string> memory = {"m1", "m2", "m3"};
  // Missing file: the memory list, cut to the limit (clamped to at least 1).
  EXPECT_EQ(_read_runtime_log(file, memory, 2), (std::vector<std::string>{"m2", "m3"}));
  EXPECT_EQ(_read_runtime_log(file, memory, 0), (std::vector<std::string>{"m3"}));

  // Colour codes and the carriage return must be gone before the map is recognised. The code has
  // no message here, yet still gives the full rate limit text.
  test::write_file(file, "\x1b[32m[10:00:00] {'code': -509}\x1b[0m\r\nplain\n");
  EXPECT_EQ(_read_runtime_log(file, memory),
            (std::vector<std::string>{"[10:00:00] [WARN] [PLATFORM] B站请求频率受限（-509），将在 10 秒后重试", "plain"}));

  std::string many;
  for (int i = 0; i < 6000; ++i) many += "l" + std::to_string(i) + "\n";
  test::write_file(file, many);
  auto lines = _read_runtime_log(file, memory, 100000);
  // The requested 100000 is capped at 5000, and the newest lines are the ones kept.
  ASSERT_EQ(lines.size(), 5000u);
  EXPECT_EQ(lines.back(), "l5999");

  // An existing empty file gives no lines: memory is not consulted.
  test::write_file(file, "");
  EXPECT_TRUE(_read_runtime_log(file, memory).empty());
}

TEST(PanelLog, AReadBackOfLongLinesReachesFurtherBackForWholeLines) {
  TempDir dir;
  fs::path file = dir / "web_monitor_runtime.log";
  // 200 lines of about 600 bytes (three-byte characters): the last 100 lie beyond a first small
  // piece read from the end, which starts in the middle of a character.
  std::string text;
  for (int i = 1; i <= 200; ++i) {
    std::string body;
    for (int k = 0; k < 200; ++k) body += "字";
    text += "[10:00:00] " + std::to_string(i) + " " + body + "\n";
  }
  test::write_file(file, text);
  // Each of the last 100 lines takes 616 bytes, so the reader needs 61,600 bytes from the end to
  // return them whole.
  auto lines = _read_runtime_log(file, {}, 100);
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_TRUE(lines.front().starts_with("[10:00:00] 101 字")) << lines.front().substr(0, 40);
  EXPECT_TRUE(lines.back().starts_with("[10:00:00] 200 字"));
  // These bytes are U+FFFD, the replacement character, which would show that a character split at
  // the start of a piece had leaked into a line.
  for (const auto& l : lines) EXPECT_EQ(l.find("\xEF\xBF\xBD"), std::string::npos);
}

}  // namespace
}  // namespace mirawen::web_panel
