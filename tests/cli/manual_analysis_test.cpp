// The console's manual analysis against the fake site and model: the answer rules, the subtitle
// probe, the mode and understanding-mode tables, the retries of the understanding, the decision
// repair and the archive.

#include "cli/manual_analysis.hpp"

#include "brain/agent_brain.hpp"
#include "core/globals.hpp"
#include "core/user_data.hpp"
#include "knowledge/kb_classifier.hpp"
#include "support/brain_fixture.hpp"
#include "support/fake_search.hpp"
#include "support/fake_site_uploader.hpp"
#include "support/scripted_console.hpp"
#include "support/test_root.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace mirawen::cli::manual_analysis_test {
namespace {

namespace fs = std::filesystem;

// The fixture cases that need a real video use this id. Typed at the first question it is taken as
// the video itself, with no search in between.
constexpr const char* kBvid = "BV1Le4y1N7aQ";
// The second search row, once its em tags are stripped, has to read exactly like this, so a change
// here needs the same change in that row.
constexpr const char* kTitle = "线性代数 矩阵乘法讲解";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Counts without overlap, since the search resumes behind each hit. The part must not be empty:
// find would then return the same position again and the loop would not end.
std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto pos = text.find(part); pos != std::string_view::npos; pos = text.find(part, pos + part.size())) ++n;
  return n;
}

// Builds subtitle text of an exact length, counted in characters and not bytes. The phrase has 10
// characters, so 400 takes 40 rounds and the cut removes nothing; 25 would take three rounds and
// be cut back from 30.
std::string on_topic(std::size_t chars) {
  std::string text;
  while (utils::cp_len(text) < chars) text += "线性代数矩阵乘法讲解";
  return utils::cp_cut(text, chars);
}

TEST(ManualAnalysisAnswers, UploaderNamesModesAndPlayerReplies) {
  // The expected results split between 3 and 4 bytes of UTF-8: "abc" and the single character 科
  // both have 3 bytes and are refused, while "abcd" with 4 and 科技 with 6 are accepted.
  const std::pair<const char*, bool> names[] = {{"ab", false}, {"abc", false}, {"a", false}, {"科技", true},
                                                {"abcd", true}, {"科", false}};
  for (const auto& [answer, uploader] : names) EXPECT_EQ(names_an_uploader(answer), uploader) << answer;
  // Enter, a number past the table and a letter all give the empty mode, so a mistyped answer is
  // not told apart from the default.
  const std::pair<const char*, const char*> modes[] = {{"", ""}, {"1", "subtitle_only"}, {"4", "subtitle+asr"},
                                                       {"7", "all"}, {"8", ""}, {"a", ""}};
  for (const auto& [answer, mode] : modes) EXPECT_EQ(understanding_mode(answer), mode) << answer;

  // Three shapes of the player's answer: tracks in the usual nested list, an empty nested list
  // with tracks directly under data, and a refusal whose data is null. The first two count as
  // having subtitles; the null must be read without throwing.
  const Json listed = {{"data", {{"subtitle", {{"subtitles", Json::array({{{"lan", "zh"}}})}}}}}};
  const Json fallback = {{"data", {{"subtitle", {{"subtitles", Json::array()}}}, {"subtitles", Json::array({1})}}}};
  const Json none = {{"code", -403}, {"data", nullptr}};
  // The id comes back beside the result, so an answer can be matched to the video it was asked
  // for.
  EXPECT_EQ(_check_response("A", listed), std::make_pair(std::string("A"), true));
  EXPECT_EQ(_check_response("B", fallback).second, true);
  EXPECT_EQ(_check_response("C", none).second, false);
}

