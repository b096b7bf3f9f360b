/*
 * Produces illustrated study notes for a video, keeps the latest note of each id on disk, asks the
 * site whether a tool may start on a video, and runs jobs on their own threads. A note passes
 * through metadata, subtitles, the length check, the download, the frame grids and the model's
 * text, and is then saved in the research archive. The note path does not touch the cache folder,
 * so whoever wants a note cached stores it in a separate step.
 */
#include "web_panel/video_tools.hpp"

#include "corvane_bot/grid_frames.hpp"
#include "corvane_bot/llm.hpp"
#include "corvane_bot/settings.hpp"
#include "corvane_bot/state.hpp"
#include "corvane_bot/video_modes.hpp"
#include "services/research_archive.hpp"
#include "utils/async.hpp"
#include "utils/cancellation.hpp"
#include "utils/net_failure.hpp"
#include "utils/storage.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"
#include "vidkit/utils/hosts.hpp"
#include "vidkit/utils/site_get.hpp"
#include "web_panel/tasks.hpp"
#include "web_panel/web_panel.hpp"
#include "web_panel/worker_threads.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace mirawen::web_panel {

// ---- background jobs ---------------------------------------------------------------------------

struct BackgroundJobs::State {
  Logger log;
  // Not owned. Null means that jobs start without a pass.
  JobGate* gate = nullptr;
  // Declared last: its threads use the log and are joined first.
  WorkerThreads jobs;
};

BackgroundJobs::BackgroundJobs(Logger log, JobGate* gate) : state_(std::make_unique<State>()) {
  state_->log = std::move(log);
  state_->gate = gate;
}

BackgroundJobs::~BackgroundJobs() { close(); }

// The destructor runs this again after an explicit close, so join_all has to bear a second call.
void BackgroundJobs::close() { state_->jobs.join_all(); }

void BackgroundJobs::run(std::string name, std::function<void(const Logger& log)> job, std::string failure_prefix) {
  // The pass is taken on the calling thread, so a refusal by the gate reaches the caller before
  // any thread is started.
  std::optional<JobGate::Pass> pass;
  if (state_->gate) pass.emplace(state_->gate->enter(name));
  // The job keeps a bare pointer to the state. That holds because the destructor joins the threads
  // before the state is released.
  auto work = [state = state_.get(), job = std::move(job), name, prefix = std::move(failure_prefix)] {
    const Logger& log = state->log;
    try {
      job(log);
    } catch (const std::exception& e) {
      // A job stopped because the panel closes did not fail: it did not finish.
      if (utils::is_cancellation(e)) return log("后台任务已停止，未完成: " + name);
      log(prefix + utils::failure_words(e));
    } catch (...) {
      // Also catches what does not derive from std::exception, so that no failure of the job goes
      // unlogged.
      log(prefix + "unknown error");
    }
  };
  if (!start_stoppable(state_->jobs, as_gated_job(std::move(pass), std::move(work)))) {
    throw std::runtime_error("面板正在关闭，任务未启动");
  }
}

// ---- the illustrated note ----------------------------------------------------------------------

Json visual_note_toc(std::string_view markdown) {
  Json toc = Json::array();
  for (const std::string& line : utils::split(markdown, "\n")) {
    // The blank after the two signs matters: "### Part" has a third sign there and is left out.
    if (!line.starts_with("## ")) continue;
    std::string title(utils::strip(std::string_view(line).substr(3)));
    // "Deep Learning #1" becomes "deep-learning-1": lower case first, then blanks to hyphens, then
    // the signs removed.
    std::string anchor = utils::replace_all(utils::replace_all(utils::to_lower(title), " ", "-"), "#", "");
    toc.push_back({{"title", title}, {"anchor", anchor}});
  }
  return toc;
}

