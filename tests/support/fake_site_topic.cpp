#include "support/fake_site_topic.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::test {

void install_topic_routes(FakeSite& site) {
  using P = FakeTopicPaths;
  for (const char* path : {P::kHot, P::kSearch, P::kInfo, P::kCards, P::kEmojiList, P::kEmojiDetail, P::kEmojiAll}) {
    site.json_route("GET", path, {{"items", Json::array()}});
  }
  for (const char* path : {P::kLike, P::kFavAdd, P::kFavCancel, P::kEmojiAdd}) {
    site.json_route("POST", path, Json::object());
  }
  site.json_route("GET", P::kSelf, {{"mid", P::kSelfMid}, {"name", "我"}});
}

}  // namespace mirawen::test
