/*
 * Turns the content field of a private message into trimmed text and a short list of picture
 * addresses. Content that is an object, or text that parses to one, becomes the payload searched
 * for both; other content yields text only. Picture addresses are kept only when their host
 * belongs to one of two site domains.
 */
#include "brain/message_content.hpp"

#include "utils/json_access.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>

namespace mirawen::brain {
namespace {

using utils::member;

// The site's picture storage and main domains.
constexpr std::string_view kSiteImageDomain = "hdslb.com";
constexpr std::string_view kMainDomain = "bilibili.com";
constexpr std::size_t kMaxPictures = 2;

// A picture address of the site's own storage or main domain, made absolute; empty otherwise.
std::string accepted_image_url(std::string_view raw) {
  std::string url(utils::strip(raw));
  if (url.starts_with("//")) url = "https:" + url;
  if (!url.starts_with("https://")) return "";
  std::string_view authority(url);
  authority.remove_prefix(8);
  // The host is cut out in steps: up to the first separator, after the last @, before the port.
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  authority = authority.substr(0, authority.find(':'));
  const std::string host = utils::ascii_lower(authority);
  for (std::string_view domain : {kSiteImageDomain, kMainDomain}) {
    if (host == domain) return url;
    // A subdomain needs a dot before the domain: in "i0.hdslb.com" (12 characters, domain 9) index
    // 2 is the dot, so it passes, while "xhdslb.com" has an x there and fails.
    if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.') {
      return url;
    }
  }
  return "";
}

void collect_images(const Json& value, int depth, std::vector<std::string>& out) {
  // The payload is depth 0, so values down to depth 4 are read; this bounds the recursion on
  // deeply nested content.
  if (depth > 4) return;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      const bool address_key = key == "src" || key == "url" || key == "image_url" || key == "original_url";
      if (address_key && it->is_string()) {
        const std::string url = accepted_image_url(it->get<std::string>());
        // A repeated address is kept once, so duplicates do not use up the places for pictures.
        if (!url.empty() && std::find(out.begin(), out.end(), url) == out.end()) out.push_back(url);
      } else {
        collect_images(*it, depth + 1, out);
      }
    }
  } else if (value.is_array()) {
    std::size_t walked = 0;
    for (const auto& item : value) {
      // Only the first eight items of an array are looked at.
      if (walked++ >= 8) break;
      collect_images(item, depth + 1, out);
    }
  }
}

}  // namespace

MessageContent message_content(const Json& message) {
  MessageContent out;
  const Json& content = member(message, "content");
  // Null unless the content is text: then what it says as JSON, discarded when it is none.
  const Json decoded = content.is_string() ? Json::parse(content.get<std::string>(), nullptr, false) : Json();
  // The pointer refers to content or decoded, which both live until the end of the function.
  const Json* payload = content.is_object() ? &content : decoded.is_object() ? &decoded : nullptr;
  if (payload) {
    out.text = utils::strip(utils::text_of(member(*payload, "content")));
    if (out.text.empty()) out.text = utils::strip(utils::text_of(member(*payload, "text")));
    collect_images(*payload, 0, out.pictures);
    if (out.pictures.size() > kMaxPictures) out.pictures.resize(kMaxPictures);
  } else if (decoded.is_string()) {
    out.text = utils::strip(decoded.get<std::string>());
  } else if (content.is_string() && !decoded.is_discarded()) {
    // A JSON text that is no object says its value.
    out.text = utils::strip(decoded.dump());
  } else {
    out.text = utils::strip(utils::text_of(content));
  }
  return out;
}

}  // namespace mirawen::brain
