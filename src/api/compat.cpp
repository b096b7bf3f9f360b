/*
 * Builds one vidkit::Api per call, fills it from the arguments, then awaits one of its three send
 * methods.
 */
#include "api/compat.hpp"

#include "vidkit/utils/network.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::api {

awaitable<Json> request(std::string method, std::string url, Json data,
                        std::optional<vidkit::Credential> credential, CompatRequestOptions options) {
  vidkit::Api api(std::move(url), std::move(method), credential.value_or(vidkit::Credential{}));
  if (credential) api.verify = true;
  // Anything but an object is skipped silently, since a JSON update() throws on it.
  if (data.is_object()) api.data().update(data);
  // Tested first, so `bytes` wins when both options are set.
  if (options.bytes) co_return Json(co_await api.request_byte());
  if (options.raw) co_return co_await api.request_raw();
  co_return co_await api.result();
}

}  // namespace mirawen::api
