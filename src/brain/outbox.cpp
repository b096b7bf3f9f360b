#include "brain/outbox.hpp"

#include "utils/async.hpp"
#include "utils/display.hpp"
#include "utils/json_access.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <utility>

namespace mirawen::brain {
namespace {

using record::close_entry;
using utils::member;
using record::count_failure;
using record::state_of;
using record::view_of;

constexpr std::string_view kMessagePrefix = "message:";
// The outcome of an item whose talker the user answered by hand.
constexpr const char* kAnsweredByHand = "answered_by_hand";
// Why an item whose looks kept failing ends unknown.
constexpr const char* kLookLimitWords = "在站上确认了 6 小时仍未成功，发送结果未知";
static_assert(Outbox::kLookLimitSeconds == 6 * 3600.0, "the words name the limit");

std::int64_t whole(const Json& value) { return utils::whole_of(value).value_or(0); }

// A talker's message: its conversation and its place in it; nothing for any other item.
struct MessageOrder {
  std::int64_t talker = 0;
  std::int64_t seq = 0;
};
std::optional<MessageOrder> order_of(std::string_view key, const Json& entry) {
  if (!key.starts_with(kMessagePrefix)) return std::nullopt;
  const std::int64_t talker = whole(member(entry, "talker_id"));
  const std::int64_t seq = whole(member(entry, "seq"));
  if (talker == 0 || seq == 0) return std::nullopt;
  return MessageOrder{talker, seq};
}

// Whether `other` is a later message of the same conversation as `mine`.
bool newer(const MessageOrder& mine, std::string_view key, const Json& other) {
  const auto theirs = order_of(key, other);
  return theirs && theirs->talker == mine.talker && theirs->seq > mine.seq;
}

// An open message (taken up, not closed, not sending) of the conversation, earlier than `mine`.
bool older_open(const MessageOrder& mine, std::string_view key, const Json& other) {
  const auto theirs = order_of(key, other);
  if (!theirs || theirs->talker != mine.talker || theirs->seq >= mine.seq) return false;
  const ItemState state = state_of(other);
  return state == ItemState::kNew || state == ItemState::kClaimed || state == ItemState::kFailed;
}

// What the other items at the item's place hold of the texts there: the site's ids of those they
// were answered by, and those texts.
struct HeldAtPlace {
  std::vector<std::string> ids;
  std::vector<std::string> texts;
  bool holds_id(const SeenText& seen) const {
    return !seen.id.empty() && std::find(ids.begin(), ids.end(), seen.id) != ids.end();
  }
  // A text identical to another item's stands for that one when the site's id of it was not kept.
  bool holds_text(const SeenText& seen) const {
    return std::find(texts.begin(), texts.end(), utils::strip(seen.text)) != texts.end();
  }
};
HeldAtPlace held_at(const Json& items, const std::string& key, const Json& to) {
  HeldAtPlace out;
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (it.key() == key || member(*it, "sent_to") != to) continue;
    const std::string id = record::id_text(member(*it, "site_id"));
    if (!id.empty()) out.ids.push_back(id);
    out.texts.emplace_back(utils::strip(record::id_text(member(*it, "sent_text"))));
  }
  return out;
}

// Whether a text a look found lies after `order` in the site's order; for a text marked by an
// earlier version, which kept no place, by the site's stamp against the mark less the clock margin.
bool placed_after(const SeenText& seen, std::optional<std::int64_t> order, double mark) {
  if (order) return seen.order > *order;
  return seen.at >= mark - Outbox::kClockMarginSeconds;
}

// The item's own text: the same text, after the newest text at its place when it was marked, that
// no other item holds.
bool is_its_text(const SeenText& seen, const ItemView& item, const HeldAtPlace& elsewhere) {
  return placed_after(seen, item.after, item.sending_at) && !elsewhere.holds_id(seen) &&
         utils::strip(seen.text) == utils::strip(item.sending_text);
}

// A text the user wrote by hand after what the item answers: it answered the talker.
bool answered_by_hand(const SeenText& seen, const ItemView& item, const HeldAtPlace& elsewhere) {
  return item.answers > 0 && seen.order > item.answers && !elsewhere.holds_id(seen) && !elsewhere.holds_text(seen);
}

// The place in the site's order of what an item answers: a talker's message, or the comment a reply
// goes under; 0 for a text of the account's own accord.
std::int64_t answered_place(std::string_view key, const Json& entry, const Destination& to) {
  if (const auto* thread = std::get_if<ToThread>(&to)) return key.starts_with("comment:") ? thread->place.parent : 0;
  const auto mine = order_of(key, entry);
  return mine ? mine->seq : 0;
}

// Whether a text to `talker` other than the item `key`'s is unsettled.
bool unsettled_to(const Json& items, std::int64_t talker, std::string_view key) {
  for (auto other = items.begin(); other != items.end(); ++other) {
    if (other.key() == key || state_of(*other) != ItemState::kSending) continue;
    const auto there = destination_of(member(*other, "to"));
    const auto* same = there ? std::get_if<ToTalker>(&*there) : nullptr;
    if (same && same->talker == talker) return true;
  }
  return false;
}

// The site's refusal that says the item's target is gone: no later try can succeed.
bool target_gone(const Destination& to, const std::exception& error) {
  return std::holds_alternative<ToThread>(to) && vidkit::site_refused(error) && comment_gone(error.what());
}

// A failure of a read, in the user's words: nothing was posted.
std::string read_failure(const std::exception& error) {
  if (vidkit::site_refused(error)) return vidkit::refusal_words(static_cast<const vidkit::ResponseCodeException&>(error));
  return utils::failure_words(error);
}

PostOutcome outcome(SendFate fate, PostOutcome::How how, std::string reason = {}) {
  PostOutcome out;
  out.fate = fate;
  out.how = how;
  out.reason = std::move(reason);
  return out;
}

PostOutcome sent(PostOutcome::How how, std::string text) {
  PostOutcome out = outcome(SendFate::kSent, how);
  out.text = std::move(text);
  return out;
}

}  // namespace