namespace {

// Throws on failure; _analyze_visual_note turns that into a reply. The arguments are taken by
// value because the coroutine must own them while it is suspended.
awaitable<Json> produce_visual_note(std::string bvid, std::string custom_prompt, fs::path data_dir,
                                    fs::path config_file) {
  corvane_bot::BotSettings settings = corvane_bot::load_settings();
  // Changes only this call's copy of the settings; an empty prompt keeps the configured one.
  if (!custom_prompt.empty()) settings.custom_video_prompt = custom_prompt;
  corvane_bot::VideoUnderstanding understanding(settings,
                                                corvane_bot::ModelClient(settings, corvane_bot::BotState(data_dir)));

  corvane_bot::VideoAsset asset = co_await understanding.fetch_metadata(bvid);
  co_await understanding.fetch_subtitles(asset);
  // The duration is known only after fetch_metadata, and the test stands before the download so
  // that a refused video costs none. A video of exactly the limit passes.
  if (asset.duration > settings.video_max_duration_seconds) {
    throw std::runtime_error(
        too_long_to_download(asset.duration, settings.video_max_duration_seconds, "图文学习笔记没有生成"));
  }

  fs::path video = co_await understanding.download_video(asset);
  const Json cfg = read_json(config_file, Json::object());
  const Json video_config = cfg.is_object() && cfg.contains("video") ? cfg["video"] : Json::object();
  std::string markdown;
  // Holds a failure until the downloaded file has been dealt with, so the delete setting applies
  // to a failed note just as to a finished one.
  std::exception_ptr failure;
  try {
    auto grids = co_await utils::run_blocking(
        [video, video_config] { return corvane_bot::extract_visual_note_grids(video, video_config); });
    // Thrown inside the try block on purpose: this case must pass the deletion below too.
    if (grids.empty()) throw std::runtime_error("网格抽帧为空，无法生成图文笔记");
    markdown = co_await understanding.summarize_with_grid(asset, video, std::move(grids), true,
                                                          settings.custom_video_prompt);
  } catch (...) {
    failure = std::current_exception();
  }
  if (settings.video_delete_after_understand) corvane_bot::VideoUnderstanding::delete_downloaded_video(video);
  if (failure) std::rethrow_exception(failure);

  Json result = {{"ok", true},
                 {"bvid", asset.bvid},
                 {"title", asset.title},
                 {"up_name", asset.up_name},
                 {"url", asset.url},
                 {"markdown", markdown},
                 {"toc", visual_note_toc(markdown)},
                 {"message", "图文笔记生成完成: " + asset.title}};
  Json record = co_await utils::run_blocking([data_dir, result, subtitles = asset.subtitles] {
    return services::ResearchArchive(data_dir).save_visual_note(result, subtitles);
  });
  // Added after saving, since the archive hands out the id; the result passed to the archive does
  // not contain it.
  result["research_record_id"] = record.value("id", "");
  co_return result;
}

// "16 分 52 秒" for 1012.
std::string minutes_text(long long seconds) {
  // 45 gives "45 秒" and 600 gives "10 分钟", without a part for zero seconds.
  if (seconds < 60) return std::to_string(seconds) + " 秒";
  const std::string minutes = std::to_string(seconds / 60) + " 分";
  return seconds % 60 ? minutes + " " + std::to_string(seconds % 60) + " 秒" : minutes + "钟";
}

// The site's view reply, unsigned: the endpoint answers without a signature.
awaitable<Json> video_view(std::string bvid) {
  const std::string url = vidkit::site_query_url(std::string(vidkit::API_HOST) + "/x/web-interface/view", Json{{"bvid", bvid}});
  co_return co_await vidkit::site_get_json(url, std::string(vidkit::MAIN_HOST) + "/video/" + bvid, 20, {});
}

// Puts the id into the path as it is; both callers test it with is_plain_bvid first.
fs::path cache_file(const fs::path& data_dir, const std::string& bvid) {
  return data_dir / VISUAL_NOTE_CACHE_DIR / (bvid + ".json");
}

}  // namespace

