/*
 * Loads a video's subtitle cues through the shared cache, picks the cues that match a question,
 * guesses the bot's activity from its log, and fills the cache in the background for scored
 * videos. The backfill lists its candidates from the history cards, the cache and a results file,
 * then loads them one by one with a pause between, saving the results file after each. A worker
 * thread does this, while state_mutex_ guards the progress fields that snapshot() reports and
 * run_mutex_ keeps two runs from overlapping. The destructor sets a stop flag that the worker
 * polls, then joins it.
 */
#include "web_panel/timelines.hpp"

#include "api/subtitles.hpp"
#include "utils/clock.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"
#include "web_panel/tasks.hpp"
#include "web_panel/watch_history.hpp"
#include "web_panel/web_panel.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace fs = std::filesystem;

namespace mirawen::web_panel {
namespace {

// Floor under Options::pause_seconds: a setting of 5 still waits 12 seconds between two videos.
constexpr double kMinPauseSeconds = 12;

bool is_ideograph(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }
// The range test must come first: std::isalnum is undefined for values that do not fit an unsigned
// char.
bool is_ascii_word(char32_t c) { return c < 0x80 && (std::isalnum(static_cast<int>(c)) || c == U'_'); }

bool has_cues(const Json& timeline) {
  return timeline.is_object() && timeline.contains("segments") && timeline["segments"].is_array() &&
         !timeline["segments"].empty();
}

std::string status_of(const Json& results, const std::string& bvid) {
  if (!results.is_object() || !results.contains(bvid) || !results[bvid].is_object()) return {};
  return results[bvid].value("status", "");
}

}  // namespace

// Scans code points, not bytes, so a cut never splits a character. Seven ideographs in a row give
// a piece of five and a piece of two, without overlap. Repeated words are kept, so a word asked
// twice also counts twice in the cue scores.
std::vector<std::string> _timeline_question_words(std::string_view question) {
  std::u32string text = utils::to_u32(utils::fix_utf8(question));
  std::vector<std::string> words;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t j = i;
    if (is_ideograph(text[i])) {
      while (j < text.size() && j - i < 5 && is_ideograph(text[j])) ++j;
      words.push_back(utils::casefold(utils::to_utf8(text.substr(i, j - i))));
    } else if (is_ascii_word(text[i])) {
      while (j < text.size() && is_ascii_word(text[j])) ++j;
      // A lone letter or digit would match nearly any cue, so it is dropped; i still moves past it
      // below.
      if (j - i >= 2) words.push_back(utils::casefold(utils::to_utf8(text.substr(i, j - i))));
    } else {
      // Any other character is a separator; stepping over it keeps the loop advancing.
      j = i + 1;
    }
    i = j;
  }
  return words;
}

// Scores each cue by the question's words, keeps the best ones and puts them back in video order.
// The opening cues are prepared first as the answer for every case without a match.
Json _timeline_question_segments(const Json& segments, std::string_view question, std::size_t limit) {
  Json first = Json::array();
  if (!segments.is_array()) return first;
  for (std::size_t i = 0; i < segments.size() && i < limit; ++i) first.push_back(segments[i]);
  std::vector<std::string> words = _timeline_question_words(question);
  if (words.empty()) return first;

  std::vector<std::pair<int, std::size_t>> scored;  // (score, index)
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Json& cue = segments[i];
    // Folded like the words, since find() compares bytes. A cue without string text becomes empty
    // and scores 0.
    std::string text = utils::casefold(cue.is_object() && cue.contains("text") && cue["text"].is_string()
                                           ? cue["text"].get<std::string>()
                                           : std::string());
    int score = 0;
    for (const auto& w : words) {
      // A word counts once per cue however often it occurs there. The question "GPU 显存" gives
      // "gpu" (three characters, 2 points) and "显存" (two characters, 1 point), so a cue with both
      // scores 3.
      if (text.find(w) != std::string::npos) score += utils::cp_len(w) >= 3 ? 2 : 1;
    }
    if (score > 0) scored.emplace_back(score, i);
  }
  if (scored.empty()) return first;
  // On equal scores the earlier cue wins, which also makes the cut below deterministic.
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  if (scored.size() > limit) scored.resize(limit);
  // The index order is restored only after the cut; sorting by index before it would keep the
  // earliest matches instead of the best.
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  Json chosen = Json::array();
  for (const auto& [score, index] : scored) chosen.push_back(segments[index]);
  return chosen;
}

