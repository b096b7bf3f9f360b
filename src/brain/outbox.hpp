#pragma once
// The outbox: the one place that posts a text of the account's (a private message, a reply to a
// comment, a bullet comment) and settles what became of it, so that each item's text reaches the
// site once, even after a lost answer, a failed look or a killed process. Everything that posts
// (the agent's channels, the panel's approvals and queued actions, the console's tools) claims
// its item here and posts under that claim; no other code calls the site's text writes.
//
// One state machine (brain/work_items.hpp), three outcomes of a post:
//   sent      the site accepted this try, or a look found the text on the site;
//   not sent  the site refused it, or no request left (every failure before the write, such as the
//             read of what the write needs, included): the try counts, and the item is free for a
//             later one;
//   unknown   the request may have reached the site: the item stays "sending", without an owner,
//             until a look settles it. Where no look can tell (a bullet comment) it closes as
//             unknown and is never posted again.
//
// The look after a lost answer, and on taking over an item left sending, is the same for every
// caller: only the item's own text (the same text) at its own place counts, placed in the site's
// own order after the newest text there when the item was marked (read just before the write) and
// after what it answers; an older identical text never does, nor one that another item holds (the
// site's id of each text found or accepted is kept with its item). "Not there" is concluded only
// once the settle window has passed since the mark (a list may show a text late, even when newer
// messages already show), on a clock of the marking process that never steps, or else on the
// computer's clock, which may have stepped since the mark, the window and twice the clock margin;
// until then the item stays sending and is looked at again later. A text
// whose fate is known is never held back by the window. Each item is settled by its own look.
//
// Where the item answers a talker (a private message, a comment) and its text is not there, a text
// the user wrote at that place by hand after what it answers has answered the talker: the item ends
// handled, never "answered" with the user's text. An item whose looks keep failing ends unknown once
// the look limit has passed since its mark, and is said so; it then holds nothing back.
//
// A private conversation keeps its order: at most one text to a talker is unsettled at a time (in
// flight, or its fate not known yet), a talker's message is never answered once a newer message of
// the same talker was, and answering a message closes the talker's older open ones as superseded
// (the record's transitions keep that order: brain/work_items.hpp). docs/OUTBOX.md states the figures.

#include "brain/destination.hpp"
#include "brain/reply_lookup.hpp"
#include "brain/work_items.hpp"
#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"
#include "vidkit/exceptions.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::brain {

using vidkit::SendFate;

// ---- the site as the outbox sees it ------------------------------------------------------------

// A text of the account's as a look read it: what it says, when the site stamped it, the site's id of
// it (a message's key, a reply's id) and its place in the site's order (a message's sequence number,
// a reply's id; 0 when the site gave none).
struct SeenText {
  std::string text;
  double at = 0;
  std::string id;
  std::int64_t order = 0;
};

// What a write needs, read from the site before it: the write's own arguments (a video's page id)
// and the place in the site's order of the newest text at the destination (0: none, or no order).
struct PreparedWrite {
  Json args;
  std::int64_t newest = 0;
};

// The site's text writes and the looks at where they land. Every failure is thrown as the site
// client throws it; the outbox reads what it means.
class OutboxSite {
 public:
  virtual ~OutboxSite() = default;
  // What the write needs from the site first, read before anything is posted: its failure posts
  // nothing.
  virtual awaitable<PreparedWrite> prepare(Destination to) = 0;
  // Posts the text; the site's answer. A refusal is thrown as vidkit::ResponseCodeException.
  virtual awaitable<Json> write(Destination to, Json args, std::string text) = 0;
  // The site's id of the text a write's answer names (empty when it names none).
  virtual std::string text_id(const Destination& to, const Json& answer) const = 0;
  // Whether a look can find a text at that place.
  virtual bool can_look(const Destination& to) const = 0;
  // The account's texts at the place back to `back` (and possibly some before); throws when they
  // could not be read.
  virtual awaitable<std::vector<SeenText>> ours(Destination to, ReadBack back) = 0;
};

// The site of the program: the account's credential, through the site client.
std::shared_ptr<OutboxSite> site_outbox(vidkit::Credential credential, std::int64_t account = 0);

// ---- outcomes ------------------------------------------------------------------------------------

// What became of a post, and how it is known.
struct [[nodiscard]] PostOutcome {
  SendFate fate = SendFate::kUnknown;
  enum class How {
    kThisTry,     // this try: accepted, refused (or no request left), or its answer was lost
    kFound,       // sent by this try: its answer was lost, and a look found it
    kEarlier,     // an earlier try's: sent (also when a look found it only now), given up or unknown
    kDeferred,    // not sent now and nothing counted: the item or its talker is busy, or unstored
    kSuperseded,  // not sent: a newer message of the talker was answered
    kByHand,      // not sent: the user answered the talker by hand
    kQueued,      // not sent: proposed to the approval inbox instead
  };
  How how = How::kThisTry;
  std::string text;    // sent: the text on the site
  std::string reason;  // not sent or unknown: why, in the user's words
  Json answer;         // sent by this try: the site's answer
  ItemView item;       // the record's view of the item afterwards
  bool sent() const { return fate == SendFate::kSent; }
  bool unknown() const { return fate == SendFate::kUnknown; }
};

// Whether a failure of a reply to a comment says the comment is gone (the site's 12006, "没有该评论"):
// no later try can answer it.
bool comment_gone(std::string_view error);

