/*
 * Keeps requested actions in one shared JSON document and runs them one after another. An entry
 * goes from queued to running to done or failed: append adds it, claim_next marks it with the
 * claiming process, finish stores the outcome. The methods that change the list work inside the
 * document's update and call sweep first, so they decide on repaired entries; their lambdas return
 * whether there is something to write. run_due_web_actions ties these together by repeating claim,
 * handler and finish until no entry can be claimed.
 */
#include "brain/web_actions.hpp"

#include "utils/async.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/process.hpp"
#include "utils/random.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace mirawen::brain {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kQueued = "queued";
constexpr std::string_view kRunning = "running";
constexpr std::string_view kDone = "done";
constexpr std::string_view kFailed = "failed";

double epoch_now() { return std::chrono::duration<double>(utils::now().time_since_epoch()).count(); }

// A missing key and a value that is not a string both read as "", so the callers can compare
// states and ids without checking types.
std::string text(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool finished(std::string_view state) { return state == kDone || state == kFailed; }

void mark_finished(Json& entry, const WebActionOutcome& outcome) {
  // Redacted before it is stored, so the queue file holds the cleaned text and not the handler's
  // raw message.
  const std::string message = utils::redact_sensitive_text(outcome.message);
  entry["state"] = outcome.ok ? kDone : kFailed;
  entry[outcome.ok ? "message" : "error"] = message;
  entry["finished_at"] = utils::now_iso();
  // The number is what sweep measures the age by; finished_at holds the same moment as text.
  entry["finished_ts"] = epoch_now();
}

// Brings the stored list to its current form: an entry of an earlier version (no id, no state)
// is a queued one, an entry whose runner has ended without an outcome failed, and finished
// entries past their time go. True when anything changed.
bool sweep(Json& doc) {
  bool changed = false;
  if (!doc.is_array()) {
    doc = Json::array();
    changed = true;
  }
  const double now = epoch_now();
  Json kept = Json::array();
  for (Json& entry : doc) {
    if (!entry.is_object()) {
      changed = true;
      continue;
    }
    if (text(entry, "id").empty()) {
      entry["id"] = utils::random_hex(6);
      changed = true;
    }
    std::string state = text(entry, "state");
    // Any unknown state is treated as queued, so an entry without one gets its turn. Assigning
    // "queued" to an entry that already has it is not reported as a change, which spares a write.
    if (state != kRunning && !finished(state)) {
      if (state != kQueued) changed = true;
      entry["state"] = state = kQueued;
    }
    if (state == kRunning) {
      const Json pid = entry.value("runner_pid", Json(0));
      // A running entry is kept while its process lives. A missing or malformed pid counts as a
      // dead process, since otherwise the entry would stay running with nobody to finish it. The
      // action is marked failed and not queued again, so an interrupted one is not carried out
      // twice.
      if (!pid.is_number_integer() || !utils::process_runs(pid.get<long long>())) {
        mark_finished(entry, {false, "执行中断：执行它的进程已退出"});
        state = kFailed;
        changed = true;
      }
    }
    if (finished(state)) {
      const Json at = entry.value("finished_ts", Json(0));
      // Without a finished_ts the age counts from the epoch, some decades, so such an entry is
      // dropped in this pass. Entries that failed just above have a fresh timestamp and stay for
      // their full time.
      const double age = now - (at.is_number() ? at.get<double>() : 0.0);
      if (age > (state == kDone ? WEB_ACTION_DONE_SECONDS : WEB_ACTION_FAILED_SECONDS)) {
        changed = true;
        continue;
      }
    }
    kept.push_back(std::move(entry));
  }
  doc = std::move(kept);
  return changed;
}

}  // namespace

WebActionQueue::WebActionQueue(const fs::path& data_dir)
    : doc_(utils::SharedDocument::open(data_dir / WEB_ACTION_QUEUE_FILE)) {}

Json WebActionQueue::append(Json request) {
  Json entry = {{"id", utils::random_hex(6)}};
  // Copied after the new id, so an "id" in the request replaces it. `time` and `state` are set
  // afterwards and cannot be overridden by the request.
  for (auto& [key, value] : request.items()) entry[key] = std::move(value);
  entry["time"] = utils::now_iso();
  entry["state"] = kQueued;
  const bool stored = doc_->update([&](Json& doc) {
    sweep(doc);
    // Finished entries make room, oldest first; a request still waiting is never dropped.
    for (auto it = doc.begin(); doc.size() >= WEB_ACTION_QUEUE_LIMIT && it != doc.end();) {
      // erase returns the next entry, so the iterator advances in one branch alone. New entries
      // are pushed at the back, which makes the front the oldest. With one place missing, a single
      // finished entry goes and the loop stops.
      it = finished(text(*it, "state")) ? doc.erase(it) : it + 1;
    }
    if (doc.size() >= WEB_ACTION_QUEUE_LIMIT) {
      // Thrown inside the update, before the new entry is added, when waiting and running entries
      // alone fill the limit.
      throw WebActionQueueFull("动作队列已满（" + std::to_string(WEB_ACTION_QUEUE_LIMIT) + " 条待执行），请稍后再试");
    }
    doc.push_back(entry);
    return true;
  });
  // The caller must not be handed an entry that the file does not hold, so a failed write is an
  // error here.
  if (!stored) throw std::runtime_error("无法写入动作队列: " + doc_->path().string());
  return entry;
}

