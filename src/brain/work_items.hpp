#pragma once
// The one record of the texts the account posts: every comment it may answer (found by the comment
// scan, a reply notification, an @-mention or the video stage), every private message, and each
// text it posts of its own accord (a bullet comment, a share with the owner, an active chat's first
// message, a progress note, an approved proposal, a text the user sends through a tool). It is the file
// `work_items.json` in the Data folder, read and changed only through the store kit, so every
// channel of every process sees the same state of an item:
//
//   new -> claimed (by one process and channel) -> sending -> answered  (the site accepted the reply)
//                                               -> handled   (what was decided was done without an
//                                                             answer: a like, nothing, a block, a draft)
//                                               -> failed    (an attempt failed: free for a later check)
//                                               -> given up  (the third failed attempt, or the
//                                                             target is gone)
//
// Nothing is done for an item before it is claimed, and a claim is refused while another live owner
// holds it. The decision taken for an item (reply, like, none) is stored with it and kept across
// retries. A claim whose owner ended without an outcome (its process died, or 24 h passed) counts as
// a failed attempt when it is taken over. A reply is marked sending (with its text and the time)
// before its request leaves and answered the moment the site accepted it; an item left sending (its
// owner died, stopped while the request was out, or got no clear answer to it) may have been
// answered, so whoever takes it over looks at the site for the reply first (brain/reply_lookup.hpp)
// and counts the try as failed only when it is not there; where the site offers no look, it is
// never sent again. Only the site's own refusal of the request, or a request that never left, fails
// the try at once (brain/post_once.hpp posts a text of the account's own this way). Closed
// entries are dropped after a week (the channels' own logs keep their handled ids for good), open
// ones after a month without a try.

#include "utils/json.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::utils {
class SharedDocument;
}

namespace mirawen::brain {

inline constexpr std::string_view WORK_ITEMS_FILE_NAME = "work_items.json";

enum class ItemState { kNew, kClaimed, kSending, kAnswered, kHandled, kFailed, kGivenUp };

// What the record holds for one item.
struct ItemView {
  ItemState state = ItemState::kNew;
  std::string decision;      // "reply", "like" or "none"; empty while none was taken
  int attempts = 0;          // failed attempts so far
  std::string sending_text;  // sending: the text of the reply whose request was about to leave
  double sending_at = 0;     // sending: when it was marked so (Unix seconds; 0 when not stored)
  std::string sent_text;     // answered: the text marked sending when the site took it
  bool closed() const { return state == ItemState::kAnswered || state == ItemState::kHandled || state == ItemState::kGivenUp; }
  // Tried and not closed: it passes a later run's start point.
  bool open_after_a_try() const {
    return !closed() && (attempts > 0 || state == ItemState::kClaimed || state == ItemState::kSending);
  }
};

// Test seam of the reply channels: called just before a reply's request leaves (false) and just
// after the site accepted it (true), before anything is written; a test ends its process there to
// stand for a crash.
using SendHook = std::function<void(bool accepted)>;

enum class ClaimResult {
  kClaimed,   // the caller holds the item now; in the sending state, a reply may be on the site already
  kBusy,      // another owner holds it: another channel of this process, or a running process
  kClosed,    // answered, handled or given up (`item` says which)
  kUnstored,  // the record could not be read or written: nothing may be done for the item now
};

struct Claim {
  ClaimResult result = ClaimResult::kUnstored;
  ItemView item;
};

// Known of an item from before the record existed (the channels' earlier pending lists): the
// attempts count as the item's when the record has fewer (so meeting them again adds nothing; at most
// the limit), the decision when the record has none.
struct EarlierAttempts {
  int attempts = 0;
  std::string decision;
};

class WorkItems {
 public:
  static constexpr int kMaxAttempts = 3;
  static constexpr double kClaimLifetimeSeconds = 86400;
  static constexpr double kClosedKeptSeconds = 7 * 86400.0;
  static constexpr double kOpenKeptSeconds = 30 * 86400.0;
  static constexpr std::size_t kEntryLimit = 5000;

  // The record in `data_dir`; nothing is read before the first use.
  explicit WorkItems(const std::filesystem::path& data_dir);
  ~WorkItems();
  WorkItems(const WorkItems&) = delete;
  WorkItems& operator=(const WorkItems&) = delete;

  // "comment:<rpid>" and "message:<id>": a comment is one item for every channel that meets it.
  static std::string comment_key(const Json& comment_id);
  static std::string message_key(std::string_view msg_id);
  // "<kind>:<subject>": a text the account posts of its own accord, one item for each subject (a
  // bullet comment on a video, a share of a video with the owner, the first message to a user).
  static std::string post_key(std::string_view kind, std::string_view subject);

