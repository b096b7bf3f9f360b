/*
 * Builds the table that maps an action's type to the coroutine that carries it out, each answering
 * with a success flag and a message for the user. A handler reads its arguments from the queued
 * entry, does its work through the module concerned and condenses that module's result into one
 * WebActionOutcome. The agent pointer given to web_action_handlers decides two things: whether a
 * goal borrows a running agent or builds its own, and whether the work that needs the agent's lock
 * is wrapped to take it.
 */
#include "cli/web_actions.hpp"

#include "brain/agent_brain.hpp"
#include "brain/agent_skill_runner.hpp"
#include "brain/kb_scan.hpp"
#include "cli/console_entry.hpp"
#include "cli/menu_revisit.hpp"
#include "cli/menu_up_danmaku.hpp"
#include "knowledge/kb_organizer.hpp"
#include "services/_services_ai.hpp"
#include "utils/async.hpp"
#include "utils/lock.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <sstream>
#include <vector>

namespace mirawen::cli {
namespace {

using brain::WebActionOutcome;

// A missing key and a value that is not a string both read as empty, so a malformed entry does not
// throw here.
std::string text(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The entry is taken by value: the coroutine's frame then owns it across suspensions, whatever
// happens to the caller's copy.
awaitable<WebActionOutcome> send_danmaku(Json entry) {
  const ManualDanmakuResult sent = co_await _manual_send_danmaku(text(entry, "bvid"), text(entry, "text"));
  co_return WebActionOutcome{sent.code == 0, sent.msg};
}

// Uses the running agent when there is one, otherwise logs in on its own, which `own` keeps alive
// until the goal has finished. One successful step is enough for success: 1 of 3 reports 1/3,
// while 0 of 3 fails with the collected errors.
awaitable<WebActionOutcome> run_goal(brain::AgentBrain* running, Json entry) {
  std::unique_ptr<brain::AgentBrain> own;
  brain::AgentBrain* agent = running;
  if (!agent) {
    own = std::make_unique<brain::AgentBrain>();
    own->qr_login_allowed = !_unattended_without_terminal();
    if (!co_await own->initialize_login()) co_return WebActionOutcome{false, "B站登录失败，无法运行Agent目标"};
    agent = own.get();
  }
  const Json result = co_await brain::make_agent_skill_runner(*agent)->run_goal(text(entry, "goal"));
  const Json results = result.value("results", Json::array());
  std::size_t steps = 0, ok = 0;
  std::vector<std::string> errors;
  // Results that are not an array are treated as no steps, which ends in the failure for an empty
  // plan below.
  for (const Json& step : results.is_array() ? results : Json::array()) {
    ++steps;
    // A step of the wrong shape becomes an empty object, so it still counts as a step and as one
    // that failed.
    const Json outcome = step.is_object() ? step.value("result", Json::object()) : Json::object();
    // Only the JSON boolean true counts as success; a number 1 or the text "true" does not.
    if (outcome.is_object() && outcome.value("ok", Json(false)) == Json(true)) {
      ++ok;
    } else if (outcome.is_object()) {
      errors.push_back(text(outcome, "error"));
    }
  }
  if (steps == 0) co_return WebActionOutcome{false, "没有可执行的计划步骤"};
  if (ok == 0) co_return WebActionOutcome{false, "全部步骤失败: " + utils::join(errors, "; ")};
  co_return WebActionOutcome{true, "完成 " + std::to_string(ok) + "/" + std::to_string(steps) + " 个步骤"};
}

awaitable<WebActionOutcome> organize() {
  // Sorting the notes is the model's work: without a model every note would only be skipped.
  if (!web_actions_model_configured()) {
    co_return WebActionOutcome{false, "未配置 AI 模型（API Key 或模型名称），无法整理知识库"};
  }
  // The report is the console's; the counts are the outcome.
  std::ostringstream report;
  const knowledge::OrganizeSummary done = co_await knowledge::organize_whole_knowledge_base(report);
  std::string counts = "归类移动 " + std::to_string(done.moved) + " 个，清理重复 " + std::to_string(done.deleted) +
                       " 个，跳过 " + std::to_string(done.skipped) + " 个";
  // A single failure makes the whole outcome a failure, but the counts are still appended because
  // other files may have been moved or deleted.
  if (done.failed > 0) {
    co_return WebActionOutcome{false, std::to_string(done.failed) + " 处失败（" + done.last_failure + "）；" + counts};
  }
  // Skips alone are a failure, but having nothing to do is not: 0 moved, 0 deleted and 5 skipped
  // fails, while 0, 0 and 0 succeeds, as does 1 moved with 4 skipped.
  if (done.moved == 0 && done.deleted == 0 && done.skipped > 0) {
    co_return WebActionOutcome{false, "没有文件被整理（" + counts + "），AI 分类未成功"};
  }
  co_return WebActionOutcome{true, std::move(counts)};
}

awaitable<WebActionOutcome> revisit() {
  const auto notes = co_await utils::run_blocking([] { return brain::_scan_knowledge_base_md_files(); });
  // These point into `notes`, which must stay alive and unchanged until the revisit is over;
  // `chosen` refers to the same elements.
  std::vector<const brain::ScannedNote*> archived;
  for (const auto& note : notes) {
    if (!note.bvid.empty()) archived.push_back(&note);
  }
  // Must come before the random choice, which needs at least one note to pick from.
  if (archived.empty()) co_return WebActionOutcome{false, "知识库中没有找到学习归档文件"};
  const brain::ScannedNote& chosen = *archived[utils::random_index(archived.size())];
  const RevisitOutcome done = co_await revisit_knowledge_video(chosen.bvid, chosen.title, chosen.uploader,
                                                               chosen.category_path, chosen.path, "full");
  // `detail` has two meanings: the reason when the video was not reached, and the title shown to
  // the user when it was. An archive that was not updated is still a success, but the message says
  // so.
  if (!done.reached) co_return WebActionOutcome{false, done.detail};
  co_return WebActionOutcome{true, "已重温《" + done.detail + "》" + (done.filed ? "，归档已更新" : "，归档未更新")};
}

// Work that acts as the agent, run where no agent runs (the panel): it holds the agent's lock for
// its run, so it never runs beside an agent, the monitor, standby or a restore.
brain::WebActionHandler as_agent(brain::WebActionHandler work) {
  // This lambda is itself a coroutine that uses the captured `work` and the entry by reference, so
  // the handler and the entry must both outlive the run.
  return [work = std::move(work)](const Json& entry) -> awaitable<WebActionOutcome> {
    const utils::ScopedBotLock lock(utils::LockHolder::kAgentWork);
    if (!lock.held()) co_return WebActionOutcome{false, lock.refusal("执行该任务")};
    // Awaited here rather than handed back, so the lock is released only after the work has
    // finished.
    co_return co_await work(entry);
  };
}

}  // namespace

bool web_actions_model_configured() {
  const Json model = services::_live_config();
  return !model.value("api_key", "").empty() && !model.value("model_brain", "").empty();
}

brain::WebActionHandlers web_action_handlers(brain::AgentBrain* agent) {
  brain::WebActionHandlers handlers;
  handlers["send_danmaku"] = send_danmaku;
  // A plain function rather than a coroutine: it passes the pointer and a copy of the entry into
  // run_goal's frame and keeps nothing itself. The agent must outlive the handlers.
  handlers["agent_skill"] = [agent](const Json& entry) { return run_goal(agent, entry); };
  handlers["kb_organize"] = [](const Json&) { return organize(); };
  handlers["kb_revisit"] = [](const Json&) { return revisit(); };
  // A running agent holds its lock already.
  if (!agent) {
    // send_danmaku is left unwrapped, so it runs without the lock. as_agent receives a copy of the
    // old handler, which makes it possible to replace the table's entry with its own wrapped form.
    for (const char* type : {"agent_skill", "kb_organize", "kb_revisit"}) handlers[type] = as_agent(handlers[type]);
  }
  return handlers;
}

}  // namespace mirawen::cli
