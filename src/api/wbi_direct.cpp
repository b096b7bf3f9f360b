/*
 * Extracts the two WBI keys from a navigation reply and signs request parameters with such a pair.
 * parse_direct_wbi_keys descends the reply level by level and gives nullopt at the first mismatch,
 * so a caller gets both keys or none. direct_wbi_sign leaves the signing itself to vidkit.
 */
#include "api/wbi_direct.hpp"

#include "vidkit/utils/sign.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::api {
namespace {

// The key in "https://host/path/<name>.png" (or .svg); empty when the address has another form.
std::string key_of(const Json& url) {
  if (!url.is_string()) return {};
  std::string_view text = url.get_ref<const std::string&>();
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string_view name = text.substr(slash + 1);
  for (std::string_view ext : {".png", ".svg"}) {
    // "/a/abc123.png" gives "abc123"; a bare ".png" is refused by the size test, and so is a name
    // with a query after the extension.
    if (name.size() > ext.size() && name.ends_with(ext)) return std::string(name.substr(0, name.size() - ext.size()));
  }
  return {};
}

}  // namespace

std::optional<DirectWbiKeys> parse_direct_wbi_keys(const Json& nav_reply) {
  if (!nav_reply.is_object()) return std::nullopt;
  auto code = nav_reply.find("code");
  if (code == nav_reply.end() || !code->is_number_integer() || code->get<std::int64_t>() != 0) return std::nullopt;
  auto data = nav_reply.find("data");
  if (data == nav_reply.end() || !data->is_object()) return std::nullopt;
  auto img = data->find("wbi_img");
  if (img == data->end() || !img->is_object()) return std::nullopt;
  // A missing address becomes null, for which key_of returns an empty key.
  DirectWbiKeys keys{key_of(img->value("img_url", Json())), key_of(img->value("sub_url", Json()))};
  if (keys.img_key.empty() || keys.sub_key.empty()) return std::nullopt;
  return keys;
}

Json direct_wbi_sign(const Json& params, std::string_view img_key, std::string_view sub_key, std::int64_t now) {
  return vidkit::wbi_sign_plain(params, img_key, sub_key, now);
}

}  // namespace mirawen::api
