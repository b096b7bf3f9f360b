#pragma once
// The watch an unattended agent keeps over the account's login while it acts on the site.
//
// While a watch is installed, the first reply that refuses a request carrying the login for want
// of it (the site's code -101) has the login checked once, by the navigation reply's `isLogin`.
// From that refusal on, every request carrying the login waits in the process instead of going
// out. A login the check finds valid lets them go; a login the check finds gone calls the watch's
// `expired` once and keeps them waiting until their callers are cancelled (the agent ends its
// session), so that no step reads the refusal as an answer and nothing more is done on the site
// with a login the site no longer takes. A check that gets no answer decides nothing: the requests
// go, and the next refusal checks again.
//
// A session that ends for another reason holds the requests the same way (hold_login_requests).
//
// Without a watch nothing is examined and nothing waits. One watch per process at a time.

#include "utils/awaitable.hpp"
#include "vidkit/credential.hpp"

#include <functional>

namespace mirawen::vidkit {

class LoginWatch {
 public:
  // `expired` is called on the event loop of the request that met the refusal.
  explicit LoginWatch(std::function<void()> expired);
  ~LoginWatch();
  LoginWatch(const LoginWatch&) = delete;
  LoginWatch& operator=(const LoginWatch&) = delete;
};

// From now on, while the watch is installed, every request that carries the login waits until its
// caller is cancelled, as after an expired login; the watch's `expired` is not called.
void hold_login_requests();

// Before a request that carries the login (`carries_login`): at once while no refusal is being
// checked or was confirmed; otherwise it waits as the watch says.
awaitable<void> pass_login_watch(bool carries_login);

// After the site refused a request that carried `cookies` for want of a login (code -101): with
// the login among the cookies this starts the check (or waits for the one running), and returns
// when the login was found valid or the check got no answer.
awaitable<void> note_login_refused(const CookieMap& cookies);

}  // namespace mirawen::vidkit
