/*
 * Turns a QR scan, a password or an SMS code into a Credential. For the QR login, generate_qrcode
 * stores a link and key in the object, and check_state polls with that key until it can store the
 * credential. The password and SMS logins keep no state: they post a form, refuse a non-zero code,
 * and return either a Credential or a LoginCheck, depending on the reply's status. On a
 * LoginCheck, send_sms must come before complete_check, which needs the captcha key stored there.
 * Each new Credential passes through logged_in before it is handed out or stored.
 */
#include "vidkit/login_v2.hpp"

#include "utils/json_access.hpp"
#include "utils/qr_code.hpp"
#include "utils/resources.hpp"
#include "utils/text.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/utils/buvid.hpp"
#include "vidkit/utils/hosts.hpp"
#include "vidkit/utils/network.hpp"
#include "vidkit/utils/transport.hpp"
#include "vidkit/utils/utils.hpp"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace mirawen::vidkit {
namespace {

using utils::string_member;

// Poll codes of the web channel (in the data member) and of the TV channel (top level).
constexpr int kDone = 0;
// check_web alone tests 86101 and check_tv alone tests 86039; the other codes are shared by both
// channels.
constexpr int kWebNotScanned = 86101;
constexpr int kScannedNotConfirmed = 86090;
constexpr int kExpired = 86038;
constexpr int kTvNotConfirmed = 86039;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each call builds a new Api, so the flags and data a caller sets stay with that one request. An
// entry absent from the table makes at() throw.
Api login_api(std::string_view channel, const char* entry) {
  return Api(login_v2::API().at("qrcode").at(std::string(channel)).at(entry));
}

// The pipeline gives null for an empty body.
const Json& non_empty(const Json& reply) {
  // The argument itself is returned below, not a copy. A caller passing a temporary must copy it
  // within the same expression, as `const Json data = non_empty(co_await ...)` does.
  if (reply.is_null()) throw ResponseException("接口返回空响应");
  return reply;
}

// A code given as text, such as "0", is refused like a missing one, so a malformed reply cannot
// pass for the success code 0. The -1 in the exception stands for "no code".
int code_of(const Json& reply) {
  const auto code = reply.is_object() ? reply.find("code") : reply.end();
  if (!reply.is_object() || code == reply.end() || !code->is_number_integer()) {
    throw ResponseCodeException(-1, "API 返回数据未含 code 字段", reply);
  }
  return code->get<int>();
}

// Never returns, so after this call the pollers may take the code to be kDone. Without a `message`
// in the reply the fixed text is used.
[[noreturn]] void raise_unknown_state(int code, const Json& reply) {
  std::string message = "未知的二维码状态";
  if (reply.is_object() && reply.contains("message")) message = json_value_text(reply["message"]);
  throw ResponseCodeException(code, std::move(message), reply);
}

// A success that gave no login cookies is no login: saving it would replace a working cookie file
// with empty values.
Credential logged_in(Credential credential) {
  if (!credential.has_sessdata() || !credential.has_bili_jct() || !credential.has_dedeuserid()) {
    throw LoginError("登录成功的回复中缺少 SESSDATA、bili_jct 或 DedeUserID");
  }
  return credential;
}

// The login cookies a success link carries in its query.
Credential credential_from_link(const std::string& link, std::string refresh_token) {
  const auto question = link.find('?');
  if (question == std::string::npos) throw LoginError("登录成功的回复中没有 Cookie 信息");
  std::string sessdata, bili_jct, dedeuserid;
  // For a query "SESSDATA=ab%2Cc&bili_jct=9f&DedeUserID=42" the loop sees three pieces and keeps
  // "ab%2Cc", "9f" and "42". Their order does not matter, and of a repeated name the last one
  // wins.
  for (const std::string& piece : utils::split(std::string_view(link).substr(question + 1), "&")) {
    // Values stay as the link carries them (still percent-encoded). The checksum cookie, whose
    // name continues "DedeUserID" with underscores, matches none of these.
    if (piece.starts_with("SESSDATA")) {
      // "SESSDATA=" is nine characters long, so the value starts at index 9; a piece no longer
      // than that has no value and gives an empty string. "bili_jct=" has the same length.
      sessdata = piece.size() > 9 ? piece.substr(9) : "";
    } else if (piece.starts_with("bili_jct")) {
      bili_jct = piece.size() > 9 ? piece.substr(9) : "";
    } else if (piece.size() >= 11 && utils::ascii_lower(piece.substr(0, 11)) == "dedeuserid=") {
      // The eleven characters compared include the "=", and lower-casing accepts the name in
      // whatever letter case the link uses.
      dedeuserid = piece.substr(11);
    }
  }
  return logged_in(Credential(
      {.sessdata = sessdata, .bili_jct = bili_jct, .dedeuserid = dedeuserid, .ac_time_value = std::move(refresh_token)}));
}

}  // namespace

