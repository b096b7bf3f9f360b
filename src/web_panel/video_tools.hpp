#pragma once
// The panel's tools for one video: the illustrated study note with its result cache (also used by
// the research workspace), and the holder of the jobs that run on threads of their own without a
// task id.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirawen::web_panel {

class JobGate;

inline constexpr std::string_view VISUAL_NOTE_CACHE_DIR = "visual_note_cache";

// Jobs that run on a thread of their own and report only through the log and the files they write.
// A job logs through the logger it is given; the holder ends every job before it goes.
class BackgroundJobs {
 public:
  using Logger = std::function<void(std::string_view message)>;
  // With `gate`, every job passes it (which must outlive the holder).
  explicit BackgroundJobs(Logger log, JobGate* gate = nullptr);
  // close().
  ~BackgroundJobs();
  BackgroundJobs(const BackgroundJobs&) = delete;
  BackgroundJobs& operator=(const BackgroundJobs&) = delete;

  // Runs the job `name` on a thread of its own; what it throws is logged with `failure_prefix`
  // before it. Once closed, throws std::runtime_error and runs nothing; while the gate is closed,
  // JobRefused.
  void run(std::string name, std::function<void(const Logger& log)> job, std::string failure_prefix);
  // Refuses new jobs, stops the running ones (their `_run_coro` calls are cancelled) and waits
  // until every job has ended.
  void close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The illustrated study note of a video: {ok, bvid, title, up_name, url, markdown, toc, message,
// research_record_id} on success, {ok: false, error} on any failure. The research record is kept
// in the archive under `data_dir`; the frame options come from section `video` of `config_file`.
awaitable<Json> _analyze_visual_note(std::string bvid, std::string custom_prompt, std::filesystem::path data_dir,
                                     std::filesystem::path config_file);

// Why a tool must not start on `bvid`, as the site's answer about the video already tells, in the
// user's words and ending with `consequence` (what did not happen): a video the site does not know,
// or, with `download_limit` (seconds) for a tool that downloads the video, one longer than that.
// Nothing when the tool may start. Blocking; a site that cannot be asked refuses too, with the cause.
std::optional<std::string> refusal_before_start(const std::string& bvid, std::optional<int> download_limit,
                                                std::string_view consequence);
// The refusal of a video longer than the download limit, naming the setting that sets it.
std::string too_long_to_download(long long duration, int limit, std::string_view consequence);

// Stores `result` as the latest of the video; nothing is written for a value that is no BV id.
void _cache_visual_note_result(const std::filesystem::path& data_dir, const std::string& bvid, const Json& result);
// The cached result of a BV id; nothing for any other value or an unreadable file.
std::optional<Json> cached_visual_note(const std::filesystem::path& data_dir, const std::string& bvid);

// The table of contents of a note: one {title, anchor} per line starting with "## ".
Json visual_note_toc(std::string_view markdown);

// The modification time of a file as local time in strftime `format`; empty when it cannot be read.
std::string file_mtime_text(const std::filesystem::path& file, const char* format);

}  // namespace mirawen::web_panel
