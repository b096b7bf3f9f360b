// The periodic review of random knowledge notes: which notes are judged against which titles, and
// which file names change.

#include "brain/agent_brain.hpp"

#include "core/globals.hpp"
#include "core/user_data.hpp"
#include "corvane_bot/kb_search.hpp"
#include "knowledge/kb_classifier.hpp"
#include "utils/storage.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/brain_fixture.hpp"
#include "support/test_root.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace mirawen::brain {
namespace {

namespace fs = std::filesystem;
using test::BrainTest;

// kBad and kDoubtful are both mismatches and differ in confidence: 0.9 is enough to rename a note,
// 0.6 gives just a log line.
constexpr const char* kBad = R"({"match": false, "confidence": 0.9, "reason": "讲做菜"})";
constexpr const char* kDoubtful = R"({"match": false, "confidence": 0.6, "reason": "不太像"})";
constexpr const char* kGood = R"({"match": true, "confidence": 0.95, "reason": "一致"})";

// A note as the learning step writes it: a fixed first heading, then the title item.
std::string note(const std::string& title, const std::string& summary) {
  // The first heading is the same in each note, so it cannot serve as the title; the title to
  // judge stands in the list item below it.
  return "# 📚 知识归档\n\n【视频信息】\n- **标题**: " + title +
         "\n- **UP主**: 讲师\n\n---\n\n## [BRAIN] AI内容总结\n\n" + summary + "\n\n## 💬 评论区补充\n\n补充内容";
}

// Eight repeats make the summary long enough to be judged; the three characters of the short note
// in the tests below are not.
std::string long_summary(const std::string& topic) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += "这一段讲" + topic + "的要点，例子具体。";
  return out;
}

// A missing file reads as an empty string, so a lost note shows up as a failed comparison and not
// as an exception.
std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class KnowledgeReviewTest : public BrainTest {
 protected:
  // The tests count notes and requests exactly, so the knowledge base has to start empty. Clearing
  // the rules leaves the verdicts that a test adds itself.
  void SetUp() override {
    BrainTest::SetUp();
    test::remove_test_tree(kb());
    fs::create_directories(kb());
    model.clear_rules();
  }

  static fs::path kb() { return core::FROZEN_KNOWLEDGE_BASE_DIR(); }

  static void write(const fs::path& relative, const std::string& text) {
    fs::create_directories((kb() / relative).parent_path());
    utils::atomic_write_file(kb() / relative, text);
  }

  // The model's verdict for notes of `title`, routed by the title line of the judgement's prompt.
  void verdict(const std::string& title, const char* reply) { model.add_rule(title, "视频标题: " + title + "\n", reply); }

  // Counts the requests since the start of the test, not those of the last review; a test with
  // several reviews must subtract the earlier ones.
  std::size_t judged() const { return model.model_requests().size(); }
};

TEST_F(KnowledgeReviewTest, ASingleNoteIsNeverReviewedAndTwoAreBothJudgedAgainstTheirVideoTitles) {
  verdict("线性代数导论", kBad);
  verdict("微积分入门", kGood);
  write("数学/[BV1aa411c7nA] - 线性代数导论.md", note("线性代数导论", long_summary("红烧肉")));
  auto agent = make_agent();
  run(agent->_review_knowledge_periodically());
  // One note is below the least number for a review: no request goes out and not even the opening
  // line is logged.
  EXPECT_EQ(judged(), 0u);
  EXPECT_EQ(output.find("知识库定期审查"), std::string::npos) << output;

  write("数学/[BV1bb411c7nB] - 微积分入门.md", note("微积分入门", long_summary("导数")));
  run(agent->_review_knowledge_periodically());
  ASSERT_EQ(judged(), 2u) << output;
  // A title beginning with 📚 would mean that the fixed heading was taken instead of the title
  // item.
  for (const auto& request : model.model_requests()) {
    EXPECT_EQ(request.last_user_text().find("视频标题: 📚"), std::string::npos);
  }
  EXPECT_NE(output.find("📚 知识库定期审查: 共2个归档，抽查2个..."), std::string::npos) << output;
  // The mark goes in front of the file name and the note stays in its folder; the matching note
  // keeps its name.
  EXPECT_TRUE(fs::exists(kb() / "数学/[待审查] [BV1aa411c7nA] - 线性代数导论.md"));
  EXPECT_FALSE(fs::exists(kb() / "数学/[BV1aa411c7nA] - 线性代数导论.md"));
  EXPECT_TRUE(fs::exists(kb() / "数学/[BV1bb411c7nB] - 微积分入门.md"));
  EXPECT_NE(output.find("    → 已标记: 数学/[待审查] [BV1aa411c7nA] - 线性代数导论.md"), std::string::npos) << output;
  EXPECT_NE(output.find("  ✅ 知识库条目正常: conf=0.95 | 一致 | 数学/[BV1bb411c7nB] - 微积分入门.md"), std::string::npos)
      << output;
  EXPECT_NE(output.find("已标记 1 个垃圾条目（文件名前缀[待审查]），请人工复核后删除"), std::string::npos) << output;
}

