/*
 * Holds a login's cookie values as optional text and turns them into the cookie list that requests
 * send. Values enter through the constructor or from_cookies, and get_cookies writes them out in a
 * fixed order that get_buvid_cookies depends on. An empty string counts as absent in the has_
 * checks, and the raise_for_ methods turn those checks into exceptions. Nothing here changes a
 * credential once it is built.
 */
#include "vidkit/credential.hpp"

#include "vidkit/exceptions.hpp"
#include "vidkit/utils/buvid.hpp"
#include "vidkit/utils/network.hpp"
#include "vidkit/utils/utils.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::vidkit {
namespace {

bool present(const std::optional<std::string>& v) { return v && !v->empty(); }

std::optional<std::string> text_or_absent(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return json_value_text(v);
}

}  // namespace

Credential::Credential(CredentialFields fields)
    : sessdata(std::move(fields.sessdata)),
      bili_jct(std::move(fields.bili_jct)),
      buvid3(std::move(fields.buvid3)),
      buvid4(std::move(fields.buvid4)),
      dedeuserid(std::move(fields.dedeuserid)),
      ac_time_value(std::move(fields.ac_time_value)),
      proxy(std::move(fields.proxy)),
      extras(std::move(fields.extras)) {
  // An encoded value must not be encoded twice: "a,b" becomes "a%2Cb", while "a%2Cb" already has a
  // "%" and stays.
  if (sessdata && sessdata->find('%') == std::string::npos) sessdata = quote(*sessdata, "/");
}

// Fills the fields directly, so the constructor's encoding of sessdata is not applied. Input that
// is not an object gives an empty credential.
Credential Credential::from_cookies(const Json& cookies) {
  Credential c;
  if (!cookies.is_object()) return c;
  for (const auto& [name, value] : cookies.items()) {
    auto v = text_or_absent(value);
    if (name == "SESSDATA") c.sessdata = v;
    else if (name == "bili_jct") c.bili_jct = v;
    else if (name == "buvid3") c.buvid3 = v;
    else if (name == "buvid4") c.buvid4 = v;
    else if (name == "DedeUserID") c.dedeuserid = v;
    else if (name == "ac_time_value") c.ac_time_value = v;
    else c.extras.emplace_back(name, v);
  }
  return c;
}

CookieMap Credential::get_cookies() const {
  CookieMap cookies = {
      {"SESSDATA", sessdata.value_or("")}, {"buvid3", buvid3.value_or("")},
      {"buvid4", buvid4.value_or("")},     {"bili_jct", bili_jct.value_or("")},
      {"ac_time_value", ac_time_value.value_or("")},
  };
  if (present(dedeuserid)) cookies.emplace_back("DedeUserID", *dedeuserid);
  for (const auto& [name, value] : extras) {
    if (!value) continue;
    bool taken = false;
    // The five names above count as taken even when their value is empty, so an extra cannot
    // replace them.
    for (const auto& [k, v] : cookies) taken = taken || k == name;
    if (!taken) cookies.emplace_back(name, *value);
  }
  return cookies;
}

awaitable<CookieMap> Credential::get_buvid_cookies() const {
  CookieMap cookies = get_cookies();
  // Cuts off the extras, which come last; indexes 1 and 2 below are buvid3 and buvid4 in the order
  // of get_cookies, so both must change together.
  cookies.resize(present(dedeuserid) ? 6 : 5);
  if (!has_buvid3() || !has_buvid4()) {
    auto [b3, b4] = co_await get_buvid();
    if (!has_buvid3()) cookies[1].second = b3;
    if (!has_buvid4()) cookies[2].second = b4;
  }
  co_return cookies;
}

bool Credential::has_sessdata() const { return present(sessdata); }
bool Credential::has_bili_jct() const { return present(bili_jct); }
bool Credential::has_buvid3() const { return present(buvid3); }
bool Credential::has_buvid4() const { return present(buvid4); }
bool Credential::has_dedeuserid() const { return present(dedeuserid); }
bool Credential::has_ac_time_value() const { return present(ac_time_value); }

void Credential::raise_for_no_sessdata() const {
  if (!has_sessdata()) throw CredentialNoSessdataException();
}
void Credential::raise_for_no_bili_jct() const {
  if (!has_bili_jct()) throw CredentialNoBiliJctException();
}
void Credential::raise_for_no_buvid3() const {
  if (!has_buvid3()) throw CredentialNoBuvid3Exception();
}
void Credential::raise_for_no_buvid4() const {
  if (!has_buvid4()) throw CredentialNoBuvid4Exception();
}
void Credential::raise_for_no_dedeuserid() const {
  if (!has_dedeuserid()) throw CredentialNoDedeUserIDException();
}
void Credential::raise_for_no_ac_time_value() const {
  if (!has_ac_time_value()) throw CredentialNoAcTimeValueException();
}

awaitable<bool> Credential::check_valid() const {
  Api api(get_api("credential", {"info", "valid"}), *this);
  const Json data = co_await api.result();
  // A reply without isLogin counts as logged out.
  co_return data.is_object() && data.value("isLogin", false);
}

}  // namespace mirawen::vidkit
