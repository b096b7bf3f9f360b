/*
 * Holds what transports have in common: decoding a reply body, setting options by name, and a
 * process-wide event sink guarded by a mutex.
 */
#include "vidkit/clients/base.hpp"

#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

namespace mirawen::vidkit {

std::string BiliAPIResponse::utf8_text() const {
  if (!utils::is_valid_utf8(raw)) throw std::invalid_argument("响应内容不是有效的 UTF-8");
  return raw;
}

Json BiliAPIResponse::json() const { return Json::parse(utf8_text()); }

// Back ends with extra settings try their own names first and fall back to this. A value of the
// wrong JSON type throws.
bool BiliAPIClient::apply_setting(const std::string& name, const Json& value) {
  if (name == "timeout") {
    set_timeout(value.get<double>());
  } else if (name == "proxy") {
    set_proxy(value.get<std::string>());
  } else if (name == "verify_ssl") {
    set_verify_ssl(value.get<bool>());
  } else if (name == "trust_env") {
    set_trust_env(value.get<bool>());
  } else {
    return false;
  }
  return true;
}

namespace {
std::mutex g_sink_mutex;
std::shared_ptr<const TransportEventSink> g_sink;
}  // namespace

void set_transport_event_sink(TransportEventSink sink) {
  std::lock_guard lock(g_sink_mutex);
  // An empty function is stored as null, which switches reporting off.
  g_sink = sink ? std::make_shared<const TransportEventSink>(std::move(sink)) : nullptr;
}

std::shared_ptr<const TransportEventSink> transport_event_sink() {
  std::lock_guard lock(g_sink_mutex);
  // The copied pointer keeps a sink alive while it is being called, even if another replaces it
  // meanwhile, and the call runs without the lock.
  return g_sink;
}

}  // namespace mirawen::vidkit
