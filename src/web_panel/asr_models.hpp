#pragma once
// The speech-recognition model folder of the panel and its one background job that downloads or
// loads the configured engine's model, so the download happens while the user watches.

#include "utils/json.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace mirawen::web_panel {

// The model folder of an `asr` section, as the engine takes it.
std::filesystem::path _asr_model_dir(const Json& asr);

// (regular files below `dir` at any depth, symbolic links not counted; their bytes). (0, 0) for a
// missing folder; unreadable files are skipped.
std::pair<long long, long long> _asr_disk_usage(const std::filesystem::path& dir);

class AsrDownloads {
 public:
  // Loads (downloading when needed) `backend`'s model into `model_dir`; raises on failure. It may
  // report the downloading phase through `downloading`.
  using Loader = std::function<void(AsrDownloads& job, const std::string& backend, const Json& asr,
                                    const std::filesystem::path& model_dir)>;
  using Logger = std::function<void(std::string_view message)>;
  using AsrReader = std::function<Json()>;  // the `asr` section as stored now

  AsrDownloads(Logger log, AsrReader read_asr, Loader loader);
  // Waits for a running job.
  ~AsrDownloads();
  AsrDownloads(const AsrDownloads&) = delete;
  AsrDownloads& operator=(const AsrDownloads&) = delete;

  // Starts the job on a thread of its own; false (nothing started) while a job runs.
  bool start();
  // Sets the phase "downloading" with its progress text.
  void downloading(const std::string& message);
  // The job record plus `elapsed_seconds` and, once a job has started, `downloaded_files` and
  // `downloaded_bytes` against the folder's usage now (never negative).
  Json job_status() const;

 private:
  void run();
  void update(const Json& fields);

  Logger log_;
  AsrReader read_asr_;
  Loader loader_;
  mutable std::mutex mutex_;  // guards job_
  std::unique_ptr<Json> job_;
  std::atomic<bool> running_{false};  // held by a job from its start to its end
  std::thread thread_;
};

}  // namespace mirawen::web_panel
