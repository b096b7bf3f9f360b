/*
 * Keeps one process-wide record of request settings, registered back ends and live transports,
 * guarded by one mutex. A changed setting is written to the settings map and queued for each loop
 * that has a transport. get_client builds the selected back end's transport at a loop's first use;
 * on later uses it replays that loop's queue on the transport before handing it out. A service
 * attached to the loop removes its transports when the loop is destroyed. Factories and
 * apply_setting run while the mutex is held, so they must not call back into these functions.
 */
#include "vidkit/utils/network_settings.hpp"

#include "vidkit/clients/all_clients.hpp"
#include "vidkit/exceptions.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <mutex>

namespace mirawen::vidkit {

namespace asio = boost::asio;

namespace {

const char* const kNoBackEnd =
    "尚未安装第三方请求库或未注册自定义第三方请求库。\n"
    "请运行 scripts/install-deps.sh 安装 libcurl 与 Boost。";

// register_client puts these names ahead of a back end's own extras. reset() must give each one a
// default, because settings_for reads them with at(), which throws on a missing name.
const std::vector<std::string> kBaseSettings = {"proxy", "timeout", "verify_ssl", "trust_env"};

using Loop = const asio::execution_context*;
using ChangeQueue = std::vector<std::pair<std::string, Json>>;  // in the order queued

using Pools = std::map<std::string, std::map<Loop, std::shared_ptr<BiliAPIClient>>>;

// The methods take no lock themselves: the caller holds `mu`, except for the constructor, which
// runs before the object is shared.
struct State {
  std::mutex mu;
  Json settings;
  int wbi_retry_times = 3;
  bool enable_auto_buvid = true;
  bool enable_bili_ticket = false;
  std::map<std::string, ClientFactory> clients;
  std::map<std::string, std::vector<std::string>> setting_names;
  // Keeps its value when unregister_client removes that key, so readers look the key up and handle
  // its absence.
  std::string selected;
  // Invariant: a loop has a transport in a key's pool exactly when it has a queue for that key.
  Pools pools;
  // Changes that a live transport has not been given yet, waiting for its loop's next get_client.
  std::map<std::string, std::map<Loop, ChangeQueue>> queues;

  State() { reset(); }

  // The state of a fresh process. The provided back ends are registered from the last to the
  // first, so the first stays selected. Returns the dropped transports, to be destroyed unlocked.
  Pools reset() {
    settings = Json{{"proxy", ""}, {"timeout", 30.0}, {"verify_ssl", true}, {"trust_env", true}};
    wbi_retry_times = 3;
    enable_auto_buvid = true;
    enable_bili_ticket = false;
    clients.clear();
    setting_names.clear();
    selected.clear();
    Pools dropped = std::move(pools);
    pools.clear();
    queues.clear();
    const auto& provided = ALL_PROVIDED_CLIENTS();
    for (auto it = provided.rbegin(); it != provided.rend(); ++it) register_client(it->key, it->factory, *it->extra_settings);
    return dropped;
  }

  // Keeps one queued change per name: setting proxy to a, timeout to 5 and then proxy to b leaves
  // (proxy, b), (timeout, 5), so the outdated a is not replayed. The change goes to the queues of
  // all back ends, including those that do not list the name among their settings.
  void set(const std::string& name, const Json& value) {
    // JSON numbers compare by value, so 30 against a stored 30.0 counts as unchanged and nothing
    // is queued.
    if (settings.contains(name) && settings[name] == value) return;
    settings[name] = value;
    for (auto& [key, loops] : queues) {
      for (auto& [loop, queue] : loops) {
        auto it = std::find_if(queue.begin(), queue.end(), [&](const auto& change) { return change.first == name; });
        if (it != queue.end()) {
          it->second = value;
        } else {
          queue.emplace_back(name, value);
        }
      }
    }
  }

  // Registering a key again replaces its factory and drops its transports, so loops build new ones
  // with the new factory. An empty factory is refused before anything changes.
  void register_client(const std::string& key, ClientFactory factory, const Json& extra) {
    if (!factory) throw StatementException("传入的类型需要继承 BiliAPIClient");
    clients[key] = std::move(factory);
    pools[key].clear();
    selected = key;
    std::vector<std::string> names = kBaseSettings;
    // A default given here overwrites a value already stored under the same name, and reaches live
    // transports of other back ends through their queues.
    for (const auto& [name, value] : extra.items()) {
      set(name, value);
      names.push_back(name);
    }
    setting_names[key] = std::move(names);
    // Cleared after the loop above, since set() may have queued the extras for loops whose
    // transports were just dropped.
    queues[key].clear();
  }

