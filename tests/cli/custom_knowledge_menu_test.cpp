// The custom-knowledge menu through a scripted console against the fake model and site, in the
// test process's knowledge base: hand-written entries (add, list, view, edit, delete, search) and
// the AI site search that files videos and a combined note, each note reaching the vector search.

#include "cli/menu_custom_knowledge.hpp"

#include "api/subtitles.hpp"
#include "api/throttle.hpp"
#include "core/globals.hpp"
#include "core/user_data.hpp"
#include "corvane_bot/kb_search.hpp"
#include "knowledge/custom_knowledge.hpp"
#include "knowledge/kb_classifier.hpp"
#include "utils/storage.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"
#include "vidkit/utils/utils.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/brain_fixture.hpp"
#include "support/full_disk.hpp"
#include "support/read_only_dir.hpp"
#include "support/scripted_console.hpp"
#include "support/test_root.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace mirawen::cli {
namespace {

namespace fs = std::filesystem;
using test::FakeModel;
using test::FakeSite;
using test::ScriptedConsole;

// Shared by search_answers, which installs the handler for this path, and searched_keywords, which
// reads back the requests made to it, so both must name the same path.
constexpr const char* kSearchPath = "/x/web-interface/wbi/search/type";
// Each marker goes into model.add_rule together with a canned reply, one for each kind of request
// the menu makes: entry summary, search keywords, video summary and combined summary. With no rule
// given, the reply is the one from set_default_reply.
constexpr const char* kSummaryMarker = "知识总结助手";
constexpr const char* kKeywordMarker = "B站搜索助手";
constexpr const char* kVideoMarker = "B站视频学习助手";
constexpr const char* kCombineMarker = "知识整合助手";
// custom_ + MD5 of the title "线性代数笔记".
constexpr const char* kNoteId = "custom_27d6dd48";

std::string read(const fs::path& p) { return test::read_file(p); }

// The menu's divider, sixty box-drawing characters. The loop is needed because this character
// takes several bytes in UTF-8, so the std::string(60, c) form used for the '=' lines cannot build
// it.
std::string test_rule() {
  std::string s;
  for (int i = 0; i < 60; ++i) s += "─";
  return s;
}

// A subtitle document with a single cue from 0 to 2. The nested braces make an array holding one
// object; one level fewer would give a different JSON shape.
std::string subtitle_file(const std::string& line) {
  return Json{{"body", Json::array({{{"from", 0}, {"to", 2}, {"content", line}}})}}.dump();
}

// Fixture for the menu tests. The clock, the search engine and the seams live here, so a test can
// move time, query the same index the menu wrote to, or swap the agent before it calls menu().
// Notes and metadata sit in the process-wide knowledge base, which is why SetUp clears what an
// earlier test left there.
class CustomKnowledgeTest : public test::BrainTest {
 protected:
  void SetUp() override {
    BrainTest::SetUp();
    model.clear_rules();
    std::error_code ec;
    test::remove_test_tree(folder());
    // The prefix also catches the knowledge_metadata.json.corrupt- copies. Left behind, they would
    // add to the number of copies that UnreadableMetadataIsMovedAsideAndNeverOverwritten counts.
    for (const auto& e : fs::directory_iterator(core::USER_DATA_DIR())) {
      if (e.path().filename().string().starts_with("knowledge_metadata.json")) fs::remove(e.path(), ec);
    }
    api::detail::reset_throttle_for_tests();
    site.set_direct_signature(true);
    api::detail::set_strict_check_for_tests(false);
    // The lambda reads the member at each call, so a test moves the menu's clock just by changing
    // `now`. It holds a pointer to this fixture, so TearDown has to take it out again.
    utils::detail::set_now_for_tests([this] { return now; });

    corvane_bot::BotSettings settings;
    settings.api_key = "sk";
    settings.base_url = model.api_base();
    // An engine with its own index file and the fake model's embedding, apart from the process's
    // shared engine. Tests that use `engine` look at this index; those that call
    // shared_kb_search() look at the other one.
    engine = std::make_shared<corvane_bot::KBSearchEngine>(
        corvane_bot::ModelClient(settings, corvane_bot::BotState(core::DATA_DIR())),
        corvane_bot::KBSearchOptions{core::DATA_DIR() / "custom_index.db",
                                     [](std::string text) -> awaitable<std::vector<double>> {
                                       // The text arrives by value, so the coroutine frame owns it
                                       // for as long as the embedding runs.
                                       co_return FakeModel::embed(text);
                                     }, {}});
    // The agent the menu asks for carries the fixture's engine, so what the menu indexes can be
    // searched and counted from the test afterwards. A test may set this to nullptr before menu()
    // to get the menu's own agent.
    seams.make_agent = [this] {
      auto agent = make_agent();
      agent->kb_search = engine;
      return agent;
    };
  }
  void TearDown() override {
    // The clock and the strict check are process-wide, so both go back before the base class tears
    // down; the clock would otherwise keep calling into a destroyed fixture.
    utils::detail::set_now_for_tests(nullptr);
    api::detail::set_strict_check_for_tests(std::nullopt);
    BrainTest::TearDown();
  }

  static fs::path folder() { return core::FROZEN_KNOWLEDGE_BASE_DIR() / "自定义知识"; }
  static Json metadata() { return Json::parse(read(core::KB_METADATA_FILE())); }
  // A missing key comes back as null, not as an empty array, so comparing this with Json::array()
  // also checks that the category is present in the file.
  static Json rows() { return metadata()["file_index"]["自定义知识"]; }
  // Names in the top folder. With the error code a missing folder gives an empty list instead of
  // an exception, and sorting makes the result independent of the order in which the directory is
  // read.
  static std::vector<std::string> files() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The time as the notes print it: to the second, with a space in place of the T. It follows
  // `now`, so after a test moves the clock it gives the new time; an earlier one has to be saved
  // first.
  std::string time_text() const {
    return utils::replace_all(utils::local_iso(now, utils::IsoPrecision::kSeconds), "T", " ");
  }

