/*
 * Drives the agent's learning path against a fake model and checks what ends up on disk: the note,
 * its metadata entry, its vector, the learning log, the version copies and the highlights copy.
 * Most tests file a video through the fixture's learn() and then read the files back or search the
 * captured output. Queued replies steer the model's next answer, while full-disk guards and a
 * child process that deletes the note break into a filing halfway. The tests before the fixture
 * call the naming and rendering functions directly; the later ones cover comment supplements, the
 * fact-check of a filed note and the real exports.
 */
#include "brain/agent_brain.hpp"

#include "brain/kb_scan.hpp"
#include "brain/knowledge_note.hpp"
#include "brain/note_exports.hpp"
#include "core/config.hpp"
#include "core/globals.hpp"
#include "core/user_data.hpp"
#include "corvane_bot/kb_search.hpp"
#include "knowledge/kb_classifier.hpp"
#include "services/doc_export.hpp"
#include "utils/async.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/brain_fixture.hpp"
#include "support/child_role.hpp"
#include "support/fake_search.hpp"
#include "support/full_disk.hpp"
#include "support/test_root.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace mirawen::brain::learning_test {
namespace {

namespace fs = std::filesystem;
using test::BrainTest;
using test::FakeModel;
using test::ModelFailure;

constexpr const char* kBvid = "BV1Le4y1N7aQ";
constexpr const char* kTitle = "线性代数 矩阵乘法讲解";
constexpr const char* kUp = "数学老师";
constexpr const char* kUrl = "https://www.bilibili.com/video/BV1Le4y1N7aQ";

// Builds text of exactly `chars` characters by repeating a ten-character phrase and cutting the
// surplus, so on_topic(99) and on_topic(100) land on either side of a length limit. Each character
// takes 3 bytes in UTF-8, so byte counts are three times as large.
std::string on_topic(std::size_t chars) {
  std::string text;
  while (utils::cp_len(text) < chars) text += "线性代数矩阵乘法讲解";
  return utils::cp_cut(text, chars);
}

// `pic_info` is left out entirely when no picture is given, so a plain comment has just the two
// keys.
Json comment(const std::string& user, const std::string& content, const std::string& pic = "") {
  Json c{{"user", user}, {"content", content}};
  if (!pic.empty()) c["pic_info"] = pic;
  return c;
}

// Every Markdown file below `root`, dot folders included.
std::vector<fs::path> markdown_files(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A missing or unreadable root sets `ec` and ends the loop, so it counts as a folder without
  // files. Tests rely on this to check for notes before the knowledge base exists.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".md") out.push_back(it->path());
  }
  return out;
}

class LearningTest : public BrainTest {
 protected:
  // Clears the knowledge base, the highlights and the metadata after the base set-up, because a
  // note, an entry or a deletion record left by an earlier test would change whether a video may
  // be filed.
  void SetUp() override {
    BrainTest::SetUp();
    std::error_code ec;
    test::remove_test_tree(kb());
    test::remove_test_tree(core::HIGHLIGHTS_DIR());
    fs::remove(core::USER_DATA_DIR() / "knowledge_metadata.json", ec);
  }

  static fs::path kb() { return core::FROZEN_KNOWLEDGE_BASE_DIR(); }
  // The path a filing of kBvid is expected to take. The file name comes from the same function the
  // first test checks, so only the category and the title vary here.
  static fs::path note_path(const std::string& category = "数学/线性代数", const std::string& title = kTitle) {
    return kb() / category / knowledge_note_file_name(kBvid, title);
  }

  // Leaves the web search out of the fact-check, so the verdict rests on the fake model alone.
  std::unique_ptr<AgentBrain> agent_without_web() {
    auto agent = make_agent();
    agent->learn_settings.verify_use_web = false;
    return agent;
  }

  // Files one video with defaults that pass the checks: a score of 8.0 lies above the minimum of
  // 6.0. Passing nullopt as the score files the video without one. Only the `ok` flag comes back;
  // the reason for a refusal has to be read from `output`.
  bool learn(AgentBrain& agent, const std::string& text, std::optional<double> score = 8.0,
             std::optional<std::string> supplement = std::nullopt, const std::string& title = kTitle,
             const std::string& desc = "", const std::string& bvid = kBvid) {
    return run(agent.learn_from_video(bvid, title, kUp, kUrl, text, "线性代数", desc, score, supplement)).ok;
  }

  // An agent whose vector search writes `index_file` (by default learn_index.db) with the fake
  // embedding; `on_embed` runs while a note waits for its embedding.
  std::unique_ptr<AgentBrain> indexed_agent(std::function<void()> on_embed = {},
                                            const fs::path& index_file = core::DATA_DIR() / "learn_index.db") {
    auto agent = make_agent();
    corvane_bot::BotSettings settings;
    settings.api_key = "sk";
    settings.base_url = model.api_base();
    // The engine replaces whatever search the agent was made with. Its model client points at the
    // fake model, and the embedding comes from the callback below.
    agent->kb_search = std::make_shared<corvane_bot::KBSearchEngine>(
        corvane_bot::ModelClient(settings, corvane_bot::BotState(core::DATA_DIR())),
        corvane_bot::KBSearchOptions{index_file,
                                     [on_embed](std::string text) -> awaitable<std::vector<double>> {
                                       // The hook finishes before the vector is returned, so
                                       // whatever it does to the note happens while the filing
                                       // still waits. It runs for each embedding asked for, so a
                                       // test that wants it to act once keeps its own flag.
                                       if (on_embed) on_embed();
                                       co_return FakeModel::embed(text);
                                     },
                                     {}});
    return agent;
  }

  // The metadata's record of the user's deletion of `bvid`'s note; null for none.
  static Json deletion_of(const std::string& bvid) {
    const fs::path file = core::USER_DATA_DIR() / "knowledge_metadata.json";
    // A missing metadata file and a missing record both give null, so callers can compare with
    // Json() without telling the two apart.
    if (!fs::exists(file)) return nullptr;
    const Json doc = Json::parse(test::read_file(file));
    return doc.value("deleted_notes", Json::object()).value(bvid, Json());
  }

  // The metadata entries of `bvid`, each with the key it stands under as `key`.
  static Json entries_of(const std::string& bvid) {
    Json out = Json::array();
    const fs::path file = core::USER_DATA_DIR() / "knowledge_metadata.json";
    if (!fs::exists(file)) return out;
    const Json doc = Json::parse(test::read_file(file));
    // `file_index` maps a category such as 数学/线性代数 to a list of entries. An entry filed twice
    // under different categories therefore shows up twice here, each time with its own key.
    for (const auto& [key, list] : doc["file_index"].items()) {
      // The entry is copied on purpose: `key` is added to the copy and is not part of the stored
      // record.
      for (Json e : list) {
        if (e.value("bvid", "") != bvid) continue;
        e["key"] = key;
        out.push_back(e);
      }
    }
    return out;
  }

