#pragma once
// Login of the site client: the QR-code login, which turns the account owner's scan and
// confirmation in the site's phone app into a Credential. A QrCodeLogin fetches a one-time login
// link, renders it, and is polled until the owner has confirmed or the code expired. Beside it the
// password and SMS logins, which need a solved captcha and may answer with a safety-centre check
// (LoginCheck) instead of a Credential.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"
#include "vidkit/utils/geetest.hpp"
#include "vidkit/utils/picture.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mirawen::vidkit {

namespace login_v2 {
// The endpoint table `login`; the web panel polls its web event entry itself.
const Json& API();
}  // namespace login_v2

enum class QrCodeLoginChannel { WEB, TV };
std::string_view qr_code_login_channel_value(QrCodeLoginChannel channel);  // "web", "tv"

// The result of one poll.
enum class QrCodeLoginEvents { SCAN, CONF, TIMEOUT, DONE };
std::string_view qr_code_login_event_value(QrCodeLoginEvents event);  // "scan", "confirm", "timeout", "done"

class QrCodeLogin {
 public:
  explicit QrCodeLogin(QrCodeLoginChannel platform = QrCodeLoginChannel::WEB);

  bool has_qrcode() const { return !qr_link.empty(); }
  bool has_done() const { return credential_.has_value(); }
  // Before DONE: StatementException("未满足条件").
  Credential get_credential() const;
  const std::optional<Picture>& get_qrcode_picture() const { return picture_; }
  const std::string& get_qrcode_terminal() const { return terminal_; }

  // Fetches a new link and key and renders them; replaces an earlier code. Here and in check_state
  // an empty reply is a ResponseException ("接口返回空响应"), a body that is not JSON a JSON parse error.
  awaitable<void> generate_qrcode();
  // One poll. Only the site's success code completes the login (the credential is then stored);
  // a code the site does not document for this step is a ResponseCodeException, and a success reply
  // without all three login cookies (SESSDATA, bili_jct, DedeUserID) a LoginError.
  // The pipeline's errors pass through.
  awaitable<QrCodeLoginEvents> check_state();

  QrCodeLoginChannel channel() const { return channel_; }

  // The link the code encodes and the handle the site reports the code's state by.
  std::string qr_link;
  std::string qr_key;

 private:
  awaitable<QrCodeLoginEvents> check_web();
  awaitable<QrCodeLoginEvents> check_tv();

  QrCodeLoginChannel channel_;
  std::optional<Picture> picture_;
  std::string terminal_;
  std::optional<Credential> credential_;
};

// ---- password and SMS login ----------------------------------------------------------------------

// RSA PKCS#1 v1.5 encryption of the UTF-8 bytes of `hash` followed by `password` under the PEM
// public key `key`, as Base64. A key that does not parse: std::invalid_argument.
std::string encrypt(std::string_view hash, std::string_view key, std::string_view password);

// A pending safety-centre check: created from the check link the site sent, then SMS sent
// (send_sms), then completed (complete_check).
class LoginCheck {
 public:
  // The link's query must carry `tmp_token` (else LoginError); `request_id` is optional.
  explicit LoginCheck(std::string check_url);

  const std::string& check_url() const { return check_url_; }

  // The account's check information (the data member).
  awaitable<Json> fetch_info();
  // Needs a solved captcha of type VERIFY (else GeetestException); keeps the SMS captcha key.
  awaitable<void> send_sms(const Geetest& geetest);
  // Before send_sms: LoginError("尚未发送验证码。"); a reply without the three login cookies:
  // LoginError.
  awaitable<Credential> complete_check(std::string code);

 private:
  std::string check_url_;
  std::string tmp_token_;
  std::optional<std::string> request_id_;
  std::optional<std::string> captcha_key_;
};

using LoginResult = std::variant<Credential, LoginCheck>;

// Needs a solved captcha of type LOGIN (else GeetestException). A refusal of the site: LoginError
// with its message; a success without the three login cookies (SESSDATA, bili_jct, DedeUserID):
// LoginError. The same holds for login_with_sms.
awaitable<LoginResult> login_with_password(std::string username, std::string password, const Geetest& geetest);

// A region of the country file: its Chinese name, the site's region id and its dialling code.
struct Country {
  std::string name;
  std::int64_t id = 0;
  std::int64_t code = 0;
};
// Read from the package's country file at every call.
std::vector<Country> get_countries_list();
// Regions whose name holds `keyword`, or whose dialling code holds it without its leading "+".
std::vector<Country> search_countries(std::string_view keyword);
bool have_country(std::string_view keyword);
// A text code loses its leading "+" signs and must be an integer (else
// std::invalid_argument("地区代码参数错误")).
bool have_code(std::string_view code);
bool have_code(std::int64_t code);
// -1 when none matches.
std::int64_t get_code_by_country(std::string_view name);
std::int64_t get_id_by_code(std::int64_t code);

class PhoneNumber {
 public:
  // `country`: a region name, or a dialling code as text ("+86", "86") or number. Neither a known
  // name nor a known code: std::invalid_argument("地区代码或地区名错误").
  explicit PhoneNumber(std::string number, std::variant<std::string, std::int64_t> country = std::string("+86"));

  // "+<code> <number> (bilibili 地区 id <id>)"
  std::string to_string() const;

  std::string number;  // every "-" removed
  std::int64_t code;   // the dialling code
  std::int64_t id_;    // the site's region id, -1 when unknown
};

// Needs a solved captcha of type LOGIN; returns the SMS captcha key.
awaitable<std::string> send_sms(PhoneNumber phonenumber, const Geetest& geetest);
awaitable<LoginResult> login_with_sms(PhoneNumber phonenumber, std::string code, std::string captcha_key);

}  // namespace mirawen::vidkit
