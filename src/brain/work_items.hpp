#pragma once
// The one record of what the account answers and posts: every comment it may answer (found by the
// comment scan, a reply notification, an @-mention or the video stage), every private message, and
// each text it posts of its own accord (a bullet comment, a share with the owner, an active chat's
// first message, a progress note, a further bubble of a reply, an approved proposal, a text the user
// sends through a tool). It is the file `work_items.json` in the Data folder, read and changed only
// through the store kit, so every channel of every process sees the same state of an item:
//
//   new -> claimed (by one process and channel) -> sending -> answered  (the text is on the site)
//                                               -> handled   (done without a text of ours: a like,
//                                                             nothing, a block, a draft, a proposal,
//                                                             or superseded by a newer message)
//                                               -> failed    (a try failed: free for a later one)
//                                               -> given up  (the third failed try, or the target is gone)
//                                               -> unknown   (the text may be on the site and no look
//                                                             can tell: never posted again)
//
// Nothing is done for an item before it is claimed, and a claim is refused while another live owner
// holds it. The decision taken for an item (reply, like, none) is kept across tries. A claim whose
// owner ended without an outcome counts as a failed try. Claims and every change of an item go
// through the outbox (brain/outbox.hpp), which alone marks an item sending, posts its text and
// settles what became of it, by the transitions this module names; this module keeps the entries,
// their owners, a talker's conversation in order and the trim.

#include "brain/destination.hpp"
#include "utils/json.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::brain {

inline constexpr std::string_view WORK_ITEMS_FILE_NAME = "work_items.json";

enum class ItemState { kNew, kClaimed, kSending, kAnswered, kHandled, kFailed, kGivenUp, kUnknown };

// Answered, handled, given up or unknown: nothing is done for the item again.
constexpr bool closed_state(ItemState state) {
  return state == ItemState::kAnswered || state == ItemState::kHandled || state == ItemState::kGivenUp ||
         state == ItemState::kUnknown;
}

// What the record holds for one item.
struct ItemView {
  ItemState state = ItemState::kNew;
  std::string decision;      // "reply", "like" or "none"; empty while none was taken
  int attempts = 0;          // failed tries so far
  std::string sending_text;  // sending: the text whose request was about to leave
  double sending_at = 0;     // sending: when it was marked so (Unix seconds)
  Json to;                   // sending: where the text goes (brain/outbox.hpp)
  // sending: the newest text's place in the site's order at the mark; none for a text an earlier
  // version marked
  std::optional<std::int64_t> after;
  std::int64_t answers = 0;  // sending: the place of what it answers (a talker's message, a comment)
  std::string sent_text;     // answered: the text on the site
  std::string reason;        // failed, given up or unknown: why
  std::string outcome;       // handled: what was done
  bool closed() const { return closed_state(state); }
  // Tried and not closed: it passes a later run's start point.
  bool open_after_a_try() const {
    return !closed() && (attempts > 0 || state == ItemState::kClaimed || state == ItemState::kSending);
  }
};

// Test seam of the channels: called just before a text's request leaves (false) and just after the
// site accepted it (true), before anything is written; a test ends its process there to stand for a
// crash.
using SendHook = std::function<void(bool accepted)>;

// The document the record lives in. The program's is the file, through the store kit; the
// fault-schedule explorer gives one on a simulated disk.
class RecordStore {
 public:
  virtual ~RecordStore() = default;
  // `reader` sees the document (null when there is none).
  virtual void view(const std::function<void(const Json& doc)>& reader) = 0;
  // Read-change-write; false when it could not be stored (the document is then as it was).
  [[nodiscard]] virtual bool update(const std::function<bool(Json& doc)>& change) = 0;
};

// Who and when: the clock, this process as the owner of a claim, and whether an owner still runs.
// The program's are the system clock and the processes of this machine. `steady` is a clock of
// this process that never steps, though the computer's clock may (empty: `now`).
struct RecordHost {
  std::function<double()> now;
  Json self;
  std::function<bool(const Json& owner)> alive;
  std::function<double()> steady;
};

// Known of an item from before the record existed (the channels' earlier pending lists): the
// attempts count as the item's when the record has fewer, the decision when the record has none.
struct EarlierAttempts {
  int attempts = 0;
  std::string decision;
};

// A talker's message that is open in the record: taken up once, neither answered nor closed, and
// held by no live owner.
struct OpenMessage {
  std::string id;
  std::int64_t seq = 0;
  std::string incoming;
};

// How an item is claimed.
struct ClaimOptions {
  // The @ channel: a comment the comment scan only liked or left was not answered.
  bool reopen_handled = false;
  EarlierAttempts earlier;
  // A private message: whose conversation it is, its place in it (the site's sequence number; 0
  // when unknown) and what the talker wrote.
  Json talker_id;
  std::int64_t seq = 0;
  std::string incoming;
  // A text the user posts again on purpose: an item known sent, failed, handled or given up starts
  // afresh.
  // One whose fate is unknown, or that is sending, does not: its text may be on the site.
  bool again = false;
};