Json _load_timeline_for_web(const std::string& bvid, bool refresh, const fs::path& cookie_file) {
  if (!refresh) {
    Json cached = api::get_cached_subtitle_timeline(bvid);
    if (has_cues(cached)) return cached;
  }
  Json cookies = read_json(cookie_file, Json::object());
  if (!cookies.is_object()) cookies = Json::object();
  // Only the cache matters: a successful fetch stores the chosen track's cues there.
  _run_coro(api::fetch_bilibili_subtitles(bvid, cookies));
  // The answer is whatever the cache holds now, so it can be an object without cues; callers that
  // need cues test for them.
  Json timeline = api::get_cached_subtitle_timeline(bvid);
  return timeline.is_object() ? timeline : Json::object();
}

Json _infer_activity_from_logs(const std::vector<std::string>& lines) {
  struct Marker {
    const char* marker;
    const char* label;
    const char* detail;
  };
  static constexpr Marker kMarkers[] = {
      {"短暂休息", "短暂休息中", "正在等待下一轮处理"},
      {"启动冷却", "启动冷却中", "正在等待进入主循环"},
      {"正在刷新推荐流", "刷新推荐流", "正在获取下一批候选视频"},
      {"正在检查是否有新私信", "检查私信", "正在检查私信消息"},
      {"正在检查评论区", "检查评论", "正在检查评论互动"},
      {"正在读取弹幕", "读取弹幕", "正在读取视频上下文"},
      {"开始研究视频内容", "读取字幕", "正在读取字幕内容"},
      {"信息整合", "AI 判断中", "正在整合视频信息"},
  };
  // The min keeps the start iterator inside the vector when there are fewer than 12 lines.
  std::vector<std::string> tail(lines.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(12, lines.size())), lines.end());
  std::string text = utils::join(tail, "\n");
  // Table order decides, not log order: a rest marker anywhere in the tail wins over a later line
  // about comments.
  for (const auto& m : kMarkers) {
    if (text.find(m.marker) != std::string::npos) return {{"label", m.label}, {"detail", m.detail}, {"inferred", true}};
  }
  return {{"label", "等待下一步"}, {"detail", "机器人运行中，等待下一条真实工作日志"}, {"inferred", true}};
}

// ---- backfill ------------------------------------------------------------------------------------

TimelineBackfill::TimelineBackfill(Options options) : options_(std::move(options)) {}

// The flag is set in its own scope because the worker needs state_mutex_ to see it and to finish;
// joining with the lock held would deadlock. A fetch under way is waited out.
TimelineBackfill::~TimelineBackfill() {
  {
    std::lock_guard lock(state_mutex_);
    stopping_ = true;
  }
  if (worker_.joinable()) worker_.join();
}

// Takes no lock itself, so snapshot() and the run can both call it without holding state_mutex_.
std::vector<std::string> TimelineBackfill::_scored_timeline_backfill_candidates(int limit) const {
  Json cards = _watch_history_cards(options_.data_dir, options_.kb_dir ? options_.kb_dir() : fs::path());
  Json results = read_json(options_.data_dir / TIMELINE_BACKFILL_FILE, Json::object());
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const Json& card : cards) {
    if (static_cast<int>(out.size()) >= limit) break;
    std::string bvid = _safe_watch_bvid(card.value("bvid", ""));
    // The first card of a video decides: it enters `seen` before its score is checked, so a later
    // card of the same video is not considered.
    if (bvid.empty() || !seen.insert(bvid).second) continue;
    if (!(card.value("score", 0.0) > 0)) continue;
    if (has_cues(api::get_cached_subtitle_timeline(bvid))) continue;
    // Only "unavailable" is final; a video stored as "error" remains a candidate.
    if (status_of(results, bvid) == "unavailable") continue;
    out.push_back(bvid);
  }
  return out;
}

// bot_running is called with state_mutex_ held, so that callback must not call back into this
// object.
bool TimelineBackfill::_start_scored_timeline_backfill(int limit) {
  std::lock_guard lock(state_mutex_);
  if (running_ || stopping_ || (options_.bot_running && options_.bot_running())) return false;
  // Claimed here, under the lock, so two starts in a row cannot both answer that they started.
  running_ = true;
  // Assigning to a joinable std::thread would terminate the program. The join cannot block on the
  // held lock, because the worker clears running_ in its last locked section.
  if (worker_.joinable()) worker_.join();  // a finished run
  worker_ = std::thread([this, limit = std::clamp(limit, 1, TIMELINE_BACKFILL_LIMIT)] { _run_scored_timeline_backfill(limit); });
  return true;
}