// ---- destinations -----------------------------------------------------------------------------

Json destination_json(const Destination& to) {
  return std::visit(
      [](const auto& where) -> Json {
        using T = std::decay_t<decltype(where)>;
        if constexpr (std::is_same_v<T, ToTalker>) {
          return Json{{"kind", "private"}, {"talker", where.talker}};
        } else if constexpr (std::is_same_v<T, ToThread>) {
          return Json{{"kind", "reply"}, {"aid", where.aid}, {"root", where.place.root}, {"parent", where.place.parent}};
        } else {
          return Json{{"kind", "danmaku"}, {"bvid", where.bvid}};
        }
      },
      to);
}

std::optional<Destination> destination_of(const Json& stored) {
  if (!stored.is_object()) return std::nullopt;
  const std::string kind = record::id_text(member(stored, "kind"));
  if (kind == "private" && whole(member(stored, "talker")) != 0) {
    return ToTalker{whole(member(stored, "talker"))};
  }
  if (kind == "reply" && whole(member(stored, "aid")) != 0) {
    return ToThread{whole(member(stored, "aid")),
                    ReplyPlace{whole(member(stored, "root")), whole(member(stored, "parent"))}};
  }
  if (kind == "danmaku" && !record::id_text(member(stored, "bvid")).empty()) return ToVideo{record::id_text(stored["bvid"])};
  return std::nullopt;
}

bool comment_gone(std::string_view error) {
  return error.find("12006") != std::string_view::npos || error.find("没有该评论") != std::string_view::npos;
}

// ---- the words of an outcome --------------------------------------------------------------------

std::string outcome_words(const PostOutcome& o, std::string_view what) {
  const std::string w(what);
  const std::string reason = o.reason.empty() ? std::string() : ": " + o.reason;
  switch (o.fate) {
    case SendFate::kSent:
      switch (o.how) {
        case PostOutcome::How::kFound: return w + "已发出：B 站的答复丢失，已在站上找到这条内容";
        case PostOutcome::How::kEarlier: return w + "此前已发出，未重复发送";
        default: return w + "已发出，B 站已确认";
      }
    case SendFate::kNotSent:
      switch (o.how) {
        case PostOutcome::How::kSuperseded: return w + "未发送: 对方之后的消息已经回复";
        case PostOutcome::How::kByHand: return w + "未发送: 你已亲自回复了对方";
        case PostOutcome::How::kQueued: return w + "已进入行为审核，等待用户决定";
        case PostOutcome::How::kDeferred: return w + "暂未发送" + reason;
        case PostOutcome::How::kEarlier: return w + "未发送" + reason;
        default: return w + "发送失败" + reason;
      }
    case SendFate::kUnknown: break;
  }
  // Still sending, a later look settles it; closed as unknown (no look can tell), it stays so.
  const bool settled = o.how == PostOutcome::How::kEarlier || o.item.state == ItemState::kUnknown;
  return w + "发送结果未知" + reason + (settled ? "；为免重复不再发送" : "；将在站上确认，确认前不会重发");
}

