/*
 * Carries out a goal as a short plan of search, watch and summarize steps and keeps a log of the
 * runs. run_goal takes the plan from _make_plan and performs the steps in order; the search step
 * fills search_results, which _watch_videos then reads, so the order matters. Ordinary failures
 * become entries in the results, while a cancellation is thrown on and ends the run before it is
 * logged. A finished run goes both to goal_log in memory and to the log file.
 * make_agent_skill_runner builds the runner, through an installed factory if there is one.
 */
#include "brain/agent_skill_runner.hpp"

#include "brain/agent_brain.hpp"
#include "core/config.hpp"
#include "core/globals.hpp"
#include "core/user_data.hpp"
#include "utils/async.hpp"
#include "utils/cancellation.hpp"
#include "utils/clock.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/regex.hpp"
#include "utils/storage.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"
#include "vidkit/search.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

namespace mirawen::brain {
namespace {

namespace fs = std::filesystem;
using S = core::Setting;

constexpr const char* kDeepLearningIntent = "Agent 深入学习：检索完整证据并决定是否归档。";

std::mutex g_factory_mutex;
AgentSkillRunnerFactory g_factory;

// The `agent` section of the in-memory configuration, read now (an empty object when absent).
Json agent_settings() {
  const Json& cfg = core::config();
  std::shared_lock lock(core::config_mutex());
  auto sec = cfg.find("agent");
  // Returns a copy made under the shared lock, so callers can keep using it across a co_await
  // while the configuration changes.
  return sec != cfg.end() && sec->is_object() ? *sec : Json::object();
}

// A value as a whole number the way a loose setting means one: integers, finite reals cut toward
// zero, booleans as 0 and 1, and texts that hold a whole number; nullopt for anything else.
std::optional<std::int64_t> whole_number(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound sits just below the largest 64-bit integer, about 9.22e18, because casting a real
    // outside the range is undefined.
    if (std::isfinite(d) && std::fabs(d) < 9e18) return static_cast<std::int64_t>(d);
    return std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  std::string text(utils::strip(v.get_ref<const std::string&>()));
  if (text.starts_with('+')) text.erase(0, 1);
  if (text.empty()) return std::nullopt;
  std::size_t used = 0;
  try {
    const std::int64_t n = std::stoll(text, &used);
    // The whole text must be consumed: "12" gives 12, while "12abc" and "3.5" stop early and give
    // nullopt.
    if (used == text.size()) return n;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// A member of `section` as a whole number, or `fallback` when it is missing or is none.
std::int64_t setting_number(const Json& section, const char* key, std::int64_t fallback) {
  auto it = section.find(key);
  if (it == section.end()) return fallback;
  return whole_number(*it).value_or(fallback);
}

// Text passes unchanged, null becomes empty and any other value is written as JSON. The replace
// handler substitutes invalid UTF-8, which would otherwise make dump throw.
std::string skill_text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reduces search hits to rows of title and bvid, at most `count` of them; a result that is not a
// list gives no rows. Tags are cut from the title, so "<em>cat</em> video" becomes "cat video". A
// hit that is not an object still yields a row, with both texts empty, which _watch_videos later
// skips.
Json plain_rows(const Json& result, int count) {
  static const utils::Regex markup("<.*?>", utils::Regex::kDotAll);
  Json rows = Json::array();
  if (!result.is_array()) return rows;
  for (const Json& hit : result) {
    if (static_cast<int>(rows.size()) >= count) break;
    const Json none;
    const Json& title = hit.is_object() ? hit.value("title", none) : none;
    const Json& bvid = hit.is_object() ? hit.value("bvid", none) : none;
    rows.push_back({{"title", markup.replace(skill_text_of(title), "")}, {"bvid", bvid.is_null() ? Json("") : bvid}});
  }
  return rows;
}

}  // namespace

// An explicit credential or uid wins over the agent's record, and a uid of 0 counts as not given.
// Without a brain the runner can still search with its own credential, but _watch_videos returns
// an error.
AgentSkillRunner::AgentSkillRunner(AgentBrain* brain_in, std::optional<vidkit::Credential> credential_in,
                                   std::int64_t uid_in)
    : brain(brain_in), credential(std::move(credential_in)), uid(uid_in) {
  // The agent may still be under construction: only its record is read here.
  if (brain) {
    const AgentRecord& record = *brain;
    if (!credential) credential = record.credential;
    if (uid == 0) uid = record.bili.uid.value_or(0);
  }
  goal_log = std::make_unique<Json>(_load_goal_log());
  search_results = std::make_unique<Json>(Json::array());
  // _watch_videos calls the analysis through this member, which narrows it to the two arguments
  // that vary there.
  analyze_video = [](std::string input, std::string intent) {
    return analyze_bilibili_video_input(std::move(input), "", std::move(intent));
  };
}

AgentSkillRunner::~AgentSkillRunner() = default;

Json AgentSkillRunner::_load_goal_log() {
  const fs::path& file = core::AGENT_SKILL_LOG_FILE();
  std::error_code ec;
  // Checked before the read, because reading can move a bad file aside. It separates a file that
  // was never there, which gives an empty list silently, from one that could not be used, which is
  // warned about.
  const bool existed = fs::exists(file, ec);
  // The shared document moves a file that does not parse aside, so no save can replace it.
  Json doc = utils::SharedDocument::open(file)->read();
  if (doc.is_array()) return doc;
  if (existed) {
    // A failed move is logged; what stops it (a read-only or busy file or folder) also stops the
    // save's rename into this folder, so the file is not written over.
    if (!doc.is_null()) (void)utils::quarantine_corrupt_file(file, "不是列表");
    core::log("[WARN] Agent技能日志加载失败: 文件无法解析，已移到一旁", "WARN");
  }
  return Json::array();
}

void AgentSkillRunner::_save_goal_log(const Json& run) {
  // Re-read under the store's lock and append, so runs that another runner saved meanwhile stay.
  bool saved = false;
  // The words for an update that returns false without throwing; an exception replaces them with
  // its own.
  std::string error = "写入失败";
  try {
    saved = utils::SharedDocument::open(core::AGENT_SKILL_LOG_FILE())->update([&run](Json& doc) {
      // A document that is not a list is replaced by an empty one, so that push_back appends a
      // run.
      if (!doc.is_array()) doc = Json::array();
      doc.push_back(run);
      return true;
    });
  } catch (const std::exception& e) {
    // A failed save ends as a warning, so run_goal still returns its results and the run stays in
    // goal_log.
    error = utils::failure_words(e);
  }
  if (!saved) core::log("保存Agent技能日志失败: " + error, "WARN");
}

// Builds the same three steps for any goal and then cuts the list to the configured length. The
// limits come from the live `agent` section, with the frozen settings standing in for a missing or
// unusable value.
awaitable<Json> AgentSkillRunner::_make_plan(std::string goal) {
  const Json section = agent_settings();
  const auto& frozen = core::frozen_settings();
  const std::int64_t steps = setting_number(section, "max_steps_per_plan", frozen.get_int(S::AGENT_MAX_STEPS_PER_PLAN));
  const std::int64_t results =
      setting_number(section, "max_search_results", frozen.get_int(S::AGENT_MAX_SEARCH_RESULTS));
  const std::int64_t videos =
      setting_number(section, "max_videos_per_plan", frozen.get_int(S::AGENT_MAX_VIDEOS_PER_PLAN));
  Json plan = Json::array({
      {{"action", "search"}, {"query", goal}, {"result_count", results}},
      {{"action", "watch"}, {"max_videos", videos}},
      {{"action", "summarize"}},
  });
  // A negative number of steps keeps none.
  const auto keep = static_cast<std::size_t>(std::clamp<std::int64_t>(steps, 0, 3));
  plan.erase(plan.begin() + static_cast<std::ptrdiff_t>(keep), plan.end());
  co_return plan;
}

// Clears search_results before the steps, so a watch step cannot pick up rows of an earlier goal.
// The returned status is "completed" even when steps failed; a caller must look at the `ok` of
// each result.
awaitable<Json> AgentSkillRunner::run_goal(std::string goal) {
  const Json plan = co_await _make_plan(goal);
  if (plan.empty()) co_return Json{{"goal", goal}, {"results", Json::array()}, {"status", "no_plan"}};
  core::log("📋 Agent计划: " + utils::cp_cut(plan.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 200),
            "CONFIG");
  *search_results = Json::array();

  const auto& frozen = core::frozen_settings();
  Json results = Json::array();
  // A failed step does not stop the loop. After a failed search the list is still empty, so the
  // watch step succeeds with no videos.
  for (const Json& step : plan) {
    const std::string action = skill_text_of(step.value("action", Json()));
    Json info;
    Json result;
    if (action == "search") {
      const std::string query = step.contains("query") ? skill_text_of(step["query"]) : goal;
      const std::int64_t count = step.contains("result_count")
                                     ? whole_number(step["result_count"]).value_or(0)
                                     : frozen.get_int(S::AGENT_MAX_SEARCH_RESULTS);
      info = {{"skill", "search_bilibili_videos"}, {"query", query}, {"count", count}};
      // The count is clamped before it is narrowed to int; a count that is no whole number was
      // already turned into 0, which gives no rows.
      Json found = co_await _search_videos(query, static_cast<int>(std::clamp<std::int64_t>(count, 0, 1000)));
      if (found.is_array()) {
        *search_results = found;
        result = {{"ok", true}, {"videos", found}, {"count", found.size()}};
      } else {
        std::string error = skill_text_of(found.value("error", Json()));
        result = {{"ok", false}, {"error", error.empty() ? std::string("搜索失败") : error}, {"videos", Json::array()}};
      }
    } else if (action == "watch") {
      // The value is handed on unconverted, since _watch_videos decides what to do with one that
      // is not a whole number.
      const Json requested =
          step.contains("max_videos") ? step["max_videos"] : Json(frozen.get_int(S::AGENT_MAX_VIDEOS_PER_PLAN));
      info = {{"skill", "watch_bilibili_videos"}, {"max_videos", requested}};
      Json watched = co_await _watch_videos(requested);
      // Switched-off deep learning carries no "error" member, so it is recorded as a success with
      // an empty list.
      if (watched.contains("error")) {
        result = {{"ok", false}, {"error", watched["error"]}, {"watched", watched.value("videos", Json::array())}};
      } else {
        const Json videos = watched.value("videos", Json::array());
        result = {{"ok", true}, {"watched", videos}, {"count", videos.size()}};
      }
    } else if (action == "summarize") {
      info = {{"skill", "write_memory"}};
      result = {{"ok", true}, {"summary", _summarize().at("summary")}};
    } else {
      // An action this loop does not know is recorded as a failed step instead of throwing.
      info = {{"skill", action}};
      result = {{"ok", false}, {"error", "未知动作: " + action}};
    }
    results.push_back({{"step", std::move(info)}, {"result", std::move(result)}});
  }

  Json run = {{"goal", goal}, {"plan", plan}, {"results", results}};
  run["created_at"] = utils::now_iso();
  run["time"] = utils::now_iso();
  goal_log->push_back(run);
  _save_goal_log(run);
  co_return Json{{"goal", goal}, {"results", results}, {"status", "completed"}};
}

// Returns a list of rows on success and an object with `error` on failure; run_goal tells them
// apart by type.
awaitable<Json> AgentSkillRunner::_search_videos(std::string query, int count) {
  std::optional<vidkit::Credential> account = credential;
  // The record is asked again at each call, so a login made after the runner was built is picked
  // up.
  if (!account && brain) account = static_cast<const AgentRecord&>(*brain).credential;
  if (!account) co_return Json{{"error", "No credential"}};
  // Declared outside the try because co_await is not allowed inside a catch handler: the text is
  // carried out and the cancellation check follows.
  std::string error;
  try {
    vidkit::search::TypedSearch options;
    options.search_type = vidkit::search::SearchObjectType::VIDEO;
    options.credential = *account;
    const Json data = co_await vidkit::search::search_by_type(std::move(query), options);
    co_return plain_rows(data.is_object() ? data.value("result", Json()) : Json(), std::max(count, 0));
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  // If the caller was cancelled, this throws, so the stop is not reported as an ordinary search
  // error.
  co_await utils::throw_if_caller_cancelled();
  co_return Json{{"error", error}};
}

// Analyses the first rows of search_results one after another and returns a record for each,
// whatever its outcome.
awaitable<Json> AgentSkillRunner::_watch_videos(Json requested) {
  if (!brain) co_return Json{{"error", "No brain"}};
  const Json section = agent_settings();
  // Only a present and false setting switches this off; a missing one leaves it on.
  if (section.contains("deep_learning_enabled") && !utils::truthy(section["deep_learning_enabled"])) {
    utils::log("[AGENT] 深入学习已在配置中关闭，本次只保留搜索结果", "INFO");
    co_return Json{{"watched", 0}, {"videos", Json::array()}, {"skipped", "deep_learning_disabled"}};
  }
  const std::int64_t configured = whole_number(section.value("deep_learning_max_videos", Json(2))).value_or(2);
  const std::int64_t wanted = whole_number(requested).value_or(configured);
  // The smallest of 5, the configured and the requested number, but at least 1: configured 2 and
  // requested 3 give 2, and a requested 0 gives 1.
  const std::int64_t limit = std::max<std::int64_t>(1, std::min({std::int64_t{5}, configured, wanted}));
  // A limit for each video, not for the whole step; a setting of 10 is raised to 30.
  const std::int64_t seconds =
      std::clamp<std::int64_t>(whole_number(section.value("deep_learning_timeout_seconds", Json(180))).value_or(180),
                               30, 1800);

  Json records = Json::array();
  const std::size_t rows = std::min<std::size_t>(static_cast<std::size_t>(limit), search_results->size());
  for (std::size_t i = 0; i < rows; ++i) {
    // A copy, because search_results may change while this coroutine is suspended.
    const Json row = (*search_results)[i];
    const std::string bvid = skill_text_of(row.value("bvid", Json()));
    // A row without an id uses up its place; no later row is taken instead.
    if (bvid.empty()) continue;
    const std::string title = skill_text_of(row.value("title", Json()));
    utils::log("[AGENT] 开始深入学习 " + bvid + " | " + utils::cp_cut(title, 48), "LEARN");
    Json record = {{"bvid", bvid}, {"title", title}};
    try {
      std::optional<AnalysisOutcome> outcome = co_await utils::with_timeout(
          analyze_video(bvid, kDeepLearningIntent), utils::time_limit(static_cast<double>(seconds)));
      // No outcome means the time limit ran out, which is recorded as its own status, and the loop
      // goes on.
      if (!outcome) {
        const std::string message = "单视频深入学习超时（" + std::to_string(seconds) + "秒）";
        record.update({{"status", "timeout"}, {"archived", false}, {"message", message}});
        // The dive's own time limit ended it: a stop asked for, not a failure.
        utils::log("[AGENT] " + bvid + " " + message, "INFO");
      } else {
        // Whether the note was filed is read from a mark in the message text, so kArchivedMark
        // must match what the analysis writes. A failed outcome has status "failed" even if the
        // mark is present.
        const bool archived = outcome->message.find(kArchivedMark) != std::string::npos;
        const char* status = !outcome->ok ? "failed" : archived ? "archived" : "analyzed";
        record.update({{"status", status}, {"archived", archived}, {"message", outcome->message}});
        if (outcome->ok) {
          utils::log("[AGENT] 深入学习完成 " + bvid + ": " + outcome->message, "SUCCESS");
        } else {
          utils::log("[AGENT] 深入学习失败 " + bvid + ": " + outcome->message, "WARN");
        }
      }
    } catch (const std::exception& e) {
      // Cancellation must leave the loop; any other exception marks this video as failed and the
      // next one is tried.
      if (utils::is_cancellation(e)) throw;
      const std::string message = std::string("深入学习异常: ") + utils::failure_words(e);
      record.update({{"status", "failed"}, {"archived", false}, {"message", message}});
      utils::log("[AGENT] " + bvid + " " + message, "WARN");
    }
    co_await utils::throw_if_caller_cancelled();
    records.push_back(std::move(record));
    // A random pause between videos, drawn from the agent's dice so that a seeded agent repeats
    // it. It also follows the last video.
    co_await utils::async_sleep(brain->dice.uniform(0.5, 1.2));
  }
  // `watched` counts the records, including failed and timed-out videos.
  co_return Json{{"watched", records.size()}, {"videos", records}};
}

// A fixed text that does not depend on the steps; run_goal reads `summary` with at(), which throws
// if the member is missing.
Json AgentSkillRunner::_summarize() const { return Json{{"status", "completed"}, {"summary", "Agent任务执行完成"}}; }

// Returns the newest `limit` runs, oldest first: of five runs a limit of 2 gives the fourth and
// fifth, and a negative limit gives none. The file is read again only while the list in memory is
// empty, so runs saved by another runner since this one loaded may be absent.
Json AgentSkillRunner::list_runs(int limit) {
  Json runs = goal_log->empty() ? _load_goal_log() : *goal_log;
  const std::size_t keep = static_cast<std::size_t>(std::max(limit, 0));
  if (runs.size() > keep) runs.erase(runs.begin(), runs.end() - static_cast<std::ptrdiff_t>(keep));
  return runs;
}

// An empty factory brings back the default runner for later calls; runners already made are not
// affected.
void set_agent_skill_runner_factory(AgentSkillRunnerFactory factory) {
  std::lock_guard lock(g_factory_mutex);
  g_factory = std::move(factory);
}

std::shared_ptr<AgentSkillRunner> make_agent_skill_runner(AgentBrain& agent) {
  AgentSkillRunnerFactory factory;
  {
    std::lock_guard lock(g_factory_mutex);
    // Copied so that the factory runs without the lock; one that called
    // set_agent_skill_runner_factory would otherwise block on the mutex.
    factory = g_factory;
  }
  if (factory) {
    // A factory may return null to decline, and the default runner is built instead.
    if (auto runner = factory(agent)) return runner;
  }
  return std::make_shared<AgentSkillRunner>(&agent);
}

}  // namespace mirawen::brain
