#pragma once
// The player routes as the subtitle probe of search results meets them on the fake site, answered
// per BV id: subtitles listed, none, the block page (412) on the signed route while the plain
// route lists subtitles, or a server error (500) on both. Any other video has none. Construct it
// before the site's first video: FakeSite::add_video claims the same paths.

#include "support/fake_site.hpp"

#include <map>
#include <mutex>
#include <string>

namespace mirawen::test {

class FakeSubtitleProbeSite {
 public:
  enum class Answer { kSubtitles, kNone, kBlockedThenUnsigned, kServerError };

  // Registers the routes on `site`.
  explicit FakeSubtitleProbeSite(FakeSite& site);

  void set(const std::string& bvid, Answer answer);

 private:
  Answer answer_for(const std::string& bvid) const;

  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
};

}  // namespace mirawen::test
