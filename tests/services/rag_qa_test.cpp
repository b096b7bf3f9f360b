/*
 * Tests question answering over a folder of Markdown notes, from cleaning the text to the final
 * answer. Notes are reduced to plain text, scored against the query and returned as snippets with
 * their paths. The answer then comes either from a model that calls the search and open tools, or
 * from one prompt that already holds the passages. If the model gives nothing, the passages are
 * shown instead. Retrieval tests use a temporary folder, while answer and tool tests share the
 * default knowledge base on disk and so clear it first.
 */
#include "services/rag_qa.hpp"

#include "core/config.hpp"
#include "core/globals.hpp"
#include "services/_services_ai.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_model.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"
#include "support/test_root.hpp"

#include <cstdio>

namespace fs = std::filesystem;

namespace mirawen::services {
namespace {

using test::run_coroutine;

std::vector<KnowledgeChunk> retrieve(const std::string& query, int max_chunks, const fs::path& folder) {
  return run_coroutine(retrieve_chunks(query, max_chunks, folder));
}

TEST(NotePlainText, MarkupIsReducedToItsText) {
  struct Row {
    const char* markdown;
    const char* plain;
  };
  // Closed code fences vanish with their content, but an unclosed one loses just its marks, so the
  // rest of the note stays searchable. An image is dropped whole, a link keeps its label, and a
  // link without a label is left as typed. White space, including the full-width space, shrinks to
  // one blank, and an invalid byte becomes the replacement character U+FFFD.
  const Row rows[] = {
      {"# 标题\n\n> 引用 **粗体** _斜_ `code` --- 完", "标题 引用 粗体 斜 code 完"},
      {"前\n```python\nprint('x')\n```\n后", "前 后"},
      {"a```x```b", "ab"},
      {"未闭合 ``` 代码", "未闭合 代码"},
      {"看图 ![示意图](img/a.png) 和 [官方文档](https://x.org/a_b) 以及 [](空) [孤]括号", "看图 和 官方文档 以及 [](空) [孤]括号"},
      {"  多个\t\t空白\u3000全角\r\n行  ", "多个 空白 全角 行"},
      {"Hello! [x] 1 ! [", "Hello! [x] 1 ! ["},
      {"坏字节\xff结束", "坏字节\xEF\xBF\xBD结束"},
      {"```\n只有代码\n```\n", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(note_plain_text(row.markdown), row.plain) << row.markdown;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own empty folder.
class RetrievalTest : public ::testing::Test {
 protected:
  void note(const std::string& rel, const std::string& text) const { test::write_file(dir / rel, text); }
  test::TempDir dir;
};

TEST_F(RetrievalTest, ScoresByCompactMatchTokensAndChineseCharacters) {
  note("AI/机器学习入门.md", "# 入门\n机器学习是人工智能的分支。");
  note("AI/深度.md", "深度学习也属于机器的学习方法。");  // tokens and characters, no compact match
  note("杂项/English.md", "A Cat sat on the mat.");
  auto chunks = retrieve("机器 学习", 5, dir.path());
  ASSERT_EQ(chunks.size(), 2u);
  // The query without its space, 机器学习, is found in the note and gives 5. The two tokens add 1 each
  // and the four Chinese characters 0.08 each: 5 + 2 + 0.32 = 7.32. The second note lacks the
  // joined form and keeps 2.32.
  EXPECT_DOUBLE_EQ(chunks[0].score, 7.32);
  EXPECT_EQ(chunks[0].title, "机器学习入门");
  EXPECT_EQ(chunks[0].path, "AI/机器学习入门.md");
  EXPECT_EQ(chunks[0].snippet, "入门 机器学习是人工智能的分支。");
  EXPECT_DOUBLE_EQ(chunks[1].score, 2.32);
  // A repeated token counts again, a repeated character once.
  chunks = retrieve("学习 学习", 1, dir.path());
  ASSERT_EQ(chunks.size(), 1u);
  // The joined form 学习学习 is not in any note. The token counts twice and the two different
  // characters once each: 2 + 0.16 = 2.16.
  EXPECT_DOUBLE_EQ(chunks[0].score, 2.16);

  // A one-character query still scores through the compact match; case does not matter, and the
  // file name takes part.
  chunks = retrieve("A", 5, dir.path());
  ASSERT_EQ(chunks.size(), 1u);
  // A single letter earns no token point, which leaves the 5 for the compact match. The AI folder
  // does not match, so folder names take no part in the score.
  EXPECT_DOUBLE_EQ(chunks[0].score, 5.0);
  chunks = retrieve("english", 5, dir.path());
  ASSERT_EQ(chunks.size(), 1u);
  // The word stands in the file name alone: 5 for the compact match and 1 for the token.
  EXPECT_DOUBLE_EQ(chunks[0].score, 6.0);

  note("杂项/全角.md", "ＧＰＵ加速");
  // Case is also ignored for full-width letters, which plain ASCII lowering would miss.
  chunks = retrieve("ｇｐｕ", 5, dir.path());
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].title, "全角");

  EXPECT_TRUE(retrieve("  ", 5, dir.path()).empty());
  EXPECT_TRUE(retrieve("机器", 5, dir / "missing").empty());
}

TEST_F(RetrievalTest, LimitsOrderAndSnippets) {
  for (int i = 0; i < 7; ++i) note("n" + std::to_string(i) + ".md", "关于 Rust 的笔记 " + std::to_string(i));
  note(".versions/旧/n.md", "Rust rust");  // dot folders are searched too
  // Its one mention of Rust is inside a code fence, which is removed before scoring, and the file
  // name does not contain the word.
  note("only-code.md", "```rust\nfn main() { println!(\"Rust\"); }\n```\n");
  note("n.md.bak", "Rust");
  struct Row {
    int max_chunks;
    std::size_t returned;
  };
  // Zero means the default of 5, a negative number is raised to 1, and 50 returns the eight notes
  // that match: the seven numbered ones and the one in the dot folder.
  for (auto row : {Row{0, 5}, Row{-1, 1}, Row{3, 3}, Row{50, 8}}) {
    auto chunks = retrieve("rust", row.max_chunks, dir.path());
    ASSERT_EQ(chunks.size(), row.returned) << row.max_chunks;
    // Equal scores keep the order of the walk: files before folders, by name.
    EXPECT_EQ(chunks[0].path, "n0.md");
    for (const auto& c : chunks) EXPECT_NE(c.path, "only-code.md");
  }
  EXPECT_EQ(retrieve("rust", 50, dir.path()).back().path, ".versions/旧/n.md");

  // The snippet starts 260 characters before the first match and is 900 characters long.
  std::string text = std::string(1000, 'x') + " 目标词 " + std::string(1000, 'y');
  note("long.md", text);
  auto chunks = retrieve("目标词", 1, dir.path());
  ASSERT_EQ(chunks.size(), 1u);
  // The match is at character 1001, after 1000 x and a space, so the snippet starts at 741. That
  // leaves 259 x, the space, three characters, another space and 636 y, which add up to 900.
  EXPECT_EQ(chunks[0].snippet, std::string(259, 'x') + " 目标词 " + std::string(636, 'y'));
  EXPECT_EQ(utils::cp_len(chunks[0].snippet), 900u);
}

TEST_F(RetrievalTest, ManyNotesAreScoredInSlicesAndMergedInWalkOrder) {
  char name[32];
  for (int i = 0; i < 1100; ++i) {
    // Zero-padded numbers make the order by name equal to the order of creation, so the expected
    // ties are known.
    std::snprintf(name, sizeof name, "f%04d.md", i);
    note(name, "kotlin");
  }
  note("z/best.md", "kotlin 协程");
  auto chunks = retrieve("kotlin 协程", 3, dir.path());
  ASSERT_EQ(chunks.size(), 3u);
  // The best note is the last one walked, so it can come first just by score. The others tie at
  // 1.0 and must keep the order of the walk even after their slices are merged.
  EXPECT_EQ(chunks[0].path, "z/best.md");
  EXPECT_EQ(chunks[1].path, "f0000.md");
  EXPECT_EQ(chunks[2].path, "f0001.md");
  EXPECT_DOUBLE_EQ(chunks[1].score, 1.0);
}

TEST_F(RetrievalTest, OpenNoteStaysInsideTheFolder) {
  note("AI/笔记.md", "完整内容");
  test::TempDir outside;
  test::write_file(outside / "secret.md", "secret");
  // Both links lie inside the folder but lead out of it, so the check has to work on the resolved
  // path and not on the typed one.
  fs::create_symlink(outside / "secret.md", dir / "AI" / "link.md");
  fs::create_directory_symlink(outside.path(), dir / "out");
  // This folder's name begins with the whole name of the note folder. A plain comparison of
  // leading text would accept it, so the row needs a check by path component.
  test::write_file(dir.path().string() + "-x/n.md", "sibling");
  struct Row {
    fs::path path;
    const char* message;
  };
  const Row refused[] = {
      {"../config.json", "禁止访问知识库外部路径"},
      {"AI/link.md", "禁止访问知识库外部路径"},
      {"out/secret.md", "禁止访问知识库外部路径"},
      {dir.path().string() + "-x/n.md", "禁止访问知识库外部路径"},
      {"AI/没有.md", "笔记不存在"},
      {"AI", "笔记不存在"},
  };
  for (const auto& row : refused) {
    auto r = open_note(row.path, dir.path());
    EXPECT_FALSE(r.ok) << row.path;
    EXPECT_EQ(r.message, row.message) << row.path;
    EXPECT_EQ(r.content, "");
  }
  // The reported path is relative and normalised, so the ./ step is gone from it.
  auto r = open_note("AI/./笔记.md", dir.path());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.path, "AI/笔记.md");
  EXPECT_EQ(r.content, "完整内容");
  // The sibling lies outside the temporary folder, so it has to be removed by hand.
  fs::remove_all(dir.path().string() + "-x");
}

// The default knowledge base with two notes, and the fake model configured.
class AnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::remove_test_tree(kb);
    test::write_file(kb / "AI" / "[BV1xx411c7mD] - 机器学习.md", "# 机器学习\n监督学习需要标注数据。");
    test::write_file(kb / "杂项" / "做饭.md", "番茄炒蛋要先炒蛋。");
    detail::reset_cooldown_for_tests();
    configure(fake.api_base(), "brain-model");
  }
  static void configure(const std::string& base, const std::string& model) {
    Json cfg = core::load_config();
    cfg["api"]["unified_api_key"] = "sk-test";
    cfg["api"]["unified_base_url"] = base;
    cfg["api"]["model_brain"] = model;
    ASSERT_TRUE(core::save_config(cfg));
  }
  // Builds the settings passed straight to answer_question, while key, address and model name go
  // through the saved config file. max_chunks is a Json value, so a test may pass any type.
  static Json rag(bool enabled, bool tools, Json max_chunks = 5) {
    return {{"rag_qa", {{"enabled", enabled}, {"enable_function_calling", tools}, {"max_context_chunks", max_chunks}}}};
  }

