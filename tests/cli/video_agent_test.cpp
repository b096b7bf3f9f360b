// The console video agents through a scripted console, the fake model and a temporary knowledge
// base: commands and turn limits, confirmations, the file tools and their confinement, opening
// through a recording xdg-open, the AI review, the subtitle cache and the one-instruction agent.

#include "cli/video_agent.hpp"

#include "core/globals.hpp"
#include "core/user_data.hpp"
#include "corvane_bot/kb_search.hpp"
#include "corvane_bot/settings.hpp"
#include "corvane_bot/state.hpp"
#include "support/brain_fixture.hpp"
#include "support/full_disk.hpp"
#include "support/fake_search.hpp"
#include "support/scripted_console.hpp"
#include "support/test_root.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdlib>

namespace mirawen::cli::video_agent_test {
namespace {

namespace fs = std::filesystem;

// Requests are told apart by this text in their first message: agent_says ties its replies to it,
// and agent_conversations uses it to pick agent turns out of everything the fake model received.
constexpr const char* kAgentMarker = "你是mirawen_bot的Agent助手";
// The rule for a review reply hangs on this text, so a review can be scripted apart from the
// agent's own replies.
constexpr const char* kReviewMarker = "你是安全审查助手";
constexpr const char* kBvid = "BV1Le4y1N7aQ";
constexpr const char* kTitle = "线性代数 矩阵乘法讲解";
constexpr const char* kLink = "https://www.bilibili.com/video/BV1Le4y1N7aQ";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Counts matches that do not overlap, since each search resumes after the whole previous match.
// The part must not be empty: the search position would then stop advancing.
std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto pos = text.find(part); pos != std::string_view::npos; pos = text.find(part, pos + part.size())) ++n;
  return n;
}

// Repeats a ten-character phrase until it is long enough, then cuts by code points and not bytes,
// so the length matches the 字 counts the agent prints. on_topic(150) is fifteen copies.
std::string on_topic(std::size_t chars) {
  std::string text;
  while (utils::cp_len(text) < chars) text += "线性代数矩阵乘法讲解";
  return utils::cp_cut(text, chars);
}

class VideoAgentTest : public test::BrainTest {
 protected:
  // The knowledge base sits at a path the program fixes, not in this test's temporary folder, so
  // notes from an earlier test are removed before an empty folder is made. The file in `outside`
  // is the target the confinement tests try to reach.
  void SetUp() override {
    BrainTest::SetUp();
    kb = core::FROZEN_KNOWLEDGE_BASE_DIR();
    test::remove_test_tree(kb);
    fs::create_directories(kb);
    test::write_file(outside / "x.md", "外面的文件");
    agent = make_agent();
  }
  // The hook set by subtitles_answer captures this fixture, so it is reset before the fixture goes
  // away. Left in place, a later fetch would count into a destroyed object.
  void TearDown() override {
    set_agent_subtitle_fetch_for_tests({});
    BrainTest::TearDown();
  }

  fs::path note(const std::string& rel, const std::string& body) {
    test::write_file(kb / rel, body);
    return kb / rel;
  }

  // The agent model answers with these replies in turn, the last one from then on.
  void agent_says(std::vector<std::string> replies) { model.add_rule_replies("agent", kAgentMarker, std::move(replies)); }

  // The message lists the agents sent to the model, in order.
  std::vector<Json> agent_conversations() const {
    std::vector<Json> out;
    for (const auto& r : model.model_requests()) {
      const Json messages = r.messages();
      // Reviews and analysis calls reach the same fake model. A request counts as an agent turn
      // when its first message holds the agent prompt, and requests without messages are passed
      // over.
      if (!messages.empty() && contains(messages[0].value("content", ""), kAgentMarker)) out.push_back(messages);
    }
    return out;
  }
  // Every system message after the first of the last conversation sent.
  std::string tool_results() const {
    // Each agent request carries the conversation so far, so the last one is enough to see the
    // earlier tool results. Without any agent request the text is empty.
    const auto all = agent_conversations();
    std::string out;
    if (all.empty()) return out;
    // Index 0 is the agent prompt, itself a system message, and is left out so that its wording
    // cannot satisfy a check on tool results.
    for (std::size_t i = 1; i < all.back().size(); ++i) {
      if (all.back()[i].value("role", "") == "system") out += all.back()[i].value("content", "") + "\n";
    }
    return out;
  }

