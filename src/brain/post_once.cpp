/*
 * Posts a text at most once per key by moving a work item through claim, sending mark, request and
 * outcome. A claim that finds the item already sending settles that earlier try first, by a look
 * at the site or, without one, by giving up. The mark must be stored before the request leaves,
 * because it is all a later process has to tell that a text may be out. A lost answer is looked up
 * at once where a look exists. The small builders at the top turn tries and outcomes into
 * PostResult.
 */
#include "brain/post_once.hpp"

#include "utils/async.hpp"
#include "utils/display.hpp"
#include "utils/store_kit.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <utility>

namespace mirawen::brain {
namespace {

PostResult unsent(SendFate fate, std::string reason) {
  PostResult out;
  out.fate = fate;
  out.reason = std::move(reason);
  return out;
}

PostResult not_sent(std::string reason) { return unsent(SendFate::kNotSent, std::move(reason)); }

PostResult unknown(std::string reason) { return unsent(SendFate::kUnknown, std::move(reason)); }

PostResult sent(std::string text, bool already, bool found_on_site) {
  PostResult out;
  out.fate = SendFate::kSent;
  out.already = already;
  out.found_on_site = found_on_site;
  out.text = std::move(text);
  return out;
}

// A failed store is only logged: by now the fate of the text is settled, and the caller still has
// to hear it.
void stored_or_log(bool stored, const std::string& key) {
  if (!stored) utils::log("工作记录未能写入 " + key, "WARN");
}

}  // namespace

PostTry accepted_try(Json answer) {
  PostTry done;
  done.fate = SendFate::kSent;
  done.answer = std::move(answer);
  return done;
}

PostTry unaccepted_try(SendFate fate, std::string reason) {
  PostTry done;
  done.fate = fate;
  done.reason = std::move(reason);
  return done;
}

PostTry failed_try(const std::exception& error) {
  vidkit::SendFailure failure = vidkit::send_failure(error);
  return unaccepted_try(failure.fate, std::move(failure.words));
}

// The text is kept only for a sent try. Otherwise the result carries the reason and whether the
// text was queued instead.
PostResult result_of(PostTry done, std::string text) {
  if (done.fate != SendFate::kSent) {
    PostResult out = unsent(done.fate, std::move(done.reason));
    out.queued = done.queued;
    return out;
  }
  PostResult out = sent(std::move(text), false, false);
  out.answer = std::move(done.answer);
  return out;
}

awaitable<PostResult> post_once(WorkItems& items, Post post) {
  const Claim claim = items.claim(post.key, post.channel, post.options);
  switch (claim.result) {
    case ClaimResult::kBusy: co_return not_sent("另一处正在发送这条内容，本次不发送");
    case ClaimResult::kUnstored: co_return not_sent("工作记录无法读写，本次不发送");
    case ClaimResult::kClosed:
      // Returns the text stored with the item, which may differ from the one this call was asked
      // to post.
      if (claim.item.state == ItemState::kAnswered) co_return sent(claim.item.sent_text, true, false);
      co_return not_sent(claim.item.state == ItemState::kGivenUp ? "此前发送结果未知或已连续失败，不再发送"
                                                                 : "此前已处理，不再发送");
    case ClaimResult::kClaimed: break;
  }
  HeldItems held(items, post.key);
  if (claim.item.state == ItemState::kSending) {
    const ItemView& left = claim.item;
    if (!post.look) {
      stored_or_log(held.give_up("发送结果未知"), post.key);
      co_return unknown("上次发送没有收到 B 站的明确答复，可能已经发出，为免重复不再发送");
    }
    // Looks for the earlier try's own text and time from the record, not for post.text, which may
    // have changed since.
    switch (held.settle_sending(co_await post.look(left.sending_text, left.sending_at))) {
      case LeftReply::kAnswered: co_return sent(left.sending_text, true, true);
      case LeftReply::kGivenUp: co_return not_sent("上次发送未成功，且已连续失败，不再发送");
      case LeftReply::kUnknown: co_return unknown("暂时无法确认上次是否已发出，稍后再试");
      // The earlier text is not there, so the same claim goes on to a fresh try below.
      case LeftReply::kResend: break;
    }
  }
  // Taken before the mark and the request, so the look's start point cannot fall after the moment
  // the text left.
  const double since = std::chrono::duration<double>(utils::now().time_since_epoch()).count();
  if (!held.sending(post.text)) co_return not_sent("工作记录未能写入，本次不发送");
  PostTry done;
  try {
    done = co_await post.send();
  } catch (const std::exception& e) {
    // The failure becomes a value because C++ allows no co_await inside a handler, and the steps
    // below need one.
    done = failed_try(e);
  }
  // A stop gives the claim back still sending: the request may have left.
  co_await utils::throw_if_caller_cancelled();
  if (done.queued) {
    // Closed as handled rather than failed, so a proposal waiting for approval uses up no try.
    stored_or_log(held.handled("queued"), post.key);
    co_return result_of(std::move(done), post.text);
  }
  switch (done.fate) {
    case SendFate::kSent: stored_or_log(held.answered(), post.key); break;
    case SendFate::kNotSent: stored_or_log(held.failed(done.reason).stored, post.key); break;
    case SendFate::kUnknown:
      if (!post.look) {
        // The item goes back still sending; the next call with this key meets it in the branch
        // above and gives it up without posting.
        held.release();
        break;
      }
      // The answer was lost, the post may not: the site shows which.
      switch (held.settle_sending(co_await post.look(post.text, since))) {
        case LeftReply::kAnswered: co_return sent(post.text, false, true);
        case LeftReply::kResend:
          // Not there: this try failed, and the claim goes back for a later one.
          held.release();
          co_return not_sent("B 站没有答复，站上也没有找到这条内容");
        case LeftReply::kGivenUp: co_return not_sent("B 站没有答复，站上也没有找到这条内容，且已连续失败，不再发送");
        case LeftReply::kUnknown: break;
      }
      break;
  }
  co_return result_of(std::move(done), post.text);
}

}  // namespace mirawen::brain
