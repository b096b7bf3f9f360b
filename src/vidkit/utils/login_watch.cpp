#include "vidkit/utils/login_watch.hpp"

#include "utils/clock.hpp"
#include "vidkit/utils/hosts.hpp"
#include "vidkit/utils/site_get.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace mirawen::vidkit {
namespace {

enum class Login { holds, checking, expired };

// Process-wide: the agent's requests run on its loop, but the panel's loops share the process.
struct Watch {
  std::mutex mutex;
  bool installed = false;
  Login state = Login::holds;
  std::function<void()> expired;
};

Watch& watch() {
  static Watch w;
  return w;
}

Login state_now() {
  Watch& w = watch();
  std::lock_guard lock(w.mutex);
  return w.installed ? w.state : Login::holds;
}

// The end of a check; a hold that came meanwhile stays.
void settle(Login state) {
  Watch& w = watch();
  std::lock_guard lock(w.mutex);
  if (w.state == Login::checking) w.state = state;
}

constexpr double kLookAgain = 0.2;  // seconds between looks at a running check
constexpr double kHold = 3600;

// Only the caller's cancellation ends the wait: the login is gone and the session is ending.
awaitable<void> hold_until_cancelled() {
  for (;;) co_await utils::async_sleep(kHold);
}

awaitable<void> wait_for_check() {
  for (;;) {
    const Login state = state_now();
    if (state == Login::holds) co_return;
    if (state == Login::expired) co_await hold_until_cancelled();
    co_await utils::async_sleep(kLookAgain);
  }
}

bool carries_login(const CookieMap& cookies) {
  for (const auto& [name, value] : cookies) {
    if (name == "SESSDATA" && !value.empty()) return true;
  }
  return false;
}

// What the navigation reply says of the login; nothing when it could not be had. Sent past the
// request pipeline, which holds requests carrying the login while this runs.
awaitable<std::optional<bool>> check_login(const CookieMap& cookies) {
  SiteCookies jar;
  for (const auto& [name, value] : cookies) {
    if (!value.empty()) jar[name] = value;
  }
  Json nav;
  try {
    nav = co_await site_get_json(std::string(API_HOST) + "/x/web-interface/nav", MAIN_HOST, 10, jar);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  const Json data = nav.is_object() ? nav.value("data", Json()) : Json();
  if (data.is_object() && data.contains("isLogin") && data["isLogin"].is_boolean()) co_return data["isLogin"].get<bool>();
  co_return std::nullopt;
}

}  // namespace

LoginWatch::LoginWatch(std::function<void()> expired) {
  Watch& w = watch();
  std::lock_guard lock(w.mutex);
  w.installed = true;
  w.state = Login::holds;
  w.expired = std::move(expired);
}

LoginWatch::~LoginWatch() {
  Watch& w = watch();
  std::lock_guard lock(w.mutex);
  w.installed = false;
  w.state = Login::holds;
  w.expired = nullptr;
}

void hold_login_requests() {
  Watch& w = watch();
  std::lock_guard lock(w.mutex);
  if (!w.installed) return;
  w.state = Login::expired;
  w.expired = nullptr;
}

awaitable<void> pass_login_watch(bool carries) {
  if (carries && state_now() != Login::holds) co_await wait_for_check();
}

awaitable<void> note_login_refused(const CookieMap& cookies) {
  if (!carries_login(cookies)) co_return;
  {
    Watch& w = watch();
    std::unique_lock lock(w.mutex);
    if (!w.installed) co_return;
    if (w.state == Login::holds) {
      w.state = Login::checking;
    } else {
      lock.unlock();
      co_await wait_for_check();
      co_return;
    }
  }
  std::optional<bool> holds;
  std::exception_ptr cancelled;
  try {
    holds = co_await check_login(cookies);
  } catch (...) {
    cancelled = std::current_exception();
  }
  if (cancelled || holds != false) {
    settle(Login::holds);
    if (cancelled) std::rethrow_exception(cancelled);
    co_return;
  }
  std::function<void()> expired;
  {
    Watch& w = watch();
    std::lock_guard lock(w.mutex);
    if (!w.installed) co_return;
    w.state = Login::expired;
    expired = std::move(w.expired);
    w.expired = nullptr;
  }
  if (expired) expired();
  co_await hold_until_cancelled();
}

}  // namespace mirawen::vidkit