  // A multi-turn conversation with the scripted answers.
  void chat(std::vector<std::string> lines, std::int64_t aid = 0) {
    // One scripted list serves both the user's turns and the confirmations, in the order the agent
    // asks for them. `screen` and `reads` are replaced on each call, so checks on an earlier chat
    // must come before the next one.
    test::ScriptedConsole console(std::move(lines));
    run(_agent_video_analysis(*agent, kBvid, kTitle, "数学老师", kLink, aid));
    screen = console.output();
    reads = console.reads();
  }
  void one_sentence(std::vector<std::string> lines) {
    test::ScriptedConsole console(std::move(lines));
    run(_one_sentence_agent(*agent, kBvid, kTitle, "数学老师", kLink));
    screen = console.output();
  }
  // One tool on its own, with the scripted answers for its questions.
  template <typename T>
  T tool(awaitable<T> task, std::vector<std::string> lines = {}) {
    // Without scripted lines, a tool that asks a question finds the input already ended, so a call
    // made that way expects no prompt. `screen` then holds the output of this one call.
    test::ScriptedConsole console(std::move(lines));
    T out = run(std::move(task));
    screen = console.output();
    return out;
  }
  // Nothing is allowed in advance, so updating, deleting and opening each ask first unless the
  // test fills auto_allow.
  AgentRun fresh_run() { return AgentRun{*agent, kBvid, kTitle, "数学老师", kLink, 0, kb, {}, {}, {}}; }

  // A fetch that counts its calls and answers `result` (or throws when `failure` is set).
  void subtitles_answer(api::SubtitleFetchResult result, std::string failure = "") {
    // The result and the failure text are copied into the hook, which outlives this call. `this`
    // is captured for the counter, which is why TearDown resets the hook.
    set_agent_subtitle_fetch_for_tests(
        [this, result, failure](std::string, std::optional<Json>) -> awaitable<api::SubtitleFetchResult> {
          // Counted before the throw, so a failed fetch shows up in `fetches` too.
          ++fetches;
          if (!failure.empty()) throw std::runtime_error(failure);
          co_return result;
        });
  }

  fs::path kb;
  test::TempDir temp;
  // Declared after `temp`, because members are initialised in order of declaration and this one
  // needs temp.path(). It lies outside the knowledge base, so a changed file here means a tool got
  // out.
  fs::path outside = temp.path() / "outside";
  std::unique_ptr<brain::AgentBrain> agent;
  std::string screen;
  int reads = 0;
  int fetches = 0;
};

// ---- commands and turns ------------------------------------------------------------------------

TEST_F(VideoAgentTest, ExitFirstEndsAtOnceWithTheClosingBox) {
  // The command is matched without regard to case, and the second line is there to show that
  // nothing more is read: `reads` stays at 1 and the model is never asked.
  chat({"/EXIT", "不会被读到"});
  EXPECT_TRUE(contains(screen, "🤖 Agent对话模式 - 多轮对话 + 文件CRUD + 智能分析"));
  EXPECT_TRUE(contains(screen, "[Agent] 视频: 线性代数 矩阵乘法讲解"));
  EXPECT_TRUE(contains(screen, "[Agent] 退出Agent模式"));
  // The closing box must be the very last output, with nothing printed after the rule.
  EXPECT_TRUE(screen.ends_with("  Agent对话结束\n" + std::string("════════════════════════════════════════════════════════════\n")));
  EXPECT_FALSE(contains(screen, "达到最大对话轮次"));
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(agent_conversations().empty());
}

// Every line read costs a turn, whether it is blank, a command or a message. Eighteen blanks,
// /help and /files make twenty, so the loop stops at its limit and /exit stays unread.
TEST_F(VideoAgentTest, BlankAnswersAndCommandsUseUpTheTwentyTurns) {
  note("数学/[BV1xx411c7mD] - 矩阵.md", "# 矩阵");
  std::vector<std::string> lines(18, "");
  lines.push_back("/help");
  lines.push_back("/files");
  lines.push_back("/exit");  // a 21st turn never comes
  chat(lines);
  EXPECT_EQ(reads, 20);
  EXPECT_TRUE(contains(screen, "  /search 关键词 - 搜索知识库"));
  EXPECT_TRUE(contains(screen, "[Agent] 知识库共 1 个文件:\n  数学/ (1个)"));
  EXPECT_TRUE(contains(screen, "[Agent] 达到最大对话轮次 (20)，自动退出"));
  EXPECT_FALSE(contains(screen, "[Agent] 退出Agent模式"));
  EXPECT_TRUE(agent_conversations().empty());

  // With no lines at all the first read meets the end of input. That has its own message and must
  // not be reported as the turn limit.
  chat({});
  EXPECT_TRUE(contains(screen, "[Agent] 输入中断，退出Agent模式"));
  EXPECT_FALSE(contains(screen, "达到最大对话轮次"));
}

