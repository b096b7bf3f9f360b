// A library's failure text read as a cause in the user's words: the transport's, the archive
// library's and the JSON parser's; other texts are none.

#include "utils/net_failure.hpp"

#include <gtest/gtest.h>

namespace mirawen::utils {
namespace {

TEST(ConnectionFailureCause, TheTransportsTextBecomesACauseInTheUsersWords) {
  const struct {
    const char* detail;
    std::optional<std::string> cause;
  } rows[] = {
      {"curl: (6) Could not resolve host: api.example", "无法解析服务器地址，可能没有联网或域名有误"},
      {"HTTP request failed: curl: (7) Failed to connect to 127.0.0.1 port 9", "无法连接到服务器，对方可能没有运行或端口不对"},
      {"curl: (28) Operation timed out after 10001 milliseconds", "连接超时，网络太慢或服务器没有回应"},
      {"curl: (60) SSL certificate problem", "安全连接（TLS）建立失败"},
      {"curl: (3) URL using bad/illegal format", "网络请求失败"},
      {"B站二维码状态异常：-1", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(connection_failure_cause(row.detail), row.cause) << row.detail;
}

TEST(FailureCause, ArchiveAndParserTextsBecomeCausesAndOtherTextsNone) {
  const struct {
    const char* detail;
    std::optional<std::string> cause;
  } rows[] = {
      {"无法打开备份文件: Not a zip archive", "文件不是有效的 zip 压缩包（可能是空文件、没有下载完整，或根本不是压缩包）"},
      {"Premature end of file", "压缩包不完整，文件在中途被截断了"},
      {"Read error: CRC error", "压缩包已损坏，其中的数据无法读取"},
      {"[json.exception.parse_error.101] parse error at line 3, column 14: syntax error while parsing object key - "
       "unexpected '}'; expected string literal",
       "内容不是有效的 JSON（第 3 行第 14 列附近有误）"},
      {"[json.exception.parse_error.101] parse error at line 1, column 1: attempting to parse an empty input; check "
       "that your input string or stream contains the expected JSON",
       "内容为空，不是有效的 JSON"},
      {"[json.exception.type_error.302] type must be string, but is number", "数据的格式与预期不符（缺少某一项或某一项的类型不对）"},
      {"curl: (6) Could not resolve host: api.example", "无法解析服务器地址，可能没有联网或域名有误"},
      // The text that comes first names the failure.
      {"curl: (28) timed out while reading: [json.exception.parse_error.101] parse error", "连接超时，网络太慢或服务器没有回应"},
      {"视频时长 900s 超过上限 600s", std::nullopt},
      {"JSON archive", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(failure_cause(row.detail), row.cause) << row.detail;
}

TEST(ReadableFailureLine, TheLibraryTextGivesWayToItsCauseAndWhatToDo) {
  const struct {
    const char* line;
    const char* shown;
  } rows[] = {
      {"[12:00:01] [ERROR] 扫码登录失败: curl: (6) Could not resolve host: passport.example",
       "[12:00:01] [ERROR] 扫码登录失败: 无法解析服务器地址，可能没有联网或域名有误，请检查网络和代理设置后重试"},
      {"[12:00:02] 读取记忆失败 [json.exception.parse_error.101] parse error at line 1, column 9: syntax error",
       "[12:00:02] 读取记忆失败 内容不是有效的 JSON（第 1 行第 9 列附近有误），请稍后重试，或检查对应的文件"},
      {"恢复失败: Not a zip archive", "恢复失败: 文件不是有效的 zip 压缩包（可能是空文件、没有下载完整，或根本不是压缩包），请换一个完整的文件再试"},
      {"[12:00:03] [OK] 已完成 3 个视频", "[12:00:03] [OK] 已完成 3 个视频"},
  };
  for (const auto& row : rows) EXPECT_EQ(readable_failure_line(row.line), row.shown) << row.line;
}

}  // namespace
}  // namespace mirawen::utils