  void require_selection() const {
    if (selected.empty()) throw ArgsException(kNoBackEnd);
  }

  // Picks the names this back end registered out of the shared map. The key must be registered,
  // otherwise at() throws.
  Json settings_for(const std::string& key) const {
    Json values = Json::object();
    for (const auto& name : setting_names.at(key)) values[name] = settings.at(name);
    return values;
  }
};

// Allocated once and never deleted, so a loop destroyed during static destruction can still run
// PoolCleanup::shutdown against it.
State& state() {
  static State* s = new State;
  return *s;
}

// Drops the transports of a loop when the loop is destroyed.
class PoolCleanup : public asio::execution_context::service {
 public:
  // asio finds a context's service by this id, so use_service creates one PoolCleanup per loop and
  // returns that same one afterwards.
  static inline asio::execution_context::id id;
  explicit PoolCleanup(asio::execution_context& ctx) : service(ctx) {}

 private:
  // Both maps are keyed by the context's address. An entry left behind would be taken for that of
  // a later loop created at the same address, which would then receive a transport made for the
  // destroyed one.
  void shutdown() override {
    std::vector<std::shared_ptr<BiliAPIClient>> dropped;  // destroyed after the lock
    State& s = state();
    std::lock_guard lock(s.mu);
    for (auto& [key, loops] : s.pools) {
      if (auto it = loops.find(&context()); it != loops.end()) {
        dropped.push_back(std::move(it->second));
        loops.erase(it);
      }
    }
    for (auto& [key, loops] : s.queues) loops.erase(&context());
  }
};

// Throws nlohmann's type_error when set() has stored a value of an unsuitable JSON type under the
// name, for instance a string as the timeout.
template <typename T>
T typed(const std::string& name) {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.settings.at(name).get<T>();
}

void store(const std::string& name, const Json& value) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.set(name, value);
}

}  // namespace

Json RequestSettings::get(const std::string& name) const {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto it = s.settings.find(name);
  if (it == s.settings.end()) throw std::out_of_range("未知的请求设置: " + name);
  return *it;
}

void RequestSettings::set(const std::string& name, const Json& value) { store(name, value); }

Json RequestSettings::get_all() const {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.settings;
}

std::string RequestSettings::get_proxy() const { return typed<std::string>("proxy"); }
void RequestSettings::set_proxy(const std::string& proxy) { store("proxy", proxy); }
double RequestSettings::get_timeout() const { return typed<double>("timeout"); }
void RequestSettings::set_timeout(double timeout) { store("timeout", timeout); }
bool RequestSettings::get_verify_ssl() const { return typed<bool>("verify_ssl"); }
void RequestSettings::set_verify_ssl(bool verify_ssl) { store("verify_ssl", verify_ssl); }
bool RequestSettings::get_trust_env() const { return typed<bool>("trust_env"); }
void RequestSettings::set_trust_env(bool trust_env) { store("trust_env", trust_env); }

int RequestSettings::get_wbi_retry_times() const {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.wbi_retry_times;
}

void RequestSettings::set_wbi_retry_times(int times) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.wbi_retry_times = times;
}

bool RequestSettings::get_enable_auto_buvid() const {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.enable_auto_buvid;
}

void RequestSettings::set_enable_auto_buvid(bool enable) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.enable_auto_buvid = enable;
}

bool RequestSettings::get_enable_bili_ticket() const {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.enable_bili_ticket;
}

void RequestSettings::set_enable_bili_ticket(bool enable) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.enable_bili_ticket = enable;
}

// RequestSettings has no fields, so its methods all work on the shared State. Calling state() here
// registers the provided back ends even if no setting is read yet.
RequestSettings& request_settings() {
  static RequestSettings settings;
  state();
  return settings;
}

void register_client(const std::string& key, ClientFactory factory, const Json& extra_settings) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.register_client(key, std::move(factory), extra_settings);
}

void register_client(const std::string& key, ClientFactory factory) {
  register_client(key, std::move(factory), Json::object());
}

// The removed key may be the selected one. The selection is left alone, so get_client then throws
// until another back end is selected or registered. The extra settings stay in the settings map.
void unregister_client(const std::string& key) {
  std::map<Loop, std::shared_ptr<BiliAPIClient>> dropped;  // destroyed after the lock
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!s.clients.erase(key)) throw ArgsException("未找到指定请求客户端。");
  if (auto it = s.pools.find(key); it != s.pools.end()) {
    dropped = std::move(it->second);
    s.pools.erase(it);
  }
  s.queues.erase(key);
  s.setting_names.erase(key);
}

