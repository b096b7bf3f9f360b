// The cookie-refresh exchange of Credential: the correspond page gives a refresh csrf, the refresh
// call gives new cookies and a new refresh token, and the confirmation retires the old token.

#include "core/config.hpp"
#include "utils/random.hpp"
#include "vidkit/credential.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/utils/network.hpp"
#include "vidkit/utils/transport.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace mirawen::vidkit {
namespace {

constexpr std::string_view kSitePublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDLgd2OAkcGVtoE3ThUREbio0Eg\n"
    "Uc/prcajMKXvkCKFCWhJYJcLkcM2DKKcSeFpD/j6Boy538YXnR6VhcuUJOhH2x71\n"
    "nzPjfdTcqMz7djHum0qSZA0AyCBDABUqCrfNgCiJ00Ra7GmRj+YCK1NJEuewlb40\n"
    "JNrRuoEUXpabUzGB8QIDAQAB\n"
    "-----END PUBLIC KEY-----";

// Writes the high four bits of each byte first, so 0x0f gives "0f" and n bytes always give 2n
// digits.
std::string lower_hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0f];
  }
  return text;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A time-based (version 1) UUID with a random clock sequence and a random multicast node, as the
// site's pages set for buvid3.
std::string uuid_v1() {
  // Version 1 UUIDs count time in steps of 100 ns, hence the division.
  const auto unix_100ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count() / 100;
  const std::uint64_t t = static_cast<std::uint64_t>(unix_100ns) + 0x01B21DD213814000ULL;  // since 1582-10-15
  const std::string random = utils::random_hex(8);
  unsigned char tail[8];
  // Two hex digits make one byte, so the loop reads characters 0 to 15 of the random text.
  for (int i = 0; i < 8; ++i) tail[i] = static_cast<unsigned char>(std::stoi(random.substr(i * 2, 2), nullptr, 16));
  // Keeps the low six bits and sets the top two to binary 10, so 0xff becomes 0xbf.
  tail[0] = static_cast<unsigned char>((tail[0] & 0x3f) | 0x80);  // RFC 4122 variant
  tail[2] |= 0x01;                                                 // a random node is marked multicast
  // The lowest 32 bits of the time come first, then the middle 16, then the top 12 with the
  // version 1 in the upper half of their first byte. That is why the third group of the text
  // starts with "1".
  const unsigned char head[8] = {
      static_cast<unsigned char>(t >> 24), static_cast<unsigned char>(t >> 16),
      static_cast<unsigned char>(t >> 8),  static_cast<unsigned char>(t),
      static_cast<unsigned char>(t >> 40), static_cast<unsigned char>(t >> 32),
      static_cast<unsigned char>(((t >> 56) & 0x0f) | 0x10), static_cast<unsigned char>(t >> 48),
  };
  return lower_hex(head, 4) + "-" + lower_hex(head + 4, 2) + "-" + lower_hex(head + 6, 2) + "-" +
         lower_hex(tail, 2) + "-" + lower_hex(tail + 2, 6);
}

// The credential's cookies with a fresh device id in buvid3.
StringPairs cookies_with_fresh_buvid3(const Credential& credential) {
  StringPairs cookies = credential.get_cookies();
  // Changes only the returned copy; the credential keeps its own buvid3. get_cookies lists that
  // name even when the field is absent, so there is an entry to overwrite.
  for (auto& [name, value] : cookies) {
    if (name == "buvid3") value = uuid_v1();
  }
  return cookies;
}

std::string refresh_entry_url(std::string_view entry) {
  return get_api("credential", {"operate", std::string(entry)}).at("url").get<std::string>();
}

// The text of the first <div id="1-name"> of the correspond page.
std::string refresh_csrf_of(const std::string& page) {
  static constexpr std::string_view kStart = "<div id=\"1-name\">";
  const auto start = page.find(kStart);
  if (start == std::string::npos) throw std::runtime_error("correspond page without refresh csrf");
  const auto from = start + kStart.size();
  // Searching from the end of the marker skips any "</div>" that stands earlier in the page.
  const auto end = page.find("</div>", from);
  if (end == std::string::npos) throw std::runtime_error("correspond page without refresh csrf");
  return page.substr(from, end - from);
}

}  // namespace

std::string cookie_refresh_public_key() {
  const Json& cfg = core::config();
  // Held until the function returns, so the key is copied out while the configuration cannot be
  // changed by a holder of the exclusive lock.
  std::shared_lock lock(core::config_mutex());
  const auto section = cfg.find("vidkit");
  if (section != cfg.end() && section->is_object()) {
    const auto key = section->find("cookie_refresh_public_key");
    if (key != section->end() && key->is_string() && !key->get_ref<const std::string&>().empty()) {
      return key->get<std::string>();
    }
  }
  return std::string(kSitePublicKey);
}

