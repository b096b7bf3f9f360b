#include "brain/outbox.hpp"

#include "utils/async.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace mirawen::brain {
namespace {

// Why an item whose looks kept failing ends unknown.
constexpr const char* kLookLimitWords = "在站上确认了 6 小时仍未成功，发送结果未知";
static_assert(Outbox::kLookLimitSeconds == 6 * 3600.0, "the words name the limit");

// What the other items at the item's place hold of the texts there: those they were answered by,
// with the site's id of each that was kept.
struct HeldAtPlace {
  std::vector<AnsweredText> answered;
  bool holds_id(const SeenText& seen) const {
    return !seen.id.empty() && std::any_of(answered.begin(), answered.end(),
                                           [&](const AnsweredText& other) { return other.site_id == seen.id; });
  }
  // A text identical to another item's stands for that one when the site's id of it was not kept.
  bool holds_text(const SeenText& seen) const {
    return std::any_of(answered.begin(), answered.end(), [&](const AnsweredText& other) {
      return utils::strip(other.text) == utils::strip(seen.text);
    });
  }
};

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
  // Closed as unknown (no look can tell), it stays so; still sending, from this try or an earlier
  // one, a later look settles it, and it is sent again only when that look shows it is not there.
  const bool settled = o.item.state == ItemState::kUnknown;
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
  bool stored = true;
  const std::optional<Destination> to = destination_of(item.to);
  if (!to || !site_->can_look(*to)) {
    // Nothing can tell whether it reached the site: it is never posted again.
    out.result = Settled::Result::kUnknown;
    stored = work.mark_unknown(key, "发送结果未知，站上无法确认");
  } else {
    // Back to what it answers, which a text written by hand may follow, else to its mark.
    const ReadBack back = item.after ? ReadBack{item.answers > 0 ? item.answers : *item.after, 0}
                                     : ReadBack{0, item.sending_at - kClockMarginSeconds};
    bool gone = false;
    const auto seen = co_await look(*to, back, gone);
    const double since_mark = work.now() - item.sending_at;
    // Another process's mark is read on a computer clock that may have stepped since, by as much as
    // it may be off either way.
    const auto window_passed = [&] {
      const std::optional<double> here = work.marked_here_since(key);
      return (here && *here >= kSettleWindowSeconds) || since_mark >= kSettleWindowSeconds + 2 * kClockMarginSeconds;
    };
    if (seen) {
      const HeldAtPlace elsewhere{work.answered_at(item.to, key)};
      const auto found = [&](const auto& rule) {
        return std::find_if(seen->begin(), seen->end(), [&](const SeenText& s) { return rule(s, item, elsewhere); });
      };
      if (const auto mine = found(is_its_text); mine != seen->end()) {
        out.result = Settled::Result::kFound;
        out.text = mine->text;
        stored = work.mark_answered(key, out.text, mine->id);
      } else if (!window_passed()) {
        // Too early to tell: stays sending.
      } else if (found(answered_by_hand) != seen->end()) {
        out.result = Settled::Result::kByHand;
        stored = work.mark_answered_by_hand(key);
      } else {
        switch (work.mark_not_there(key)) {
          case WorkItems::NotThere::kTryAgain: out.result = Settled::Result::kNotThere; break;
          case WorkItems::NotThere::kGivenUp: out.result = Settled::Result::kGivenUp; break;
          case WorkItems::NotThere::kSuperseded: out.result = Settled::Result::kSuperseded; break;
          case WorkItems::NotThere::kUnstored: stored = false; break;
        }
      }
    } else if (gone) {
      out.result = Settled::Result::kGivenUp;
      out.reason = "回复的评论已不存在";
      stored = work.mark_gone(key, out.reason);
    } else if (since_mark >= kLookLimitSeconds) {
      out.result = Settled::Result::kUnknown;
      out.reason = kLookLimitWords;
      stored = work.mark_unknown(key, out.reason);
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
    (void)items_.mark_destination(key, *where);  // else looked at as unknown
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
  } else if (items_.supersede_if_newer_answered(key)) {
    held.drop();
    out.item = items_.look(key);
    out.result = Taken::Result::kClosed;
    co_return out;
  }
  out.result = Taken::Result::kHeld;
  out.held.emplace(std::move(held));
  co_return out;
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
  switch (work.mark_sending(key, text, to, prepared.newest)) {
    case WorkItems::Mark::kBusy:
      held.release();
      co_return finish(outcome(SendFate::kNotSent, PostOutcome::How::kDeferred, "同一会话中还有一条内容尚未确认，稍后再发"));
    case WorkItems::Mark::kSuperseded:
      held.drop();
      co_return finish(outcome(SendFate::kNotSent, PostOutcome::How::kSuperseded));
    case WorkItems::Mark::kUnstored:
      held.release();
      co_return finish(outcome(SendFate::kNotSent, PostOutcome::How::kDeferred, "工作记录未能写入，本次不发送"));
    case WorkItems::Mark::kMarked: break;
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
    if (work.mark_answered(key, text, site_->text_id(to, answer))) {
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
      co_return finish(outcome(SendFate::kUnknown, PostOutcome::How::kEarlier, "上次发送没有收到 B 站的明确答复"));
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
  const bool stored = held.holding() && held.items_->mark_simulated(held.key(), text);
  held.drop();
  return stored;
}

bool Outbox::conversation_unsettled(std::int64_t talker) { return items_.conversation_unsettled(talker); }

std::vector<Outbox::Left> Outbox::left_sending() {
  std::vector<Left> out;
  for (const KeyedItem& left : items_.left_sending()) {
    out.push_back({left.key, destination_of(left.item.to), left.item.sending_text});
  }
  return out;
}

awaitable<std::vector<std::string>> Outbox::settle_left() {
  const std::vector<std::string> open = items_.unclosed();  // to tell what this closes
  // A claim whose owner ended counts a failed try as it is taken, a text left sending is settled, and
  // what is then held goes back at once.
  for (const KeyedItem& left : items_.left_unheld()) {
    // A text an earlier version left sending names no place: its own channel looks for it.
    if (left.item.state == ItemState::kSending && !destination_of(left.item.to)) continue;
    (void)co_await take(left.key, "settle");
  }
  // A talker's open messages behind one answered since are answered with it.
  if (!items_.supersede_left()) utils::log("工作记录未能写入（较早的私信已由之后的回复一并回复）", "WARN");
  co_return items_.closed_among(open);
}

}  // namespace mirawen::brain
