// The quiz generator against the fake model and the fake site: sources, length limits, the system
// prompt chosen by style, the saved file, and the player fallback for subtitles.

#include "services/quiz_generator.hpp"

#include "core/config.hpp"
#include "core/globals.hpp"
#include "core/user_data.hpp"
#include "services/_services_ai.hpp"
#include "utils/regex.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_model.hpp"
#include "support/fake_site.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"
#include "support/test_root.hpp"

namespace fs = std::filesystem;

namespace mirawen::services::quiz_generator_test {
namespace {

using test::FakeModel;
using test::FakeSite;
using test::run_coroutine;

constexpr const char* kBvid = "BV1Ab4y1C7dE";
const std::string kQuiz = "## 第1题\n监督学习需要什么？\n\n# 参考答案\n标注数据";

// Builds a subtitle file with one cue from second 0 to 2. The same body serves as a track file for
// the normal fetch and as the raw answer of the fallback.
std::string subtitle_body(const std::string& text) {
  return Json{{"body", Json::array({{{"from", 0}, {"to", 2}, {"content", text}}})}}.dump();
}

// Fixture that runs generate_quiz against a fake model, with settings read from the saved config
// file. Each test starts with an empty knowledge base and export folder, so a file found
// afterwards was written by that test.
class QuizTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cooldown state lives outside the fixture and would otherwise carry over from one test to
    // the next.
    detail::reset_cooldown_for_tests();
    test::remove_test_tree(kb);
    test::remove_test_tree(QUIZ_EXPORT_DIR());
    configure("sk-test");
    model.set_default_reply(kQuiz);
  }
  // Changes the saved configuration, since a QuizRequest carries no key or address. An empty key
  // produces the unconfigured case. The ASSERT leaves just this helper; after a failure during
  // SetUp, GoogleTest skips the test body, but a later call from a test body would carry on.
  void configure(const std::string& key) {
    Json cfg = core::load_config();
    cfg["api"]["unified_api_key"] = key;
    cfg["api"]["unified_base_url"] = model.api_base();
    cfg["api"]["model_brain"] = "brain-model";
    ASSERT_TRUE(core::save_config(cfg));
  }
  // Takes the request by value and runs the coroutine to its end, so a table row or a reused
  // request is unchanged after the call.
  static QuizResult quiz(QuizRequest request) { return run_coroutine(generate_quiz(std::move(request))); }
  static QuizRequest knowledge_text(std::string text) {
    QuizRequest q;
    q.source_type = "knowledge";
    q.kb_file_content = std::move(text);
    return q;
  }
  static std::vector<fs::path> saved_files() {
    std::vector<fs::path> files;
    // With the error_code overload a missing folder gives an empty range instead of an exception.
    // That is the normal case after SetUp has removed the export folder and no quiz was saved.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(QUIZ_EXPORT_DIR(), ec)) files.push_back(e.path());
    return files;
  }
  // The content block the model was sent.
  std::string sent_content() const {
    const std::string user = model.model_requests().back().last_user_text();
    const std::string open = "-------- 学习内容 --------\n", close = "\n-------- 内容结束 --------";
    // Start is the position just behind the opening marker and its newline, so the result is the
    // bare content without the frame. At least one request must have been made and both markers
    // must be in the prompt.
    const auto from = user.find(open) + open.size();
    return user.substr(from, user.find(close) - from);
  }
  std::string sent_system() const { return model.model_requests().back().messages()[0]["content"]; }

  // Members are built in this order and destroyed in reverse, so the environment guards are in
  // place before the fake model starts and stay until it is gone.
  const fs::path kb = core::FROZEN_KNOWLEDGE_BASE_DIR();
  test::ScopedEnv scale{"MIRAWEN_TIME_SCALE", "0.001"};
  // These variables are unset so that a developer's own key, address or model name cannot mix with
  // the values written by configure.
  test::ScopedEnv key{"BILI_AI_API_KEY", std::nullopt}, base{"BILI_AI_BASE_URL", std::nullopt};
  test::ScopedEnv brain{"BILI_AI_MODEL_BRAIN", std::nullopt}, proxy{"HTTPS_PROXY", std::nullopt};
  FakeModel model;
};

