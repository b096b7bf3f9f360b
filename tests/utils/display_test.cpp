#include "utils/display.hpp"

#include "support/terminal_stdout.hpp"

#include <gtest/gtest.h>

#include <iostream>

namespace mirawen::utils {
namespace {

TEST(LogLine, ExactLayoutAndColour) {
  EXPECT_EQ(format_log_line("hello", "SUCCESS"), "[OK] [SUCCESS] hello");
  EXPECT_EQ(format_log_line("字幕", "SUBTITLE"), "[SUB] [SUBTITLE] 字幕");
  EXPECT_EQ(format_log_line("x", "ENERGY"), "[FAST] [ENERGY ] x");
  EXPECT_EQ(format_log_line("x", "SESSION"), "[INFO] [SESSION] x");  // unknown level: white, [INFO]
  EXPECT_EQ(format_log_line("x", "DEBUG"), "[INFO] [DEBUG  ] x");
  // An icon that is the level's own name is not followed by the name once more.
  EXPECT_EQ(format_log_line("hello", "INFO"), "[INFO] hello");
  EXPECT_EQ(format_log_line("扫码", "LOGIN"), "[LOGIN] 扫码");
  EXPECT_EQ(format_log_line("", "WARN"), "[WARN] ");

  test::TerminalStdout terminal;
  ASSERT_TRUE(terminal.ok());
  log("done", "ERROR");
  EXPECT_EQ(terminal.finish(), "\033[31m[ERROR] done\033[0m\n");
}

// A pipe or a file (the panel reads its children through a pipe) gets the same lines without any
// colour code: the log line and every other line printed in a colour.
TEST(ColourCodes, OnlyATerminalGetsThem) {
  testing::internal::CaptureStdout();
  log("done", "ERROR");
  log("plain", "INFO");
  print_coloured_line("\033[33m", "[LOCK] stale");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ERROR] done\n[INFO] plain\n[LOCK] stale\n");