// ---- claims -------------------------------------------------------------------------------------

Held::Held(Held&& other) noexcept : items_(other.items_), key_(std::move(other.key_)) { other.key_.clear(); }

Held& Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    release();
    items_ = other.items_;
    key_ = std::move(other.key_);
    other.key_.clear();
  }
  return *this;
}

Held::~Held() { release(); }

ItemView Held::look() const { return holding() ? items_->look(key_) : ItemView{}; }

bool Held::decide(std::string_view decision) { return holding() && items_->decide(key_, decision); }

bool Held::handled(std::string_view outcome) {
  const bool stored = holding() && items_->handled(key_, outcome);
  drop();
  return stored;
}

bool Held::give_up(std::string_view reason) {
  const bool stored = holding() && items_->give_up(key_, reason);
  drop();
  return stored;
}

WorkItems::Failure Held::failed(std::string_view reason) {
  WorkItems::Failure out;
  if (holding()) out = items_->failed(key_, reason);
  drop();
  return out;
}

void Held::release() {
  if (holding()) items_->release(key_);
  drop();
}

// ---- the outbox -----------------------------------------------------------------------------------

Outbox::Outbox(WorkItems& items, std::shared_ptr<OutboxSite> site) : items_(items), site_(std::move(site)) {}

struct Outbox::Settled {
  enum class Result { kFound, kNotThere, kSuperseded, kByHand, kGivenUp, kUnknown, kPending } result = Result::kPending;
  std::string text;    // found: the text on the site; otherwise what was looked for
  std::string reason;  // given up or unknown without a new try: why
};

awaitable<std::optional<std::vector<SeenText>>> Outbox::look(const Destination& to, ReadBack back, bool& gone) {
  gone = false;
  try {
    co_return co_await site_->ours(to, back);
  } catch (const std::exception& e) {
    gone = target_gone(to, e);
    if (!gone) utils::log("在站上确认已发送的内容失败，稍后再看: " + read_failure(e), "WARN");
  }
  co_await utils::throw_if_caller_cancelled();
  co_return std::nullopt;
}

// The held item is sending: a look decides, or the window says it is too early to tell.
awaitable<Outbox::Settled> Outbox::settle(Held& held) {
  WorkItems& work = *held.items_;  // the claim's own record
  const ItemView item = held.look();
  const std::string key = held.key();
  Settled out;
  out.text = item.sending_text;
  const auto close = [&](ItemState state, std::string_view why) {
    return work.change_held(key, [&](Json& entry) { close_entry(entry, state, "reason", why); });
  };
  bool stored = true;
  const std::optional<Destination> to = destination_of(item.to);
  if (!to || !site_->can_look(*to)) {
    // Nothing can tell whether it reached the site: it is never posted again.
    out.result = Settled::Result::kUnknown;
    stored = close(ItemState::kUnknown, "发送结果未知，站上无法确认");
  } else {
    // Back to what it answers, which a text written by hand may follow, else to its mark.
    const ReadBack back = item.after ? ReadBack{item.answers > 0 ? item.answers : *item.after, 0}
                                     : ReadBack{0, item.sending_at - kClockMarginSeconds};
    bool gone = false;
    const auto seen = co_await look(*to, back, gone);
    const double since_mark = work.host_.now() - item.sending_at;
    if (seen) {
      HeldAtPlace elsewhere;
      work.view([&](const Json& items, double) { elsewhere = held_at(items, key, item.to); });
      const auto found = [&](const auto& rule) {
        return std::find_if(seen->begin(), seen->end(), [&](const SeenText& s) { return rule(s, item, elsewhere); });
      };
      if (const auto mine = found(is_its_text); mine != seen->end()) {
        out.result = Settled::Result::kFound;
        out.text = mine->text;
        stored = mark_answered(work, key, out.text, mine->id);
      } else if (since_mark < kSettleWindowSeconds) {
        // Too early to tell: stays sending.
      } else if (found(answered_by_hand) != seen->end()) {
        out.result = Settled::Result::kByHand;
        stored = mark_answered(work, key, std::nullopt, "");
      } else {
        out.result = Settled::Result::kNotThere;
        stored = count_not_there(work, key, out);
      }
    } else if (gone) {
      out.result = Settled::Result::kGivenUp;
      out.reason = "回复的评论已不存在";
      stored = close(ItemState::kGivenUp, out.reason);
    } else if (since_mark >= kLookLimitSeconds) {
      out.result = Settled::Result::kUnknown;
      out.reason = kLookLimitWords;
      stored = close(ItemState::kUnknown, out.reason);
      if (stored) utils::log("发送结果未知，不再发送: " + std::string(kLookLimitWords) + "（" + key + "）", "WARN");
    }
  }
  if (!stored) {
    utils::log("工作记录未能写入（在站上确认的结果），下次写入时补记: " + key, "WARN");
    out.result = Settled::Result::kPending;
  }
  if (out.result == Settled::Result::kNotThere) co_return out;  // the caller holds the claim for a new try
  if (out.result == Settled::Result::kPending) {
    held.release();  // still sending, without an owner: looked at again later
  } else {
    held.drop();
  }
  co_return out;
}