TEST_F(KnowledgeReviewTest, OnlyAConfidentMismatchOfAMovableNoteIsRenamedAndNoFileIsOverwritten) {
  struct Row {
    const char* name;
    const char* file;
    const char* title;
    std::string summary;
    const char* reply;
    const char* kept_as;  // the file name after the review
    // A part of the expected output, in some rows cut short before the end of the line.
    const char* log;
  };
  // Each row blocks the rename in its own way: nothing to judge, confidence too low, mark already
  // there, a copy under .versions, and a target name in use. So kept_as equals file throughout.
  const Row rows[] = {
      {"short summary", "数学/[BV1cc411c7nC] - 短笔记.md", "短笔记", "太短了", kBad, "数学/[BV1cc411c7nC] - 短笔记.md",
       "  ⏭️ 跳过审查（无有效内容）: 数学/[BV1cc411c7nC] - 短笔记.md"},
      {"doubtful", "数学/[BV1dd411c7nD] - 概率初步.md", "概率初步", long_summary("打游戏"), kDoubtful,
       "数学/[BV1dd411c7nD] - 概率初步.md", "  ⚠️ 知识库可疑条目(低置信): conf=0.60 | 不太像 | 数学/[BV1dd411c7nD] - 概率初步.md"},
      {"already marked", "数学/[待审查] [BV1ee411c7nE] - 旧笔记.md", "旧笔记", long_summary("做菜"), kBad,
       "数学/[待审查] [BV1ee411c7nE] - 旧笔记.md", "  ❌ 知识库垃圾条目: conf=0.90 | 讲做菜 | 数学/[待审查] [BV1ee411c7nE]"},
      {"note version", ".versions/BV1ff411c7nF/[BV1ff411c7nF] - 版本笔记.md", "版本笔记", long_summary("做菜"), kBad,
       ".versions/BV1ff411c7nF/[BV1ff411c7nF] - 版本笔记.md", "    → 历史版本副本，保留原名: .versions/BV1ff411c7nF"},
      {"name taken", "物理/[BV1gg411c7nG] - 力学.md", "力学", long_summary("做菜"), kBad, "物理/[BV1gg411c7nG] - 力学.md",
       "    → 重命名失败: "},
  };
  for (const auto& row : rows) {
    write(row.file, note(row.title, row.summary));
    verdict(row.title, row.reply);
  }
  // Another note already has the name the mismatch would get; it is judged a match.
  const fs::path taken = "物理/[待审查] [BV1gg411c7nG] - 力学.md";
  write(taken, note("力学(旧)", long_summary("牛顿定律")));
  verdict("力学(旧)", kGood);

  auto agent = make_agent();
  // The sample is random; a size above the six notes draws them all and makes the outcome certain.
  agent->loop_settings.knowledge_review_sample_size = 100;
  run(agent->_review_knowledge_periodically());
  EXPECT_EQ(judged(), 5u) << output;  // every note but the short one
  EXPECT_NE(output.find("共6个归档，抽查6个"), std::string::npos) << output;
  for (const auto& row : rows) {
    EXPECT_TRUE(fs::exists(kb() / row.kept_as)) << row.name;
    EXPECT_EQ(read(kb() / row.kept_as), note(row.title, row.summary)) << row.name;
    EXPECT_NE(output.find(row.log), std::string::npos) << row.name << "\n" << output;
  }
  // The rename of the other 力学 note would have landed on this file, so its text must be unchanged.
  EXPECT_EQ(read(kb() / taken), note("力学(旧)", long_summary("牛顿定律")));
  // The closing line goes by the notes marked in this review. None was, so it reports a pass
  // although four notes were judged mismatches.
  EXPECT_NE(output.find("📚 知识库审查完成: 抽查 6 个条目全部通过"), std::string::npos) << output;
}