// An item of the record with its key.
struct KeyedItem {
  std::string key;
  ItemView item;
};

// A text another item was answered by: the site's id of it (empty when none was kept) and the text.
struct AnsweredText {
  std::string site_id;
  std::string text;
};

struct TestRecord;

class WorkItems {
 public:
  static constexpr int kMaxAttempts = 3;
  static constexpr double kClaimLifetimeSeconds = 86400;
  static constexpr double kClosedKeptSeconds = 7 * 86400.0;
  static constexpr double kOpenKeptSeconds = 30 * 86400.0;
  static constexpr std::size_t kEntryLimit = 5000;

  // The record in `data_dir`; nothing is read before the first use.
  explicit WorkItems(const std::filesystem::path& data_dir);
  WorkItems(std::shared_ptr<RecordStore> store, RecordHost host);
  ~WorkItems();
  WorkItems(const WorkItems&) = delete;
  WorkItems& operator=(const WorkItems&) = delete;

  // "comment:<rpid>" and "message:<id>": a comment is one item for every channel that meets it.
  static std::string comment_key(const Json& comment_id);
  static std::string message_key(std::string_view msg_id);
  // "<kind>:<subject>": a text the account posts of its own accord, one item for each subject (a
  // bullet comment on a video, a share of a video with the owner, the first message to a user).
  static std::string post_key(std::string_view kind, std::string_view subject);
  // Whether the record keeps an ended item's key for good (as a tombstone: its state and when it
  // ended), so that the trim never makes it postable again. So for a text of the account's own
  // accord (a share of a video, a bullet comment, an opener, an approved proposal, a tool's text),
  // which its caller asks for under the same key whenever it meets the subject again; and for a
  // comment, which a reply notification shows again however old it is, while the settle that ended
  // it may have run where its channel's log never learnt of it. A talker's message, placed by its
  // conversation's order, with the progress note and bubbles of an answer, is never asked for again
  // once its channel's log marks it processed, which that log never forgets: their entries go after
  // a week.
  static bool kept_ended(std::string_view key);

  // ---- what the record holds

  ItemView look(const std::string& key);
  // The talker's open messages, oldest first: tried, or kept open untried, and not closed, not
  // sending, and held by no live owner.
  std::vector<OpenMessage> open_messages(const Json& talker_id);
  // The site lists a conversation's last message only, so a text of the account's that lands after
  // messages of the talker hides them. Each text posted to a talker flags its conversation (the
  // outbox does) until a read of it has gone through: the talkers and the earliest mark of each.
  std::map<std::int64_t, double> conversations_to_read();
  // The conversation was read back past every flag set at or before `upto`.
  void conversation_read(std::int64_t talker, double upto);
  // The latest place (sequence number) of a message of the talker's the record knows, before
  // `before` when given; 0 for none.
  std::int64_t newest_message(const Json& talker_id, std::int64_t before = 0);
  // The record's clock (its host's), in Unix seconds.
  double now() const;
  // How long ago this process marked the item sending, on its clock that never steps; none when
  // another process marked it, or the item is not sending.
  std::optional<double> marked_here_since(const std::string& key);
  // Whether a text to the talker other than the item `except`'s is sending: in flight, or its fate
  // not known yet. A conversation holds one such text at a time.
  bool conversation_unsettled(std::int64_t talker, std::string_view except = {});
  // The texts the items at the place `to` (as an item sending keeps it), other than `except`, were
  // answered by.
  std::vector<AnsweredText> answered_at(const Json& to, std::string_view except);
  // The items claimed or sending that no live owner holds: what ended processes left.
  std::vector<KeyedItem> left_unheld();
  // The texts sending that no other running process holds: what a later look of this process or the
  // next start settles.
  std::vector<KeyedItem> left_sending();
  // The keys of the items not closed; of `keys`, those closed now.
  std::vector<std::string> unclosed();
  std::vector<std::string> closed_among(const std::vector<std::string>& keys);

  // ---- claims: taken and ended through the outbox (brain/outbox.hpp), which settles a text left
  // sending before it is claimed for a new try

  using ClaimOptions = brain::ClaimOptions;

  enum class ClaimResult { kClaimed, kBusy, kClosed, kUnstored };
  struct Claim {
    ClaimResult result = ClaimResult::kUnstored;
    ItemView item;
  };
  // Claims the item for `channel` of this object: refused while a live owner holds it, or once it
  // is closed. A claim whose owner ended without an outcome counts as a failed try first.
  Claim claim(const std::string& key, std::string_view channel, const ClaimOptions& options);

  struct Failure {
    int attempts = 0;
    bool given_up = false;  // this was the last try
    bool stored = false;
  };