  // Every file below `root`, hidden ones included, relative to it.
  static std::vector<std::string> files_below(const fs::path& root) {
    // Unlike notes(), this also sees backups, version copies and leftover temporary files, so
    // comparing it with an exact list proves that nothing else was left behind. Empty folders do
    // not show.
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file()) out.push_back(it->path().lexically_relative(root).generic_string());
    }
    // Directory iteration has no fixed order; sorting makes two listings comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The notes the knowledge base's scanner lists.
  static std::vector<fs::path> notes() {
    // Goes through the production scanner, so version copies under `.versions` do not count as
    // notes here even though files_below() lists them.
    std::vector<fs::path> out;
    for (const auto& n : _scan_knowledge_base_md_files(kb())) out.push_back(n.path);
    return out;
  }

  // Counts the requests a named rule of the fake model answered. Tests use it to prove that a step
  // was skipped, not merely that its result looks right.
  std::size_t requests_answered_by(const std::string& rule) const {
    std::size_t n = 0;
    for (const auto& name : model.answered_rules()) n += name == rule;
    return n;
  }
};

// ---- the note's name and layout -----------------------------------------------------------------

TEST(KnowledgeNoteTest, FileNameTakesOnlyRealIdsAndStaysWithin255Bytes) {
  struct Row {
    const char* name;
    std::string title;
    std::string expected_title;
  };
  // 100 characters are 300 bytes, so this title passes the character limit but not the byte limit.
  const std::string cjk100 = utils::cp_cut(on_topic(200), 100);
  const Row rows[] = {
      {"path and wildcard characters dropped", "  a\\b/c*d?e:f\"g<h>i|j  ", "abcdefghij"},
      {"120 characters cut to 100", std::string(120, 'x'), std::string(100, 'x')},
      // 16 bytes of "[BV…] - " and 3 of ".md" leave 236 bytes: 78 characters of 3 bytes.
      {"100 CJK characters cut to the byte limit", cjk100, utils::cp_cut(cjk100, 78)},
  };
  for (const auto& r : rows) {
    const std::string name = knowledge_note_file_name(kBvid, r.title);
    // For the CJK row the whole name comes to 16 + 78 * 3 + 3 = 253 bytes. The 2 bytes left over
    // cannot hold another character.
    EXPECT_EQ(name, "[" + std::string(kBvid) + "] - " + r.expected_title + ".md") << r.name;
    EXPECT_LE(name.size(), 255u) << r.name;
    // Guards the byte cut: one that stopped inside a 3-byte character would still meet the length
    // limit but leave broken UTF-8.
    EXPECT_TRUE(utils::is_valid_utf8(name)) << r.name;
    // The name has to survive the way back, since later steps find a note's video by parsing its
    // file name.
    auto parsed = parse_note_name(name);
    ASSERT_TRUE(parsed) << r.name;
    EXPECT_EQ(parsed->bvid, kBvid);
  }

  for (const char* id : {"BV1Le4y1N7aQ", "BV0000000000"}) EXPECT_TRUE(is_note_bvid(id)) << id;
  // The bad ids differ from a good one in length (11 or 13 characters), in the case of the prefix,
  // or in a single character such as a slash or a dash at the right length of 12. Slashes matter
  // most, because the id becomes part of a path.
  for (const char* id : {"", "BV1Le4y1N7a", "BV1Le4y1N7aQQ", "bv1Le4y1N7aQ", "BV1Le4y1/7aQ", "BV../../etc", "BV1Le4y1N7a-"}) {
    EXPECT_FALSE(is_note_bvid(id)) << id;
  }
}

TEST(KnowledgeNoteTest, HighlightsFolderNeverLeavesItsRoot) {
  const fs::path root = "/data/highlights";
  struct Row {
    const char* category;
    fs::path expected;
  };
  // Segments that are `.` or `..` turn into `_`, and an empty category becomes 未分类. In `a/../../b`
  // the fourth segment is missing from the expected path, so no more than three levels are kept.
  // Backslashes are removed rather than treated as separators, which leaves `....etc` as one
  // harmless folder name.
  const Row rows[] = {
      {"数学/线性代数", root / "数学" / "线性代数"},
      {"未分类", root / "未分类"},
      {"", root / "未分类"},
      {"../..", root / "_" / "_"},
      {"a/../../b", root / "a" / "_" / "_"},
      {".", root / "_"},
      {"..\\..\\etc", root / "....etc"},
  };
  for (const auto& r : rows) EXPECT_EQ(highlights_folder(root, r.category), r.expected) << r.category;
}

TEST(KnowledgeNoteTest, SupplementNeedsMoreThanFiveCharacters) {
  KnowledgeNote note;
  note.heading = std::string(kModelSummaryHeading);
  note.body = "总结";
  struct Row {
    std::optional<std::string> supplement;
    std::string ending;
  };
  // The limit applies after trimming and counts characters, not bytes: `12345` and 评论五个字 both have
  // five and are dropped, though the latter takes 15 bytes. 补充六个字符 has six and is added behind a
  // rule, with a closing newline.
  const Row rows[] = {
      {std::nullopt, "\n\n总结"},
      {"  12345 \n", "\n\n总结"},
      {"  评论五个字  ", "\n\n总结"},
      {" 补充六个字符 ", "\n\n总结\n\n---\n\n补充六个字符\n"},
  };
  for (const auto& r : rows) {
    // The same note is rendered in both layouts, so the two have to agree on when a supplement
    // counts.
    note.supplement = r.supplement;
    EXPECT_TRUE(render_knowledge_note(note).ends_with("## [BRAIN] AI内容总结" + r.ending)) << r.supplement.value_or("-");
    EXPECT_TRUE(render_highlights_note(note, 8).ends_with("## [BRAIN] AI Summary" + r.ending)) << r.supplement.value_or("-");
  }
}

// ---- learn_from_video ---------------------------------------------------------------------------