  // Runs the menu (the script ends with its 0) and returns what it printed.
  std::string menu(std::vector<std::string> script) {
    script.push_back("0");
    ScriptedConsole console(std::move(script));
    run(custom_knowledge_menu(seams));
    return console.output();
  }
  // The answers of one add in the order the menu asks for them: key 1, title, content lines, the
  // .end that closes them, category. An empty category is a bare Enter.
  std::vector<std::string> add_script(const std::string& title, const std::vector<std::string>& content,
                                      const std::string& category = "") {
    std::vector<std::string> s = {"1", title};
    s.insert(s.end(), content.begin(), content.end());
    s.push_back(".end");
    s.push_back(category);
    return s;
  }
  // Index rows in the stored form, newest first by `added`.
  void store_rows(const Json& custom_rows) {
    // Replaces the whole metadata file, including any deleted_notes record. The one row under 数学
    // is there so that a test can show that changes to custom entries leave other categories
    // alone.
    utils::atomic_write_file(core::KB_METADATA_FILE(),
                             Json{{"categories", {{"数学", Json::object()}, {"自定义知识", Json::object()}}},
                                  {"file_index", {{"数学", Json::array({{{"bvid", "BV1xx411c7m0"}, {"title", "别的"}}})},
                                                  {"自定义知识", custom_rows}}},
                                  {"last_updated", ""}}
                                 .dump(2));
  }
  void note(const std::string& name, const std::string& text) {
    // Creates the parent of the full path, not just the folder, so a name such as sub/x.md works
    // as well.
    fs::create_directories((folder() / name).parent_path());
    utils::atomic_write_file(folder() / name, text);
  }

  // The site search answers each keyword with its own results.
  void search_answers(std::map<std::string, Json> by_keyword) {
    // The handler outlives this call, so it keeps its own copy of the map. A keyword without an
    // entry gets a successful answer with an empty result list, which is how a test plays a search
    // that finds nothing.
    site.route("GET", kSearchPath, [by_keyword](const httplib::Request& req, httplib::Response& res) {
      auto it = by_keyword.find(req.get_param_value("keyword"));
      const Json result = it == by_keyword.end() ? Json::array() : it->second;
      res.set_content(FakeSite::envelope(0, "0", {{"result", result}}), "application/json");
    });
  }
  // Registers a video whose ids and texts derive from n: n = 1 gives aid 1001, cid 2001, owner 讲师1
  // and description 简介1. The owner differs on purpose from the author in hit(), so a note shows
  // which of the two it took its name from.
  void video(const std::string& bvid, std::int64_t n, const std::string& title, const std::string& subtitles) {
    FakeSite::Video v;
    v.bvid = bvid;
    v.aid = 1000 + n;
    v.cid = 2000 + n;
    v.title = title;
    v.owner = "讲师" + std::to_string(n);
    v.desc = "简介" + std::to_string(n);
    // The same name goes into the track's subtitle_url and into subtitle_files; if they differed,
    // the track would point to a file the site does not have.
    const std::string file = "zh" + std::to_string(n) + ".json";
    v.tracks = R"([{"lan": "zh-Hans", "subtitle_url": "/bfs/subtitle/)" + file + R"("}])";
    v.subtitle_files = {{file, subtitle_file(subtitles)}};
    site.add_video(v);
  }
  static Json hit(const std::string& bvid, const std::string& title, std::int64_t play, const std::string& duration) {
    Json h = {{"title", "<em class=\"keyword\">" + title + "</em>"}, {"bvid", bvid}, {"author", "UP" + title},
              {"play", play}};
    if (!duration.empty()) h["duration"] = duration;
    return h;
  }