bool Outbox::count_not_there(WorkItems& work, const std::string& key, Settled& out) {
  bool done = false;
  const bool stored = work.update([&](Json& items, double now) {
    auto it = items.find(key);
    if (it == items.end() || !work.own(*it)) return false;
    done = true;
    Json& entry = *it;
    if (const auto mine = order_of(key, entry)) {
      for (auto other = items.begin(); other != items.end(); ++other) {
        if (newer(*mine, other.key(), *other) && state_of(*other) == ItemState::kAnswered) {
          close_entry(entry, ItemState::kHandled, "outcome", "superseded");
          entry["updated"] = now;
          out.result = Settled::Result::kSuperseded;
          return true;
        }
      }
    }
    // That try failed; the claim stays for a new one, unless it was the last.
    const Json owner = member(entry, "owner");  // a copy: counting the failure drops it
    if (count_failure(entry, "text_not_on_site").given_up) {
      out.result = Settled::Result::kGivenUp;
    } else {
      entry["state"] = record::state_name(ItemState::kClaimed);
      entry["before"] = record::state_name(ItemState::kFailed);
      entry["owner"] = owner;
    }
    entry["updated"] = now;
    return true;
  });
  return stored && done;
}

bool Outbox::mark_answered(WorkItems& work, const std::string& key, const std::optional<std::string>& text,
                           const std::string& site_id) {
  bool done = false;
  const bool stored = work.update([&](Json& items, double now) {
    auto it = items.find(key);
    if (it == items.end() || !work.own(*it)) return false;
    done = true;
    const Json place = member(*it, "to");  // a copy: closing the entry drops it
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
      close_entry(*it, ItemState::kHandled, "outcome", kAnsweredByHand);
    }
    (*it)["updated"] = now;
    if (talker) (*it)["talker_id"] = talker->talker;
    // The talker's earlier messages still open are answered with this one.
    if (const auto mine = order_of(key, *it)) {
      for (auto other = items.begin(); other != items.end(); ++other) {
        if (other.key() == key || !older_open(*mine, other.key(), *other) || work.held_by_other(*other, now)) continue;
        close_entry(*other, ItemState::kHandled, "outcome", "superseded");
        (*other)["updated"] = now;
      }
    }
    return true;
  });
  return stored && done;
}

