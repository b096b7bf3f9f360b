// The knowledge-base menu through a scripted console over the test process's knowledge base: the
// statistics of a nested tree, the learning log, the store's views read and answered through the
// console, the confirmation of the reorganisation and the vector index rebuilt against the fake
// model's embeddings.

#include "cli/menu_knowledge_base.hpp"

#include "core/globals.hpp"
#include "core/user_data.hpp"
#include "corvane_bot/kb_search.hpp"

#include <gtest/gtest.h>

#include "support/brain_fixture.hpp"
#include "support/lock_holder.hpp"
#include "support/scripted_console.hpp"
#include "support/test_root.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace mirawen::cli {
namespace {

namespace fs = std::filesystem;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

class KnowledgeBaseMenuTest : public test::BrainTest {
 protected:
  void SetUp() override {
    BrainTest::SetUp();
    model.clear_rules();
    std::error_code ec;
    test::remove_test_tree(kb);
    fs::remove(core::KB_METADATA_FILE(), ec);
    test::remove_test_tree(core::LEARNING_LOG_FILE());
    fs::create_directories(kb);
  }

  void note(const std::string& rel, const std::string& body) { test::write_file(kb / rel, body); }

  // The menu with the typed lines; 0 closes it.
  void menu(std::vector<std::string> lines) {
    lines.push_back("0");
    test::ScriptedConsole console(std::move(lines));
    show_knowledge_base_menu();
    screen = console.output();
    screen_lines = console.lines();
  }
  // The lines from the first one equal to `first` up to the next rule.
  std::vector<std::string> section_from(const std::string& first) const {
    std::vector<std::string> out;
    auto it = std::find(screen_lines.begin(), screen_lines.end(), first);
    for (; it != screen_lines.end() && !it->starts_with("═"); ++it) out.push_back(*it);
    return out;
  }