TEST_F(QuizTest, KnowledgeTextMakesAQuizFileWithTheTemplate) {
  // Exactly 100 characters is the shortest accepted text; the next test shows 99 being refused.
  const std::string content(100, 'x');
  QuizResult r = quiz(knowledge_text(content));
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.quiz_content, kQuiz);
  EXPECT_EQ(r.source_title, "知识库内容");

  const fs::path saved(r.saved_path);
  EXPECT_EQ(saved.parent_path(), QUIZ_EXPORT_DIR());
  // The name carries the date and time of the run, so its digits are matched by pattern: eight for
  // the date, six for the time.
  EXPECT_TRUE(utils::Regex(R"(^quiz_知识库内容_\d{8}_\d{6}\.md$)").contains(saved.filename().string())) << saved;
  EXPECT_EQ(test::read_file(saved), kQuiz + "\n\n---\n*本考题由 AI 自动生成，来源: 知识库内容*");

  auto requests = model.model_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_DOUBLE_EQ(requests[0].temperature(), 0.7);
  EXPECT_EQ(requests[0].max_tokens(), 4096);
  EXPECT_EQ(sent_system(), QUIZ_SYSTEM_PROMPTS[0].prompt);
  const std::string user = requests[0].last_user_text();
  // The prompt holds the current time, so it cannot be compared whole. The head is compared up to
  // the time, the time by pattern, and the rest with ends_with; the newline after the time belongs
  // to both later checks.
  const std::string expected_head =
      "请根据以下学习内容，生成 5 道题目。\n\n难度级别：中等 — 理解和应用知识点\n"
      "题型要求：混合题型（单选+多选+判断+简答）\n出题风格：标准试卷 — 正式排版，适合打印\n\n"
      "-------- 学习内容 --------\n" + content + "\n-------- 内容结束 --------\n\n请按照以下格式输出：\n\n"
      "# 考试题目 — 知识库内容\n\n**出题时间**: ";
  EXPECT_EQ(user.substr(0, expected_head.size()), expected_head);
  EXPECT_TRUE(utils::Regex(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}\n)").contains(user.substr(expected_head.size()))) << user;
  const std::string expected_tail =
      "\n**难度**: medium\n**题型**: mixed\n**题目数量**: 5 题\n\n---\n[在此生成题目，每题之间用 --- 分隔]\n\n---\n"
      "# 参考答案\n\n[在此提供所有题目的参考答案]\n";
  EXPECT_TRUE(user.ends_with(expected_tail)) << user;
}

TEST_F(QuizTest, SourceFailuresWriteNothing) {
  struct Row {
    const char* name;
    QuizRequest request;
    std::string error;
  };
  // A default request names no source, and the expected error asks for a BV id, so video is the
  // default source type.
  QuizRequest no_bvid;
  QuizRequest no_kb;
  no_kb.source_type = "knowledge";
  QuizRequest outside = no_kb;
  // A path that leaves the knowledge base gives the same message as a text that is too short, so
  // its content counts as empty and nothing tells the user whether the file exists.
  outside.kb_file_path = "../Data/config.json";
  QuizRequest unknown_video;
  unknown_video.bvid = kBvid;
  const Row rows[] = {
      {"99 characters", knowledge_text(std::string(99, 'x')), "内容太短（<100字符），无法生成有意义的考题"},
      {"no BV id", no_bvid, "请提供 BV 号"},
      {"no knowledge file", no_kb, "请指定知识库文件"},
      {"a path leaving the knowledge base", outside, "内容太短（<100字符），无法生成有意义的考题"},
      {"a video without subtitles", unknown_video, std::string("无法获取视频 ") + kBvid + " 的字幕/内容"},
  };
  FakeSite site;  // knows no video
  auto hosts = site.map_hosts();
  for (const auto& row : rows) {
    QuizResult r = quiz(row.request);
    EXPECT_FALSE(r.success) << row.name;
    EXPECT_EQ(r.error.value_or(""), row.error) << row.name;
  }
  // Every row fails before the model is asked, so a bad source costs no request.
  EXPECT_TRUE(model.model_requests().empty());

  // A reply of nothing but white space counts as empty. The check on saved files below covers this
  // case as well as the rows above.
  model.set_default_reply("  \n ");
  QuizResult r = quiz(knowledge_text(std::string(100, 'x')));
  EXPECT_EQ(r.error.value_or(""), "AI 返回了空内容");
  EXPECT_TRUE(saved_files().empty());

  // The blank reply did reach the model, so the count is taken here and compared again after the
  // key is removed. A missing key must stop the quiz before a request is sent.
  const std::size_t asked = model.model_requests().size();
  configure("");
  r = quiz(knowledge_text(std::string(100, 'x')));
  EXPECT_EQ(r.error.value_or(""), "API 未配置，请在用户数据目录的 config.json 中设置 unified_api_key");
  EXPECT_EQ(model.model_requests().size(), asked);
}