  // The fraction of a second is not zero, so a time cut to seconds, as in a new note, differs from
  // one that keeps the microseconds.
  utils::TimePoint now = std::chrono::system_clock::from_time_t(1740809109) + std::chrono::microseconds(123456);
  std::shared_ptr<corvane_bot::KBSearchEngine> engine;
  CustomKnowledgeSeams seams;
};

// ---- hand-written entries -----------------------------------------------------------------------

TEST(CustomKnowledgeStore, ARowChangeThatCannotBeWrittenThrowsAndLeavesTheMetadata) {
  test::TempDir dir;
  knowledge::CustomKnowledgeStore store(dir / "kb", dir / "knowledge_metadata.json");
  // The row exists before the directory is frozen, so the retitling and the removal below have
  // something to change and cannot pass as calls with nothing to do.
  ASSERT_TRUE(store.add_row("custom_1", "甲"));
  const std::string before = test::read_file(dir / "knowledge_metadata.json");
  {
    // The inner scope ends the freeze before the directory is read again and cleaned up.
    test::ReadOnlyDir frozen(dir.path());
    EXPECT_THROW(store.add_row("custom_2", "乙"), std::runtime_error);
    EXPECT_THROW(store.retitle_row("custom_1", "丙"), std::runtime_error);
    EXPECT_THROW(store.remove_rows("custom_1", store.folder() / "[custom_1] - 甲.md"), std::runtime_error);
  }
  // Compared as text, so even a rewrite with equal content but another layout would show.
  EXPECT_EQ(test::read_file(dir / "knowledge_metadata.json"), before);
}

// The console's deletion of the entry that archived a video is remembered as the deletion of that
// video's note; the user archiving the video again forgets it.
TEST(CustomKnowledgeStore, AVideosEntryDeletedIsRememberedUntilTheUserArchivesItAgain) {
  test::TempDir dir;
  knowledge::CustomKnowledgeStore store(dir / "kb", dir / "knowledge_metadata.json");
  // Parses the file anew at each call, so the checks see what was written and not what the store
  // holds in memory.
  auto stored = [&] { return Json::parse(test::read_file(dir / "knowledge_metadata.json")); };
  ASSERT_TRUE(store.add_row("BV1cc411c7cc", "丙"));
  ASSERT_TRUE(store.add_row("custom_0a1b2c3d", "手写"));
  // The console removes the note before its rows.
  store.remove_rows("BV1cc411c7cc", store.folder() / "[BV1cc411c7cc] - 丙.md");
  store.remove_rows("custom_0a1b2c3d", store.folder() / "[custom_0a1b2c3d] - 手写.md");
  // Two entries were removed but one record is kept: a hand-written entry has no video to
  // remember.
  EXPECT_EQ(stored()["deleted_notes"].size(), 1u);
  EXPECT_EQ(stored()["deleted_notes"]["BV1cc411c7cc"]["path"], "自定义知识/[BV1cc411c7cc] - 丙.md");

  // The third argument marks the archiving as the user's own wish, and the record is dropped with
  // it.
  ASSERT_TRUE(store.add_row("BV1cc411c7cc", "丙", true));
  EXPECT_FALSE(knowledge::note_deleted_by_user(stored(), "BV1cc411c7cc"));
}

TEST_F(CustomKnowledgeTest, AddWritesNoteRowAndVectorEntryAndRefusesTheSameTitleAgain) {
  model.add_rule("summary", kSummaryMarker, "## 要点\n- 矩阵乘法不可交换");
  auto script = add_script("线性代数笔记", {"  矩阵乘法是线性变换的复合", "行列式衡量体积缩放"}, "数学");
  // The id comes from the title alone, so other content under the same title still meets the
  // existing entry. The text is long enough to pass the ten-character check, so the refusal can
  // only come from the title.
  auto again = add_script("线性代数笔记", {"完全不同的第二份内容，足够十个字"});
  script.insert(script.end(), again.begin(), again.end());
  for (const std::string& s : {"2", "3", "1", ""}) script.push_back(s);
  const std::string out = menu(script);

  const fs::path path = folder() / (std::string("[") + kNoteId + "] - 线性代数笔记.md");
  EXPECT_EQ(files(), std::vector<std::string>{path.filename().string()});
  // The first content line was typed with two leading spaces; both the note and the model request
  // below have it without them.
  const std::string expected =
      "# 📝 自定义知识\n\n【信息】\n- **标题**: 线性代数笔记\n- **分类**: 数学\n- **创建时间**: " + time_text() +
      "\n- **ID**: " + kNoteId +
      "\n\n---\n\n## [AI] 摘要\n\n## 要点\n- 矩阵乘法不可交换\n\n---\n\n## [原文]\n\n矩阵乘法是线性变换的复合\n行列式衡量体积缩放\n";
  EXPECT_EQ(read(path), expected);
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas. The
  // row stores the time in the full form, unlike the note.
  EXPECT_EQ(rows(), (Json::array({{{"bvid", kNoteId}, {"title", "线性代数笔记"}, {"added", utils::local_iso(now)}}})));
  EXPECT_EQ(metadata()["categories"]["自定义知识"], Json::object());
  EXPECT_EQ(metadata()["last_updated"], utils::local_iso(now));

  const auto requests = model.model_requests();
  // The refused add asks for its summary too: the taken title is noticed only after that request,
  // so there are two requests and still one file.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].last_user_text(), "标题: 线性代数笔记\n\n内容:\n矩阵乘法是线性变换的复合\n行列式衡量体积缩放");
  EXPECT_NE(out.find("[OK] 知识条目已添加！\n  文件: " + path.string()), std::string::npos) << out;
  EXPECT_NE(out.find("[OK] 向量索引已更新"), std::string::npos);
  EXPECT_NE(out.find("[WARN] 条目已存在: 线性代数笔记"), std::string::npos);
  EXPECT_NE(out.find("📊 当前条目数: 1 个"), std::string::npos);
  // The date column shows the first ten characters of the stored time, the day, followed by
  // padding.
  EXPECT_NE(out.find("   1 | " + utils::cp_pad_right("线性代数笔记", 40) + " | " + utils::local_iso(now).substr(0, 10) + "          "), std::string::npos)
      << out;
  EXPECT_NE(out.find("[1] 线性代数笔记\n" + std::string(60 * 1, '=')), std::string::npos);
  EXPECT_NE(out.find(expected), std::string::npos);

  // Searches the fixture's engine, which the menu reached through seams.make_agent. The path it
  // returns is relative to the knowledge base root, with the folder name in front.
  const auto found = run(engine->search("矩阵乘法是线性变换的复合 行列式衡量体积缩放", 3));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].path, "自定义知识/" + path.filename().string());
  EXPECT_EQ(found[0].bvid, kNoteId);
}

