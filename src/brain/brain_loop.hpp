#pragma once
// The agent's concern of the main loop, the target choice and the video stage.
//
// A pass takes up at most one target, from the first source that gives one: a revisit of an
// earlier well-scored video, a favourite or remembered uploader's video, a recommendation of the
// interest profile, or the feed, whose candidates are narrowed to the user's interests and then
// chosen by the model (at random in direct mode).

#include "brain/agent_record.hpp"
#include "brain/session_ends.hpp"
#include "utils/outcome.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
  bool usable_decision = false;  // the score is the model's own, read whole
};

// How many comments, private messages and @-mentions the conversation checks of a pass handled.
struct ConversationCounts {
  int comments = 0;
  int messages = 0;
  int mentions = 0;
};

// The completion action of a session that could not go on doing its job (an expired login, say):
// a pass that returns it ends the run like a session limit, after logging why on standard error
// (utils::log_failure), and the unattended run then ends with status 1.
inline constexpr std::string_view SESSION_FAILED_ACTION = "failed";

// The bot lock for an agent run: true when this process holds it (taken now or already held);
// false after the refusal line on standard error.
[[nodiscard]] bool take_agent_lock();

class BrainLoopMixin : public virtual AgentRecord {
 public:
  // The agent's unattended life: "stop" or "monitor" after a session limit, SESSION_FAILED_ACTION
  // when a pass gave up or the login expired; nothing when the bot lock is held by another process
  // or the login fails.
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
  // posted with it; failed when the id stays unknown, and the comment steps are then skipped.
  awaitable<utils::Outcome> ensure_target_aid(TargetRecord& record);
  // Re-reads a few random notes of the knowledge base and marks the file name of each note whose
  // summary clearly does not belong to its title with "[待审查] ".
  awaitable<void> _review_knowledge_periodically();

  // ---- the steps of `run`, each an operation of its own
  // Bot lock, login, the optional recommendation-service link, warm-up and start pause, then what
  // earlier runs left sending settled (left_sending.hpp); failed when the lock is held by another
  // process or the login failed.
  awaitable<utils::Outcome> _start_up();
  // The completion action ("stop" or "monitor") when a session limit holds now, SESSION_FAILED_ACTION
  // when the site has kept the process rate-limited too long; nothing otherwise.
  std::optional<std::string> _session_limit_action();
  // "[STATS] 本次会话统计: ..." with the run's counts so far.
  std::string _session_stats_line();
  // The close of every run that a session limit ended or a stop (SIGTERM, Ctrl+C) cancelled, after
  // its background tasks: the session statistics of a stopped run (a limit has logged them), and
  // the place for every write that must end a run.
  void _finish_run(bool stopped);
  // The comment, private-message and @-mention checks, concurrently; a check that failed counts 0.
  awaitable<ConversationCounts> _check_conversations();
  // Starts a background agent dive when pass `pass` (counted from 1) and the dice allow one.
  awaitable<void> _maybe_start_agent_dive(std::int64_t pass);
  // Re-files a few uncategorised notes now and then from pass 6 on.
  awaitable<void> _maybe_reclassify(std::int64_t pass);
  // Carries out the panel's due queued actions, when the agent has handlers for them.
  awaitable<void> _take_web_actions();
  // The closing steps of a pass whose video stage reached the decision on `target`.
  awaitable<void> _close_pass(Json target, VideoStageResult result);
  // A pause drawn from a (min, max) pair of settings: 0 counts as 1 for the minimum and as 3 for
  // the maximum, at least 0.1 s; 1.5 s when either is not a number.
  double _pause_seconds(std::optional<double> low, std::optional<double> high);

 private:
  awaitable<std::optional<Json>> profile_recommendation();
  // One pass; the completion action when a session limit ends the loop.
  awaitable<std::optional<std::string>> _pass(std::int64_t number);
  // What a stop leaves open for the next start, in the words of the stop line: the video of the
  // pass under way and the background tasks still running.
  std::string _left_open() const;
  // The background tasks still running, as the stop line names them ("" when none).
  std::string _running_tasks() const;

  // The video the pass under way has taken up ("BV… 《title》"), until its closing steps end.
  std::optional<std::string> _open_video;
};

// The candidate review of a feed batch: a pool of distinct videos narrowed to the interest matches,
// one chosen by the model (or locally when it cannot choose); nothing when no member matches.
awaitable<std::optional<Json>> select_candidate_video(AgentBrain& agent, Json batch);

}  // namespace mirawen::brain
