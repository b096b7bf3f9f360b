#pragma once
// How an unattended role (the agent, the monitor, standby) ends when the site stops serving it:
// - a login the site no longer takes: the process's login watch (vidkit/utils/login_watch.hpp)
//   holds every request carrying the login from the first refusal on, one check confirms the loss,
//   and the role hears of it at once, says one line on standard error and ends (status 1), with
//   nothing more done on the site;
// - a rate limit (-799) that has not lifted for RATE_LIMITED_SESSION_END seconds.

#include "utils/awaitable.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace mirawen::vidkit {
class LoginWatch;
}

namespace mirawen::brain {

// A session gives up when the site has kept it rate-limited this long without a break (seconds).
inline constexpr double RATE_LIMITED_SESSION_END = 1800.0;

// Says one line on standard error.
using FailureLine = std::function<void(const std::string& line)>;

// The line that says the login expired; `who` names the role ("机器人", "实时监听", "待机模式").
std::string login_expired_line(std::string_view who);

// The news that the site's login has expired, for the role whose work it ends.
class LoginLoss {
 public:
  // Installs the process's login watch (one at a time) for the calling coroutine's event loop; once
  // the check confirms the loss, `say` gets `line`.
  static awaitable<std::shared_ptr<LoginLoss>> watch(std::string line, FailureLine say);
  ~LoginLoss();
  LoginLoss(const LoginLoss&) = delete;
  LoginLoss& operator=(const LoginLoss&) = delete;

  bool lost() const;
  // Returns once the login is lost; a cancelled wait throws.
  awaitable<void> wait();

 private:
  struct Signal;
  LoginLoss() = default;
  std::shared_ptr<Signal> signal_;
  std::unique_ptr<vidkit::LoginWatch> watch_;
};

// Whether the site has kept this process rate-limited for RATE_LIMITED_SESSION_END without a break;
// when so, `say` gets the line that ends `who`'s session.
bool rate_limit_outlasted(std::string_view who, const FailureLine& say);

}  // namespace mirawen::brain