std::string buvid3_uuid() { return uuid_v1(); }

std::string correspond_path(std::int64_t timestamp_ms) {
  const std::string pem = cookie_refresh_public_key();
  // The BIO reads the bytes of pem in place without copying them, so pem is declared first and
  // destroyed last.
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                      &BIO_free);
  // A failed BIO gives a null key, so both failures end in the one check below.
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
  if (!key) throw std::invalid_argument("cookie_refresh_public_key is no PEM public key");
  const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                        &EVP_PKEY_CTX_free);
  const std::string message = "refresh_" + std::to_string(timestamp_ms);
  const auto* in = reinterpret_cast<const unsigned char*>(message.data());
  std::size_t size = 0;
  // The conditions run in order and stop at the first failure: the padding has to be chosen before
  // its digests. The last call has no output buffer and only stores in size the room that the
  // result may need.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &size, in, message.size()) <= 0) {
    throw std::runtime_error("RSA-OAEP encryption could not be set up");
  }
  std::vector<unsigned char> out(size);
  // The second call writes the ciphertext and sets size to the bytes really written, which is why
  // lower_hex gets size. A 1024-bit key, for example, gives 128 bytes and so 256 hex digits.
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &size, in, message.size()) <= 0) {
    throw std::runtime_error("RSA-OAEP encryption failed");
  }
  return lower_hex(out.data(), size);
}

awaitable<bool> Credential::check_refresh() const {
  const Json data = co_await call_entry("credential", "info.check_cookies", nullptr, nullptr, *this);
  co_return data.at("refresh").get<bool>();
}

awaitable<void> Credential::refresh() {
  // These checks also make the later dereferences of bili_jct and ac_time_value valid.
  raise_for_no_bili_jct();
  raise_for_no_ac_time_value();
  // Kept because the confirmation at the end must name the token being retired, not the new one.
  const std::string old_token = *ac_time_value;

  BiliRequest page;
  page.url = refresh_entry_url("get_refresh_csrf");
  // The encrypted time goes into the path of the URL. If the entry lacks the placeholder, find
  // returns npos and replace throws std::out_of_range before anything is sent.
  page.url.replace(page.url.find("{correspondPath}"), std::string_view("{correspondPath}").size(),
                   correspond_path(now_ms()));
  page.headers = HEADERS();
  page.cookies = cookies_with_fresh_buvid3(*this);
  const BiliAPIResponse page_reply = co_await site_request(std::move(page));
  if (page_reply.code == 404) throw CookiesRefreshException("correspondPath 过期或错误。");
  if (page_reply.code != 200) throw CookiesRefreshException("获取刷新 Cookies 的 csrf 失败。");
  const std::string refresh_csrf = refresh_csrf_of(page_reply.raw);

  BiliRequest renew;
  renew.method = "POST";
  renew.url = refresh_entry_url("refresh_cookies");
  // The csrf is the current bili_jct, while refresh_csrf is the text just read from the page.
  renew.data = StringPairs{
      {"csrf", *bili_jct}, {"refresh_csrf", refresh_csrf}, {"refresh_token", old_token}, {"source", "main_web"}};
  renew.headers = HEADERS();
  renew.cookies = cookies_with_fresh_buvid3(*this);
  const BiliAPIResponse renew_reply = co_await site_request(std::move(renew));
  if (renew_reply.code != 200) throw CookiesRefreshException("刷新 Cookies 失败");
  const Json body = renew_reply.json();
  // The reply's status and the body's own code must both report success; a body without a code
  // counts as a failure through the default of -1.
  if (body.value("code", -1) != 0) throw CookiesRefreshException("刷新 Cookies 失败");

  // A reply that lacks one of these cookies or the refresh token throws here, before any member
  // has changed. The constructor also encodes the new sessdata if it has no "%".
  const Credential renewed({.sessdata = renew_reply.cookies.at("SESSDATA"),
                            .bili_jct = renew_reply.cookies.at("bili_jct"),
                            .dedeuserid = renew_reply.cookies.at("DedeUserID"),
                            .ac_time_value = body.at("data").at("refresh_token").get<std::string>()});
  // The confirmation pairs the new login with the old token: it is sent with the renewed
  // credential and its csrf.
  co_await call_entry("credential", "operate.confirm_refresh", nullptr,
                      {{"csrf", *renewed.bili_jct}, {"refresh_token", old_token}}, renewed);

  // Assigned only after the last co_await, so code that runs while this coroutine is suspended
  // still sees the complete old set, never a mixture.
  sessdata = renewed.sessdata;
  bili_jct = renewed.bili_jct;
  dedeuserid = renewed.dedeuserid;
  ac_time_value = renewed.ac_time_value;
}

}  // namespace mirawen::vidkit
