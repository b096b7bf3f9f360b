/*
 * Pins the texts and fields of the exception family, and the decision of site_refused on whether a
 * failure is the site's own refusal. The tests walk tables of cases and print the name of a case
 * that fails. site_refused is tried both on exceptions and on parsed answers, and the two forms
 * have to agree that a code in the answer is what counts.
 */
#include "vidkit/exceptions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <stdexcept>

namespace mirawen::vidkit {
namespace {

// Catches by reference to the base, so what() is that of the type thrown. An exception outside the
// ApiException family passes through and fails the test, while a callable that raises nothing
// yields the fallback text, which no case expects.
std::string text_of(const std::function<void()>& raise) {
  try {
    raise();
  } catch (const ApiException& e) {
    return e.what();
  }
  return "(not raised as ApiException)";
}

TEST(Exceptions, TextsOfTheFamily) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string text;
  };
  // The network cases differ by status. With 412 the text names the status and leaves the body
  // out; with -1 the given words are the text, and a fixed sentence stands in when they are empty.
  const Case cases[] = {
      {"api default", [] { throw ApiException(); }, "出现了错误，但是未说明具体原因。"},
      {"geetest default", [] { throw GeetestException(); }, "未找到验证码服务器，请创建服务器。"},
      {"geetest given", [] { throw GeetestException("未完成验证。"); }, "未完成验证。"},
      {"statement default", [] { throw StatementException(); }, "未满足条件"},
      {"cookies refresh", [] { throw CookiesRefreshException(); }, "Cookies 刷新错误。"},
      {"no sessdata", [] { throw CredentialNoSessdataException(); }, "Credential 类未提供 sessdata 或者为空。"},
      {"no bili_jct", [] { throw CredentialNoBiliJctException(); }, "Credential 类未提供 bili_jct 或者为空。"},
      {"wbi retries", [] { throw WbiRetryTimesExceedException(); }, "Wbi 重试达到最大次数"},
      {"exclimb", [] { throw ExClimbWuzhiException(-352, "风控"); }, "ExClimbWuzhi 失败，信息: -352 - 风控"},
      {"network", [] { throw NetworkException(412, "<html>blocked</html>"); }, "B 站安全风控拦截了请求（状态码 412）"},
      {"network without a reply", [] { throw NetworkException(-1, "连接被中途断开"); }, "连接被中途断开"},
      {"network without words", [] { throw NetworkException(-1, ""); }, "网络请求失败"},
      {"args", [] { throw ArgsException("未找到指定请求客户端。"); }, "未找到指定请求客户端。"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.raise), c.text) << c.name;
}

TEST(Exceptions, CodedErrorsKeepTheirFields) {
  NetworkException network(412, "<html>blocked</html>");
  EXPECT_EQ(network.status(), 412);
  EXPECT_EQ(network.msg(), network.what());

  Json reply = {{"code", -799}, {"message", "请求过于频繁，请稍后再试"}, {"ttl", 1}};
  ResponseCodeException limited(-799, "请求过于频繁，请稍后再试", reply);
  std::string text = limited.what();
  // Without a line break, find gives npos and substr returns the whole text, so the two checks
  // below still have something to search.
  std::string first_line = text.substr(0, text.find('\n'));
  EXPECT_NE(first_line.find("-799"), std::string::npos);
  EXPECT_NE(first_line.find("请求过于频繁"), std::string::npos);
  EXPECT_NE(text.find("\"ttl\":1"), std::string::npos);  // the whole reply follows
  EXPECT_EQ(limited.code(), -799);
  EXPECT_EQ(limited.msg(), "请求过于频繁，请稍后再试");
  // Stops the test here on null, because the next line dereferences the pointer.
  ASSERT_NE(limited.raw(), nullptr);
  EXPECT_EQ((*limited.raw())["code"], -799);

  // Built without a reply, the error has a null raw() and a text of one sentence.
  ResponseCodeException bare(-1, "API 返回数据未含 code 字段");
  EXPECT_EQ(bare.raw(), nullptr);
  EXPECT_EQ(std::string(bare.what()), "接口返回错误代码：-1，信息：API 返回数据未含 code 字段。");
}

// Only the site's own refusal, carried in its answer, proves that a write was not carried out;
// whatever else stopped a request leaves its fate to a look at the site.
TEST(Exceptions, OnlyAnAnswerCarryingTheSitesCodeIsARefusal) {
  struct Row {
    const char* name;
    // Held by pointer to the base, so each error keeps its real type for site_refused to tell
    // apart.
    std::shared_ptr<std::exception> error;
    bool refused;
  };
  const Json rate_limit = Json::parse(R"({"code": -799, "message": "请求过于频繁，请稍后再试"})");
  const Json gone = Json::parse(R"({"code": 12006, "message": "没有该评论"})");
  const Json without_code = Json::parse(R"({"message": "0", "data": null})");
  // Code -799 appears twice: it is a refusal with the answer attached and none without it.
  // Likewise -1 does not count, since its answer has no code.
  const Row rows[] = {
      {"the rate limit", std::make_shared<ResponseCodeException>(-799, "请求过于频繁", rate_limit), true},
      {"a gone comment", std::make_shared<ResponseCodeException>(12006, "没有该评论", gone), true},
      {"an answer without a code", std::make_shared<ResponseCodeException>(-1, "API 返回数据未含 code 字段", without_code),
       false},
      {"a refusal without the answer", std::make_shared<ResponseCodeException>(-799, "请求过于频繁"), false},
      {"a server error", std::make_shared<NetworkException>(502, "Bad Gateway"), false},
      {"a time-out", std::make_shared<std::runtime_error>("curl: (28) Operation timed out after 20000 milliseconds"), false},
      {"a closed connection", std::make_shared<std::runtime_error>("curl: (52) Empty reply from server"), false},
  };
  for (const Row& row : rows) EXPECT_EQ(site_refused(*row.error), row.refused) << row.name;

  struct Answer {
    const char* name;
    const char* body;
    bool refused;
  };
  // Code 12025 is a refusal and 0 is not. A code in quotes or an answer that is an array gives
  // false and must not throw.
  const Answer answers[] = {
      {"accepted", R"({"code": 0, "data": {"rpid": 1}})", false},
      {"refused", R"({"code": 12025, "message": "评论内容包含敏感信息"})", true},
      {"no code", R"({"data": {}})", false},
      {"a code that is no number", R"({"code": "0"})", false},
      {"not an object", R"([1, 2])", false},
  };
  for (const Answer& answer : answers) EXPECT_EQ(site_refused(Json::parse(answer.body)), answer.refused) << answer.name;
}

}  // namespace
}  // namespace mirawen::vidkit
