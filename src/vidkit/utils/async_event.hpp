#pragma once
// A small event emitter: handlers per upper-cased event name, an ignore list, and the catch-all
// event "__ALL__" that sees every dispatch. Handlers run synchronously inside `dispatch`; a handler
// that has asynchronous work starts it as a background task itself, so dispatch never waits for it.

#include "utils/json.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirawen::vidkit {

class AsyncEvent {
 public:
  // Positional values (a JSON array) and named values (a JSON object) of one dispatch.
  using Handler = std::function<void(const Json& args, const Json& kwargs)>;
  using ListenerId = std::uint64_t;

  AsyncEvent() = default;
  virtual ~AsyncEvent() = default;
  AsyncEvent(const AsyncEvent&) = delete;
  AsyncEvent& operator=(const AsyncEvent&) = delete;

  ListenerId add_event_listener(std::string_view name, Handler handler);
  // True when the handler was registered under `name`.
  bool remove_event_listener(std::string_view name, ListenerId id);
  void remove_all_event_listener();
  void ignore_event(std::string_view name);
  void remove_ignore_events();

  // Calls the event's handlers in order, then the catch-all with one value: the named values plus
  // `name` and `data` (the positional values). No values at all pass one empty object. An ignored
  // event reaches nobody. A handler's exception propagates to the caller.
  void dispatch(std::string_view name, Json args, Json kwargs);
  void dispatch(std::string_view name);

 private:
  mutable std::mutex mutex_;
  ListenerId next_id_ = 1;
  std::map<std::string, std::vector<std::pair<ListenerId, Handler>>, std::less<>> handlers_;
  std::set<std::string, std::less<>> ignored_;
};

}  // namespace mirawen::vidkit