  const fs::path kb = core::FROZEN_KNOWLEDGE_BASE_DIR();
  test::ScopedEnv scale{"MIRAWEN_TIME_SCALE", "0.001"};
  test::ScopedEnv key{"BILI_AI_API_KEY", std::nullopt}, base{"BILI_AI_BASE_URL", std::nullopt};
  test::ScopedEnv brain{"BILI_AI_MODEL_BRAIN", std::nullopt}, proxy{"HTTPS_PROXY", std::nullopt};
  test::FakeModel fake;
};

TEST_F(AnswerTest, ModelSearchesOpensAndAnswers) {
  // The replies are queued and used one per request: a search, then two opens in a single turn,
  // then the final text. This gives the three requests counted below.
  fake.reply_tool_calls({{"search_note", {{"query", "监督学习"}}}});
  fake.reply_tool_calls({{"open_note", {{"path", "AI/[BV1xx411c7mD] - 机器学习.md"}}}, {"open_note", {{"path", "../x"}}}});
  fake.reply_text("监督学习需要标注数据。来源：AI/[BV1xx411c7mD] - 机器学习.md");
  auto answer = run_coroutine(answer_question("什么是监督学习", rag(true, true)));
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.answer, "监督学习需要标注数据。来源：AI/[BV1xx411c7mD] - 机器学习.md");
  // In tool mode the list of sources stays empty; the note is named in the model's own text.
  EXPECT_TRUE(answer.sources.empty());

  auto requests = fake.model_requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].tools(), get_function_tools());
  EXPECT_DOUBLE_EQ(requests[0].temperature(), 0.3);
  EXPECT_EQ(requests[0].last_user_text(), "什么是监督学习");
  // The last request repeats the whole conversation, so it holds the results of all three tool
  // calls in the order they were made.
  Json sent = requests[2].messages();
  std::vector<std::string> tool_results;
  for (const auto& m : sent)
    if (m["role"] == "tool") tool_results.push_back(m["content"]);
  ASSERT_EQ(tool_results.size(), 3u);
  EXPECT_EQ(tool_results[0], "[[BV1xx411c7mD] - 机器学习] (AI/[BV1xx411c7mD] - 机器学习.md)\n机器学习 监督学习需要标注数据。");
  EXPECT_EQ(tool_results[1], "# 机器学习\n监督学习需要标注数据。");
  // A refused path is handed to the model as an ordinary tool result, and the loop goes on to an
  // answer.
  EXPECT_EQ(tool_results[2], "打开失败: 禁止访问知识库外部路径");
}