TEST_F(QuizTest, LongContentIsCutOnceByItsSource) {
  // 19990 letters plus 10 Chinese characters make 20000 characters but 20020 bytes, as each
  // Chinese character takes three bytes in UTF-8.
  const std::string note = std::string(19990, 'n') + "尾巴尾巴尾巴尾巴尾巴";  // 20000 characters
  test::write_file(kb / "AI" / "长笔记.md", note);

  QuizRequest by_path;
  by_path.source_type = "knowledge";
  by_path.kb_file_path = "AI/长笔记.md";
  QuizResult r = quiz(by_path);
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.source_title, "长笔记.md");
  // A knowledge file is cut to 12000 characters plus a notice. That stays below the 15000 allowed
  // for pasted text, so a second cut must not add another notice. Comparing inside EXPECT_TRUE
  // keeps a failure from printing thousands of letters.
  EXPECT_TRUE(sent_content() == std::string(12000, 'n') + "\n\n... (内容过长已截断)") << sent_content().size();

  r = quiz(knowledge_text(note));
  ASSERT_TRUE(r.success);
  // Pasted text has its own limit of 15000, and its notice follows one newline instead of two.
  EXPECT_TRUE(sent_content() == std::string(15000, 'n') + "\n... (内容过长已截断)") << sent_content().size();

  // An absolute path inside the knowledge base reads too; 12000 characters are not cut.
  test::write_file(kb / "整好.md", std::string(12000, 'k'));
  by_path.kb_file_path = (kb / "整好.md").string();
  ASSERT_TRUE(quiz(by_path).success);
  EXPECT_TRUE(sent_content() == std::string(12000, 'k'));
}

TEST_F(QuizTest, TheStyleKeyPicksThePresetAndTheStyleLine) {
  struct Row {
    const char* style;
    const char* custom_prompt;
    std::string system;
    const char* style_line;
  };
  // The style key feeds two separate lookups. flashcard and discussion pick their own system
  // prompt but have no style line, so the standard one is used; exam_paper has its own line with
  // preset 0. A custom prompt replaces the system prompt and leaves the style line alone.
  const Row rows[] = {
      {"flashcard", "", std::string(QUIZ_SYSTEM_PROMPTS[2].prompt), "标准试卷 — 正式排版，适合打印"},
      {"exam_paper", "", std::string(QUIZ_SYSTEM_PROMPTS[0].prompt), "模拟考试 — 限时、计分"},
      {"discussion", "", std::string(QUIZ_SYSTEM_PROMPTS[3].prompt), "标准试卷 — 正式排版，适合打印"},
      {"exam_paper", "只出一道题", "只出一道题", "模拟考试 — 限时、计分"},
  };
  for (const auto& row : rows) {
    QuizRequest q = knowledge_text(std::string(120, 'c'));
    q.style = row.style;
    q.custom_prompt = row.custom_prompt;
    // An unknown difficulty is not an error: it falls back to the medium line checked below.
    q.difficulty = "impossible";
    q.question_count = 3;
    ASSERT_TRUE(quiz(q).success) << row.style;
    EXPECT_EQ(sent_system(), row.system) << row.style;
    const std::string user = model.model_requests().back().last_user_text();
    EXPECT_NE(user.find(std::string("出题风格：") + row.style_line + "\n"), std::string::npos) << row.style << user;
    EXPECT_NE(user.find("难度级别：中等 — 理解和应用知识点\n"), std::string::npos) << user;
    EXPECT_NE(user.find("生成 3 道题目"), std::string::npos) << user;
  }
  // The rows take their expected prompts from the same array by index, so they would not notice
  // swapped entries. This literal first line ties index 2 to the flashcard preset.
  EXPECT_EQ(QUIZ_SYSTEM_PROMPTS[2].prompt.substr(0, QUIZ_SYSTEM_PROMPTS[2].prompt.find('\n')),
            "你是一位闪卡学习法的专家，请根据提供的学习内容生成闪卡式问题。");
}

