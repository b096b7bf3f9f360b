#include "vidkit/utils/request_log.hpp"

#include "utils/display.hpp"
#include "vidkit/clients/base.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <string_view>

namespace mirawen::vidkit {
namespace {

bool is_masked_key(const std::string& key) {
  static constexpr std::string_view kMasked[] = {
      "cookies",       "cookie",        "set-cookie", "csrf",     "csrf_token",    "sessdata",
      "bili_jct",      "dedeuserid",    "ac_time_value", "access_token", "refresh_token", "bili_ticket",
      "access_key",    "authorization", "password",
      // A ticket buyer's identity: document number, ID-card images, phone and name.
      "personal_id",   "id_card_front", "id_card_back", "tel", "buyer"};
  const std::string lower = utils::ascii_lower(key);
  return std::find(std::begin(kMasked), std::end(kMasked), lower) != std::end(kMasked);
}

std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  char out[80];
  std::snprintf(out, sizeof out, "%s,%03d", buf, static_cast<int>(ms));
  return out;
}

std::string render(const Json& data) {
  if (data.is_string()) return data.get<std::string>();
  return data.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Deeper values are not walked (a hostile reply must not exhaust the stack); they are hidden.
constexpr int kMaxMaskDepth = 64;

Json mask_at(const Json& data, int depth) {
  if (depth > kMaxMaskDepth) return "***";
  if (data.is_object()) {
    // A cookie listed as {"name": ..., "value": ...} (the app login's cookie list) hides its value.
    const bool named_secret = data.contains("name") && data["name"].is_string() &&
                              is_masked_key(data["name"].get<std::string>());
    // A buyer identity record hides its holder's name too.
    const bool buyer_record = data.contains("personal_id") || data.contains("id_card_front");
    Json out = Json::object();
    for (const auto& [k, v] : data.items()) {
      if (utils::ascii_lower(k) == "cookies" && v.is_object()) {
        // Cookie names stay readable; only their values are secrets.
        Json masked = Json::object();
        for (const auto& [name, value] : v.items()) masked[name] = "***";
        out[k] = std::move(masked);
      } else if (is_masked_key(k) || (named_secret && k == "value") || (buyer_record && k == "name")) {
        out[k] = "***";
      } else {
        out[k] = mask_at(v, depth + 1);
      }
    }
    return out;
  }
  if (data.is_array()) {
    Json out = Json::array();
    for (const auto& v : data) {
      // A header list [[name, value], ...] masks by the name.
      if (v.is_array() && v.size() == 2 && v[0].is_string() && is_masked_key(v[0].get<std::string>())) {
        out.push_back(Json::array({v[0], "***"}));
      } else {
        out.push_back(mask_at(v, depth + 1));
      }
    }
    return out;
  }
  if (data.is_string()) {
    const std::string& text = data.get_ref<const std::string&>();
    // A JSON body is masked member by member: the text pattern below cannot see a secret whose
    // name sits in another member.
    if (!text.empty() && (text.front() == '{' || text.front() == '[')) {
      const Json parsed = Json::parse(text, nullptr, false);
      if (!parsed.is_discarded()) return mask_at(parsed, depth + 1).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    // Other text is redacted before it is escaped into the line, where the quotes around a
    // secret's name would hide it from the redaction.
    return utils::redact_sensitive_text(text);
  }
  return data;
}

}  // namespace

Json mask_log_data(const Json& data) { return mask_at(data, 0); }

RequestLog::RequestLog()
    : on_events_{"API_REQUEST", "API_RESPONSE", "ANTI_SPIDER", "WS_CREATE", "WS_RECV", "WS_SEND", "WS_CLOSE"} {
  add_event_listener("__ALL__", [this](const Json& args, const Json&) {
    if (args.empty() || !args[0].is_object()) return;
    const Json& summary = args[0];
    const std::string line = format_line(summary.value("name", ""), summary.value("data", Json::array()));
    if (line.empty()) return;
    std::fprintf(stderr, "[VIDKIT] [%s] [INFO] %s\n", timestamp().c_str(), line.c_str());
  });
  // The transports' reports reach every listener whether or not the log prints; the switch only
  // decides what is written.
  set_transport_event_sink([this](const std::string& event, const std::string& description, const Json& data) {
    dispatch_event(event, description, data);
  });
}

RequestLog::~RequestLog() { set_transport_event_sink(nullptr); }

void RequestLog::set_on(bool on) {
  std::lock_guard lock(mutex_);
  on_ = on;
}

bool RequestLog::is_on() const {
  std::lock_guard lock(mutex_);
  return on_;
}

std::vector<std::string> RequestLog::get_on_events() const {
  std::lock_guard lock(mutex_);
  return on_events_;
}

void RequestLog::set_on_events(std::vector<std::string> events) {
  std::lock_guard lock(mutex_);
  on_events_ = std::move(events);
}

std::vector<std::string> RequestLog::get_ignore_events() const {
  std::lock_guard lock(mutex_);
  return ignore_events_;
}

void RequestLog::set_ignore_events(std::vector<std::string> events) {
  std::lock_guard lock(mutex_);
  ignore_events_ = std::move(events);
}

std::string RequestLog::format_line(const std::string& name, const Json& args) const {
  {
    std::lock_guard lock(mutex_);
    if (!on_ || !contains(on_events_, name) || contains(ignore_events_, name)) return {};
  }
  const std::string description = args.size() > 0 && args[0].is_string() ? args[0].get<std::string>() : "";
  Json data = args.size() > 1 ? mask_log_data(args[1]) : Json::object();
  std::string line;
  if (name.starts_with("WS_") || name.starts_with("DWN_")) {
    const Json id = data.is_object() && data.contains("id") ? data["id"] : Json();
    if (data.is_object()) data.erase("id");
    line = name.substr(0, name.find('_')) + " #" + render(id) + " " + description + ": " + render(data);
  } else if (name == "ANTI_SPIDER") {
    line = data.is_object() && data.contains("msg") ? render(data["msg"]) : "";
  } else {
    line = description + ": " + render(data);
  }
  // Secrets inside free text (a URL carrying SESSDATA, a Set-Cookie line in a body) are caught here.
  return utils::redact_sensitive_text(line);
}

void RequestLog::dispatch_event(std::string_view name, std::string_view description, Json data) {
  dispatch(name, Json::array({std::string(description), std::move(data)}), Json::object());
}

RequestLog& request_log() {
  static RequestLog log;
  return log;
}

}  // namespace mirawen::vidkit
