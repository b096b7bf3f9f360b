// The outbox's site: the only code of the program that calls the site client's text writes (a
// private message, a reply to a comment, a bullet comment), and the looks at where they land. The
// writes take a key that only this class makes (vidkit/text_write_key.hpp).

#include "api/throttle.hpp"
#include "brain/message_content.hpp"
#include "brain/outbox.hpp"
#include "utils/json_access.hpp"
#include "vidkit/comment.hpp"
#include "vidkit/session.hpp"
#include "vidkit/user.hpp"
#include "vidkit/video.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace mirawen::brain {
namespace {

using utils::member;

// Gives 0 for anything that holds no whole number, so callers read 0 as "none": no cid, no place
// in the order, no account known yet.
std::int64_t site_number(const Json& value) { return utils::whole_of(value).value_or(0); }

}  // namespace

// Keeps its own copy of the credential and the account's uid. The uid may still be 0 after
// construction; whatever compares senders or names one must await resolve_account() first.
class SiteOutbox final : public OutboxSite {
 public:
  SiteOutbox(vidkit::Credential credential, std::int64_t account) : credential_(std::move(credential)), account_(account) {
    // Falls back to the uid in the credential. If that gives no number either, account_ stays 0
    // and the first step that needs it asks the site.
    if (account_ == 0) account_ = site_number(Json(credential_.dedeuserid.value_or("")));
  }

  awaitable<PreparedWrite> prepare(Destination to) override {
    PreparedWrite out;
    if (const auto* talker = std::get_if<ToTalker>(&to)) {
      // A message names its sender: the credential's account, else the site's answer.
      co_await resolve_account();
      // The uid goes into this object's own credential, so write() sends with it afterwards; the
      // caller's copy is not touched.
      if (!credential_.dedeuserid || credential_.dedeuserid->empty()) credential_.dedeuserid = std::to_string(account_);
      out.newest = co_await newest_in_conversation(conversation_reader(talker->talker));
    } else if (const auto* thread = std::get_if<ToThread>(&to)) {
      vidkit::comment::Comment root(thread->aid, vidkit::comment::CommentResourceType::VIDEO, thread->place.root,
                                    credential_);
      out.newest = co_await newest_in_thread(thread_reader(root));
    } else {
      const auto& video = std::get<ToVideo>(to);
      vidkit::video::Video handle(video.bvid, std::nullopt, credential_);
      const Json info = co_await handle.get_info();
      const std::int64_t cid = site_number(member(info, "cid"));
      // Stopping here keeps a missing page a failure before the write: nothing was posted, and
      // write() never gets a cid of 0 from this path.
      if (cid == 0) throw std::runtime_error("未找到视频 cid（" + video.bvid + "）");
      // The cid travels to write() in args, which saves reading the video a second time. `newest`
      // stays 0, as no look follows a bullet comment.
      out.args = Json{{"cid", cid}};
    }
    co_return out;
  }

  awaitable<Json> write(Destination to, Json args, std::string text) override {
    // Awaited outside the try block, so the handler below sees only what the write itself throws.
    co_await api::_bili_throttle();
    try {
      if (const auto* talker = std::get_if<ToTalker>(&to)) {
        co_return co_await vidkit::session::send_msg(vidkit::TextWriteKey(), credential_, talker->talker,
                                                     vidkit::session::EventType::TEXT, text);
      }
      if (const auto* thread = std::get_if<ToThread>(&to)) {
        // Under a top-level comment the parent is left out: the site call sends the root as parent.
        std::optional<std::int64_t> parent;
        // With root 100 and parent 100 the parent stays empty; with root 100 and parent 205, 205
        // is passed along with the root.
        if (thread->place.parent != thread->place.root) parent = thread->place.parent;
        co_return co_await vidkit::comment::send_comment(vidkit::TextWriteKey(), text, thread->aid,
                                                         vidkit::comment::CommentResourceType::VIDEO,
                                                         thread->place.root, parent, credential_);
      }
      const auto& video = std::get<ToVideo>(to);
      vidkit::Danmaku danmaku;
      danmaku.text = text;
      danmaku.dm_time = 0.0;
      vidkit::video::Video handle(video.bvid, std::nullopt, credential_);
      co_return co_await handle.send_danmaku(vidkit::TextWriteKey(), danmaku, std::nullopt,
                                             site_number(member(args, "cid")));
    } catch (const vidkit::ResponseCodeException& refusal) {
      // A rate limit pauses every paced call of the process, so the next try waits it out.
      if (refusal.code() == -799) api::_bili_trigger_cooldown();
      // The refusal goes on to the caller unchanged whether or not it set off the pause, since its
      // type is what tells a refused text from a lost answer.
      throw;
    }
  }

