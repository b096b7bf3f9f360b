#pragma once
// The agent's concern of its viewing history (history_videos.json): one view entry per video and
// interaction entries for well-scored likes and favourites, at most 200 entries, oldest first;
// and the choice of a well-scored video to revisit.

#include "brain/agent_record.hpp"

#include <optional>
#include <string>

namespace mirawen::brain {

// The named values of a view entry; empty texts and an absent score keep what is stored.
struct WatchedVideo {
  std::string pic;
  double duration = 0;
  std::string source = "推荐流";
  std::string result = "已浏览";
  std::string interest_reason;
  std::optional<double> score;
};

class BrainHistoryMixin : public virtual AgentRecord {
 public:
  static constexpr std::size_t kMaxEntries = 200;

  // The history file as a document with `videos`.
  static Json _load_history_videos();
  void _save_history_videos();

  // An interaction entry ("like" or "fav"): only for a score of at least `revisit.min_score` and
  // only once per video and action. `aid` is kept as given.
  void add_history_video(const std::string& bvid, const std::string& title, const std::string& up, const Json& aid,
                         const std::string& action, double score = 0, const std::string& pic = "");
  // The video's one view entry, added or updated.
  void record_watched_video(const std::string& bvid, const std::string& title, const std::string& up, const Json& aid,
                            const WatchedVideo& values);
  // A copy of the entry to revisit, or nothing.
  std::optional<Json> get_revisit_candidate();
  // Counts a revisit on the first entry of the video.
  void mark_revisited(const std::string& bvid);
};

}  // namespace mirawen::brain
