#pragma once
// The account's @ notifications on the fake site (`/x/msgfeed/at` only):
// the test sets the entries the first page lists, in the site's shape {id, business, item, user}.

#include "support/fake_site.hpp"

#include <atomic>
#include <mutex>

namespace mirawen::test {

class FakeMentionSite {
 public:
  // Registers the route on `site` (before its first request); the page starts empty.
  explicit FakeMentionSite(FakeSite& site);

  void set_items(Json items);
  // How many times the page was read.
  int reads() const { return reads_; }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Json> items_;
  std::atomic<int> reads_{0};
};

}  // namespace mirawen::test
