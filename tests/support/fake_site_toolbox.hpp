#pragma once
// What the chat agent's tool box reads and changes on the fake site, as documents the test sets:
// the account's own card and coins, user cards, uploads and dynamics by uid, followers and
// followings, typed search (video and user hits), the home feed, a video's newest comments, the
// like and favourite state with the like, coin and favourite writes, the favourite folders, and the
// relation change with the relation read after it. A user card that is not set answers code
// -404; unset uploads, dynamics and lists are empty.

#include "support/fake_site.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace mirawen::test {

class FakeToolboxSite {
 public:
  static constexpr std::int64_t kSelfUid = 7;

  // Registers the routes on `site` (before its first request).
  explicit FakeToolboxSite(FakeSite& site);

  // Each setter replaces one document.
  void set_self(nlohmann::ordered_json info);                                   // /x/space/myinfo
  void set_user(std::int64_t uid, nlohmann::ordered_json card);                 // space card
  void set_uploads(std::int64_t uid, nlohmann::ordered_json vlist);             // list.vlist
  void set_dynamics(std::int64_t uid, nlohmann::ordered_json items);            // items
  void set_followers(nlohmann::ordered_json list);
  void set_search(const std::string& kind, nlohmann::ordered_json result);      // "video" or "bili_user"
  void set_feed(nlohmann::ordered_json items);
  void set_comments(nlohmann::ordered_json replies);
  void set_folders(nlohmann::ordered_json list);

  std::atomic<bool> liked{false};
  std::atomic<bool> favoured{false};
  std::atomic<int> attribute{2};  // the relation read after a change
  // Called by each relation change before it is answered (a test holds the change there).
  void hold_relation_changes(std::function<void()> hold);

 private:
  nlohmann::ordered_json get(const std::string& key) const;
  void set(const std::string& key, nlohmann::ordered_json value);

  mutable std::mutex mutex_;
  std::map<std::string, nlohmann::ordered_json> docs_;
  std::function<void()> hold_;
};

}  // namespace mirawen::test
