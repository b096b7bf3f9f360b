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
#include <mutex>
#include <string>
#include <vector>

namespace mirawen::test {

struct FakeUserSite {
  static constexpr std::int64_t kUid = 2233;
  static constexpr const char* kName = "测试UP主";
  static constexpr const char* kTakenNickname = "已被占用";

  // Registers the routes on `site` (before its first request).
  explicit FakeUserSite(FakeSite& site);

  // The access id the user-space page carries (a token that expires in an hour).
  std::string access_id() const { return access_id_; }

  // How the user-space page carries its state: none, plain JSON, percent-encoded JSON (as the site
  // writes it) or a percent-encoded text that does not decode.
  enum class PageState { kNone, kPlain, kPercentEncoded, kBroken };
  std::atomic<PageState> page_state{PageState::kPlain};
  std::atomic<bool> already_following{false};  // modify with act 1 answers 22014
  std::atomic<int> attribute{0};                // the account's relation to kUid
  std::atomic<int> card_refusals{1};            // signed card requests still to refuse with -403
  std::atomic<int> uploads_refusals{1};

 private:
  std::string access_id_;
};

// Any user's public side as the agent reads it of the people it talks to and the uploaders it
// follows: a plain space card for every uid, a space without dynamics, and the follow and unfollow
// (they need the account's csrf), recorded as {fid, act}, with the relation they leave. Use it on a fake site without
// FakeUserSite, which answers the same paths for its one user.
class FakePeopleSite {
 public:
  explicit FakePeopleSite(FakeSite& site);
  std::vector<Json> relation_changes() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Json> relation_changes_;
};

}  // namespace mirawen::test
