#pragma once
// One video's comment section on the fake site: the page list (`sort` 0 newest first, 1 most liked,
// 2 most replied, any other value refused; code 12002 when the section is closed), the WBI-signed cursor list whose cursors hold double quotes
// (a cursor sent without its quotes escaped is refused), posting (which requires the csrf of the
// account and accepts only pictures uploaded to the fake before), the replies of a comment's thread
// (oldest first, in pages), liking, and the multipart picture upload of dynamics.

#include "support/fake_site.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace mirawen::test {

class FakeCommentSite {
 public:
  static constexpr std::int64_t kOid = 170001;  // the video's aid
  static constexpr const char* kUploadPath = "/x/dynamic/feed/draw/upload_bfs";

  // Registers the routes on `site` (before its first request); the section starts with three
  // comments (rpid 1 to 3; the second the most liked, the third the newest and the most replied).
  explicit FakeCommentSite(FakeSite& site);

  std::atomic<bool> closed{false};

  // The section as stored, oldest first; each with rpid, ctime, like, rcount, root, parent, content.
  Json comments() const;
  // Addresses handed out by the picture upload, in order.
  std::vector<std::string> uploads() const;

 private:
  enum class Order { time, likes, replies };
  Json listed(Order order) const;

  mutable std::mutex mutex_;
  std::vector<Json> comments_;
  std::vector<std::string> uploads_;
};

}  // namespace mirawen::test
