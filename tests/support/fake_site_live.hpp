#pragma once
// Live routes of the fake site: every entry of the endpoint tables "live" and "live-area" at the
// path of its URL (entries without a known address under "/fake/live/<group>.<entry>", reached
// through point_entries), the live site's area-tags page with its access id, and a scriptable
// area tree. Every room is the same room: real id kRealRoomId, streamer kRuid, area kAreaId. The
// black list, the unban and the announcement take only their documented forms (url-encoded bodies;
// the unban's `roomid` and `id`), and refuse others with code -400.

#include "support/entry_overrides.hpp"
#include "support/fake_site.hpp"
#include "utils/json.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace mirawen::test {

class FakeLiveSite {
 public:
  static constexpr std::int64_t kRealRoomId = 2200022;
  static constexpr std::int64_t kRuid = 777001;
  static constexpr std::int64_t kSelfUid = 4242;  // `uid` of the live account info
  static constexpr std::int64_t kAreaId = 86;     // the room's sub-area
  static constexpr std::int64_t kParentAreaId = 2;
  static constexpr const char* kChatToken = "chat-token";
  // A page token with iat in the year 2100 and ttl 60.
  static constexpr const char* kAccessId = "h.eyJpYXQiOjQxMDI0NDQ4MDAsInR0bCI6NjB9.s";

  // Installs the routes; register before the first request.
  explicit FakeLiveSite(FakeSite& site);

  // The fake's path of `entry` ("info.room_info") of `table` ("live" or "live-area").
  static std::string path(const std::string& table, const std::string& entry);
  // Aims the entries without a known address at their fake paths.
  static void point_entries(EntryOverrides& overrides);

  // The tree `info.area_info` answers (by default two main areas with three sub-areas each).
  void set_area_tree(Json tree);
  // The `host_list` of the chat configuration (by default one host, "chat.live.test").
  void set_chat_hosts(Json host_list);
  // Whether the area-tags page carries an access id.
  std::atomic<bool> page_has_access_id{true};

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace mirawen::test
