#pragma once
// The agent's concern of the main loop, the target choice and the video stage.
//
// A pass takes up at most one target, from the first source that gives one: a revisit of an
// earlier well-scored video, a favourite or remembered uploader's video, a recommendation of the
// interest profile, or the feed, whose candidates are narrowed to the user's interests and then
// chosen by the model (at random in direct mode).

#include "brain/agent_record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirawen::brain {

// What the video stage works on, derived from a target map (a feed item, a search hit, a browse
// or revisit target).
struct TargetRecord {
  std::string bvid;
  std::string title;
  std::string up_name;
  std::int64_t up_uid = 0;
  std::int64_t aid = 0;  // 0: unknown, see BrainLoopMixin::ensure_target_aid
  std::string pic;
  std::string link;
  std::vector<std::string> tags;
  std::int64_t duration = 0;  // seconds
  std::string category;
  std::string description;
  std::int64_t views = 0;
  std::int64_t likes = 0;
  std::int64_t favorites = 0;
  std::string source_label;
};

TargetRecord target_record(const Json& target);

// What the video stage of a pass hands to the closing steps.
struct VideoStageResult {
  bool decided = false;      // the stage reached the decision; the closing steps follow
  bool interaction = false;  // the score reached the interest threshold
  bool learned = false;
  double score = 0.0;
  std::string learning_topic;
};

class BrainLoopMixin : public virtual AgentRecord {
 public:
  // The agent's unattended life: "stop" or "monitor" after a session limit; nothing when the bot
  // lock is held by another process or the login fails.
  awaitable<std::optional<std::string>> run();
  // The video stage of a pass: observation, judgement, understanding, decision and learning, then,
  // at or above the interest threshold, the interaction stage.
  awaitable<VideoStageResult> _video_stage(Json target);
  // The revisit attempt of a pass: the revisit target, or nothing.
  awaitable<std::optional<Json>> _try_revisit();
  // The target of a pass, given what the revisit attempt found; nothing ends the pass (the reason
  // is logged, and an empty feed has already cost its 3 s wait).
  awaitable<std::optional<Json>> choose_target(std::optional<Json> revisit);
  // Fills a missing numeric id from the site's video information before comments are read or
  // posted with it; false when the id stays unknown, and the comment steps are then skipped.
  awaitable<bool> ensure_target_aid(TargetRecord& record);

 private:
  awaitable<std::optional<Json>> profile_recommendation();
};

// The candidate review of a feed batch: a pool of distinct videos narrowed to the interest matches,
// one chosen by the model (or locally when it cannot choose); nothing when no member matches.
awaitable<std::optional<Json>> select_candidate_video(AgentBrain& agent, Json batch);

}  // namespace mirawen::brain
