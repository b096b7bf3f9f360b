#pragma once
// A comment manager for tests of its callers: every operation but the pass is inert (nothing is
// processed, sent, liked or logged; the pacing allows). Tests derive from it and script what they need.

#include "brain/conversations.hpp"
#include "support/outbox_fakes.hpp"

#include <stdexcept>

namespace mirawen::test {

class StubCommentManager : public brain::CommentInteractionManager {
 public:
  awaitable<int> process_new_comments(api::BiliClient&) override { co_return 0; }
  // Claimed in the work-item record as the manager claims it; nothing is read from the site.
  awaitable<brain::Taken> take_comment(Json comment, std::string channel, brain::ClaimOptions options) override {
    co_return co_await box_.outbox->take(brain::WorkItems::comment_key(comment.value("id", Json())), std::move(channel),
                                    std::move(options));
  }
  awaitable<brain::CommentReplyResult> reply_to_comment(api::BiliClient&, Json, std::string, brain::Held&, bool) override {
    co_return brain::CommentReplyResult{};
  }
  awaitable<utils::Outcome> like_comment(api::BiliClient&, Json) override { co_return utils::Outcome::failed(); }
  bool _is_comment_processed(const Json&) const override { return false; }
  void _mark_comment_processed(const Json&) override {}
  bool _is_comment_answered(const Json&) const override { return false; }
  std::pair<bool, std::string> _should_reply_user(const Json&, std::string_view) override { return {true, "通过"}; }
  void _mark_user_replied(const Json&) override {}
  void log_interaction(const Json&, const std::string&, const std::string&, const std::string&) override {}
  void log_blocked_reply(const Json&, const std::string&, const std::string&, const std::string&,
                         const std::vector<std::string>&, const std::string&) override {}
  services::BiliToolbox& toolbox() override { throw std::logic_error("the stub comment manager has no tool box"); }

 private:
  ScriptedOutbox box_;  // a site that posts nothing and shows nothing
};

}  // namespace mirawen::test