  test::TerminalStdout terminal;
  ASSERT_TRUE(terminal.ok());
  print_coloured_line("\033[33m", "[LOCK] stale");
  EXPECT_EQ(terminal.finish(), "\033[33m[LOCK] stale\033[0m\n");
}

// Writers that use std::cout lose their codes the same way, also a code split over two writes;
// whatever only looks like the start of a code goes out as written.
TEST(ColourCodes, StdCoutDropsThemWhenNotATerminal) {
  std::streambuf* const before = std::cout.rdbuf();
  testing::internal::CaptureStdout();
  drop_cout_colours_unless_terminal();
  std::cout << "\033[32m[OK] 已保存\033[0m\n" << "\033[3" << "6m青\033" << "[0m\n" << "\033[1;33m粗黄\033[m\n";
  std::cout << "\033[2J清屏\n\033x\n" << std::flush;
  std::cout.rdbuf(before);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[OK] 已保存\n青\n粗黄\n\033[2J清屏\n\033x\n");

  test::TerminalStdout terminal;
  ASSERT_TRUE(terminal.ok());
  drop_cout_colours_unless_terminal();
  EXPECT_EQ(std::cout.rdbuf(), before) << "a terminal keeps its colours";
  std::cout.rdbuf(before);
  terminal.finish();
}

TEST(LogLine, QuietModeDropsOnlyInfoScanAndDm) {
  bool quiet = true;
  set_quiet_mode_source([&] { return quiet; });
  for (const char* level : {"INFO", "SCAN", "DM"}) EXPECT_EQ(format_log_line("m", level), "") << level;
  for (const char* level : {"WARN", "ERROR", "DEBUG", "BRAIN"}) EXPECT_NE(format_log_line("m", level), "") << level;
  testing::internal::CaptureStdout();
  log("hidden");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  quiet = false;
  EXPECT_EQ(format_log_line("m", "INFO"), "[INFO] m");
  set_quiet_mode_source([]() -> bool { throw std::runtime_error("settings not ready"); });
  EXPECT_NE(format_log_line("m", "INFO"), "");  // a failing reader never filters
  set_quiet_mode_source(nullptr);
}

TEST(Redaction, EverySecretKind) {
  struct Row {
    const char* name;
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"cookie text", "Cookie: SESSDATA=abc%2C123; bili_jct=deadbeef; buvid3=x",
       "Cookie: SESSDATA=***; bili_jct=***; buvid3=x"},
      {"bearer header", "Authorization: Bearer sk-live-123 next", "Authorization: Bearer *** next"},
      {"bearer in json", R"({"Authorization": "Bearer sk-live-1"})", R"({"Authorization": "Bearer ***"})"},
      {"bearer in a quoted map", "{'authorization': 'Bearer sk-2'}", "{'authorization': 'Bearer ***'}"},
      {"bearer after equals", "authorization=Bearer sk-3", "authorization=Bearer ***"},
      {"key in a name", "unified_api_key=sk-abc, other", "unified_api_key=***, other"},
      {"spaced api key", "API KEY: 12345", "API KEY: ***"},
      {"dashed api key", "api-key = 'k9'", "api-key = '***'"},
      {"refresh token", "ac_time_value=r1 refresh_token:zz", "ac_time_value=*** refresh_token:***"},
      {"uid and password", "DedeUserID=42 password=hunter2", "DedeUserID=*** password=***"},
      {"json quoted key", R"({"api_key": "sk-json", "model": "m"})", R"({"api_key": "***", "model": "m"})"},
      {"case-insensitive", "sessdata=low", "sessdata=***"},
      {"no value left alone", "password is required", "password is required"},
      {"access token in a query", "GET /y?access_token=at-1&ts=2 200", "GET /y?access_token=*** 200"},
      {"access token in json", R"({"access_token":"at-2","mid":1})", R"({"access_token":"***","mid":1})"},
      {"plain authorization", "Authorization: tok-3", "Authorization: ***"},
      {"password in json", R"({"password": "pw-4"})", R"({"password": "***"})"},
      // The caseless pattern folds "ſ" (U+017F) to "s" and "K" (U+212A) to "k".
      {"folded spellings", "\u017FESSDATA=f1 api_\u212Aey=f2 pa\u017F\u017Fword=f3",
       "\u017FESSDATA=*** api_\u212Aey=*** pa\u017F\u017Fword=***"},
      {"name inside a word", "xSESSDATA=g1;mybili_jct=g2", "xSESSDATA=***;mybili_jct=***"},
      {"after Chinese text, at the end", "令牌access_token=h1", "令牌access_token=***"},
      {"name cut by the end", "see refresh_tok", "see refresh_tok"},
      {"invalid bytes before a secret", "\xff password=i1", "\xEF\xBF\xBD password=***"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(redact_sensitive_text(r.in), r.out) << r.name;
    EXPECT_EQ(format_log_line(r.in, "WARN"), std::string("[WARN] ") + r.out) << r.name;
  }
  EXPECT_EQ(format_log_line("token SESSDATA=zzz", "INFO"), "[INFO] token SESSDATA=***");
}

TEST(MaskSecret, Forms) {
  EXPECT_EQ(mask_secret(""), "(未配置)");
  EXPECT_EQ(mask_secret("0123456789"), "**********");
  EXPECT_EQ(mask_secret("0123456789ab"), "************");
  EXPECT_EQ(mask_secret("sk-abcdefghijklmnopqrstuvwxyz0123456789AB"), "sk-abc...89AB");
  EXPECT_EQ(mask_secret("密钥密钥密钥密钥密钥密钥密钥"), "密钥密钥密钥...密钥密钥");  // by characters
}

// A small file is never "0KB": sizes under a kilobyte count bytes.
TEST(ReadableSize, EachSizeInTheUnitThatReadsBest) {
  const std::pair<std::uintmax_t, const char*> rows[] = {
      {0, "0 B"},         {3, "3 B"},           {1023, "1023 B"},          {1024, "1.0 KB"},
      {1536, "1.5 KB"},   {1048575, "1.0 MB"},  {5u * 1048576, "5.0 MB"}, {3ull * 1073741824, "3.0 GB"},
  };
  for (const auto& [bytes, shown] : rows) EXPECT_EQ(readable_size(bytes), shown) << bytes;
}

}  // namespace
}  // namespace mirawen::utils