  // The transitions of an item this object holds. Each is false when this object holds it no longer
  // or the change was not stored; each that ends the claim is written again before this object's
  // next change when its write failed, so that the claim never outlives the next write that goes
  // through (nor this process).
  [[nodiscard]] bool decide(const std::string& key, std::string_view decision);
  [[nodiscard]] bool handled(const std::string& key, std::string_view outcome);
  [[nodiscard]] bool give_up(const std::string& key, std::string_view reason);
  Failure failed(const std::string& key, std::string_view reason);
  // Gives the claim back as it was before (no try counted). A claim in the sending state stays
  // sending, without an owner: its text may have left. A talker's message stays open to be
  // answered, though nothing was tried for it.
  void release(const std::string& key);

  // The outbox's transitions of a held item's text. These that end the claim are not written again:
  // after a failed write the text stays sending, and the next look settles it.

  // Where the item's text goes, for a text an earlier version left sending without it.
  [[nodiscard]] bool mark_destination(const std::string& key, const Destination& to);
  // The item's text is about to leave: `newest` is the newest text's place at `to` as the read
  // before the write found it. Busy while another text to the talker is unsettled (or a newer
  // message of the talker is sending); superseded (and closed so) once a newer message of the
  // talker was answered.
  enum class Mark { kMarked, kBusy, kSuperseded, kUnstored };
  Mark mark_sending(const std::string& key, const std::string& text, const Destination& to, std::int64_t newest);
  // Answered by its text on the site (the site's `site_id` of it, empty when unknown); a talker's
  // message closes the talker's older open messages with it.
  [[nodiscard]] bool mark_answered(const std::string& key, const std::string& text, const std::string& site_id);
  // Its text is not on the site, but the user answered the talker by hand: handled, the talker's older
  // open messages with it.
  [[nodiscard]] bool mark_answered_by_hand(const std::string& key);
  // Answered by a text only simulated (the comment mode "simulate"), so that no channel posts it.
  [[nodiscard]] bool mark_simulated(const std::string& key, const std::string& text);
  // Its text is not on the site after the settle window: a failed try, with the claim kept for a new
  // one; given up at the last; or superseded by a newer message of the talker answered meanwhile.
  enum class NotThere { kTryAgain, kGivenUp, kSuperseded, kUnstored };
  NotThere mark_not_there(const std::string& key);
  // No look can tell whether its text reached the site: never posted again.
  [[nodiscard]] bool mark_unknown(const std::string& key, std::string_view reason);
  // What its text answers is gone from the site.
  [[nodiscard]] bool mark_gone(const std::string& key, std::string_view reason);
  // Closes a held message of a talker whose newer message was answered; whether it did.
  bool supersede_if_newer_answered(const std::string& key);
  // Closes every talker's open messages, held by no live owner, behind an answered newer one; false
  // when that could not be stored.
  [[nodiscard]] bool supersede_left();

 private:
  // The record a test gives (work_items_test_seams.hpp).
  explicit WorkItems(TestRecord record);

  // Changes an entry this object holds and stamps it; false when it holds it no longer or the
  // change was not stored.
  [[nodiscard]] bool change_held(const std::string& key, const std::function<void(Json& entry)>& change);
  // The same for a change that ends the hold, written again after a failed write (end_hold).
  // `change` keeps copies of what it needs.
  [[nodiscard]] bool end_held(const std::string& key, std::function<void(Json& entry)> change);
  [[nodiscard]] bool end_hold(std::function<bool(Json& items, double now)> change);
  // Closes the held item answered: by `text`, or, without one, by a text the user wrote by hand.
  bool answer(const std::string& key, const std::optional<std::string>& text, const std::string& site_id);
  // Read-change-write of the whole document; the ends of holds whose write failed go first.
  [[nodiscard]] bool update(const std::function<bool(Json& items, double now)>& change);
  void view(const std::function<void(const Json& items, double now)>& reader);
  // Claimed or sending by this object.
  bool own(const Json& entry) const;
  // Claimed or sending by another owner that still runs (and claimed it within its lifetime).
  bool held_by_other(const Json& entry, double now) const;
  // Claimed or sending by this object, or by another owner that still runs: no one else may touch it.
  bool held_by_live_owner(const Json& entry, double now) const;
  Json owner_now(std::string_view channel, double now) const;

  std::shared_ptr<RecordStore> store_;
  RecordHost host_;
  std::string holder_;  // this object among the owners of this process
  // Ends of holds whose write failed, applied again before the next change (end_hold).
  std::vector<std::function<bool(Json& items, double now)>> unsaved_;
};

// An entry as the record reads it.
namespace record {
ItemState state_of(const Json& entry);
const char* state_name(ItemState state);
std::string id_text(const Json& value);
}  // namespace record

}  // namespace mirawen::brain
