#pragma once
// The QR-login routes of the fake site, on the passport host's paths. The web channel's poll
// answers the data codes of `web_polls` in turn (the last one repeats): 86101 not scanned, 86090
// scanned, 86038 expired, 0 logged in (with the login link carrying the cookies and the refresh
// token), anything else as the site would send an undocumented state. The TV routes check the
// application-key signature (a wrong one gets code -3) and answer `tv_polls` at the top level,
// with `cookie_info` on success. A negative code in either list is answered as the site refuses
// the request (-799: rate limited); kEmptyBody and kServerError answer an empty body and status 500.
// Failures can also be scripted on the paths with FakeServer::script.

#include "support/fake_site.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace mirawen::test {

struct LoginRoutes {
  static constexpr const char* kWebGeneratePath = "/x/passport-login/web/qrcode/generate";
  static constexpr const char* kWebPollPath = "/x/passport-login/web/qrcode/poll";
  static constexpr const char* kTvGeneratePath = "/x/passport-tv-login/qrcode/auth_code";
  static constexpr const char* kTvPollPath = "/x/passport-tv-login/qrcode/poll";

  static constexpr int kEmptyBody = -100000;
  static constexpr int kServerError = -100500;

  static constexpr const char* kQrKey = "8f3c2a6b9d4e41f0a7b5c3d2e1f09876";
  static constexpr const char* kAuthCode = "tv0a1b2c3d4e5f60718293a4b5c6d7e8";
  // As the login link carries them: the session cookie with its commas percent-encoded.
  static constexpr const char* kSessdata = "5e1d3c2b%2C1765432100%2Cabcde%2A91";
  static constexpr const char* kBiliJct = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  static constexpr const char* kDedeUserID = "3493110839";
  static constexpr const char* kDedeUserIDCkMd5 = "a1b2c3d4e5f60718";
  static constexpr const char* kRefreshToken = "rt-7d9e8f0a1b2c3d4e5f6a7b8c9d0e1f2a";

  // The link the web code encodes, and the one the TV code encodes.
  static std::string web_link();
  static std::string tv_link();
  // The success link of the web poll (query: DedeUserID, its checksum, Expires, SESSDATA, bili_jct, gourl).
  static std::string login_link();

  void set_web_polls(std::vector<int> codes);
  void set_tv_polls(std::vector<int> codes);

  std::atomic<int> tv_signatures_refused{0};
  // The web poll's success link carries a query without the login cookies.
  std::atomic<bool> cookieless_success{false};
  // Called by each web poll before it answers (set before the first request).
  std::function<void()> on_web_poll;

  std::mutex mutex;
  std::vector<int> web_polls = {86101, 86090, 0};
  std::vector<int> tv_polls = {86039, 86090, 0};
  std::size_t web_next = 0;
  std::size_t tv_next = 0;
};

void install_login_routes(FakeSite& site, LoginRoutes& state);

}  // namespace mirawen::test