TEST_F(LearningTest, NoteCarriesTheExactHeaderAndIsFoundByScannerAndVectorSearch) {
  auto agent = agent_without_web();
  corvane_bot::BotSettings settings;
  settings.api_key = "sk";
  settings.base_url = model.api_base();
  auto index_file = core::DATA_DIR() / "learn_index.db";
  agent->kb_search = std::make_shared<corvane_bot::KBSearchEngine>(
      corvane_bot::ModelClient(settings, corvane_bot::BotState(core::DATA_DIR())),
      corvane_bot::KBSearchOptions{index_file, [](std::string text) -> awaitable<std::vector<double>> {
                                     co_return FakeModel::embed(text);
                                   }, {}});

  // The colon and question mark cannot stay in the file name but must stay in the note's header,
  // so this title tells the two apart.
  const std::string title = "线性代数: 为什么矩阵乘法不可交换?";
  const std::string desc = "第一行简介\n第二行简介";
  // The padding has to be gone in the written note, while the supplement's own heading and line
  // break stay.
  const std::string supplement = "  ## 💬 评论区补充\n- 评论指出行列式衡量体积缩放  ";
  ASSERT_TRUE(learn(*agent, on_topic(300), 8.0, supplement, title, desc));

  const fs::path path = note_path("数学/线性代数", title);
  EXPECT_EQ(path.filename().string(), std::string("[") + kBvid + "] - 线性代数 为什么矩阵乘法不可交换.md");
  // The expected time comes from the fixture's clock, which the agent's header must also follow;
  // reading the system clock here would make the comparison fail.
  const std::string time = utils::replace_all(utils::local_iso(clock->now(), utils::IsoPrecision::kSeconds), "T", " ");
  // The whole file is compared, not fragments, because other code reads these header lines back. A
  // change to the layout has to be made here as well.
  EXPECT_EQ(test::read_file(path),
            "# 📚 知识归档\n\n【视频信息】\n"
            "- **标题**: " + title + "\n"
            "- **UP主**: 数学老师\n"
            "- **链接**: " + kUrl + "\n"
            "- **简介**: 第一行简介\n第二行简介\n"
            "- **归档时间**: " + time + "\n"
            "- **分类**: 数学/线性代数\n"
            "- **视频ID**: " + kBvid + "\n\n---\n\n"
            "## [BRAIN] AI内容总结\n\n"
            "## 核心要点\n- 矩阵乘法是线性变换的复合\n\n## 细节\n- 行列式衡量面积缩放"
            "\n\n---\n\n## 💬 评论区补充\n- 评论指出行列式衡量体积缩放\n");

  // The summary request carries the material and the active style's demand.
  const auto requests = model.model_requests();
  // One filing sends several model requests, so the summary request is found by its system prompt
  // rather than by its position.
  const auto summary = std::find_if(requests.begin(), requests.end(), [](const test::ModelRequest& r) {
    return r.messages()[0].value("content", "").find("你是一位知识总结大师") != std::string::npos;
  });
  ASSERT_NE(summary, requests.end());
  EXPECT_EQ(summary->model(), kBrainModel);
  const std::string user = summary->last_user_text();
  // rfind with position 0 only tests the start of the text, so this demands that the request open
  // with exactly this material.
  EXPECT_EQ(user.rfind("视频标题: " + title + "\nUP主: 数学老师\n链接: " + kUrl + "\n\n【视频简介】\n" + desc +
                           "\n\n【视频字幕全文】:\n" + on_topic(300),
                       0),
            0u);
  EXPECT_TRUE(user.ends_with("\n\n【笔记风格要求】\n结构清晰、重点突出、适当保留细节。"));

  // The stand-in exports only warn; the learning log names the note.
  EXPECT_NE(output.find("思维导图生成失败: 学习工具未安装"), std::string::npos);
  EXPECT_NE(output.find("Word 文档导出失败: 学习工具未安装"), std::string::npos);
  EXPECT_NE(test::read_file(core::LEARNING_LOG_FILE()).find("`分类:数学/线性代数` | `" + title + "`"), std::string::npos);

  const auto scanned = _scan_knowledge_base_md_files(kb());
  ASSERT_EQ(scanned.size(), 1u);
  EXPECT_EQ(scanned[0].bvid, kBvid);
  // The scanned title lacks the colon and question mark, as the file name does, although the
  // header keeps them.
  EXPECT_EQ(scanned[0].title, "线性代数 为什么矩阵乘法不可交换");
  EXPECT_EQ(scanned[0].uploader, kUp);
  EXPECT_EQ(scanned[0].category_path, "数学/线性代数");

  const auto hits = run(agent->kb_search->search("矩阵乘法 线性变换 行列式", 5));
  ASSERT_FALSE(hits.empty());
  // The index stores the path relative to the knowledge base, not the absolute one.
  EXPECT_EQ(fs::path(hits[0].path), path.lexically_relative(kb()));
  EXPECT_EQ(hits[0].bvid, kBvid);
}

TEST_F(LearningTest, RefusalsWriteNothing) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<double> score;
    std::optional<std::string> verdict;  // the semantic check's answer
    std::string bvid;
    std::string log;
  };
  // Each row lies just beyond one limit: 5.9 against 6.0, 99 characters against 100, and a
  // confidence of 0.7, which is already enough to refuse. The 83 blanks around the 99 characters
  // must not count, or that text would pass.
  const Row rows[] = {
      {"score below the minimum", on_topic(300), 5.9, std::nullopt, kBvid, "拒绝低分归档: score=5.9<6.0"},
      {"99 characters between blanks", "   " + on_topic(99) + std::string(80, ' '), 8.0, std::nullopt, kBvid,
       "拒绝内容不足归档: 99字<100"},
      {"mismatch at 0.7", on_topic(300), std::nullopt,
       R"({"match": false, "confidence": 0.7, "reason": "讲做菜"})", kBvid, "拒绝归档（AI语义不匹配）: conf=0.70"},
      {"id that is no BV id", on_topic(300), 8.0, std::nullopt, "BV1../../../x", "BV号无效"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto agent = make_agent();
    // Only the mismatch row queues a verdict. A reply queued for a row that is refused earlier
    // would stay unused and answer a request of a later row.
    if (r.verdict) model.reply_text(*r.verdict);
    const std::size_t before = model.model_requests().size();
    EXPECT_FALSE(learn(*agent, r.text, r.score, std::nullopt, kTitle, "", r.bvid));
    EXPECT_NE(output.find(r.log), std::string::npos) << output;
    // At most the semantic check asked the model; nothing was classified or written.
    EXPECT_LE(model.model_requests().size(), before + 1);
    EXPECT_TRUE(markdown_files(kb()).empty());
    EXPECT_FALSE(fs::exists(core::LEARNING_LOG_FILE()));
  }

  // 100 characters and a weak mismatch pass.
  auto agent = make_agent();
  // 0.69 is just below the refusing confidence of 0.7, so the mismatch is only a warning, and 100
  // characters just meet the minimum length.
  model.reply_text(R"({"match": false, "confidence": 0.69, "reason": "不确定"})");
  EXPECT_TRUE(learn(*agent, on_topic(100), std::nullopt));
  EXPECT_NE(output.find("⚠️ AI语义验证低置信不匹配(conf=0.69"), std::string::npos);
  EXPECT_TRUE(fs::exists(note_path()));
}

