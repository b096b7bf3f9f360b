#pragma once
// An interactive video on the fake site: its information (one page, the root clip), the player
// reply with the graph version, the edge information of each node, the play addresses of each
// clip and the clip bodies. Nodes can be scripted to fail a number of times, and clip bodies to
// come back empty.

#include "support/fake_site.hpp"
#include "utils/json.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace mirawen::test {

struct FakeStory {
  static constexpr const char* kEdgeInfo = "/x/stein/edgeinfo_v2";
  static constexpr const char* kPlayer = "/x/player/v2";
  static constexpr const char* kPlayUrl = "/x/player/wbi/playurl";

  std::string bvid = "BV1xx411c7mD";
  std::int64_t aid = 0;  // 0: derived from the BV id
  std::string title = "互动视频";
  std::int64_t root_cid = 5000;
  std::int64_t graph_version = 77;
  // Node id -> the `data` of its edge-information reply. The root's reply answers requests without
  // an edge id and with edge id 0.
  std::int64_t root_id = 1;
  std::map<std::int64_t, Json> nodes;
  // Node id -> how many of its next requests answer code -500.
  std::map<std::int64_t, int> failures;
  // Clips whose bodies come back empty.
  std::set<std::int64_t> empty_media;

  // A node reply: "edge_id", "title", and "edges" with an empty skin and, when `choices` is not
  // null, one question of `type` holding them.
  static Json node(std::int64_t id, const std::string& title, const Json& choices, int type = 2);
  // A choice leading to `id` (clip `cid`) with a button text, position and the texts given.
  static Json choice(std::int64_t id, std::int64_t cid, const std::string& option, const std::string& condition = "",
                     const std::string& action = "");
  // The bodies served for a clip ("video" or "audio").
  static std::string media_body(std::int64_t cid, const std::string& kind);
};

class FakeInteractiveSite {
 public:
  // Registers the routes on `site` (before its first request).
  FakeInteractiveSite(FakeSite& site, FakeStory story);

  // Changes the story served from now on.
  void update(const std::function<void(FakeStory&)>& change);
  std::string media_path(std::int64_t cid, const std::string& kind) const;

 private:
  struct State {
    std::mutex mutex;
    FakeStory story;
  };
  FakeSite& site_;
  std::shared_ptr<State> state_;
};

}  // namespace mirawen::test