namespace login_v2 {
// The table is loaded at the first call and kept until the program ends, so references into it
// stay valid. If loading throws, the static stays uninitialised and the next call tries again.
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
  // Reached only by a value outside the four enumerators; leaving out a default label lets
  // compilers warn when a new enumerator has no case.
  return "scan";
}

QrCodeLogin::QrCodeLogin(QrCodeLoginChannel platform) : channel_(platform) {}

Credential QrCodeLogin::get_credential() const {
  // Has to come before the dereference: reading an empty optional is undefined behaviour.
  raise_for_statement(credential_.has_value());
  return *credential_;
}

// The channels name the polling key differently, `qrcode_key` on the web and `auth_code` on TV.
// Both end up in qr_key, so polling needs only channel_ and qr_key, and the rendering below needs
// only qr_link.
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
  // Level L spends less of the code on error correction than the picture's level M, which can keep
  // the terminal rendering smaller.
  terminal_ = utils::qr_terminal(qr_link, utils::QrLevel::L, 1, false);
}

// Needs an earlier generate_qrcode on the same object, since both pollers identify the login by
// the qr_key it stored.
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
  // The waiting and expiry codes have returned by now, so everything except 0 throws and
  // credential_ is set on the success code alone.
  if (code != kDone) raise_unknown_state(code, data);

  // On the web channel the cookies come in the query of `url`, while the refresh token is a
  // separate member beside it.
  credential_ = credential_from_link(string_member(data, "url"), string_member(data, "refresh_token"));
  co_return QrCodeLoginEvents::DONE;
}

awaitable<QrCodeLoginEvents> QrCodeLogin::check_tv() {
  Api api = login_api("tv", "get_events");
  api.no_csrf = true;
  api.update_data({{"auth_code", qr_key}, {"ts", unix_now()}, {"local_id", 0}});
  // The TV state code stands at the top level of the reply, so the raw reply is taken here where
  // check_web uses result().
  const Json reply = non_empty(co_await api.request_raw());
  const int code = code_of(reply);
  // TV's 86039 is reported as SCAN, the same event the web channel gives for 86101.
  if (code == kTvNotConfirmed) co_return QrCodeLoginEvents::SCAN;
  // Documented for this step as scanned and not yet confirmed.
  if (code == kScannedNotConfirmed) co_return QrCodeLoginEvents::CONF;
  if (code == kExpired) co_return QrCodeLoginEvents::TIMEOUT;
  if (code != kDone) raise_unknown_state(code, reply);

  // `reply` is known to be an object here, because code_of threw otherwise. `data` points into it,
  // so `reply` must stay alive and unchanged while the cookies are read.
  const Json* data = reply.contains("data") && reply["data"].is_object() ? &reply["data"] : nullptr;
  if (!data || !data->contains("cookie_info") || !(*data)["cookie_info"].is_object()) {
    throw LoginError("登录成功的回复中没有 Cookie 信息");
  }
  CredentialFields fields;
  // A missing `cookies` list counts as empty; the fields then stay unset and logged_in throws.
  // Entries that are not objects are skipped, and other cookie names are ignored.
  for (const Json& cookie : (*data)["cookie_info"].value("cookies", Json::array())) {
    if (!cookie.is_object()) continue;
    const std::string name = string_member(cookie, "name");
    const std::string value = string_member(cookie, "value");
    if (name == "SESSDATA") fields.sessdata = value;
    if (name == "bili_jct") fields.bili_jct = value;
    if (name == "DedeUserID") fields.dedeuserid = value;
  }
  if (data->contains("refresh_token")) fields.ac_time_value = string_member(*data, "refresh_token");
  // logged_in runs before the assignment, so a reply lacking a cookie throws and leaves
  // credential_ as it was.
  credential_ = logged_in(Credential(std::move(fields)));
  co_return QrCodeLoginEvents::DONE;
}

