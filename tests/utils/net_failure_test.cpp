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
      {"curl: (18) transfer closed with 20 bytes remaining to read", "连接被中途断开"},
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
      {"Zlib error: data error", "压缩包已损坏，其中的数据无法读取"},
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

// Every model call layer's failure text, each kind in its own words; an outage is never blamed on the key.
TEST(ModelFailureWords, EachKindOfFailureIsToldApart) {
  const struct {
    const char* detail;
    std::optional<std::string> words;
  } rows[] = {
      {R"(HTTP 503 Service Unavailable: {"error":{"message":"no healthy upstream"}})",
       "AI 服务暂时不可用（HTTP 503，服务方出了故障），与 API Key 无关，请稍后再试"},
      {"HTTP 502: (empty body)", "AI 服务暂时不可用（HTTP 502，服务方出了故障），与 API Key 无关，请稍后再试"},
      {"模型请求失败：HTTP 500 upstream exploded", "AI 服务暂时不可用（HTTP 500，服务方出了故障），与 API Key 无关，请稍后再试"},
      {R"(HTTP 401 Unauthorized: {"error":{"message":"Incorrect API key provided"}})",
       "AI 服务不接受当前的 API Key（HTTP 401），请在「配置编辑」中检查 API Key 是否正确、是否已过期"},
      {"HTTP 403: forbidden", "AI 服务不接受当前的 API Key（HTTP 403），请在「配置编辑」中检查 API Key 是否正确、是否已过期"},
      {"HTTP 402: insufficient balance", "AI 账户余额或额度已用完（HTTP 402），请充值，或在「配置编辑」中换用其他 API Key"},
      {R"(HTTP 429 Too Many Requests: {"error":{"code":"insufficient_quota"}})",
       "AI 账户余额或额度已用完（HTTP 429），请充值，或在「配置编辑」中换用其他 API Key"},
      {"AI账户余额或配额不足（HTTP 402）", "AI 账户余额或额度已用完（HTTP 402），请充值，或在「配置编辑」中换用其他 API Key"},
      {"HTTP 429 Too Many Requests: Rate limit reached", "AI 服务限流：请求过于频繁（HTTP 429），请稍等几分钟再试"},
      {R"(HTTP 404: {"error":{"code":"model_not_found"}})",
       "AI 服务找不到所选的模型（HTTP 404），请在「配置编辑」中检查模型名称和接口地址"},
      {"HTTP 400 Bad Request: context too long", "AI 服务拒绝了这次请求（HTTP 400），请检查「配置编辑」中的模型名称和接口地址"},
      {"curl: (28) Operation timed out after 120001 milliseconds",
       "AI 服务没有在时限内回应（连接超时），服务可能暂时不可用，请稍后再试"},
      {"curl: (7) Failed to connect to 127.0.0.1 port 9",
       "无法连接 AI 服务（无法连接到服务器，对方可能没有运行或端口不对），请检查网络和「配置编辑」中的接口地址"},
      {"HTTP 5030 is no status", std::nullopt},
      {"AI返回的JSON无法解析", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(model_failure_words(row.detail), row.words) << row.detail;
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
