// The transport's text read as a cause in the user's words; other texts are none.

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

}  // namespace
}  // namespace mirawen::utils
