#pragma once
// The account's comment side on the fake site, as the comment manager reads and writes it: the
// account's own information, its newest uploads, the reply notifications, the first page of each
// video's comments (a video can be set to fail the next times with any scripted answer, e.g. 12002,
// -799 or the 412 block page), posting a comment or reply and liking one, and the replies of a
// comment's thread as the site lists them: the accepted posts under that root and the replies of
// others, oldest first, in pages (`pn`, `ps`; `page.count` the whole thread). Posts and likes are
// recorded with their form fields.

#include "support/fake_site.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace mirawen::test {

class FakeAccountComments {
 public:
  // Registers the routes on `site` (before its first request).
  explicit FakeAccountComments(FakeSite& site);

  void set_self_mid(std::int64_t mid);
  // The uploads listed, newest first: maps with `aid` and `bvid`.
  void set_videos(nlohmann::ordered_json vlist);
  // The notification items of the reply feed.
  void set_reply_items(nlohmann::ordered_json items);
  // The comment list (`replies`) of one video's first page; a video not set lists none.
  void set_comments(std::int64_t aid, nlohmann::ordered_json replies);
  // The next `times` list requests for `aid` get `answer`.
  void fail_comments(std::int64_t aid, ScriptedAnswer answer, int times = 1);
  // The next `times` posts are accepted (listed in their thread) and their connection is then cut,
  // so the client never reads the answer. FakeSite::cut_off on the post's path cuts one before.
  void cut_after_accepting(int times = 1);
  // `count` replies of other users in the thread of `root` under video `oid`, to the root, stamped
  // `age` seconds ago.
  void add_others_replies(std::int64_t oid, std::int64_t root, int count, std::int64_t age = 0);

  // {oid, root, parent, message} of every accepted post, and {oid, rpid, action} of every like.
  std::vector<nlohmann::ordered_json> posts() const;
  std::vector<nlohmann::ordered_json> likes() const;
  // The aids whose comment list was asked for, in order.
  std::vector<std::int64_t> listed() const;
  // The HTML of the account's user-space dynamics page, where the uploads' access id is read
  // (by default a page without a state).
  void set_space_page(std::string html);

 private:
  mutable std::mutex mutex_;
  std::int64_t self_mid_ = 7;
  nlohmann::ordered_json videos_ = nlohmann::ordered_json::array();
  nlohmann::ordered_json reply_items_ = nlohmann::ordered_json::array();
  std::map<std::int64_t, nlohmann::ordered_json> comments_;
  std::map<std::int64_t, std::deque<ScriptedAnswer>> failures_;
  std::vector<nlohmann::ordered_json> posts_, likes_;
  std::map<std::pair<std::int64_t, std::int64_t>, nlohmann::ordered_json> threads_;  // (oid, root) -> replies
  std::int64_t next_rpid_ = 900001;
  std::vector<std::int64_t> listed_;
  int cut_after_accepting_ = 0;
  std::string space_page_ = "<html><body></body></html>";
};

}  // namespace mirawen::test
