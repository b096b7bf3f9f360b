#pragma once
// The error family of the site-API client: every refusal of the site and every failure of the
// package's own checks derives from ApiException. Transport, JSON and argument errors of the
// platform are not wrapped into it.

#include "utils/json.hpp"

#include <memory>
#include <stdexcept>
#include <string>

namespace mirawen::vidkit {

class ApiException : public std::runtime_error {
 public:
  explicit ApiException(std::string msg = "出现了错误，但是未说明具体原因。");
  const std::string& msg() const { return msg_; }

 protected:
  // `text` is what a generic handler prints when it differs from `msg`.
  ApiException(std::string msg, const std::string& text);

 private:
  std::string msg_;
};

// Members that carry only the message given when raised.
#define MIRAWEN_VIDKIT_MESSAGE_EXCEPTION(Name)                      \
  class Name : public ApiException {                                \
   public:                                                          \
    explicit Name(std::string msg) : ApiException(std::move(msg)) {} \
  };
MIRAWEN_VIDKIT_MESSAGE_EXCEPTION(ArgsException)
MIRAWEN_VIDKIT_MESSAGE_EXCEPTION(InitialStateException)
MIRAWEN_VIDKIT_MESSAGE_EXCEPTION(LiveException)
MIRAWEN_VIDKIT_MESSAGE_EXCEPTION(LoginError)
MIRAWEN_VIDKIT_MESSAGE_EXCEPTION(ResponseException)
MIRAWEN_VIDKIT_MESSAGE_EXCEPTION(VideoUploadException)
#undef MIRAWEN_VIDKIT_MESSAGE_EXCEPTION

// Members whose text is fixed.
#define MIRAWEN_VIDKIT_FIXED_EXCEPTION(Name, text) \
  class Name : public ApiException {               \
   public:                                         \
    Name() : ApiException(text) {}                 \
  };
MIRAWEN_VIDKIT_FIXED_EXCEPTION(CredentialNoAcTimeValueException, "Credential 类未提供 ac_time_value 或者为空。")
MIRAWEN_VIDKIT_FIXED_EXCEPTION(CredentialNoBiliJctException, "Credential 类未提供 bili_jct 或者为空。")
MIRAWEN_VIDKIT_FIXED_EXCEPTION(CredentialNoBuvid3Exception, "Credential 类未提供 buvid3 或者为空。")
MIRAWEN_VIDKIT_FIXED_EXCEPTION(CredentialNoBuvid4Exception, "Credential 类未提供 buvid4 或者为空。")
MIRAWEN_VIDKIT_FIXED_EXCEPTION(CredentialNoDedeUserIDException, "Credential 类未提供 DedeUserID 或者为空。")
MIRAWEN_VIDKIT_FIXED_EXCEPTION(CredentialNoSessdataException, "Credential 类未提供 sessdata 或者为空。")
MIRAWEN_VIDKIT_FIXED_EXCEPTION(DanmakuClosedException, "视频弹幕已关闭。")
MIRAWEN_VIDKIT_FIXED_EXCEPTION(DynamicExceedImagesException, "最多上传 9 张图片")
MIRAWEN_VIDKIT_FIXED_EXCEPTION(WbiRetryTimesExceedException, "Wbi 重试达到最大次数")
#undef MIRAWEN_VIDKIT_FIXED_EXCEPTION

class CookiesRefreshException : public ApiException {
 public:
  explicit CookiesRefreshException(std::string msg = "Cookies 刷新错误。") : ApiException(std::move(msg)) {}
};

class GeetestException : public ApiException {
 public:
  explicit GeetestException(std::string msg = "未找到验证码服务器，请创建服务器。") : ApiException(std::move(msg)) {}
};

class StatementException : public ApiException {
 public:
  explicit StatementException(std::string msg = "未满足条件") : ApiException(std::move(msg)) {}
};

// Device-id activation failed: "ExClimbWuzhi 失败，信息: <code> - <message>".
class ExClimbWuzhiException : public ApiException {
 public:
  ExClimbWuzhiException(int code, std::string message);
  int code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  int code_;
  std::string message_;
};

// An HTTP status other than 200, said in words as its msg and text ("B 站服务器暂时出错（状态码
// 502）"). The reply's body (the site's error page, often HTML) never enters the words: it is kept
// for a debug line only. Without a status (-1: no reply came), `body` is the failure's own words.
class NetworkException : public ApiException {
 public:
  NetworkException(int status, std::string body);
  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  int status_;
  std::string body_;
};

// The words of a failure that the site answered with the HTTP status `status`.
std::string http_status_words(int status);

// The site refused: "接口返回错误代码：<code>，信息：<msg>。", then a line with the whole reply.
class ResponseCodeException : public ApiException {
 public:
  ResponseCodeException(int code, std::string msg);
  ResponseCodeException(int code, std::string msg, const Json& raw);
  int code() const { return code_; }
  // The whole reply, or nullptr when none was given.
  const Json* raw() const { return raw_.get(); }

 private:
  int code_;
  std::shared_ptr<const Json> raw_;
};

// Whether the site refused a request in its answer (a code other than 0). Only that proves a write
// was not carried out: a time-out, a connection closed after sending, a server error or an answer
// without the site's code leaves its fate unknown, for a look at the site before it is sent again.
bool site_refused(const Json& answer);
// The same for a failure of the site client, whose refusals carry the site's answer.
bool site_refused(const std::exception& error);
// A refusal in the user's words: the site's code and message, without the whole reply its text
// carries for the log.
std::string refusal_words(const ResponseCodeException& refusal);

// What became of a request that posts a text (a message, a bullet comment, a reply).
enum class SendFate {
  kSent,     // the site accepted it
  kNotSent,  // nothing was posted: the site refused it, or no request left
  kUnknown,  // it may have reached the site: its answer was lost or unclear
};

// A post that failed with `error`, and why in the user's words (never the library's text).
struct [[nodiscard]] SendFailure {
  SendFate fate = SendFate::kUnknown;
  std::string words;
};
// Not sent when the site refused it in its answer, or when no request left: the credential lacks
// a cookie a write needs, or the transport found no way to the site (the host or the proxy name
// not resolved, the connection refused). Any other failure may have come after the request was
// read: unknown.
SendFailure send_failure(const std::exception& error);

}  // namespace mirawen::vidkit
