#pragma once
// The console's two agents for one resolved video. The one-instruction agent takes one sentence
// and lets the model plan and run up to 15 turns with the four video tools. The multi-turn agent
// talks with the user for up to 20 turns; the model fetches subtitles, previews, analyses and
// archives the video and lists, searches, reads, rewrites, deletes and opens knowledge-base files.
// Rewrites, deletions, openings and the full analysis ask the user first.
//
// The model never chooses a path outside the knowledge-base folder (resolved, symlinks followed)
// and never runs a program: opening hands a document or picture of the knowledge base to
// xdg-open, started from an argument list.

#include "api/subtitles.hpp"
#include "cli/video_agent_protocol.hpp"
#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "utils/outcome.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace mirawen::brain {
class AgentBrain;
}

namespace mirawen::cli {

// `aid` is not used.
awaitable<void> _one_sentence_agent(brain::AgentBrain& brain, std::string bvid, std::string title,
                                    std::string uploader, std::string link, std::int64_t aid = 0);

// `aid` serves the comment reading of the preview and the analysis (0: none).
awaitable<void> _agent_video_analysis(brain::AgentBrain& brain, std::string bvid, std::string title,
                                      std::string uploader, std::string link, std::int64_t aid = 0);

// The one-instruction agent's content tools. The subtitles: the site's track when it has more than
// 100 characters, else the brain's understanding when that gives more than 100, else "[无字幕] "
// and the fetch's reason; never throws. The analysis scores the video and files nothing.
awaitable<std::string> _inner_fetch_subtitles(brain::AgentBrain& brain, std::string bvid, std::string title);
awaitable<std::string> _inner_analyze_video(brain::AgentBrain& brain, std::string bvid, std::string title,
                                            std::string uploader);

// Test seam: the agents' subtitle fetch (fetch_bilibili_subtitles otherwise); an empty function
// restores it.
using AgentSubtitleFetch =
    std::function<awaitable<api::SubtitleFetchResult>(std::string bvid, std::optional<Json> cookies)>;
void set_agent_subtitle_fetch_for_tests(AgentSubtitleFetch fetch);

// ---- the parts of the multi-turn agent -------------------------------------------------------

// What one run has learned of its video; the subtitle fetch and the analysis share `subtitle_text`.
struct AnalysisCache {
  bool analyzed = false;
  std::string subtitle_text;
  std::string comment_text;
  std::shared_ptr<const Json> c_list;  // the comment list
  std::string danmaku_text;
  double score = 0;
  std::string thought;
  std::string learning_topic;
};

// One run of the multi-turn agent.
struct AgentRun {
  brain::AgentBrain& brain;
  std::string bvid, title, uploader, link;
  std::int64_t aid = 0;
  std::filesystem::path kb_root;  // the knowledge-base folder; every file tool stays below it
  AnalysisCache cache;
  std::set<std::string> auto_allow;  // tools the user allowed "always" in this run
  TaskBoard board;
};

// "allow", "always", "deny" or "ai_review". The end of input or an interrupt counts as "deny".
awaitable<std::string> _agent_confirm(AgentRun& run, std::string tool, std::string action, std::string detail);
// Done when the model finds the action safe (with its reason); a reply it cannot read, or a failed
// call, refuses.
awaitable<utils::Outcome> _agent_ai_review(AgentRun& run, std::string tool, std::string action, std::string detail);

enum class Consent { kGo, kDenied, kReviewRefused };
// The confirmation of a file action, with the review run when the user asks for one.
awaitable<Consent> ask_consent(AgentRun& run, std::string tool, std::string action, std::string detail);

// The file's place below the knowledge base, or nothing when `path` (relative to it or absolute)
// resolves outside it, symlinks followed, or passes a symlink that leads nowhere.
std::optional<std::filesystem::path> confined_path(const std::filesystem::path& kb_root, std::string_view path);

awaitable<std::string> _agent_list_files(AgentRun& run, std::string category = "");
awaitable<std::string> _agent_search_knowledge(AgentRun& run, std::string query);
awaitable<std::string> _agent_read_file(AgentRun& run, std::string path);
awaitable<std::string> _agent_delete_file(AgentRun& run, std::string path);
awaitable<std::string> _agent_update_file(AgentRun& run, std::string path, std::string content);
awaitable<std::string> _agent_open_file(AgentRun& run, std::string path);

awaitable<std::string> _agent_fetch_subtitles(AgentRun& run);
awaitable<std::string> _agent_quick_preview(AgentRun& run);
awaitable<std::string> _agent_analyze_video(AgentRun& run);

// The subtitles through the seam (fetch_bilibili_subtitles by default) with the brain's cookies.
awaitable<api::SubtitleFetchResult> agent_fetch_subtitles(brain::AgentBrain& brain, std::string bvid);
// The `data` of the site's view record; throws on a failed request or a code other than 0.
awaitable<Json> agent_view_data(brain::AgentBrain& brain, std::string bvid);

// The extensions open_file accepts (lower case).
extern const std::set<std::string> OPENABLE_EXTENSIONS;

}  // namespace mirawen::cli