TEST_F(CustomKnowledgeTest, WithTheMenusOwnAgentAnAddedEntryIsFoundAndADeletedOneIsGone) {
  seams.make_agent = nullptr;  // the menu builds a real agent, which brings the process's engine
  model.add_rule("summary", kSummaryMarker, "## 要点\n- 特征值");
  const std::string out = menu(add_script("特征值笔记", {"矩阵的特征值与特征向量以及对角化的条件"}));
  EXPECT_NE(out.find("[OK] 向量索引已更新"), std::string::npos) << out;
  const std::string name = "[" + knowledge::custom_entry_id("特征值笔记") + "] - 特征值笔记.md";
  const auto found = run(corvane_bot::shared_kb_search()->search("矩阵的特征值与特征向量以及对角化的条件", 3));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].path, "自定义知识/" + name);

  menu({"5", "1", "YES"});
  EXPECT_FALSE(fs::exists(folder() / name));
  // This counts the whole shared index, not just this entry, so anything indexed there before the
  // test would make it fail.
  EXPECT_EQ(corvane_bot::shared_kb_search()->stats()["total_entries"], 0);
}

TEST_F(CustomKnowledgeTest, RefusedInputsWriteNothing) {
  struct Row {
    const char* name;
    std::vector<std::string> script;
    const char* line;
  };
  // Nine Chinese characters take 27 bytes in UTF-8, so the second row passes only if the limit of
  // ten counts characters. Its script has no answer for the category because the refusal comes
  // before that question. The trailing underscore avoids hiding the member function rows().
  const Row rows_[] = {
      {"empty title", {"1", ""}, "[WARN] 标题不能为空，取消"},
      {"nine characters", {"1", "题", "一二三四五六七八九", ".end"}, "[WARN] 内容太少（至少10字），取消"},
      {"unknown key", {"8"}, "[ERROR] 无效选项"},
  };
  for (const auto& r : rows_) {
    const std::string out = menu(r.script);
    EXPECT_NE(out.find(r.line), std::string::npos) << r.name;
    EXPECT_TRUE(files().empty()) << r.name;
    EXPECT_EQ(rows(), Json::array()) << r.name;
  }
  // The refusals come before the summary step, so no model call is spent on them.
  EXPECT_TRUE(model.model_requests().empty());
}

TEST_F(CustomKnowledgeTest, ModelFailuresTakeTheirFallbacks) {
  // Add: the first 500 characters of the content stand for the summary.
  const std::string content = std::string(300, 'a') + "\n" + std::string(300, 'b');
  // An empty reply counts as a failure of the model, which is how this test and the AI search test
  // bring one about.
  model.set_default_reply("");
  const std::string out = menu(add_script("线性代数笔记", {content}));
  EXPECT_NE(out.find("[WARN] AI总结失败: "), std::string::npos) << out;
  const fs::path path = folder() / (std::string("[") + kNoteId + "] - 线性代数笔记.md");
  const std::string text = read(path);
  // The content has 300 + 1 + 300 = 601 characters, so the cut at 500 keeps the 300 a's, the line
  // break and 199 b's.
  EXPECT_NE(text.find("## [AI] 摘要\n\n" + utils::cp_cut(content, 500) + "\n\n---"), std::string::npos) << text;

  // Edit with new content: the old summary stays; a note without one gets the placeholder.
  menu({"4", "1", "", "新的内容第一行", "  第二行", ".end"});
  const std::string edited = read(path);
  // The model still gives nothing, so this second failure has an old summary to fall back on. It
  // is the one cut from the first content, not from the new text.
  EXPECT_NE(edited.find("## [AI] 摘要\n\n" + utils::cp_cut(content, 500) + "\n\n---"), std::string::npos) << edited;
  // The second line keeps its indentation: spaces inside the content survive an edit.
  EXPECT_NE(edited.find("## [原文]\n\n新的内容第一行\n  第二行\n"), std::string::npos) << edited;

  // Overwrites the file under the same name and leaves the row alone, so the menu still finds the
  // entry but its text has no summary section to carry over.
  utils::atomic_write_file(path, "# 手写的笔记\n- **标题**: 线性代数笔记\n");
  // Five characters are enough here: the lower limit of ten that an add applies does not hold for
  // an edit.
  const std::string out2 = menu({"4", "1", "", "另一段内容", ".end"});
  EXPECT_NE(out2.find("[WARN] AI摘要失败: "), std::string::npos) << out2;
  EXPECT_NE(read(path).find("## [AI] 摘要\n\n(待AI重新生成)\n"), std::string::npos);
}

TEST_F(CustomKnowledgeTest, EditsKeepTheIdAndTheRenameRemovesTheOldNote) {
  model.add_rule("summary", kSummaryMarker, "摘要一");
  menu(add_script("线性代数笔记", {"矩阵乘法是线性变换的复合"}));
  const fs::path old_path = folder() / (std::string("[") + kNoteId + "] - 线性代数笔记.md");
  const std::string old_text = read(old_path);
  // Saved before the clock moves on, so the checks below prove that an edit does not touch the
  // time of creation.
  const std::string added = rows()[0]["added"];

  // Only the title: the old text with the new title line and the edit line.
  now += std::chrono::hours(1);
  // The first answer after the entry number is the new title, the next the content; a bare Enter
  // leaves that part as it is.
  const std::string out = menu({"4", "1", "矩阵: 入门?", ""});
  // The colon and the question mark are left out of the file name, while the note and the row keep
  // the title as typed. The id stays the one made from the first title, so the new file still
  // belongs to the same entry.
  const fs::path new_path = folder() / (std::string("[") + kNoteId + "] - 矩阵 入门.md");
  EXPECT_EQ(files(), std::vector<std::string>{new_path.filename().string()});
  EXPECT_EQ(read(new_path), utils::replace_all(old_text, "- **标题**: 线性代数笔记", "- **标题**: 矩阵: 入门?") +
                                "\n\n> 最后编辑: " + time_text() + "\n");
  EXPECT_EQ(rows(), (Json::array({{{"bvid", kNoteId}, {"title", "矩阵: 入门?"}, {"added", added}}})));
  EXPECT_NE(out.find("[OK] 条目已更新！"), std::string::npos);

  // New content: the edited layout with the stored creation time and the edit time.
  model.clear_rules();
  // The rule with the same marker was cleared first, so 摘要二 can only come from this edit's own
  // request.
  model.add_rule("summary", kSummaryMarker, "摘要二");
  menu({"4", "1", "", "全新的内容", ".end"});
  // New content rebuilds the note instead of patching it. The creation time is now the row's
  // stored value with its T, while the edit time has the form with a space, and the closing edit
  // line of the title change is gone.
  EXPECT_EQ(read(new_path), "# 📝 自定义知识\n\n【信息】\n- **标题**: 矩阵: 入门?\n- **分类**: 自定义知识\n- **创建时间**: " +
                                added + "\n- **最后编辑**: " + time_text() + "\n- **ID**: " + kNoteId +
                                "\n\n---\n\n## [AI] 摘要\n\n摘要二\n\n---\n\n## [原文]\n\n全新的内容\n");
  EXPECT_EQ(model.model_requests().back().last_user_text(), "标题: 矩阵: 入门?\n\n内容:\n全新的内容");

  // Nothing changed: nothing written.
  const std::string before = read(new_path);
  // With both answers empty the menu stops before it writes, so no edit line is added either.
  EXPECT_NE(menu({"4", "1", "", ""}).find("[INFO] 无修改"), std::string::npos);
  EXPECT_EQ(read(new_path), before);
}

