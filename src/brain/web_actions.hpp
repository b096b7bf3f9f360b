#pragma once
// The panel's queue of requested actions, `web_action_queue.json` in Data: a bullet comment, an
// agent goal, organising the knowledge base and revisiting it. The panel appends entries; the
// running agent takes the due ones between videos, and while no agent runs the panel runs them
// itself. An entry is claimed under the store kit's file lock, so no two processes run the same
// entry. Each entry carries its state: "queued", "running", "done" (with the outcome's message,
// removed a little later) or "failed" (with the reason as `error`, kept a day).

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "utils/outcome.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mirawen::utils {
class SharedDocument;
}

namespace mirawen::brain {

inline constexpr std::string_view WEB_ACTION_QUEUE_FILE = "web_action_queue.json";
// Entries held at most; finished ones make room first, unfinished ones are never dropped.
inline constexpr std::size_t WEB_ACTION_QUEUE_LIMIT = 200;
// How long a finished entry stays for the panel's view.
inline constexpr double WEB_ACTION_DONE_SECONDS = 120;
inline constexpr double WEB_ACTION_FAILED_SECONDS = 24 * 3600;

using WebActionOutcome = utils::Outcome;

// The queue holds WEB_ACTION_QUEUE_LIMIT unfinished entries: a request waits its turn, no fault of it.
struct WebActionQueueFull : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Carries out one entry of its type. Exceptions count as a failure with their text.
using WebActionHandler = std::function<awaitable<WebActionOutcome>(const Json& entry)>;
// By entry type: "send_danmaku", "agent_skill", "kb_organize", "kb_revisit".
using WebActionHandlers = std::map<std::string, WebActionHandler, std::less<>>;

class WebActionQueue {
 public:
  explicit WebActionQueue(const std::filesystem::path& data_dir);

  // Appends `request` (an object with its `type` and members) as a queued entry with a new `id`
  // and the current `time`; returns the entry. Throws WebActionQueueFull when the queue holds
  // WEB_ACTION_QUEUE_LIMIT unfinished entries, std::runtime_error when it cannot be written.
  Json append(Json request);
  // The oldest queued entry, now "running" under `runner` (a name the view shows) and this
  // process's id; nothing when none is due or the claim could not be stored.
  std::optional<Json> claim_next(const std::string& runner);
  // Stores the outcome of a claimed entry: "done" with its message, or "failed" with it as `error`.
  // False when the queue could not be written: the entry then stays as stored, running, until the
  // process that ran it has ended.
  [[nodiscard]] bool finish(const std::string& id, const WebActionOutcome& outcome);
  // Every entry, oldest first, as the view shows it: an entry whose runner has ended is failed,
  // finished entries past their time are gone.
  Json entries();
  // Whether an entry waits to be run.
  bool has_due();
  // Removes the finished entries ("done" and "failed"); how many went. Throws std::runtime_error
  // when the queue cannot be written.
  std::size_t clear_finished();

 private:
  std::shared_ptr<utils::SharedDocument> doc_;
};

// What an entry asks for, for log lines: "发送弹幕 BV…: text", "Agent目标: goal", ...
std::string describe_web_action(const Json& entry);

// Claims and runs the due entries one at a time until none is left, logging each start and
// outcome through `log`; how many ran. An entry of a type without a handler fails. A cancellation
// fails the entry it interrupts, then passes on.
awaitable<int> run_due_web_actions(WebActionQueue& queue, const WebActionHandlers& handlers, std::string runner,
                                   std::function<void(const std::string&)> log);

}  // namespace mirawen::brain
