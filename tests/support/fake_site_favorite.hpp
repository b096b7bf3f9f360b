#pragma once
// An account's favourite folders on the fake site: the folder list of a user (with `fav_state`
// for a video given as `rid`), a folder's contents, and the folder writes, which need SESSDATA and
// the account's csrf.

#include "support/fake_site.hpp"

#include <cstdint>

namespace mirawen::test {

class FakeFavoriteSite {
 public:
  static constexpr std::int64_t kOwner = 7;  // the uid whose folders exist
  static constexpr std::int64_t kFirstFolder = 901;

  // Registers the routes on `site` (before its first request); the owner has two folders.
  explicit FakeFavoriteSite(FakeSite& site);
};

}  // namespace mirawen::test
