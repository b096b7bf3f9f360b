/*
 * Keeps a persistent record of work items (comments to answer, talkers' messages, posts), each a
 * JSON entry under `items` with a state, an attempt count and, while held, an owner. A caller
 * takes an entry with `claim`, may mark it as sending before the text leaves, then ends the hold
 * with an outcome; calls that change a held entry do nothing unless `own` says this object holds
 * it. Changes go through `update`, which first replays the hold endings that an earlier failed
 * write left in `unsaved_`. The free helpers above the class read damaged or partial entries as
 * defaults, and carry the rules for trimming, conversation order and superseding.
 */
#include "brain/work_items.hpp"
#include "brain/work_items_test_seams.hpp"

#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/json_access.hpp"
#include "utils/process.hpp"
#include "utils/store_kit.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

namespace mirawen::brain {

// ---- entries ----------------------------------------------------------------------------------

namespace record {

// A string comes back without its JSON quotes, null as empty text, and anything else as its JSON
// dump. The number 42 and the string "42" therefore both give 42, so ids compare equal however
// they were stored.
std::string id_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

// These words are what the record stores and what `state_of` compares with, so changing one makes
// entries already stored under the old word read as new.
const char* state_name(ItemState state) {
  switch (state) {
    case ItemState::kNew: return "new";
    case ItemState::kClaimed: return "claimed";
    case ItemState::kSending: return "sending";
    case ItemState::kAnswered: return "answered";
    case ItemState::kHandled: return "handled";
    case ItemState::kFailed: return "failed";
    case ItemState::kGivenUp: return "given_up";
    case ItemState::kUnknown: return "unknown";
  }
  // Reached only by a value outside the listed states; it falls back to the same state that
  // `state_of` gives for an unreadable one.
  return "new";
}

// Tries each state but kNew by its stored word. A non-object entry, a missing or non-string state
// and an unknown word all end as kNew, so such an entry can be claimed like one that was not tried
// yet.
ItemState state_of(const Json& entry) {
  const auto state = entry.is_object() ? entry.find("state") : entry.end();
  if (state == entry.end() || !state->is_string()) return ItemState::kNew;
  const std::string& name = state->get_ref<const std::string&>();
  for (ItemState s : {ItemState::kClaimed, ItemState::kSending, ItemState::kAnswered, ItemState::kHandled,
                      ItemState::kFailed, ItemState::kGivenUp, ItemState::kUnknown}) {
    if (name == state_name(s)) return s;
  }
  return ItemState::kNew;
}

}  // namespace record

namespace work_items_local {

namespace fs = std::filesystem;
using record::id_text;
using record::state_name;
using record::state_of;
using utils::member;

// Must match the prefix `message_key` writes: `order_of` and the conversation queries recognise a
// talker's message by it.
constexpr std::string_view kMessagePrefix = "message:";

// Claimed or sending: the states in which an entry may have an owner.
bool held_state(ItemState state) { return state == ItemState::kClaimed || state == ItemState::kSending; }

// A missing or non-integer count reads as 0 and a negative one is raised to 0, so a damaged entry
// starts with all its tries.
int attempts_of(const Json& entry) {
  const Json n = entry.is_object() ? member(entry, "attempts") : Json();
  return n.is_number_integer() ? std::max(0, n.get<int>()) : 0;
}

// Repairs the document in place: a root or an `items` that is not an object is replaced by an
// empty one, losing what it held. The reference points into `doc` and lives no longer than it.
Json& items_of(Json& doc) {
  if (!doc.is_object()) doc = Json::object();
  Json& items = doc["items"];
  if (!items.is_object()) items = Json::object();
  return items;
}

// The sending fields are filled only while the entry is sending, and `sent_text` only once it is
// answered; in other states they keep the defaults of ItemView, as does the whole view for an
// entry that is not an object.
ItemView view_of(const Json& entry) {
  ItemView view;
  if (!entry.is_object()) return view;
  view.state = state_of(entry);
  const Json& decision = member(entry, "decision");
  if (decision.is_string()) view.decision = decision.get<std::string>();
  view.attempts = attempts_of(entry);
  view.reason = id_text(member(entry, "reason"));
  view.outcome = id_text(member(entry, "outcome"));
  if (view.state == ItemState::kSending) {
    view.sending_text = id_text(member(entry, "sending_text"));
    const Json& at = member(entry, "sending_at");
    if (at.is_number()) view.sending_at = at.get<double>();
    view.to = member(entry, "to");
    view.after = utils::whole_of(member(entry, "after"));
    view.answers = utils::whole_of(member(entry, "answers")).value_or(0);
  }
  if (view.state == ItemState::kAnswered) view.sent_text = id_text(member(entry, "sent_text"));
  return view;
}

// The entry closed as `state`: owner and sending text dropped, `field` set to `why` when given.
void close_entry(Json& entry, ItemState state, std::string_view field = {}, std::string_view why = {}) {
  // What describes the item itself stays: attempts, decision, `talker_id` and `seq`. `order_of`
  // needs the last two on closed entries too, or an answered message could no longer supersede
  // older ones.
  entry["state"] = state_name(state);
  entry.erase("owner");
  entry.erase("before");
  entry.erase("sending_text");
  entry.erase("sending_at");
  entry.erase("marked_here");
  entry.erase("to");
  entry.erase("after");
  entry.erase("answers");
  if (!field.empty()) entry[std::string(field)] = utils::failure_words(why);
}

// A failed try counted on the entry: failed, or given up at the last; the claim ended.
WorkItems::Failure count_failure(Json& entry, std::string_view reason) {
  // The count is raised before the comparison, so the try that reaches kMaxAttempts is the last:
  // an entry at kMaxAttempts - 1 that fails once more is given up, any lower one becomes failed
  // and can be claimed again.
  WorkItems::Failure out;
  out.attempts = attempts_of(entry) + 1;
  out.given_up = out.attempts >= WorkItems::kMaxAttempts;
  entry["attempts"] = out.attempts;
  close_entry(entry, out.given_up ? ItemState::kGivenUp : ItemState::kFailed, "reason", reason);
  return out;
}

// ---- a talker's conversation

// A talker's message: its conversation and its place in it; nothing for any other item.
struct MessageOrder {
  // Neither field is 0 in a value from `order_of`, which treats 0 as missing.
  std::int64_t talker = 0;
  std::int64_t seq = 0;
};
// Without a non-zero `talker_id` and `seq` a message has no known place, so it neither supersedes
// others nor is superseded.
std::optional<MessageOrder> order_of(std::string_view key, const Json& entry) {
  if (!key.starts_with(kMessagePrefix)) return std::nullopt;
  const std::int64_t talker = utils::whole_of(member(entry, "talker_id")).value_or(0);
  const std::int64_t seq = utils::whole_of(member(entry, "seq")).value_or(0);
  if (talker == 0 || seq == 0) return std::nullopt;
  return MessageOrder{talker, seq};
}

// Whether `other` is a later message of the same conversation as `mine`.
bool newer(const MessageOrder& mine, std::string_view key, const Json& other) {
  // For a message of talker 7 at place 100, one of talker 7 at 101 is newer; one at 100 is not, so
  // an entry is not newer than itself, and talker 8 does not count at any place.
  const auto theirs = order_of(key, other);
  return theirs && theirs->talker == mine.talker && theirs->seq > mine.seq;
}

// The superseded rule, both ways: a talker's message is never answered once a newer message of the
// same talker was, and answering one closes the talker's older open messages.

// Whether the entry `key` is a talker's message with a newer one of the same talker answered.
bool newer_answered(const Json& items, std::string_view key, const Json& entry) {
  // Only kAnswered counts. A message closed as answered by hand is kHandled and does not show up
  // here; `answer` closes the older messages itself at that moment.
  const auto mine = order_of(key, entry);
  if (!mine) return false;
  for (const auto& [other_key, other] : items.items()) {
    if (newer(*mine, other_key, other) && state_of(other) == ItemState::kAnswered) return true;
  }
  return false;
}

// Closes as superseded every talker's open messages (taken up, neither closed nor sending) before
// the answered place `answered` gives for that talker, but those `spared`; whether it closed any.
bool supersede_behind(Json& items, const std::map<std::int64_t, std::int64_t>& answered, double now,
                      const std::function<bool(const Json& entry)>& spared) {
  // With `answered` giving 120 for talker 7, an open message of talker 7 at 110 is closed, while
  // those at 120 and 130 stay. Talkers absent from the map are untouched.
  bool changed = false;
  for (auto& [key, entry] : items.items()) {
    const auto theirs = order_of(key, entry);
    const auto newest = theirs ? answered.find(theirs->talker) : answered.end();
    if (newest == answered.end() || theirs->seq >= newest->second) continue;
    const ItemState state = state_of(entry);
    // A sending message is left alone, since its text may already be on the site and must first be
    // looked for.
    if ((state != ItemState::kNew && state != ItemState::kClaimed && state != ItemState::kFailed) || spared(entry)) {
      continue;
    }
    close_entry(entry, ItemState::kHandled, "outcome", "superseded");
    entry["updated"] = now;
    changed = true;
  }
  return changed;
}

// Whether a text to `talker` other than the item `except`'s is sending.
bool sending_to(const Json& items, std::int64_t talker, std::string_view except) {
  // Goes by the destination stored in `to`, not by the key, so a text of the account's own accord
  // to this talker counts as well as a reply.
  for (const auto& [key, other] : items.items()) {
    if (key == except || state_of(other) != ItemState::kSending) continue;
    const auto there = destination_of(member(other, "to"));
    const auto* same = there ? std::get_if<ToTalker>(&*there) : nullptr;
    if (same && same->talker == talker) return true;
  }
  return false;
}

// The place in the site's order of what an item answers: a talker's message, or the comment a reply
// goes under; 0 for a text of the account's own accord.
std::int64_t answered_place(std::string_view key, const Json& entry, const Destination& to) {
  // A reply in a thread takes the place of its parent comment, but only when the item itself is a
  // comment; another item posted into a thread answers nothing and gives 0.
  if (const auto* thread = std::get_if<ToThread>(&to)) return key.starts_with("comment:") ? thread->place.parent : 0;
  const auto mine = order_of(key, entry);
  return mine ? mine->seq : 0;
}

// ---- the record's home

// The record's file, through the store kit.
class FileRecord final : public RecordStore {
 public:
  // A thin adapter to the store kit's shared document, so that WorkItems can run on another
  // RecordStore in tests.
  explicit FileRecord(const fs::path& path) : doc_(utils::SharedDocument::open(path)) {}
  void view(const std::function<void(const Json& doc)>& reader) override { doc_->view(reader); }
  bool update(const std::function<bool(Json& doc)>& change) override { return doc_->update(change); }

