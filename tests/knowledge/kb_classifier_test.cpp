#include "knowledge/kb_classifier.hpp"

#include "kb_fixture.hpp"
#include "support/child_role.hpp"
#include "support/full_disk.hpp"
#include "support/read_only_dir.hpp"
#include "support/run_coroutine.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace mirawen::knowledge::kb_classifier_test {
namespace {

namespace fs = std::filesystem;
using test::run_coroutine;

class ClassifierTest : public KbTest {
 protected:
  std::string classify(const std::string& bvid, std::optional<std::string> hint = std::nullopt) {
    KnowledgeBaseClassifier c;
    return run_coroutine(c.classify_content("标题" + bvid, "字幕内容", bvid, hint));
  }
  static std::vector<std::string> bvids_under(const std::string& key) {
    std::vector<std::string> out;
    for (const auto& e : metadata()["file_index"].value(key, Json::array())) out.push_back(e["bvid"]);
    return out;
  }
  static std::string structure() {
    KnowledgeBaseClassifier c;
    std::ostringstream out;
    c.show_category_structure(out);
    return out.str();
  }
};

TEST(CategoryPath, LevelsAreCleanedTrimmedAndCut) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"科技/AI工具/视频创作/剪辑", "科技/AI工具/视频创作"},
      {" 科技 // 人工智能与机器学习基础 /", "科技/人工智能与机器学习基"},
      {"***/??", "分类_1/分类_2"},
      {"游戏/<:>", "游戏/分类_2"},
      {"../../x", "_/_/x"},
      {"..\\..\\etc", "....etc"},
      {"  / ", "未分类"},
      {"未分类", "未分类"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_category_path(c.in), c.out) << c.in;
}

TEST_F(ClassifierTest, TopicHintFilesWithoutModelAndEmptyHintIsNoHint) {
  put_metadata({{"学习/编程/Python", {row("BV1A00000001", "a")}}, {"美食/C_菜", {row("BV1A00000002", "b")}}});
  EXPECT_EQ(classify("BV1N00000001", "python"), "学习/编程/Python");
  EXPECT_EQ(model_calls(), 0u);
  EXPECT_EQ(metadata()["file_index"].size(), 2u);  // no entry on the hint path

  // A hint with nothing left after cleaning asks the model instead of taking the first path.
  fake.reply_text(R"({"selected_category": "旅行/自驾", "is_new": true, "confidence": 0.9})");
  EXPECT_EQ(classify("BV1N00000002", "???"), "旅行/自驾");
  EXPECT_EQ(model_calls(), 1u);
  // Choosing records nothing: a note's entry follows its written file.
  EXPECT_EQ(metadata()["file_index"].size(), 2u);
  EXPECT_FALSE(metadata()["categories"].contains("旅行"));
}

TEST_F(ClassifierTest, ModelAnswersAndFailures) {
  struct Case {
    std::string reply, expected;
  } cases[] = {
      {R"({"selected_category": "科技/AI", "is_new": false, "confidence": 0.3})", "科技/AI"},
      {R"({"selected_category": "科技/AI", "is_new": false, "confidence": 0.29})", "未分类"},
      {"selected_category: 美食, confidence: 0.8", "美食"},
      {R"({'selected_category': '游戏/独立开发/Godot/4.0', 'is_new': True, 'confidence': '0.8'})", "游戏/独立开发/Godot"},
      {"我不知道", "未分类"},
  };
  int n = 0;
  for (const auto& c : cases) {
    fake.reply_text(c.reply);
    std::string bvid = "BV1M0000000" + std::to_string(n++);
    EXPECT_EQ(classify(bvid), c.expected) << c.reply;
  }
  // Unreachable model: "未分类" all the same.
  use_model(test::FakeModel::closed_port_url() + "/v1");
  EXPECT_EQ(classify("BV1M00000009"), "未分类");
  EXPECT_FALSE(fs::exists(metadata_file())) << "choosing records nothing";

  use_model(fake.api_base());
}