  const fs::path kb = core::FROZEN_KNOWLEDGE_BASE_DIR();
  std::string screen;
  std::vector<std::string> screen_lines;
};

TEST_F(KnowledgeBaseMenuTest, StatisticsListDeeperFoldersFirstAndTheTopFolderLast) {
  note("top.md", std::string(1024, 'a'));
  note("编程/a.md", std::string(512, 'b'));
  note("编程/Python/b.txt", std::string(256, 'c'));
  note("编程/Python/c.md", std::string(256, 'd'));
  note("编程/Python/装饰器/d.md", std::string(1024, 'e'));
  note("编程/Python/装饰器/ignored.json", std::string(4096, 'f'));  // not a note: neither counted nor sized
  note("数学/only.pdf", "x");                                      // a folder without notes gets no row
  note(".html_exports/page.md", "hidden");                          // dot folders are skipped
  note("编程/.versions/old.md", "hidden");
  fs::create_directory_symlink(kb / "编程/Python", kb / "链接");  // a linked folder is not walked into
  test::write_file(core::LEARNING_LOG_FILE(), "- one\n- two\n- three\n");

  menu({"1"});
  EXPECT_EQ(section_from("[STATS] 总体统计:"),
            (std::vector<std::string>{"[STATS] 总体统计:", "  • 知识库路径: " + kb.string(), "  • 总文件数: 5 个",
                                      "  • 总大小: 3.0 KB", "  • 分类数量: 4 个", "", "[FILE] 分类详情:",
                                      "  •     [FILE] 编程/Python/装饰器: 1 个文件",
                                      "  •   [FILE] 编程/Python: 2 个文件", "  • [FILE] 编程: 1 个文件",
                                      "  • 根目录: 1 个文件", "", "[NOTE] 学习日志:", "  • 学习记录: 3 条"}));
  EXPECT_TRUE(contains(screen, "请输入选项 (0-7): "));
}

TEST_F(KnowledgeBaseMenuTest, StatisticsOfAMissingFolderWarnOnly) {
  fs::remove_all(kb);
  menu({"1"});
  EXPECT_TRUE(contains(screen, "[WARN]  知识库目录不存在！"));
  EXPECT_FALSE(contains(screen, "知识库统计信息"));
}

TEST_F(KnowledgeBaseMenuTest, LearningLogShowsTheLastTwentyLinesAndTheTotal) {
  struct Case {
    const char* name;
    int lines;
  };
  for (const Case& c : {Case{"twenty-five", 25}, Case{"empty", 0}}) {
    SCOPED_TRACE(c.name);
    std::string log;
    for (int i = 1; i <= c.lines; ++i) log += "- **2026-01-01 10:00:" + std::to_string(i) + "** | 记录" + std::to_string(i) + "  \n";
    test::write_file(core::LEARNING_LOG_FILE(), log);
    menu({"5"});
    // From after the title's closing rule to the closing rule of the view.
    auto it = std::find(screen_lines.begin(), screen_lines.end(), "学习记录日志") + 2;
    std::vector<std::string> body;
    for (; it != screen_lines.end() && !it->starts_with("═"); ++it) body.push_back(*it);
    std::vector<std::string> want;
    if (c.lines == 0) want.push_back("暂无学习记录");
    for (int i = std::max(1, c.lines - 19); i <= c.lines; ++i) {
      want.push_back("  • - **2026-01-01 10:00:" + std::to_string(i) + "** | 记录" + std::to_string(i));
    }
    want.push_back("");
    want.push_back("[STATS] 总计: " + std::to_string(c.lines) + " 条学习记录");
    EXPECT_EQ(body, want);
  }
}

TEST_F(KnowledgeBaseMenuTest, LearningLogMissingOrUnreadableGivesOneLine) {
  menu({"5"});
  EXPECT_TRUE(contains(screen, "[WARN]  学习日志文件不存在！"));
  fs::create_directories(core::LEARNING_LOG_FILE());
  menu({"5", "9"});
  EXPECT_TRUE(contains(screen, "[ERROR] 读取学习日志失败: "));
  EXPECT_TRUE(contains(screen, "[ERROR] 无效选项，请重新选择！"));  // and the menu went on
}

TEST_F(KnowledgeBaseMenuTest, StoreViewsReadAndPrintThroughTheConsole) {
  note("科技/[BV1aa411c7aa] - 甲.md", "同样的开头 needle");
  note("科技/[BV1bb411c7bb] - 乙.md", "同样的开头 needle");
  menu({"3", "needle", "4", "y"});
  EXPECT_TRUE(contains(screen, "请输入搜索关键词: "));
  EXPECT_TRUE(contains(screen, "[关键词] 找到 2 个结果:"));
  EXPECT_FALSE(contains(screen, "\\x1b"));  // the store's colour codes are not shown as text
  EXPECT_TRUE(contains(screen, "是否删除重复文件？(y/N): "));
  EXPECT_TRUE(contains(screen, "[OK] 已删除 1 个重复文件"));
  EXPECT_EQ(fs::exists(kb / "科技/[BV1aa411c7aa] - 甲.md") + fs::exists(kb / "科技/[BV1bb411c7bb] - 乙.md"), 1);
}

TEST_F(KnowledgeBaseMenuTest, ReorganisationRunsOnlyAfterYes) {
  struct Case {
    const char* answer;
    bool runs;
  };
  for (const Case& c : {Case{"Y", true}, Case{"y", true}, Case{"n", false}, Case{"", false}}) {
    SCOPED_TRACE(std::string("answer '") + c.answer + "'");
    menu({"6", c.answer});
    EXPECT_TRUE(contains(screen, "确认执行? (y/n): "));
    EXPECT_EQ(contains(screen, "[OK] AI整理完成: 迁移0/0个文件"), c.runs);
    EXPECT_EQ(contains(screen, "已取消"), !c.runs);
  }
}

// Reorganising moves every note and removes the folders left empty, beneath an agent that may be
// filing: beside a running monitor it is refused, naming the monitor, and nothing moves.
TEST_F(KnowledgeBaseMenuTest, ReorganisationIsRefusedWhileAnotherProcessHoldsTheAgentLock) {
  note("旧分类/[BV1R00000001] - 线性代数.md", "# 线性代数\n");
  fs::create_directories(kb / "空分类");
  const Json entry = {{"bvid", "BV1R00000001"}, {"title", "线性代数"}, {"added", "2025-01-01T00:00:00.000001"}};
  test::write_file(core::KB_METADATA_FILE(),
                   Json({{"categories", Json::object()}, {"file_index", {{"旧分类", {entry}}}}, {"last_updated", ""}}).dump(2));
  model.reply_text(R"({"category_tree": {}, "file_assignments": {"BV1R00000001": "学习/数学/线代"}})");
  test::BotLockHolder monitor({"--monitor"});
  ASSERT_TRUE(monitor.holds());

  menu({"6", "y"});
  EXPECT_TRUE(contains(screen, "\n[ERROR] 检测到实时监听正在运行（PID: " + std::to_string(monitor.pid()) +
                                   "），请先停止它再整理知识库\n"))
      << screen;
  EXPECT_FALSE(contains(screen, "AI整理完成")) << screen;
  EXPECT_TRUE(model.model_requests().empty());
  EXPECT_TRUE(fs::exists(kb / "旧分类/[BV1R00000001] - 线性代数.md"));
  EXPECT_TRUE(fs::exists(kb / "空分类"));
}

TEST_F(KnowledgeBaseMenuTest, IndexRebuildReportsTheVectorisedCount) {
  note("科技/[BV1aa411c7aa] - 甲.md", "线性代数 矩阵乘法");
  note("科技/[BV1bb411c7bb] - 乙.md", "傅里叶变换 频域");
  note("空/[BV1cc411c7cc] - 空.md", "");
  menu({"7"});
  EXPECT_TRUE(contains(screen, "🧠 正在重建知识库向量索引..."));
  EXPECT_TRUE(contains(screen, "[OK] 索引构建完成: 2/2 条已向量化")) << screen;
  EXPECT_EQ(model.model_requests(test::FakeModel::kEmbeddings).size(), 2u);
}

TEST_F(KnowledgeBaseMenuTest, ADamagedIndexIsSetAsideAndTheRebuildShowsItsProgress) {
  note("科技/[BV1aa411c7aa] - 甲.md", "线性代数 矩阵乘法");
  note("科技/[BV1bb411c7bb] - 乙.md", "傅里叶变换 频域");
  test::write_file(corvane_bot::vector_index_file(), std::string(4096, 'x'));
  testing::internal::CaptureStdout();
  menu({"7"});
  const std::string logged = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(contains(screen, "[OK] 索引构建完成: 2/2 条已向量化")) << screen;
  EXPECT_TRUE(contains(logged, "向量索引文件已损坏，已另存为 kb_vector_index.db.corrupt-")) << logged;
  EXPECT_TRUE(contains(logged, "[KB] 向量索引构建进度: 2/2")) << logged;
  bool kept = false;
  for (const auto& f : fs::directory_iterator(core::DATA_DIR())) {
    kept = kept || (f.path().filename().string().starts_with("kb_vector_index.db.corrupt-") &&
                    test::read_file(f.path()) == std::string(4096, 'x'));
  }
  EXPECT_TRUE(kept);
}

TEST_F(KnowledgeBaseMenuTest, IndexRebuildFailureIsOneRedLine) {
  note("科技/[BV1aa411c7aa] - 甲.md", "线性代数 矩阵乘法");
  // The index database cannot be created where a folder stands in its way.
  fs::create_directories(corvane_bot::vector_index_file());
  menu({"7", "1"});
  EXPECT_TRUE(contains(screen, "[ERROR] 构建向量索引失败: ")) << screen;
  EXPECT_TRUE(contains(screen, "知识库统计信息"));
}

}  // namespace
}  // namespace mirawen::cli