// ---- password and SMS login ----------------------------------------------------------------------

namespace {

// Values of `status` in a login reply that lead to a LoginCheck: 1 and 2 are tested after a
// password login, 5 after an SMS login.
constexpr int kCheckByPassword1 = 1;
constexpr int kCheckByPassword2 = 2;
constexpr int kCheckBySms = 5;

// Base64 gives 4 characters for every started group of 3 bytes: 256 bytes make 86 groups and 344
// characters. EVP_EncodeBlock also writes a closing NUL, which falls on the string's own
// terminator and is not in the count it returns.
std::string base64(const unsigned char* bytes, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string default_user_agent() {
  for (const auto& [name, value] : HEADERS()) {
    if (name == "User-Agent") return value;
  }
  return {};
}

// The type is tested first, so a captcha of the wrong type is reported as such even when it is
// unsolved. Callers run this before get_result.
void check_captcha(const Geetest& geetest, GeetestType type, const char* wrong_type) {
  if (geetest.get_test_type() != type) throw GeetestException(wrong_type);
  if (!geetest.has_done()) throw GeetestException("未完成验证。");
}

// Requests that are sent without an Api still take their address from the same table.
std::string entry_url(const char* group, const char* entry) {
  return login_v2::API().at(group).at(entry).at("url").get<std::string>();
}

// A form POST straight through the transport with the login pages' headers and the process's buvid3.
awaitable<BiliAPIResponse> post_login_form(std::string url, RequestData body, std::string referer) {
  // The coroutine suspends here before it has used its parameters. They are taken by value so that
  // it owns them until the request is built. Of the two identifiers only buvid3 is sent.
  const auto [buvid3, buvid4] = co_await get_buvid();
  BiliRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.data = std::move(body);
  request.headers = {{"User-Agent", default_user_agent()},
                     {"Referer", std::move(referer)},
                     {"Content-Type", "application/x-www-form-urlencoded"}};
  request.cookies = {{"buvid3", buvid3}};
  co_return co_await site_request(std::move(request));
}

// The reply's `code`; anything but 0 is the site's refusal.
Json accepted(const BiliAPIResponse& reply) {
  Json body = reply.json();
  // The default -1 makes an object without `code` count as a refusal.
  if (!body.is_object() || body.value("code", -1) != 0) {
    throw LoginError(body.is_object() && body.contains("message") ? json_value_text(body["message"])
                                                                  : std::string("登录失败"));
  }
  return body;
}

// Gives a shared empty object when `data` is missing or no object, so callers can look up members
// without a test. Otherwise the result refers into `body`, which must outlive it.
const Json& data_of(const Json& body) {
  static const Json kEmpty = Json::object();
  const auto it = body.find("data");
  return it != body.end() && it->is_object() ? *it : kEmpty;
}

// The login cookies the reply set, and the refresh token of its body.
Credential credential_from_reply(const BiliAPIResponse& reply, const Json& body) {
  // A cookie the reply did not set becomes nullopt, not an empty string.
  const auto cookie = [&](const char* name) -> std::optional<std::string> {
    const auto it = reply.cookies.find(name);
    return it == reply.cookies.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  const Json& data = data_of(body);
  return logged_in(Credential({.sessdata = cookie("SESSDATA"),
                               .bili_jct = cookie("bili_jct"),
                               .dedeuserid = cookie("DedeUserID"),
                               .ac_time_value = data.contains("refresh_token")
                                                    ? std::optional<std::string>(string_member(data, "refresh_token"))
                                                    : std::nullopt}));
}

// A missing or non-integer status reads as 0, which matches none of the check values, so the login
// goes on to read the cookies.
int status_of(const Json& data) {
  const auto it = data.find("status");
  return it != data.end() && it->is_number_integer() ? it->get<int>() : 0;
}

// A decimal integer without sign, or nullopt.
std::optional<std::int64_t> parse_code(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "86" gives 86, while "86a" stops at the "a" and gives nullopt,
  // as does a number too large for 64 bits. from_chars does not accept a leading "+", so callers
  // strip it first.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "+86" and "++86" both give "86", and "+" alone gives an empty view. The result shares the
// caller's characters.
std::string_view without_plus(std::string_view code) {
  while (code.starts_with('+')) code.remove_prefix(1);
  return code;
}

}  // namespace

std::string encrypt(std::string_view hash, std::string_view key, std::string_view password) {
  // The BIO reads straight from the memory of `key` without copying it, so `key` must stay valid
  // until the PEM text is parsed.
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())),
                                                      &BIO_free);
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
  // Only text that does not parse ends here. A PEM key of a type that cannot do this encryption
  // gets past this test and fails in the set-up below with a runtime_error.
  if (!pkey) throw std::invalid_argument("登录公钥不是 PEM 格式的 RSA 公钥");
  const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr),
                                                                        &EVP_PKEY_CTX_free);
  const std::string message = std::string(hash) + std::string(password);
  const auto* in = reinterpret_cast<const unsigned char*>(message.data());
  std::size_t size = 0;
  // These calls report failure with 0 or a negative number, hence the `<= 0`. The EVP_PKEY_encrypt
  // call with a null output encrypts nothing and only stores the needed buffer size in `size`.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &size, in, message.size()) <= 0) {
    throw std::runtime_error("RSA 加密无法进行");
  }
  std::vector<unsigned char> out(size);
  // `size` goes in as the buffer's capacity and comes back as the bytes written. The padding takes
  // at least 11 bytes, so a 2048-bit key (256 bytes) has room for 245 bytes of hash and password
  // together; more fails here.
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &size, in, message.size()) <= 0) {
    throw std::runtime_error("RSA 加密失败（密码过长？）");
  }
  return base64(out.data(), size);
}