TEST_F(CustomKnowledgeTest, ListLeavesOutRowsWithoutNoteAndDeleteWantsExactlyYes) {
  // Four rows, stored oldest first, against a list that shows the newest first: 改过名, 最早, then 无id,
  // whose empty time sorts last and prints as 未知. 已删的 has a row but no note, so it gets no number.
  store_rows(Json::array({{{"bvid", "custom_aaaa0001"}, {"title", "最早"}, {"added", "2025-01-01T08:00:00"}},
                          {{"bvid", "custom_gone0002"}, {"title", "已删的"}, {"added", "2025-02-01T08:00:00"}},
                          {{"bvid", "custom_ren00003"}, {"title", "改过名"}, {"added", "2025-03-01T08:00:00"}},
                          {{"title", "无id"}, {"added", ""}}}));
  note("[custom_aaaa0001] - 最早.md", "- **标题**: 最早\n");
  note("[custom_ren00003] - 手动改的名字.md", "- **标题**: 改过名\n");  // found by its id
  note("[custom_3] - 无id.md", "- **标题**: 无id\n");                    // the position stands for the id

  // Lists, then tries to view x and 4, then deletes number 2 with a lower-case yes. Number 4 is
  // invalid although four rows are stored, because the numbers run over the three entries shown.
  const std::string out = menu({"2", "3", "x", "3", "4", "5", "2", "yes"});
  EXPECT_NE(out.find("📊 当前条目数: 3 个"), std::string::npos) << out;
  EXPECT_NE(out.find("   1 | " + utils::cp_pad_right("改过名", 40) + " | 2025-03-01"), std::string::npos) << out;
  EXPECT_NE(out.find("   2 | " + utils::cp_pad_right("最早", 40) + " | 2025-01-01"), std::string::npos);
  EXPECT_NE(out.find("   3 | " + utils::cp_pad_right("无id", 40) + " | 未知"), std::string::npos);
  EXPECT_EQ(out.find("已删的"), std::string::npos);
  EXPECT_NE(out.find("[ERROR] 无效编号"), std::string::npos);
  EXPECT_NE(out.find("⚠️  确认删除: [2] 最早\n输入 YES 确认删除: yes\n[INFO] 已取消"), std::string::npos) << out;
  EXPECT_EQ(files().size(), 3u);

  // Number 2 is the position in the sorted list, which is the first row in the file. Deleting by
  // file order would take another entry.
  const std::string out2 = menu({"5", "2", "YES"});
  EXPECT_NE(out2.find("[OK] 文件已删除\n[OK] 条目已删除"), std::string::npos) << out2;
  EXPECT_FALSE(fs::exists(folder() / "[custom_aaaa0001] - 最早.md"));
  for (const auto& row : rows()) EXPECT_NE(row.value("bvid", ""), "custom_aaaa0001");
  // Four rows less one: the row whose note is missing stays, as a deletion touches only the chosen
  // entry.
  EXPECT_EQ(rows().size(), 3u);
  EXPECT_EQ(metadata()["file_index"]["数学"].size(), 1u);  // the rest of the knowledge base is kept
}