awaitable<Taken> Outbox::take(std::string key, std::string channel, WorkItems::ClaimOptions options,
                              std::optional<Destination> where) {
  Taken out;
  const WorkItems::Claim claim = items_.claim(key, channel, options);
  out.item = claim.item;
  switch (claim.result) {
    case WorkItems::ClaimResult::kBusy: out.result = Taken::Result::kBusy; co_return out;
    case WorkItems::ClaimResult::kUnstored: out.result = Taken::Result::kUnstored; co_return out;
    case WorkItems::ClaimResult::kClosed: out.result = Taken::Result::kClosed; co_return out;
    case WorkItems::ClaimResult::kClaimed: break;
  }
  Held held(items_, key);
  if (claim.item.state == ItemState::kSending && claim.item.to.is_null() && where) {
    (void)items_.change_held(key, [&](Json& entry) { entry["to"] = destination_json(*where); });  // else looked as unknown
  }
  if (claim.item.state == ItemState::kSending) {
    const Settled settled = co_await settle(held);
    out.item = items_.look(key);
    switch (settled.result) {
      case Settled::Result::kFound: out.found = settled.text; [[fallthrough]];
      case Settled::Result::kSuperseded:
      case Settled::Result::kByHand:
      case Settled::Result::kGivenUp:
      case Settled::Result::kUnknown: out.result = Taken::Result::kClosed; co_return out;
      case Settled::Result::kPending: out.result = Taken::Result::kPending; co_return out;
      case Settled::Result::kNotThere: out.left_text = settled.text; break;
    }
  } else if (supersede_if_newer_answered(items_, key)) {
    held.drop();
    out.item = items_.look(key);
    out.result = Taken::Result::kClosed;
    co_return out;
  }
  out.result = Taken::Result::kHeld;
  out.held.emplace(std::move(held));
  co_return out;
}

bool Outbox::supersede_if_newer_answered(WorkItems& work, const std::string& key) {
  bool superseded = false;
  const bool stored = work.update([&](Json& items, double now) {
    auto it = items.find(key);
    if (it == items.end() || !work.own(*it)) return false;
    const auto mine = order_of(key, *it);
    if (!mine) return false;
    for (auto other = items.begin(); other != items.end(); ++other) {
      if (newer(*mine, other.key(), *other) && state_of(*other) == ItemState::kAnswered) {
        close_entry(*it, ItemState::kHandled, "outcome", "superseded");
        (*it)["updated"] = now;
        return superseded = true;
      }
    }
    return false;
  });
  return stored && superseded;
}