  std::string text_id(const Destination& to, const Json& answer) const override {
    // Must name the same fields that ours() fills into SeenText::id, rpid for a reply and msg_key
    // for a message, or an accepted text and the same text found by a look would carry different
    // ids.
    return utils::text_of(member(answer, std::holds_alternative<ToThread>(to) ? "rpid" : "msg_key"));
  }

  // Callers must ask this before ours(), which handles a talker or a thread and throws
  // std::bad_variant_access for a video.
  bool can_look(const Destination& to) const override { return !std::holds_alternative<ToVideo>(to); }

  awaitable<std::vector<SeenText>> ours(Destination to, ReadBack back) override {
    // The uid must be known before filtering: a message without a readable sender also reads as 0
    // and would match an unresolved account_.
    co_await resolve_account();
    std::vector<SeenText> seen;
    if (const auto* talker = std::get_if<ToTalker>(&to)) {
      const std::vector<Json> messages = co_await messages_in_conversation(
          conversation_reader(talker->talker),
          [this](const Json& message) { return site_number(member(message, "sender_uid")) == account_; }, back);
      for (const Json& message : messages) {
        // Key and sequence number are separate here: the key identifies the message, the number
        // places it in the conversation.
        seen.push_back({message_content(message).text, static_cast<double>(site_number(member(message, "timestamp"))),
                        utils::text_of(member(message, "msg_key")), site_number(member(message, "msg_seqno"))});
      }
      co_return seen;
    }
    const auto& thread = std::get<ToThread>(to);
    vidkit::comment::Comment root(thread.aid, vidkit::comment::CommentResourceType::VIDEO, thread.place.root, credential_);
    const std::vector<Json> replies =
        co_await replies_in_thread(thread_reader(root), account_, thread.place.parent, back);
    for (const Json& reply : replies) {
      // A reply's rpid serves twice, as its id and as its place in the order.
      seen.push_back({utils::text_of(member(member(reply, "content"), "message")),
                      static_cast<double>(site_number(member(reply, "ctime"))), utils::text_of(member(reply, "rpid")),
                      site_number(member(reply, "rpid"))});
    }
    co_return seen;
  }

 private:
  // The returned lambda is a coroutine whose captures live in the std::function, not in the
  // coroutine's frame, so the function and this object must stay alive until each read has
  // finished. The throttle is awaited per call, which paces every page and not just the first.
  std::function<awaitable<Json>(std::optional<std::int64_t>)> conversation_reader(std::int64_t talker) {
    return [this, talker](std::optional<std::int64_t> end) -> awaitable<Json> {
      co_await api::_bili_throttle();
      co_return co_await vidkit::session::fetch_session_msgs(talker, credential_, 1, 0, end);
    };
  }

  // `root` outlives every read: each caller awaits the reads it makes with it.
  static std::function<awaitable<Json>(int)> thread_reader(vidkit::comment::Comment& root) {
    return [&root](int page) -> awaitable<Json> {
      co_await api::_bili_throttle();
      co_return co_await root.get_sub_comments(page, REPLY_THREAD_PAGE_SIZE);
    };
  }

  awaitable<void> resolve_account() {
    // Asks the site only while the uid is 0. An answer without a usable mid leaves it 0, so the
    // next call asks again.
    if (account_ == 0) account_ = site_number(member(co_await vidkit::user::get_self_info(credential_), "mid"));
  }

  vidkit::Credential credential_;
  std::int64_t account_ = 0;
};

std::shared_ptr<OutboxSite> site_outbox(vidkit::Credential credential, std::int64_t account) {
  return std::make_shared<SiteOutbox>(std::move(credential), account);
}

}  // namespace mirawen::brain
