// Revisits of archived videos against the fake site and model: the menu's numbering, the content of
// an optimising revisit, the decision repair, and a new note that really replaces the old one while
// a refusal or a failed view request leaves the old note as it was.

#include "cli/menu_revisit.hpp"

#include "core/globals.hpp"
#include "knowledge/kb_classifier.hpp"
#include "support/brain_fixture.hpp"
#include "support/fake_search.hpp"
#include "support/scripted_console.hpp"
#include "support/test_root.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mirawen::cli::menu_revisit_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBvid = "BV1Le4y1N7aQ";
constexpr const char* kTitle = "线性代数 矩阵乘法讲解";
// Picks out the decision request by its prompt text, both for the fake model's rule and when the
// recorded requests are searched.
constexpr const char* kRevisitMarker = "【重温优化模式】";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Repeats a ten-character phrase until there is enough and cuts it to exactly `chars` characters:
// for 25 it builds 30 and cuts. Counting is by characters, not bytes.
std::string on_topic(std::size_t chars) {
  std::string text;
  while (utils::cp_len(text) < chars) text += "线性代数矩阵乘法讲解";
  return utils::cp_cut(text, chars);
}

// Lists regular files only, so an emptied category folder does not count as a leftover note.
std::vector<fs::path> files_below(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  return out;
}

TEST(RevisitHelpers, NoteContentDecisionRepairAndDurations) {
  const std::string summary = std::string(3500, 'x');
  // The summary heading is found in spite of its uneven spacing. What stands above it is dropped,
  // and the 3500 characters below it are cut to the first 3000 under a label.
  EXPECT_EQ(existing_note_content("# 标题\n##  [BRAIN]   AI内容总结\n\n  " + summary + "\n"),
            "【已有AI总结】\n" + std::string(3000, 'x'));
  // Without a summary heading the end of the note is kept: of 3002 characters the first two, 开头,
  // fall away. No label is added.
  EXPECT_EQ(existing_note_content("开头" + std::string(3000, 'y')), std::string(3000, 'y'));
  EXPECT_EQ(existing_note_content("短笔记"), "短笔记");

  // The reply is written like a Python dict, with single quotes, True and None, and has prose on
  // both sides. Only the span in braces is decoded, after being turned into JSON.
  const Json repaired = decode_decision_span("结论：{'score': 7, 'thought': 'ok', 'ok': True, 'x': None} 完");
  EXPECT_EQ(repaired["score"], 7);
  EXPECT_EQ(repaired["ok"], true);
  EXPECT_TRUE(repaired["x"].is_null());
  EXPECT_EQ(decode_decision_span(R"({"score": 8.5})")["score"], 8.5);
  try {
    decode_decision_span("score 9");
    // Without this line the test would pass silently if nothing were thrown.
    ADD_FAILURE() << "no braces must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "AI返回未找到JSON: score 9");
  }
  // Braces alone are not enough: a span that cannot be repaired throws as well.
  EXPECT_THROW(decode_decision_span("{score: }"), std::runtime_error);

  // 05:30 is 5 * 60 + 30 = 330. Text and number forms of plain seconds are both taken. One
  // unreadable part makes the whole value 0, so 1:x does not count as 60.
  const std::pair<Json, long long> durations[] = {{"05:30", 330}, {"42", 42}, {42, 42}, {"x", 0}, {nullptr, 0}, {"1:x", 0}};
  for (const auto& [value, seconds] : durations) EXPECT_EQ(duration_seconds_of(value), seconds) << value.dump();
}

class RevisitTest : public test::BrainTest {
 protected:
  void SetUp() override {
    BrainTest::SetUp();
    kb = core::FROZEN_KNOWLEDGE_BASE_DIR();
    // Each test begins with an empty knowledge base, which the file counts below depend on.
    test::remove_test_tree(kb);
    fs::create_directories(kb);
    // One variable carries the host maps of both fakes, so they are joined; it is set after the
    // base SetUp.
    web = std::make_unique<test::ScopedEnv>("MIRAWEN_HOST_MAP", site.host_map() + "," + search.host_map());
  }
  void TearDown() override {
    // Ends the override before the base fixture is torn down, the reverse of the order in SetUp.
    web.reset();
    BrainTest::TearDown();
  }

