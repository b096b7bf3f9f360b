// The agents' text tool protocol: the reply reader as a table and under random input, and the task
// board.

#include "cli/video_agent_protocol.hpp"

#include "utils/regex.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>

#include <random>

namespace mirawen::cli {
namespace {

// What a row expects of one parsed call. It is compared with argument(), the trimmed form, so
// blanks around an argument do not matter in the table.
struct Call {
  std::string name;
  std::string argument;  // trimmed
};

TEST(AgentReplyReader, AsTheTableSays) {
  struct Row {
    const char* name;
    std::string reply;
    std::vector<Call> calls;
    bool done;
    std::vector<AgentTaskMarker> tasks;
    std::string shown;
  };
  // In these rows a call vanishes from the shown text when its marker, one blank and the trimmed
  // argument stand there in exactly that form. Two blanks, a line break or nothing after the
  // marker leave it visible, though the call itself is still read.
  const Row rows[] = {
      {"a tool line, then a task line: the marker is the ignored argument and still a task",
       "[TOOL:fetch_subtitles]\n[TASK:✓ 获取字幕]", {{"fetch_subtitles", "[TASK:✓ 获取字幕]"}}, false,
       {{true, "获取字幕"}}, "[TOOL:fetch_subtitles]"},
      {"two calls and the end marker on one line", "[TOOL:quick_preview] [TOOL:fetch_subtitles] [DONE]",
       {{"quick_preview", ""}, {"fetch_subtitles", ""}}, true, {}, ""},
      {"prose, then a call with one blank", "好的，我来读：[TOOL:read_file] 科技/a.md",
       {{"read_file", "科技/a.md"}}, false, {}, "好的，我来读："},
      {"an argument over several lines up to the end marker", "[TOOL:update_file] 科技/a.md\n---\n# 标题\n正文\n[DONE]",
       {{"update_file", "科技/a.md\n---\n# 标题\n正文"}}, true, {}, ""},
      {"a call followed by two blanks stays visible", "[TOOL:list_files]  科技", {{"list_files", "科技"}}, false, {},
       "[TOOL:list_files]  科技"},
      {"a call at the very end stays visible", "先看字幕 [TOOL:fetch_subtitles]", {{"fetch_subtitles", ""}}, false, {},
       "先看字幕 [TOOL:fetch_subtitles]"},
      {"a Chinese tool name", "[TOOL:分析] 全部", {{"分析", "全部"}}, false, {}, ""},
      {"a name with a hyphen is no call", "[TOOL:read-file] a.md", {}, false, {}, "[TOOL:read-file] a.md"},
      {"the end marker alone", "[DONE]", {}, true, {}, ""},
      {"the end marker after prose", "全部完成 [DONE]", {}, true, {}, "全部完成"},
      {"the end marker ends an argument; text after it is shown", "[TOOL:search_knowledge] AI[DONE] 收工",
       {{"search_knowledge", "AI"}}, true, {}, "收工"},
      {"task markers: blanks trimmed, up to the first bracket", "[TASK:✗  总结 ] [TASK:✓ a] b]\n说明",
       {}, false, {{false, "总结"}, {true, "a"}}, "b]\n说明"},
      {"a task marker does not run past its line", "[TASK:✓ 多\n行]", {}, false, {}, "[TASK:✓ 多\n行]"},
      {"several calls, arguments up to the next call", "[TOOL:search_knowledge] 矩阵 [TOOL:read_file] x.md\n",
       {{"search_knowledge", "矩阵"}, {"read_file", "x.md"}}, false, {}, ""},
      {"a repeated call is removed everywhere", "[TOOL:list_files] \n[TOOL:list_files] ",
       {{"list_files", ""}, {"list_files", ""}}, false, {}, ""},
      {"no markers at all", "  只是聊天  ", {}, false, {}, "只是聊天"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const AgentReply got = parse_agent_reply(row.reply);
    // Fatal on purpose: the loop below indexes both lists by the row's length, and a shorter
    // result would be read past its end. The same holds for the tasks.
    ASSERT_EQ(got.calls.size(), row.calls.size());
    for (std::size_t i = 0; i < row.calls.size(); ++i) {
      EXPECT_EQ(got.calls[i].name, row.calls[i].name);
      EXPECT_EQ(got.calls[i].argument(), row.calls[i].argument);
    }
    EXPECT_EQ(got.done, row.done);
    ASSERT_EQ(got.tasks.size(), row.tasks.size());
    for (std::size_t i = 0; i < row.tasks.size(); ++i) {
      EXPECT_EQ(got.tasks[i].done, row.tasks[i].done);
      EXPECT_EQ(got.tasks[i].task, row.tasks[i].task);
    }
    EXPECT_EQ(got.shown, row.shown);
  }
}

TEST(AgentReplyReader, RandomRepliesKeepTheProtocolsPromises) {
  // The pieces are whole markers, fragments that may join into one ("[TOOL:" + "x" + "]"), and
  // bytes that are not valid UTF-8: a lone \xff and a character cut off after two bytes.
  const std::vector<std::string> pieces = {"[TOOL:", "]", "[DONE]", "[TASK:", "✓", "✗", "fetch_subtitles", "分析",
                                           " ", "  ", "\n", "---", "科技/a.md", "[", "DONE", "TOOL", "\xff", "\xe4\xb8",
                                           "read_file", "_", "x", "中文", "\t", "[TOOL:read_file] ", "[TASK:✓ 看]"};
  const utils::Regex call_start(R"(\[TOOL:\w+\])");
  // The fixed seed makes the sequence repeat with the same standard library, so a failing reply
  // turns up again in the next run.
  std::mt19937 dice(20261215);
  for (int round = 0; round < 3000; ++round) {
    std::string reply;
    const int n = std::uniform_int_distribution<int>(0, 24)(dice);
    for (int i = 0; i < n; ++i) reply += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(dice)];
    SCOPED_TRACE(reply);
    AgentReply got;
    ASSERT_NO_THROW(got = parse_agent_reply(reply));
    // The expectations are worked out on the repaired text, because the random bytes may be
    // invalid UTF-8 while the reader's results must be valid.
    const std::string text = utils::fix_utf8(reply);
    // Every "[TOOL:name]" starts exactly one call, and no argument runs into another call or the end.
    EXPECT_EQ(got.calls.size(), call_start.find_all(text).size());
    for (const auto& call : got.calls) {
      EXPECT_FALSE(call.name.empty());
      EXPECT_EQ(call.raw_argument.find("[TOOL:"), std::string::npos);
      EXPECT_EQ(call.raw_argument.find("[DONE]"), std::string::npos);
      EXPECT_TRUE(utils::is_valid_utf8(call.raw_argument));
    }
    EXPECT_EQ(got.done, text.find("[DONE]") != std::string::npos);
    for (const auto& task : got.tasks) EXPECT_EQ(task.task.find('\n'), std::string::npos);
    EXPECT_TRUE(utils::is_valid_utf8(got.shown));
    // Stripping again must change nothing, which shows that the reader has already trimmed both
    // ends.
    EXPECT_EQ(std::string(utils::strip(got.shown)), got.shown);
  }
}

TEST(TaskBoard, RowsFollowTheMarkers) {
  TaskBoard board;
  _parse_tasks("[TASK:✓ 总结]", board);  // done before it was planned: added as done
  _parse_tasks("[TASK:✗ 总结]", board);  // already there: nothing changes
  ASSERT_EQ(board.size(), 1u);
  EXPECT_TRUE(board[0].done);

  // Two new tasks join the one already there, and the second mention of 获取字幕 adds nothing, so the
  // board has three rows in order of first mention.
  _parse_tasks("[TASK:✗ 获取字幕] [TASK:✗ 归档] [TASK:✗ 获取字幕]", board);
  ASSERT_EQ(board.size(), 3u);
  _parse_tasks("[TASK:✓ 获取字幕]", board);
  // The open row is marked done in its place, so its position stays the same and 归档 behind it
  // remains open.
  EXPECT_TRUE(board[1].done);
  EXPECT_FALSE(board[2].done);
  _parse_tasks("[TASK:✓ 获取字幕]", board);  // only on the board as done: nothing changes
  EXPECT_EQ(board.size(), 3u);

  EXPECT_TRUE(_render_task_board({}).empty());
  const auto lines = _render_task_board(board);
  // A blank line and the heading come before the three tasks, 2 + 3 = 5. An empty board yields no
  // lines, not even the heading.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].text, "");
  EXPECT_EQ(lines[1].text, "📋 任务看板:");
  EXPECT_EQ(lines[2].text, "  ✓ 总结 (完成)");
  EXPECT_EQ(lines[3].text, "  ✓ 获取字幕 (完成)");
  EXPECT_EQ(lines[4].text, "  ✗ 归档 (进行中)");
  EXPECT_EQ(lines[4].colour, Colour::kYellow);
}

}  // namespace
}  // namespace mirawen::cli
