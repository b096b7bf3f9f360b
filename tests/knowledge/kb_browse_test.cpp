/*
 * Exercises the console's view of the knowledge base: counting categories, printing the folder
 * tree, searching note text and removing duplicates. Each test builds a small folder tree through
 * the shared fixture, runs one console function on string streams and compares the printed text
 * and the files left behind. Counting is more than a read, since it also prunes index rows whose
 * note is gone and writes the metadata back. The last test therefore runs it against a second
 * process that is filing notes into the same metadata, and checks that neither side loses the
 * other's rows.
 */
#include "knowledge/kb_browse.hpp"
#include "knowledge/kb_classifier.hpp"

#include "kb_fixture.hpp"
#include "support/child_role.hpp"

#include <sys/wait.h>

#include <filesystem>
#include <sstream>
#include <string>

namespace mirawen::knowledge {
namespace {

namespace fs = std::filesystem;
using BrowseTest = KbTest;

const std::string kRed = "\033[31m", kReset = "\033[0m";

// Plays a console session: the input is everything the user types, and reading beyond it meets the
// end of the stream instead of blocking.
std::string run(void (*fn)(std::istream&, std::ostream&), const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out;
  fn(in, out);
  return out.str();
}

// Moves on by one character after a hit, so overlapping occurrences count separately: "aa" is
// found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(BrowseTest, CountPrunesIndexButKeepsCategories) {
  fs::create_directories(kb() / "一");
  fs::create_directories(kb() / "二");
  fs::create_directories(kb() / ".versions");
  // Dot folders are not categories, so the three folders give 2.
  EXPECT_EQ(count_knowledge_categories(), "2");  // no metadata file: the folders

  note("科技", "BV1K00000001", "在");
  Json doc = {{"categories", {{"科技", Json::object()}, {"影视", Json::object()}}},
              {"file_index", {{"科技", {row("BV1K00000001", "在")}}, {"影视", {row("BV1K00000002", "删了")}}}},
              {"last_updated", "old"}};
  test::write_file(metadata_file(), doc.dump(2));
  // Only 科技 still has a listed note on disk. The row in 影视 points to a file that does not exist,
  // so it is pruned and its key goes with it.
  EXPECT_EQ(count_knowledge_categories(), "1");
  Json after = metadata();
  EXPECT_EQ(after["file_index"], Json({{"科技", {row("BV1K00000001", "在")}}}));
  // Pruning touches the index alone; a category that became empty stays listed under "categories".
  EXPECT_EQ(after["categories"], doc["categories"]);
  EXPECT_NE(after["last_updated"], "old");