TEST_F(LearningTest, UnreachableModelFilesTheLocalExcerptNoteUncategorised) {
  // The address is changed before the agent is made. With no model to reach, neither a summary nor
  // a category can be had, yet the filing still counts as a success.
  edit_config([](Json& cfg) { cfg["api"]["unified_base_url"] = FakeModel::closed_port_url(); });
  auto agent = make_agent();
  const std::string text = on_topic(300);
  ASSERT_TRUE(learn(*agent, text));
  const std::string note = test::read_file(note_path("未分类"));
  EXPECT_NE(note.find("- **分类**: 未分类\n"), std::string::npos);
  EXPECT_NE(note.find("\n---\n\n## 本地降级归档（原始材料）\n\n> [!WARNING] 本条为 AI 服务不可用时生成的本地降级归档"),
            std::string::npos);
  EXPECT_NE(note.find("#### 完整字幕\n\n" + text + "\n"), std::string::npos);
  // The [BRAIN] marker belongs to model summaries only, so the local note must not carry it.
  EXPECT_EQ(note.find("[BRAIN]"), std::string::npos);
  EXPECT_NE(output.find("AI总结不可用，已改为保存原始字幕摘录: "), std::string::npos);
}

TEST_F(LearningTest, LongSubtitleIsSummarisedChapterByChapterAndFallsBackWhenASliceFails) {
  auto agent = make_agent();
  ASSERT_TRUE(learn(*agent, on_topic(10000)));
  // The seven requests and the six appended slices below both follow from the 10000 characters
  // above; changing the length or the slicing moves both numbers.
  EXPECT_EQ(requests_answered_by("summary"), 7u);
  const std::string note = test::read_file(note_path());
  EXPECT_NE(note.find("## [BRAIN] AI内容总结\n\n## 🎯 长视频章节锁定笔记"), std::string::npos);
  EXPECT_NE(note.find("### 追加片段 6/6"), std::string::npos);
  // The style demand belongs to the single request only.
  for (const auto& r : model.model_requests()) EXPECT_EQ(r.last_user_text().find("【笔记风格要求】"), std::string::npos);

  // Failed chapter requests turn the whole body into the local note.
  set_live("version_history", "enabled", true);
  model.fail_model(kBrainModel, ModelFailure::kServerError500);
  auto again = make_agent();
  // Without the subtitle check, the failing model is met first in the chapter requests this part
  // is about.
  again->learn_settings.subtitle_verify = false;
  ASSERT_TRUE(learn(*again, on_topic(10000)));
  const std::string local = test::read_file(note_path());
  EXPECT_NE(local.find("## 本地降级归档（原始材料）\n\n> [!WARNING]"), std::string::npos);
  // A long subtitle is stored as excerpts, including one from its middle, whereas the
  // 300-character text of the test above is kept in full.
  EXPECT_NE(local.find("#### 中段摘录"), std::string::npos);
}

TEST_F(LearningTest, ExistingNoteNeedsVersionHistoryAndHighlightsCopyIsNeverReplaced) {
  auto agent = make_agent();
  agent->learn_settings.highlights = true;
  ASSERT_TRUE(learn(*agent, on_topic(300), 7.4));
  const fs::path copy = core::HIGHLIGHTS_DIR() / "数学" / "线性代数" / note_path().filename();
  EXPECT_FALSE(fs::exists(copy));  // below the highlights minimum of 7.5

  const std::string first = test::read_file(note_path());
  // A better score does not get past the existing note, and a refused filing must not leave a
  // highlights copy either, although 9.0 alone would earn one.
  EXPECT_FALSE(learn(*agent, on_topic(300), 9.0));
  EXPECT_NE(output.find("知识已存在: "), std::string::npos);
  EXPECT_EQ(test::read_file(note_path()), first);
  EXPECT_FALSE(fs::exists(copy));

  // The note's own folder names the category: no classification request.
  set_live("version_history", "enabled", true);
  // With the subtitle check off, the queued reply below reaches the summary request instead of
  // being used up as a semantic verdict.
  agent->learn_settings.subtitle_verify = false;
  model.reply_text("第二版总结");
  clock->advance(5);
  // 7.5 is exactly the highlights minimum, so the limit is inclusive.
  ASSERT_TRUE(learn(*agent, on_topic(300), 7.5));
  EXPECT_NE(test::read_file(note_path()).find("## [BRAIN] AI内容总结\n\n第二版总结"), std::string::npos);
  // The previous text is kept as a version beside the note.
  bool kept = false;
  // The version is recognised by its content, so the test does not depend on how version files are
  // named.
  for (const auto& f : markdown_files(note_path().parent_path() / ".versions")) kept |= test::read_file(f) == first;
  EXPECT_TRUE(kept);
  const std::string highlights = test::read_file(copy);
  EXPECT_EQ(highlights.rfind("# 🔥 Highlights\n\n【Video Info】\n- **Title**: " + std::string(kTitle) +
                                 "\n- **Author**: 数学老师\n- **Link**: " + kUrl + "\n- **Score**: 7.5/10\n",
                             0),
            0u);
  EXPECT_NE(highlights.find("\n---\n\n## [BRAIN] AI Summary\n\n第二版总结"), std::string::npos);

  test::write_file(copy, "用户改过的精华");
  // Even a higher score leaves the edited copy alone: the note is rewritten, but an existing
  // highlights file belongs to the user.
  ASSERT_TRUE(learn(*agent, on_topic(300), 9.5));
  EXPECT_EQ(test::read_file(copy), "用户改过的精华");
}

TEST_F(LearningTest, ClassificationFailureFallsBackToUncategorised) {
  // The first rule that matches answers: this one before the stock roles.
  model.clear_rules();
  // The reply names a usable category but gives its confidence as a word, so the test shows that
  // the category is not taken when the confidence cannot be read.
  model.add_rule("classify", "知识库分类专家", R"({"selected_category": "数学", "confidence": "很高"})");
  for (const auto& role : test::stock_model_roles()) model.add_rule(role.name, role.marker, role.reply);
  auto agent = make_agent();
  ASSERT_TRUE(learn(*agent, on_topic(300)));
  EXPECT_TRUE(fs::exists(note_path("未分类")));
  // An answer whose confidence is no number is no choice: the classifier itself files uncategorised.
  EXPECT_NE(output.find("AI分类分析失败: 置信度不是数字"), std::string::npos) << output;
}

TEST_F(LearningTest, NoteThatCannotBeWrittenFailsAndLeavesNoEntry) {
  // A file where the category folder should go.
  test::write_file(kb() / "数学", "不是文件夹");
  auto agent = make_agent();
  EXPECT_FALSE(learn(*agent, on_topic(300)));
  EXPECT_NE(output.find("学习与归档过程中发生错误: "), std::string::npos);
  EXPECT_FALSE(fs::exists(core::LEARNING_LOG_FILE()));
  EXPECT_EQ(entries_of(kBvid), Json::array());
}

