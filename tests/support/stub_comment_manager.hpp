#pragma once
// A comment manager for tests of its callers: every operation but the pass is inert (nothing is
// processed, sent, liked or logged; the pacing allows). Tests derive from it and script what they need.

#include "brain/conversations.hpp"
#include "brain/work_items.hpp"

#include <stdexcept>

namespace mirawen::test {

class StubCommentManager : public brain::CommentInteractionManager {
 public:
  awaitable<int> process_new_comments(api::BiliClient&) override { co_return 0; }
  awaitable<brain::CommentReplyResult> reply_to_comment(api::BiliClient&, Json, std::string, brain::HeldItems&,
                                                        bool) override {
    co_return brain::CommentReplyResult{};
  }
  // Nothing is read from the site: the claim is given back unsettled.
  awaitable<brain::LeftReply> settle_left_reply(api::BiliClient&, Json, brain::HeldItems& held) override {
    co_return held.settle_sending(std::nullopt);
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
};

}  // namespace mirawen::test
