// The direct client's signature as the fake site checks it (see FakeSite::set_direct_signature):
// every query pair but `w_rid`, sorted by key, joined as key=value with "&" and nothing encoded,
// followed by the image key and then the sub key, MD5 in lower-case hex. The direct client signs a
// boolean in its plain text form ("True"/"False") while the query carries it as "true"/"false".

#include "support/fake_site.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace mirawen::test {
namespace {

std::string md5_of(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  std::string out;
  char hex[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

std::string signed_form(const std::string& value) {
  if (value == "true") return "True";
  if (value == "false") return "False";
  return value;
}

}  // namespace

bool FakeSite::direct_signature_ok(const httplib::Request& req) {
  if (!req.has_param("w_rid")) return true;
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& [k, v] : req.params) {
    if (k != "w_rid") params.emplace_back(k, signed_form(v));
  }
  std::sort(params.begin(), params.end());
  std::string text;
  for (const auto& [k, v] : params) text += (text.empty() ? "" : "&") + k + "=" + v;
  return md5_of(text + kWbiImgKey + kWbiSubKey) == req.get_param_value("w_rid");
}

}  // namespace mirawen::test