// The word "ai" matches the first note by its title and the second by its uploader, AI老师, without
// regard to case, and the title match is listed first. The third note has it in neither place and
// is left out.
TEST_F(VideoAgentTest, SearchWithoutWordsGoesToTheModelAndSearchScoresTitlesAndUploaders) {
  note("科技/[BV1aa411c7aa] - AI 入门.md", "# AI 入门\n- **UP主**: 张三\n正文");
  note("科技/[BV1bb411c7bb] - 烹饪.md", "# 烹饪\n- **UP主**: AI老师\n红烧肉");
  note("科技/[BV1cc411c7cc] - 历史.md", "# 历史\n- **UP主**: 李四\n秦汉");
  agent_says({"好的"});
  // The third line mixes case and carries extra spaces. The command is still recognised and the
  // word arrives trimmed, as '量子'. Only the bare /search goes to the model, hence one request.
  chat({"/search", "/search ai", "/Search   量子 ", "/exit"});
  // "/search" alone is trimmed to no command and reaches the model.
  const auto sent = agent_conversations();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].back().value("content", ""), "/search");
  // The summary puts the note on one line: the line breaks between heading, uploader and text
  // become spaces.
  EXPECT_TRUE(contains(screen, "[Agent] 搜索 'ai' 找到 2 个相关文件:\n"
                               "  1. [BV1aa411c7aa] AI 入门 | 科技 | 摘要: # AI 入门 - **UP主**: 张三 正文...\n"
                               "  2. [BV1bb411c7bb] 烹饪 | 科技 | 摘要: "))
      << screen;
  EXPECT_FALSE(contains(screen, "BV1cc411c7cc"));
  EXPECT_TRUE(contains(screen, "[Agent] 未找到与 '量子' 相关的知识文件"));
}

// The query 矩阵乘法 stands in the second note's title but not in the first one's. If the first note
// still leads the list, the vector index has put it there.
TEST_F(VideoAgentTest, AVectorHitOutranksTitleWords) {
  const fs::path indexed = note("数学/[BV1dd411c7dd] - 线性代数.md", "# 线性代数\n" + on_topic(300));
  note("数学/[BV1ee411c7ee] - 矩阵乘法入门.md", "# 入门\n烹饪");
  corvane_bot::KBSearchEngine engine(corvane_bot::ModelClient(corvane_bot::load_settings(), corvane_bot::BotState()));
  // The first note alone is entered into the index. The second exists just as a file, so it can be
  // found by its title words and not by a vector.
  ASSERT_TRUE(run(engine.update_entry(indexed)));
  AgentRun r = fresh_run();
  const std::string found = tool(_agent_search_knowledge(r, "矩阵乘法"));
  EXPECT_TRUE(found.starts_with("搜索 '矩阵乘法' 找到 2 个相关文件:\n  1. [BV1dd411c7dd] 线性代数 | 数学 | 摘要: ")) << found;
  EXPECT_TRUE(contains(found, "\n  2. [BV1ee411c7ee] 矩阵乘法入门"));
}

// ---- confirmations and file changes ----------------------------------------------------------------

TEST_F(VideoAgentTest, AlwaysAllowLetsLaterUpdatesPassWhileDeleteStillAsks) {
  // The first reply mixes talk and a tool call: the talk is shown to the user, the rest becomes
  // the arguments. The first argument line is the path, and the --- under it is dropped, leaving
  // "# 标题", four characters.
  agent_says({"我来写两篇。[TOOL:update_file] 科技/a.md\n---\n# 标题",
              "[TOOL:update_file] 科技/b.txt\n新内容B",
              "[TOOL:delete_file] 科技/a.md",
              "都处理好了"});
  // 写笔记 opens the turn, "2" allows update_file for the whole session, "3" refuses the deletion and
  // /exit answers the next user turn. The second update reads no line; if it asked, it would take
  // the "3" and b.txt would not be written.
  chat({"写笔记", "2", "3", "/exit"});
  EXPECT_EQ(test::read_file(kb / "科技/a.md"), "# 标题");
  EXPECT_EQ(test::read_file(kb / "科技/b.txt"), "新内容B");
  // Two updates but one question: the permission is kept per tool, so it covers b.txt and does not
  // reach delete_file.
  EXPECT_EQ(occurrences(screen, "[Agent权限确认] update_file"), 1u);
  EXPECT_EQ(occurrences(screen, "[Agent权限确认] delete_file"), 1u);
  EXPECT_TRUE(contains(screen, "[Agent] 已设置: 本视频会话内 update_file 自动放行"));
  EXPECT_TRUE(contains(screen, "[Agent] AI > 我来写两篇。"));
  EXPECT_TRUE(contains(screen, "[Agent] 自动继续..."));
  const std::string results = tool_results();
  EXPECT_TRUE(contains(results, "[工具 update_file 执行结果]:\n已新建: 科技/a.md (4字)\n\n请基于以上结果继续回复用户"));
  EXPECT_TRUE(contains(results, "[工具 delete_file 执行结果]:\n用户取消删除"));
  // The fourth reply had no tool: the turn went back to the user, who left.
  EXPECT_EQ(agent_conversations().size(), 4u);
  EXPECT_TRUE(contains(screen, "[Agent] 退出Agent模式"));
}

