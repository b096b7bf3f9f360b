// The multi-turn video agent: up to 20 user turns, each followed by up to 10 model sub-turns that
// run the tools the model asks for.

#include "cli/video_agent.hpp"

#include "brain/agent_brain.hpp"
#include "cli/menu_kit.hpp"
#include "core/globals.hpp"
#include "utils/async.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::cli {
namespace {

// Holds a console conversation between the user, the model and the tools. The outer loop reads a
// line and either serves a slash command itself or appends the line to the conversation and hands
// over to model_turns. That loop asks the model, runs the tools its reply names through
// run_agent_tool and dispatch, and feeds each result back as a system message until the model
// stops calling tools or declares itself done. Two things are shared on the way: the AgentRun with
// its cache, permissions and task board, and the JSON conversation, to which entries are only ever
// appended.
constexpr int kMaxTurns = 20;
// Counted afresh for each user message, so these loops ask for at most 20 × 10 = 200 replies in a
// run, besides what the tools and the AI review ask for themselves.
constexpr int kMaxSubTurns = 10;

// The escaped backslash shows the model the two characters \n as part of the format, not a real
// line break.
const std::string_view kUpdateFormatError = "update_file格式错误: 需要 相对路径\\n新内容";

// Becomes the first entry of the conversation and is built once per run. Its rules only instruct
// the model; the questions to the user are enforced in code. Tool names quoted here must stay the
// ones dispatch compares with.
std::string system_message(const AgentRun& run) {
  return "你是mirawen_bot的Agent助手，负责帮用户分析B站视频并管理知识库。\n\n" +
         agent_video_block(run.title, run.uploader, run.bvid, run.link) + "\n" + std::string(AGENT_TOOLS_HELP) +
         "\n\n"
         "重要规则:\n"
         "1. 用中文回答，简洁专业\n"
         "2. 先理解用户意图，必要时反问以明确目标\n"
         "3. 善用知识库搜索和读取，与已有知识对比\n"
         "4. 修改或删除文件前先说明理由，并等待用户确认\n"
         "5. 可以同时调用多个工具，特别是 fetch_subtitles 和 search_knowledge\n"
         "6. 任务完成或用户满意时输出 [DONE]\n"
         "\n"
         "工作流程（与\"直接分析模式\"一致）：\n"
         "1. 用户要求分析或总结视频时，第一步调用 [TOOL:fetch_subtitles]\n"
         "2. 拿到字幕后，用 [TOOL:analyze_video] 做完整评分分析（含评论、弹幕、AI决策和归档）\n"
         "3. 之后按用户要求总结、写文件或打开文件\n"
         "4. 每一步之后用户都可以改变方向\n"
         "5. 不要用 quick_preview 代替 fetch_subtitles，它不看视频内容\n"
         "6. 要打开写好的文件，用 [TOOL:open_file] 加文件路径（只能打开知识库内的文件）\n"
         "\n"
         "自动连续模式（重要！）：\n"
         "1. 用户一句话提出多步要求时，在同一条回复里列出工具步骤\n"
         "2. 例如用户说\"帮我分析视频总结成笔记并打开\"，你回复\"好的，我来一步到位：\"和 [TOOL:fetch_subtitles]，"
         "后续工具系统会自动继续调用\n"
         "3. 工具结果返回后如果任务还没完成，系统会自动再次调用你，不用等用户\n"
         "4. 所有步骤完成后输出 [DONE]";
}

// Tools hand back plain text without a status, so a fetch is judged by the marker at the very
// front of its result. A marker further inside the text does not count.
bool subtitles_in_hand(std::string_view result) {
  return !result.starts_with("[无字幕]") && !result.starts_with("[字幕获取失败]");
}

// The (path, content) of an update_file argument: split at the first line break, a leading "---"
// of the content dropped; nothing without a line break.
std::optional<std::pair<std::string, std::string>> split_update_argument(std::string_view argument) {
  // "a.md\n---\nText" gives the path "a.md" and the content "Text". When nothing follows the line
  // break, the content is empty but the argument still counts as well formed.
  const auto nl = argument.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string path(utils::strip(argument.substr(0, nl)));
  std::string content(utils::strip(argument.substr(nl + 1)));
  // The right side builds a new string before the assignment, so the view into `content` is still
  // valid while it is read.
  if (content.starts_with("---")) content = std::string(utils::strip(std::string_view(content).substr(3)));
  return std::pair{std::move(path), std::move(content)};
}

// The question sits in this wrapper and not in front of the analysis itself, because /done calls
// _agent_analyze_video directly. "allow" and "always" both take the last branch.
awaitable<std::string> run_analysis_after_consent(AgentRun& run) {
  const std::string action = "完整分析视频《" + utils::cp_cut(run.title, 30) + "》(ASR+视觉帧+评论+弹幕→归档)";
  const std::string choice = co_await _agent_confirm(run, "analyze_video", action, "预计耗时30-90秒，消耗API配额");
  if (choice == "deny") co_return "用户取消完整分析";
  if (choice == "ai_review") {
    if (!co_await _agent_ai_review(run, "analyze_video", action, "完整视频分析管道")) co_return "AI审查不通过，取消完整分析";
    print("[Agent] AI审查通过，开始完整视频分析...", Colour::kGreen);
  } else {
    print("[Agent] 开始完整视频分析...", Colour::kGreen);
  }
  co_return co_await _agent_analyze_video(run);
}

// Names must match exactly; an unknown one becomes a result text the model can react to. The tools
// that delete, write or open files ask for consent themselves, so only the analysis needs its
// wrapper here.
awaitable<std::string> dispatch(AgentRun& run, const AgentToolCall& call) {
  const std::string& name = call.name;
  const std::string argument = call.argument();
  if (name == "search_knowledge") co_return co_await _agent_search_knowledge(run, argument);
  if (name == "read_file") co_return co_await _agent_read_file(run, argument);
  if (name == "list_files") co_return co_await _agent_list_files(run, argument);
  if (name == "delete_file") co_return co_await _agent_delete_file(run, argument);
  if (name == "update_file") {
    auto parts = split_update_argument(argument);
    if (!parts) co_return std::string(kUpdateFormatError);
    co_return co_await _agent_update_file(run, parts->first, parts->second);
  }
  if (name == "analyze_video") co_return co_await run_analysis_after_consent(run);
  if (name == "fetch_subtitles") co_return co_await _agent_fetch_subtitles(run);
  if (name == "quick_preview") co_return co_await _agent_quick_preview(run);
  if (name == "open_file") co_return co_await _agent_open_file(run, argument);
  co_return "未知工具: " + name;
}

// A tool never ends the run: its failure becomes its result.
awaitable<std::string> run_agent_tool(AgentRun& run, const AgentToolCall& call) {
  // Declared outside the handler because co_await is not allowed inside a catch block; the
  // cancellation check has to come after it.
  std::string error;
  try {
    co_return co_await dispatch(run, call);
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  // Must precede the result text: otherwise a cancelled run would be reported to the model as an
  // ordinary tool failure and carry on.
  co_await utils::throw_if_caller_cancelled();
  co_return "工具 " + call.name + " 执行异常: " + error;
}

std::string tool_result_message(const std::string& name, const std::string& result) {
  std::string message = "[工具 " + name + " 执行结果]:\n" + result;
  // Without this test the model would be told it holds the full subtitles when the result only
  // says why there are none.
  if (name == "fetch_subtitles" && subtitles_in_hand(result)) {
    message += "\n\n[数据上下文] 已获取完整字幕(" + std::to_string(utils::cp_len(result)) +
               "字)。下一步通常调用 analyze_video 做评分归档，或直接基于字幕回答用户问题。请勿再次调用 fetch_subtitles。";
  }
  if (name == "analyze_video") {
    message += "\n\n[数据上下文] 视频完整分析已完成（含字幕+评论+弹幕+AI评分+归档）。可以基于这些结果回复用户，或按用户要求生成总结/写文件。";
  }
  return message + "\n\n请基于以上结果继续回复用户，如需更多工具可继续调用。";
}

enum class TurnEnd { kBackToUser, kAgentDone };

// The model's sub-turns after one user message.
awaitable<TurnEnd> model_turns(AgentRun& run, Json& conversation) {
  for (int sub = 0; sub < kMaxSubTurns; ++sub) {
    print("[Agent] AI思考中...", Colour::kGrey);
    std::string reply;
    std::string error;
    bool failed = false;
    try {
      reply = co_await agent_model_reply(run.brain, conversation, 90);
    } catch (const std::exception& e) {
      failed = true;
      error = utils::failure_words(e);
    }
    // The failed call adds nothing to the conversation. The user's message stays in it, so the
    // model still sees it when the user writes again.
    if (failed) {
      co_await utils::throw_if_caller_cancelled();
      print("[Agent] AI调用失败: " + error, Colour::kRed);
      co_return TurnEnd::kBackToUser;
    }
    // The raw reply is kept, tool markers included, so the model can match the results that follow
    // to its own calls.
    conversation.push_back(chat_message("assistant", reply));
    const AgentReply parsed = parse_agent_reply(reply);
    apply_task_markers(parsed.tasks, run.board);
    if (!parsed.shown.empty()) print("[Agent] AI > " + parsed.shown);
    print_lines(_render_task_board(run.board));

    // Ends at once only when no tools were requested. A reply that carries both [DONE] and calls
    // has its tools run first and ends below.
    if (parsed.done && parsed.calls.empty()) {
      print("[Agent] 对话结束", Colour::kGreen);
      co_return TurnEnd::kAgentDone;
    }
    // Calls run one after another in the order of the reply, so a later tool finds what an earlier
    // one left in run.cache.
    for (const auto& call : parsed.calls) {
      print("[Agent] 执行工具: " + call.name + "...", Colour::kCyan);
      const std::string result = co_await run_agent_tool(run, call);
      // Only the console gets the shortened text; the model receives the whole result.
      print("[Agent] 工具结果: " + preview_with_ellipsis(result, 500));
      conversation.push_back(chat_message("system", tool_result_message(call.name, result)));
    }
    if (parsed.done) {
      print("[Agent] 任务完成", Colour::kGreen);
      co_return TurnEnd::kAgentDone;
    }
    // No calls means the reply is an answer or a question, so the user speaks next.
    if (parsed.calls.empty()) co_return TurnEnd::kBackToUser;
    print("[Agent] 自动继续...", Colour::kGrey);
    conversation.push_back(chat_message(
        "user", "[系统自动继续] 请基于工具结果继续执行下一步，无需等待用户输入。如果所有步骤已完成，输出 [DONE]。"));
  }
  // Reached after ten sub-turns that all called tools. The run goes on, with the user deciding
  // about the next step.
  co_return TurnEnd::kBackToUser;
}

// "/done": subtitles (unless cached) and the analysis without asking; the model hears of it with
// the next user message.
awaitable<void> run_done_command(AgentRun& run, Json& conversation) {
  print("[Agent] /done: 自动运行完整分析管道...", Colour::kCyan);
  if (run.cache.subtitle_text.empty()) {
    // Going through run_agent_tool turns a failed fetch into text, so the analysis below still
    // gets its chance. The conversation is told only the length of the subtitles, not their text.
    const std::string subtitles = co_await run_agent_tool(run, AgentToolCall{"fetch_subtitles", ""});
    if (subtitles_in_hand(subtitles)) {
      conversation.push_back(
          chat_message("system", "[已获取视频字幕 (" + std::to_string(utils::cp_len(subtitles)) + "字)]"));
    }
  }
  std::string result;
  std::string error;
  try {
    result = co_await _agent_analyze_video(run);
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  if (!error.empty()) {
    co_await utils::throw_if_caller_cancelled();
    result = "工具 analyze_video 执行异常: " + error;
  }
  print("[Agent] " + result);
  conversation.push_back(
      chat_message("system", "[自动分析完成]:\n" + result + "\n\n请向用户汇报分析结果。如需输出文件请用update_file工具。"));
}

}  // namespace

awaitable<void> _agent_video_analysis(brain::AgentBrain& brain, std::string bvid, std::string title,
                                      std::string uploader, std::string link, std::int64_t aid) {
  // The initialisers follow the field order of AgentRun. Cache, permissions and task board start
  // empty, so an "always" given for one video does not carry over to the next. `brain` is held by
  // reference and must outlive the run.
  AgentRun run{brain, bvid, title, uploader, link, aid, core::FROZEN_KNOWLEDGE_BASE_DIR(), {}, {}, {}};
  print_box({"🤖 Agent对话模式 - 多轮对话 + 文件CRUD + 智能分析"}, Colour::kMagenta);
  print("[Agent] 视频: " + utils::cp_cut(title, 50));
  print("[Agent] 输入你的要求，AI会提问/搜索知识库/增删改查文件/决定如何分析");
  print("[Agent] 命令: /help 帮助 | /exit 退出 | /files 列文件 | /done 直接分析");

  Json conversation = Json::array({chat_message("system", system_message(run))});
  bool ended = false;
  // Each prompt uses up a turn, slash commands and empty lines included.
  for (int turn = 0; turn < kMaxTurns && !ended; ++turn) {
    std::string answer;
    try {
      answer = co_await ask_on_pool("[Agent] 你 > ");
    } catch (const InputClosed&) {
      ended = true;
    } catch (const Interrupted&) {
      ended = true;
    }
    if (ended) {
      print("[Agent] 输入中断，退出Agent模式", Colour::kYellow);
      break;
    }
    if (answer.empty()) continue;
    const std::string command = utils::to_lower(answer);
    if (command == "/exit") {
      print("[Agent] 退出Agent模式", Colour::kYellow);
      ended = true;
    } else if (command == "/help") {
      print("[Agent] 可用命令:\n  /exit  - 退出Agent模式\n  /files - 列出知识库所有文件\n  /search 关键词 - 搜索知识库\n"
            "  /done  - 直接触发完整视频分析\n  直接输入你的要求，AI会智能响应");
    } else if (command == "/files") {
      // The listing is printed for the user only; like the output of /search, it does not enter
      // the conversation.
      print("[Agent] " + co_await _agent_list_files(run));
    } else if (command.starts_with("/search ")) {
      // The lower-cased copy serves only to recognise the command; the query is cut from the
      // original answer after the 8 characters of "/search ". A bare "/search" without a blank
      // fails the test and goes to the model as a message.
      print("[Agent] " + co_await _agent_search_knowledge(run, std::string(utils::strip(answer.substr(8)))));
    } else if (command == "/done") {
      co_await run_done_command(run, conversation);
    } else {
      conversation.push_back(chat_message("user", answer));
      ended = co_await model_turns(run, conversation) == TurnEnd::kAgentDone;
    }
  }
  // Only a loop that used every turn leaves without an end.
  if (!ended) print("[Agent] 达到最大对话轮次 (" + std::to_string(kMaxTurns) + ")，自动退出", Colour::kYellow);
  print_box({"Agent对话结束"}, Colour::kMagenta);
}

}  // namespace mirawen::cli