// ---- one filing, whole or not at all ------------------------------------------------------------

// A filing that cannot write one of its steps takes back the ones before: no note, no metadata
// entry, no vector and no learning-log line stay (nor an empty log), and the note is not filed.
TEST_F(LearningTest, AFilingThatCannotBeWrittenWholeLeavesNothingFiled) {
  struct Row {
    const char* step;
    std::string marker;
  };
  // A marker picks the write that fails by a part of its file's path. The BV id stands for the
  // note because it appears in the note's file name.
  const Row rows[] = {
      {"note file", kBvid},
      {"metadata entry", "knowledge_metadata.json"},
      {"vector", "learn_index.db"},
      {"learning log", "learning_log.md"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.step);
    auto agent = indexed_agent();
    {
      // The disk is full only inside this block; the checks after it run with writes working
      // again.
      test::FullDisk full(r.marker);
      EXPECT_FALSE(learn(*agent, on_topic(300)));
      // Shows that the chosen step was really reached and its write refused, so the failure cannot
      // come from an earlier check.
      EXPECT_GT(full.refused(), 0);
    }
    EXPECT_NE(output.find("学习与归档过程中发生错误: "), std::string::npos) << output;
    EXPECT_EQ(files_below(kb()), std::vector<std::string>{});
    EXPECT_EQ(entries_of(kBvid), Json::array());
    EXPECT_EQ(agent->kb_search->stats()["total_entries"], 0);
    EXPECT_FALSE(fs::exists(core::LEARNING_LOG_FILE()));
  }
  // The failed attempts must not block the video either: the same filing now succeeds and leaves
  // exactly one of each thing.
  auto agent = indexed_agent();
  ASSERT_TRUE(learn(*agent, on_topic(300)));
  EXPECT_EQ(files_below(kb()), std::vector<std::string>{note_path().lexically_relative(kb()).generic_string()});
  EXPECT_EQ(entries_of(kBvid).size(), 1u);
  EXPECT_EQ(agent->kb_search->stats()["total_entries"], 1);
  EXPECT_TRUE(fs::exists(core::LEARNING_LOG_FILE()));
}

// A rewrite under version history that cannot be filed whole puts the earlier note back as it was,
// with its entry, its vector and no version record of the attempt.
TEST_F(LearningTest, ARewriteThatCannotBeFiledWholePutsTheNoteBack) {
  auto agent = indexed_agent();
  ASSERT_TRUE(learn(*agent, on_topic(300)));
  const std::string first = test::read_file(note_path());
  // The entries are kept whole, so the comparison after the rollback covers each field and the
  // category key, not just their number.
  const Json entries = entries_of(kBvid);
  const std::string log = test::read_file(core::LEARNING_LOG_FILE());

  set_live("version_history", "enabled", true);
  agent->learn_settings.subtitle_verify = false;
  model.reply_text("第二版总结");
  {
    // Refusing the learning log makes the filing fail after the note has been rewritten, so there
    // is something to put back.
    test::FullDisk full("learning_log.md");
    EXPECT_FALSE(learn(*agent, on_topic(300)));
  }
  EXPECT_EQ(test::read_file(note_path()), first);
  // A version copy or temporary file of the attempt would show up in this list, since it includes
  // hidden folders.
  EXPECT_EQ(files_below(kb()), std::vector<std::string>{note_path().lexically_relative(kb()).generic_string()});
  EXPECT_EQ(entries_of(kBvid), entries);
  EXPECT_EQ(agent->kb_search->stats()["total_entries"], 1);
  EXPECT_EQ(test::read_file(core::LEARNING_LOG_FILE()), log);
}

// The stock model, except that the classifier chooses 数学/线性代数 first and 物理/力学 after: a
// second filing of one video would land in another category.
void classify_differently_each_time(FakeModel& model) {
  model.clear_rules();
  // The rule stands before the stock roles because the first match answers; the roles added after
  // it serve the other requests, such as the summary.
  model.add_rule_replies("classify", "知识库分类专家",
                         {R"({"selected_category": "数学/线性代数", "is_new": true, "confidence": 0.9})",
                          R"({"selected_category": "物理/力学", "is_new": true, "confidence": 0.9})"});
  for (const auto& role : test::stock_model_roles()) model.add_rule(role.name, role.marker, role.reply);
}

// A video met again in the same run (a revisit, say) gets no second note, whatever category the
// model would choose now; a note the user deleted meanwhile is not filed again by this run.
TEST_F(LearningTest, ARunThatMeetsOneVideoAgainFilesOneNote) {
  classify_differently_each_time(model);
  auto agent = make_agent();
  // A topic that names no category: nothing but the note itself can tell the video was filed.
  auto meet = [&] { return run(agent->learn_from_video(kBvid, kTitle, kUp, kUrl, on_topic(300), "矩阵", "", 8.0)).ok; };
  ASSERT_TRUE(meet());
  // With version history off, the second meeting is refused and the message names the note in its
  // first category. A check of the path for the newly chosen category would have missed it.
  EXPECT_FALSE(meet());
  EXPECT_NE(output.find("知识已存在: " + note_path().string()), std::string::npos) << output;
  set_live("version_history", "enabled", true);
  agent->learn_settings.subtitle_verify = false;
  model.reply_text("第二版总结");
  ASSERT_TRUE(meet());
  EXPECT_NE(test::read_file(note_path()).find("第二版总结"), std::string::npos);
  // One classification serves all three meetings: the second is refused without asking, and the
  // third takes the category from the note's folder.
  EXPECT_EQ(requests_answered_by("classify"), 1u);
  EXPECT_EQ(notes(), std::vector<fs::path>{note_path()});
  const Json entries = entries_of(kBvid);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["key"], "数学/线性代数");

  knowledge::KnowledgeBaseClassifier panel;
  ASSERT_TRUE(panel.delete_note(note_path()).ok);
  // Version history is still on here, so the refusal comes from the deletion and not from the rule
  // against overwriting.
  EXPECT_FALSE(meet());
  EXPECT_NE(output.find("不再重新归档"), std::string::npos) << output;
  EXPECT_EQ(notes(), std::vector<fs::path>{});
  EXPECT_EQ(entries_of(kBvid), Json::array());
}

// Deletes the note given the way the panel does, in a process of its own.
int panel_delete_role(const std::string& note) {
  knowledge::KnowledgeBaseClassifier panel;
  return panel.delete_note(note).ok ? 0 : 1;
}
// The constant exists for its initialiser, which registers the role before main runs, so the child
// can look it up by name. The name has to match the one delete_in_panel() spawns.
const bool kPanelDeleteRegistered = test::register_child_role("learning-panel-delete", panel_delete_role);