void TimelineBackfill::_run_scored_timeline_backfill(int limit) {
  std::unique_lock run(run_mutex_, std::try_to_lock);
  if (!run.owns_lock()) return;
  auto log = [&](const std::string& line) {
    if (options_.log) options_.log(line);
  };
  auto bot_running = [&] { return options_.bot_running && options_.bot_running(); };
  {
    std::lock_guard lock(state_mutex_);
    running_ = true;
  }
  try {
    std::vector<std::string> candidates = _scored_timeline_backfill_candidates(limit);
    const std::size_t n = candidates.size();
    {
      // Counters start over here, so a snapshot describes the latest run only.
      std::lock_guard lock(state_mutex_);
      queued_ = static_cast<int>(n);
      completed_ = available_ = unavailable_ = 0;
      current_.clear();
      last_started_at_ = utils::now_iso(utils::IsoPrecision::kSeconds);
    }
    if (n > 0) log("[TIMELINE] 开始低频回填 " + std::to_string(n) + " 条已评分视频的字幕时间轴");
    const fs::path results_file = options_.data_dir / TIMELINE_BACKFILL_FILE;
    // Earlier records are loaded and written back with the new ones, which keeps the "unavailable"
    // marks of past runs.
    Json results = read_json(results_file, Json::object());
    if (!results.is_object()) results = Json::object();
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& bvid = candidates[i];
      if (bot_running()) {
        log("[TIMELINE] 机器人正在运行，已暂停旧视频时间轴回填");
        break;
      }
      {
        std::lock_guard lock(state_mutex_);
        if (stopping_) break;
        current_ = bvid;
      }
      log("[TIMELINE] 回填 " + std::to_string(i + 1) + "/" + std::to_string(n) + ": " + bvid);
      Json result;
      // The inner try confines a failure to its video: it is recorded as an error and the loop
      // goes on.
      try {
        Json timeline = _load_timeline_for_web(bvid, false, options_.cookie_file);
        if (has_cues(timeline)) {
          const std::size_t count = timeline["segments"].size();
          result = {{"status", "available"}, {"segments", count}};
          std::lock_guard lock(state_mutex_);
          ++available_;
        } else {
          result = {{"status", "unavailable"}};
          std::lock_guard lock(state_mutex_);
          ++unavailable_;
        }
        log(result["status"] == "available"
                ? "[TIMELINE] 已缓存 " + std::to_string(result["segments"].get<std::size_t>()) + " 条精确字幕片段: " + bvid
                : "[TIMELINE] " + bvid + " 没有可定位的 CC 字幕，未生成伪时间轴");
      } catch (const std::exception& e) {
        const std::string detail = utils::redact_sensitive_text(e.what());
        // A transport's text is cut nowhere: the record gets the cause in the panel's words, the log all of it.
        const auto cause = utils::connection_failure_cause(detail);
        result = {{"status", "error"}, {"message", cause ? *cause + "，请稍后重试" : utils::cp_cut(utils::failure_words(detail), 220)}};
        log("[TIMELINE] 回填失败 " + bvid + ": " + detail);
      }
      result["updated_at"] = utils::now_iso(utils::IsoPrecision::kSeconds);
      results[bvid] = std::move(result);
      {
        std::lock_guard lock(state_mutex_);
        // A failed fetch raises only this counter: 5 completed with 3 available and 1 unavailable
        // leaves 1 error.
        ++completed_;
      }
      // Unsaved, the video is taken again by the next run.
      if (!write_json(results_file, results)) log("[TIMELINE] 回填记录未能保存: " + results_file.string());
      if (i + 1 < n) {
        // In short slices, so a panel that shuts down does not wait out the whole pause.
        for (double left = std::max(kMinPauseSeconds, options_.pause_seconds); left > 0; left -= 0.5) {
          {
            std::lock_guard lock(state_mutex_);
            // Leaves only the pause; the check at the top of the next round ends the run.
            if (stopping_) break;
          }
          utils::sleep_for(std::min(0.5, left));
        }
      }
    }
  } catch (const std::exception& e) {
    log(std::string("[TIMELINE] 回填中断: ") + utils::redact_sensitive_text(utils::failure_words(e)));
  }
  // Reached after a full run, an early break or a caught exception alike, so running_ is cleared
  // in each case.
  std::lock_guard lock(state_mutex_);
  running_ = false;
  current_.clear();
  last_finished_at_ = utils::now_iso(utils::IsoPrecision::kSeconds);
}

// Candidates are counted before locking, so the worker is not held up by file reads; `pending` may
// therefore be slightly older than the other fields. It stops at 20, which means 20 or more.
Json TimelineBackfill::snapshot() const {
  std::size_t pending = _scored_timeline_backfill_candidates(TIMELINE_BACKFILL_LIMIT).size();
  std::lock_guard lock(state_mutex_);
  return {{"running", running_},     {"queued", queued_},
          {"completed", completed_}, {"available", available_},
          {"unavailable", unavailable_}, {"current", current_},
          {"last_started_at", last_started_at_}, {"last_finished_at", last_finished_at_},
          {"pending", pending}};
}

}  // namespace mirawen::web_panel