  // The stock roles with the revisit's decision answered by `reply`.
  void decide(const std::string& reply) {
    // A test may call this more than once. Clearing first makes the new reply replace the earlier
    // one instead of standing beside it.
    model.clear_rules();
    model.add_rule("revisit", kRevisitMarker, reply);
    for (const auto& role : test::stock_model_roles()) model.add_rule(role.name, role.marker, role.reply);
  }
  void add_video(const std::string& bvid = kBvid, bool with_subtitles = false) {
    test::FakeSite::Video v;
    if (with_subtitles) {
      // One track whose single cue holds 400 characters on the topic. Without the flag the video
      // has no subtitles.
      v.tracks = R"([{"lan": "zh-CN", "subtitle_url": "/bfs/subtitle/zh.json"}])";
      v.subtitle_files = {{"zh.json", Json{{"body", Json::array({{{"from", 0}, {"to", 2}, {"content", on_topic(400)}}})}}
                                          .dump()}};
    }
    v.bvid = bvid;
    // The second video gets ids of its own, so a request for one cannot be answered with the
    // other.
    v.aid = bvid == kBvid ? 4801 : 4802;
    v.cid = bvid == kBvid ? 6801 : 6802;
    v.title = kTitle;
    v.owner = "数学老师";
    v.desc = "矩阵乘法";
    v.duration = 300;
    site.set_direct_signature(true);
    site.add_video(v);
  }
  fs::path old_note() {
    const fs::path path = kb / "数学/线性代数" / (std::string("[") + kBvid + "] - " + kTitle + ".md");
    // Has the summary heading that existing_note_content looks for, so an optimising revisit has
    // 300 characters to work from.
    test::write_file(path, "# " + std::string(kTitle) + "\n- **UP主**: 数学老师\n## [BRAIN] AI内容总结\n" + on_topic(300));
    return path;
  }
  void revisit(const fs::path& note, const std::string& mode, std::vector<std::string> lines = {}) {
    // The console lives for one revisit only. Its output is copied to `screen`, and the result to
    // `outcome`, for the test to check afterwards.
    test::ScriptedConsole console(std::move(lines));
    outcome = run(revisit_knowledge_video(kBvid, kTitle, "数学老师", "数学/线性代数", note, mode));
    screen = console.output();
  }

  fs::path kb;
  test::FakeSearch search;
  std::unique_ptr<test::ScopedEnv> web;
  std::string screen;
  cli::RevisitOutcome outcome;
};

TEST_F(RevisitTest, MenuNumbersRunAcrossCategories) {
  {
    // The one empty line answers the prompt to press Enter that follows the warning.
    test::ScriptedConsole console({""});
    run(revisit_knowledge_base_menu());
    EXPECT_TRUE(contains(console.output(), "[WARN] 知识库中没有找到学习归档文件！\n[INFO] 请先让机器人学习一些视频，或手动分析视频并归档\n按回车返回..."));
  }
  test::write_file(kb / "数学/[BV1aa411c7aa] - 乙.md", "# 乙\n- **UP主**: 甲老师\n");
  test::write_file(kb / "数学/[BV1bb411c7bb] - 甲.md", "# 甲");
  test::write_file(kb / "物理/[BV1cc411c7cc] - 丙.md", "# 丙");
  // 3 is the only note of the second category and is reached because numbering goes on from the
  // two before it. 9 then answers the question after the choice and is refused there.
  test::ScriptedConsole console({"3", "9"});
  run(revisit_knowledge_base_menu());
  const std::string out = console.output();
  EXPECT_TRUE(contains(out, "共找到 3 个已学习视频，分布在 2 个分类:\n[数学] (2个)\n"));
  EXPECT_TRUE(contains(out, "\n[物理] (1个)\n  3. 丙\n\n0. 返回主菜单\n"));
  EXPECT_TRUE(contains(out, " @甲老师"));
  EXPECT_TRUE(contains(out, "已选择: 丙\n"));
  EXPECT_TRUE(contains(out, "[ERROR] 无效选项"));
}