awaitable<PostOutcome> Outbox::post(Held& held, Destination to, std::string text) {
  if (!held.holding()) co_return outcome(SendFate::kNotSent, PostOutcome::How::kDeferred, "未持有该条目，本次不发送");
  WorkItems& work = *held.items_;  // the claim's own record
  const std::string key = held.key();
  const auto finish = [&](PostOutcome out) {
    out.item = work.look(key);
    return out;
  };

  // What the write needs is read first: its failure posts nothing.
  PreparedWrite prepared;
  std::optional<vidkit::SendFailure> before;
  try {
    prepared = co_await site_->prepare(to);
  } catch (const std::exception& e) {
    before = vidkit::SendFailure{SendFate::kNotSent, read_failure(e)};
  }
  if (before) {
    co_await utils::throw_if_caller_cancelled();
    (void)held.failed(before->words);  // a failed try; stored or not, nothing was posted
    co_return finish(outcome(SendFate::kNotSent, PostOutcome::How::kThisTry, "发送前读取失败：" + before->words));
  }

  // The mark, under the conversation's order.
  enum class Mark { kMarked, kBusy, kSuperseded, kUnstored } mark = Mark::kUnstored;
  const bool stored = work.update([&](Json& items, double now) {
    auto it = items.find(key);
    if (it == items.end() || !work.own(*it)) return false;
    // One unsettled text a conversation: a look then tells its text from every other.
    if (const auto* talker = std::get_if<ToTalker>(&to); talker && unsettled_to(items, talker->talker, key)) {
      mark = Mark::kBusy;
      return false;
    }
    if (const auto mine = order_of(key, *it)) {
      for (auto other = items.begin(); other != items.end(); ++other) {
        if (!newer(*mine, other.key(), *other)) continue;
        const ItemState state = state_of(*other);
        if (state == ItemState::kAnswered) {
          close_entry(*it, ItemState::kHandled, "outcome", "superseded");
          (*it)["updated"] = now;
          mark = Mark::kSuperseded;
          return true;
        }
        if (state == ItemState::kSending) {
          mark = Mark::kBusy;
          return false;
        }
      }
    }
    Json& entry = *it;
    entry["state"] = record::state_name(ItemState::kSending);
    entry["sending_text"] = text;
    entry["sending_at"] = now;
    entry["to"] = destination_json(to);
    // A look counts only a text placed after what was there when the write left, and after what it
    // answers.
    const std::int64_t answers = answered_place(key, entry, to);
    entry["after"] = std::max(prepared.newest, answers);
    if (answers > 0) entry["answers"] = answers;
    entry["updated"] = now;
    mark = Mark::kMarked;
    return true;
  });
  switch (stored ? mark : Mark::kUnstored) {
    case Mark::kBusy:
      held.release();
      co_return finish(outcome(SendFate::kNotSent, PostOutcome::How::kDeferred, "同一会话中还有一条内容尚未确认，稍后再发"));
    case Mark::kSuperseded:
      held.drop();
      co_return finish(outcome(SendFate::kNotSent, PostOutcome::How::kSuperseded));
    case Mark::kUnstored:
      held.release();
      co_return finish(outcome(SendFate::kNotSent, PostOutcome::How::kDeferred, "工作记录未能写入，本次不发送"));
    case Mark::kMarked: break;
  }

  if (send_hook) send_hook(false);
  Json answer;
  std::optional<vidkit::SendFailure> failure;
  bool gone = false;
  try {
    answer = co_await site_->write(to, std::move(prepared.args), text);
  } catch (const std::exception& e) {
    failure = vidkit::send_failure(e);
    gone = target_gone(to, e);
  }
  // A stop gives the claim back still sending: the request may have left.
  co_await utils::throw_if_caller_cancelled();

  if (!failure) {
    if (send_hook) send_hook(true);
    if (mark_answered(work, key, text, site_->text_id(to, answer))) {
      held.drop();
    } else {
      // Left sending without an owner, it is found on the site by the next look.
      utils::log("工作记录未能写入（已发出），下次确认时补记: " + key, "WARN");
      held.release();
    }
    PostOutcome out = sent(PostOutcome::How::kThisTry, text);
    out.answer = std::move(answer);
    co_return finish(std::move(out));
  }
  if (failure->fate == SendFate::kNotSent) {
    const bool kept = gone ? held.give_up(failure->words) : held.failed(failure->words).stored;
    if (!kept) utils::log("工作记录未能写入（未发出）" + key, "WARN");
    co_return finish(outcome(SendFate::kNotSent, PostOutcome::How::kThisTry, failure->words));
  }
  // The answer was lost, the text may not be: the site shows which, or a later look does.
  const Settled settled = co_await settle(held);
  held.release();  // not there: the failed try is counted, the item free for a later one
  switch (settled.result) {
    case Settled::Result::kFound: co_return finish(sent(PostOutcome::How::kFound, settled.text));
    case Settled::Result::kSuperseded: co_return finish(outcome(SendFate::kNotSent, PostOutcome::How::kSuperseded));
    case Settled::Result::kByHand: co_return finish(outcome(SendFate::kNotSent, PostOutcome::How::kByHand));
    case Settled::Result::kNotThere:
    case Settled::Result::kGivenUp:
      co_return finish(outcome(SendFate::kNotSent, PostOutcome::How::kThisTry,
                               settled.reason.empty() ? "B 站没有答复，站上也没有找到这条内容" : settled.reason));
    case Settled::Result::kUnknown:
    case Settled::Result::kPending: break;
  }
  co_return finish(outcome(SendFate::kUnknown, PostOutcome::How::kThisTry, failure->words));
}

awaitable<PostOutcome> Outbox::post_once(std::string key, Destination to, std::string text, Once once) {
  WorkItems::ClaimOptions options;
  options.again = once.again;
  if (const auto* talker = std::get_if<ToTalker>(&to)) options.talker_id = talker->talker;
  Taken taken = co_await take(key, once.channel, options);
  const auto finish = [&](PostOutcome out) {
    out.item = taken.item;
    return out;
  };
  switch (taken.result) {
    case Taken::Result::kBusy:
      co_return finish(outcome(SendFate::kNotSent, PostOutcome::How::kDeferred, "另一处正在发送这条内容"));
    case Taken::Result::kUnstored:
      co_return finish(outcome(SendFate::kNotSent, PostOutcome::How::kDeferred, "工作记录无法读写"));
    case Taken::Result::kPending:
      co_return finish(outcome(SendFate::kUnknown, PostOutcome::How::kEarlier, "上次发送没有收到 B 站的明确答复，正在站上确认"));
    case Taken::Result::kClosed:
      switch (taken.item.state) {
        case ItemState::kAnswered:
          // Also when a look found it now: an earlier try posted it.
          co_return finish(sent(PostOutcome::How::kEarlier, taken.item.sent_text));
        case ItemState::kUnknown:
          co_return finish(outcome(SendFate::kUnknown, PostOutcome::How::kEarlier, "此前的发送没有收到 B 站的明确答复"));
        case ItemState::kGivenUp:
          co_return finish(outcome(SendFate::kNotSent, PostOutcome::How::kEarlier, "已连续失败，不再发送"));
        default:
          co_return finish(outcome(SendFate::kNotSent, PostOutcome::How::kEarlier,
                                   taken.item.outcome == "queued" ? "已提交审核" : "已处理"));
      }
    case Taken::Result::kHeld: break;
  }
  co_return co_await post(*taken.held, std::move(to), std::move(text));
}

