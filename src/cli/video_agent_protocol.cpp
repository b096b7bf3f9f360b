/*
 * Turns a model's plain-text reply into tool calls, task markers, an end flag and the text shown
 * to the user, and also builds and sends the chat messages. A reply passes through
 * parse_agent_reply, its markers through apply_task_markers, and the board through
 * _render_task_board and print_lines. The board and the conversation belong to the caller; nothing
 * about a run is kept here. The help text and the two patterns describe one syntax, so they must
 * be changed together.
 */
#include "cli/video_agent_protocol.hpp"

#include "brain/agent_brain.hpp"
#include "brain/decision.hpp"
#include "core/globals.hpp"
#include "utils/regex.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::cli {
namespace {

// A tool name is one or more word characters of any script; its argument runs to the next call,
// the end marker or the end of the reply, line breaks included.
const utils::Regex& tool_pattern() {
  // The lookahead leaves the next "[TOOL:" unread, so the next match can start there: "[TOOL:a] x
  // [TOOL:b] y[DONE]" gives a with "x " and b with "y". A task marker does not end an argument;
  // one that follows a call becomes part of its raw argument.
  static const utils::Regex re(R"(\[TOOL:(\w+)\]\s*(.*?)(?=\[TOOL:|\[DONE\]|\z))", utils::Regex::kDotAll);
  return re;
}

// A task description runs to the first "]" on the marker's line.
const utils::Regex& task_pattern() {
  static const utils::Regex re(R"(\[TASK:([✓✗])\s*(.+?)\])");
  return re;
}

}  // namespace

const std::string_view AGENT_TOOLS_HELP =
    "你拥有以下工具能力，在回复中使用 [TOOL:工具名] 参数 的格式来调用。可以同时调用多个工具：\n"
    "\n"
    "1. [TOOL:fetch_subtitles] - 获取视频的AI字幕/CC字幕文本（只取字幕，不做分析）。任何内容分析的第一步\n"
    "2. [TOOL:search_knowledge] 搜索词 - 搜索知识库，返回匹配的文件路径和摘要\n"
    "3. [TOOL:read_file] 相对路径 - 读取知识库文件内容（路径相对知识库目录），例如: "
    "[TOOL:read_file] 科技/AI工具/video_creation/[BVxxx] - 标题.md\n"
    "4. [TOOL:list_files] 可选分类路径 - 不带参数列出全部文件，带参数列出该分类下的文件，例如: [TOOL:list_files] 科技\n"
    "5. [TOOL:delete_file] 相对路径 - 删除知识库文件（用户确认后执行）\n"
    "6. [TOOL:update_file] 相对路径\n"
    "---\n"
    "完整的新Markdown内容 - 替换或新建知识库文件的全部内容（用户确认后执行；只能写 .md 或 .txt 文件）\n"
    "7. [TOOL:analyze_video] - 完整分析：封面、字幕或语音识别或视觉帧、评论、弹幕、AI决策、归档。"
    "仅在已拿到字幕且需要深度分析时使用\n"
    "8. [TOOL:quick_preview] - 只看标题、简介、评论和弹幕，用于了解热度和观众反馈，不看视频内容\n"
    "9. [TOOL:open_file] 文件路径 - 用系统默认程序打开知识库内的文档或图片（绝对路径，或相对知识库的路径），"
    "例如: [TOOL:open_file] 科技/总结.md 。用户确认后执行，仅在 update_file 成功后使用\n"
    "\n"
    "任务标记：\n"
    "- [TASK:✗ 任务描述] 添加一个待办任务（显示为 ✗）\n"
    "- [TASK:✓ 任务描述] 把任务标记为完成（显示为 ✓）\n"
    "\n"
    "使用要求：\n"
    "- 先用 [TASK:✗] 列出全部计划步骤，再调用任何 [TOOL:]\n"
    "- 每完成一步，用 [TASK:✓ 同描述] 标记完成\n"
    "- 任务看板会显示给用户看\n"
    "- 全部完成后输出 [DONE]\n"
    "\n"
    "工作流程：用户请求 → 规划任务 → 逐个执行 → 汇报结果\n"
    "- 用户提到字幕、内容、分析或总结视频时，第一步先调用 [TOOL:fetch_subtitles]\n"
    "- 只关心热度或评论反馈时，用 [TOOL:quick_preview] 即可\n"
    "- 拿到字幕后，按用户要求分析、总结或归档\n"
    "- 可以同时调用多个工具";

std::string AgentToolCall::argument() const { return std::string(utils::strip(raw_argument)); }