TEST_F(AnswerTest, PassagesAnswerWithoutTools) {
  fake.reply_text("需要标注数据。来源：AI/[BV1xx411c7mD] - 机器学习.md");
  auto answer = run_coroutine(answer_question("监督学习", rag(true, false, 0)));
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.answer, "需要标注数据。来源：AI/[BV1xx411c7mD] - 机器学习.md");
  ASSERT_EQ(answer.sources.size(), 1u);
  EXPECT_EQ(answer.sources[0].path, "AI/[BV1xx411c7mD] - 机器学习.md");
  auto requests = fake.model_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].tools().is_null());
  std::string prompt = requests[0].last_user_text();
  EXPECT_NE(prompt.find("【知识片段】\n[来源 1] [BV1xx411c7mD] - 机器学习\n路径：AI/[BV1xx411c7mD] - 机器学习.md\n"
                        "片段：机器学习 监督学习需要标注数据。\n\n【用户问题】\n监督学习"),
            std::string::npos)
      << prompt;

  // With no matching passage the fixed reply is returned without asking the model. The request
  // count at the end of the test covers this case and both disabled ones.
  answer = run_coroutine(answer_question("天气预报", rag(true, false)));
  EXPECT_EQ(answer.answer, "知识库中暂未检索到相关内容。");
  EXPECT_TRUE(answer.sources.empty());

  answer = run_coroutine(answer_question("监督学习", rag(false, true)));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.answer, "RAG 问答未启用，请在 config.json 的 rag_qa.enabled 开启。");
  // Settings without a rag_qa section behave like disabled ones.
  EXPECT_EQ(run_coroutine(answer_question("监督学习", Json::object())).answer, answer.answer);
  EXPECT_EQ(fake.model_requests().size(), 1u);
}