// The previous back end keeps its transports and queues, so switching back reuses them after
// replaying the changes made meanwhile.
void select_client(const std::string& key) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!s.clients.count(key)) throw ArgsException("未注册过 " + key + "。");
  s.selected = key;
}

std::pair<std::string, ClientFactory> get_selected_client() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.require_selection();
  auto it = s.clients.find(s.selected);
  // A selection that has been unregistered gives its name with an empty factory, not an exception.
  return {s.selected, it == s.clients.end() ? ClientFactory() : it->second};
}

std::vector<std::string> get_available_settings() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.require_selection();
  auto it = s.setting_names.find(s.selected);
  return it == s.setting_names.end() ? std::vector<std::string>() : it->second;
}

std::map<std::string, ClientFactory> get_registered_clients() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.clients;
}

std::map<std::string, std::vector<std::string>> get_registered_available_settings() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.setting_names;
}

std::shared_ptr<BiliAPIClient> get_client(asio::execution_context& loop) {
  asio::use_service<PoolCleanup>(loop);  // before the lock: its shutdown takes the lock
  State& s = state();
  std::lock_guard lock(s.mu);
  s.require_selection();
  auto pool = s.pools.find(s.selected);
  if (pool == s.pools.end()) throw ArgsException("未找到用户指定的请求客户端。");
  // operator[] creates the missing entries here and in the queues, so a first use sees a null
  // transport and an empty queue. If the factory throws, both entries are erased again to keep the
  // pool and queue maps in step.
  auto& transport = pool->second[&loop];
  ChangeQueue& queue = s.queues[s.selected][&loop];
  if (!transport) {
    try {
      transport = s.clients.at(s.selected)(s.settings_for(s.selected), nullptr);
    } catch (...) {
      pool->second.erase(&loop);
      s.queues[s.selected].erase(&loop);
      throw;
    }
    queue.clear();
    return transport;
  }
  // Taken out of the queue first, so that a failure leaves just the rest in it: with changes A, B
  // and C where B throws, A is applied, B is lost and C waits.
  ChangeQueue changes = std::move(queue);
  queue.clear();
  for (auto change = changes.begin(); change != changes.end(); ++change) {
    try {
      transport->apply_setting(change->first, change->second);
    } catch (...) {
      // The failing change is dropped; the ones after it stay queued for the next use.
      queue.assign(std::next(change), changes.end());
      throw;
    }
  }
  return transport;
}

// The context behind the executor identifies the loop, so coroutines on different strands of one
// io_context share a transport.
awaitable<std::shared_ptr<BiliAPIClient>> get_client() {
  auto ex = co_await asio::this_coro::executor;
  co_return get_client(asio::query(ex, asio::execution::context));
}

awaitable<std::shared_ptr<HttpSession>> get_session() {
  auto client = co_await get_client();
  co_return client->get_wrapped_session();
}

awaitable<void> set_session(std::shared_ptr<HttpSession> session) {
  auto ex = co_await asio::this_coro::executor;
  asio::execution_context& loop = asio::query(ex, asio::execution::context);
  asio::use_service<PoolCleanup>(loop);
  std::shared_ptr<BiliAPIClient> replaced;  // destroyed after the lock
  State& s = state();
  // No co_await may follow while this lock is held: the coroutine could resume on another thread,
  // and a std::mutex must be unlocked by the thread that locked it.
  std::lock_guard lock(s.mu);
  s.require_selection();
  auto pool = s.pools.find(s.selected);
  if (pool == s.pools.end() || pool->second.empty()) throw ArgsException("未找到用户指定的请求客户端。");
  // Built before the exchange, so a factory that throws leaves the old transport in place. It
  // receives the current settings, which is why the queued changes can be discarded below.
  auto transport = s.clients.at(s.selected)(s.settings_for(s.selected), std::move(session));
  replaced = std::exchange(pool->second[&loop], std::move(transport));
  s.queues[s.selected][&loop].clear();
}

namespace detail {

void reset_request_settings_for_tests() {
  Pools dropped;  // destroyed after the lock
  State& s = state();
  std::lock_guard lock(s.mu);
  dropped = s.reset();
}

}  // namespace detail

}  // namespace mirawen::vidkit
