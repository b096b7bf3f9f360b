#pragma once
// How an unattended role (the agent, the monitor, standby) ends when it cannot go on:
// - a login the site no longer takes: the process's login watch (vidkit/utils/login_watch.hpp)
//   holds every request carrying the login from the first refusal on, one check confirms the loss,
//   and the role hears of it at once, says one line on standard error and ends (status 1), with
//   nothing more done on the site;
// - a user-data folder that takes no more writes (no space, no quota, read-only): the process's
//   storage watch (utils/write_guard.hpp) hears of the first such write, requests carrying the
//   login are held, and the role ends the same way, since what it did on the site from then on
//   would be recorded nowhere;
// - a rate limit (-799) that has not lifted for RATE_LIMITED_SESSION_END seconds.

#include "utils/awaitable.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace mirawen::brain {

// A session gives up when the site has kept it rate-limited this long without a break (seconds).
inline constexpr double RATE_LIMITED_SESSION_END = 1800.0;

// Says one line on standard error.
using FailureLine = std::function<void(const std::string& line)>;

// The line that says the login expired; `who` names the role ("机器人", "实时监听", "待机模式").
std::string login_expired_line(std::string_view who);

// The news that a role's session cannot go on, for the role whose work it ends. The first news
// is the one the session ends with; its line goes to `say` once.
class SessionEnd {
 public:
  enum class Cause { kNone, kLoginExpired, kFolderUnwritable };

  // Hears from now on of a data folder that takes no more writes (the process's storage watch, one
  // at a time), for the calling coroutine's event loop.
  static awaitable<std::shared_ptr<SessionEnd>> begin(std::string who, FailureLine say);
  // Hears from now on also of a login the site no longer takes (the process's login watch, one at
  // a time).
  void watch_login();
  ~SessionEnd();
  SessionEnd(const SessionEnd&) = delete;
  SessionEnd& operator=(const SessionEnd&) = delete;

  Cause cause() const;
  bool ended() const { return cause() != Cause::kNone; }
  // Returns once the session has ended; a cancelled wait throws.
  awaitable<void> wait();

 private:
  struct Signal;
  struct Watches;
  SessionEnd();
  std::shared_ptr<Signal> signal_;
  std::unique_ptr<Watches> watches_;
};

// Whether the site has kept this process rate-limited for RATE_LIMITED_SESSION_END without a break;
// when so, `say` gets the line that ends `who`'s session.
bool rate_limit_outlasted(std::string_view who, const FailureLine& say);

}  // namespace mirawen::brain
