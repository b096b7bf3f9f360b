#pragma once
// The request settings of the site-API client, the registry of transport back ends, and the pool
// that keeps one transport of the selected back end per event loop. A transport is made at its
// loop's first get_client and dropped when the loop (io_context) is destroyed; a setting changed
// later reaches it through its loop's queue at that loop's next get_client. All of it is
// process-wide and safe to use from any thread.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/clients/base.hpp"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio {
class execution_context;
}

namespace mirawen::vidkit {

class RequestSettings {
 public:
  // The settings map: proxy "", timeout 30.0, verify_ssl true, trust_env true, plus the extra
  // settings of registered back ends. An unknown name throws std::out_of_range.
  Json get(const std::string& name) const;
  // Stores the value and queues it for every live transport; an equal value does nothing.
  void set(const std::string& name, const Json& value);
  Json get_all() const;

  std::string get_proxy() const;
  void set_proxy(const std::string& proxy);
  double get_timeout() const;
  void set_timeout(double timeout);
  bool get_verify_ssl() const;
  void set_verify_ssl(bool verify_ssl);
  bool get_trust_env() const;
  void set_trust_env(bool trust_env);

  // Read by the request pipeline only; they are not part of the settings map.
  int get_wbi_retry_times() const;
  void set_wbi_retry_times(int times);
  bool get_enable_auto_buvid() const;
  void set_enable_auto_buvid(bool enable);
  bool get_enable_bili_ticket() const;
  void set_enable_bili_ticket(bool enable);
};

// The process-wide settings. The provided back ends are registered on first use of the settings,
// the registry or the pool, which selects "curl".
RequestSettings& request_settings();

// Registers and selects a back end; its extra settings (name -> default) join the settings map.
// A null factory throws StatementException.
void register_client(const std::string& key, ClientFactory factory, const Json& extra_settings);
void register_client(const std::string& key, ClientFactory factory);
void unregister_client(const std::string& key);
void select_client(const std::string& key);
std::pair<std::string, ClientFactory> get_selected_client();
std::vector<std::string> get_available_settings();
std::map<std::string, ClientFactory> get_registered_clients();
std::map<std::string, std::vector<std::string>> get_registered_available_settings();

// The transport of the selected back end for the calling coroutine's event loop.
awaitable<std::shared_ptr<BiliAPIClient>> get_client();
// The same for a given loop.
std::shared_ptr<BiliAPIClient> get_client(boost::asio::execution_context& loop);
// The native session of the current loop's transport.
awaitable<std::shared_ptr<HttpSession>> get_session();
// Installs a transport of the selected back end wrapping `session` as the current loop's
// transport; ArgsException while the selected back end has no transport on any loop yet.
awaitable<void> set_session(std::shared_ptr<HttpSession> session);

namespace detail {
// Test seam: back to the state of a fresh process (default settings and switches, the provided
// back ends registered with "curl" selected, no transports), so tests run in one process do not
// see each other's settings. A loop that had a transport builds a new one at its next get_client.
void reset_request_settings_for_tests();
}  // namespace detail

}  // namespace mirawen::vidkit