TEST_F(ClassifierTest, AnAnswerCutOffOrOutOfRangeFilesUncategorisedAndCreatesNoFolder) {
  struct Case {
    const char* name;
    std::string reply;
    std::string log;
  } cases[] = {
      {"cut off in the path", R"({"confidence": 0.9, "is_new": true, "selected_category": "科技/AI工)",
       "AI分类分析失败: 回答中途截断，未写完的 selected_category 已舍弃"},
      {"confidence far above one", R"({"selected_category": "科技/AI工", "is_new": true, "confidence": 1e308})",
       "AI分类分析失败: 置信度不在 0-1 之内"},
      {"confidence as a percentage", R"({"selected_category": "科技/AI工", "is_new": true, "confidence": 85})",
       "AI分类分析失败: 置信度不在 0-1 之内"},
      {"confidence NaN", R"({"selected_category": "科技/AI工", "is_new": true, "confidence": "NaN"})",
       "AI分类分析失败: 置信度不在 0-1 之内"},
      {"confidence no number", R"({"selected_category": "科技/AI工", "is_new": true, "confidence": "high"})",
       "AI分类分析失败: 置信度不是数字"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reply_text(c.reply);
    const std::string bvid = "BV1C0000000" + std::to_string(n++);
    testing::internal::CaptureStdout();
    const std::string path = classify(bvid);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(path, "未分类");
    EXPECT_NE(out.find(c.log), std::string::npos) << out;
    // Choosing a category writes no row (the note's filing does): no category was created either.
    EXPECT_FALSE(fs::exists(metadata_file()) && metadata()["categories"].contains("科技")) << test::read_file(metadata_file());
    EXPECT_FALSE(fs::exists(core::FROZEN_KNOWLEDGE_BASE_DIR() / "科技"));
  }
  // Members salvaged one by one, none cut off: used, and the log says the answer was mended.
  fake.reply_text("selected_category: 美食\nconfidence: 0.8");
  testing::internal::CaptureStdout();
  EXPECT_EQ(classify("BV1C00000009"), "美食");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[KB] AI分类回答经过修补: 回答不是完整的JSON对象"), std::string::npos);
}

TEST_F(ClassifierTest, AnswerClimbingOutOfTheBaseStaysInside) {
  // "../../x" seen from the base's folder would be a folder beside the user-data root.
  const std::string name = "kbx" + std::to_string(::getpid() % 100000);
  const fs::path outside = kb().parent_path().parent_path() / name;
  for (bool is_new : {false, true}) {
    fake.reply_text(Json({{"selected_category", "../../" + name}, {"is_new", is_new}, {"confidence", 0.9}}).dump());
    std::string path = classify(is_new ? "BV1E00000002" : "BV1E00000001");
    EXPECT_EQ(path, "_/_/" + name);
    KnowledgeBaseClassifier c;
    EXPECT_EQ(c.get_or_create_folder(path), kb() / "_" / "_" / name);
  }
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(kb().parent_path() / name));

  // A planted index key is never looked up outside the base: its entries are stale.
  test::write_file(kb().parent_path() / "evil" / "[BV1E00000003] - x.md", "x");
  put_metadata({{"../evil", {row("BV1E00000003", "x")}}});
  KnowledgeBaseClassifier c;
  EXPECT_EQ(c._prune_stale_file_index(), 1);
  EXPECT_TRUE(metadata()["file_index"].empty());
  fs::remove_all(kb().parent_path() / "evil");
}

TEST_F(ClassifierTest, AnEntryThatCannotBeWrittenIsReportedAndLeavesTheFile) {
  put_metadata({{"学习/编程", {row("BV1A00000001", "a")}}});
  KnowledgeBaseClassifier c;
  ASSERT_TRUE(c.record_entry("学习/编程", "BV1A00000002", "b"));
  const std::string before = test::read_file(metadata_file());
  {
    test::ReadOnlyDir frozen(metadata_file().parent_path());
    EXPECT_FALSE(c.record_entry("学习/编程", "BV1A00000003", "c"));
    EXPECT_FALSE(c._save_metadata());
  }
  EXPECT_EQ(test::read_file(metadata_file()), before);
}