awaitable<LoginResult> login_with_password(std::string username, std::string password, const Geetest& geetest) {
  check_captcha(geetest, GeetestType::LOGIN, "验证码类型错误。请使用 GeetestType.LOGIN");
  // Copied out before the first co_await, so the `geetest` reference is not used after the
  // coroutine has suspended.
  const GeetestMeta captcha = geetest.get_result();
  // Hash and key come from one reply and are used together; a new pair is fetched for each login.
  const Json token = co_await Api(login_v2::API().at("password").at("get_token")).result();
  const std::string encrypted =
      encrypt(token.at("hash").get<std::string>(), token.at("key").get<std::string>(), password);
  const BiliAPIResponse reply = co_await post_login_form(entry_url("password", "login"),
                                                         StringPairs{{"username", username},
                                                                     {"password", encrypted},
                                                                     {"keep", "0"},
                                                                     {"token", captcha.token},
                                                                     {"challenge", captcha.challenge},
                                                                     {"validate", captcha.validate},
                                                                     {"seccode", captcha.seccode}},
                                                         std::string(PASSPORT_HOST) + "/login");
  const Json body = accepted(reply);
  const Json& data = data_of(body);
  const int status = status_of(data);
  // The LoginCheck constructor reads the token from this link and throws LoginError when there is
  // none.
  if (status == kCheckByPassword1 || status == kCheckByPassword2) co_return LoginCheck(string_member(data, "url"));
  co_return credential_from_reply(reply, body);
}

std::vector<Country> get_countries_list() {
  const auto bytes = utils::resource("vidkit/data/countries_codes.json");
  if (!bytes) throw std::runtime_error("缺少地区代码文件 countries_codes.json");
  std::vector<Country> countries;
  for (const Json& row : Json::parse(*bytes)) {
    // `country_id` may be text or a number in the file; "86" and 86 both become 86.
    const Json& code = row.at("country_id");
    countries.push_back({.name = row.at("cname").get<std::string>(),
                         .id = row.at("id").get<std::int64_t>(),
                         .code = code.is_string() ? std::stoll(code.get<std::string>()) : code.get<std::int64_t>()});
  }
  return countries;
}

// The name is searched for the keyword as given, the code for the keyword without its plus signs.
// "+86" thus finds code 86 and also a code such as 886, since any part of the code may match. An
// empty keyword or "+" alone matches every region.
std::vector<Country> search_countries(std::string_view keyword) {
  const std::string_view digits = without_plus(keyword);
  std::vector<Country> found;
  for (Country& country : get_countries_list()) {
    if (country.name.find(keyword) != std::string::npos || std::to_string(country.code).find(digits) != std::string::npos) {
      found.push_back(std::move(country));
    }
  }
  return found;
}