 private:
  std::shared_ptr<utils::SharedDocument> doc_;
};

// Read once and kept for the life of the process. Paired with the pid it tells this process from a
// later one that was given the same pid.
const std::string& own_start() {
  static const std::string start = utils::process_start_ticks(::getpid());
  return start;
}

// Supplies the two clocks, this process's identity and the check for a living owner. `now` is wall
// time and is what the record stores, as it must mean the same to other processes; `steady` is for
// measuring spans within one process.
RecordHost this_machine() {
  RecordHost host;
  host.now = [] { return std::chrono::duration<double>(utils::now().time_since_epoch()).count(); };
  host.steady = [] { return utils::steady_seconds(); };
  host.self = Json{{"pid", static_cast<long long>(::getpid())}, {"start", own_start()}};
  host.alive = [](const Json& owner) {
    // An owner without an integer pid counts as ended, which leaves its entry free to be taken
    // over.
    const Json pid = owner.is_object() ? member(owner, "pid") : Json();
    return pid.is_number_integer() &&
           utils::process_runs(pid.get<long long>(), id_text(member(owner, "start")));
  };
  return host;
}

// Numbers the WorkItems objects of this process, so that `own` can tell apart two of them that
// share pid and start.
std::atomic<long long> g_holders{0};

// Guards `g_test_record`, which is set and read by possibly different threads.
std::mutex g_test_record_mutex;
std::function<TestRecord()> g_test_record;

// The record a WorkItems for `data_dir` keeps: its file on this machine, unless a test gives one.
TestRecord record_in(const fs::path& data_dir) {
  {
    // The factory runs with the lock held, so it must not call `set_record_for_tests` or build a
    // WorkItems from a path itself: the mutex is not recursive.
    std::lock_guard lock(g_test_record_mutex);
    if (g_test_record) return g_test_record();
  }
  return {std::make_shared<FileRecord>(data_dir / WORK_ITEMS_FILE_NAME), this_machine()};
}

// Closed entries live a week, open ones a month after their last change; past the limit the oldest
// go first. Held claims and texts that are sending always stay: dropped, a later try could post the
// text again; so does whole what was answered where a text is sending, whose look must tell the
// two texts apart. An ended text of the account's own accord shrinks to its tombstone instead,
// which stays (WorkItems::kept_ended).
bool trim(Json& items, double now, const std::function<bool(const Json&)>& held) {
  // Works in steps: collect where texts are sending, sort the entries into expired, removable and
  // protected, drop the expired, then drop the oldest removable ones while the record is over its
  // limit. The return value tells the caller whether the document must be written.
  bool changed = false;
  std::vector<Json> sending_to;
  for (const auto& [key, entry] : items.items()) {
    if (state_of(entry) == ItemState::kSending) sending_to.push_back(member(entry, "to"));
  }
  const auto answered_where_sending = [&](const Json& entry) {
    const Json& place = member(entry, "sent_to");
    return !place.is_null() && std::find(sending_to.begin(), sending_to.end(), place) != sending_to.end();
  };
  std::vector<std::pair<double, std::string>> removable;
  // Counts the entries that are not tombstones, protected ones included. Since protected entries
  // are not removable, the record may stay above the limit.
  std::size_t full = 0;
  // Shrinks or erases one entry. It runs only after the loop over `items` has ended, because
  // erasing during that loop would invalidate its iterator; hence the keys are collected first.
  const auto drop = [&](const std::string& key) {
    Json& entry = items[key];
    if (WorkItems::kept_ended(key) && closed_state(state_of(entry))) {
      // The state survives, so a later claim still finds the item closed; the text, the reason and
      // the rest go. The `ended` member is what marks a tombstone for the next trim.
      entry = Json{{"state", entry["state"]}, {"updated", entry.value("updated", Json(now))}, {"ended", true}};
    } else {
      items.erase(key);
    }
    changed = true;
  };
  std::vector<std::string> expired;
  for (const auto& [key, entry] : items.items()) {
    if (entry.is_object() && entry.contains("ended")) continue;  // a tombstone
    ++full;
    // An entry without a numeric `updated` is given an age just past the longer limit, so it
    // expires now unless it is protected below.
    const auto updated = entry.is_object() ? entry.find("updated") : entry.end();
    const double age = updated != entry.end() && updated->is_number() ? now - updated->get<double>()
                                                                      : WorkItems::kOpenKeptSeconds + 1;
    if (state_of(entry) == ItemState::kSending || held(entry) || answered_where_sending(entry)) continue;
    const double kept = closed_state(state_of(entry)) ? WorkItems::kClosedKeptSeconds : WorkItems::kOpenKeptSeconds;
    if (age > kept) {
      expired.push_back(key);
    } else {
      // `now - age` is the time of the last change again, so sorting the pairs puts the entry
      // longest unchanged first.
      removable.emplace_back(now - age, key);
    }
  }
  for (const std::string& key : expired) drop(key);
  full -= expired.size();
  // With three entries more than the limit after the expired ones went, the three oldest removable
  // ones go, open or closed alike.
  if (full > WorkItems::kEntryLimit) {
    std::sort(removable.begin(), removable.end());
    for (const auto& [when, key] : removable) {
      if (full <= WorkItems::kEntryLimit) break;
      drop(key);
      --full;
    }
  }
  return changed;
}

}  // namespace work_items_local

using namespace work_items_local;

// ---- the record ---------------------------------------------------------------------------------

WorkItems::WorkItems(const std::filesystem::path& data_dir) : WorkItems(record_in(data_dir)) {}

WorkItems::WorkItems(TestRecord record) : WorkItems(std::move(record.store), std::move(record.host)) {}

// Affects only objects built from a path after this call; those that exist keep their store. An
// empty function brings back the file record.
void set_record_for_tests(std::function<TestRecord()> record) {
  std::lock_guard lock(g_test_record_mutex);
  g_test_record = std::move(record);
}

// The first object of the process gets holder "1", the next "2". A claim is tied to the object
// that made it, so it cannot be ended through another one.
WorkItems::WorkItems(std::shared_ptr<RecordStore> store, RecordHost host)
    : store_(std::move(store)), host_(std::move(host)), holder_(std::to_string(++g_holders)) {}

WorkItems::~WorkItems() = default;

// Goes through `id_text`, so the id 5 and the id "5" lead to the same entry, `comment:5`.
std::string WorkItems::comment_key(const Json& comment_id) { return "comment:" + id_text(comment_id); }

std::string WorkItems::message_key(std::string_view msg_id) { return "message:" + std::string(msg_id); }

// Joins the two with a colon: kind "progress" and subject "12" give `progress:12`. The kind
// decides through `kept_ended` what `trim` leaves of the entry.
std::string WorkItems::post_key(std::string_view kind, std::string_view subject) {
  return std::string(kind) + ":" + std::string(subject);
}

// Decides by prefix: message, progress and bubble entries may vanish wholly after their time,
// while every other key, comments included, leaves a tombstone once closed.
bool WorkItems::kept_ended(std::string_view key) {
  for (std::string_view answered : {"message:", "progress:", "bubble:"}) {
    if (key.starts_with(answered)) return false;
  }
  return true;
}

double WorkItems::now() const { return host_.now(); }

// Gives the seconds since this process marked the text as sending: a mark at steady 100 looked at
// when the clock shows 160 gives 60. A mark by another process gives nothing, as its steady
// reading cannot be compared with ours.
std::optional<double> WorkItems::marked_here_since(const std::string& key) {
  std::optional<double> out;
  const double steady = host_.steady ? host_.steady() : host_.now();
  view([&](const Json& items, double) {
    const auto it = items.find(key);
    if (it == items.end() || state_of(*it) != ItemState::kSending) return;
    const Json& mark = member(*it, "marked_here");
    if (member(mark, "pid") != member(host_.self, "pid") || member(mark, "start") != member(host_.self, "start")) return;
    if (const Json& at = member(mark, "steady"); at.is_number()) out = steady - at.get<double>();
  });
  return out;
}

// Replays the waiting hold endings in the order they failed, then applies `change`, all in one
// store update, so `change` sees the entries as they should already stand.
bool WorkItems::update(const std::function<bool(Json& items, double now)>& change) {
  const double now = host_.now();
  const bool stored = store_->update([&](Json& doc) {
    Json& items = items_of(doc);
    bool changed = false;
    // The call stands left of the `||` on purpose: the other way round, the first change that
    // returned true would keep the later ones from running.
    for (const auto& earlier : unsaved_) changed = earlier(items, now) || changed;
    return change(items, now) || changed;
  });
  // Cleared only after a successful store; otherwise the same changes are replayed by the next
  // update.
  if (stored) unsaved_.clear();
  return stored;
}

// For changes that end a hold and must not be lost. The failed change is queued after `update` has
// returned, so that call does not apply it twice. It may run long afterwards, so it must own
// everything it captures and not refer to the caller's locals.
bool WorkItems::end_hold(std::function<bool(Json& items, double now)> change) {
  if (update(change)) return true;
  unsaved_.push_back(std::move(change));
  return false;
}

// Hands the reader an empty object when the document has no usable `items`, so readers need no
// check of their own. Changes waiting in `unsaved_` are not replayed here.
void WorkItems::view(const std::function<void(const Json& items, double now)>& reader) {
  const double now = host_.now();
  static const Json none = Json::object();
  store_->view([&](const Json& doc) {
    const auto items = doc.is_object() ? doc.find("items") : doc.end();
    reader(items != doc.end() && items->is_object() ? *items : none, now);
  });
}

// Pid, start and holder must all match, and the entry must be claimed or sending. There is no age
// limit: a hold stays this object's own until it is ended or another taker replaces the owner.
bool WorkItems::own(const Json& entry) const {
  if (!entry.is_object() || !held_state(state_of(entry))) return false;
  const Json& owner = member(entry, "owner");
  return owner.is_object() && member(owner, "pid") == member(host_.self, "pid") &&
         member(owner, "start") == member(host_.self, "start") &&
         id_text(member(owner, "holder")) == holder_;
}

// Another's hold counts only while it is at most kClaimLifetimeSeconds old and its process still
// runs; a process that hangs therefore loses its claim in time. A claim time ahead of `now`, as
// after a clock step back, counts as recent.
bool WorkItems::held_by_other(const Json& entry, double now) const {
  if (!entry.is_object() || !held_state(state_of(entry)) || own(entry)) return false;
  const Json& owner = member(entry, "owner");
  if (!owner.is_object()) return false;
  const Json& at = member(owner, "at");
  const bool recent = at.is_number() && now - at.get<double>() <= kClaimLifetimeSeconds;
  return recent && host_.alive(owner);
}

bool WorkItems::held_by_live_owner(const Json& entry, double now) const {
  return own(entry) || held_by_other(entry, now);
}

// The members `pid` and `start` come from the host's identity. Together with `holder` they are
// what `own` checks, while `at` starts the lifetime that `held_by_other` measures.
Json WorkItems::owner_now(std::string_view channel, double now) const {
  Json owner = host_.self;
  owner["holder"] = holder_;
  owner["channel"] = std::string(channel);
  owner["at"] = now;
  return owner;
}

// An unknown key gives a default view, the same as an entry that is not an object.
ItemView WorkItems::look(const std::string& key) {
  ItemView out;
  view([&](const Json& items, double) {
    if (auto it = items.find(key); it != items.end()) out = view_of(*it);
  });
  return out;
}

// Lists the talker's messages that still want an answer and that nobody alive is working on, in
// conversation order. A message without an integer place is given 0 and sorts first.
std::vector<OpenMessage> WorkItems::open_messages(const Json& talker_id) {
  std::vector<OpenMessage> out;
  const std::string talker = id_text(talker_id);
  view([&](const Json& items, double now) {
    for (const auto& [key, entry] : items.items()) {
      if (!key.starts_with(kMessagePrefix) || id_text(member(entry, "talker_id")) != talker) continue;
      const ItemState state = state_of(entry);
      if (state != ItemState::kNew && state != ItemState::kClaimed && state != ItemState::kFailed) continue;
      if (held_by_live_owner(entry, now)) continue;
      // Leaves out a new entry with no tries behind it unless `release` flagged it as open.
      if (state == ItemState::kNew && attempts_of(entry) == 0 && !member(entry, "open").is_boolean()) continue;
      std::string incoming = id_text(member(entry, "incoming"));
      const Json& seq = member(entry, "seq");
      // Strips the prefix again, so the caller gets the bare message id: `message:abc` becomes
      // `abc`.
      out.push_back({key.substr(kMessagePrefix.size()), seq.is_number_integer() ? seq.get<std::int64_t>() : 0,
                     std::move(incoming)});
    }
  });
  std::sort(out.begin(), out.end(), [](const OpenMessage& a, const OpenMessage& b) { return a.seq < b.seq; });
  return out;
}

// Gives each talker the earliest pending time: entries with 500 and 300 for one talker yield 300,
// so a read from there covers both.
std::map<std::int64_t, double> WorkItems::conversations_to_read() {
  std::map<std::int64_t, double> out;
  view([&](const Json& items, double) {
    for (const Json& entry : items) {
      const Json& at = member(entry, "read_after");
      const Json& talker = member(entry, "talker_id");
      if (!at.is_number() || !talker.is_number_integer()) continue;
      auto [it, fresh] = out.emplace(talker.get<std::int64_t>(), at.get<double>());
      if (!fresh) it->second = std::min(it->second, at.get<double>());
    }
  });
  return out;
}

// Clears only the marks up to `upto`. A text sent after that moment keeps its own mark, and its
// conversation is still listed by `conversations_to_read`.
void WorkItems::conversation_read(std::int64_t talker, double upto) {
  const bool stored = update([&](Json& items, double) {
    bool changed = false;
    for (Json& entry : items) {
      const Json& at = member(entry, "read_after");
      if (!at.is_number() || at.get<double>() > upto || member(entry, "talker_id") != Json(talker)) continue;
      entry.erase("read_after");
      changed = true;
    }
    return changed;
  });
  // Only logged: this change does not go into `unsaved_`, so it is not repeated by a later update.
  if (!stored) utils::log("工作记录未能写入（会话已读取）", "WARN");
}

// Looks at the talker's messages in every state. With places 10, 12 and 15, `before` 15 gives 12
// and `before` 0, which means no bound, gives 15. The result is 0 when none fits.
std::int64_t WorkItems::newest_message(const Json& talker_id, std::int64_t before) {
  std::int64_t newest = 0;
  const std::string talker = id_text(talker_id);
  view([&](const Json& items, double) {
    for (const auto& [key, entry] : items.items()) {
      if (!key.starts_with(kMessagePrefix) || id_text(member(entry, "talker_id")) != talker) continue;
      const Json& seq = member(entry, "seq");
      if (seq.is_number_integer() && (before == 0 || seq.get<std::int64_t>() < before)) {
        newest = std::max(newest, seq.get<std::int64_t>());
      }
    }
  });
  return newest;
}

// The caller names its own item in `except`, so that its own sending text does not count against
// it.
bool WorkItems::conversation_unsettled(std::int64_t talker, std::string_view except) {
  bool unsettled = false;
  view([&](const Json& items, double) { unsettled = sending_to(items, talker, except); });
  return unsettled;
}

// Compares the stored `sent_to` with `to` as whole JSON values, so `to` must have the form that
// `destination_json` writes. `trim` keeps these entries whole while a text to the same place is
// sending, as their texts and ids are needed to tell it apart.
std::vector<AnsweredText> WorkItems::answered_at(const Json& to, std::string_view except) {
  std::vector<AnsweredText> out;
  view([&](const Json& items, double) {
    for (const auto& [key, entry] : items.items()) {
      if (key == except || member(entry, "sent_to") != to) continue;
      out.push_back({id_text(member(entry, "site_id")), id_text(member(entry, "sent_text"))});
    }
  });
  return out;
}

// Claims and sending texts whose owner has ended, has outlived the claim lifetime or is missing.
// The view tells the caller which of the two states it is.
std::vector<KeyedItem> WorkItems::left_unheld() {
  std::vector<KeyedItem> out;
  view([&](const Json& items, double now) {
    for (const auto& [key, entry] : items.items()) {
      if (held_state(state_of(entry)) && !held_by_live_owner(entry, now)) out.push_back({key, view_of(entry)});
    }
  });
  return out;
}

// Wider than `left_unheld` for sending texts: those held by this process are listed too, whichever
// of its objects holds them.
std::vector<KeyedItem> WorkItems::left_sending() {
  std::vector<KeyedItem> out;
  view([&](const Json& items, double now) {
    for (const auto& [key, entry] : items.items()) {
      if (state_of(entry) != ItemState::kSending) continue;
      // Another process that holds it settles it; a hold of this one ends with it.
      if (held_by_other(entry, now) && member(member(entry, "owner"), "pid") != member(host_.self, "pid")) continue;
      out.push_back({key, view_of(entry)});
    }
  });
  return out;
}

std::vector<std::string> WorkItems::unclosed() {
  std::vector<std::string> out;
  view([&](const Json& items, double) {
    for (const auto& [key, entry] : items.items()) {
      if (!closed_state(state_of(entry))) out.push_back(key);
    }
  });
  return out;
}

// Keeps the order of `keys`; a key without an entry is left out, just like one that is still open.
std::vector<std::string> WorkItems::closed_among(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  view([&](const Json& items, double) {
    for (const std::string& key : keys) {
      if (const auto it = items.find(key); it != items.end() && closed_state(state_of(*it))) out.push_back(key);
    }
  });
  return out;
}

// ---- claims -------------------------------------------------------------------------------------

WorkItems::Claim WorkItems::claim(const std::string& key, std::string_view channel, const ClaimOptions& options) {
  // Works on a copy of the entry and puts it back at the end, so the busy and closed results leave
  // the item as it was, apart from trimming and an abandoned claim counted as a failure.
  Claim out;
  const bool stored = update([&](Json& items, double now) {
    bool changed = trim(items, now, [&](const Json& entry) { return held_by_live_owner(entry, now); });
    Json entry = items.contains(key) && items[key].is_object() ? items[key]
                                                               : Json{{"state", "new"}, {"attempts", 0}, {"updated", now}};
    ItemState state = state_of(entry);
    // True for this object's own hold as well, so claiming the same key twice gives kBusy the
    // second time.
    if (held_by_live_owner(entry, now)) {
      out = {ClaimResult::kBusy, view_of(entry)};
      return changed;
    }
    if (state == ItemState::kClaimed) {
      // Its owner ended without an outcome and sent nothing: the work it began may have failed anywhere.
      state = count_failure(entry, "claim_not_completed").given_up ? ItemState::kGivenUp : ItemState::kFailed;
      // Stored at once, because the item may have been given up just now and the code below then
      // returns kClosed without writing the entry back.
      entry["updated"] = now;
      items[key] = entry;
      changed = true;
    }
    // Starts the item afresh, dropping its attempts, decision and texts. An unknown or sending
    // entry is not reopened even with `again`, because its text may already be on the site.
    const bool reopened = options.again && (state == ItemState::kAnswered || state == ItemState::kHandled ||
                                            state == ItemState::kGivenUp || state == ItemState::kFailed);
    if (reopened) {
      entry = Json{{"state", "new"}, {"attempts", 0}};
      state = ItemState::kNew;
    }
    // New and failed entries pass, and so does a sending one that nobody alive holds, so that its
    // taker can settle it.
    if (state == ItemState::kAnswered || state == ItemState::kGivenUp || state == ItemState::kUnknown ||
        (state == ItemState::kHandled && !options.reopen_handled)) {
      out = {ClaimResult::kClosed, view_of(entry)};
      return changed;
    }
    // Takes over tries counted elsewhere, but only upwards: an entry with 2 stays at 2 when
    // `earlier` says 1. The clamp keeps the figure between 0 and kMaxAttempts.
    if (const int earlier = std::clamp(options.earlier.attempts, 0, kMaxAttempts); earlier > attempts_of(entry)) {
      entry["attempts"] = earlier;
    }
    // A decision already in the record wins over the one brought along, and so does the incoming
    // text below; `talker_id` and `seq` are overwritten whenever they are given.
    if (!entry.contains("decision") && !options.earlier.decision.empty()) entry["decision"] = options.earlier.decision;
    if (!options.talker_id.is_null()) entry["talker_id"] = options.talker_id;
    if (options.seq != 0) entry["seq"] = options.seq;
    if (!options.incoming.empty() && !entry.contains("incoming")) entry["incoming"] = options.incoming;
    // A text left sending stays so until its taker has looked for it on the site.
    entry["before"] = state_name(state);
    entry["state"] = state == ItemState::kSending ? "sending" : "claimed";
    entry["owner"] = owner_now(channel, now);
    entry["updated"] = now;
    out = {ClaimResult::kClaimed, view_of(entry)};
    items[key] = std::move(entry);
    return true;
  });
  // The caller must not start work on kUnstored: without a stored claim, other processes cannot
  // see that the item is taken.
  if (!stored) {
    // The change must not outlive the failed write as a claim nobody ends.
    if (out.result == ClaimResult::kClaimed) release(key);
    out = {ClaimResult::kUnstored, ItemView{}};
  }
  return out;
}

// Applies `change` only if this object holds the entry, and reports true only if it both ran and
// was stored. A failed write is not retried later, so on false the caller has to assume the record
// says nothing new.
bool WorkItems::change_held(const std::string& key, const std::function<void(Json& entry)>& change) {
  bool done = false;
  const bool stored = update([&](Json& items, double now) {
    auto it = items.find(key);
    if (it == items.end() || !own(*it)) return false;
    change(*it);
    (*it)["updated"] = now;
    return done = true;
  });
  return stored && done;
}

// The counterpart of `change_held` for ending a hold: a failed write is queued and replayed.
// Ownership is checked again at the replay, so an entry that another process has taken over
// meanwhile is left alone. `done` is shared because the change may run after this call has
// returned.
bool WorkItems::end_held(const std::string& key, std::function<void(Json& entry)> change) {
  // Copies: a failed write is applied again later, after the caller's values are gone.
  auto done = std::make_shared<bool>(false);
  const bool stored = end_hold([this, key, change = std::move(change), done](Json& items, double now) {
    auto it = items.find(key);
    if (it == items.end() || !own(*it)) return false;
    change(*it);
    (*it)["updated"] = now;
    return *done = true;
  });
  return stored && *done;
}

// The decision outlives the claim: `release` keeps an entry that has one, and a later claim shows
// it in its view.
bool WorkItems::decide(const std::string& key, std::string_view decision) {
  return change_held(key, [&](Json& entry) { entry["decision"] = std::string(decision); });
}

bool WorkItems::handled(const std::string& key, std::string_view outcome) {
  return end_held(key, [outcome = std::string(outcome)](Json& entry) {
    close_entry(entry, ItemState::kHandled, "outcome", outcome);
  });
}

bool WorkItems::give_up(const std::string& key, std::string_view reason) {
  return end_held(key, [reason = std::string(reason)](Json& entry) {
    close_entry(entry, ItemState::kGivenUp, "reason", reason);
  });
}

// The numbers come from the change as it ran in this call, so they can be set even when `stored`
// is false; if this object did not hold the entry, they keep their defaults.
WorkItems::Failure WorkItems::failed(const std::string& key, std::string_view reason) {
  auto counted = std::make_shared<Failure>();
  const bool stored =
      end_held(key, [counted, reason = std::string(reason)](Json& entry) { *counted = count_failure(entry, reason); });
  Failure out = *counted;
  out.stored = stored;
  return out;
}

// Gives the claim back without counting a try, restoring the state that `claim` saved in `before`:
// a failed item is failed again, a new one new.
void WorkItems::release(const std::string& key) {
  const bool stored = end_hold([this, key](Json& items, double) {
    auto it = items.find(key);
    if (it == items.end() || !own(*it)) return false;
    Json& entry = *it;
    const Json before = entry.value("before", Json("new"));
    entry.erase("owner");
    entry.erase("before");
    // A text that is sending stays sending and only loses its owner, so that the next taker knows
    // to look for it on the site.
    if (state_of(entry) == ItemState::kSending) return true;
    entry["state"] = before.is_string() ? before : Json("new");
    // A talker's message once seen stays in the record even when nothing was tried for it: a text
    // of the account's may hide it from the list before it is answered.
    if (key.starts_with(kMessagePrefix)) entry["open"] = true;
    // An entry that was made for the claim and has learnt nothing is removed, as if it had not
    // been claimed. This test needs the state restored above.
    if (state_of(entry) == ItemState::kNew && attempts_of(entry) == 0 && !entry.contains("decision") &&
        !entry.contains("open")) {
      items.erase(it);
    }
    return true;
  });
  if (!stored) utils::log("工作记录未能写入，条目 " + key + " 的认领将在下次写入时交还（本进程结束时也会失效）", "WARN");
}

// ---- the outbox's transitions ---------------------------------------------------------------------

bool WorkItems::mark_destination(const std::string& key, const Destination& to) {
  // Stores the destination without changing the state. `mark_sending` writes it again with the
  // text.
  return change_held(key, [&](Json& entry) { entry["to"] = destination_json(to); });
}

// To be called and to return kMarked before the text leaves, as the stored mark is what tells a
// later process that the text may be on the site. The checks run in order: ownership, another
// unsettled text to the talker, a newer message answered, a newer one sending.
WorkItems::Mark WorkItems::mark_sending(const std::string& key, const std::string& text, const Destination& to,
                                        std::int64_t newest) {
  Mark mark = Mark::kUnstored;
  const bool stored = update([&](Json& items, double now) {
    auto it = items.find(key);
    if (it == items.end() || !own(*it)) return false;
    // One unsettled text a conversation: a look then tells its text from every other.
    if (const auto* talker = std::get_if<ToTalker>(&to); talker && sending_to(items, talker->talker, key)) {
      mark = Mark::kBusy;
      return false;
    }
    if (newer_answered(items, key, *it)) {
      close_entry(*it, ItemState::kHandled, "outcome", "superseded");
      (*it)["updated"] = now;
      mark = Mark::kSuperseded;
      return true;
    }
    // If the newer message's text lands, this one is superseded, so it waits for that outcome.
    // This check goes by the message's own conversation, the one above by the destination.
    if (const auto mine = order_of(key, *it)) {
      for (const auto& [other_key, other] : items.items()) {
        if (newer(*mine, other_key, other) && state_of(other) == ItemState::kSending) {
          mark = Mark::kBusy;
          return false;
        }
      }
    }
    Json& entry = *it;
    entry["state"] = state_name(ItemState::kSending);
    entry["sending_text"] = text;
    entry["sending_at"] = now;
    // The computer's clock may step before a look: the process that marked it keeps a clock that
    // does not.
    entry["marked_here"] = Json{{"pid", member(host_.self, "pid")},
                                {"start", member(host_.self, "start")},
                                {"steady", host_.steady ? host_.steady() : now}};
    entry["to"] = destination_json(to);
    // A look counts only a text placed after what was there when the write left, and after what it
    // answers.
    const std::int64_t answers = answered_place(key, entry, to);
    // With the newest known place at 40 and the answered one at 50, only a text placed after 50
    // counts. An unknown place is 0 and leaves the other to decide.
    entry["after"] = std::max(newest, answers);
    if (answers > 0) entry["answers"] = answers;
    entry["updated"] = now;
    mark = Mark::kMarked;
    return true;
  });
  // A result worked out inside the update counts only if it was stored; a busy or superseded
  // finding that could not be stored is reported as kUnstored too.
  return stored ? mark : Mark::kUnstored;
}

// Closes a held item as answered, with `text` when the account's text is on the site, or without
// it when somebody answered by hand. In both cases the talker's older open messages are closed in
// the same update, so no reader sees one without the other.
bool WorkItems::answer(const std::string& key, const std::optional<std::string>& text, const std::string& site_id) {
  bool done = false;
  const bool stored = update([&](Json& items, double now) {
    auto it = items.find(key);
    if (it == items.end() || !own(*it)) return false;
    done = true;
    const Json place = member(*it, "to");  // a copy: closing the entry drops it
    // Read before the entry is closed, which erases `sending_at`. It becomes `read_after`: the
    // conversation has to be read from the moment the text was sent, not from when it was found.
    const Json mark = it->value("sending_at", Json(now));
    const auto to = destination_of(place);
    const auto* talker = to ? std::get_if<ToTalker>(&*to) : nullptr;
    if (text) {
      close_entry(*it, ItemState::kAnswered);
      (*it)["sent_text"] = *text;
      (*it)["sent_to"] = place;
      if (!site_id.empty()) (*it)["site_id"] = site_id;
      // A text that landed in a conversation may hide the talker's messages before it.
      if (talker) (*it)["read_after"] = mark;
    } else {
      close_entry(*it, ItemState::kHandled, "outcome", "answered_by_hand");
    }
    (*it)["updated"] = now;
    // An item that is not a message may lack the talker, and `conversations_to_read` skips an
    // entry without one.
    if (talker) (*it)["talker_id"] = talker->talker;
    // The talker's earlier messages still open are answered with this one, those this object holds
    // among them.
    if (const auto mine = order_of(key, *it)) {
      // Only what others hold is spared. An older message that this object holds is closed and
      // loses its owner, so a later call to end that hold finds nothing to change and returns
      // false.
      const auto spared = [&](const Json& other) { return held_by_other(other, now); };
      supersede_behind(items, {{mine->talker, mine->seq}}, now, spared);
    }
    return true;
  });
  return stored && done;
}

bool WorkItems::mark_answered(const std::string& key, const std::string& text, const std::string& site_id) {
  return answer(key, text, site_id);
}

bool WorkItems::mark_answered_by_hand(const std::string& key) { return answer(key, std::nullopt, ""); }

// Records no `sent_to` and no `read_after`, as there is no text on the site to compare with or to
// read after. The state is still kAnswered, so `newer_answered` counts it for older messages.
bool WorkItems::mark_simulated(const std::string& key, const std::string& text) {
  return change_held(key, [&](Json& entry) {
    close_entry(entry, ItemState::kAnswered);
    entry["sent_text"] = text;
    entry["simulated"] = true;
  });
}

// For a text that was looked for and not found. On kTryAgain this object still holds the item and
// may send anew; with the other results, kUnstored apart, the item is closed.
WorkItems::NotThere WorkItems::mark_not_there(const std::string& key) {
  NotThere out = NotThere::kUnstored;
  const bool stored = update([&](Json& items, double now) {
    auto it = items.find(key);
    if (it == items.end() || !own(*it)) return false;
    Json& entry = *it;
    if (newer_answered(items, key, entry)) {
      close_entry(entry, ItemState::kHandled, "outcome", "superseded");
      out = NotThere::kSuperseded;
    } else {
      // That try failed; the claim stays for a new one, unless it was the last.
      const Json owner = member(entry, "owner");  // a copy: counting the failure drops it
      if (count_failure(entry, "text_not_on_site").given_up) {
        out = NotThere::kGivenUp;
      } else {
        // Undoes the closing that `count_failure` did and puts the same owner back, with its old
        // claim time, so the claim's lifetime is not extended. `before` is failed, so a release
        // leaves the item failed with the try counted.
        entry["state"] = state_name(ItemState::kClaimed);
        entry["before"] = state_name(ItemState::kFailed);
        entry["owner"] = owner;
        out = NotThere::kTryAgain;
      }
    }
    entry["updated"] = now;
    return true;
  });
  return stored ? out : NotThere::kUnstored;
}

// Closes the item for good: `claim` refuses an unknown one even with `again`, since sending anew
// could post the text twice.
bool WorkItems::mark_unknown(const std::string& key, std::string_view reason) {
  return change_held(key, [&](Json& entry) { close_entry(entry, ItemState::kUnknown, "reason", reason); });
}

// Ends in the same state as `give_up`, but a failed write is not queued: the entry then stays
// sending and can be settled by a later look.
bool WorkItems::mark_gone(const std::string& key, std::string_view reason) {
  return change_held(key, [&](Json& entry) { close_entry(entry, ItemState::kGivenUp, "reason", reason); });
}

// Lets a holder drop a message before spending work on it. False can mean that nothing newer was
// answered, that the item is not held here or that the write failed.
bool WorkItems::supersede_if_newer_answered(const std::string& key) {
  bool superseded = false;
  const bool stored = update([&](Json& items, double now) {
    auto it = items.find(key);
    if (it == items.end() || !own(*it) || !newer_answered(items, key, *it)) return false;
    close_entry(*it, ItemState::kHandled, "outcome", "superseded");
    (*it)["updated"] = now;
    return superseded = true;
  });
  return stored && superseded;
}

// Catches up on messages that were spared or missed when a newer one was answered. The first pass
// finds each talker's newest answered place, for instance 120 out of 90 and 120; the second closes
// what is open before it.
bool WorkItems::supersede_left() {
  return update([&](Json& items, double now) {
    std::map<std::int64_t, std::int64_t> newest_answered;
    for (const auto& [key, entry] : items.items()) {
      const auto mine = order_of(key, entry);
      if (mine && state_of(entry) == ItemState::kAnswered) {
        std::int64_t& newest = newest_answered[mine->talker];
        newest = std::max(newest, mine->seq);
      }
    }
    // Spares this object's own holds too, unlike `answer`, since work on them may be under way;
    // `mark_sending` still closes such a message as superseded before its text goes out.
    const auto spared = [&](const Json& entry) { return held_by_live_owner(entry, now); };
    return supersede_behind(items, newest_answered, now, spared);
  });
}

}  // namespace mirawen::brain
