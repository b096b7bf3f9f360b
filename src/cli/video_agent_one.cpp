// The one-instruction agent: one sentence from the user, then up to 15 turns that the model plans
// and runs by itself with the four video tools.

#include "cli/video_agent.hpp"

#include "brain/agent_brain.hpp"
#include "brain/video_analysis.hpp"
#include "cli/menu_kit.hpp"
#include "utils/async.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::cli {
namespace {

// Caps the model calls for one instruction. The loop in _one_sentence_agent writes its own next
// prompt after each turn, so without this bound a model that never sends [DONE] would keep it
// running.
constexpr int kMaxVideoTurns = 15;

// The rules ask for the same [TASK:...] and [DONE] marks that parse_agent_reply looks for, so the
// wording here and the patterns there must change together. The help text lists more tools than
// dispatch_video_tool handles; a call to one of the others is answered with a refusal text that
// the model can read.
std::string video_system_message(std::string_view title, std::string_view uploader, std::string_view bvid,
                           std::string_view link) {
  return "你是mirawen_bot的Agent助手，负责帮用户分析B站视频并管理知识库。\n\n" +
         agent_video_block(title, uploader, bvid, link) + "\n" + std::string(AGENT_TOOLS_HELP) +
         "\n\n"
         "重要规则:\n"
         "1. 用户只说了一句话，你必须自己规划并完成所有步骤\n"
         "2. 先用 [TASK:✗ 步骤名] 列出计划\n"
         "3. 每完成一步用 [TASK:✓ 步骤名] 标记\n"
         "4. 全部完成后输出 [DONE]\n"
         "5. 不要等待用户确认，直接执行所有需要的操作";
}

// Tries the cheap source first: the site's subtitles, then the brain's own understanding of the
// video, then a marked remainder. Exceptions are not handled here; _inner_fetch_subtitles turns
// them into text.
awaitable<std::string> inner_fetch(brain::AgentBrain& brain, const std::string& bvid, const std::string& title) {
  print("[Agent] 获取视频字幕...", Colour::kCyan);
  const api::SubtitleFetchResult fetched = co_await agent_fetch_subtitles(brain, bvid);
  // The limit is strict and counts characters, not bytes: a text of 100 characters goes on to the
  // fallback, one of 101 is returned.
  if (fetched.success && utils::cp_len(fetched.text) > 100) {
    print("[OK] 获取到B站字幕 (" + std::to_string(utils::cp_len(fetched.text)) + "字)", Colour::kGreen);
    co_return fetched.text;
  }
  auto [understood, content] = co_await brain.understand_video_for_decision(bvid, title);
  if (understood && utils::cp_len(content) > 100) co_return content;
  // Whatever short text the site gave is kept behind the mark, so the model sees both that the
  // subtitles are lacking and the little there was.
  co_return "[无字幕] " + fetched.text;
}

// "【弹幕】:" and the first 10 texts, each on its own line indented by two blanks.
std::string danmaku_lines_block(const std::vector<api::DanmakuRecord>& list) {
  std::string out = "【弹幕】:";
  // Both bounds are needed, since the list may hold fewer than 10 entries. An empty list leaves
  // the heading alone, so the result is never empty.
  for (std::size_t i = 0; i < list.size() && i < 10; ++i) out += "\n  " + list[i].text;
  return out;
}

// The error is carried out of the handler in a string because C++ does not allow co_await inside a
// catch block, and the cancellation check has to be awaited. The other functions here that catch
// and then await follow the same pattern.
awaitable<std::string> inner_preview(brain::AgentBrain& brain, const std::string& bvid) {
  std::string error;
  try {
    const Json data = co_await agent_view_data(brain, bvid);
    // The default only covers a missing key. A value of another type, null included, comes back as
    // it is, which is why the next lines ask is_string() and otherwise print the JSON form instead
    // of letting get<std::string>() throw.
    const Json title = data.value("title", Json(""));
    const Json desc = data.value("desc", Json(""));
    co_return "标题: " + (title.is_string() ? title.get<std::string>() : title.dump()) + "\n简介: " +
        utils::cp_cut(desc.is_string() ? desc.get<std::string>() : desc.dump(), 300);
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  // Runs only after a failure, since success has already returned. It must come before the failure
  // text is built, or a cancelled run would carry on with that text as an ordinary result.
  co_await utils::throw_if_caller_cancelled();
  co_return "预览失败: " + error;
}

// Names are compared exactly, case included. An unknown name is answered with text instead of an
// exception, so the model can pick another tool on its next turn.
awaitable<std::string> dispatch_video_tool(brain::AgentBrain& brain, const AgentToolCall& call, const std::string& bvid,
                                const std::string& title, const std::string& uploader) {
  if (call.name == "fetch_subtitles") co_return co_await _inner_fetch_subtitles(brain, bvid, title);
  if (call.name == "analyze_video") co_return co_await _inner_analyze_video(brain, bvid, title, uploader);
  if (call.name == "quick_preview") co_return co_await inner_preview(brain, bvid);
  if (call.name == "search_knowledge") co_return "搜索功能: " + utils::cp_cut(call.argument(), 100);
  co_return "工具 " + call.name + " 不可用（一句话模式仅支持基础工具）";
}

// A tool never ends the run: its failure becomes its result.
awaitable<std::string> run_video_tool(brain::AgentBrain& brain, const AgentToolCall& call, const std::string& bvid,
                                const std::string& title, const std::string& uploader) {
  std::string error;
  try {
    // The co_await has to stand inside the try block: the tool's exceptions surface at this point,
    // and only here can they be caught and turned into a result.
    co_return co_await dispatch_video_tool(brain, call, bvid, title, uploader);
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  co_await utils::throw_if_caller_cancelled();
  co_return "工具 " + call.name + " 执行异常: " + error;
}

}  // namespace

// The strings are taken by value, so the coroutine's own frame holds them while it is suspended;
// the brain is only referenced and must outlive the call. A standard exception from inner_fetch
// becomes a marked text, unless the cancellation check throws first.
awaitable<std::string> _inner_fetch_subtitles(brain::AgentBrain& brain, std::string bvid, std::string title) {
  std::string error;
  try {
    co_return co_await inner_fetch(brain, bvid, title);
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  co_await utils::throw_if_caller_cancelled();
  co_return "[字幕获取失败] " + error;
}

// Works in three stages that fail differently. A failure of the video understanding leaves this
// function and is turned into text by run_video_tool. A failure while reading comments or danmaku
// only leaves those parts thin. A failed scoring is reported in the score field of the result.
awaitable<std::string> _inner_analyze_video(brain::AgentBrain& brain, std::string bvid, std::string title,
                                            std::string uploader) {
  auto [understood, content] = co_await brain.understand_video_for_decision(bvid, title);
  if (!understood) content = "[理解受限] " + content;

  std::string comment_text = "[未读取评论]";
  std::string danmaku_text;
  std::string error;
  try {
    const Json aid_value = (co_await agent_view_data(brain, bvid)).value("aid", Json(0));
    // The id is read from the site's own data. A missing or non-integer value becomes 0, which
    // skips both reads and leaves "[未读取评论]" in place.
    const std::int64_t aid = aid_value.is_number_integer() ? aid_value.get<std::int64_t>() : 0;
    if (aid != 0) {
      comment_text = (co_await brain._get_comments_context(aid)).first;
      // Tells "read, but there are none" apart from the initial "not read". The comments are
      // stored before the danmaku read starts, so a failure there does not lose them.
      if (comment_text.empty()) comment_text = "[无评论]";
      danmaku_text = danmaku_lines_block(co_await brain.maybe_read_danmaku(bvid, true, title));
    }
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  if (!error.empty()) co_await utils::throw_if_caller_cancelled();

  brain::ManualDecision decision;
  // The string is used again for the scoring step; without clearing it, an earlier read failure
  // would be reported as a failed scoring.
  error.clear();
  try {
    // Only the video text is cut, to 2000 characters; comments and danmaku go in as they were
    // read.
    const std::string user = "视频标题: " + title + "\nUP主: " + uploader + "\n【字幕】: " + utils::cp_cut(content, 2000) +
                             "\n" + comment_text + "\n" + danmaku_text;
    const std::string reply = co_await agent_model_reply(
        brain,
        Json::array({chat_message("system", brain::objective_decision_prompt(brain.get_known_up_names())),
                     chat_message("user", user)}),
        120);
    decision = brain::decode_manual_decision(reply, "");
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  // No score is made up: without one the result says the scoring failed.
  std::string score = brain::format_score(decision.score) + "/10";
  if (!error.empty()) {
    co_await utils::throw_if_caller_cancelled();
    decision = brain::ManualDecision{};
    score = std::string(brain::kScoringFailed) + brain::scoring_failure(error);
  }
  // The "..." that follows is added whatever the length. The two figures after it are text
  // lengths, not numbers of comments, and the danmaku length includes the block's heading.
  const std::string subtitle_head = content.empty() ? std::string("无") : utils::cp_cut(content, 200);
  co_return "【分析结果】\n评分: " + score + "\n想法: " + decision.thought + "\n主题: " +
      decision.learning_topic + "\n字幕: " + subtitle_head + "...\n评论: " + std::to_string(utils::cp_len(comment_text)) +
      "字\n弹幕: " + std::to_string(utils::cp_len(danmaku_text)) + "字";
}

// Each turn sends the whole conversation, stores the reply, updates the task board, runs the
// requested tools in order and appends their results. The run ends on [DONE], on a failed model
// call or when the turns are used up.
awaitable<void> _one_sentence_agent(brain::AgentBrain& brain, std::string bvid, std::string title,
                                    std::string uploader, std::string link, std::int64_t /*aid*/) {
  print_box({"🤖 一句话Agent - 全自动执行模式"}, Colour::kLightBlue);
  print("[Agent] 视频: " + utils::cp_cut(title, 50));
  std::string instruction;
  try {
    // Closed input and an interrupt are swallowed, which leaves the string empty, so they take the
    // same way out as an empty answer.
    instruction = co_await ask_on_pool("说一句话，AI自动处理 (如「帮我总结视频内容并生成文档」): ");
  } catch (const InputClosed&) {
  } catch (const Interrupted&) {
  }
  if (instruction.empty()) {
    print("[WARN] 指令为空，退出", Colour::kYellow);
    co_return;
  }

  Json conversation = Json::array(
      {chat_message("system", video_system_message(title, uploader, bvid, link)), chat_message("user", instruction)});
  TaskBoard board;
  bool ended = false;
  for (int turn = 0; turn < kMaxVideoTurns && !ended; ++turn) {
    print("[Agent] AI思考中...", Colour::kGrey);
    std::string reply;
    std::string error;
    // Kept apart from the error text, so that a failure whose words are empty still ends the run.
    bool failed = false;
    try {
      reply = co_await agent_model_reply(brain, conversation, 90);
    } catch (const std::exception& e) {
      failed = true;
      error = utils::failure_words(e);
    }
    if (failed) {
      co_await utils::throw_if_caller_cancelled();
      print("[Agent] AI调用失败: " + error, Colour::kRed);
      ended = true;
      break;
    }
    // The raw reply is stored, markers included, so the model can see its own plan and calls next
    // turn. It must precede the tool results that answer it.
    conversation.push_back(chat_message("assistant", reply));
    const AgentReply parsed = parse_agent_reply(reply);
    apply_task_markers(parsed.tasks, board);
    if (!parsed.shown.empty()) print("[Agent] AI > " + parsed.shown);
    print_lines(_render_task_board(board));

    // A reply may hold both calls and [DONE]. Then this branch is passed over, the calls still
    // run, and the later check of parsed.done ends the run without another model call.
    if (parsed.done && parsed.calls.empty()) {
      print("[Agent] ✅ 一句话任务全部完成！", Colour::kGreen);
      ended = true;
      break;
    }
    for (const auto& call : parsed.calls) {
      print("[Agent] 执行工具: " + call.name + "...", Colour::kCyan);
      const std::string result = co_await run_video_tool(brain, call, bvid, title, uploader);
      print("[Agent] 结果: " + utils::cp_cut(result, 400));
      // The model gets the full result; only the console line above is cut to 400 characters.
      conversation.push_back(chat_message("system", "[工具 " + call.name + " 执行结果]:\n" + result +
                                                        "\n\n请继续。如需更多工具可继续调用，完成则输出 [DONE]。"));
    }
    if (parsed.done) {
      ended = true;
      break;
    }
    // Either branch adds a user message that prompts the next turn. A reply without calls and
    // without [DONE] therefore still uses up one of the turns.
    if (!parsed.calls.empty()) {
      print("[Agent] 自动继续...", Colour::kGrey);
      conversation.push_back(chat_message("user", "[自动继续] 请基于工具结果继续执行。全部完成后输出 [DONE]。"));
    } else {
      print("[Agent] AI未调用工具，尝试继续...", Colour::kYellow);
      conversation.push_back(chat_message("user", "请继续你的分析，完成所有步骤后输出 [DONE]。"));
    }
  }
  // Reached with ended still false only when the turn limit stopped the loop.
  if (!ended) print("[Agent] 已达到最大自动轮次，自动结束", Colour::kYellow);
  print_box({"一句话Agent执行完毕"}, Colour::kLightBlue);
}

}  // namespace mirawen::cli