// The name must match byte for byte, unlike the partial match of search_countries.
bool have_country(std::string_view keyword) {
  for (const Country& country : get_countries_list()) {
    if (country.name == keyword) return true;
  }
  return false;
}

// Text that is no number throws, while a number that is merely unknown gives false through the
// overload below.
bool have_code(std::string_view code) {
  const auto number = parse_code(without_plus(code));
  if (!number) throw std::invalid_argument("地区代码参数错误");
  return have_code(*number);
}

bool have_code(std::int64_t code) {
  for (const Country& country : get_countries_list()) {
    if (country.code == code) return true;
  }
  return false;
}

std::int64_t get_code_by_country(std::string_view name) {
  for (const Country& country : get_countries_list()) {
    if (country.name == name) return country.code;
  }
  return -1;
}

// When several regions share a dialling code, the first in the file's order decides the id.
std::int64_t get_id_by_code(std::int64_t code) {
  for (const Country& country : get_countries_list()) {
    if (country.code == code) return country.id;
  }
  return -1;
}

PhoneNumber::PhoneNumber(std::string number_, std::variant<std::string, std::int64_t> country) : code(-1), id_(-1) {
  // Only hyphens are dropped: "555-0100" becomes "5550100", while spaces and other characters
  // stay.
  for (const char c : number_) {
    if (c != '-') number += c;
  }
  // Text is tried as a region name first and as a code only when no region has that name: "+86" is
  // no name, so it is parsed to 86 and looked up. The last branch can therefore only hold a
  // number.
  if (const auto* name = std::get_if<std::string>(&country); name && have_country(*name)) {
    code = get_code_by_country(*name);
  } else if (const auto* text = std::get_if<std::string>(&country)) {
    // A text that is no region name and no number is neither a known name nor a known code.
    const auto parsed = parse_code(without_plus(*text));
    if (!parsed || !have_code(*parsed)) throw std::invalid_argument("地区代码或地区名错误");
    code = *parsed;
  } else {
    code = std::get<std::int64_t>(country);
    if (!have_code(code)) throw std::invalid_argument("地区代码或地区名错误");
  }
  // Each branch above has made sure the code is in the list, so the lookup finds a row.
  id_ = get_id_by_code(code);
}

std::string PhoneNumber::to_string() const {
  return "+" + std::to_string(code) + " " + number + " (bilibili 地区 id " + std::to_string(id_) + ")";
}

awaitable<std::string> send_sms(PhoneNumber phonenumber, const Geetest& geetest) {
  check_captcha(geetest, GeetestType::LOGIN, "验证码类型错误。请使用 GeetestType.LOGIN");
  const GeetestMeta captcha = geetest.get_result();
  // The site reads this body in exactly this order, "/" percent-encoded as well.
  const std::string body = to_form_urlencoded(Json{{"source", "main_web"},
                                                   {"tel", phonenumber.number},
                                                   {"cid", phonenumber.code},
                                                   {"validate", captcha.validate},
                                                   {"token", captcha.token},
                                                   {"seccode", captcha.seccode},
                                                   {"challenge", captcha.challenge}});
  const BiliAPIResponse reply =
      co_await post_login_form(entry_url("sms", "send"), body, std::string(MAIN_HOST) + "/");
  const Json sent = accepted(reply);
  // This key ties the sent SMS to the login; the caller passes it to login_with_sms together with
  // the received code.
  co_return string_member(data_of(sent), "captcha_key");
}

awaitable<LoginResult> login_with_sms(PhoneNumber phonenumber, std::string code, std::string captcha_key) {
  const BiliAPIResponse reply = co_await post_login_form(entry_url("sms", "login"),
                                                         StringPairs{{"tel", phonenumber.number},
                                                                     {"cid", std::to_string(phonenumber.code)},
                                                                     {"code", code},
                                                                     {"source", "main_web"},
                                                                     {"captcha_key", captcha_key},
                                                                     {"keep", "true"}},
                                                         std::string(MAIN_HOST) + "/");
  const Json body = accepted(reply);
  const Json& data = data_of(body);
  if (status_of(data) == kCheckBySms) co_return LoginCheck(string_member(data, "url"));
  // Unlike the password login, the SMS login reads its cookies from the query of `url` and not
  // from the cookies the reply set.
  co_return credential_from_link(string_member(data, "url"), string_member(data, "refresh_token"));
}

