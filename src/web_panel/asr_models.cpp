/*
 * Measures the speech-recognition model folder and runs the model load on a background thread.
 * start() claims running_, marks the record as running and launches run(), which reads the
 * settings, notes the folder's usage as a baseline, calls the injected loader and then checks that
 * weights are present. Progress passes through one JSON record guarded by mutex_; job_status()
 * copies it and adds figures measured at the time of the call. The destructor joins the thread, so
 * it blocks until a running load ends.
 */
#include "web_panel/asr_models.hpp"

#include "core/user_data.hpp"
#include "corvane_bot/asr_engine.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace mirawen::web_panel {
namespace fs = std::filesystem;

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Weights the engines leave behind: the Paraformer slot's names and whisper.cpp's model files.
bool is_weights_file(const fs::path& path) {
  std::string name = path.filename().string();
  // For example, ggml-base.bin counts, while base.bin does not.
  return name == "model.pt" || name == "pytorch_model.bin" || name.ends_with(".safetensors") ||
         (name.starts_with("ggml-") && name.ends_with(".bin"));
}

bool has_weights(const fs::path& dir) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    // is_regular_file follows links, so the separate link test keeps a link to weights elsewhere
    // from counting.
    if (it->is_regular_file(fe) && !it->is_symlink(fe) && is_weights_file(it->path())) return true;
  }
  return false;
}

}  // namespace

fs::path _asr_model_dir(const Json& asr) {
  return corvane_bot::ASREngine(asr.is_object() ? asr : Json::object()).model_dir();
}

std::pair<long long, long long> _asr_disk_usage(const fs::path& dir) {
  long long files = 0, bytes = 0;
  std::error_code ec;
  // A missing folder sets ec and leaves the counts at zero; an error during the walk ends it with
  // what was counted so far.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    if (it->is_symlink(fe) || !it->is_regular_file(fe)) continue;
    auto size = it->file_size(fe);
    if (fe) continue;
    ++files;
    bytes += static_cast<long long>(size);
  }
  return {files, bytes};
}

AsrDownloads::AsrDownloads(Logger log, AsrReader read_asr, Loader loader)
    : log_(std::move(log)), read_asr_(std::move(read_asr)), loader_(std::move(loader)) {
  // A null started_at marks a job that never began; job_status() then returns the record without
  // figures.
  job_ = std::make_unique<Json>(Json{{"state", "idle"},  {"phase", "idle"},      {"message", "尚未开始"},
          {"started_at", nullptr}, {"finished_at", nullptr}, {"initial_files", 0},
          {"initial_bytes", 0}, {"model_dir", ""}});
}

AsrDownloads::~AsrDownloads() {
  if (thread_.joinable()) thread_.join();
}

bool AsrDownloads::start() {
  // The exchange is atomic, so of two simultaneous callers just one sees false and goes on.
  if (running_.exchange(true)) return false;
  // Assigning to a thread that is still joinable would terminate the program. The wait is short,
  // as run() clears running_ in its last statement.
  if (thread_.joinable()) thread_.join();  // the previous job has ended
  // Running from the moment it is accepted, so no status read before the thread starts shows the
  // job idle or finished.
  update({{"state", "running"}, {"phase", "preparing"}, {"finished_at", nullptr}});
  thread_ = std::thread([this] { run(); });
  return true;
}

void AsrDownloads::update(const Json& fields) {
  std::lock_guard lock(mutex_);
  // Merges by key: fields not named keep their values, so a new phase leaves started_at alone.
  job_->update(fields);
}

void AsrDownloads::downloading(const std::string& message) { update({{"phase", "downloading"}, {"message", message}}); }

void AsrDownloads::run() {
  fs::path dir;
  try {
    Json asr = read_asr_();
    if (!asr.is_object()) asr = Json::object();
    std::string backend = asr.contains("backend") && asr["backend"].is_string() ? asr["backend"].get<std::string>() : "funasr";
    std::transform(backend.begin(), backend.end(), backend.begin(), [](unsigned char c) { return std::tolower(c); });
    dir = _asr_model_dir(asr);
    fs::create_directories(dir);
    // Baseline taken before the load, so that job_status() can tell new files from those already
    // there.
    auto [files, bytes] = _asr_disk_usage(dir);
    {
      // The whole record is replaced, which also drops completed_files and completed_bytes of an
      // earlier job.
      std::lock_guard lock(mutex_);
      *job_ = {{"state", "running"},       {"phase", "preparing"},
              {"message", "正在准备 " + backend + " 模型下载"},
              {"started_at", now_seconds()}, {"finished_at", nullptr},
              {"initial_files", files},    {"initial_bytes", bytes},
              {"model_dir", dir.string()}};
    }
    log_("[ASR] 开始下载或加载 " + backend + " 模型，目录: " + dir.string());
    // Tested after the record is filled, so an unsupported backend ends as a failed job with its
    // start time and folder.
    if (backend != "funasr" && backend != "whisper") throw std::runtime_error("不支持的 ASR 后端: " + backend);
    loader_(*this, backend, asr, dir);
    auto [done_files, done_bytes] = _asr_disk_usage(dir);
    // A loader that returns without an exception is not enough for success. Weights from an
    // earlier download satisfy this check too.
    if (!has_weights(dir)) throw std::runtime_error("模型加载结束，但未在模型目录发现可用权重文件");
    update({{"state", "success"},
            {"phase", "completed"},
            {"message", "模型已下载并加载完成"},
            {"finished_at", now_seconds()},
            {"completed_files", done_files},
            {"completed_bytes", done_bytes}});
    log_("[ASR] 模型下载/加载完成: " + dir.string());
  } catch (const std::exception& e) {
    // Redacted before it goes to either the record or the log; just the record's copy is
    // shortened.
    std::string text = utils::redact_sensitive_text(utils::failure_words(e));
    update({{"state", "failed"}, {"phase", "failed"}, {"message", utils::cp_cut(text, 500)}, {"finished_at", now_seconds()}});
    log_("[ASR] 模型下载/加载失败: " + text);
  }
  // Cleared after the final state is stored, so a new job cannot have its record overwritten by
  // this one.
  running_ = false;
}

Json AsrDownloads::job_status() const {
  Json job;
  {
    // Held for the copy alone: the folder walk below may be slow and must not block the job's
    // updates.
    std::lock_guard lock(mutex_);
    job = *job_;
  }
  if (!job["started_at"].is_number()) return job;
  double started = job["started_at"].get<double>();
  double end = job["finished_at"].is_number() ? job["finished_at"].get<double>() : now_seconds();
  // These are wall-clock times, so a clock set back could make the difference negative.
  job["elapsed_seconds"] = std::max(0.0, end - started);
  auto [files, bytes] = _asr_disk_usage(job.value("model_dir", std::string()));
  // With 3 files at the start and 5 now this gives 2; if files were deleted and 1 is left, it
  // gives 0 rather than -2.
  job["downloaded_files"] = std::max(0LL, files - job.value("initial_files", 0LL));
  job["downloaded_bytes"] = std::max(0LL, bytes - job.value("initial_bytes", 0LL));
  return job;
}

}  // namespace mirawen::web_panel
