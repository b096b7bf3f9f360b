#pragma once
// The request log: the process-wide event channel on which the pipeline and the transports report
// what they do (REQUEST, RESPONSE, WS_*, DWN_*, API_REQUEST, API_RESPONSE, ANTI_SPIDER). While
// switched on it writes the listed events to standard error as
// "[VIDKIT] [YYYY-mm-dd HH:MM:SS,mmm] [INFO] <line>", with every cookie, token and csrf value
// masked. It is off when the process starts.

#include "vidkit/utils/async_event.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace mirawen::vidkit {

class RequestLog : public AsyncEvent {
 public:
  // Takes the transports' REQUEST, RESPONSE, WS_* and DWN_* reports from the start.
  RequestLog();
  ~RequestLog();

  // Whether listed events are written; listeners are called either way.
  void set_on(bool on);
  bool is_on() const;
  std::vector<std::string> get_on_events() const;
  void set_on_events(std::vector<std::string> events);
  std::vector<std::string> get_ignore_events() const;
  void set_ignore_events(std::vector<std::string> events);

  // The line written for one event (without prefix), or "" when nothing is written for it.
  std::string format_line(const std::string& name, const Json& args) const;

  // Reports one event: `description` and its data map.
  void dispatch_event(std::string_view name, std::string_view description, Json data);

 private:
  mutable std::mutex mutex_;
  bool on_ = false;
  std::vector<std::string> on_events_;
  std::vector<std::string> ignore_events_;
};

RequestLog& request_log();

// A copy of a log data map with the values of cookie maps, Cookie and Set-Cookie headers, csrf
// fields, every sensitive key and a ticket buyer's identity (document number, ID-card images,
// phone, name) replaced by "***".
Json mask_log_data(const Json& data);

}  // namespace mirawen::vidkit
