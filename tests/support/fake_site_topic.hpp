#pragma once
// Topic and emoji routes of the fake site at the site's own paths. The own information route
// answers the account id kSelfMid (topic likes ask for it first).

#include "support/fake_site.hpp"

#include <cstdint>

namespace mirawen::test {

struct FakeTopicPaths {
  static constexpr const char* kHot = "/x/topic/web/dynamic/rcmd";
  static constexpr const char* kSearch = "/x/topic/pub/search";
  static constexpr const char* kInfo = "/x/topic/web/details/top";
  static constexpr const char* kCards = "/x/topic/web/details/cards";
  static constexpr const char* kLike = "/x/topic/like";
  static constexpr const char* kFavAdd = "/x/topic/fav/sub/add";
  static constexpr const char* kFavCancel = "/x/topic/fav/sub/cancel";
  static constexpr const char* kSelf = "/x/space/myinfo";
  static constexpr const char* kEmojiList = "/x/emote/user/panel/web";
  static constexpr const char* kEmojiDetail = "/x/emote/package";
  static constexpr const char* kEmojiAll = "/x/emote/setting/panel";
  static constexpr const char* kEmojiAdd = "/x/emote/package/add";
  static constexpr std::int64_t kSelfMid = 7;
};

void install_topic_routes(FakeSite& site);

}  // namespace mirawen::test
