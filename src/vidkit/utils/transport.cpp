#include "vidkit/utils/transport.hpp"

#include "utils/text.hpp"
#include "vidkit/utils/network_settings.hpp"
#include "vidkit/utils/utils.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::vidkit {

awaitable<BiliAPIResponse> site_request(BiliRequest request, std::string proxy) {
  if (proxy.empty()) {
    auto client = co_await get_client();
    co_return co_await client->request(std::move(request));
  }
  auto& settings = request_settings();
  const std::string previous = settings.get_proxy();
  settings.set_proxy(proxy);
  std::exception_ptr failure;
  BiliAPIResponse response;
  try {
    auto client = co_await get_client();
    response = co_await client->request(std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  settings.set_proxy(previous);
  if (failure) std::rethrow_exception(failure);
  co_return response;
}

StringPairs to_string_pairs(const Json& map) {
  StringPairs out;
  if (!map.is_object()) return out;
  for (const auto& [k, v] : map.items()) out.emplace_back(k, json_value_text(v));
  return out;
}

void set_header(StringPairs& headers, std::string_view name, std::string value) {
  const std::string wanted = utils::ascii_lower(name);
  for (auto& [k, v] : headers) {
    if (utils::ascii_lower(k) == wanted) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

}  // namespace mirawen::vidkit