// Returns only after the child has ended, so the deletion is complete when the caller goes on. It
// has to return void, because ASSERT macros return from the function without a value.
void delete_in_panel(const fs::path& note) {
  const pid_t panel = test::spawn_child_role("learning-panel-delete", note.string());
  // Must come before waitpid, for which a negative id would mean waiting for other children.
  ASSERT_GT(panel, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(panel, &status, 0), panel);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << note;
}

// The panel's process deletes the note while the agent waits for its vector: the note keeps no
// index entry, and no later filing by an agent (a deep learning's, the next run's) writes it again,
// nor asks the model for a note; the user's own request files it.
TEST_F(LearningTest, ANoteThePanelDeletesWhileItIsIndexedStaysDeletedWithoutAnEntry) {
  bool deleted = false;
  // The hook holds `deleted` by reference, so the flag is declared before the agent and outlives
  // it. The index is opened at vector_index_file() because the child is told the note's path only
  // and would not know of an index kept elsewhere.
  auto agent = indexed_agent(
      [&] {
        if (deleted) return;
        // Set before the deletion, so a further embedding does not try to delete the note a second
        // time.
        deleted = true;
        delete_in_panel(note_path());
      },
      corvane_bot::vector_index_file());
  ASSERT_TRUE(learn(*agent, on_topic(300)));  // the filing held before the deletion
  EXPECT_TRUE(deleted);
  EXPECT_EQ(files_below(kb()), std::vector<std::string>{});
  EXPECT_EQ(entries_of(kBvid), Json::array());
  EXPECT_EQ(agent->kb_search->stats()["total_entries"], 0);
  // The record keeps the note's path relative to the knowledge base, and it is what blocks the
  // later filings below.
  EXPECT_EQ(deletion_of(kBvid).value("path", ""), note_path().lexically_relative(kb()).generic_string());

  const std::size_t summaries = requests_answered_by("summary");
  for (int i = 0; i < 2; ++i) {
    // Round 0 goes on with the same agent, as within one run; round 1 makes a new one, as the next
    // run would. `agent` is empty after the move.
    auto later = i == 0 ? std::move(agent) : indexed_agent({}, corvane_bot::vector_index_file());
    EXPECT_FALSE(learn(*later, on_topic(300))) << i;
    EXPECT_EQ(files_below(kb()), std::vector<std::string>{}) << i;
    EXPECT_EQ(later->kb_search->stats()["total_entries"], 0) << i;
  }
  EXPECT_NE(output.find("该视频的笔记已被用户删除，不再重新归档: 《" + std::string(kTitle) + "》"), std::string::npos) << output;
  // No new summary request means that the refusal comes before the model is asked, so a deleted
  // note costs no tokens.
  EXPECT_EQ(requests_answered_by("summary"), summaries);
  EXPECT_EQ(entries_of(kBvid), Json::array());

  auto user = make_agent();
  // kForUser marks the filing as the user's own wish, which outranks the deletion record.
  ASSERT_TRUE(run(user->learn_from_video(kBvid, kTitle, kUp, kUrl, on_topic(300), "线性代数", "", 8.0, std::nullopt,
                                         false, knowledge::Filing::kForUser))
                  .ok);
  EXPECT_EQ(notes(), std::vector<fs::path>{note_path()});
  // The user's filing also clears the record; otherwise later filings would still treat the note
  // as deleted.
  EXPECT_EQ(deletion_of(kBvid), Json());
}

// A filing taken back after its note was written prunes no version copy: the history keeps the
// oldest copy a later filing would have let go.
TEST_F(LearningTest, AFilingTakenBackKeepsEveryVersionCopy) {
  set_live("version_history", "enabled", true);
  // With a limit of 2, the two filings below fill the history, so a third one would have to drop
  // the oldest copy.
  set_live("version_history", "max_versions", 2);
  auto agent = make_agent();
  agent->learn_settings.subtitle_verify = false;
  ASSERT_TRUE(learn(*agent, on_topic(300)));
  clock->advance(5);
  ASSERT_TRUE(learn(*agent, on_topic(300)));
  const fs::path versions = note_path().parent_path() / ".versions";
  const std::vector<std::string> kept = files_below(versions);
  // Only .md files are counted, as files_below() lists whatever else the folder holds.
  ASSERT_EQ(std::count_if(kept.begin(), kept.end(), [](const std::string& f) { return f.ends_with(".md"); }), 2);

  clock->advance(5);
  {
    test::FullDisk full("learning_log.md");
    EXPECT_FALSE(learn(*agent, on_topic(300)));
  }
  // The full listing is compared, so neither a dropped copy nor one added by the failed attempt
  // goes unnoticed.
  EXPECT_EQ(files_below(versions), kept);
}

// A rewrite that the panel's deletion overtakes and that then cannot be filed whole is taken back
// without bringing back the note the user deleted: no note, no entry, no index entry.
TEST_F(LearningTest, ARewriteTakenBackAfterTheUserDeletedTheNoteLeavesItDeleted) {
  // The hook starts disarmed so that the first filing is indexed undisturbed; it is armed just
  // before the rewrite and disarms itself when it fires.
  bool deleting = false;
  auto agent = indexed_agent(
      [&] {
        if (!deleting) return;
        deleting = false;
        delete_in_panel(note_path());
      },
      corvane_bot::vector_index_file());
  ASSERT_TRUE(learn(*agent, on_topic(300)));
  set_live("version_history", "enabled", true);
  agent->learn_settings.subtitle_verify = false;
  deleting = true;
  {
    // The deletion happens during the embedding and the log write fails later, so the rollback
    // holds the earlier text of a note that no longer exists and must not write it back.
    test::FullDisk full("learning_log.md");
    EXPECT_FALSE(learn(*agent, on_topic(300)));
  }
  // Proves that the hook ran during the rewrite; otherwise the checks below would say nothing
  // about the deletion.
  EXPECT_FALSE(deleting);
  EXPECT_EQ(notes(), std::vector<fs::path>{});
  EXPECT_EQ(entries_of(kBvid), Json::array());
  EXPECT_EQ(agent->kb_search->stats()["total_entries"], 0);
}

