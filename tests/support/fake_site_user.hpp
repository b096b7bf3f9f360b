#pragma once
// The user area on the fake site: a user's space card and uploads (both WBI-signed: the fake
// recomputes `w_rid` and refuses the first signed request of each with -403, so the client's
// retry runs), relation counts, the account's own information and coins, the account's relation to
// the user and its change (optionally refused with 22014, "already following"), followings, the
// user's subscribed tags (by the documented `mid` only), the nickname check, and the user-space page
// that carries the access id.

#include "support/fake_site.hpp"

#include <atomic>
#include <cstdint>
#include <string>

namespace mirawen::test {

struct FakeUserSite {
  static constexpr std::int64_t kUid = 2233;
  static constexpr const char* kName = "测试UP主";
  static constexpr const char* kTakenNickname = "已被占用";

  // Registers the routes on `site` (before its first request).
  explicit FakeUserSite(FakeSite& site);

  // The access id the user-space page carries (a token that expires in an hour).
  std::string access_id() const { return access_id_; }

  std::atomic<bool> page_has_access_id{true};
  std::atomic<bool> already_following{false};  // modify with act 1 answers 22014
  std::atomic<int> attribute{0};                // the account's relation to kUid
  std::atomic<int> card_refusals{1};            // signed card requests still to refuse with -403
  std::atomic<int> uploads_refusals{1};

 private:
  std::string access_id_;
};

}  // namespace mirawen::test