// Runs the console's analysis end to end: the fixture points the web hosts at the fake site and
// the fake search, the scripted console supplies the answers, and the tests read the printed text,
// the model requests and the files left behind.
class ManualAnalysisTest : public test::BrainTest {
 protected:
  void SetUp() override {
    BrainTest::SetUp();
    // Notes left by an earlier test would make the learning step report existing knowledge, so
    // each test starts without the folder.
    test::remove_test_tree(core::FROZEN_KNOWLEDGE_BASE_DIR());
    // Both fakes go into one comma-separated variable. A second ScopedEnv of the same name would
    // replace the first list instead of adding to it.
    web = std::make_unique<test::ScopedEnv>("MIRAWEN_HOST_MAP", site.host_map() + "," + search.host_map());
    site.set_direct_signature(true);
  }
  void TearDown() override {
    // The host map is dropped before the base class takes down what it set up.
    web.reset();
    BrainTest::TearDown();
  }
  void add_video(const std::string& bvid, std::int64_t cid, bool with_subtitles) {
    test::FakeSite::Video v;
    v.bvid = bvid;
    // The aid is derived from the cid so that the two differ: cid 5801 gives aid 12801, and a
    // mix-up of the two numbers would show.
    v.aid = 7000 + cid;
    v.cid = cid;
    v.title = kTitle;
    v.owner = "数学老师";
    v.desc = "矩阵乘法";
    v.duration = 300;
    if (with_subtitles) {
      // The last part of the track's address must equal the file name used as the key in
      // subtitle_files below, or the track would be listed with no text behind it.
      v.tracks = R"([{"lan": "zh-CN", "subtitle_url": "/bfs/subtitle/zh.json"}])";
      v.subtitle_files = {{"zh.json", Json{{"body", Json::array({{{"from", 0}, {"to", 2}, {"content", on_topic(400)}}})}}
                                          .dump()}};
    }
    site.add_video(v);
  }
  // The console's output followed by the log lines.
  std::string analyse(std::vector<std::string> lines) {
    // Answers are used up in the order of the questions: the video, the way of working (Enter or
    // 1), the user's intent, the understanding mode. A keyword search puts the choice of a row
    // after the first one, and way 1 ends with the agent's instruction instead.
    test::ScriptedConsole console(std::move(lines));
    run(manual_video_analysis());
    return console.output() + output;
  }
  // The decision role answers `reply`; every other role its stock reply.
  void decide(const std::string& reply) {
    // Clearing first lets a second call in one test replace the first; the archive test goes from
    // score 5 to score 8 this way.
    model.clear_rules();
    model.add_rule("decision", "一个在B站认真看视频、学习知识的AI", reply);
    for (const auto& role : test::stock_model_roles()) model.add_rule(role.name, role.marker, role.reply);
  }

  test::FakeSearch search;
  // Held by pointer because the variable's value is only put together in SetUp and has to be given
  // up in TearDown, before the fixture object itself is destroyed.
  std::unique_ptr<test::ScopedEnv> web;
};

TEST_F(ManualAnalysisTest, TheProbeTagsListedTracksAndRefusals) {
  add_video(kBvid, 1, true);
  auto agent = make_agent();
  EXPECT_EQ(run(probe_subtitles(*agent, {kBvid})), (std::map<std::string, bool>{{kBvid, true}}));
  test::ScriptedAnswer forbidden;
  forbidden.status = 403;
  forbidden.body = "forbidden";
  // Scripted only after the first probe, which had to see the real track list. The second id was
  // never added to the site, so the refusal is all the probe can meet; it must give a false entry,
  // not a missing one or an exception.
  site.script("/x/player/wbi/v2", forbidden);
  EXPECT_EQ(run(probe_subtitles(*agent, {"BV1Nosub00aa"})), (std::map<std::string, bool>{{"BV1Nosub00aa", false}}));
}

TEST_F(ManualAnalysisTest, ABvIdIsAnalysedScoredAndFiled) {
  add_video(kBvid, 5801, true);
  // Enter at the second question picks the objective analysis, the third answer is the intent, and
  // Enter at the last leaves the default flow.
  const std::string out = analyse({kBvid, "", "只看公式", ""});
  EXPECT_TRUE(contains(out, "|  视频: 线性代数 矩阵乘法讲解\n  |  UP主: @数学老师")) << out;
  EXPECT_TRUE(contains(out, "[OK] 意图: 只看公式"));
  EXPECT_TRUE(contains(out, "[OK] 分析方式: 默认智能流程"));
  // Exactly once, because a first attempt that succeeds must not be repeated.
  EXPECT_EQ(occurrences(out, "[1/4] 理解视频内容 (字幕/ASR)..."), 1u);
  EXPECT_TRUE(contains(out, "  AI评分: 8.2/10"));
  EXPECT_TRUE(contains(out, "[OK] 知识已归档到知识库！")) << out;
  EXPECT_TRUE(contains(out, "📦 是否同时把该视频内容导出为其他格式？"));
  EXPECT_TRUE(contains(out, "手动视频分析完成！"));
  // The printed intent alone does not prove that it was used, so the requests the fake model
  // received are searched for one whose first message carries it.
  bool intent_sent = false;
  for (const auto& r : model.model_requests()) {
    const Json m = r.messages();
    if (!m.empty() && contains(m[0].value("content", ""), "【用户额外要求】只看公式")) intent_sent = true;
  }
  EXPECT_TRUE(intent_sent);
}