TEST_F(ClassifierTest, PruningAndTheStructure) {
  EXPECT_EQ(structure(),
            "\n\033[36m知识库分类结构:\033[0m\n暂无分类\n\033[33m总计: 0 个文件分布在 0 个分类中\033[0m\n");

  note("学习/编程/语言", "BV1P00000001", "C++");
  note("学习/编程", "BV1P00000002", "算法");
  note("游戏", "BV1P00000003", "Godot");
  note("别处", "BV1P00000004", "搬走了");  // moved by hand away from its key
  put_metadata({{"游戏", {row("BV1P00000003", "Godot")}},
                {"学习/编程/语言", {row("BV1P00000001", "C++")}},
                {"学习/编程", {row("BV1P00000002", "算法")}},
                {"影视", {row("BV1P00000004", "搬走了")}},
                {"空", Json::array()}});
  std::string out = structure();
  EXPECT_FALSE(metadata()["file_index"].contains("影视"));
  EXPECT_FALSE(metadata()["file_index"].contains("空"));
  EXPECT_FALSE(metadata()["categories"].contains("影视"));
  const std::string expected =
      "\n\033[36m知识库分类结构:\033[0m\n"
      "├── \033[32m📁 学习\033[0m\n"
      "│   └── \033[33m📂 编程\033[0m\n"
      "│       └── \033[36m📄 语言\033[0m\n"
      "└── \033[32m📁 游戏\033[0m\n"
      "├── \033[36m学习\033[0m: 0 个文件\n"
      "│   └── \033[36m编程\033[0m: 1 个文件\n"
      "│       └── \033[36m语言\033[0m: 1 个文件\n"
      "└── \033[36m游戏\033[0m: 1 个文件\n"
      "\033[33m总计: 3 个文件分布在 3 个分类中\033[0m\n";
  EXPECT_EQ(out, expected);
}

TEST_F(ClassifierTest, ReclassifyUncategorised) {
  KnowledgeBaseClassifier empty;
  EXPECT_EQ(run_coroutine(empty.reclassify_uncategorized(3)), (std::pair<int, int>{0, 0}));
  EXPECT_EQ(model_calls(), 0u);

  note("未分类", "BV1Q00000001", "可以分");
  note("未分类", "BV1Q00000002", "没把握");
  note("未分类", "BV1Q00000003", "不在索引里");
  put_metadata({{"未分类", {row("BV1Q00000001", "可以分"), row("BV1Q00000002", "没把握")}}});
  fake.reply_text(R"({"selected_category": "科技/../AI", "is_new": false, "confidence": 0.8})");
  fake.reply_text(R"({"selected_category": "科技", "is_new": false, "confidence": 0.2})");
  KnowledgeBaseClassifier c;
  EXPECT_EQ(run_coroutine(c.reclassify_uncategorized(5)), (std::pair<int, int>{1, 1}));
  EXPECT_TRUE(fs::exists(kb() / "科技/_/AI/[BV1Q00000001] - 可以分.md"));
  EXPECT_EQ(bvids_under("科技/_/AI"), std::vector<std::string>{"BV1Q00000001"});
  EXPECT_EQ(bvids_under("未分类"), std::vector<std::string>{"BV1Q00000002"});

  // Once the index lists nothing there, the folder still stays while it holds an unlisted note.
  fake.reply_text(R"({"selected_category": "生活", "is_new": true, "confidence": 0.9})");
  EXPECT_EQ(run_coroutine(c.reclassify_uncategorized(5)), (std::pair<int, int>{1, 0}));
  EXPECT_TRUE(fs::exists(kb() / "未分类/[BV1Q00000003] - 不在索引里.md"));
  fs::remove(kb() / "未分类/[BV1Q00000003] - 不在索引里.md");
  EXPECT_EQ(run_coroutine(c.reclassify_uncategorized(5)), (std::pair<int, int>{0, 0}));
  put_metadata({{"未分类", {row("BV1Q00000009", "幽灵")}}});
  fake.reply_text(R"({"selected_category": "生活", "confidence": 0.9})");
  KnowledgeBaseClassifier again;
  EXPECT_EQ(run_coroutine(again.reclassify_uncategorized(5)), (std::pair<int, int>{1, 0}));
  EXPECT_FALSE(fs::exists(kb() / "未分类"));
}

