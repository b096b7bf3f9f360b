#pragma once
// Cookie-refresh routes of the fake site: cookie info, the correspond page (the path decrypted with
// the fake's own RSA key and checked to be "refresh_" plus a current millisecond time, else 404),
// the refresh call that sets new cookies, and the confirmation.

#include "support/fake_site.hpp"

#include <memory>
#include <string>

namespace mirawen::test {

struct FakeCookieRefreshPaths {
  static constexpr const char* kInfo = "/x/passport-login/web/cookie/info";
  static constexpr const char* kCorrespond = "/correspond/1/.*";
  static constexpr const char* kRefresh = "/x/passport-login/web/cookie/refresh";
  static constexpr const char* kConfirm = "/x/passport-login/web/confirm/refresh";
};

// What the fake expects of the old login and hands out as the new one.
struct FakeCookieRefresh {
  bool wants_refresh = true;
  std::string old_bili_jct = "old-jct";
  std::string old_token = "old-token";
  std::string refresh_csrf = "csrf-from-page";
  std::string new_sessdata = "new-sess";
  std::string new_bili_jct = "new-jct";
  std::string new_dedeuserid = "77";
  std::string new_token = "new-token";
  bool refuse_confirm = false;
};

// A fresh 1024-bit RSA pair; the public half as a PEM block, the private half for decryption.
class TestRsaKey {
 public:
  TestRsaKey();
  ~TestRsaKey();
  TestRsaKey(const TestRsaKey&) = delete;
  TestRsaKey& operator=(const TestRsaKey&) = delete;

  std::string public_pem() const;
  // RSA-OAEP (SHA-256) decryption of lower-case hex; "" when it does not decrypt.
  std::string decrypt_hex(const std::string& hex) const;
  // RSA PKCS#1 v1.5 decryption of Base64 text; "" when it does not decrypt.
  std::string decrypt_pkcs1_base64(const std::string& text) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
};

// The routes check against `state` and decrypt with `key`; both must outlive the site.
void install_cookie_refresh_routes(FakeSite& site, const FakeCookieRefresh& state, const TestRsaKey& key);

}  // namespace mirawen::test