TEST_F(ManualAnalysisTest, ModeOneStartsTheOneInstructionAgent) {
  add_video(kBvid, 5801, true);
  // Here the third answer goes to the agent, not to the intent question. Being empty it ends the
  // agent at once, which keeps the test to the hand-over.
  const std::string out = analyse({kBvid, "1", ""});
  EXPECT_TRUE(contains(out, "🤖 一句话Agent - 全自动执行模式"));
  EXPECT_TRUE(contains(out, "[WARN] 指令为空，退出"));
  EXPECT_FALSE(contains(out, "[模式] 客观分析"));
}

TEST_F(ManualAnalysisTest, AQuotedDecisionIsRepairedAndNoOtherCookieFileIsRead) {
  add_video(kBvid, 5801, true);
  // Removed after SetUp, so the hint about the missing login must come from this install's own
  // cookie path.
  fs::remove(core::COOKIE_FILE());
  model.clear_rules();
  // Single quotes make this reply invalid as JSON. The score, the thought and the topic can only
  // be shown below if the text was repaired before it was parsed.
  model.add_rule("decision", "一个在B站认真看视频、学习知识的AI", "{'score': 7, 'thought': 'ok', 'learning_topic': 'AI'}");
  for (const auto& role : test::stock_model_roles()) model.add_rule(role.name, role.marker, role.reply);
  const std::string out = analyse({kBvid, "", "", "7"});
  EXPECT_TRUE(contains(out, "[HINT] 未登录(Cookie文件不存在)"));
  EXPECT_TRUE(contains(out, "[OK] 分析方式: 7 - all"));
  EXPECT_TRUE(contains(out, "  AI评分: 7/10\n  AI想法: ok\n  主题: AI")) << out;
  EXPECT_FALSE(contains(out, "[ERROR] AI决策失败"));
}

// While the model service is down the console's analysis shows no score: it says the scoring failed,
// names the outage and files nothing.
TEST_F(ManualAnalysisTest, DuringAModelOutageTheScoringFailsSaidAsAnOutageAndNothingIsFiled) {
  add_video(kBvid, 5801, true);
  model.fail_model(test::FakeModel::kEveryModel, test::ModelFailure::kUnavailable503);
  const std::string out = analyse({kBvid, "", "", ""});
  // The message has to name the service as the cause and rule out the API key, so the user does
  // not go and change a working key.
  EXPECT_TRUE(contains(out, "AI 评分失败：AI 服务暂时不可用（HTTP 503，服务方出了故障），与 API Key 无关，请稍后再试")) << out;
  EXPECT_TRUE(contains(out, "[4/4] 未评分，未归档")) << out;
  // The failure line reads "AI 评分失败" with a space, so it does not match this text; only a printed
  // score would.
  EXPECT_FALSE(contains(out, "AI评分: ")) << out;
  EXPECT_FALSE(contains(out, "内容质量一般")) << out;
  // SetUp removed the folder and a run that files nothing may never create it. With an error code
  // the iterator then ends the loop instead of throwing.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(core::FROZEN_KNOWLEDGE_BASE_DIR(), ec), end; !ec && it != end; it.increment(ec)) {
    EXPECT_NE(it->path().extension(), ".md") << "filed: " << it->path();
  }
}

TEST_F(ManualAnalysisTest, AFinalUnderstandingFailureIsNotRetried) {
  add_video(kBvid, 5801, false);
  // Mode 1 is subtitle_only and the video has no track, so no speech recognition can step in. With
  // the cookie file in place the reason counts as final and one attempt is enough.
  const std::string out = analyse({kBvid, "", "", "1"});
  EXPECT_TRUE(contains(out, "[WARN] 视频理解受限: [理解受限] ")) << out;
  EXPECT_EQ(occurrences(out, "[1/4] 理解视频内容 (字幕/ASR)..."), 1u) << out;
  EXPECT_FALSE(contains(out, "[RETRY] 第2/8次尝试"));
}