// Wraps produce_visual_note so that a std::exception, such as the length refusal or an empty grid
// list, becomes the error reply instead of reaching the caller.
awaitable<Json> _analyze_visual_note(std::string bvid, std::string custom_prompt, fs::path data_dir,
                                     fs::path config_file) {
  std::string error;
  try {
    co_return co_await produce_visual_note(std::move(bvid), std::move(custom_prompt), std::move(data_dir),
                                           std::move(config_file));
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  co_return Json{{"ok", false}, {"error", error}};
}

std::string too_long_to_download(long long duration, int limit, std::string_view consequence) {
  // The setting is in seconds, so a limit of 600 reads "10 分钟（600 秒）". Below 60 minutes_text
  // already answers in seconds and the bracket would repeat it.
  const std::string in_seconds = limit >= 60 ? "（" + std::to_string(limit) + " 秒）" : std::string();
  return "视频时长 " + minutes_text(duration) + "，超过下载上限 " + minutes_text(limit) + in_seconds +
         "；这项分析要下载视频，" + std::string(consequence) + "。可在「配置编辑 › 视频设置」中调高「最大时长(秒)」";
}

std::optional<std::string> refusal_before_start(const std::string& bvid, std::optional<int> download_limit,
                                                std::string_view consequence) {
  const std::string then(consequence);
  Json reply;
  try {
    reply = _run_coro(video_view(bvid));
  } catch (const std::exception& e) {
    const std::string cause = utils::failure_cause(e.what()).value_or(utils::cp_cut(utils::failure_words(e), 120));
    return "无法向 B站确认视频 " + bvid + "（" + cause + "），" + then + "，请检查网络后重试";
  }
  const Json code = reply.is_object() ? reply.value("code", Json()) : Json();
  // A missing or non-integer code refuses as well; only an integer 0 lets the tool go on.
  if (!code.is_number_integer() || code.get<long long>() != 0) {
    // These three codes get the wording for a video that cannot be found; other codes are reported
    // with their number and the site's message.
    if (code == -404 || code == 62002 || code == 62004) {
      return "B站上找不到视频 " + bvid + "（BV号有误，或视频已删除、不可见），" + then;
    }
    const Json said = reply.is_object() ? reply.value("message", Json()) : Json();
    return "B站拒绝提供视频 " + bvid + " 的信息（错误代码 " + (code.is_null() ? std::string("未知") : code.dump()) +
           (said.is_string() && !said.get_ref<const std::string&>().empty() ? "：" + said.get<std::string>() : "") +
           "），" + then;
  }
  // The reply is an object here, because otherwise the code would be null and refused above.
  // Without a usable duration the video counts as 0 seconds and passes the limit.
  const Json data = reply.value("data", Json::object());
  const Json duration = data.is_object() ? data.value("duration", Json(0)) : Json(0);
  const long long seconds = duration.is_number() ? duration.get<long long>() : 0;
  if (download_limit && seconds > *download_limit) return too_long_to_download(seconds, *download_limit, consequence);
  return std::nullopt;
}

void _cache_visual_note_result(const fs::path& data_dir, const std::string& bvid, const Json& result) {
  // Only a plain id names a file: anything else could lead out of the cache folder.
  if (!corvane_bot::is_plain_bvid(bvid)) return;
  fs::create_directories(data_dir / VISUAL_NOTE_CACHE_DIR);
  utils::atomic_write_file(cache_file(data_dir, bvid), utils::dump_json(result, -1));
}

std::optional<Json> cached_visual_note(const fs::path& data_dir, const std::string& bvid) {
  if (!corvane_bot::is_plain_bvid(bvid)) return std::nullopt;
  std::ifstream in(cache_file(data_dir, bvid), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // With exceptions turned off, broken text yields a discarded value, which is then treated like a
  // missing file.
  Json stored = Json::parse(text.str(), nullptr, false);
  if (stored.is_discarded()) return std::nullopt;
  return stored;
}

std::string file_mtime_text(const fs::path& file, const char* format) {
  std::error_code ec;
  auto written = fs::last_write_time(file, ec);
  if (ec) return "";
  // The file clock may have an epoch of its own, so the time is moved to the system clock before
  // it becomes a time_t.
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(written));
  std::tm tm{};
  // Fills a local tm, whereas localtime would share one buffer between threads.
  localtime_r(&t, &tm);
  // The formatted text and its end mark must fit into these 64 bytes, so callers need a short
  // format.
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

}  // namespace mirawen::web_panel