// A re-filing whose entry cannot be stored is a failure: it is logged as one and counted as one,
// and the note stays where its entry says it is.
TEST_F(ClassifierTest, AReclassificationWhoseEntryCannotBeStoredIsAFailure) {
  note("未分类", "BV1Q00000001", "可以分");
  put_metadata({{"未分类", {row("BV1Q00000001", "可以分")}}});
  fake.reply_text(R"({"selected_category": "科技/AI", "is_new": false, "confidence": 0.8})");
  KnowledgeBaseClassifier c;
  testing::internal::CaptureStdout();
  std::pair<int, int> counts;
  {
    test::ReadOnlyDir frozen(metadata_file().parent_path());
    counts = run_coroutine(c.reclassify_uncategorized(5));
  }
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(counts, (std::pair<int, int>{0, 1}));
  EXPECT_NE(log.find("[KB] 重分类失败 (可以分): 元数据未能保存"), std::string::npos) << log;
  EXPECT_EQ(log.find("重分类成功"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(kb() / "未分类/[BV1Q00000001] - 可以分.md"));
  EXPECT_EQ(bvids_under("未分类"), std::vector<std::string>{"BV1Q00000001"});
}

TEST_F(ClassifierTest, CleanupKeepsFoldersWithFilesOrDotFolders) {
  note("a/b/c", "BV1C00000001", "留");
  fs::create_directories(kb() / "a/b/empty/deeper");
  fs::create_directories(kb() / "solo/.versions");
  fs::create_directories(kb() / "gone");
  KnowledgeBaseClassifier c;
  EXPECT_EQ(c.cleanup_empty_folders(), 3);
  EXPECT_FALSE(fs::exists(kb() / "a/b/empty"));
  EXPECT_FALSE(fs::exists(kb() / "gone"));
  EXPECT_TRUE(fs::exists(kb() / "a/b/c"));
  EXPECT_TRUE(fs::exists(kb() / "solo/.versions"));
}

TEST_F(ClassifierTest, ReplanIntoThreeLevels) {
  note("科技", "BV1T00000001", "短");
  note("旧/分类", "BV1T00000002", "未分配");
  note("未分类", "BV1T00000003", "越界");
  Json index = {{"科技", {row("BV1T00000001", "短")}},
                {"旧/分类", {row("BV1T00000002", "未分配")}},
                {"未分类", {row("BV1T00000003", "越界")}}};
  // Enough entries that the list is cut; the cut falls at a line end.
  for (int i = 0; i < 120; ++i) index["填充"].push_back(row("BV1F" + std::to_string(100000 + i) + "0", std::string(60, 'x')));
  put_metadata(index);
  fake.reply_text(R"({"category_tree": {}, "file_assignments": {"BV1T00000001": "科技/AI", "BV1T00000003": "../../../x"}})");
  index_notes({"科技/[BV1T00000001] - 短.md", "旧/分类/[BV1T00000002] - 未分配.md", "未分类/[BV1T00000003] - 越界.md"});
  KnowledgeBaseClassifier c;
  std::ostringstream out;
  auto [moved, n] = run_coroutine(c.reclassify_all_three_levels(out));
  EXPECT_EQ(n, 123);
  EXPECT_EQ(moved, 2);
  EXPECT_TRUE(fs::exists(kb() / "科技/AI/分类3/[BV1T00000001] - 短.md"));
  EXPECT_TRUE(fs::exists(kb() / "_/_/_/[BV1T00000003] - 越界.md"));
  // Not assigned: stays where it is, under its old key.
  EXPECT_TRUE(fs::exists(kb() / "旧/分类/[BV1T00000002] - 未分配.md"));
  EXPECT_EQ(bvids_under("旧/分类"), std::vector<std::string>{"BV1T00000002"});
  EXPECT_EQ(bvids_under("科技/AI/分类3"), std::vector<std::string>{"BV1T00000001"});
  EXPECT_FALSE(fs::exists(kb() / "科技/[BV1T00000001] - 短.md"));
  EXPECT_NE(out.str().find("新的知识库分类结构:"), std::string::npos);
  EXPECT_EQ(indexed_notes(), (std::vector<std::string>{"_/_/_/[BV1T00000003] - 越界.md", "旧/分类/[BV1T00000002] - 未分配.md",
                                                         "科技/AI/分类3/[BV1T00000001] - 短.md"}));

  std::string sent = fake.model_requests().back().last_user_text();
  auto list_start = sent.find("文件列表:\n") + std::string("文件列表:\n").size();
  auto list_end = sent.find("\n要求:");
  std::string list = sent.substr(list_start, list_end - list_start);
  EXPECT_TRUE(list.ends_with(")\n")) << list.substr(list.size() - 80);
  EXPECT_LT(list.size(), 6000u * 3);

  // An answer without assignments changes nothing.
  fake.reply_text(R"({"category_tree": {}})");
  KnowledgeBaseClassifier again;
  EXPECT_EQ(run_coroutine(again.reclassify_all_three_levels(out)).first, 0);
  EXPECT_TRUE(fs::exists(kb() / "科技/AI/分类3/[BV1T00000001] - 短.md"));
}

// ---- two processes ----------------------------------------------------------------------------

constexpr int kPerWriter = 25;

int record_many(const std::string& who) {
  for (int i = 0; i < kPerWriter; ++i) {
    KnowledgeBaseClassifier c;
    if (!c.record_entry("并发/" + who, who + std::to_string(i), "t")) return 1;
  }
  return 0;
}
const bool registered = test::register_child_role("kb-recorder", record_many);

TEST_F(ClassifierTest, TwoProcessesLoseNoEntry) {
  pid_t child = test::spawn_child_role("kb-recorder", "child");
  ASSERT_GT(child, 0);
  // One long-lived instance, like the agent's, keeps filing while the other process files.
  KnowledgeBaseClassifier mine;
  int status = 0;
  std::size_t filed = 0;
  while (::waitpid(child, &status, WNOHANG) != child) {
    ASSERT_TRUE(mine.record_entry("并发/parent", "parent" + std::to_string(filed++), "t"));
  }
  ASSERT_TRUE(mine.record_entry("并发/parent", "parent" + std::to_string(filed++), "t"));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(bvids_under("并发/parent").size(), filed);
  EXPECT_EQ(bvids_under("并发/child").size(), static_cast<std::size_t>(kPerWriter));
}

// ---- one note, one set of rows -----------------------------------------------------------------

// Every file of the knowledge base, dot files included, relative to it.
std::vector<std::string> files_in_kb() {
  std::vector<std::string> out;
  const fs::path& kb = core::FROZEN_KNOWLEDGE_BASE_DIR();
  for (const auto& e : fs::recursive_directory_iterator(kb)) {
    if (e.is_regular_file()) out.push_back(e.path().lexically_relative(kb).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ClassifierTest, ANoteIsDeletedWithItsEntriesAndItsIndexEntry) {
  const fs::path gone = note("科技/AI", "BV1D00000001", "删掉");
  note("科技/AI", "BV1D00000002", "留下");
  note("生活", "BV1D00000001", "另一份");
  // Two entries of the deleted note (as a video filed twice left them); the other folder's copy
  // keeps its own.
  put_metadata({{"科技/AI", {row("BV1D00000001", "删掉"), row("BV1D00000002", "留下"), row("BV1D00000001", "删掉")}},
                {"生活", {row("BV1D00000001", "另一份")}}});
  index_notes({"科技/AI/[BV1D00000001] - 删掉.md", "科技/AI/[BV1D00000002] - 留下.md"});

  KnowledgeBaseClassifier c;
  const utils::Outcome deleted = c.delete_note(gone);
  ASSERT_TRUE(deleted.ok) << deleted.message;
  EXPECT_EQ(files_in_kb(), (std::vector<std::string>{"生活/[BV1D00000001] - 另一份.md", "科技/AI/[BV1D00000002] - 留下.md"}));
  EXPECT_EQ(bvids_under("科技/AI"), std::vector<std::string>{"BV1D00000002"});
  EXPECT_EQ(bvids_under("生活"), std::vector<std::string>{"BV1D00000001"});
  EXPECT_EQ(indexed_notes(), std::vector<std::string>{"科技/AI/[BV1D00000002] - 留下.md"});

  // The last note of a key takes the key with it; a path outside the base is refused.
  ASSERT_TRUE(c.delete_note(kb() / "生活" / "[BV1D00000001] - 另一份.md").ok);
  EXPECT_FALSE(metadata()["file_index"].contains("生活"));
  test::write_file(kb().parent_path() / "[BV1D00000003] - 外面.md", "x");
  EXPECT_FALSE(c.delete_note(kb() / ".." / "[BV1D00000003] - 外面.md").ok);
  EXPECT_TRUE(fs::exists(kb().parent_path() / "[BV1D00000003] - 外面.md"));
}

// A deletion whose metadata or index cannot be written deletes nothing: the note, its entries and
// its index entry stay as they were.
TEST_F(ClassifierTest, ADeletionThatCannotBeWrittenWholeLeavesEverything) {
  const char* const markers[] = {"knowledge_metadata.json", "kb_vector_index"};
  for (const char* marker : markers) {
    SCOPED_TRACE(marker);
    const fs::path path = note("科技/AI", "BV1D00000001", "删不掉", "# 原文\n");
    put_metadata({{"科技/AI", {row("BV1D00000001", "删不掉")}}});
    index_notes({"科技/AI/[BV1D00000001] - 删不掉.md"});
    const std::string before = test::read_file(metadata_file());
    utils::Outcome deleted;
    {
      test::FullDisk full(marker);
      KnowledgeBaseClassifier c;
      deleted = c.delete_note(path);
      EXPECT_GT(full.refused(), 0);
    }
    EXPECT_FALSE(deleted.ok);
    EXPECT_EQ(files_in_kb(), std::vector<std::string>{"科技/AI/[BV1D00000001] - 删不掉.md"});
    EXPECT_EQ(test::read_file(path), "# 原文\n");
    EXPECT_EQ(bvids_under("科技/AI"), std::vector<std::string>{"BV1D00000001"});
    EXPECT_EQ(indexed_notes(), std::vector<std::string>{"科技/AI/[BV1D00000001] - 删不掉.md"});
    EXPECT_FALSE(note_deleted_by_user(metadata(), "BV1D00000001"));
  }
}

// ---- notes the user deleted --------------------------------------------------------------------

// A filing as the agent does it: the note written inside the filing step.
FiledNote file_video(KnowledgeBaseClassifier& c, const std::string& bvid, Filing by, const std::string& text = "# 新\n") {
  const fs::path path = c.kb_root() / "科技/AI" / ("[" + bvid + "] - 笔记.md");
  return c.file_note("科技/AI", bvid, "笔记", by, [&] {
    fs::create_directories(path.parent_path());
    test::write_file(path, text);
  });
}

// The video's last note deleted is remembered in every process's filings: the agent's are refused
// before they write anything, one the user asked for files the video again and forgets the
// deletion. The metadata keeps members it does not know.
TEST_F(ClassifierTest, AVideoWhoseLastNoteTheUserDeletedIsFiledAgainOnlyForTheUser) {
  test::write_file(metadata_file(), R"({"file_index": {}, "别人的键": [1, 2]})");
  KnowledgeBaseClassifier agent;
  ASSERT_EQ(file_video(agent, "BV1U00000001", Filing::kByAgent).state, FiledNote::State::kFiled);
  const fs::path path = kb() / "科技/AI/[BV1U00000001] - 笔记.md";

  KnowledgeBaseClassifier panel;
  ASSERT_TRUE(panel.delete_note(path).ok);
  const Json record = metadata()["deleted_notes"]["BV1U00000001"];
  EXPECT_EQ(record["path"], "科技/AI/[BV1U00000001] - 笔记.md");
  EXPECT_FALSE(record.value("deleted", "").empty());
  EXPECT_TRUE(agent.deleted_by_user("BV1U00000001"));

  bool wrote = false;
  const FiledNote refused = agent.file_note("科技/AI", "BV1U00000001", "笔记", Filing::kByAgent, [&] { wrote = true; });
  EXPECT_EQ(refused.state, FiledNote::State::kDeletedByUser);
  EXPECT_FALSE(wrote);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(bvids_under("科技/AI"), std::vector<std::string>{});

  ASSERT_EQ(file_video(agent, "BV1U00000001", Filing::kForUser).state, FiledNote::State::kFiled);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(bvids_under("科技/AI"), std::vector<std::string>{"BV1U00000001"});
  EXPECT_FALSE(agent.deleted_by_user("BV1U00000001"));
  EXPECT_EQ(metadata()["别人的键"], Json::array({1, 2}));
  // Other videos were never held back.
  EXPECT_EQ(file_video(agent, "BV1U00000002", Filing::kByAgent).state, FiledNote::State::kFiled);
}

// Only the user's deletion of a video's last note is its wish that the video have none.
TEST_F(ClassifierTest, ADeletionIsRememberedForTheLastNoteOfAVideoOnly) {
  struct Row {
    const char* name;
    std::vector<std::string> files;  // the first is deleted
    std::string remembered;          // the video remembered, "" for none
  };
  const Row rows[] = {
      {"the only note", {"科技/[BV1R00000001] - 甲.md"}, "BV1R00000001"},
      {"a copy beside another note", {"生活/[BV1R00000001] - 甲.md", "科技/AI/[BV1R00000001] - 甲.md"}, ""},
      {"set apart by the review", {"科技/[待审查] [BV1R00000001] - 甲.md"}, "BV1R00000001"},
      {"its set-apart note stays", {"科技/[BV1R00000001] - 甲.md", "科技/[待审查] [BV1R00000001] - 乙.md"}, ""},
      {"versions are no note", {"科技/[BV1R00000001] - 甲.md", "科技/.versions/x/[BV1R00000001] - 甲.md"}, "BV1R00000001"},
      {"a hand-written entry", {"自定义知识/[custom_0a1b2c3d] - 甲.md"}, ""},
      {"a report", {"深入学习/deepdive_线代_20250301_100000.md"}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    test::remove_test_tree(kb());
    fs::remove(metadata_file());
    for (const auto& f : r.files) test::write_file(kb() / f, "# x\n");
    KnowledgeBaseClassifier c;
    ASSERT_TRUE(c.delete_note(kb() / r.files[0]).ok);
    const Json deleted = fs::exists(metadata_file()) ? metadata().value("deleted_notes", Json::object()) : Json::object();
    if (r.remembered.empty()) {
      EXPECT_EQ(deleted, Json::object());
    } else {
      ASSERT_EQ(deleted.size(), 1u);
      EXPECT_EQ(deleted[r.remembered]["path"], r.files[0]);
    }
  }
}

// A filing taken back after a later step failed: as it found things when nobody deleted the note
// meanwhile (the forgotten deletion included), and the note stays deleted when the user did.
TEST_F(ClassifierTest, AFilingTakenBackPutsNothingBackThatTheUserDeletedMeanwhile) {
  KnowledgeBaseClassifier agent;
  ASSERT_EQ(file_video(agent, "BV1B00000001", Filing::kByAgent, "# 旧\n").state, FiledNote::State::kFiled);
  const Json rows_before = metadata()["file_index"];
  const fs::path path = kb() / "科技/AI/[BV1B00000001] - 笔记.md";

  struct Row {
    const char* name;
    Filing by;
    bool deleted_meanwhile;
  };
  const Row rows[] = {
      {"by the agent", Filing::kByAgent, false},
      {"for the user, after an earlier deletion", Filing::kForUser, false},
      {"deleted meanwhile", Filing::kByAgent, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.by == Filing::kForUser) {
      KnowledgeBaseClassifier panel;
      ASSERT_TRUE(panel.delete_note(path).ok);
    }
    const Json metadata_before = metadata();
    const FiledNote filed = file_video(agent, "BV1B00000001", r.by, "# 新\n");
    ASSERT_EQ(filed.state, FiledNote::State::kFiled);
    if (r.deleted_meanwhile) {
      KnowledgeBaseClassifier panel;
      ASSERT_TRUE(panel.delete_note(path).ok);
    }
    std::vector<bool> told;
    EXPECT_TRUE(
        agent.unfile_note("科技/AI", "BV1B00000001", filed, [&](bool deleted_since) { told.push_back(deleted_since); }));
    EXPECT_EQ(told, std::vector<bool>{r.deleted_meanwhile});
    if (r.deleted_meanwhile) {
      EXPECT_EQ(bvids_under("科技/AI"), std::vector<std::string>{});
      EXPECT_TRUE(agent.deleted_by_user("BV1B00000001"));
    } else {
      EXPECT_EQ(metadata()["file_index"], metadata_before["file_index"]);
      EXPECT_EQ(metadata().value("deleted_notes", Json::object()), metadata_before.value("deleted_notes", Json::object()));
    }
    if (r.by == Filing::kForUser) {
      // The deletion is remembered again; the next case starts from a filed note.
      EXPECT_TRUE(agent.deleted_by_user("BV1B00000001"));
      ASSERT_EQ(file_video(agent, "BV1B00000001", Filing::kForUser, "# 旧\n").state, FiledNote::State::kFiled);
      EXPECT_EQ(metadata()["file_index"]["科技/AI"].size(), rows_before["科技/AI"].size());
    }
  }
}

// A filing for the user that comes between a deletion's locked step and its index step files a new
// note after the deletion: the new note stays, with its row, and the video counts as wanted again.
TEST_F(ClassifierTest, AFilingForTheUserWhileANoteIsDeletedKeepsItsNewNoteAndRow) {
  KnowledgeBaseClassifier agent;
  ASSERT_EQ(file_video(agent, "BV1G00000001", Filing::kByAgent, "# 旧\n").state, FiledNote::State::kFiled);
  const fs::path path = kb() / "科技/AI/[BV1G00000001] - 笔记.md";
  std::optional<FiledNote::State> meanwhile;
  detail::set_between_delete_steps_for_tests(
      [&] { meanwhile = file_video(agent, "BV1G00000001", Filing::kForUser, "# 新\n").state; });
  KnowledgeBaseClassifier panel;
  const utils::Outcome deleted = panel.delete_note(path);
  detail::set_between_delete_steps_for_tests({});
  ASSERT_TRUE(deleted.ok) << deleted.message;
  EXPECT_EQ(meanwhile, FiledNote::State::kFiled);
  EXPECT_EQ(files_in_kb(), std::vector<std::string>{"科技/AI/[BV1G00000001] - 笔记.md"});
  EXPECT_EQ(test::read_file(path), "# 新\n");
  EXPECT_EQ(bvids_under("科技/AI"), std::vector<std::string>{"BV1G00000001"});
  EXPECT_FALSE(agent.deleted_by_user("BV1G00000001"));
}

// Deletes the note given in a process of its own, as the panel does.
int delete_note_role(const std::string& note) {
  KnowledgeBaseClassifier panel;
  return panel.delete_note(note).ok ? 0 : 1;
}
const bool kDeleteRegistered = test::register_child_role("kb-delete-note", delete_note_role);

// The agent's classifier lives for a whole run; the panel's process deletes the note meanwhile.
TEST_F(ClassifierTest, ANoteDeletedInAnotherProcessIsNotFiledAgainByTheAgent) {
  KnowledgeBaseClassifier agent;
  ASSERT_EQ(file_video(agent, "BV1P00000001", Filing::kByAgent).state, FiledNote::State::kFiled);
  const fs::path path = kb() / "科技/AI/[BV1P00000001] - 笔记.md";
  const pid_t panel = test::spawn_child_role("kb-delete-note", path.string());
  ASSERT_GT(panel, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(panel, &status, 0), panel);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_TRUE(agent.deleted_by_user("BV1P00000001"));
  EXPECT_EQ(file_video(agent, "BV1P00000001", Filing::kByAgent).state, FiledNote::State::kDeletedByUser);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(bvids_under("科技/AI"), std::vector<std::string>{});
}


}  // namespace
}  // namespace mirawen::knowledge::kb_classifier_test
