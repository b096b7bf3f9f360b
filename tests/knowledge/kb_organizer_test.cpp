/*
 * Runs the organizer on scripted console input and a scripted model, then checks its transcript,
 * the files, the metadata and the index. Input lines and model replies are both used up in order,
 * so each script must match the sequence in which the organizer asks its questions. Notes already
 * three folders deep stay put, while shallower ones are classified and moved.
 */
#include "knowledge/kb_organizer.hpp"

#include "kb_fixture.hpp"
#include "support/run_coroutine.hpp"

#include <filesystem>
#include <sstream>
#include <string>

namespace mirawen::knowledge {
namespace {

namespace fs = std::filesystem;

class OrganizerTest : public KbTest {
 protected:
  std::string organize(const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out;
    // Both streams must outlive the coroutine, so it is run to its end here before the transcript
    // is read.
    test::run_coroutine(organize_knowledge_base(in, out));
    return out.str();
  }
  static std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // Stepping by one character also counts overlapping matches: "aa" occurs twice in "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
};

TEST_F(OrganizerTest, CopiesGoAndShallowNotesAreRefiled) {
  note("学习/编程/语言", "BV1O00000001", "深");
  note("", "BV1O00000001", "深");  // shallow copy of a deep note
  note("a", "BV1O00000002", "双");
  note("b", "BV1O00000002", "双");
  note("游戏", "BV1O00000004", "低");
  note("科技", "BV1O00000003", "编程笔记");
  // Replies go to the notes in path order: a, b, 游戏, 科技. This one serves both copies of 双, and its
  // two levels are filled up to three as 生活/做饭/子类3.
  fake.reply_text(R"({"selected_category": "生活/做饭", "is_new": true, "confidence": 0.9})", 2);
  // The confidence cut-off lies somewhere above this 0.2 and no higher than the 0.8 below, which
  // is accepted.
  fake.reply_text(R"({"selected_category": "游戏", "confidence": 0.2})");
  fake.reply_text(R"({"selected_category": "编程", "is_new": false, "confidence": 0.8})");
  index_notes({"学习/编程/语言/[BV1O00000001] - 深.md", "[BV1O00000001] - 深.md", "a/[BV1O00000002] - 双.md",
               "b/[BV1O00000002] - 双.md", "游戏/[BV1O00000004] - 低.md", "科技/[BV1O00000003] - 编程笔记.md"});

  // An empty answer to the first prompt starts the run, and no later operation asks for input.
  std::string out = organize("\n");
  EXPECT_TRUE(has(out, "  ✓ 3层已到位: 1 个\n  ⚠ 非3层需整理: 4 个\n  🗑 重复文件(可清理): 1 个")) << out;
  EXPECT_TRUE(has(out, "  已删除: [BV1O00000001] - 深.md"));
  EXPECT_FALSE(fs::exists(kb() / "[BV1O00000001] - 深.md"));
  EXPECT_TRUE(fs::exists(kb() / "学习/编程/语言/[BV1O00000001] - 深.md"));
  EXPECT_TRUE(fs::exists(kb() / "生活/做饭/子类3/[BV1O00000002] - 双.md"));
  EXPECT_TRUE(has(out, "  目标位置已有同名文件，删除源文件"));
  // The note from a moves and the one from b is deleted because the target name is taken; both
  // emptied folders go too.
  EXPECT_FALSE(fs::exists(kb() / "a"));
  EXPECT_FALSE(fs::exists(kb() / "b"));
  EXPECT_TRUE(has(out, "  AI分类: 游戏/子类2/子类3 (置信度: 20%)\n  置信度过低，跳过"));
  EXPECT_TRUE(fs::exists(kb() / "游戏/[BV1O00000004] - 低.md"));
  EXPECT_TRUE(fs::exists(kb() / "编程/子类2/子类3/[BV1O00000003] - 编程笔记.md"));
  EXPECT_TRUE(has(out, "  已移动: 科技/[BV1O00000003] - 编程笔记.md → 编程/子类2/子类3/"));
  // The totals cover all six notes: 2 moved, 2 duplicates (the shallow 深 and the second 双), 1
  // skipped and 1 already in place.
  EXPECT_TRUE(has(out, "✓ AI归类移动: 2 个\n║  🗑 重复清理: 2 个\n║  ⊘ 跳过: 1 个\n║  ✓ 3层文件: 1 个 (未动)")) << out;
  // SetUp removed the metadata file and this test writes none, so these rows come from the
  // organizer's own run.
  Json index = metadata()["file_index"];
  EXPECT_EQ(index["编程/子类2/子类3"][0]["bvid"], "BV1O00000003");
  // Both copies went to one note: one entry.
  ASSERT_EQ(index["生活/做饭/子类3"].size(), 1u);
  EXPECT_EQ(index["生活/做饭/子类3"][0]["bvid"], "BV1O00000002");
  EXPECT_TRUE(has(out, "知识库分类结构:"));
  // The vector index follows: moved notes keep their entries under the new paths, deleted ones lose theirs.
  EXPECT_EQ(indexed_notes(), (std::vector<std::string>{"学习/编程/语言/[BV1O00000001] - 深.md", "游戏/[BV1O00000004] - 低.md",
                                                         "生活/做饭/子类3/[BV1O00000002] - 双.md",
                                                         "编程/子类2/子类3/[BV1O00000003] - 编程笔记.md"}));
}

TEST_F(OrganizerTest, PerFileDialogue) {
  note("x", "BV1P00000001", "一");
  note("y", "BV1P00000002", "二");
  note("z", "BV1P00000003", "三");
  // The verdict is found although prose precedes the JSON. It goes to y, because x is skipped
  // without a model call.
  fake.reply_text(R"(审查结果 {"safe": false, "reason": "不妥"})");
  fake.reply_text("没有结论");  // no braces: passes silently
  fake.reply_text(R"({"selected_category": "甲/乙/丙", "confidence": 0.9})");
  // 2: per file; then skip, review (fails), review (passes).
  std::string out = organize("2\n3\n4\n4\n");
  // One prompt per note. Approval comes before classification, so y uses only a review reply,
  // while z uses a review and then a category.
  EXPECT_EQ(count_of(out, "  ╔ 操作确认 ╗"), 3u);
  EXPECT_TRUE(has(out, "  AI审查不通过: 不妥"));
  EXPECT_TRUE(fs::exists(kb() / "x/[BV1P00000001] - 一.md"));
  EXPECT_TRUE(fs::exists(kb() / "y/[BV1P00000002] - 二.md"));
  EXPECT_TRUE(fs::exists(kb() / "甲/乙/丙/[BV1P00000003] - 三.md"));
  // A note whose review fails counts as skipped, together with the one the user skipped.
  EXPECT_TRUE(has(out, "⊘ 跳过: 2 个"));
  EXPECT_TRUE(has(fake.model_requests().front().last_user_text(), "AI归类知识库文件"));

  // "2" at the first prompt lets every later operation through unasked.
  fake.reply_text(R"({"selected_category": "甲/乙/丁", "confidence": 0.9})", 2);
  // The first "2" picks per-file mode and the second answers the prompt for x, so y is moved
  // unasked. z already sits three levels deep and needs no reply.
  out = organize("2\n2\n");
  EXPECT_EQ(count_of(out, "  ╔ 操作确认 ╗"), 1u);
  EXPECT_TRUE(has(out, "  已设置: 全部自动允许"));
  EXPECT_TRUE(fs::exists(kb() / "甲/乙/丁/[BV1P00000001] - 一.md"));
  EXPECT_TRUE(fs::exists(kb() / "甲/乙/丁/[BV1P00000002] - 二.md"));
}

TEST_F(OrganizerTest, ModelUnreachableOrCancelled) {
  note("甲/乙/丙", "BV1U00000001", "深");
  note("甲", "BV1U00000001", "深");
  note("乙", "BV1U00000002", "浅");
  // At the first prompt "3" cancels the whole run, before even the duplicate is deleted; at a
  // per-file prompt it skips one note.
  EXPECT_TRUE(has(organize("3\n"), "已取消"));
  EXPECT_TRUE(fs::exists(kb() / "甲/[BV1U00000001] - 深.md"));

  // Port closed, so classification falls back to 未分类 at 0% and the note stays where it is.
  // Removing the duplicate needs no model and still happens.
  use_model(test::FakeModel::closed_port_url() + "/v1");
  std::string out = organize("1\n");
  EXPECT_TRUE(has(out, "  AI分类: 未分类/子类2/子类3 (置信度: 0%)\n  置信度过低，跳过")) << out;
  EXPECT_FALSE(fs::exists(kb() / "甲/[BV1U00000001] - 深.md"));
  EXPECT_TRUE(fs::exists(kb() / "乙/[BV1U00000002] - 浅.md"));
}

}  // namespace
}  // namespace mirawen::knowledge