TEST_F(AnswerTest, WithoutAModelTheFoundPassagesAreStillShown) {
  // An empty model name means no request can be made. The answer still counts as ok, because the
  // passages found are worth showing with the reason for the failure.
  configure(fake.api_base(), "");
  auto answer = run_coroutine(answer_question("番茄", rag(true, true)));
  EXPECT_TRUE(answer.ok);
  ASSERT_EQ(answer.sources.size(), 1u);
  EXPECT_EQ(answer.answer,
            "已检索到相关片段，但 AI 回答失败：AI 未返回内容\n\n[来源 1] 做饭\n路径：杂项/做饭.md\n片段：番茄炒蛋要先炒蛋。");
  EXPECT_TRUE(fake.model_requests().empty());

  // A model that stays silent in the tool loop is no answer either.
  configure(fake.api_base(), "brain-model");
  fake.set_default_reply("");
  answer = run_coroutine(answer_question("番茄", rag(true, true)));
  EXPECT_TRUE(answer.answer.starts_with("已检索到相关片段，但 AI 回答失败")) << answer.answer;
  EXPECT_EQ(answer.sources.size(), 1u);
}

TEST(NoteTools, DispatcherFormatsResultsAndRejectsBadArguments) {
  const fs::path kb = core::FROZEN_KNOWLEDGE_BASE_DIR();
  // There is no fixture here, and notes left by other tests would also match the queries.
  fs::remove_all(kb);
  test::write_file(kb / "a.md", std::string(600, 'q'));
  test::write_file(kb / "b.md", "q");
  // The count may arrive as a string, as models sometimes send it. Each snippet is cut to 500 of
  // the 600 characters, while open_note below returns the note whole.
  EXPECT_EQ(run_coroutine(run_note_tool("search_note", {{"query", "q"}, {"max_chunks", "1"}})),
            "[a] (a.md)\n" + std::string(500, 'q'));
  EXPECT_EQ(run_coroutine(run_note_tool("search_note", {{"query", "q"}, {"max_chunks", 2.9}})),
            "[a] (a.md)\n" + std::string(500, 'q') + "\n\n[b] (b.md)\nq");
  EXPECT_EQ(run_coroutine(run_note_tool("search_note", {{"query", "zzz"}})), "未找到匹配的笔记。");
  // A count that is not a number is the one bad input here that throws. A missing path and an
  // unknown tool name come back as text the model can read.
  EXPECT_THROW(run_coroutine(run_note_tool("search_note", {{"query", "q"}, {"max_chunks", "很多"}})),
               std::invalid_argument);
  EXPECT_EQ(run_coroutine(run_note_tool("open_note", {{"path", "a.md"}})), std::string(600, 'q'));
  EXPECT_EQ(run_coroutine(run_note_tool("open_note", Json::object())), "打开失败: 笔记不存在");
  EXPECT_EQ(run_coroutine(run_note_tool("rm", Json::object())), "未知工具: rm");
}

}  // namespace
}  // namespace mirawen::services
