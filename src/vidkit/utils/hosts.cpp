#include "vidkit/utils/hosts.hpp"

#include "utils/text.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>
#include <cstdlib>
#include <map>
#include <mutex>

namespace mirawen::vidkit {

namespace {

constexpr std::array<std::string_view, 5> kSiteDomains = {"bilibili.com", "b23.tv", "hdslb.com", "bilivideo.com",
                                                          "biligame.com"};

struct MappedAddress {
  std::string scheme;
  std::string authority;
};

// The parsed map of `text`, parsed again only when the variable's text changes. Called with
// g_map_mutex held.
std::mutex g_map_mutex;
const std::map<std::string, MappedAddress>& host_map(const std::string& text) {
  static std::string cached_text;
  static std::map<std::string, MappedAddress> cached;
  if (text == cached_text) return cached;
  cached_text = text;
  cached.clear();
  for (const std::string& entry : utils::split(text, ",")) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string host = utils::ascii_lower(utils::strip(std::string_view(entry).substr(0, eq)));
    std::string address(utils::strip(std::string_view(entry).substr(eq + 1)));
    auto target = boost::urls::parse_uri(address);
    if (host.empty() || !target) continue;
    cached[host] = {utils::ascii_lower(target->scheme()), std::string(target->encoded_authority())};
  }
  return cached;
}

}  // namespace

bool is_site_host(std::string_view host) {
  std::string h = utils::ascii_lower(host);
  for (std::string_view domain : kSiteDomains) {
    if (h == domain) return true;
    if (h.size() > domain.size() && h.ends_with(domain) && h[h.size() - domain.size() - 1] == '.') return true;
  }
  return false;
}

bool is_site_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  return parsed && is_site_host(parsed->host_address());
}

std::string apply_host_map(std::string_view url) {
  const char* raw = std::getenv("MIRAWEN_HOST_MAP");
  if (!raw || !*raw) return std::string(url);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::string(url);
  MappedAddress target;
  {
    std::lock_guard lock(g_map_mutex);
    const auto& map = host_map(raw);
    auto it = map.find(utils::ascii_lower(parsed->host_address()));
    if (it == map.end()) return std::string(url);
    target = it->second;
  }
  boost::urls::url rewritten(*parsed);
  std::string scheme = target.scheme;
  std::string original = utils::ascii_lower(parsed->scheme());
  if (original == "ws" || original == "wss") scheme = scheme == "https" ? "wss" : "ws";
  rewritten.set_scheme(scheme);
  rewritten.set_encoded_authority(target.authority);
  return std::string(rewritten.buffer());
}

}  // namespace mirawen::vidkit