// The note set apart keeps its search entry and its rows, so the user's deletion of it afterwards
// takes both: search never finds the deleted note under either name.
TEST_F(KnowledgeReviewTest, ANoteSetApartAndThenDeletedLeavesNoSearchEntryAndNoRows) {
  const std::string before = "数学/[BV1aa411c7nA] - 线性代数导论.md";
  const std::string apart = "数学/[待审查] [BV1aa411c7nA] - 线性代数导论.md";
  verdict("线性代数导论", kBad);
  verdict("微积分入门", kGood);
  write(before, note("线性代数导论", long_summary("红烧肉")));
  write("数学/[BV1bb411c7nB] - 微积分入门.md", note("微积分入门", long_summary("导数")));
  // One row for each note, so the deletion has a row to take and another that it must leave.
  utils::atomic_write_file(core::KB_METADATA_FILE(), R"({"file_index": {"数学": [
      {"bvid": "BV1aa411c7nA", "title": "线性代数导论", "added": "2025-01-01T00:00:00"},
      {"bvid": "BV1bb411c7nB", "title": "微积分入门", "added": "2025-01-01T00:00:00"}]}})");
  // The test fills and later reads this shared index, so the review and the deletion have to work
  // on the same one.
  const auto index = corvane_bot::shared_kb_search();
  (void)index->import_index({{"version", 2},
                             {"entries", Json::array({{{"id", "1"}, {"path", before}}, {{"id", "2"}, {"path", "数学/[BV1bb411c7nB] - 微积分入门.md"}}})},
                             {"documents", {{"1", "红烧肉的做法"}, {"2", "导数"}}}});

  auto agent = make_agent();
  run(agent->_review_knowledge_periodically());
  ASSERT_TRUE(fs::exists(kb() / apart)) << output;

  // Made after the review, so that the deletion starts from the metadata as the review left it.
  knowledge::KnowledgeBaseClassifier panel(kb(), core::KB_METADATA_FILE());
  const utils::Outcome deleted = panel.delete_note(kb() / apart);
  ASSERT_TRUE(deleted.ok) << deleted.message;
  std::vector<std::string> indexed;
  // Copied into a local first, because a loop over part of a returned temporary could outlast that
  // temporary.
  const Json entries = index->index()["entries"];
  for (const Json& e : entries) indexed.push_back(e["path"]);
  // The entry was imported under the old name and the note deleted under the new one. That it is
  // gone shows that the rename did not cut the link between them.
  EXPECT_EQ(indexed, std::vector<std::string>{"数学/[BV1bb411c7nB] - 微积分入门.md"});
  const Json metadata = Json::parse(read(core::KB_METADATA_FILE()));
  ASSERT_EQ(metadata["file_index"]["数学"].size(), 1u);
  EXPECT_EQ(metadata["file_index"]["数学"][0]["bvid"], "BV1bb411c7nB");
  // The record of the deletion is keyed by the video id and holds the marked name, the one the
  // file had when it was deleted.
  EXPECT_EQ(metadata["deleted_notes"]["BV1aa411c7nA"]["path"], apart);
}

TEST_F(KnowledgeReviewTest, TitlesComeFromTheTitleItemTheFirstHeadingOrTheFileName) {
  struct Row {
    const char* name;
    const char* file;
    std::string text;
    const char* judged_title;
  };
  const std::string body = "\n\n## [BRAIN] AI内容总结\n\n" + long_summary("代数");
  // No text has a title item, so the next sources are tried. 群论入门 comes from the heading; a
  // heading that is just the video id is passed over for the file name, as is a missing one.
  // Titles from a file name start after the bracketed id and keep the .md.
  const Row rows[] = {
      {"heading", "a/标题在这.md", "# 群论入门" + body, "群论入门"},
      {"bv heading", "a/[BV1hh411c7nH] - 环论入门.md", "# BV1hh411c7nH" + body, "环论入门.md"},
      {"file name", "a/[BV1jj411c7nJ] - 域论入门.md", "没有标题行\n" + long_summary("代数"), "域论入门.md"},
  };
  for (const auto& row : rows) {
    std::error_code ec;
    fs::remove_all(kb(), ec);
    write(row.file, row.text);
    // A lone note is not reviewed, so a second one is needed to start the review at all.
    write("z/[BV1kk411c7nK] - 其他.md", note("其他", long_summary("其他")));
    const std::size_t before = judged();
    auto agent = make_agent();
    run(agent->_review_knowledge_periodically());
    const auto requests = model.model_requests();
    bool found = false;
    // The two notes may be judged in either order, so the requests added by this row are searched
    // for one with the title.
    for (std::size_t i = before; i < requests.size(); ++i) {
      // The line break after the title makes the match end where the title ends, so a longer title
      // would not pass.
      found = found || requests[i].last_user_text().find(std::string("视频标题: ") + row.judged_title + "\n") != std::string::npos;
    }
    EXPECT_TRUE(found) << row.name << "\n" << output;
  }
}

}  // namespace
}  // namespace mirawen::brain