  ItemView look(const std::string& key);

  struct ClaimOptions {
    // The @ channel: a comment the comment scan only liked or left was not answered.
    bool reopen_handled = false;
    EarlierAttempts earlier;
    Json talker_id;  // a message: whose conversation it is
    // A text the user posts again on purpose: an answered or handled item starts afresh. A given-up
    // one stays closed: its text may be on the site unconfirmed.
    bool again = false;
  };
  // Claims `key` for `channel` ("comment_scan", "reply_notification", "at_notification",
  // "private_message").
  Claim claim(const std::string& key, std::string_view channel, const ClaimOptions& options);
  Claim claim(const std::string& key, std::string_view channel) { return claim(key, channel, ClaimOptions{}); }

  struct Failure {
    int attempts = 0;
    bool given_up = false;  // this was the last attempt
    bool stored = false;
  };

  [[nodiscard]] bool decide(const std::string& key, std::string_view decision);
  // A reply with `text` is about to be sent for the held item, stamped with the time (the mark a
  // look-up at the site reads back to); false when that could not be stored (then nothing may be
  // sent).
  [[nodiscard]] bool sending(const std::string& key, std::string_view text);
  // A held item taken over in the sending state whose reply is not on the site: that try counts as
  // a failed attempt and the claim is kept for a new reply, unless it was the last (given up, ended).
  Failure unsent(const std::string& key);
  // The outcomes of a held claim; each ends it and is false when it could not be stored.
  [[nodiscard]] bool answered(const std::string& key);
  [[nodiscard]] bool handled(const std::string& key, std::string_view outcome);
  [[nodiscard]] bool give_up(const std::string& key, std::string_view reason);
  Failure failed(const std::string& key, std::string_view reason);
  // Gives a claim of this object back as it was before (no attempt counted): the work stopped, or
  // the claim only looked. A claim in the sending state stays sending: its reply may have left.
  void release(const std::string& key);
  // The ids of `talker_id`'s messages in `state` that no owner holds: their reply left sending, or a
  // try that failed (the site lists a conversation's last message only, which may then be the
  // account's reply or another message of its own).
  std::vector<std::string> messages_left(const Json& talker_id, ItemState state);
  // The failed messages of `talker_id`'s conversation other than `except` are handled with this
  // one: the site lists only a conversation's last message, so they would never come back.
  void close_talker_messages(const Json& talker_id, const std::vector<std::string>& except);

 private:
  std::shared_ptr<utils::SharedDocument> doc_;
  std::string holder_;  // this object among the owners of this process
};

// What a look at the site made of a claim taken over in the sending state.
enum class LeftReply {
  kAnswered,  // the reply is there: the item is answered
  kResend,    // it is not: that try counted as a failed attempt, and the claim is held for a new reply
  kGivenUp,   // it is not, and that try was the last: the item is given up
  kUnknown,   // the site could not be read: the claim was given back, still sending, for a later look
};

// Claims held while a channel works on them. Each outcome ends every claim held; destroyed with
// claims still held (a stop, an unexpected exit), it gives them back unchanged.
class HeldItems {
 public:
  explicit HeldItems(WorkItems& items) : items_(items) {}
  HeldItems(WorkItems& items, std::string key) : items_(items) { keys_.push_back(std::move(key)); }
  ~HeldItems();
  HeldItems(const HeldItems&) = delete;
  HeldItems& operator=(const HeldItems&) = delete;

  void add(std::string key) { keys_.push_back(std::move(key)); }
  const std::vector<std::string>& keys() const { return keys_; }
  bool holding() const { return !keys_.empty(); }
  // The record's view of the first item held (a new item's when none is).
  ItemView look() const { return keys_.empty() ? ItemView{} : items_.look(keys_.front()); }

  [[nodiscard]] bool decide(std::string_view decision);
  [[nodiscard]] bool sending(std::string_view text);
  // Settles claims taken over in the sending state by what the site showed: `on_site` whether the
  // reply is there, nothing when it could not be read.
  LeftReply settle_sending(std::optional<bool> on_site);
  [[nodiscard]] bool answered();
  [[nodiscard]] bool handled(std::string_view outcome);
  [[nodiscard]] bool give_up(std::string_view reason);
  // Every key fails; the result is the first key's.
  WorkItems::Failure failed(std::string_view reason);
  void release();

 private:
  WorkItems& items_;
  std::vector<std::string> keys_;
};

}  // namespace mirawen::brain
