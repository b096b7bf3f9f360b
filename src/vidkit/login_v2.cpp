#include "vidkit/login_v2.hpp"

#include "utils/qr_code.hpp"
#include "utils/text.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/utils/network.hpp"
#include "vidkit/utils/utils.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>

namespace mirawen::vidkit {
namespace {

// Poll codes of the web channel (in the data member) and of the TV channel (top level).
constexpr int kDone = 0;
constexpr int kWebNotScanned = 86101;
constexpr int kScannedNotConfirmed = 86090;
constexpr int kExpired = 86038;
constexpr int kTvNotConfirmed = 86039;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Api login_api(std::string_view channel, const char* entry) {
  return Api(login_v2::API().at("qrcode").at(std::string(channel)).at(entry));
}

// The pipeline gives null for an empty body.
const Json& non_empty(const Json& reply) {
  if (reply.is_null()) throw ResponseException("接口返回空响应");
  return reply;
}

int code_of(const Json& reply) {
  const auto code = reply.is_object() ? reply.find("code") : reply.end();
  if (!reply.is_object() || code == reply.end() || !code->is_number_integer()) {
    throw ResponseCodeException(-1, "API 返回数据未含 code 字段", reply);
  }
  return code->get<int>();
}

// A text member, "" when absent or not a text.
std::string text_member(const Json& map, const char* key) {
  const auto it = map.find(key);
  return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
}

[[noreturn]] void raise_unknown_state(int code, const Json& reply) {
  std::string message = "未知的二维码状态";
  if (reply.is_object() && reply.contains("message")) message = json_value_text(reply["message"]);
  throw ResponseCodeException(code, std::move(message), reply);
}

}  // namespace

namespace login_v2 {
const Json& API() {
  static const Json table = get_api("login");
  return table;
}
}  // namespace login_v2

std::string_view qr_code_login_channel_value(QrCodeLoginChannel channel) {
  return channel == QrCodeLoginChannel::TV ? "tv" : "web";
}

std::string_view qr_code_login_event_value(QrCodeLoginEvents event) {
  switch (event) {
    case QrCodeLoginEvents::SCAN: return "scan";
    case QrCodeLoginEvents::CONF: return "confirm";
    case QrCodeLoginEvents::TIMEOUT: return "timeout";
    case QrCodeLoginEvents::DONE: return "done";
  }
  return "scan";
}

QrCodeLogin::QrCodeLogin(QrCodeLoginChannel platform) : channel_(platform) {}

Credential QrCodeLogin::get_credential() const {
  raise_for_statement(credential_.has_value());
  return *credential_;
}

awaitable<void> QrCodeLogin::generate_qrcode() {
  if (channel_ == QrCodeLoginChannel::WEB) {
    const Json data = non_empty(co_await login_api("web", "get_qrcode_and_token").result());
    qr_link = data.at("url").get<std::string>();
    qr_key = data.at("qrcode_key").get<std::string>();
  } else {
    Api api = login_api("tv", "get_qrcode_and_auth_code");
    api.no_csrf = true;
    api.update_data({{"local_id", 0}, {"ts", unix_now()}});
    const Json data = non_empty(co_await api.result());
    qr_link = data.at("url").get<std::string>();
    qr_key = data.at("auth_code").get<std::string>();
  }
  // A private file of its own, removed once loaded: a fixed name in the shared temporary folder
  // would let two logins (or a planted link) swap each other's image.
  {
    const ScratchFile image("png", utils::qr_png(qr_link, utils::QrLevel::M, 10, 4));
    picture_ = Picture::from_file(image.path());
  }
  terminal_ = utils::qr_terminal(qr_link, utils::QrLevel::L, 1, false);
}

awaitable<QrCodeLoginEvents> QrCodeLogin::check_state() {
  if (channel_ == QrCodeLoginChannel::WEB) co_return co_await check_web();
  co_return co_await check_tv();
}

awaitable<QrCodeLoginEvents> QrCodeLogin::check_web() {
  Api api = login_api("web", "get_events");
  api.update_params({{"qrcode_key", qr_key}});
  const Json data = non_empty(co_await api.result());
  const int code = code_of(data);
  if (code == kWebNotScanned) co_return QrCodeLoginEvents::SCAN;
  if (code == kScannedNotConfirmed) co_return QrCodeLoginEvents::CONF;
  if (code == kExpired) co_return QrCodeLoginEvents::TIMEOUT;
  if (code != kDone) raise_unknown_state(code, data);

  const std::string link = text_member(data, "url");
  const auto question = link.find('?');
  if (question == std::string::npos) throw LoginError("登录成功的回复中没有 Cookie 信息");
  std::string sessdata, bili_jct, dedeuserid;
  for (const std::string& piece : utils::split(std::string_view(link).substr(question + 1), "&")) {
    // Values stay as the link carries them (still percent-encoded). The checksum cookie, whose
    // name continues "DedeUserID" with underscores, matches none of these.
    if (piece.starts_with("SESSDATA")) {
      sessdata = piece.size() > 9 ? piece.substr(9) : "";
    } else if (piece.starts_with("bili_jct")) {
      bili_jct = piece.size() > 9 ? piece.substr(9) : "";
    } else if (piece.size() >= 11 && utils::ascii_lower(piece.substr(0, 11)) == "dedeuserid=") {
      dedeuserid = piece.substr(11);
    }
  }
  credential_ = Credential({.sessdata = sessdata,
                            .bili_jct = bili_jct,
                            .dedeuserid = dedeuserid,
                            .ac_time_value = text_member(data, "refresh_token")});
  co_return QrCodeLoginEvents::DONE;
}

awaitable<QrCodeLoginEvents> QrCodeLogin::check_tv() {
  Api api = login_api("tv", "get_events");
  api.no_csrf = true;
  api.update_data({{"auth_code", qr_key}, {"ts", unix_now()}, {"local_id", 0}});
  const Json reply = non_empty(co_await api.request_raw());
  const int code = code_of(reply);
  if (code == kTvNotConfirmed) co_return QrCodeLoginEvents::SCAN;
  // Documented for this step as scanned and not yet confirmed.
  if (code == kScannedNotConfirmed) co_return QrCodeLoginEvents::CONF;
  if (code == kExpired) co_return QrCodeLoginEvents::TIMEOUT;
  if (code != kDone) raise_unknown_state(code, reply);

  const Json* data = reply.contains("data") && reply["data"].is_object() ? &reply["data"] : nullptr;
  if (!data || !data->contains("cookie_info") || !(*data)["cookie_info"].is_object()) {
    throw LoginError("登录成功的回复中没有 Cookie 信息");
  }
  CredentialFields fields;
  for (const Json& cookie : (*data)["cookie_info"].value("cookies", Json::array())) {
    if (!cookie.is_object()) continue;
    const std::string name = text_member(cookie, "name");
    const std::string value = text_member(cookie, "value");
    if (name == "SESSDATA") fields.sessdata = value;
    if (name == "bili_jct") fields.bili_jct = value;
    if (name == "DedeUserID") fields.dedeuserid = value;
  }
  if (data->contains("refresh_token")) fields.ac_time_value = text_member(*data, "refresh_token");
  credential_ = Credential(std::move(fields));
  co_return QrCodeLoginEvents::DONE;
}

}  // namespace mirawen::vidkit