  // Valid JSON but not an object: the count answers with an error text and does not throw.
  test::write_file(metadata_file(), "[1, 2]");
  EXPECT_TRUE(count_knowledge_categories().starts_with("ERR:"));
}

TEST_F(BrowseTest, TreeMarksTheLastListedEntry) {
  note("learn/code", "BV1B00000001", "a");
  test::write_file(kb() / "learn" / "zz.png", "png");  // last by name, not printed
  test::write_file(kb() / "readme.txt", std::string(2048, 'x'));
  fs::create_directories(kb() / ".hidden");
  std::ostringstream out;
  browse_kb_structure(out);
  std::string text = out.str();
  EXPECT_TRUE(text.starts_with("\n\033[36m知识库目录结构:\033[0m\n📂 " + kb().string() + "\n")) << text;
  EXPECT_NE(text.find("├── \033[32m[FILE] learn\033[0m\n"), std::string::npos) << text;
  // "code" gets the branch mark and not the closing one, because zz.png follows it in the folder
  // even though images are not printed.
  EXPECT_NE(text.find("│   ├── \033[32m[FILE] code\033[0m\n"), std::string::npos) << text;
  EXPECT_NE(text.find("│   │   └── 📄 \033[34m[BV1B00000001] - a.md\033[0m (7 B)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("└── 📄 \033[34mreadme.txt\033[0m (2.0 KB)\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(".hidden"), std::string::npos);
  EXPECT_EQ(count_of(text, "└── "), 2u);  // none for "learn", whose last entry is the image
}

TEST_F(BrowseTest, SearchCountsCaseInsensitivelyAndMarksExactCase) {
  test::write_file(kb() / "a/one.md", "note, Note and note");
  test::write_file(kb() / "b/two.txt", "NOTE " + std::string(300, 'x'));
  test::write_file(kb() / ".versions/old.md", "note note note note");
  test::write_file(kb() / "c/skip.json", "note");
  test::write_file(kb() / "c/bad.md", "note \xFF");  // not UTF-8: skipped
  // The spaces around the keyword are trimmed before the search.
  std::string out = run(search_knowledge_content, " Note \n");
  EXPECT_NE(out.find("找到 2 个结果"), std::string::npos) << out;
  auto first = out.find("1. a/one.md"), second = out.find("2. b/two.txt");
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_NE(out.find("   匹配次数: 3\n"), std::string::npos);
  // All three spellings are counted as matches, but only the one written exactly like the keyword
  // is coloured.
  EXPECT_NE(out.find("   内容预览: note, " + kRed + "Note" + kReset + " and note\n"), std::string::npos) << out;
  // The preview is cut at 200 characters, here the five of "NOTE " plus 195 of the filler, and the
  // dots are added after them. "NOTE" differs in case, so nothing is coloured.
  EXPECT_NE(out.find("   内容预览: NOTE " + std::string(195, 'x') + "...\n"), std::string::npos);

  EXPECT_NE(run(search_knowledge_content, "  \n").find("[ERROR] 搜索关键词不能为空！"), std::string::npos);
  std::string none = run(search_knowledge_content, "不存在\n");
  EXPECT_EQ(count_of(none, "未找到包含 '不存在' 的内容"), 1u);

  // Twelve matching files against a display limit of ten leave two to be announced.
  for (int i = 0; i < 12; ++i) test::write_file(kb() / ("many/" + std::to_string(i) + ".md"), "needle");
  EXPECT_NE(run(search_knowledge_content, "needle\n").find("... 还有 2 个结果未显示"), std::string::npos);
}

// Four files share their first 1000 characters, which is enough to count as duplicates even though
// the tail of other.md differs. The note to keep must be the one in its category folder, not the
// first one the walk meets.
TEST_F(BrowseTest, DuplicatesKeepTheLiveNote) {
  const std::string body = "# same\n" + std::string(1200, 'y');
  // The dot folder comes first in the walk.
  auto live = note("学习", "BV1D00000001", "原文", body);
  auto in_dot = kb() / ".versions" / "[BV1D00000001] - 原文.md";
  auto backup = kb() / "学习" / "备份_[BV1D00000001] - 原文.md";
  test::write_file(in_dot, body);
  test::write_file(backup, body);
  test::write_file(kb() / "学习/更多/other.md", body.substr(0, 1000) + "different tail");  // same first 1000

  // The order matters: the declining answers come first and leave the files in place, so the
  // deleting one has to be last. Only "y" confirms, with spaces and letter case ignored, and "yes"
  // counts as a refusal.
  struct Case {
    std::string answer;
    bool deletes;
  } cases[] = {{"yes\n", false}, {"n\n", false}, {" Y \n", true}};
  for (const auto& c : cases) {
    std::string out = run(cleanup_duplicates, c.answer);
    EXPECT_NE(out.find("发现 3 个可能的重复文件"), std::string::npos) << out;
    EXPECT_EQ(count_of(out, "可能重复于: [BV1D00000001] - 原文.md"), 3u) << out;
    EXPECT_TRUE(fs::exists(live));
    EXPECT_EQ(fs::exists(in_dot), !c.deletes) << c.answer;
    EXPECT_EQ(fs::exists(backup), !c.deletes) << c.answer;
    EXPECT_EQ(fs::exists(kb() / "学习/更多/other.md"), !c.deletes) << c.answer;
    if (c.deletes) EXPECT_NE(out.find("[OK] 已删除 3 个重复文件"), std::string::npos);
  }
  // One file is left, so the function finishes without asking, and empty input is enough.
  EXPECT_NE(run(cleanup_duplicates, "").find("[OK] 未发现重复内容"), std::string::npos);
}

TEST_F(BrowseTest, MissingBaseWarns) {
  fs::remove_all(kb());
  EXPECT_EQ(count_knowledge_categories(), "0");
  std::ostringstream out;
  browse_kb_structure(out);
  EXPECT_EQ(out.str(), "\033[33m[WARN]  知识库目录不存在！\033[0m\n");
  // Puts back the folder that this test removed from under the fixture.
  fs::create_directories(kb());
}

// ---- the agent's classifier and the console's count in two processes -------------------------

constexpr int kNotes = 30;

// Role of the child process: files kNotes notes as the agent would. Each file is written before
// its row is recorded, because a count running in between prunes rows without a file. A failed
// recording ends in exit status 1, which the parent checks.
int file_notes(const std::string&) {
  KnowledgeBaseClassifier agent;
  for (int i = 0; i < kNotes; ++i) {
    std::string bvid = "BV1Z" + std::to_string(100000 + i) + "0";
    test::write_file(core::FROZEN_KNOWLEDGE_BASE_DIR() / "科技" / ("[" + bvid + "] - 笔记.md"), "x");
    if (!agent.record_entry("科技", bvid, "笔记")) return 1;
  }
  return 0;
}
// Evaluated during static initialisation, so the role is registered before a test can ask for it
// by name.
const bool registered = test::register_child_role("kb-agent-filer", file_notes);

// The parent adds stale rows and prunes them while the child records real ones in the same
// metadata file. If either side wrote back an outdated copy, some of the child's 30 rows would be
// missing at the end.
TEST_F(BrowseTest, CountAndAgentInTwoProcessesLoseNoEntry) {
  note("影视", "BV1Y00000001", "留下");
  note("旧", "BV1Y00000002", "删掉");
  put_metadata({{"影视", {row("BV1Y00000001", "留下")}}});
  pid_t child = test::spawn_child_role("kb-agent-filer", "");
  ASSERT_GT(child, 0);
  int status = 0;
  for (int round = 0;; ++round) {
    // Keep the count busy with stale entries to prune while the agent files.
    KnowledgeBaseClassifier console;
    // This row has no file behind it, so every round gives the count something to prune and
    // therefore a reason to rewrite the metadata.
    ASSERT_TRUE(console.record_entry("旧", "BV1X" + std::to_string(100000 + round) + "0", "幽灵"));
    EXPECT_FALSE(count_knowledge_categories().starts_with("ERR"));
    // With WNOHANG the call returns 0 while the child is still running and its pid once it has
    // ended, so the rounds last exactly as long as the child does.
    if (::waitpid(child, &status, WNOHANG) == child) break;
  }
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // 科技 and 影视 remain. 旧 has a note on disk, but none of its recorded rows matches that file, so
  // its key is pruned and not counted.
  EXPECT_EQ(count_knowledge_categories(), "2");
  Json index = metadata()["file_index"];
  EXPECT_EQ(index["科技"].size(), static_cast<std::size_t>(kNotes));
  EXPECT_EQ(index["影视"].size(), 1u);
  EXPECT_FALSE(index.contains("旧"));
}

}  // namespace
}  // namespace mirawen::knowledge