TEST_F(ManualAnalysisTest, AShortLinkIsFollowedToItsVideo) {
  add_video(kBvid, 5801, true);
  // GET routes answer HEAD too, which is what the resolution sends first.
  site.route("GET", "/Ab3xYz", [this](const httplib::Request&, httplib::Response& res) {
    // The target carries a query string after the id, as shared links do, so the id has to be cut
    // out of a longer address.
    res.set_redirect(site.base_url() + "/video/" + kBvid + "?share_source=copy_web", 302);
  });
  const std::string out = analyse({"https://b23.tv/Ab3xYz", "1", ""});
  EXPECT_FALSE(contains(out, "短链接解析失败")) << out;
  EXPECT_FALSE(contains(out, "正在B站搜索"));
  EXPECT_TRUE(contains(out, std::string("短链接解析: b23.tv/") + kBvid + " -> " + kBvid));
  // A link yields no more than an id, so title and uploader must be fetched, unlike for a chosen
  // search row.
  EXPECT_TRUE(contains(out, "获取视频信息..."));
  EXPECT_TRUE(contains(out, std::string("|  视频: ") + kTitle + "\n  |  UP主: @数学老师\n  |  链接: https://www.bilibili.com/video/" +
                                kBvid));
  EXPECT_TRUE(contains(out, "🤖 一句话Agent - 全自动执行模式"));
}

TEST_F(ManualAnalysisTest, ASearchListsTaggedRowsAndTakesTheChosenOne) {
  test::FakeUploaderSite searches{site};
  add_video(kBvid, 1, true);  // the probe asks the player for page id 1
  searches.set_videos(nlohmann::ordered_json::array(
      {{{"title", "<em class=\"keyword\">矩阵</em>入门"}, {"author", "别人"}, {"mid", 11},
        {"play", 999}, {"duration", "3:20"}},
       {{"title", "线性代数 <em class=\"keyword\">矩阵</em>乘法讲解"}, {"bvid", kBvid}, {"author", "数学老师"}, {"mid", 22},
        {"play", 123456}}}));
  std::error_code ec;
  // With the old history gone, the last entry read below can only come from this run.
  fs::remove(core::SEARCH_HISTORY_FILE(), ec);
  const std::string out = analyse({"矩阵乘法", "2", "1", ""});
  EXPECT_TRUE(contains(out, "找到 2 个相关结果，请选择:")) << out;
  // A row without a BV id is not probed and gets no tag.
  EXPECT_TRUE(contains(out, "   1. 矩阵入门\n      @别人  |  ▶ 999  |  ⏱ 3:20\n")) << out;
  EXPECT_TRUE(contains(out, std::string("   2. ") + kTitle + "  📝 有字幕\n      @数学老师  |  ▶ 12.3w  |  ⏱ ??\n")) << out;
  EXPECT_TRUE(contains(out, std::string("[OK] 已选择: ") + kTitle + " - @数学老师"));
  // The row already names title and uploader: the view record is not read for them.
  EXPECT_FALSE(contains(out, "获取视频信息..."));
  EXPECT_TRUE(contains(out, std::string("|  链接: https://www.bilibili.com/video/") + kBvid));
  EXPECT_TRUE(contains(out, "🤖 一句话Agent - 全自动执行模式"));

  std::ifstream in(core::SEARCH_HISTORY_FILE());
  // Parsing without exceptions turns a missing or broken file into a discarded value, which the
  // assertion on the next line reports as an ordinary failure.
  const Json history = Json::parse(in, nullptr, false);
  ASSERT_TRUE(history.is_array() && !history.empty());
  EXPECT_EQ(history.back().value("query", ""), "矩阵乘法");
  // The count covers both rows, including the one without an id.
  EXPECT_EQ(history.back().value("results", 0), 2);
}