// The fact-check of a revisit does not write back a note the user deleted while it was checked.
TEST_F(LearningTest, AVerificationDoesNotRewriteANoteTheUserDeletedMeanwhile) {
  auto agent = agent_without_web();
  ASSERT_TRUE(learn(*agent, on_topic(300)));
  bool deleted = false;
  // Deletes the note when the first chat request arrives, so it is gone before the verdict is
  // answered. Returning false lets the fake model answer as usual.
  model.intercept([&](const httplib::Request& req, httplib::Response&, std::size_t) {
    if (req.path == FakeModel::kChat && !deleted) {
      deleted = true;
      delete_in_panel(note_path());
    }
    return false;
  });
  // A score of 0.2 with a correction would normally cause a rewrite, which is the write that must
  // not happen here.
  model.reply_text(R"({"overall_score": 0.2, "corrected_content": "# 修正后的笔记"})");
  EXPECT_EQ(run(agent->verify_knowledge_file(kBvid, kTitle)), (KnowledgeCheck{true, 0, "未找到对应知识文件"}));
  // Removed before the test ends, because the callback refers to local variables and the model
  // belongs to the fixture.
  model.intercept(nullptr);
  EXPECT_TRUE(deleted);
  EXPECT_EQ(files_below(kb()), std::vector<std::string>{});
}

TEST_F(LearningTest, TwoLearningsOfOneVideoAtOnceFileOneNote) {
  // Both learnings could be given different categories, so their file paths need not collide; the
  // second has to be stopped by the video's id.
  classify_differently_each_time(model);
  auto main_loop = make_agent();
  auto goal = make_agent();
  std::vector<awaitable<utils::Outcome>> both;
  for (AgentBrain* agent : {main_loop.get(), goal.get()}) {
    // The calls are only collected here; gather then runs them together, so both can be under way
    // before either has written its note.
    both.push_back(agent->learn_from_video(kBvid, kTitle, kUp, kUrl, on_topic(300), "矩阵", "", 8.0));
  }
  const auto outcomes = run(utils::gather(std::move(both), utils::Outcome::failed()));
  EXPECT_EQ(std::count_if(outcomes.begin(), outcomes.end(), [](const utils::Outcome& o) { return o.ok; }), 1);
  EXPECT_EQ(notes().size(), 1u);
  EXPECT_EQ(entries_of(kBvid).size(), 1u);
}

// ---- learn_from_comments ------------------------------------------------------------------------

TEST_F(LearningTest, CommentSupplementNeedsEnoughCommentsAndRealKnowledge) {
  auto agent = make_agent();
  const std::string thirty = on_topic(30);
  // Four comments of 30 characters make 120. A fifth of 29 gives 149, one short of the minimum of
  // 150, while one of 30 reaches it exactly.
  const Json four = Json::array({comment("a", thirty), comment("b", thirty), comment("c", thirty), comment("d", thirty)});
  Json short_five = four;
  short_five.push_back(comment("e", on_topic(29)));
  Json five = four;
  // This comment has no user name and carries a picture, which gives the `[?]` and the picture
  // line in the request checked at the end.
  five.push_back(comment("", thirty, "一张板书照片"));

  struct Row {
    const char* name;
    Json comments;
    std::optional<double> score;
    std::string reason;
  };
  const Row rows[] = {
      {"low score", five, 5.9, "视频评分过低(5.9<6.0)，跳过评论收集"},
      {"four comments", four, 8.0, "评论数不足(4<5)"},
      {"149 characters", short_five, 8.0, "评论总字数太少(149<150)，信息密度必然低"},
      {"no list", Json(), std::nullopt, "评论数不足(0<5)"},
  };
  for (const auto& r : rows) {
    auto [supplement, reason] =
        run(agent->learn_from_comments(kBvid, kTitle, kUp, kUrl, "", r.comments, "线性代数", r.score));
    EXPECT_FALSE(supplement) << r.name;
    EXPECT_EQ(reason, r.reason) << r.name;
  }
  // All four refusals come before the model is asked.
  EXPECT_TRUE(model.model_requests().empty());

  // The stock reply is SKIP; so are its padded and lower-case forms and "无实质".
  for (const char* reply : {"", "  skip  \n", "这些评论无实质内容"}) {
    // The empty string queues nothing, so that round gets the stock reply; the others replace it
    // for one request.
    if (*reply) model.reply_text(reply);
    auto [supplement, reason] = run(agent->learn_from_comments(kBvid, kTitle, kUp, kUrl, "", five, "线性代数"));
    EXPECT_FALSE(supplement) << reply;
    EXPECT_EQ(reason, "AI判断评论区无实质知识内容") << reply;
  }

  model.reply_text("\n## 💬 评论区知识精华\n- 矩阵乘法对应变换复合\n");
  auto [supplement, reason] = run(agent->learn_from_comments(kBvid, kTitle, kUp, kUrl, "【热门评论】\n1. 好", five,
                                                              "线性代数", 8.0));
  // The model's own heading is exchanged for 评论区补充, the heading used in notes, and the outer line
  // breaks are trimmed.
  EXPECT_EQ(supplement, "## 💬 评论区补充\n- 矩阵乘法对应变换复合");
  EXPECT_EQ(reason, "");
  const std::string context = model.model_requests().back().last_user_text();
  EXPECT_NE(context.find("【评论区内容】:\n#1 [a]: " + thirty + "\n"), std::string::npos);
  EXPECT_NE(context.find("#5 [?]: " + thirty + "\n    [附图]: 一张板书照片"), std::string::npos);
  EXPECT_TRUE(context.ends_with("\n\n【AI预分析】:\n【热门评论】\n1. 好"));
}

// ---- verify_knowledge_file ----------------------------------------------------------------------

TEST_F(LearningTest, VerificationKeepsOrRewritesTheNote) {
  auto agent = agent_without_web();
  ASSERT_TRUE(learn(*agent, on_topic(300)));
  const fs::path path = note_path();
  const std::string original = test::read_file(path);

  struct Row {
    const char* name;
    std::string verdict;
    KnowledgeCheck expected;
  };
  // Each expected check holds whether the note is reliable, the number of issues and the message.
  // An issue judged 正确 is not counted, so two issues give 1. The score may also be a string, and
  // 0.57 * 100 is slightly below 57 in floating point, so cutting would show 56%. A wish to
  // rewrite makes even 95% doubtful when the correction is blank.
  const Row rows[] = {
      {"doubtful without correction",
       R"({"overall_score": 0.69, "issues": [{"claim": "甲", "verdict": "存疑"}, {"claim": "乙", "verdict": "正确"}]})",
       {false, 1, "存疑但无修正内容（评分69%）"}},
      {"reliable", R"({"overall_score": 0.9, "issues": []})", {true, 0, "验证通过（评分90%）"}},
      {"rounded, not cut", R"({"overall_score": "0.57"})", {false, 0, "存疑但无修正内容（评分57%）"}},
      {"rewrite asked but nothing to apply", R"({"overall_score": 0.95, "recommend_rewrite": true, "corrected_content": "  "})",
       {false, 0, "存疑但无修正内容（评分95%）"}},
  };
  for (const auto& r : rows) {
    model.reply_text(r.verdict);
    EXPECT_EQ(run(agent->verify_knowledge_file(kBvid, kTitle)), r.expected) << r.name;
    EXPECT_EQ(test::read_file(path), original) << r.name;
  }
  EXPECT_NE(output.find("[WARN] 知识存疑(评分:95%)，但AI未提供修正内容，保留原文件"), std::string::npos);

  // Auto-fix backs the note up and rewrites it.
  model.reply_text(
      R"({"overall_score": 0.4, "issues": [{"claim": "丙", "verdict": "错误"}], "corrected_content": "# 修正后的笔记"})");
  // The first value stays false although the note was corrected, since it reports the verdict on
  // the text that was checked.
  EXPECT_EQ(run(agent->verify_knowledge_file(kBvid, kTitle)), (KnowledgeCheck{false, 1, "已修正（评分40%）"}));
  // The backup lies in the same folder under the prefix 备份_ and holds the text from before the
  // correction.
  EXPECT_EQ(test::read_file(path.parent_path() / ("备份_" + path.filename().string())), original);
  EXPECT_TRUE(test::read_file(path).starts_with("# 修正后的笔记"));
  // The backup is never taken for the note itself.
  model.reply_text(R"({"overall_score": 0.9})");
  EXPECT_EQ(std::get<2>(run(agent->verify_knowledge_file(kBvid, kTitle))), "验证通过（评分90%）");

  // With auto-fix off a correction is not applied even when the model supplies one, and the
  // outcome reads as if there were none.
  agent->learn_settings.verify_auto_fix = false;
  model.reply_text(R"({"overall_score": 0.3, "corrected_content": "不会写入"})");
  EXPECT_EQ(std::get<2>(run(agent->verify_knowledge_file(kBvid, kTitle))), "存疑但无修正内容（评分30%）");
  EXPECT_TRUE(test::read_file(path).starts_with("# 修正后的笔记"));
}

TEST_F(LearningTest, VerificationThatCannotRewriteSaysSo) {
  auto agent = agent_without_web();
  ASSERT_TRUE(learn(*agent, on_topic(300)));
  const std::string original = test::read_file(note_path());
  // A folder where the backup should go makes the backup fail.
  fs::create_directories(note_path().parent_path() / ("备份_" + note_path().filename().string()));
  model.reply_text(R"({"overall_score": 0.2, "corrected_content": "# 修正"})");
  EXPECT_EQ(run(agent->verify_knowledge_file(kBvid, kTitle)),
            (KnowledgeCheck{false, 0, "修正失败，保留原文件（评分20%）"}));
  EXPECT_EQ(test::read_file(note_path()), original);
}

TEST_F(LearningTest, VerificationFindsOnlyTheNoteOfARealId) {
  auto agent = agent_without_web();
  const std::size_t before = model.model_requests().size();
  // A backup alone is no note.
  test::write_file(kb() / "数学" / ("备份_[" + std::string(kBvid) + "] - 旧.md"), "# 旧");
  EXPECT_EQ(run(agent->verify_knowledge_file(kBvid, kTitle)), (KnowledgeCheck{true, 0, "未找到对应知识文件"}));
  ASSERT_TRUE(learn(*agent, on_topic(300)));
  const std::size_t after_learning = model.model_requests().size();
  EXPECT_GT(after_learning, before);
  // The note now exists and its id begins with `BV1`, so a lookup by prefix would find it. An
  // empty or partial id has to be turned away before any file is matched.
  for (const char* id : {"", "BV1"}) {
    EXPECT_EQ(run(agent->verify_knowledge_file(id, kTitle)), (KnowledgeCheck{true, 0, "未找到对应知识文件"})) << id;
  }
  // None of the failed lookups may cost a model request.
  EXPECT_EQ(model.model_requests().size(), after_learning);

  agent->learn_settings.verify = false;
  EXPECT_EQ(run(agent->verify_knowledge_file(kBvid, kTitle)), (KnowledgeCheck{true, 0, "知识验证未启用"}));
}

TEST_F(LearningTest, VerificationSearchesTheWebFirst) {
  test::FakeSearch search;
  search.set_bing(test::BingForm::kAlgo, 2);
  hosts.reset();
  // Joins both maps in one value, because setting only the search hosts would lose the mapping of
  // the fixture's site. The agent is made afterwards, with the joined map in place.
  test::ScopedEnv map("MIRAWEN_HOST_MAP", site.host_map() + "," + search.host_map());
  auto agent = make_agent();
  ASSERT_TRUE(learn(*agent, on_topic(300)));
  model.reply_text(R"({"overall_score": 0.8})");
  EXPECT_EQ(std::get<2>(run(agent->verify_knowledge_file(kBvid, kTitle))), "验证通过（评分80%）");
  EXPECT_NE(output.find("[NET] 获取到 2 条搜索结果"), std::string::npos);
  // The verdict request is the last one, and it has to carry the search results for the check to
  // rest on them.
  EXPECT_NE(model.model_requests().back().last_user_text().find("Bing 结果 1"), std::string::npos);
}

// The real exports replace the stand-in: the agent calls them from its running loop, so a
// configured mind-map prompt asks the model for nothing there.
TEST_F(LearningTest, RealExportsWriteTheMindMapAndTheWordDocument) {
  services::install_note_exporter();
  edit_config([](Json& cfg) { cfg["mindmap"]["prompt"] = "只保留定义"; });
  auto agent = agent_without_web();
  const bool learned = learn(*agent, on_topic(300));
  // Taken out before the assertion, since a failed ASSERT leaves the test at once and the real
  // exporter would stay in place for the tests that follow.
  set_note_exporter(nullptr);
  ASSERT_TRUE(learned) << output;

  const std::string stem = "[" + std::string(kBvid) + "] - " + kTitle;
  const fs::path page = core::MINDMAPS_DIR() / (stem + ".mindmap.html");
  EXPECT_NE(output.find("思维导图已生成: " + page.string()), std::string::npos) << output;
  EXPECT_TRUE(fs::is_regular_file(page));
  // The Word file has a stricter name than the mind map: the brackets are gone and blanks have
  // become underscores.
  const fs::path docx = core::WORD_DIR() / ("BV1Le4y1N7aQ_-_线性代数_矩阵乘法讲解.docx");
  EXPECT_NE(output.find("Word 文档已导出: " + docx.string()), std::string::npos) << output;
  EXPECT_TRUE(fs::is_regular_file(docx));
  // The prompt set above would call for an outline from the model, so the absence of such a
  // request shows that the export did without it.
  for (const auto& r : model.model_requests()) {
    EXPECT_EQ(r.messages()[0].value("content", "").find("思维导图大纲"), std::string::npos);
  }
}

}  // namespace
}  // namespace mirawen::brain::learning_test