AgentReply parse_agent_reply(std::string_view raw) {
  // Repaired before any matching, so that the patterns, the search for the end mark and the shown
  // text all work on the same string.
  const std::string reply = utils::fix_utf8(raw);
  AgentReply out;
  for (const auto& m : tool_pattern().find_all(reply)) {
    out.calls.push_back(AgentToolCall{std::string(m.str(1)), std::string(m.str(2))});
  }
  out.done = reply.find("[DONE]") != std::string::npos;
  // Searches the whole reply, so markers that ended up inside a tool argument are still found.
  for (const auto& m : task_pattern().find_all(reply)) {
    out.tasks.push_back(AgentTaskMarker{m.str(1) == "✓", std::string(utils::strip(m.str(2)))});
  }
  std::string shown = reply;
  for (const auto& call : out.calls) {
    // Rebuilt from the raw argument, because the trimmed one would not match the reply where the
    // argument ends in white space.
    shown = utils::replace_all(shown, "[TOOL:" + call.name + "] " + call.raw_argument, "");
  }
  shown = utils::replace_all(shown, "[DONE]", "");
  // Has to come after the calls are removed. A raw argument may contain task markers, and taking
  // those out first would keep the rebuilt call text from matching.
  shown = task_pattern().replace(shown, std::string_view{});
  out.shown = std::string(utils::strip(shown));
  return out;
}

// Rows are matched by their exact text, and markers are applied in reply order. A finished row is
// never reopened: ✗ a, ✓ a, ✗ a leaves one row, done.
void apply_task_markers(const std::vector<AgentTaskMarker>& markers, TaskBoard& board) {
  for (const auto& marker : markers) {
    auto same = [&](const AgentTask& row) { return row.task == marker.task; };
    if (!marker.done) {
      // Models tend to repeat their plan on later turns; the check keeps a repeated step from
      // adding a second row.
      if (std::none_of(board.begin(), board.end(), same)) board.push_back(AgentTask{marker.task, false});
      continue;
    }
    auto open = std::find_if(board.begin(), board.end(), [&](const AgentTask& row) { return same(row) && !row.done; });
    if (open != board.end()) {
      open->done = true;
    } else if (std::none_of(board.begin(), board.end(), same)) {
      // A step reported as done without having been announced still gets a row, so the user sees
      // it.
      board.push_back(AgentTask{marker.task, true});
    }
  }
}

void _parse_tasks(std::string_view reply, TaskBoard& board) { apply_task_markers(parse_agent_reply(reply).tasks, board); }

std::vector<ConsoleLine> _render_task_board(const TaskBoard& board) {
  std::vector<ConsoleLine> lines;
  if (board.empty()) return lines;
  lines.push_back({""});
  lines.push_back({"📋 任务看板:", Colour::kCyan});
  for (const auto& row : board) {
    if (row.done) {
      lines.push_back({"  ✓ " + row.task + " (完成)", Colour::kGreen});
    } else {
      lines.push_back({"  ✗ " + row.task + " (进行中)", Colour::kYellow});
    }
  }
  return lines;
}

void print_lines(const std::vector<ConsoleLine>& lines) {
  for (const auto& line : lines) print(line.text, line.colour);
}

std::string agent_video_block(std::string_view title, std::string_view uploader, std::string_view bvid,
                              std::string_view link) {
  return "当前视频信息:\n- 标题: " + std::string(title) + "\n- UP主: " + std::string(uploader) + "\n- BV号: " +
         std::string(bvid) + "\n- 链接: " + std::string(link) + "\n";
}

awaitable<std::string> agent_model_reply(brain::AgentBrain& brain, Json messages, int timeout_seconds) {
  // The messages are taken by value and moved into the request, so a caller that passes its
  // conversation keeps its own copy for the next turn. Exceptions from the call go through to the
  // caller.
  const Json completion = co_await brain._call_ai_with_retry(
      Json{{"model", core::frozen_settings().get_text(core::Setting::MODEL_BRAIN)},
           {"messages", std::move(messages)},
           {"request_timeout", timeout_seconds}});
  co_return brain::response_text(completion);
}

Json chat_message(std::string_view role, std::string_view content) {
  // A braced list of pairs that each start with a string becomes a JSON object, not an array.
  return Json{{"role", std::string(role)}, {"content", std::string(content)}};
}

std::string preview_with_ellipsis(std::string_view text, std::size_t n) {
  // The dots come on top of the limit: with n = 3, "abcd" becomes "abc..." while "abc" stays as it
  // is.
  if (utils::cp_len(text) <= n) return std::string(text);
  return utils::cp_cut(text, n) + "...";
}

}  // namespace mirawen::cli