// What the user reads about a post of `what` ("私信", "弹幕", "评论回复"): the one place that says it.
std::string outcome_words(const PostOutcome& outcome, std::string_view what);

// ---- claims ----------------------------------------------------------------------------------------

// A claim of one item, held while a channel works on it: the only thing a text is posted under.
// Each outcome ends it; destroyed while held (a stop, an unexpected exit), it is given back as it
// was, still sending when its text may have left.
class Held {
 public:
  Held(Held&& other) noexcept;
  Held& operator=(Held&& other) noexcept;
  ~Held();

  const std::string& key() const { return key_; }
  bool holding() const { return items_ != nullptr && !key_.empty(); }
  ItemView look() const;

  [[nodiscard]] bool decide(std::string_view decision);
  [[nodiscard]] bool handled(std::string_view outcome);
  [[nodiscard]] bool give_up(std::string_view reason);
  WorkItems::Failure failed(std::string_view reason);
  void release();

 private:
  friend class Outbox;
  Held(WorkItems& items, std::string key) : items_(&items), key_(std::move(key)) {}
  void drop() { key_.clear(); }

  WorkItems* items_ = nullptr;
  std::string key_;
};

struct Taken {
  enum class Result {
    kHeld,      // `held` is the caller's
    kBusy,      // another owner (channel or process) holds it
    kClosed,    // answered, handled, given up or unknown (`item` says which)
    kPending,   // its text was left sending and its fate is not known yet: looked at again later
    kUnstored,  // the record could not be read or written: nothing may be done for it now
  };
  Result result = Result::kUnstored;
  ItemView item;
  std::optional<Held> held;
  // The take settled a text left sending: found on the site (the item is answered, `found` its
  // text), or not there (a failed try was counted; `left_text` is what was looked for).
  std::optional<std::string> found;
  std::string left_text;
};

// ---- the outbox ------------------------------------------------------------------------------------

class Outbox {
 public:
  // How long after its sending mark a text that a look does not show counts as not there: on the
  // marking process's clock that never steps; a look by another process waits twice the clock
  // margin more on the computer's clock, which may have stepped since by that much.
  static constexpr double kSettleWindowSeconds = 300;
  // How long after its sending mark a text whose looks keep failing stays sending; then it is unknown.
  static constexpr double kLookLimitSeconds = 6 * 3600.0;
  // The most the site's clock and this computer's may differ, either way. Used where the site gives
  // no order: a text an earlier version marked counts when stamped no earlier than its mark less
  // this margin, and a talker's or video's first message or comment is new unless stamped before
  // the start point less it (`stamped_before_start`).
  static constexpr double kClockMarginSeconds = 600;
  // Whether a site's stamp lies before a start point taken on this computer's clock, however far
  // the site's clock lags; a zero stamp (none) never does.
  static constexpr bool stamped_before_start(std::int64_t stamp, std::int64_t start_point) {
    return stamp != 0 && static_cast<double>(stamp) <= static_cast<double>(start_point) - kClockMarginSeconds;
  }

  Outbox(WorkItems& items, std::shared_ptr<OutboxSite> site);

  // Claims `key` for `channel`; an item left sending is settled first by a look. `where`: where the
  // item's text goes, for an item left sending by an earlier version that did not store it.
  awaitable<Taken> take(std::string key, std::string channel, WorkItems::ClaimOptions options = {},
                        std::optional<Destination> where = std::nullopt);

  // Posts `text` to `to` for the held item, and ends the claim by what became of it: answered,
  // a failed try (given up at the last, or when the target is gone), superseded, or left sending.
  awaitable<PostOutcome> post(Held& held, Destination to, std::string text);

  // A text of the account's own accord, once for `key`: claimed, a text left sending settled,
  // then posted. `again`: the user posts it again on purpose (WorkItems::ClaimOptions).
  struct Once {
    std::string channel;
    bool again = false;
  };
  awaitable<PostOutcome> post_once(std::string key, Destination to, std::string text, Once once);

  // A text only simulated (the comment mode "simulate"): the held item counts as answered by it, so
  // that no channel posts it. False when that could not be stored.
  [[nodiscard]] static bool simulated(Held& held, const std::string& text);

  // Whether a text to the talker is unsettled (in flight, or its fate not known yet): the
  // conversation's next text waits for it, and so does every answer written for it.
  bool conversation_unsettled(std::int64_t talker);

  // Settles what no live owner holds: every text left sending, each by its own look; claims whose
  // owner ended count a failed try; a talker's open messages behind a newer answered one are
  // superseded. The keys of the items it closed.
  awaitable<std::vector<std::string>> settle_left();

  // A text sending, as a stop names it for the next start: where it goes (none for one an earlier
  // version marked) and what it says.
  struct Left {
    std::string key;
    std::optional<Destination> to;
    std::string text;
  };
  // The texts sending that no other running process holds: what a later look of this process or
  // the next start settles.
  std::vector<Left> left_sending();

  // Test seam (work_items.hpp): around each write.
  SendHook send_hook;

 private:
  struct Settled;
  awaitable<Settled> settle(Held& held);
  awaitable<std::optional<std::vector<SeenText>>> look(const Destination& to, ReadBack back, bool& gone);

  WorkItems& items_;
  std::shared_ptr<OutboxSite> site_;
};

}  // namespace mirawen::brain