LoginCheck::LoginCheck(std::string check_url) : check_url_(std::move(check_url)) {
  // The parsed view refers to the characters of check_url_, so the member is parsed and not the
  // moved-from argument. A link that does not parse throws nothing here; it leaves the token empty
  // and ends in the LoginError below.
  const auto parsed = boost::urls::parse_uri_reference(check_url_);
  if (parsed) {
    for (const auto& param : parsed->params()) {
      // params() gives percent-decoded keys and values. A bare `request_id` without "=" counts as
      // absent, whereas `request_id=` sets an empty one.
      if (param.key == "tmp_token" && param.has_value) tmp_token_ = param.value;
      if (param.key == "request_id" && param.has_value) request_id_ = param.value;
    }
  }
  if (tmp_token_.empty()) throw LoginError("安全验证链接中没有 tmp_token");
}

awaitable<Json> LoginCheck::fetch_info() {
  co_return co_await call_entry("login", "safecenter.check_info", {{"tmp_code", tmp_token_}}, nullptr);
}

awaitable<void> LoginCheck::send_sms(const Geetest& geetest) {
  check_captcha(geetest, GeetestType::VERIFY, "验证码类型错误。请使用 GeetestType.VERIFY");
  const GeetestMeta captcha = geetest.get_result();
  Api api = entry_api("login", "safecenter.send");
  api.no_csrf = true;
  // Whether the link had a request id decides the kind of SMS here; complete_check picks its
  // exchange entry by the same test, so the two must stay in step.
  api.update_data({{"sms_type", request_id_ ? "loginTelCheck" : "secLogin"},
                   {"tmp_code", tmp_token_},
                   {"recaptcha_token", captcha.token},
                   {"gee_challenge", captcha.challenge},
                   {"gee_gt", captcha.gt},
                   {"gee_validate", captcha.validate},
                   {"gee_seccode", captcha.seccode}});
  const Json data = co_await api.result();
  // If the reply has no key, at() throws and captcha_key_ keeps its earlier state. A repeated send
  // replaces the key, and complete_check uses the latest one.
  captcha_key_ = data.at("captcha_key").get<std::string>();
}

awaitable<Credential> LoginCheck::complete_check(std::string code) {
  if (!captcha_key_) throw LoginError("尚未发送验证码。");
  const HeaderMap headers = {{"User-Agent", default_user_agent()}, {"Referer", check_url_}};
  // The check ends in two steps: the SMS code is traded for an exchange code, and that code is
  // then posted for the login cookies. With a request id the form names its kind in `type`,
  // without one in `verify_type`.
  Api exchange = request_id_ ? entry_api("login", "safecenter.get_exchange")
                             : entry_api("login", "safecenter.get_exchange_no_request_id");
  exchange.no_csrf = true;
  exchange.update_headers(headers);
  if (request_id_) {
    exchange.update_data({{"type", "loginTelCheck"},
                          {"code", code},
                          {"tmp_code", tmp_token_},
                          {"request_id", *request_id_},
                          {"captcha_key", *captcha_key_}});
  } else {
    exchange.update_data(
        {{"verify_type", "sms"}, {"tmp_code", tmp_token_}, {"captcha_key", *captcha_key_}, {"code", code}});
  }
  const Json exchanged = co_await exchange.result();

  StringPairs form = {{"code", json_value_text(exchanged.at("code"))}};
  if (!request_id_) {
    // The inner address is percent-encoded because it is itself a query value; otherwise its own
    // special characters could be read as part of the outer address.
    form.emplace_back("go_url", std::string(PASSPORT_HOST) + "/pc/passport/risk/secTip?gourl=" +
                                    quote(std::string(MAIN_HOST) + "/") + "&bind_tel=1");
  }
  // Built by hand because it repeats the exchange's headers, with the check link as Referer, and
  // sends no buvid3 cookie, unlike post_login_form.
  BiliRequest request;
  request.method = "POST";
  request.url = entry_url("safecenter", "get_cookies");
  request.data = std::move(form);
  request.headers = headers;
  const BiliAPIResponse reply = co_await site_request(std::move(request));
  // The body's `code` is not looked at; a refusal shows as missing cookies, for which logged_in
  // throws LoginError.
  co_return credential_from_reply(reply, reply.json());
}

}  // namespace mirawen::vidkit