bool Outbox::simulated(Held& held, const std::string& text) {
  const bool stored = held.holding() && held.items_->change_held(held.key(), [&](Json& entry) {
    close_entry(entry, ItemState::kAnswered);
    entry["sent_text"] = text;
    entry["simulated"] = true;
  });
  held.drop();
  return stored;
}

bool Outbox::conversation_unsettled(std::int64_t talker) {
  bool unsettled = false;
  items_.view([&](const Json& items, double) { unsettled = unsettled_to(items, talker, ""); });
  return unsettled;
}

std::vector<Outbox::Left> Outbox::left_sending() {
  std::vector<Left> out;
  items_.view([&](const Json& items, double now) {
    for (auto it = items.begin(); it != items.end(); ++it) {
      if (state_of(*it) != ItemState::kSending) continue;
      // Another process that holds it settles it; a hold of this one ends with it.
      if (items_.held_by_other(*it, now) && member(member(*it, "owner"), "pid") != member(items_.host_.self, "pid")) {
        continue;
      }
      out.push_back({it.key(), destination_of(member(*it, "to")), record::id_text(member(*it, "sending_text"))});
    }
  });
  return out;
}

awaitable<std::vector<std::string>> Outbox::settle_left() {
  std::vector<std::string> keys;
  std::vector<std::string> open;  // what is not closed now, to tell what this closed
  items_.view([&](const Json& items, double now) {
    for (auto it = items.begin(); it != items.end(); ++it) {
      const ItemState state = state_of(*it);
      if (!closed_state(state)) open.push_back(it.key());
      if ((state != ItemState::kSending && state != ItemState::kClaimed) || items_.own(*it) ||
          items_.held_by_other(*it, now)) {
        continue;
      }
      // A text an earlier version left sending names no place: its own channel looks for it.
      if (state == ItemState::kSending && !destination_of(member(*it, "to"))) continue;
      keys.push_back(it.key());
    }
  });
  // A claim whose owner ended counts a failed try as it is taken, a text left sending is settled, and
  // what is then held goes back at once.
  for (const std::string& key : keys) (void)co_await take(key, "settle");
  // A talker's open messages behind one answered since are answered with it.
  const bool stored = items_.update([&](Json& items, double now) {
    std::map<std::int64_t, std::int64_t> newest_answered;
    for (auto it = items.begin(); it != items.end(); ++it) {
      const auto mine = order_of(it.key(), *it);
      if (mine && state_of(*it) == ItemState::kAnswered) {
        std::int64_t& newest = newest_answered[mine->talker];
        newest = std::max(newest, mine->seq);
      }
    }
    bool changed = false;
    for (auto it = items.begin(); it != items.end(); ++it) {
      const auto theirs = order_of(it.key(), *it);
      const auto answered = theirs ? newest_answered.find(theirs->talker) : newest_answered.end();
      if (answered == newest_answered.end() || !older_open(MessageOrder{theirs->talker, answered->second}, it.key(), *it) ||
          items_.own(*it) || items_.held_by_other(*it, now)) {
        continue;
      }
      close_entry(*it, ItemState::kHandled, "outcome", "superseded");
      (*it)["updated"] = now;
      changed = true;
    }
    return changed;
  });
  if (!stored) utils::log("工作记录未能写入（较早的私信已由之后的回复一并回复）", "WARN");
  std::vector<std::string> closed;
  items_.view([&](const Json& items, double) {
    for (const std::string& key : open) {
      if (const auto it = items.find(key); it != items.end() && closed_state(state_of(*it))) closed.push_back(key);
    }
  });
  co_return closed;
}

}  // namespace mirawen::brain
