#include "vidkit/utils/async_event.hpp"

#include <nlohmann/json.hpp>

#include <cctype>

namespace mirawen::vidkit {
namespace {
constexpr std::string_view kAll = "__ALL__";

std::string upper_name(std::string_view name) {
  std::string out(name);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

AsyncEvent::ListenerId AsyncEvent::add_event_listener(std::string_view name, Handler handler) {
  std::lock_guard lock(mutex_);
  const ListenerId id = next_id_++;
  handlers_[upper_name(name)].emplace_back(id, std::move(handler));
  return id;
}

bool AsyncEvent::remove_event_listener(std::string_view name, ListenerId id) {
  std::lock_guard lock(mutex_);
  auto it = handlers_.find(upper_name(name));
  if (it == handlers_.end()) return false;
  auto& list = it->second;
  for (auto h = list.begin(); h != list.end(); ++h) {
    if (h->first == id) {
      list.erase(h);
      return true;
    }
  }
  return false;
}

void AsyncEvent::remove_all_event_listener() {
  std::lock_guard lock(mutex_);
  handlers_.clear();
}

void AsyncEvent::ignore_event(std::string_view name) {
  std::lock_guard lock(mutex_);
  ignored_.insert(upper_name(name));
}

void AsyncEvent::remove_ignore_events() {
  std::lock_guard lock(mutex_);
  ignored_.clear();
}

void AsyncEvent::dispatch(std::string_view name) { dispatch(name, Json::array(), Json::object()); }

void AsyncEvent::dispatch(std::string_view name, Json args, Json kwargs) {
  const std::string upper = upper_name(name);
  if (!args.is_array()) args = Json::array({std::move(args)});
  if (!kwargs.is_object()) kwargs = Json::object();
  if (args.empty() && kwargs.empty()) args.push_back(Json::object());

  std::vector<Handler> to_call;
  {
    // Handlers are called outside the lock so that one may add or remove listeners.
    std::lock_guard lock(mutex_);
    if (ignored_.contains(upper)) return;
    if (auto it = handlers_.find(upper); it != handlers_.end()) {
      for (const auto& [id, h] : it->second) to_call.push_back(h);
    }
  }
  for (const auto& h : to_call) h(args, kwargs);

  if (upper != kAll) {
    Json summary = kwargs;
    summary["name"] = upper;
    summary["data"] = std::move(args);
    dispatch(kAll, Json::array({std::move(summary)}), Json::object());
  }
}

}  // namespace mirawen::vidkit
