/*
 * Builds the texts of the client's exceptions and judges from a failure whether a post can have
 * reached the site. Constructors keep a short message apart from the longer text a generic handler
 * prints. send_failure sorts an exception by its type and by the reply it carries: a refusal, a
 * missing cookie or a connection never made count as not sent, the rest as unknown.
 */
#include "vidkit/exceptions.hpp"

#include "utils/net_failure.hpp"
#include "vidkit/clients/http_engine.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

namespace mirawen::vidkit {

ApiException::ApiException(std::string msg) : std::runtime_error(msg), msg_(std::move(msg)) {}

ApiException::ApiException(std::string msg, const std::string& text)
    : std::runtime_error(text), msg_(std::move(msg)) {}

// The base is initialised first and still reads `message`; only the last member may move it away.
ExClimbWuzhiException::ExClimbWuzhiException(int code, std::string message)
    : ApiException("ExClimbWuzhi 失败，信息: " + std::to_string(code) + " - " + message),
      code_(code),
      message_(std::move(message)) {}

namespace {

// The single codes must come before the ranges that contain them: 404 gets its own words, 418
// falls to the general 4xx line, and 302 to the last one.
std::string status_cause(int status) {
  if (status == 412) return "B 站安全风控拦截了请求";
  if (status == 429) return "B 站限制了请求频率";
  if (status == 404) return "B 站上找不到所请求的内容";
  if (status == 401 || status == 403) return "B 站拒绝了访问";
  if (status >= 500 && status <= 599) return "B 站服务器暂时出错";
  if (status >= 400 && status <= 499) return "B 站拒绝了请求";
  return "B 站的答复异常";
}

}  // namespace

std::string http_status_words(int status) {
  // "状态码" keeps the status findable for the callers that look for a risk-control refusal in a text.
  return status_cause(status) + "（状态码 " + std::to_string(status) + "）";
}

// A status above 0 decides the words alone; otherwise the body is the message, or a fixed text
// when it is empty.
NetworkException::NetworkException(int status, std::string body)
    : ApiException(status > 0 ? http_status_words(status) : body.empty() ? std::string("网络请求失败") : body),
      status_(status),
      body_(std::move(body)) {}

namespace {

// The replace handler swaps invalid UTF-8 for a substitute character, so dump does not throw while
// the exception is being built.
std::string response_code_text(int code, const std::string& msg, const Json* raw) {
  std::string text = "接口返回错误代码：" + std::to_string(code) + "，信息：" + msg + "。";
  // Callers search the whole text for codes such as -799, so the reply goes in as compact JSON.
  if (raw) text += "\n" + raw->dump(-1, ' ', false, Json::error_handler_t::replace);
  return text;
}

}  // namespace

ResponseCodeException::ResponseCodeException(int code, std::string msg)
    : ApiException(msg, response_code_text(code, msg, nullptr)), code_(code) {}

ResponseCodeException::ResponseCodeException(int code, std::string msg, const Json& raw)
    : ApiException(msg, response_code_text(code, msg, &raw)), code_(code), raw_(std::make_shared<const Json>(raw)) {}

// A missing or non-numeric code is no refusal: {"code":-799} gives true, {"code":0} and
// {"code":"-799"} give false.
bool site_refused(const Json& answer) {
  if (!answer.is_object()) return false;
  const auto code = answer.find("code");
  return code != answer.end() && code->is_number() && *code != 0;
}

// A ResponseCodeException built without the reply does not count, whatever its code.
bool site_refused(const std::exception& error) {
  const auto* refusal = dynamic_cast<const ResponseCodeException*>(&error);
  return refusal != nullptr && refusal->raw() != nullptr && site_refused(*refusal->raw());
}

std::string refusal_words(const ResponseCodeException& refusal) {
  return "B站拒绝了请求（错误代码 " + std::to_string(refusal.code()) + (refusal.msg().empty() ? "" : "：" + refusal.msg()) +
         "）";
}

namespace {

// The transport's codes of a request that never reached the site.
bool never_left(int curl_code) {
  return curl_code == CURLE_COULDNT_RESOLVE_PROXY || curl_code == CURLE_COULDNT_RESOLVE_HOST ||
         curl_code == CURLE_COULDNT_CONNECT;
}

}  // namespace

SendFailure send_failure(const std::exception& error) {
  // site_refused has already confirmed the type, which makes the static_cast valid.
  if (site_refused(error)) return {SendFate::kNotSent, refusal_words(static_cast<const ResponseCodeException&>(error))};
  if (dynamic_cast<const CredentialNoSessdataException*>(&error) ||
      dynamic_cast<const CredentialNoBiliJctException*>(&error)) {
    return {SendFate::kNotSent, "登录信息不完整（" + std::string(error.what()) + "），请重新扫码登录"};
  }
  const auto* transport = dynamic_cast<const HttpError*>(&error);
  if (transport && never_left(transport->curl_code())) {
    return {SendFate::kNotSent, utils::readable_failure_line(error.what())};
  }
  // The library's text in words; the client's own failures say it in their message.
  std::string cause = utils::failure_cause(error.what()).value_or(error.what());
  // NetworkException derives from ApiException, so it must be tested first or its status line
  // would be lost.
  if (const auto* status = dynamic_cast<const NetworkException*>(&error)) {
    cause = "服务器答复 HTTP " + std::to_string(status->status());
  } else if (const auto* api = dynamic_cast<const ApiException*>(&error)) {
    cause = api->msg();
  }
  return {SendFate::kUnknown,
          "未收到 B 站的明确答复" + (cause.empty() ? std::string() : "（" + cause + "）") + "，无法确认是否已发出"};
}

}  // namespace mirawen::vidkit