TEST_F(VideoAgentTest, UpdateArgumentsAndWritableKinds) {
  note("科技/old.md", "旧");
  struct Row {
    const char* name;
    std::string reply;
    std::string result;
    std::string file;
    std::string content;  // expected content; empty: not written
  };
  // Each reply gets a closing [DONE] line, which is not part of the arguments. The first row
  // therefore still has no content after its path and is a format error, not a file holding
  // "[DONE]". In the second row the spaces around the path and the blank lines around the text are
  // trimmed, leaving four characters.
  const Row rows[] = {
      {"no line break", "[TOOL:update_file] 科技/c.md", "update_file格式错误: 需要 相对路径\\n新内容", "科技/c.md", ""},
      {"replacing, dashes stripped", "[TOOL:update_file]  科技/old.md \n---\n\n新的正文\n", "已替换: 科技/old.md (4字)",
       "科技/old.md", "新的正文"},
      {"a script is never written", "[TOOL:update_file] 科技/run.sh\n#!/bin/sh\nrm -rf ~", "写入失败: 只能写入 .md 或 .txt 文件: 科技/run.sh",
       "科技/run.sh", ""},
      {"nor a desktop entry", "[TOOL:update_file] 科技/app.desktop\n[Desktop Entry]\nExec=sh", "写入失败: 只能写入 .md 或 .txt 文件",
       "科技/app.desktop", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // All rows answer to the same agent marker, so the rules of the row before are dropped first;
    // its last reply would otherwise remain in force.
    model.clear_rules();
    agent_says({row.reply + "\n[DONE]"});
    // The "1" allows a write that gets as far as asking. No further user line is needed, because
    // [DONE] ends the run.
    chat({"写", "1"});
    // The reply ended the run: its tool results were shown, not sent.
    EXPECT_TRUE(contains(screen, "[Agent] 工具结果: " + row.result)) << screen;
    // An empty `content` means that the file must not exist, so a row cannot expect an empty file.
    if (row.content.empty()) {
      EXPECT_EQ(fs::exists(kb / row.file), false);
    } else {
      EXPECT_EQ(test::read_file(kb / row.file), row.content);
    }
    EXPECT_TRUE(contains(screen, "[Agent] 任务完成"));
  }
}

TEST_F(VideoAgentTest, AnAIReviewDecidesAndFailsClosed) {
  struct Row {
    const char* name;
    std::string review;
    bool written;
    std::string line;
  };
  // A write needs a decoded answer with safe set to true. Missing braces and undecodable braces
  // both refuse, each with its own message. Text before the braces is ignored, as the 结论 in the
  // third row shows.
  const Row rows[] = {
      {"no braces", "看起来很安全", false, "[Agent] AI审查无法解析，拒绝执行"},
      {"braces that do not decode", "{safe: yes}", false, "[Agent] AI审查异常("},
      {"judged unsafe", R"(结论 {"safe": false, "reason": "会覆盖笔记"})", false, "[Agent] AI审查不通过: 会覆盖笔记"},
      {"judged safe", R"({"safe": true, "reason": "新建笔记"})", true, "[Agent] AI审查通过: 新建笔记"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    // Each row needs n.md to be absent: a leftover would make the existence check meaningless and
    // turn 已新建 into 已替换. The error code keeps a failed removal from throwing.
    fs::remove(kb / "n.md", ec);
    model.clear_rules();
    model.add_rule("review", kReviewMarker, row.review);
    AgentRun r = fresh_run();
    // Answer "4" hands the decision to the AI review. The tool is called directly, so the review
    // is the one model reply a row needs.
    const std::string result = tool(_agent_update_file(r, "n.md", "# 笔记"), {"4"});
    EXPECT_EQ(fs::exists(kb / "n.md"), row.written);
    EXPECT_EQ(result, row.written ? "已新建: n.md (4字)" : "AI审查不通过，取消新建");
    EXPECT_TRUE(contains(screen, "[Agent] 启动AI安全审查..."));
    EXPECT_TRUE(contains(screen, row.line)) << screen;
  }
  const auto sent = model.model_requests();
  ASSERT_FALSE(sent.empty());
  // The reviewer is told the tool, the operation and a preview of the new text with its length, so
  // its verdict can rest on what would be written.
  EXPECT_TRUE(contains(sent.back().last_user_text(), "工具: update_file\n操作: 新建知识库文件: n.md\n详情: 新内容(4字): # 笔记..."));
}

// ---- reading and confinement ----------------------------------------------------------------------

TEST_F(VideoAgentTest, ReadingFindsANoteByItsBvIdAndCutsLongFiles) {
  note("数学/线性代数/[BV1xx411c7mD] - 矩阵.md", "# 矩阵\n内容");
  // One character over the 5000 limit, the shortest text that gets cut.
  note("长/[BV1ff411c7ff] - 长文.md", std::string(5001, 'a'));
  // The model names the note by its BV id alone, without folder or title. The lookup has to search
  // the nested folders and then use the full relative path in the result.
  agent_says({"[TOOL:read_file] BV1xx411c7mD", "读完了[DONE]"});
  // One user line is enough: the tool result is sent back without asking, and the second reply
  // ends the conversation with its [DONE].
  chat({"看看那篇矩阵笔记"});
  EXPECT_TRUE(contains(screen, "[Agent] 模糊匹配到: 数学/线性代数/[BV1xx411c7mD] - 矩阵.md"));
  EXPECT_TRUE(contains(tool_results(), "文件内容 (数学/线性代数/[BV1xx411c7mD] - 矩阵.md):\n---\n# 矩阵\n内容\n---"));
  EXPECT_TRUE(contains(screen, "[Agent] 对话结束"));

  AgentRun r = fresh_run();
  const std::string long_text = tool(_agent_read_file(r, "长/[BV1ff411c7ff] - 长文.md"));
  EXPECT_TRUE(long_text.ends_with(std::string(5000, 'a') + "\n\n... (文件过长，已截断至5000字)\n---"));
  EXPECT_EQ(tool(_agent_read_file(r, "没有/这个.md")), "文件不存在: 没有/这个.md\n可用 /files 命令查看所有文件");
}

TEST_F(VideoAgentTest, EveryFileToolRefusesPathsThatLeaveTheKnowledgeBase) {
  fs::create_directories(kb / "科技");
  // The names of these three links lie inside the knowledge base and their targets outside, so a
  // check of the path text alone would let them through. They cover a file, a folder and a target
  // that does not exist.
  fs::create_symlink(outside / "x.md", kb / "科技/link.md");
  fs::create_symlink(outside, kb / "科技/out");
  fs::create_symlink(outside / "none.md", kb / "科技/dangling.md");
  const std::string absolute = (outside / "x.md").string();
  // The second path goes down one folder and up two, so it ends beside the knowledge base although
  // it begins inside. The absolute path names the outside file directly.
  const std::vector<std::string> paths = {"../x.md", "科技/../../x.md", absolute, "科技/link.md", "科技/out/x.md",
                                          "科技/dangling.md"};
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    AgentRun r = fresh_run();
    r.auto_allow = {"update_file", "delete_file", "open_file"};  // nothing may depend on a prompt
    // Reading, deleting and opening answer as if the file did not exist. Updating, which may
    // create files, says that the path is out of range.
    EXPECT_TRUE(tool(_agent_read_file(r, path)).starts_with("文件不存在: " + path));
    EXPECT_EQ(tool(_agent_delete_file(r, path)), "文件不存在: " + path);
    EXPECT_TRUE(tool(_agent_update_file(r, path, "# 改写")).starts_with("写入失败: 路径超出知识库范围")) << path;
    EXPECT_EQ(tool(_agent_open_file(r, path)), "文件不存在: " + path);
    EXPECT_EQ(test::read_file(outside / "x.md"), "外面的文件");
    // Writing through the dangling link would create its target, so the absence of none.md is
    // checked along with the unchanged x.md.
    EXPECT_FALSE(fs::exists(outside / "none.md"));
  }
  // Deleting through a link must not remove the link either.
  EXPECT_TRUE(fs::exists(kb / "科技/link.md"));
}

TEST_F(VideoAgentTest, DeletingAsksAndLeavesTheIndexAlone) {
  note("科技/[BV1gg411c7gg] - 删.md", "第一行\n第二行");
  AgentRun r = fresh_run();
  // An empty answer to the confirmation counts as consent, so the file is deleted. The question
  // shows a preview with the line breaks turned into spaces.
  EXPECT_EQ(tool(_agent_delete_file(r, "科技/[BV1gg411c7gg] - 删.md"), {""}), "已删除: 科技/[BV1gg411c7gg] - 删.md");
  EXPECT_TRUE(contains(screen, "删除知识库文件: 科技/[BV1gg411c7gg] - 删.md\n  详情: 文件预览: 第一行 第二行..."));
  EXPECT_FALSE(fs::exists(kb / "科技/[BV1gg411c7gg] - 删.md"));
  // A folder gets its own refusal and stays where it is, even though the only note in it is gone.
  EXPECT_EQ(tool(_agent_delete_file(r, "科技")), "删除失败: 科技 是文件夹，只能删除文件");
  EXPECT_TRUE(fs::exists(kb / "科技"));
}

// A video's note that the agent writes at the user's request is filed for the user: with one row,
// ending an earlier deletion of the video's note; a row that cannot be written leaves the note.
TEST_F(VideoAgentTest, WritingAVideosNoteFilesItForTheUser) {
  const std::string rel = "科技/[BV1gg411c7gg] - 改写.md";
  // Reads the file anew on each call, so every check sees what the tool has just stored.
  auto metadata = [] { return Json::parse(test::read_file(core::KB_METADATA_FILE())); };
  // Starts with the video recorded as deleted and no rows, the state in which a new note has to
  // clear the deletion.
  test::write_file(core::KB_METADATA_FILE(),
                   Json{{"file_index", Json::object()}, {"deleted_notes", {{"BV1gg411c7gg", {{"path", rel}, {"deleted", ""}}}}}}.dump());
  AgentRun r = fresh_run();
  r.auto_allow = {"update_file"};
  // Two writes in a row, the first creating and the second replacing. The lengths count
  // characters, heading mark and space included: "# 新笔记" is five, "# 再改一次" six.
  EXPECT_EQ(tool(_agent_update_file(r, rel, "# 新笔记")), "已新建: " + rel + " (5字)");
  EXPECT_EQ(tool(_agent_update_file(r, rel, "# 再改一次")), "已替换: " + rel + " (6字)");
  EXPECT_EQ(test::read_file(kb / rel), "# 再改一次");
  const Json rows = metadata()["file_index"]["科技"];
  // The second write must update the row of the first, not add another. Its title comes from the
  // file name, the part after the id and the dash.
  ASSERT_EQ(rows.size(), 1u) << rows;
  EXPECT_EQ(rows[0]["bvid"], "BV1gg411c7gg");
  EXPECT_EQ(rows[0]["title"], "改写");
  EXPECT_FALSE(metadata().value("deleted_notes", Json::object()).contains("BV1gg411c7gg"));

  std::string refused;
  {
    // Writes to the metadata fail inside this block alone. It ends before the checks, which then
    // read the note under normal conditions.
    test::FullDisk full("knowledge_metadata.json");
    refused = tool(_agent_update_file(r, rel, "# 第三版"));
  }
  EXPECT_EQ(refused, "写入失败: 知识库元数据写入失败，笔记未改动");
  EXPECT_EQ(test::read_file(kb / rel), "# 再改一次");
}

// ---- opening -------------------------------------------------------------------------------------------

class OpenFileTest : public VideoAgentTest {
 protected:
  void SetUp() override {
    VideoAgentTest::SetUp();
    // Stands in for the desktop opener and appends each argument it receives as a line to
    // opened.txt, so a test can see what would have been opened and how often.
    test::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened.string() + "'\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    // The folder goes in front of the existing PATH, so the recording script is found before a
    // real xdg-open while other programs stay reachable.
    path_env = std::make_unique<test::ScopedEnv>("PATH", bin.string() + ":" + std::getenv("PATH"));
  }
  // A missing file means that the opener never ran, which reads as an empty record.
  std::string opened_files() const { return fs::exists(opened) ? test::read_file(opened) : ""; }

  fs::path bin = temp.path() / "bin";
  fs::path opened = temp.path() / "opened.txt";
  // Held by pointer because the variable is set in SetUp, after the script has been written.
  std::unique_ptr<test::ScopedEnv> path_env;
};

TEST_F(OpenFileTest, OpensOnlyAfterConfirmationAndOnlyDocumentsOrPictures) {
  note("科技/总结.md", "# 总结");
  note("科技/run.sh", "#!/bin/sh\necho hi");
  note("科技/app.desktop", "[Desktop Entry]\nExec=sh");
  // The name ends in .pdf but the link leads to a script, both inside the knowledge base. The kind
  // is judged by the target, so this one must be refused as well.
  fs::create_symlink(kb / "科技/run.sh", kb / "科技/fake.pdf");

  AgentRun r = fresh_run();
  // "3" refuses, and the opener must not have run.
  EXPECT_EQ(tool(_agent_open_file(r, "科技/总结.md"), {"3"}), "用户取消打开");
  EXPECT_TRUE(contains(screen, "[Agent权限确认] open_file"));
  EXPECT_EQ(opened_files(), "");

  for (const std::string refused : {"科技/run.sh", "科技/app.desktop", "科技/fake.pdf"}) {
    SCOPED_TRACE(refused);
    // Consent is at hand but never asked for: the kind of file is checked before the question, so
    // no answer can open a script.
    EXPECT_TRUE(tool(_agent_open_file(r, refused), {"1"}).starts_with("打开失败: 只能打开知识库内的文档或图片"));
    EXPECT_FALSE(contains(screen, "[Agent权限确认]"));
  }
  EXPECT_EQ(opened_files(), "");

  // Through the model, with an absolute path inside the knowledge base.
  const std::string absolute = (kb / "科技/总结.md").string();
  agent_says({"[TOOL:open_file] " + absolute + "\n[DONE]"});
  chat({"打开总结", "1"});
  // The opener gets the resolved path, while the message to the user repeats the path as given.
  // The exact comparison also shows that it ran once.
  EXPECT_EQ(opened_files(), fs::canonical(absolute).string() + "\n");
  EXPECT_TRUE(contains(screen, "[Agent] 工具结果: 已用系统默认程序打开: " + absolute));
}

// ---- subtitles, analysis and /done ----------------------------------------------------------------------

TEST_F(VideoAgentTest, AFailedSubtitleFetchIsServedFromTheCacheAndDoneDoesNotFetchAgain) {
  // The fetch throws here instead of returning a result.
  subtitles_answer({}, "连接被重置");
  agent_says({"[TOOL:fetch_subtitles]", "[TOOL:fetch_subtitles] ", "字幕拿不到"});
  chat({"总结一下", "/done", "/exit"});
  // The failure text is cached like a subtitle. The second tool call and /done both use it, so
  // three needs lead to one fetch.
  EXPECT_EQ(fetches, 1);
  EXPECT_TRUE(contains(screen, "[Agent] 字幕获取异常: 连接被重置"));
  EXPECT_TRUE(contains(screen, "[Agent] 使用缓存字幕 ("));
  const std::string results = tool_results();
  EXPECT_EQ(occurrences(results, "[工具 fetch_subtitles 执行结果]:\n[字幕获取失败] 连接被重置"), 2u);
  // A cached failure must not be announced to the model as complete subtitles.
  EXPECT_FALSE(contains(results, "已获取完整字幕"));
  // "/done" reused the cached text and told the model nothing until the next message.
  EXPECT_TRUE(contains(screen, "[Agent] /done: 自动运行完整分析管道..."));
  EXPECT_TRUE(contains(screen, "[Agent] 复用已获取的字幕 ("));
  EXPECT_TRUE(contains(screen, "[Agent] 【视频分析完成】\nAI评分: 8.2/10"));
  // Three replies, three requests: two tool calls continued by themselves, and the third handed
  // the turn back. /done runs the analysis without an agent turn of its own.
  EXPECT_EQ(agent_conversations().size(), 3u);
}

TEST_F(VideoAgentTest, TheFullAnalysisAsksFirstAndFilesTheNote) {
  test::FakeSearch search;
  // The analysis also searches the web, so the hosts of both fake servers are joined in one
  // variable; setting it for one alone would leave the other's hosts unmapped.
  test::ScopedEnv web("MIRAWEN_HOST_MAP", site.host_map() + "," + search.host_map());
  subtitles_answer({true, on_topic(400), "", false});
  agent_says({"[TOOL:fetch_subtitles] [TOOL:analyze_video]", "[TOOL:analyze_video]", "已归档，收工[DONE]"});
  // The first analysis is refused with "3", the model asks for it again in its second reply, and
  // "1" allows that one. The subtitle fetch takes no answer, so the two lines match the two
  // questions.
  chat({"分析并归档", "3", "1"});
  const std::string results = tool_results();
  EXPECT_TRUE(contains(results, "[数据上下文] 已获取完整字幕(400字)。"));
  EXPECT_TRUE(contains(results, "[工具 analyze_video 执行结果]:\n用户取消完整分析\n\n[数据上下文] 视频完整分析已完成"));
  EXPECT_TRUE(contains(screen, "完整分析视频《线性代数 矩阵乘法讲解》(ASR+视觉帧+评论+弹幕→归档)\n  详情: 预计耗时30-90秒，消耗API配额"));
  EXPECT_TRUE(contains(screen, "[Agent] 开始完整视频分析..."));
  EXPECT_TRUE(contains(results, "AI评分: 8.2/10\nAI判断: 讲解清楚，例子具体\n学习主题: 线性代数\n"));
  EXPECT_TRUE(contains(results, "已归档: [BV1Le4y1N7aQ] - 线性代数 矩阵乘法讲解.md"));
  EXPECT_TRUE(contains(screen, "[Agent] 已归档到知识库"));
  EXPECT_TRUE(contains(screen, "[Agent] 对话结束"));
  bool filed = false;
  // The category folder is chosen during filing, so the whole tree is searched for the id instead
  // of checking one path.
  for (const auto& entry : fs::recursive_directory_iterator(kb)) {
    filed = filed || contains(entry.path().filename().string(), "[BV1Le4y1N7aQ]");
  }
  EXPECT_TRUE(filed);
}

// ---- the one-instruction agent ------------------------------------------------------------------------

TEST_F(VideoAgentTest, OneInstructionRunsFifteenTurnsAndAnswersUnavailableTools) {
  // The first two replies call tools this mode does not offer. The third calls none and is
  // repeated for all later turns, so the run never finishes by itself.
  agent_says({"[TASK:✗ 读笔记] [TOOL:read_file] 科技/x.md", "[TOOL:分析]", "再想想"});
  one_sentence({"帮我总结视频内容"});
  const auto sent = agent_conversations();
  // The turn limit of fifteen ends the run, with one request for each turn.
  ASSERT_EQ(sent.size(), 15u);
  EXPECT_EQ(sent[0][1].value("content", ""), "帮我总结视频内容");
  // The roles are joined to the texts because they matter here: tool results go back as system
  // messages, the prompts to continue as user messages.
  const Json& last = sent.back();
  std::string all;
  for (const auto& m : last) all += m.value("role", "") + ":" + m.value("content", "") + "\n";
  EXPECT_TRUE(contains(all, "system:[工具 read_file 执行结果]:\n工具 read_file 不可用（一句话模式仅支持基础工具）\n\n请继续。"));
  EXPECT_TRUE(contains(all, "工具 分析 不可用（一句话模式仅支持基础工具）"));
  EXPECT_TRUE(contains(all, "user:[自动继续] 请基于工具结果继续执行。全部完成后输出 [DONE]。"));
    // Replies 3 to 14 had no tool; the fifteenth request carries what followed each.
  EXPECT_EQ(occurrences(all, "user:请继续你的分析，完成所有步骤后输出 [DONE]。"), 12u);
  EXPECT_TRUE(contains(screen, "  ✗ 读笔记 (进行中)"));
  EXPECT_TRUE(contains(screen, "[Agent] 已达到最大自动轮次，自动结束"));
  EXPECT_TRUE(contains(screen, "  一句话Agent执行完毕"));

  // An empty instruction ends before the model is asked, so the count stays at the fifteen
  // requests of the first run.
  one_sentence({""});
  EXPECT_TRUE(contains(screen, "[WARN] 指令为空，退出"));
  EXPECT_EQ(agent_conversations().size(), 15u);
}

TEST_F(VideoAgentTest, OneInstructionRunsAllToolsOfAFinalReply) {
  // The preview tool takes title and description from the site, so the video must be known there.
  test::FakeSite::Video v;
  v.bvid = kBvid;
  v.aid = 3901;
  v.cid = 5901;
  v.title = kTitle;
  v.owner = "数学老师";
  v.desc = "矩阵乘法的几何意义";
  site.set_direct_signature(true);
  site.add_video(v);
  subtitles_answer({true, on_topic(150), "", false});
  // Three tools and [DONE] in one reply. The end mark must not cut the tools short: all three
  // results are shown, yet one request is sent.
  agent_says({"[TOOL:quick_preview] [TOOL:fetch_subtitles] [TOOL:search_knowledge] 矩阵 [DONE]"});
  one_sentence({"看看热度和字幕"});
  EXPECT_EQ(agent_conversations().size(), 1u);
  EXPECT_TRUE(contains(screen, "[Agent] 结果: 标题: 线性代数 矩阵乘法讲解\n简介: 矩阵乘法的几何意义"));
  EXPECT_TRUE(contains(screen, "[OK] 获取到B站字幕 (150字)"));
  EXPECT_TRUE(contains(screen, "[Agent] 结果: 搜索功能: 矩阵"));
  EXPECT_FALSE(contains(screen, "自动继续"));
  EXPECT_FALSE(contains(screen, "已达到最大自动轮次"));
  EXPECT_TRUE(contains(screen, "  一句话Agent执行完毕"));

  // A fetch that reports no subtitles and one that throws give different prefixes. Both calls name
  // the same video and each gets its own answer, so this function asks the fetch anew each time.
  subtitles_answer({false, "[无CC字幕]", "", false});
  const std::string none = run(_inner_fetch_subtitles(*agent, kBvid, kTitle));
  EXPECT_TRUE(none.starts_with("[无字幕] [无CC字幕]")) << none;
  subtitles_answer({}, "断网");
  EXPECT_EQ(run(_inner_fetch_subtitles(*agent, kBvid, kTitle)), "[字幕获取失败] 断网");
}

}  // namespace
}  // namespace mirawen::cli::video_agent_test
