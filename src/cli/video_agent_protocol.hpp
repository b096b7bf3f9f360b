#pragma once
// The plain-text tool protocol of the two console video agents: the model writes tool lines
// "[TOOL:name] argument", task markers "[TASK:✗ text]" / "[TASK:✓ text]" and the end marker
// "[DONE]" into its reply; the console runs the tools and keeps a task board for the user.
// Also the pieces both agents share: the tool help of their system message, the model call and
// the framed boxes they print.

#include "cli/console_io.hpp"
#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace mirawen::brain {
class AgentBrain;
}

namespace mirawen::cli {

// The tool help placed into both agents' system message.
extern const std::string_view AGENT_TOOLS_HELP;

struct AgentToolCall {
  std::string name;
  // Everything after the call's "]" and the white space that follows it, up to the next
  // "[TOOL:", "[DONE]" or the end of the reply; untrimmed.
  std::string raw_argument;
  // The argument as the tools use it: trimmed.
  std::string argument() const;
};

struct AgentTaskMarker {
  bool done = false;
  std::string task;  // trimmed
};

// One model reply as the agents read it.
struct AgentReply {
  std::vector<AgentToolCall> calls;  // in the order they appear
  bool done = false;                 // "[DONE]" anywhere
  std::vector<AgentTaskMarker> tasks;
  // What the user sees: each call removed only where exactly one blank follows its "]", then
  // "[DONE]" and the task markers removed, trimmed. Empty: nothing is shown.
  std::string shown;
};

// Never throws: bytes that are not UTF-8 are read as U+FFFD.
AgentReply parse_agent_reply(std::string_view reply);

struct AgentTask {
  std::string task;
  bool done = false;
};
// The rows in the order their tasks first appeared.
using TaskBoard = std::vector<AgentTask>;

// Applies the reply's task markers to the board.
void _parse_tasks(std::string_view reply, TaskBoard& board);
void apply_task_markers(const std::vector<AgentTaskMarker>& markers, TaskBoard& board);

struct ConsoleLine {
  std::string text;
  Colour colour = Colour::kPlain;
};
// Nothing for an empty board; else an empty line, the heading and one line per row, each row in
// the colour of its state.
std::vector<ConsoleLine> _render_task_board(const TaskBoard& board);
void print_lines(const std::vector<ConsoleLine>& lines);

// The "当前视频信息" block of both system messages, with its trailing line break.
std::string agent_video_block(std::string_view title, std::string_view uploader, std::string_view bvid,
                              std::string_view link);

// The reply text of one brain-model call over `messages` with the agents' time-out; throws on a
// failed call.
awaitable<std::string> agent_model_reply(brain::AgentBrain& brain, Json messages, int timeout_seconds);

// A chat message.
Json chat_message(std::string_view role, std::string_view content);

// The first `n` characters, and "..." when the text was longer.
std::string preview_with_ellipsis(std::string_view text, std::size_t n);

}  // namespace mirawen::cli
