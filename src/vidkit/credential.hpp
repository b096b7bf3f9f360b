#pragma once
// The account's site cookies, handed to every request record as a cookie map, with the checks that
// raise the missing-credential errors when an operation needs a cookie that is absent.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirawen::vidkit {

// Cookie name to value, in sending order.
using CookieMap = std::vector<std::pair<std::string, std::string>>;

// Constructor values; every field is optional. `extras` are further cookies sent under their names.
struct CredentialFields {
  std::optional<std::string> sessdata = std::nullopt;
  std::optional<std::string> bili_jct = std::nullopt;
  std::optional<std::string> buvid3 = std::nullopt;
  std::optional<std::string> buvid4 = std::nullopt;
  std::optional<std::string> dedeuserid = std::nullopt;
  std::optional<std::string> ac_time_value = std::nullopt;
  std::optional<std::string> proxy = std::nullopt;
  std::vector<std::pair<std::string, std::optional<std::string>>> extras = {};
};

class Credential {
 public:
  Credential() = default;
  // A sessdata without "%" is percent-encoded (keeping letters, digits and "_.-~/"); one with "%"
  // is taken as already encoded.
  explicit Credential(CredentialFields fields);

  // SESSDATA, bili_jct, buvid3, buvid4, DedeUserID and ac_time_value fill the fields (stored as
  // given); every other member becomes an extra. Members that are null stay absent.
  static Credential from_cookies(const Json& cookies);

  // SESSDATA, buvid3, buvid4, bili_jct, ac_time_value (empty text when absent), DedeUserID when
  // set, then each non-null extra whose name is not yet used.
  CookieMap get_cookies() const;
  // The first two groups of get_cookies, with an empty buvid3 or buvid4 taken from the process-wide
  // device-id pair (fetched and activated first when needed).
  awaitable<CookieMap> get_buvid_cookies() const;

  bool has_sessdata() const;
  bool has_bili_jct() const;
  bool has_buvid3() const;
  bool has_buvid4() const;
  bool has_dedeuserid() const;
  bool has_ac_time_value() const;

  // Each raises the matching Credential*Exception when its has_ check is false.
  void raise_for_no_sessdata() const;
  void raise_for_no_bili_jct() const;
  void raise_for_no_buvid3() const;
  void raise_for_no_buvid4() const;
  void raise_for_no_dedeuserid() const;
  void raise_for_no_ac_time_value() const;

  // Sends the navigation entry with this credential and returns its `isLogin`; a logged-out reply
  // (code -101) raises ResponseCodeException.
  awaitable<bool> check_valid() const;

  // Whether the site wants the cookies renewed (`refresh` of the cookie-info entry).
  awaitable<bool> check_refresh() const;
  // Renews the login cookies with the refresh token: needs bili_jct and ac_time_value
  // (checked before anything is sent). On success sessdata, bili_jct, dedeuserid and ac_time_value
  // take the new values; every other field stays. The site's refusals raise
  // CookiesRefreshException; whatever fails, the credential is left unchanged.
  awaitable<void> refresh();

  std::optional<std::string> sessdata;
  std::optional<std::string> bili_jct;
  std::optional<std::string> buvid3;
  std::optional<std::string> buvid4;
  std::optional<std::string> dedeuserid;
  std::optional<std::string> ac_time_value;
  std::optional<std::string> proxy;
  std::vector<std::pair<std::string, std::optional<std::string>>> extras;
};

// The site's cookie-refresh public key (PEM): section "vidkit" of the configuration document may
// set "cookie_refresh_public_key"; a missing or empty value keeps the site's published key.
std::string cookie_refresh_public_key();

// A time-based (version 1) UUID in lower-case hyphenated form, as the site's pages make for buvid3
// (without the "infoc" suffix).
std::string buvid3_uuid();

// The lower-case hex RSA-OAEP (SHA-256) encryption of "refresh_<timestamp_ms>" under
// cookie_refresh_public_key(); fresh random padding makes every call's text differ.
std::string correspond_path(std::int64_t timestamp_ms);

}  // namespace mirawen::vidkit
