#pragma once
// The private-message host as the agent's message manager meets it: the account's conversation
// list, each conversation with its newest message (or, lagging, with the talker's last one), a
// conversation's messages (the talker's messages set, what the account sent and what a test added,
// newest first, `size` a page, `end_seqno` the next page back, `has_more`), and the text send,
// which records what was sent. Scripted refusals of the send go through FakeSite::script on
// kSendPath. The messages the fake numbers itself (the account's and the added ones) have sequence
// numbers from 1000000 up, apart from a test's.

#include "support/fake_site.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace mirawen::test {

class FakeMessageSite {
 public:
  static constexpr std::int64_t kSelf = 7;  // the account's uid in the fixture's cookie file
  // The sequence number (and key) of the first message the fake numbers itself (those sent, and those
  // add_messages adds).
  static constexpr std::int64_t kFirstSeqno = 1000000;
  static constexpr const char* kSessionsPath = "/session_svr/v1/session_svr/get_sessions";
  static constexpr const char* kSendPath = "/web_im/v1/web_im/send_msg";
  static constexpr const char* kMessagesPath = "/svr_sync/v1/svr_sync/fetch_session_msgs";

  // Registers the routes on `site` (before its first request).
  explicit FakeMessageSite(FakeSite& site);

  // A text message from `sender` as the site lists it (`timestamp` in Unix seconds).
  static Json text_message(std::int64_t seqno, std::int64_t sender, const std::string& text, std::int64_t timestamp);
  // Adds the conversation with `talker_id` (listed in the order of first setting), or gives it a
  // new newest message from the talker.
  void set_conversation(std::int64_t talker_id, const std::string& name, Json last_msg);
  // The talker's messages (text_message objects) arrive just after the next read of the
  // conversation list, as while the agent waits to see whether a short message goes on.
  void write_after_next_list_read(std::int64_t talker_id, std::vector<Json> messages);
  // While lagging, the conversation list is behind the messages, as the site's may be: it shows
  // each conversation with the talker's message last set, not what was written after it.
  void lag_conversation_list(bool lagging = true);
  // `count` more messages in the conversation, the talker's and the account's in turn, the
  // account's first, as when the two went on talking elsewhere (not recorded as sent).
  void add_messages(std::int64_t talker_id, int count);

  struct Sent {
    std::int64_t receiver = 0;
    std::string text;        // the decoded message text
    std::int64_t at = 0;     // Unix seconds of the send
  };
  std::vector<Sent> sent() const;
  // A send whose text contains `word` is refused with the site's `code` and `message`.
  void refuse_texts_with(const std::string& word, int code, const std::string& message);
  // The next `times` sends are taken (sent to the talker) and their connection is then cut, so the
  // client never reads the answer. FakeSite::cut_off on kSendPath cuts one before.
  void cut_after_accepting(int times = 1);
  // Once the next send is taken, the next `times` reads of a conversation answer HTTP 500 (a look
  // after a lost answer that cannot tell; the read before the write goes through).
  void unreadable_after_accepting(int times = 1);

 private:
  // A text message as the site lists it, numbered by the fake (under the lock).
  Json numbered_message(std::int64_t sender, std::int64_t receiver, const std::string& text);
  // The conversation's newest message from the talker (under the lock; the conversation exists).
  void write_last(std::int64_t talker_id, Json last_msg);

  mutable std::mutex mutex_;
  std::vector<std::int64_t> order_;
  std::map<std::int64_t, Json> conversations_;
  std::map<std::int64_t, std::vector<Json>> history_;  // talker -> messages, oldest first
  std::int64_t next_seqno_ = kFirstSeqno;
  std::vector<Sent> sent_;
  std::vector<std::pair<std::int64_t, Json>> after_list_read_;  // talker, message
  std::string refused_word_;
  int refused_code_ = 0;
  std::string refused_message_;
  int cut_after_accepting_ = 0;
  int unreadable_after_accepting_ = 0;
  int unreadable_reads_ = 0;
  bool lagging_ = false;
};

}  // namespace mirawen::test