// The console deletes an entry as every note is deleted: its file, its rows, its search entry and,
// for a video's archive, the record of the deletion, together; an index that cannot be written
// leaves all of them and says so.
TEST_F(CustomKnowledgeTest, DeletingAnEntryTakesItsRowsAndSearchEntryOrNothing) {
  struct Row {
    const char* name;
    std::string id;
    bool remembered;
  };
  const Row table[] = {{"a video's archive", "BV1cc411c7cc", true}, {"a hand-written entry", "custom_0a1b2c3d", false}};
  // Reads the process's shared index, not the fixture's engine. The index is held in a local so
  // that the loop's reference into it stays valid, and the paths are sorted so that entry order
  // does not matter.
  auto indexed = [] {
    std::vector<std::string> paths;
    const Json index = corvane_bot::shared_kb_search()->index();
    for (const Json& e : index["entries"]) paths.push_back(e["path"]);
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  // After the last custom row is removed the category may be absent, so absent and empty both read
  // as an empty array here.
  auto custom = [] { return metadata()["file_index"].value("自定义知识", Json::array()); };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    const std::string name = "[" + row.id + "] - 条目.md";
    // Rewriting the metadata also clears the record left by the table's previous row, so each case
    // starts from the same state.
    store_rows(Json::array({{{"bvid", row.id}, {"title", "条目"}, {"added", "2025-03-01T08:00:00"}}}));
    note(name, "- **标题**: 条目\n");
    (void)corvane_bot::shared_kb_search()->import_index({{"version", 2},
                                                         {"entries", {{{"id", "1"}, {"path", "自定义知识/" + name}},
                                                                      {{"id", "2"}, {"path", "数学/别的.md"}}}},
                                                         {"documents", Json::object()}});

    std::string out;
    {
      // Only the first attempt runs with writes to the vector index failing. The same answers are
      // given again outside the scope and must succeed, which shows that the failed attempt left
      // the entry whole and still deletable.
      test::FullDisk full("kb_vector_index");
      out = menu({"5", "1", "YES"});
    }
    EXPECT_NE(out.find("[ERROR] 删除失败: 向量索引更新失败，笔记未删除"), std::string::npos) << out;
    EXPECT_EQ(out.find("[OK] 条目已删除"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(folder() / name));
    EXPECT_EQ(custom().size(), 1u);
    EXPECT_EQ(metadata().value("deleted_notes", Json::object()), Json::object());
    // The unrelated entry 数学/别的.md is there to show that neither attempt disturbs the rest of the
    // index.
    EXPECT_EQ(indexed(), (std::vector<std::string>{"数学/别的.md", "自定义知识/" + name}));

    out = menu({"5", "1", "YES"});
    EXPECT_NE(out.find("[OK] 文件已删除\n[OK] 条目已删除"), std::string::npos) << out;
    EXPECT_EQ(files(), std::vector<std::string>{});
    EXPECT_EQ(custom(), Json::array());
    // Only the video's archive leaves a record; for the hand-written id the same lookup must find
    // nothing.
    EXPECT_EQ(metadata().value("deleted_notes", Json::object()).contains(row.id), row.remembered);
    EXPECT_EQ(indexed(), std::vector<std::string>{"数学/别的.md"});
  }
}

TEST_F(CustomKnowledgeTest, SearchFindsSummaryAndOriginalTextInAnyCaseInTheTopFolderOnly) {
  // The spaces around this title are trimmed when it is listed. The word searched for appears here
  // in title and summary, but not in the original text.
  note("[custom_1] - 一.md", "# 📝 自定义知识\n- **标题**:   Matrix Notes  \n## [AI] 摘要\n\nThe MATRIX product\n## [原文]\n\nrows\n");
  // Has no title line, so the result list falls back to the file name. The word matrix appears
  // only in its original text.
  note("[custom_2] - 二.md", "# 📝 自定义知识\n## [AI] 摘要\n\nnone\n## [原文]\n\nEigenvalues of a matrix\n");
  note("sub/[custom_3] - 三.md", "- **标题**: 子目录\nmatrix\n");
  // Contains the word but is not a .md file; the count of two matches below shows that it was left
  // out.
  note("[custom_4] - 四.txt", "matrix\n");

  // Three searches in one run. After the first, 1 opens the first match; after the second, a bare
  // Enter opens none; the third finds nothing and so asks for no number.
  const std::string out = menu({"6", "mAtRiX", "1", "", "6", "EIGEN", "", "6", "不存在的词"});
  EXPECT_NE(out.find("🔍 找到 2 个匹配条目:\n" + test_rule() + "\n  1. Matrix Notes\n  2. [custom_2] - 二.md\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Matrix Notes\n" + std::string(60, '=') + "\n# 📝 自定义知识"), std::string::npos);
  EXPECT_NE(out.find("🔍 找到 1 个匹配条目:\n" + test_rule() + "\n  1. [custom_2] - 二.md\n"), std::string::npos);
  EXPECT_NE(out.find("[INFO] 未找到匹配 '不存在的词' 的条目"), std::string::npos);
  EXPECT_EQ(out.find("子目录"), std::string::npos);
}

// ---- AI site search and archive ------------------------------------------------------------------

constexpr const char* kA = "BV1Aa411c7A1";
constexpr const char* kB = "BV1Bb411c7B2";
constexpr const char* kC = "BV1Cc411c7C3";
// This text and kSubsC are long enough to count as usable subtitles. Video B has only the three
// characters 太短了 and is skipped as having none.
const std::string kSubsA = "大家好 今天讲向量空间的基和维数 以及线性无关向量组的判定方法";
const std::string kSubsC = "这一讲我们讨论矩阵的特征值与特征向量 以及矩阵对角化的条件和应用";

// Adds three videos to the menu fixture: A and C can be summarised, B exists but has too little
// subtitle text. The keyword results are left to each test.
class AiSearchTest : public CustomKnowledgeTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, as it prepares the site and the metadata that the videos and
    // searches rely on.
    CustomKnowledgeTest::SetUp();
    video(kA, 1, "向量空间", kSubsA);
    video(kB, 2, "短字幕", "太短了");
    video(kC, 3, "特征值", kSubsC);
  }
  // Results of both keywords: B twice, two results whose id may not name a file.
  void two_keyword_search() {
    // Six hits come down to three: the repeated B is listed once and the two odd ids are dropped,
    // so the list is A, B, C with the numbers 1, 2, 3. The play counts lie on both sides of the
    // ten thousand limit: 9999 is printed as it is, 10000 as 1.0w and 12345 as 1.2w.
    search_answers({{"线性代数", Json::array({hit(kA, "向量空间", 12345, "10:00"), hit(kB, "短字幕", 9999, ""),
                                              hit("BV1/../../x1", "坏的", 1, "1:00"), hit("av170001", "旧号", 1, "1:00")})},
                    {"矩阵", Json::array({hit(kB, "短字幕", 9999, ""), hit(kC, "特征值", 10000, "3:05")})}});
  }
  // The keywords in the order the site received them, over the whole test and not just the last
  // run.
  std::vector<std::string> searched_keywords() {
    std::vector<std::string> out;
    for (const auto& r : site.requests_to(kSearchPath)) out.push_back(r.param("keyword"));
    return out;
  }
  // Fits only titles without characters that file names leave out; the combined note, whose title
  // has a colon, is spelled out in the test.
  static std::string note_name(const std::string& bvid, const std::string& title) {
    return "[" + bvid + "] - " + title + ".md";
  }
};

