/*
 * Plays the server side of renewing a web login, with an RSA key pair for the encrypted step. The
 * client learns whether a refresh is due, fetches a page by an encrypted time stamp, trades the
 * csrf found there and its old token for new cookies, then confirms. The routes keep no record of
 * progress: the order holds because each later step demands values that an earlier one handed out.
 * The state is only read here, so a test decides every outcome by what it puts there.
 */
#include "support/fake_site_cookie_refresh.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <vector>

namespace mirawen::test {

// Defined here so that the header needs no OpenSSL types. The destructor has to stay in this file
// as well, since unique_ptr needs the complete type to delete it.
struct TestRsaKey::Key {
  EVP_PKEY* pkey = nullptr;
};

TestRsaKey::TestRsaKey() : key_(std::make_unique<Key>()) {
  // A 1024-bit key makes 128-byte ciphertexts, 256 hex digits. OAEP with SHA-256 then leaves 128 -
  // 2 * 32 - 2 = 62 bytes for the message, enough for the 21 characters of "refresh_" and its 13
  // digits.
  key_->pkey = EVP_RSA_gen(1024);
  if (!key_->pkey) throw std::runtime_error("RSA key generation failed");
}

TestRsaKey::~TestRsaKey() { EVP_PKEY_free(key_->pkey); }

std::string TestRsaKey::public_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key_->pkey);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own buffer and has no terminating zero, so it is copied by length
  // before BIO_free.
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string TestRsaKey::decrypt_hex(const std::string& hex) const {
  // Upper-case digits are refused as well. Without this check strtoul would quietly turn a bad
  // pair into 0 or a partial value.
  if (hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) return "";
  std::vector<unsigned char> in;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    in.push_back(static_cast<unsigned char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_->pkey, nullptr);
  std::string plain;
  std::size_t size = 0;
  // The digest and the MGF1 digest are set separately because both default to SHA-1; the client
  // has to encrypt with SHA-256 for both. A failing step ends the chain and leaves `plain` empty.
  if (ctx && EVP_PKEY_decrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0 &&
      EVP_PKEY_decrypt(ctx, nullptr, &size, in.data(), in.size()) > 0) {
    // The first call, without an output buffer, gives only an upper bound for the size. The second
    // sets `size` to the real length, such as 21, and only that many bytes are kept.
    std::vector<unsigned char> out(size);
    if (EVP_PKEY_decrypt(ctx, out.data(), &size, in.data(), in.size()) > 0) plain.assign(out.begin(), out.begin() + size);
  }
  EVP_PKEY_CTX_free(ctx);
  return plain;
}

std::string TestRsaKey::decrypt_pkcs1_base64(const std::string& text) const {
  std::vector<unsigned char> in(text.size());
  const int decoded = EVP_DecodeBlock(in.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  // Negative when the text holds characters outside Base64 or its length is not a multiple of 4.
  if (decoded < 0) return "";
  // EVP_DecodeBlock counts the padding "=" as zero bytes.
  std::size_t length = static_cast<std::size_t>(decoded);
  // A 128-byte ciphertext is 172 characters ending in one "=". It decodes to 129 bytes, and this
  // brings the length back to 128; one byte more than the key size would not decrypt.
  for (auto it = text.rbegin(); it != text.rend() && *it == '=' && length > 0; ++it) --length;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_->pkey, nullptr);
  std::string plain;
  std::size_t size = 0;
  if (ctx && EVP_PKEY_decrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
      EVP_PKEY_decrypt(ctx, nullptr, &size, in.data(), length) > 0) {
    std::vector<unsigned char> out(size);
    if (EVP_PKEY_decrypt(ctx, out.data(), &size, in.data(), length) > 0) plain.assign(out.begin(), out.begin() + size);
  }
  EVP_PKEY_CTX_free(ctx);
  return plain;
}

namespace {

// "refresh_" and a millisecond time within a minute of now.
bool is_current_refresh_text(const std::string& text) {
  std::smatch match;
  static const std::regex kForm("refresh_([0-9]{13})");
  // The whole text must match, so the "" of a failed decryption is refused here too. Thirteen
  // digits always fit the stoll below.
  if (!std::regex_match(text, match, kForm)) return false;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The difference may go either way: 59999 ms passes, 60000 does not. The time is the real system
  // clock's, not one a test can move.
  return std::llabs(std::stoll(match[1].str()) - now) < 60000;
}

void reply(httplib::Response& res, int code, const std::string& message, const Json& data) {
  res.set_content(FakeSite::envelope(code, message, data), "application/json");
}

}  // namespace

void install_cookie_refresh_routes(FakeSite& site, const FakeCookieRefresh& state, const TestRsaKey& key) {
  site.route("GET", FakeCookieRefreshPaths::kInfo, [&state](const httplib::Request&, httplib::Response& res) {
    reply(res, 0, "0", {{"refresh", state.wants_refresh}, {"timestamp", 1700000000000}});
  });
  site.route("GET", FakeCookieRefreshPaths::kCorrespond, [&state, &key](const httplib::Request& req,
                                                                        httplib::Response& res) {
    // The route's pattern ensures the 14-character prefix, so substr cannot throw.
    const std::string path = req.path.substr(std::string("/correspond/1/").size());
    if (!is_current_refresh_text(key.decrypt_hex(path))) {
      res.status = 404;
      return res.set_content("<html>404</html>", "text/html");
    }
    // The id occurs twice and only the first div holds the csrf. A client that picks the second
    // sends "x" and is refused by the refresh route.
    res.set_content("<html><div id=\"1-name\">" + state.refresh_csrf + "</div><div id=\"1-name\">x</div></html>",
                    "text/html");
  });
  site.route("POST", FakeCookieRefreshPaths::kRefresh, [&state](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("csrf") != state.old_bili_jct || req.get_param_value("refresh_token") != state.old_token ||
        req.get_param_value("refresh_csrf") != state.refresh_csrf || req.get_param_value("source") != "main_web") {
      return reply(res, 86095, "refresh_csrf 错误或 refresh_token 与 cookie 不匹配", nullptr);
    }
    // set_header adds a header rather than replacing one of the same name, so all three cookies
    // reach the client.
    res.set_header("Set-Cookie", "SESSDATA=" + state.new_sessdata + "; Path=/; HttpOnly");
    res.set_header("Set-Cookie", "bili_jct=" + state.new_bili_jct + "; Path=/");
    res.set_header("Set-Cookie", "DedeUserID=" + state.new_dedeuserid + "; Path=/");
    reply(res, 0, "0", {{"status", 0}, {"message", ""}, {"refresh_token", state.new_token}});
  });
  site.route("POST", FakeCookieRefreshPaths::kConfirm, [&state](const httplib::Request& req, httplib::Response& res) {
    const bool new_login = req.get_header_value("Cookie").find("SESSDATA=" + state.new_sessdata) != std::string::npos;
    // The confirmation mixes both logins: the new session and csrf, but the old refresh token.
    // refuse_confirm fails it even when all of these are right, after the refresh itself has
    // succeeded.
    if (state.refuse_confirm || !new_login || req.get_param_value("csrf") != state.new_bili_jct ||
        req.get_param_value("refresh_token") != state.old_token) {
      return reply(res, -111, "csrf 校验失败", nullptr);
    }
    reply(res, 0, "0", nullptr);
  });
}

}  // namespace mirawen::test
