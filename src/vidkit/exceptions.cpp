#include "vidkit/exceptions.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::vidkit {

ApiException::ApiException(std::string msg) : std::runtime_error(msg), msg_(std::move(msg)) {}

ApiException::ApiException(std::string msg, const std::string& text)
    : std::runtime_error(text), msg_(std::move(msg)) {}

ExClimbWuzhiException::ExClimbWuzhiException(int code, std::string message)
    : ApiException("ExClimbWuzhi 失败，信息: " + std::to_string(code) + " - " + message),
      code_(code),
      message_(std::move(message)) {}

NetworkException::NetworkException(int status, const std::string& message)
    : ApiException("网络错误，状态码：" + std::to_string(status) + " - " + message + "。"), status_(status) {}

namespace {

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

bool site_refused(const Json& answer) {
  if (!answer.is_object()) return false;
  const auto code = answer.find("code");
  return code != answer.end() && code->is_number() && *code != 0;
}

bool site_refused(const std::exception& error) {
  const auto* refusal = dynamic_cast<const ResponseCodeException*>(&error);
  return refusal != nullptr && refusal->raw() != nullptr && site_refused(*refusal->raw());
}

}  // namespace mirawen::vidkit