TEST_F(QuizTest, VideoSubtitlesAndThePlayerFallbackWithoutCookies) {
  // A login is saved first, so the test can show that the normal fetch sends it and the fallback
  // does not.
  test::write_file(core::COOKIE_FILE(), R"({"SESSDATA": "secret-session", "bili_jct": "csrf"})");
  const std::string text(150, 'v');
  {
    // The first site lives in its own block, so its video is gone before the second part needs a
    // site that knows none.
    FakeSite site;
    site.set_direct_signature(true);
    auto hosts = site.map_hosts();
    FakeSite::Video v;
    v.bvid = kBvid;
    v.aid = 11;
    v.cid = 22;
    v.title = "视频";
    v.tracks = R"([{"lan": "ai-zh", "subtitle_url": "//i0.hdslb.com/bfs/subtitle/ai.json"}])";
    v.subtitle_files = {{"ai.json", subtitle_body(text)}};
    site.add_video(v);
    QuizRequest q;
    q.bvid = kBvid;
    QuizResult r = quiz(q);
    ASSERT_TRUE(r.success) << r.error.value_or("");
    EXPECT_EQ(r.source_title, kBvid);
    // On the normal path the model gets the cue text alone, without the JSON around it.
    EXPECT_EQ(sent_content(), text);
    EXPECT_EQ(site.requests_to("/x/web-interface/view").at(0).cookies.at("SESSDATA"), "secret-session");
  }

  // The agent's fetch finds no video; the plain player endpoint names a track by a "//" address,
  // and that file's body is taken as it comes.
  FakeSite site;
  auto hosts = site.map_hosts();
  const std::string raw = subtitle_body(std::string(120, 'p'));
  // The first track has an empty address and must be passed over; the second is the one that gets
  // downloaded.
  site.route("GET", "/x/player/v2", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(FakeSite::envelope(0, "0", {{"subtitle", {{"subtitles", Json::array({
                                                     {{"lan", "zh"}, {"subtitle_url", ""}},
                                                     {{"lan", "ai-zh"}, {"subtitle_url", "//i0.hdslb.com/bfs/subtitle/fb.json"}},
                                                 })}}}}),
                    "application/json");
  });
  site.route("GET", "/bfs/subtitle/fb.json", [raw](const httplib::Request&, httplib::Response& res) {
    res.set_content(raw, "application/json");
  });
  auto fetched = run_coroutine(fetch_video_subtitles(kBvid));
  ASSERT_TRUE(fetched.has_value());
  // Unlike the normal path, the fallback returns the subtitle file as raw JSON, so callers must
  // not expect plain text from fetch_video_subtitles in both cases.
  EXPECT_EQ(*fetched, raw);
  const auto player = site.requests_to("/x/player/v2").at(0);
  // The saved cookies exist on disk at this point, so an empty Cookie header shows that the
  // fallback leaves them out on purpose of its request, for the player call and the file download
  // alike.
  EXPECT_TRUE(player.cookies.empty());
  EXPECT_EQ(player.header("Cookie"), "");
  EXPECT_EQ(player.param("bvid"), kBvid);
  EXPECT_TRUE(player.query.contains("cid"));
  EXPECT_EQ(player.header("Referer"), std::string("https://www.bilibili.com/video/") + kBvid);
  EXPECT_EQ(player.header("User-Agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36");
  EXPECT_EQ(site.requests_to("/bfs/subtitle/fb.json").at(0).header("Cookie"), "");
}

TEST_F(QuizTest, ScanListsMarkdownByCategoryThenName) {
  test::write_file(kb / "b.md", std::string(2048, 'b'));
  test::write_file(kb / "A" / "z.md", "z");
  test::write_file(kb / "A" / "B" / "a.md", "a");
  test::write_file(kb / "A" / "notes.txt", "t");
  test::write_file(kb / ".hidden" / "h.md", "h");
  // Of the five files written, notes.txt is left out for its extension and h.md for its dot
  // folder. A note in the root gets the category 未分类, which sorts after A and A/B, and 2048 bytes
  // are reported as 2.0 KB.
  const auto files = scan_kb_files();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].category_path, "A");
  EXPECT_EQ(files[0].name, "z.md");
  EXPECT_EQ(files[1].category_path, "A/B");
  EXPECT_EQ(files[1].rel_path, "A/B/a.md");
  EXPECT_EQ(files[2].category_path, "未分类");
  EXPECT_DOUBLE_EQ(files[2].size_kb, 2.0);
  EXPECT_EQ(files[2].file_path, (kb / "b.md").string());
}

}  // namespace
}  // namespace mirawen::services::quiz_generator_test