TEST_F(AiSearchTest, TwoRunsFileEachVideoAndTheTopicOnceWithBlocksNumberedByChoice) {
  // Split at the commas, trimmed and freed of empty parts, this reply gives exactly two keywords.
  model.add_rule("keywords", kKeywordMarker, " 线性代数, 矩阵 ,,");
  model.add_rule("video", kVideoMarker, "视频总结");
  model.add_rule("combine", kCombineMarker, "综合总结");
  two_keyword_search();

  // Run 1: Enter keeps five (three here); "3,1,3" analyses C, A and C again.
  const std::string out = menu({"7", "线性代数", "", "3,1,3"});
  EXPECT_EQ(searched_keywords(), (std::vector<std::string>{"线性代数", "矩阵"}));
  EXPECT_NE(out.find("[OK] 搜索关键词: 线性代数 | 矩阵"), std::string::npos) << out;
  EXPECT_NE(out.find("找到 3 个相关视频:"), std::string::npos);
  EXPECT_NE(out.find(" 1. 向量空间\n    @UP向量空间  |  ▶ 1.2w  |  ⏱ 10:00\n"), std::string::npos);
  EXPECT_NE(out.find(" 2. 短字幕\n    @UP短字幕  |  ▶ 9999  |  ⏱ ??\n"), std::string::npos);
  EXPECT_NE(out.find(" 3. 特征值\n    @UP特征值  |  ▶ 1.0w  |  ⏱ 3:05\n"), std::string::npos);
  EXPECT_NE(out.find("请选择视频编号（用逗号分隔，如 1,3,5，回车自动选前3个）: "), std::string::npos);
  EXPECT_NE(out.find("[OK] 将分析 3 个视频:\n  1. 特征值\n  2. 向量空间\n  3. 特征值\n"), std::string::npos);
  EXPECT_NE(out.find("[1/3] 正在分析: 特征值..."), std::string::npos);
  EXPECT_NE(out.find("[2/3] 正在分析: 向量空间..."), std::string::npos);
  // The repeated choice counts as a success of its own, so three are reported although only two
  // video notes exist.
  EXPECT_NE(out.find("✓ 成功归档: 3/3 个视频"), std::string::npos) << out;

  const std::string combined_name = "[combined_4d08a644] - 综合 线性代数.md";
  EXPECT_EQ(files(), (std::vector<std::string>{note_name(kA, "向量空间"), note_name(kC, "特征值"), combined_name}));
  // The UP name comes from the search hit, not from the owner 讲师1 on the video's page, while the
  // description 简介1 comes from the video itself.
  EXPECT_EQ(read(folder() / note_name(kA, "向量空间")),
            "# 📚 视频知识归档\n\n【信息】\n- **标题**: 向量空间\n- **UP主**: UP向量空间\n"
            "- **链接**: https://www.bilibili.com/video/" + std::string(kA) + "\n- **归档时间**: " + time_text() +
                "\n- **搜索主题**: 线性代数\n\n---\n\n## [AI] 内容总结\n\n视频总结\n\n---\n\n## [简介]\n\n简介1\n"
                "\n---\n\n## [字幕原文]\n\n" + kSubsA + "\n");
  // Request 0 asked for the keywords, so request 1 is the first video analysed. It is C, because
  // the videos are taken in the order typed.
  const auto video_request = model.model_requests()[1];
  EXPECT_EQ(video_request.last_user_text(), "标题: 特征值\nUP主: UP特征值\n\n字幕内容:\n" + kSubsC);
  EXPECT_NE(read(folder() / combined_name).find("## [各视频原始总结]\n\n## [1] 特征值\n- UP主: UP特征值\n- 链接: "
                                                "https://www.bilibili.com/video/" + std::string(kC) +
                                                "\n\n视频总结\n\n## [2] 向量空间\n"),
            std::string::npos);

  // Run 2: B is skipped but keeps its number; A is filed again.
  now += std::chrono::hours(1);
  // Keeps two results, A and B, then picks B before A. B fails, and A's block still carries number
  // 2, its place in the choice.
  const std::string out2 = menu({"7", "线性代数", "2", "2,1"});
  EXPECT_NE(out2.find("[WARN] 视频 '短字幕' 无有效字幕，跳过"), std::string::npos) << out2;
  EXPECT_NE(out2.find("✓ 成功归档: 1/2 个视频"), std::string::npos);
  EXPECT_EQ(files().size(), 3u);
  // The same topic gives the same id, so the note is replaced and not extended: it names one
  // source, shows the later time and no longer mentions C.
  EXPECT_EQ(read(folder() / combined_name),
            "# 📖 综合学习笔记\n\n【信息】\n- **主题**: 线性代数\n- **来源视频数**: 1 个\n- **创建时间**: " + time_text() +
                "\n- **ID**: combined_4d08a644\n\n---\n\n## [AI] 综合总结\n\n综合总结\n\n---\n\n## [各视频原始总结]\n\n"
                "## [2] 向量空间\n- UP主: UP向量空间\n- 链接: https://www.bilibili.com/video/" + std::string(kA) +
                "\n\n视频总结\n");
  EXPECT_EQ(model.model_requests().back().last_user_text(),
            "学习主题: 线性代数\n\n各视频总结:\n## [2] 向量空间\n- UP主: UP向量空间\n- 链接: https://www.bilibili.com/video/" +
                std::string(kA) + "\n\n视频总结\n");

  // Counts rows by id: A and the topic were filed in both runs, yet each must have one row.
  std::map<std::string, int> per_id;
  for (const auto& row : rows()) ++per_id[row["bvid"].get<std::string>()];
  EXPECT_EQ(per_id, (std::map<std::string, int>{{"combined_4d08a644", 1}, {kA, 1}, {kC, 1}}));
  EXPECT_EQ(rows().back()["title"], "综合: 线性代数");
  // The videos and the combined note reach the vector search, each once.
  EXPECT_EQ(engine->stats()["total_entries"], 3);
}