std::optional<Json> WebActionQueue::claim_next(const std::string& runner) {
  std::optional<Json> claimed;
  const bool stored = doc_->update([&](Json& doc) {
    // With nothing to claim, the repairs are still worth writing, so the lambda then returns the
    // sweep's own result.
    const bool swept = sweep(doc);
    for (Json& entry : doc) {
      if (text(entry, "state") != kQueued) continue;
      entry["state"] = kRunning;
      entry["runner"] = runner;
      // Lets a later sweep, also one in another process, tell whether this runner is still alive.
      entry["runner_pid"] = static_cast<long long>(::getpid());
      entry["started_at"] = utils::now_iso();
      // A copy, since the entry belongs to the document and the reference ends with the update.
      claimed = entry;
      return true;
    }
    return swept;
  });
  // A claim that did not reach the file is not this process's: the entry stays queued for whoever
  // can write the claim.
  if (!stored) return std::nullopt;
  return claimed;
}

bool WebActionQueue::finish(const std::string& id, const WebActionOutcome& outcome) {
  return doc_->update([&](Json& doc) {
    // The entry being finished survives this sweep: it is running and its recorded pid is that of
    // a live process. An id that is no longer in the list changes nothing, and the result still
    // tells just whether the write succeeded.
    sweep(doc);
    for (Json& entry : doc) {
      if (text(entry, "id") == id) mark_finished(entry, outcome);
    }
    return true;
  });
}

Json WebActionQueue::entries() {
  Json out = Json::array();
  // The view is answered from the swept list either way; a sweep that could not be written is
  // logged by the store kit and done again at the next call.
  (void)doc_->update([&](Json& doc) {
    const bool changed = sweep(doc);
    out = doc;
    return changed;
  });
  return out;
}

// A cheap check that reads without sweeping or writing. It therefore has to use the same rule as
// sweep: a state that is neither running nor finished counts as queued.
bool WebActionQueue::has_due() {
  bool due = false;
  doc_->view([&](const Json& doc) {
    if (!doc.is_array()) return;
    for (const Json& entry : doc) {
      if (!entry.is_object()) continue;
      const std::string state = text(entry, "state");
      due = due || (state != kRunning && !finished(state));
    }
  });
  return due;
}

std::size_t WebActionQueue::clear_finished() {
  std::size_t removed = 0;
  const bool stored = doc_->update([&](Json& doc) {
    const bool swept = sweep(doc);
    const std::size_t before = doc.size();
    Json kept = Json::array();
    for (Json& entry : doc) {
      if (!finished(text(entry, "state"))) kept.push_back(std::move(entry));
    }
    doc = std::move(kept);
    removed = before - doc.size();
    return swept || removed > 0;
  });
  // A failed write matters only if there was something to remove; an update with no changes also
  // leaves `stored` unset and is no error.
  if (!stored && removed > 0) throw std::runtime_error("无法写入动作队列: " + doc_->path().string());
  return removed;
}

std::string describe_web_action(const Json& entry) {
  const std::string type = text(entry, "type");
  if (type == "send_danmaku") return "发送弹幕 " + text(entry, "bvid") + ": " + text(entry, "text");
  if (type == "agent_skill") return "Agent目标: " + text(entry, "goal");
  if (type == "kb_organize") return "一键整理知识库";
  if (type == "kb_revisit") return "复习已学内容";
  return "未知动作 " + type;
}

awaitable<int> run_due_web_actions(WebActionQueue& queue, const WebActionHandlers& handlers, std::string runner,
                                   std::function<void(const std::string&)> log) {
  int ran = 0;
  // Ends when no entry is queued, and also when a claim could not be written, so an action is not
  // run without a recorded claim. Requests added while the loop runs are picked up too.
  while (std::optional<Json> entry = queue.claim_next(runner)) {
    const std::string what = describe_web_action(*entry);
    log("[ACTION] " + runner + "开始执行: " + what);
    WebActionOutcome outcome;
    const std::string type = text(*entry, "type");
    if (auto handler = handlers.find(type); handler == handlers.end()) {
      // An unknown type is finished as failed instead of being left in the queue, where it would
      // be claimed again and again.
      outcome = {false, "不支持的动作类型: " + type};
    } else {
      std::string failure;
      try {
        outcome = co_await handler->second(*entry);
      } catch (const std::exception& e) {
        failure = utils::failure_words(e);
      }
      if (!failure.empty()) outcome = {false, failure};
    }
    // Recorded before the cancellation check below, so a cancelled run still leaves its outcome in
    // the queue rather than an entry that stays running until the process ends. If the write
    // fails, the log line says so and the loop goes on.
    const bool recorded = queue.finish(text(*entry, "id"), outcome);
    ++ran;
    log("[ACTION] " + what + (outcome.ok ? " 已完成: " : " 失败: ") + utils::redact_sensitive_text(outcome.message) +
        (recorded ? "" : "（动作队列写入失败：结果未能记入队列）"));
    co_await utils::throw_if_caller_cancelled();
  }
  co_return ran;
}

}  // namespace mirawen::brain
