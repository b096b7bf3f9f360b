#pragma once
// The goal runner: a goal text becomes a short fixed plan (search the site, deep-learn the first
// videos found with the single-video analysis, summarise), and each run is appended to the goal log
// agent_skill_log.json in Data. Every agent builds its own runner; the console's agent menu builds
// one without an agent.

#include "brain/video_analysis.hpp"
#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mirawen::brain {

class AgentBrain;

class AgentSkillRunner {
 public:
  // One video's analysis: the input text and the intent.
  using VideoAnalyzer = std::function<awaitable<AnalysisOutcome>(std::string input, std::string intent)>;

  // `credential` and `uid` default to the agent's, as far as it has them now. Loads the goal log.
  explicit AgentSkillRunner(AgentBrain* brain = nullptr, std::optional<vidkit::Credential> credential = std::nullopt,
                            std::int64_t uid = 0);
  virtual ~AgentSkillRunner();
  AgentSkillRunner(const AgentSkillRunner&) = delete;
  AgentSkillRunner& operator=(const AgentSkillRunner&) = delete;

  // Plans, searches, watches and summarises for `goal`: {goal, results, status}. Failures of the
  // steps become step results; nothing but cancellation leaves it.
  virtual awaitable<Json> run_goal(std::string goal);
  // Up to `count` rows {title, bvid} for `query`, or {error}.
  virtual awaitable<Json> _search_videos(std::string query, int count = 8);

  awaitable<Json> _make_plan(std::string goal);
  // Analyses the first rows of this run's search: {watched, videos}, {watched: 0, videos: [],
  // skipped} or {error}. `requested` is a number, or anything else for the configured number.
  awaitable<Json> _watch_videos(Json requested);
  Json _summarize() const;
  // The last `limit` runs of the goal log, oldest first.
  Json list_runs(int limit = 10);

  AgentBrain* brain;
  std::optional<vidkit::Credential> credential;
  std::int64_t uid;
  std::unique_ptr<Json> goal_log;        // the runs as loaded, with the runs of this runner appended
  std::unique_ptr<Json> search_results;  // the rows of this run's search
  // The single-video analysis (analyze_bilibili_video_input); tests put a stand-in here.
  VideoAnalyzer analyze_video;

 private:
  Json _load_goal_log();
  void _save_goal_log(const Json& run);
};

// Builds the runner of a new agent (which is still under construction: keep the reference only).
using AgentSkillRunnerFactory = std::function<std::shared_ptr<AgentSkillRunner>(AgentBrain& agent)>;
// Test seam: runners of agents built afterwards come from `factory`; an empty one restores the
// real runner.
void set_agent_skill_runner_factory(AgentSkillRunnerFactory factory);
std::shared_ptr<AgentSkillRunner> make_agent_skill_runner(AgentBrain& agent);

}  // namespace mirawen::brain
