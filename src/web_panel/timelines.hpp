#pragma once
// Subtitle time axes in the panel: loading a video's cached cues (fetching them when asked),
// choosing the cues that answer a question, and the slow background backfill of the time axes of
// the agent's scored videos while the bot is idle. And the activity the live observation infers
// from the bot's log lines.

#include "utils/json.hpp"

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mirawen::web_panel {

inline constexpr std::string_view TIMELINE_BACKFILL_FILE = "subtitle_timeline_backfill.json";
inline constexpr int TIMELINE_BACKFILL_LIMIT = 20;

// The words of a question: runs of one to five CJK ideographs (a longer run in pieces of five and
// a rest) and runs of at least two ASCII letters, digits or underscores, case-folded, in order.
std::vector<std::string> _timeline_question_words(std::string_view question);
// The cues (at most `limit`) that best match the question, in video order; the first `limit` cues
// when the question has no words or no cue matches.
Json _timeline_question_segments(const Json& segments, std::string_view question, std::size_t limit = 28);

// The video's cached time axis; without `refresh` a cached one with cues is returned as it is,
// otherwise the subtitles are fetched (with the saved cookies) first. An empty object for none.
Json _load_timeline_for_web(const std::string& bvid, bool refresh, const std::filesystem::path& cookie_file);

// {label, detail, inferred: true} from the last 12 log lines, by the first known marker.
Json _infer_activity_from_logs(const std::vector<std::string>& lines);

class TimelineBackfill {
 public:
  struct Options {
    std::filesystem::path data_dir;
    std::filesystem::path cookie_file;
    std::function<std::filesystem::path()> kb_dir;  // the active knowledge base, for the cards
    std::function<bool()> bot_running;
    std::function<void(const std::string&)> log;
    double pause_seconds = 20;  // between two videos; never below 12
  };

  explicit TimelineBackfill(Options options);
  // Asks a running job to stop after its current video and waits for it.
  ~TimelineBackfill();
  TimelineBackfill(const TimelineBackfill&) = delete;
  TimelineBackfill& operator=(const TimelineBackfill&) = delete;

  // The videos the backfill would take now: newest cards first, each BV id once, scored above 0,
  // without cached cues and not stored as "unavailable".
  std::vector<std::string> _scored_timeline_backfill_candidates(int limit = TIMELINE_BACKFILL_LIMIT) const;
  // Starts a run (limit clamped to 1..20) on a thread of its own; false while a run goes on or the
  // bot runs.
  bool _start_scored_timeline_backfill(int limit = TIMELINE_BACKFILL_LIMIT);
  // One run on the calling thread; returns at once when another run holds the lock.
  void _run_scored_timeline_backfill(int limit);
  // {running, queued, completed, available, unavailable, current, last_started_at,
  // last_finished_at, pending}.
  Json snapshot() const;

 private:
  Options options_;
  std::mutex run_mutex_;  // held by the run
  mutable std::mutex state_mutex_;
  bool running_ = false;
  bool stopping_ = false;
  int queued_ = 0, completed_ = 0, available_ = 0, unavailable_ = 0;
  std::string current_, last_started_at_, last_finished_at_;
  std::thread worker_;
};

}  // namespace mirawen::web_panel
