#pragma once
// The message host on the fake site: the account's sessions, the sessions changed since a time,
// each talker's messages (newest first, from a sequence number on), the reply and @ notices, the
// account's own information, the dynamic picture upload (and the uploaded file), and `send_msg`,
// which refuses a form whose `msg[...]` fields or `w_sender_uid` do not match the account.

#include "support/fake_site.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace mirawen::test {

class FakeSessionSite {
 public:
  static constexpr std::int64_t kSelf = 7;  // the account's uid
  static constexpr const char* kSendPath = "/web_im/v1/web_im/send_msg";

  // Registers the routes on `site` (before its first request).
  explicit FakeSessionSite(FakeSite& site);

  // A talker's session; `messages` are site message objects, oldest first, each with its seqno.
  void add_session(std::int64_t talker_id, std::vector<Json> messages);
  // The sequence number the account's session list reports for `talker_id` (default 0), as if the
  // messages after it arrived later.
  void set_listed_seqno(std::int64_t talker_id, std::int64_t seqno);
  // Whether the next new-sessions answer lists the sessions (else it has no `session_list`).
  void set_new_sessions(bool listed);

 private:
  Json session_list(bool listed_seqnos) const;

  mutable std::mutex mutex_;
  std::map<std::int64_t, std::vector<Json>> talkers_;
  std::map<std::int64_t, std::int64_t> listed_seqnos_;
  bool listed_ = true;
  std::string uploaded_;
};

}  // namespace mirawen::test
