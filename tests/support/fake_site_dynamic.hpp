#pragma once
// Dynamics routes of the fake site at the site's own paths: a dynamic's detail (from the items
// added), reactions, reposts, likers and lottery; the actions like, delete, repost, favourite, pin
// and unpin; posting with the picture upload (each upload gets its own address, which serves the
// uploaded bytes back); scheduled posts; the dynamics page. Beside them, what posting asks of the
// user area: the name look-up, which answers the account whose name matches without regard to
// ASCII case under the account's own spelling, the space card, and the own information.

#include "support/fake_site.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace mirawen::test {

struct FakeDynamicPaths {
  static constexpr const char* kDetail = "/x/polymer/web-dynamic/v1/detail";
  static constexpr const char* kReaction = "/x/polymer/web-dynamic/v1/detail/reaction";
  static constexpr const char* kReposts = "/dynamic_repost/v1/dynamic_repost/repost_detail";
  static constexpr const char* kLikes = "/dynamic_like/v1/dynamic_like/spec_item_likes";
  static constexpr const char* kLottery = "/lottery_svr/v1/lottery_svr/lottery_notice";
  static constexpr const char* kLike = "/dynamic_like/v1/dynamic_like/thumb";
  static constexpr const char* kDelete = "/dynamic_svr/v1/dynamic_svr/rm_dynamic";
  static constexpr const char* kRepost = "/dynamic_repost/v1/dynamic_repost/repost";
  static constexpr const char* kSetTop = "/x/dynamic/feed/space/set_top";
  static constexpr const char* kRemoveTop = "/x/dynamic/feed/space/rm_top";
  static constexpr const char* kFavorite = "/x/community/cosmo/interface/simple_action";
  static constexpr const char* kSend = "/x/dynamic/feed/create/dyn";
  static constexpr const char* kUpload = "/x/dynamic/feed/draw/upload_bfs";
  static constexpr const char* kSchedules = "/dynamic_draft/v1/dynamic_draft/get_drafts";
  static constexpr const char* kPublishNow = "/dynamic_draft/v1/dynamic_draft/publish_now";
  static constexpr const char* kDeleteSchedule = "/dynamic_draft/v1/dynamic_draft/rm_draft";
  static constexpr const char* kNewUsers = "/dynamic_svr/v1/dynamic_svr/w_dyn_uplist";
  static constexpr const char* kLiveUsers = "/dynamic_svr/v1/dynamic_svr/w_live_users";
  static constexpr const char* kPage = "/x/polymer/web-dynamic/v1/feed/all";
  static constexpr const char* kPortal = "/x/polymer/web-dynamic/v1/portal";
  static constexpr const char* kNameToUid = "/dynamic_mix/v1/dynamic_mix/name_to_uid";
  static constexpr const char* kCard = "/x/space/wbi/acc/info";
  static constexpr const char* kSelf = "/x/space/myinfo";
  static constexpr std::int64_t kSelfMid = 7;
};

class FakeDynamicSite {
 public:
  // Registers the routes on `site` (before its first request). The dynamics page lists the ids
  // "1001" and "1002".
  explicit FakeDynamicSite(FakeSite& site);

  // The detail of `id` answers {"item": item}; an unknown id answers the site's "not found".
  void add_dynamic(std::int64_t id, Json item);
  // An account the name look-up and the space card know.
  void add_user(std::int64_t uid, const std::string& name);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace mirawen::test