TEST_F(AiSearchTest, FailuresTakeTheirFallbacksOrEndTheRun) {
  model.set_default_reply("");

  // The topic itself is searched; numbers out of range choose nothing.
  search_answers({{"深度学习", Json::array({hit(kA, "向量空间", 1, "1:00")})}});
  // Three runs: a topic with one hit, where neither 9 nor 0 is a valid number; an empty topic; and
  // a topic the site has no results for, which ends before any question about how many to keep.
  const std::string out = menu({"7", "深度学习", "", "9,0", "7", "", "7", "没人讲过"});
  EXPECT_NE(out.find("[WARN] AI生成关键词失败，直接使用原输入: "), std::string::npos) << out;
  EXPECT_EQ(searched_keywords().front(), "深度学习");
  EXPECT_NE(out.find("[OK] 将分析 0 个视频:\n[WARN] 没有成功分析的视频"), std::string::npos);
  EXPECT_NE(out.find("[WARN] 主题不能为空"), std::string::npos);
  EXPECT_NE(out.find("[ERROR] 未搜索到相关视频"), std::string::npos);
  EXPECT_TRUE(files().empty());

  // A failed video summary skips the video; nothing is combined.
  const std::string out2 = menu({"7", "深度学习", "", ""});
  EXPECT_NE(out2.find("[ERROR] AI总结失败: "), std::string::npos) << out2;
  EXPECT_NE(out2.find("[WARN] 没有成功分析的视频"), std::string::npos);
  EXPECT_TRUE(files().empty());

  // A failed combined summary is cut from the blocks.
  model.add_rule("video", kVideoMarker, "视频总结");
  menu({"7", "深度学习", "", ""});
  const std::string combined = read(folder() / "[combined_8c5f70f8] - 综合 深度学习.md");
  // With no summary from the model, the section starts with the text of the blocks themselves.
  EXPECT_NE(combined.find("## [AI] 综合总结\n\n## [1] 向量空间\n- UP主: UP向量空间\n"), std::string::npos) << combined;
}

TEST_F(AiSearchTest, UnreadableMetadataIsMovedAsideAndNeverOverwritten) {
  model.add_rule("summary", kSummaryMarker, "摘要");
  model.add_rule("keywords", kKeywordMarker, "线性代数");
  model.add_rule("video", kVideoMarker, "视频总结");
  two_keyword_search();
  // Returns the contents, not the names, so the checks prove that the damaged text was kept
  // unchanged.
  const auto corrupt_copies = [] {
    std::vector<std::string> texts;
    for (const auto& e : fs::directory_iterator(core::USER_DATA_DIR())) {
      if (e.path().filename().string().starts_with("knowledge_metadata.json.corrupt-")) texts.push_back(read(e.path()));
    }
    return texts;
  };
  struct Row {
    const char* name;
    std::vector<std::string> script;
    std::function<awaitable<void>()> action;
  };
  // The actions are called directly because the menu would catch the exception and print it, as
  // the end of this test shows.
  const Row rows_[] = {
      {"add", {"线性代数笔记", "矩阵乘法是线性变换的复合", ".end", ""}, [this] { return _add_custom_knowledge(seams); }},
      {"ai search", {"线性代数", "", "1"}, [this] { return _ai_search_bilibili_and_add(seams); }},
  };
  for (const auto& r : rows_) {
    // Cut off in the middle of an array, as a half-written file would be. It is written anew for
    // each row, since the previous action moved it away.
    utils::atomic_write_file(core::KB_METADATA_FILE(), "{\"file_index\": {\"数学\": [");
    ScriptedConsole console(r.script);
    EXPECT_THROW(run(r.action()), knowledge::MetadataUnreadable) << r.name;
    // The file must be gone, not replaced: a fresh one written here would stand for an empty
    // knowledge base.
    EXPECT_FALSE(fs::exists(core::KB_METADATA_FILE())) << r.name;
    EXPECT_TRUE(files().empty()) << r.name;
  }
  // Two equal copies show that the second move did not overwrite the first.
  EXPECT_EQ(corrupt_copies(), std::vector<std::string>(2, "{\"file_index\": {\"数学\": ["));

  // The menu reports it and goes on.
  utils::atomic_write_file(core::KB_METADATA_FILE(), "[broken");
  // The script holds nothing but the closing 0, so the report comes from opening the menu, without
  // an entry being chosen.
  const std::string out = menu({});
  EXPECT_NE(out.find("[ERROR] 知识库元数据文件无法读取"), std::string::npos) << out;
  EXPECT_EQ(corrupt_copies().size(), 3u);
}

}  // namespace
}  // namespace mirawen::cli