TEST_F(RevisitTest, AnOptimisingRevisitReplacesTheOldNote) {
  add_video();
  const fs::path note = old_note();
  const std::string before = test::read_file(note);
  // Single quotes and True make this reply pass through the decision repair on its way.
  decide("{'score': 8.5, 'thought': '补充了几何意义', 'learning_topic': '线性代数', 'deep': True}");
  revisit(note, "optimize");
  EXPECT_TRUE(contains(screen, "[OK] 使用现有知识库内容 (")) << screen;
  EXPECT_TRUE(contains(screen, "  AI评分: 8.5/10\n  AI想法: 补充了几何意义\n  主题: 线性代数"));
  EXPECT_TRUE(contains(screen, "[OK] 知识已更新归档！")) << screen;
  // One note of the video remains, newly written, and nothing was left aside.
  const auto files = files_below(kb);
  std::size_t notes = 0;
  for (const auto& f : files) {
    EXPECT_FALSE(contains(f.filename().string(), ".revisit")) << f;
    if (contains(f.filename().string(), kBvid)) ++notes;
  }
  EXPECT_EQ(notes, 1u);
  // The topic leads to the category the old note was already in, so the new note takes the same
  // path. Only the changed content checked next tells them apart.
  ASSERT_TRUE(fs::exists(note));
  EXPECT_NE(test::read_file(note), before);
  // The decision request carried the old summary.
  bool sent = false;
  for (const auto& r : model.model_requests()) {
    if (contains(r.messages()[0].value("content", ""), kRevisitMarker)) {
      // Ties the request to both the old category and the start of the old summary, in the order
      // the prompt gives them.
      sent = contains(r.last_user_text(), "原分类: 数学/线性代数\n【视频内容】: 【已有AI总结】\n" + on_topic(50));
    }
  }
  EXPECT_TRUE(sent);
}

TEST_F(RevisitTest, AFullRevisitMovesTheNoteToItsNewCategory) {
  add_video(kBvid, true);
  // Placed in a category that does not match the topic, so filing the new note has to move it.
  const fs::path note = kb / "旧分类" / (std::string("[") + kBvid + "] - " + kTitle + ".md");
  test::write_file(note, "# 旧笔记\n" + on_topic(120));
  decide(R"({"score": 9, "thought": "讲得清楚", "learning_topic": "线性代数"})");
  revisit(note, "full");
  EXPECT_TRUE(contains(screen, "[OK] 视频内容: " + on_topic(20))) << screen;
  EXPECT_TRUE(contains(screen, "[OK] 知识已更新归档！")) << screen;
  EXPECT_FALSE(fs::exists(note));
  const auto files = files_below(kb);
  // A single file in the whole tree: the old copy was removed and not just joined by a new one.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].parent_path(), kb / "数学/线性代数");
}

TEST_F(RevisitTest, TheOldNoteStaysAfterARefusalOrAFailedViewRequest) {
  const fs::path note = old_note();
  const std::string before = test::read_file(note);
  // Another video is registered, so the site answers but does not know the one being revisited.
  add_video("BV1Other00aa");
  revisit(note, "optimize");  // the video is unknown to the site
  EXPECT_TRUE(contains(screen, "[ERROR] 获取视频信息失败: code=-404")) << screen;
  // The revisit stops before its first numbered step.
  EXPECT_FALSE(contains(screen, "[1/6]"));
  EXPECT_EQ(test::read_file(note), before);

  add_video();
  decide(R"({"score": 3, "thought": "一般"})");  // below the minimum learning score
  revisit(note, "optimize");
  EXPECT_TRUE(contains(screen, "[INFO] 归档未更新（可能已存在或分类未变）")) << screen;
  EXPECT_EQ(test::read_file(note), before);
  EXPECT_EQ(files_below(kb).size(), 1u);

  // A reply without braces makes decode_decision_span throw, and its message appears inside the
  // line on screen.
  decide("没有结论");
  revisit(note, "optimize");
  EXPECT_TRUE(contains(screen, "[ERROR] AI 评分失败：AI返回未找到JSON: 没有结论，归档未更新")) << screen;
  EXPECT_EQ(test::read_file(note), before);
}

// The console listed the note, and the user deleted it (as the panel does) before choosing it: the
// revisit learns as the agent does, so it files no note of that video again.
TEST_F(RevisitTest, ANoteTheUserDeletedBeforeItsRevisitIsNotFiledAgain) {
  add_video(kBvid, true);
  const fs::path note = old_note();
  decide(R"({"score": 9, "thought": "讲得清楚", "learning_topic": "线性代数"})");
  knowledge::KnowledgeBaseClassifier panel;
  ASSERT_TRUE(panel.delete_note(note).ok);

  // The reply and mode are those that file a note in the full revisit above, so the recorded
  // deletion is what makes the difference here.
  revisit(note, "full");
  // Reaching the end and filing a note are reported separately: this revisit ran through without
  // an archive change.
  EXPECT_TRUE(outcome.reached) << screen;
  EXPECT_FALSE(outcome.filed) << screen;
  EXPECT_TRUE(contains(screen, "[INFO] 归档未更新（可能已存在或分类未变）")) << screen;
  EXPECT_EQ(files_below(kb), std::vector<fs::path>{});
  // The mark of the deletion must outlast the revisit, or a later one could file the note again.
  EXPECT_TRUE(panel.deleted_by_user(kBvid));
}

}  // namespace
}  // namespace mirawen::cli::menu_revisit_test