// Without this install's cookie file the site answers "no subtitles, log in for AI subtitles",
// which another attempt may mend; with it, "no valid CC subtitles", which it cannot.
TEST_F(ManualAnalysisTest, UnderstandingIsRetriedEightTimesUnlessTheReasonIsFinal) {
  add_video(kBvid, 5801, false);
  const std::string with_cookies = analyse({kBvid, "", "", "1"});
  EXPECT_TRUE(contains(with_cookies, "[WARN] 视频理解受限: [理解受限] [该视频无有效CC字幕]")) << with_cookies;
  EXPECT_TRUE(contains(with_cookies, "[MANUAL] 检测到不可恢复的失败，跳过重试"));
  EXPECT_EQ(occurrences(with_cookies, "[1/4] 理解视频内容 (字幕/ASR)..."), 1u);
  EXPECT_FALSE(contains(with_cookies, "s后重试..."));
  EXPECT_TRUE(contains(with_cookies, "手动视频分析完成！"));

  // The same video and answers are run again; only the missing cookie file turns the final reason
  // into one worth retrying, so this must come after the first half.
  fs::remove(core::COOKIE_FILE());
  const std::string without = analyse({kBvid, "", "", "1"});
  EXPECT_TRUE(contains(without, "[WARN] 视频理解受限: [理解受限] [未获取到字幕")) << without;
  EXPECT_FALSE(contains(without, "检测到不可恢复的失败"));
  EXPECT_EQ(occurrences(without, "[1/4] 理解视频内容 (字幕/ASR)..."), 8u);
  // The first attempt is not announced as a retry, so the numbering starts at 2.
  for (int n = 2; n <= 8; ++n) EXPECT_EQ(occurrences(without, "[RETRY] 第" + std::to_string(n) + "/8次尝试"), 1u) << n;
  EXPECT_FALSE(contains(without, "第9/8次"));
  // The wait grows by 1.5 seconds per failure: 1.5 after the first, 10.5 after the seventh.
  // Nothing is waited for after the eighth, hence seven waits for eight attempts.
  const char* waits[] = {"1.5", "3.0", "4.5", "6.0", "7.5", "9.0", "10.5"};
  for (const char* wait : waits) {
    EXPECT_EQ(occurrences(without, std::string("[RETRY] 视频理解失败，") + wait + "s后重试..."), 1u) << wait;
  }
  EXPECT_EQ(occurrences(without, "s后重试..."), 7u);
  EXPECT_TRUE(contains(without, "手动视频分析完成！"));
}

// The learning step refuses a score below its minimum (6) and a note that is already filed; the
// console says the knowledge may exist either way.
TEST_F(ManualAnalysisTest, ARefusedArchiveSaysTheKnowledgeMayExist) {
  add_video(kBvid, 5801, true);
  // Score 5 is enough for the console to call the learning step but not for that step to accept
  // it, so the trigger line and the refusal appear together.
  decide(R"({"score": 5, "thought": "一般", "learning_topic": "AI"})");
  const std::string low = analyse({kBvid, "", "", "1"});
  EXPECT_TRUE(contains(low, "  AI评分: 5/10")) << low;
  EXPECT_TRUE(contains(low, "[4/4] 检测到有价值内容，触发学习归档...\n[INFO] 该知识可能已存在，跳过归档"));
  EXPECT_FALSE(contains(low, "[OK] 知识已归档到知识库！"));

  // The low score filed nothing, so this run still finds the video unknown and files it. Only the
  // repeat after it meets an existing note.
  decide(R"({"score": 8, "thought": "好", "learning_topic": "线性代数"})");
  const std::string first = analyse({kBvid, "", "", "1"});
  EXPECT_TRUE(contains(first, "[OK] 知识已归档到知识库！")) << first;
  const std::string again = analyse({kBvid, "", "", "1"});
  EXPECT_TRUE(contains(again, "[4/4] 检测到有价值内容，触发学习归档...\n[INFO] 该知识可能已存在，跳过归档")) << again;
  // The console's wording is the same for both refusals; this line tells the duplicate from the
  // low score.
  EXPECT_TRUE(contains(again, "知识已存在: "));
}

// The user's own analysis of a video files its note again after the user deleted it.
TEST_F(ManualAnalysisTest, TheUsersAnalysisFilesTheNoteOfAVideoTheyDeletedAgain) {
  add_video(kBvid, 5801, true);
  decide(R"({"score": 8, "thought": "好", "learning_topic": "线性代数"})");
  // A real note must exist before it can be deleted, so a failure here ends the test.
  ASSERT_TRUE(contains(analyse({kBvid, "", "", "1"}), "[OK] 知识已归档到知识库！"));
  knowledge::KnowledgeBaseClassifier panel;
  const auto note = panel.find_note(kBvid);
  ASSERT_TRUE(note);
  ASSERT_TRUE(panel.delete_note(*note).ok);
  // Deleting leaves a mark against the video besides removing the note. Without that mark the
  // second analysis would only prove ordinary filing.
  ASSERT_TRUE(panel.deleted_by_user(kBvid));

  EXPECT_TRUE(contains(analyse({kBvid, "", "", "1"}), "[OK] 知识已归档到知识库！"));
  // The new note is found as the same value as before the deletion, and filing it also lifts the
  // mark.
  EXPECT_EQ(panel.find_note(kBvid), note);
  EXPECT_FALSE(panel.deleted_by_user(kBvid));
}

}  // namespace
}  // namespace mirawen::cli::manual_analysis_test
