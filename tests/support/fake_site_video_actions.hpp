#pragma once
// A video's account actions and bullet comments on the fake site: like, coin and favourite (a
// video reads as liked once a like for it was accepted, its coins as the accepted coins, and as in
// no favourite folder), the
// bullet-comment view and segments (protobuf bytes the test builds), history segments and their index of days, and posting,
// liking, editing and recalling a bullet comment. Writes need SESSDATA and the account's csrf.

#include "support/fake_site.hpp"

#include <map>
#include <set>
#include <mutex>
#include <string>

namespace mirawen::test {

class FakeVideoActionSite {
 public:
  static constexpr const char* kSegmentPath = "/x/v2/dm/web/seg.so";
  static constexpr const char* kHistoryPath = "/x/v2/dm/web/history/seg.so";
  static constexpr const char* kViewPath = "/x/v2/dm/web/view";
  static constexpr const char* kPostPath = "/x/v2/dm/post";
  static constexpr const char* kCoinsPath = "/x/web-interface/archive/coins";

  // Registers the routes on `site` (before its first request).
  explicit FakeVideoActionSite(FakeSite& site);

  // The body of `segment_index` (1-based, as sent); unset ones answer with an empty body.
  void set_segment(int segment_index, std::string body);
  // The body of one day's history (any date).
  void set_history(std::string body);
  void set_view(std::string body);
  // The account's coins given so far are forgotten, as for another account.
  void clear_coins();

 private:
  std::string segment(const std::string& index) const;

  mutable std::mutex mutex_;
  std::map<std::string, std::string> segments_;
  std::string history_;
  std::string view_;
  std::set<std::string> liked_;  // "aid:<n>" and "bvid:<id>" of accepted likes
  std::map<std::string, int> coins_;  // the same keys: coins accepted
};

}  // namespace mirawen::test
