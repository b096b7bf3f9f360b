#pragma once
// The panel's site account: the QR-code login that the browser starts and polls while a worker
// thread talks to the site, the cached profile of the logged-in account, and the logout. Only one
// login session is current at a time; a worker whose session was superseded writes nothing.

#include "utils/json.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirawen::web_panel {

class PanelLog;

// The cookies of a finished login, read from the completion event (`url` and `refresh_token` of
// the callback object found breadth first). `SESSDATA` percent-encoded, the rest decoded.
Json _cookies_from_qr_done_event(const Json& event);
// The object of the event that carries the callback link.
Json _qr_callback_payload(const Json& event);

class SiteAccount {
 public:
  struct Options {
    std::filesystem::path data_dir;   // the cookie file and the approval inbox
    std::filesystem::path qr_dir;     // where the QR image is kept while a code lives
    // Stops the bot, monitor and standby before another account's cookies are saved.
    std::function<void()> stop_automation;
  };

  SiteAccount(Options options, PanelLog& log);
  // Supersedes a running login and waits for its worker.
  ~SiteAccount();
  SiteAccount(const SiteAccount&) = delete;
  SiteAccount& operator=(const SiteAccount&) = delete;

  // The route's answer; `status` gets its HTTP status.
  Json start_login(bool force, int& status);
  // {status, message, uid, active, has_image}.
  Json status();
  // The PNG bytes of the current code, or nothing.
  std::optional<std::string> image(bool* invalid);
  Json logout(int& status);

  bool _has_valid_bili_cookies() const;
  // The cached profile {uid, name, face} or null.
  Json _bili_account_profile();
  void _clear_bili_profile_cache();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirawen::web_panel
