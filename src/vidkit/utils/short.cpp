#include "vidkit/utils/short.hpp"

#include "vidkit/exceptions.hpp"
#include "vidkit/utils/hosts.hpp"
#include "vidkit/utils/network_settings.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace mirawen::vidkit {
namespace {

// `location` read against `base` (a Location header may be relative).
std::string resolve(const std::string& base, const std::string& location) {
  const auto parsed_base = boost::urls::parse_uri(base);
  const auto ref = boost::urls::parse_uri_reference(location);
  if (!parsed_base || !ref) throw ApiException("无法解析重定向地址：" + location);
  boost::urls::url out;
  if (!boost::urls::resolve(*parsed_base, *ref, out)) throw ApiException("无法解析重定向地址：" + location);
  return std::string(out.buffer());
}

}  // namespace

awaitable<std::string> get_real_url(std::string short_url, Credential) {
  std::string url = std::move(short_url);
  const auto client = co_await get_client();
  for (int redirects = 0;; ++redirects) {
    if (!is_site_url(url)) co_return url;
    BiliRequest request;
    request.method = "HEAD";
    request.url = url;
    request.allow_redirects = false;
    const BiliAPIResponse reply = co_await client->request(std::move(request));
    const auto location = reply.headers.find("location");
    if (reply.code < 300 || reply.code >= 400 || location == reply.headers.end()) co_return url;
    if (redirects == kMaxRealUrlRedirects) throw ApiException("重定向次数超过 " + std::to_string(kMaxRealUrlRedirects) + " 次：" + url);
    url = resolve(url, location->second);
  }
}

}  // namespace mirawen::vidkit
