#pragma once
// Routes of the loopback site for the request foundation: the navigation reply with the WBI key
// images, the device-id pair, the device activation (which checks the fingerprint hash), the ticket
// (which checks its HMAC), and a WBI-signed endpoint that recomputes `w_rid` and answers -403 to a
// wrong signature. The checks are written independently of the client's own signing code.

#include "support/fake_server.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace mirawen::test {

struct SiteRequestRoutes {
  // The key images of the public WBI worked example and the mixin key they give.
  static constexpr const char* kImgKey = "7cd084941338484aae1ad9425b84077c";
  static constexpr const char* kSubKey = "4932caff0ff746eab6f01bf08b70ac45";
  static constexpr const char* kMixinKey = "ea1db124af3c7062474693fa704f4ff8";
  static constexpr const char* kBuvid3 = "FAKE3A0E-1B2C-4D5E-8F90-ABCDEF12345612345infoc";
  static constexpr const char* kBuvid4 = "FAKE4B1F-2C3D-4E5F-9A01-BCDEF1234567-024010112-abc==";
  static constexpr const char* kTicket = "eyJhbGciOiJIUzI1NiJ9.eyJ0aWNrZXQiOjF9.fake-ticket";
  // The ticket HMAC key the fake accepts (the client's default setting).
  static constexpr const char* kTicketKey = "XgwSnGZ1p";
  static constexpr const char* kWbiPath = "/x/web-interface/wbi/search/all/v2";
  // The application key pair the fake accepts (the client's default settings).
  static constexpr const char* kAppKey = "4409e2ce8ffd12b8";
  static constexpr const char* kAppSecret = "59b43e04ad6965f34319062b478f83dd";

  // A test's own handler for one of these routes replaces the default answer (true when `path`
  // is one of them).
  bool override_route(const std::string& method, const std::string& path, FakeServer::Handler handler);
  FakeServer::Handler override_for(const std::string& method, const std::string& path);

  std::atomic<int> activations_verified{0};
  std::atomic<int> activations_refused{0};
  std::atomic<int> wbi_accepted{0};
  std::atomic<int> wbi_refused{0};

 private:
  std::mutex mutex_;
  std::map<std::string, FakeServer::Handler> overrides_;  // "METHOD path" -> handler
};

// Registers the routes on `server` (paths as on the site's API host).
void install_request_routes(FakeServer& server, SiteRequestRoutes& state);

// Whether the query of `req` carries a `w_rid` that matches the rest of its query and the mixin key.
bool wbi_signature_valid(const RecordedRequest& req, const std::string& mixin_key);

// Whether `params` (query or form fields, `sign` among them) carry an `appkey` and a `sign` that
// matches the other fields and `app_secret`.
bool appkey_signature_valid(const std::map<std::string, std::string>& params, const std::string& app_secret);

}  // namespace mirawen::test
