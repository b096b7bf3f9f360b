// The learning-tool jobs of the task table with stand-in tools (input checks, batch learning with
// its time-out, the quiz's knowledge file) and with the real ones (missing sessions, the quiz
// refusal), the uploader look-ups against the fake site, the Word and PDF downloads and the
// learning-agent session routes.

#include "web_panel/learning_jobs.hpp"

#include "services/learning_agent.hpp"
#include "support/fake_site_uploader.hpp"
#include "utils/async.hpp"
#include "utils/process.hpp"
#include "utils/text.hpp"
#include "web_panel/content_disposition.hpp"
#include "web_panel/route_fixture.hpp"
#include "web_panel/stand_in.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <zip.h>

#include <mutex>
#include <stdexcept>
#include <thread>

namespace mirawen::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Tag names match in any letter case and across line breaks, which is why the sample mixes STYLE,
// script and Script.
TEST(HtmlToPlainText, DropsScriptsAndTagsAndFoldsBlanks) {
  const std::string html =
      "<html><head><STYLE>p{color:red}</STYLE><script type=\"x\">\nalert(1)\n</Script></head>"
      "<body><h1>标题</h1>\n\n\n<p>a&nbsp;&lt;b&gt; &amp;lt; &quot;q&quot;\t\t c</p></body></html>";
  // Tags go before entities are decoded, or the "<b>" made from "&lt;b&gt;" would be dropped as a
  // tag. "&amp;lt;" ends as "<", so it is decoded twice. A removed tag leaves a blank, runs of
  // blanks and tabs fold to one, and three line breaks fold to two.
  EXPECT_EQ(web_panel::_html_to_plain_text(html), "标题 \n\n a <b> < \"q\" c");
}

// Stand-in tools that record what each job was given; the batch analysis of "BVslow" outlasts
// any time-out, "BVfail" reports a failure and "BVthrow" raises.
struct Recorded {
  // Held by the tools while they write and by the tests while they read, because jobs run apart
  // from the test's own thread.
  std::mutex mutex;
  // One {input, mode, intent} entry for each call, in the order of the calls.
  std::vector<std::vector<std::string>> analysed;
  // This and the two optionals below stay empty until their tool runs, then keep just the latest
  // request.
  std::optional<services::SlideDeckOptions> deck;
  std::optional<services::QuizRequest> quiz;
  std::optional<services::DeepResearchOptions> research;
  std::vector<std::string> topics;
};

// The tools keep a reference to r, so r must outlive them and each job that uses them.
web_panel::LearningTools stand_in_tools(Recorded& r) {
  web_panel::LearningTools t;
  // Parameters are taken by value because they must survive the suspension below: a coroutine
  // copies them into its frame, while a reference could dangle.
  t.analyse = [&r](std::string input, std::string mode, std::string intent) -> awaitable<brain::AnalysisOutcome> {
    {
      // The inner block ends the lock before the wait below. Held across the suspension, it would
      // block the other tools and the test's own reads.
      std::lock_guard lock(r.mutex);
      r.analysed.push_back({input, mode, intent});
    }
    if (input == "BVslow") {
      // Waiting on a timer suspends the coroutine without blocking its thread, so the caller's
      // time-out can still fire and abandon the call.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // The text carries a secret-looking pair so that the batch test can check that it is missing
    // from the reported message.
    if (input == "BVthrow") throw std::runtime_error("boom SESSDATA=secretvalue123");
    // The first field is success and the second the text that goes with it: a reason for "BVfail",
    // a summary otherwise.
    co_return brain::AnalysisOutcome{input != "BVfail", input == "BVfail" ? "没有字幕" : "评分=8 归档=是"};
  };
  t.slide_deck = [&r](services::SlideDeckOptions o) -> awaitable<Json> {
    std::lock_guard lock(r.mutex);
    r.deck = o;
    // A failure with a null error makes the job fall back on its own wording, "生成失败". The research
    // tool below gives a reason instead, which the job passes on.
    co_return Json{{"success", false}, {"error", nullptr}};
  };
  t.quiz = [&r](services::QuizRequest q) -> awaitable<services::QuizResult> {
    std::lock_guard lock(r.mutex);
    r.quiz = q;
    // This answer is the same for each request, so a test has to look at the recorded request to
    // see what the route passed.
    co_return services::QuizResult{true, "1. 题目", "标题", "/q.md", std::nullopt};
  };
  t.deep_research = [&r](services::DeepResearchOptions o) -> awaitable<Json> {
    std::lock_guard lock(r.mutex);
    r.research = o;
    co_return Json{{"success", false}, {"error", "没有来源"}};
  };
  t.multi_dive = [&r](std::vector<std::string> topics, services::MultiDiveOptions) -> awaitable<Json> {
    std::lock_guard lock(r.mutex);
    r.topics = topics;
    // The report of 600 characters is longer than the 500 that the job's result keeps, which makes
    // the cut visible.
    co_return Json{{"success", true}, {"total", topics.size()}, {"success_count", 3},
                   {"combined_report", std::string(600, 'x')}, {"saved_path", "/m.md"}};
  };
  return t;
}

class LearningRoutesTest : public RouteTest {
 protected:
  // The tools are global to the process and point into this fixture. The destructor body runs
  // before the members are destroyed, so the tools are gone before the record they write to, and
  // the next test starts with the real ones.
  ~LearningRoutesTest() override { web_panel::detail::set_learning_tools_for_tests(std::nullopt); }

  void use_stand_ins() { web_panel::detail::set_learning_tools_for_tests(stand_in_tools(recorded)); }
  // Starts a job and waits for its task to end; the task record.
  Json run_job(const std::string& route, const Json& body) {
    Json started = send("POST", route, body);
    // This is EXPECT and not ASSERT because the ASSERT macros return without a value, which a
    // function returning Json can't do.
    EXPECT_EQ(started["ok"], true) << route << ": " << started.dump();
    const std::string id = started.value("task_id", "");
    Json task;
    // Each poll overwrites the task, so the caller gets the last record seen. After 30 seconds
    // without an end the check fails and that record still says "running".
    EXPECT_TRUE(eventually([&] {
      task = get("/api/action/task?id=" + id);
      return task["status"] != "running";
    }, std::chrono::seconds(30)));
    return task;
  }

  Recorded recorded;
};

TEST_F(LearningRoutesTest, InputChecksRefuseOrClampBeforeAJobStarts) {
  use_stand_ins();
  // One more than the limit of 50. The same id is repeated, so the count is taken before any
  // folding of duplicates.
  std::vector<std::string> many(51, "BV1xx411c7mD");
  struct Row {
    const char* name;
    const char* route;
    Json body;
    const char* refusal;  // nullptr: the job starts
  } rows[] = {
      {"no videos", "/api/action/up-learn", {{"bvids", Json::array()}}, "请至少选择一个视频"},
      {"51 videos", "/api/action/up-learn", {{"bvids", many}}, "单次最多学习 50 个视频"},
      {"no video for a page", "/api/action/video2web", {{"bvid", "  "}}, "请输入视频 BV号/链接"},
      {"slide count not a number", "/api/action/video2web", {{"bvid", "BV1xx411c7mD"}, {"slide_count", "abc"}}, "页数必须是 4 到 20 的整数"},
      {"no topic", "/api/action/deep-research", {{"topic", ""}}, "请输入研究主题"},
      {"no topics", "/api/action/deep-dive-multi", {{"topics", " , ,"}}, "请提供至少一个主题"},
      {"agent without topic or session", "/api/action/deep-dive-agent", Json::object(), "请输入主题或提供 session_id"},
      {"agent session without message", "/api/action/deep-dive-agent", {{"session_id", "abc"}}, "请输入消息内容"},
      {"new quiz agent without source", "/api/action/quiz-agent", {{"prompt", "出题"}}, "请提供 BV号 或 知识库文件路径"},
      {"quiz agent session without message", "/api/action/quiz-agent", {{"session_id", "abc"}}, "请输入消息内容"},
      {"uid not a number", "/api/action/up-videos", {{"uid", "abc"}}, nullptr},
  };
  for (const Row& row : rows) {
    int status = 0;
    Json answer = send("POST", row.route, row.body, &status);
    EXPECT_EQ(status, 400) << row.name;
    EXPECT_EQ(answer["ok"], false) << row.name;
    // A null refusal skips just this comparison of the wording; the status 400 and the false "ok"
    // are expected of each row.
    if (row.refusal) EXPECT_EQ(answer["message"], row.refusal) << row.name;
  }

  // Slide counts are clamped to 4 to 20: 2 becomes 4 and 50 becomes 20. A number in a string is
  // accepted, and null gives the default of 10.
  const std::pair<Json, int> slides[] = {{2, 4}, {50, 20}, {"7", 7}, {nullptr, 10}};
  for (const auto& [given, used] : slides) {
    // The id is given inside a sentence with a link, and the job must pick out the bare BV id.
    Json task = run_job("/api/action/video2web", {{"bvid", "看 https://x/video/BV1xx411c7mD?p=1"}, {"slide_count", given}});
    EXPECT_EQ(task["error"], "生成失败") << given;
    std::lock_guard lock(recorded.mutex);
    EXPECT_EQ(recorded.deck->slide_count, used) << given;
    EXPECT_EQ(recorded.deck->bvid, "BV1xx411c7mD");
    EXPECT_FALSE(recorded.deck->open_browser);
  }

  // Source counts are clamped to 12 to 40, so 5 becomes 12 and 100 becomes 40. Text that is no
  // number falls back to 24 here, whereas the slide count "abc" above is refused.
  const std::pair<Json, int> sources[] = {{100, 40}, {5, 12}, {"x", 24}, {30, 30}};
  for (const auto& [given, used] : sources) {
    Json task = run_job("/api/action/deep-research", {{"topic", "量子"}, {"source_count", given}, {"mode", "other"}});
    EXPECT_EQ(task["error"], "没有来源");
    std::lock_guard lock(recorded.mutex);
    EXPECT_EQ(recorded.research->source_count, used) << given;
    // An unknown mode is replaced by "search" and not refused.
    EXPECT_EQ(recorded.research->mode, "search");
  }

  // One string is split at commas, its parts are trimmed and empty ones dropped, so "a, b,,c"
  // gives three topics. The " , ," above leaves none and is refused.
  Json multi = run_job("/api/action/deep-dive-multi", {{"topics", "a, b,,c"}});
  EXPECT_THAT(recorded.topics, ElementsAre("a", "b", "c"));
  EXPECT_EQ(multi["result"]["topics"], Json::array({"a", "b", "c"}));
  EXPECT_EQ(multi["result"]["combined_report"].get<std::string>().size(), 500u);
}

TEST_F(LearningRoutesTest, BatchLearningRecordsEachVideoAndSkipsOneThatRunsOutOfTime) {
  use_stand_ins();
  ScopedEnv scale{"MIRAWEN_TIME_SCALE", "0.0005"};
  ScopedEnv limits{"MIRAWEN_TIME_LIMIT_SCALE", "0.0005"};  // the time-out this test is about
  // A time-out of 30 is raised to 120 seconds, and one that is no number becomes 600. The message
  // names these unscaled seconds.
  const std::pair<Json, const char*> timeouts[] = {{30, "120"}, {"x", "600"}};
  for (const auto& [given, seconds] : timeouts) {
    // The slow video comes first, so the results of the other three show that the batch goes on
    // after a time-out.
    Json task = run_job("/api/action/up-learn", {{"bvids", {"BVslow", "BVok", "BVfail", "BVthrow"}},
                                                {"timeout_seconds", given}, {"mode", "3"}, {"intent", " 重点 "}});
    ASSERT_EQ(task["status"], "done") << task.dump();
    const Json& r = task["result"];
    EXPECT_EQ(r["ok"], 1);
    // A time-out, a reported failure and an exception each count as failed, and none of them ends
    // the task itself with an error.
    EXPECT_EQ(r["failed"], 3);
    EXPECT_EQ(r["total"], 4);
    std::vector<std::string> stages;
    for (const Json& d : r["details"]) stages.push_back(d["stage"]);
    EXPECT_THAT(stages, ElementsAre("超时", "完成", "分析失败", "异常"));
    EXPECT_EQ(r["details"][0]["message"], std::string("单个视频分析超过 ") + seconds + " 秒，已跳过并继续下一条");
    EXPECT_EQ(r["details"][3]["message"].get<std::string>().find("secretvalue123"), std::string::npos)
        << "errors are redacted";
    // The task's message is the last progress line, here that of the fourth video.
    EXPECT_EQ(task["message"], "[4/4] 异常: " + r["details"][3]["message"].get<std::string>());
  }
  std::lock_guard lock(recorded.mutex);
  ASSERT_EQ(recorded.analysed.size(), 8u);
  // Index 1 is the second video of the first round. Mode "3" has become "vision_only" and the
  // intent has lost its blanks.
  EXPECT_THAT(recorded.analysed[1], ElementsAre("BVok", "vision_only", "重点"));
}

TEST_F(LearningRoutesTest, AQuizTakesOnlyAKnowledgeFileInsideTheKnowledgeBase) {
  const fs::path kb = web_panel::active_knowledge_base_dir(data / "config.json");
  write_file(kb / "数学" / "矩阵.md", "# 矩阵");
  // Both outside files exist, so their refusal below comes from where they are and not from a
  // missing file.
  write_file(dir / "outside.md", "# 外部");
  write_file(kb.parent_path() / "outside.md", "# 外部");
  use_stand_ins();
  // A relative and an absolute path inside the knowledge base reach the tool as the same canonical
  // path. A path that leads outside or to no file is passed on as an empty string, and the job
  // still starts.
  const std::pair<std::string, std::string> paths[] = {
      {"数学/矩阵.md", (fs::weakly_canonical(kb) / "数学" / "矩阵.md").string()},
      {(kb / "数学" / "矩阵.md").string(), (fs::weakly_canonical(kb) / "数学" / "矩阵.md").string()},
      {"../outside.md", ""},
      {(dir / "outside.md").string(), ""},
      {"数学/缺失.md", ""},
  };
  for (const auto& [given, passed] : paths) {
    Json task = run_job("/api/action/quiz", {{"source_type", "knowledge"}, {"kb_file_path", given}, {"question_count", "3"}});
    EXPECT_EQ(task["result"]["content"], "1. 题目");
    std::lock_guard lock(recorded.mutex);
    EXPECT_EQ(recorded.quiz->kb_file_path, passed) << given;
    EXPECT_EQ(recorded.quiz->question_count, 3);
  }

  // The real generator then reports the missing file itself.
  web_panel::detail::set_learning_tools_for_tests(std::nullopt);
  configure([](Json& cfg) { cfg["api"]["unified_api_key"] = "sk-test"; });
  Json task = run_job("/api/action/quiz", {{"source_type", "knowledge"}, {"kb_file_path", "../outside.md"}});
  EXPECT_EQ(task["status"], "error");
  EXPECT_EQ(task["error"], "请指定知识库文件");
}

TEST_F(LearningRoutesTest, AgentTurnsOnAnUnknownSessionFail) {
  // The request is accepted and the unknown session shows up only as the task's error: run_job
  // checks that the POST itself answered ok.
  for (const char* route : {"/api/action/deep-dive-agent", "/api/action/quiz-agent"}) {
    Json task = run_job(route, {{"session_id", "abc123def456"}, {"message", "继续"}});
    EXPECT_EQ(task["status"], "error") << route;
    EXPECT_EQ(task["error"], "会话 abc123def456 不存在") << route;
  }
}

TEST_F(LearningRoutesTest, AgentTurnsComposeTheirInputAndReportTheSession) {
  struct Turn {
    std::string type, input;
    Json metadata;
  };
  std::mutex mutex;
  std::vector<Turn> turns;
  web_panel::LearningTools tools;
  tools.agent_turn = [&](services::LearningAgentSession& session, std::string input) -> awaitable<std::string> {
    std::lock_guard lock(mutex);
    // The metadata is copied before the lines below change it, so the checks at the end see just
    // what the route had put there.
    turns.push_back({session.session_type, input, session.metadata()});
    // These changes stand for what a real turn leaves in the session; the job builds its topic,
    // message count and source counts from them.
    session.topic = "主题";
    session.metadata()["searched_videos"] = Json::array({1, 2});
    session.metadata()["web_results"] = Json::array({1});
    session.messages().push_back({{"role", "user"}, {"content", input}});
    co_return "好的";
  };
  web_panel::detail::set_learning_tools_for_tests(tools);

  Json quiz = run_job("/api/action/quiz-agent", {{"bvid", "BV1xx411c7mD"}, {"kb_file_path", "数学/矩阵.md"}});
  ASSERT_EQ(quiz["status"], "done") << quiz.dump();
  EXPECT_EQ(quiz["result"]["reply"], "好的");
  EXPECT_EQ(quiz["result"]["msg_count"], 1);
  EXPECT_EQ(quiz["result"]["session_id"].get<std::string>().size(), 12u);
  Json dive = run_job("/api/action/deep-dive-agent", {{"topic", " 线性代数 "}});
  EXPECT_EQ(dive["result"]["sources"], (Json{{"videos", 2}, {"web", 1}, {"video_contents", 0}}));
  EXPECT_EQ(dive["result"]["topic"], "主题");

  std::lock_guard lock(mutex);
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].type, "quiz");
  // Without a prompt the route writes a default request naming the video, and puts the knowledge
  // file and the BV id on lines before it.
  EXPECT_EQ(turns[0].input, "知识库文件: 数学/矩阵.md\nBV号: BV1xx411c7mD\n请生成考题：BV1xx411c7mD");
  EXPECT_EQ(turns[0].metadata, (Json{{"target_bvid", "BV1xx411c7mD"}, {"target_kb", "数学/矩阵.md"}}));
  EXPECT_EQ(turns[1].type, "deep_dive");
  EXPECT_EQ(turns[1].input, "线性代数");
}

TEST_F(LearningRoutesTest, SessionRoutesListShowAndDeleteOnlyPlainIds) {
  services::LearningAgentSession session("a1b2c3d4e5f6", "quiz");
  session.topic = std::string(70, 't');
  // There are 85 messages, over the 80 that the route shows. Their contents are numbers and the
  // last role is null, to test how odd stored values are turned into text.
  for (int i = 0; i < 85; ++i) session.messages().push_back({{"role", i == 84 ? Json() : Json("user")}, {"content", i}});
  session.save();
  services::LearningAgentSession("ffffffffffff", "deep_dive").save();

  Json quiz = get("/api/learning-agent/sessions?type=quiz");
  ASSERT_EQ(quiz["sessions"].size(), 1u);
  // The list cuts the topic of 70 characters to 60.
  EXPECT_EQ(quiz["sessions"][0]["topic"].get<std::string>().size(), 60u);
  EXPECT_EQ(get("/api/learning-agent/sessions")["sessions"].size(), 2u);

  Json shown = get("/api/learning-agent/session/a1b2c3d4e5f6")["session"];
  EXPECT_EQ(shown["msg_count"], 85);
  ASSERT_EQ(shown["messages"].size(), 80u);
  // The last 80 messages are kept, so the first one shown is number 85 - 80 = 5, with its content
  // as a string.
  EXPECT_EQ(shown["messages"][0], (Json{{"role", "user"}, {"content", "5"}}));
  // A null role is shown as "assistant".
  EXPECT_EQ(shown["messages"][79], (Json{{"role", "assistant"}, {"content", "84"}}));

  // This file exists, so the 404 for "x.y" must come from the check of the id and not from a
  // failed look-up.
  write_file(services::SESSION_DIR() / "x.y.json", "{}");
  for (const char* bad : {"nope", "..%2Flearning_sessions%2Fa1b2c3d4e5f6", "a1b2c3d4e5f6.json", "x.y"}) {
    int status = 0;
    Json answer = get(std::string("/api/learning-agent/session/") + bad, &status);
    EXPECT_EQ(status, 404) << bad;
    // A value with a "/" in it matches no route at all: the panel's general 404 answers it.
    EXPECT_THAT(answer.value("message", ""), ::testing::AnyOf("会话不存在", "找不到请求的页面或接口")) << bad;
    send("DELETE", std::string("/api/learning-agent/session/") + bad, Json::object(), &status);
    EXPECT_EQ(status, 404) << bad;
  }
  // This delete comes after the bad ids, so its success also shows that none of them removed the
  // session.
  EXPECT_EQ(send("DELETE", "/api/learning-agent/session/a1b2c3d4e5f6")["deleted"], "a1b2c3d4e5f6");
  EXPECT_FALSE(fs::exists(services::SESSION_DIR() / "a1b2c3d4e5f6.json"));
  // The answer needs a name: looping over a member of a temporary would leave the loop with a
  // dangling reference before C++23.
  const Json left = get("/api/learning-agent/sessions");
  for (const Json& s : left["sessions"]) EXPECT_NE(s["session_id"], "a1b2c3d4e5f6");
}

TEST_F(LearningRoutesTest, UploaderLookUpsAgainstTheSite) {
  FakeSite site;
  FakeUploaderSite uploader(site);
  ScopedEnv hosts{"MIRAWEN_HOST_MAP", site.host_map()};
  ScopedEnv scale{"MIRAWEN_TIME_SCALE", "0.01"};
  site.set_direct_signature(true);

  // A query of digits is taken as a uid and answered directly, with the number as the name. The
  // two checks below show that the site was not asked.
  Json by_uid = send("POST", "/api/action/up-search", {{"query", " 12345 "}});
  EXPECT_EQ(by_uid["ups"], Json::parse(R"([{"uid": 12345, "name": "12345", "sign": "", "fans": 0, "is_uid": true}])"));
  EXPECT_FALSE(uploader.searched());
  EXPECT_TRUE(site.requests().empty());

  // The list mixes both spellings of the fields, mid/uname/usign and uid/name/sign. The entry with
  // id 0 is dropped, and of the two with id 7 the first wins.
  uploader.set_users(Json::parse(R"([{"mid": 7, "uname": "甲", "usign": "签名", "fans": 10},
                                     {"mid": 0, "uname": "无号"}, {"mid": 7, "uname": "甲again"},
                                     {"uid": 8, "name": "乙", "sign": "s", "fans": 2}])"));
  Json by_name = send("POST", "/api/action/up-search", {{"query", "甲"}});
  EXPECT_TRUE(uploader.searched());
  EXPECT_EQ(by_name["ups"], Json::parse(R"([{"uid": 7, "name": "甲", "sign": "签名", "fans": 10},
                                            {"uid": 8, "name": "乙", "sign": "s", "fans": 2}])"));
  int status = 0;
  EXPECT_EQ(send("POST", "/api/action/up-search", {{"query", ""}}, &status)["message"], "请输入UP主名字或UID");
  EXPECT_EQ(status, 400);

  // The site has 60 uploads and the request asks for 100, so the 50 returned are the route's own
  // limit.
  uploader.uploads = 60;
  Json videos = send("POST", "/api/action/up-videos", {{"uid", "42"}, {"limit", 100}});
  ASSERT_EQ(videos["ok"], true) << videos.dump();
  EXPECT_EQ(videos["up"]["name"], FakeUploaderSite::kName);
  ASSERT_EQ(videos["videos"].size(), 50u);
  EXPECT_EQ(videos["videos"][0]["bvid"], FakeUploaderSite::bvid(0));
  // A uid of 0 counts as missing.
  EXPECT_EQ(send("POST", "/api/action/up-videos", {{"uid", 0}}, &status)["message"], "缺少 uid");
  EXPECT_EQ(status, 400);

  // The site failing is no mistake of the request: 502, in words.
  site.script("/x/web-interface/wbi/search/type", FakeSite::cut_off(), 100);
  const std::string message = send("POST", "/api/action/up-search", {{"query", "甲"}}, &status)["message"];
  EXPECT_EQ(status, 502);
  EXPECT_NE(message.find("连接被中途断开"), std::string::npos) << message;
  EXPECT_EQ(message.find("curl"), std::string::npos) << message;
}

TEST_F(LearningRoutesTest, WordAndPdfDownloadsHoldThePageText) {
  const std::string html = "<h1>线性代数</h1><script>secret()</script><p>矩阵&amp;向量</p>";
  const std::pair<const char*, const char*> kinds[] = {{"/api/action/export-docx", ".docx"}, {"/api/action/export-pdf", ".pdf"}};
  for (const auto& [route, suffix] : kinds) {
    httplib::Client client("127.0.0.1", panel->port());
    client.set_read_timeout(60);  // a first PDF loads its fonts: seconds in the sanitizer build
    // The quotes and the line break try to end the file name and start a header of their own. The
    // reply must stay one well-formed set of headers.
    Json body = {{"html", html}, {"title", "学习\"页\"\r\nX-Injected: 1"}};
    auto r = client.Post(route, {{"Cookie", cookie}}, body.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_FALSE(r->has_header("X-Injected"));
    const std::string disposition = r->get_header_value("Content-Disposition");
    EXPECT_THAT(disposition, HasSubstr("attachment; filename=\""));
    EXPECT_THAT(disposition, HasSubstr(suffix));
    // The download names the file written into DocumentExports (the client decodes the header's
    // percent escapes).
    const std::string name = disposition.substr(disposition.find("filename*=UTF-8''") + 17);
    // 17 is the length of the marker "filename*=UTF-8''". The name is all that follows it, so this
    // parameter has to stay the last in the header.
    EXPECT_TRUE(fs::is_regular_file(data / "DocumentExports" / name)) << disposition;

    TempDir out;
    write_file(out / (std::string("page") + suffix), r->body);
    const std::string file = (out / (std::string("page") + suffix)).string();
    // A Word document is a zip archive with its text in word/document.xml; "-p" and the "-" of
    // pdftotext send the text to standard output.
    const auto text = std::string(suffix) == ".docx" ? utils::run_process({"unzip", "-p", file, "word/document.xml"})
                                                     : utils::run_process({"pdftotext", file, "-"});
    ASSERT_TRUE(text.ok()) << text.err;
    EXPECT_THAT(text.out, HasSubstr("线性代数")) << route;
    // The raw XML keeps the ampersand escaped, while pdftotext prints the plain character.
    EXPECT_THAT(text.out, ::testing::AnyOf(HasSubstr("矩阵&amp;向量"), HasSubstr("矩阵&向量"))) << route;
    EXPECT_EQ(text.out.find("secret()"), std::string::npos) << route;
  }
}

// The text of each document, in order. A process per document costs a tenth of a second here, so
// Word documents are read in process and the PDFs (one page each) joined into one for pdftotext.
std::vector<std::string> document_texts(const std::vector<std::string>& documents, bool pdf) {
  // A Word document that can't be read adds an empty string, which keeps the later ones in place.
  // A failed PDF tool returns an empty list, which the caller's size check catches.
  std::vector<std::string> texts;
  if (!pdf) {
    for (const std::string& bytes : documents) {
      std::string xml;
      zip_error_t error;
      zip_error_init(&error);
      // The 0 tells libzip not to free the buffer. It reads straight from the bytes, which must
      // stay alive until the archive is closed.
      zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
      zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
      // A successful open takes over the source, and zip_close then frees it. After a failed open
      // it still belongs to this code.
      if (!archive && source) zip_source_free(source);
      if (zip_file_t* part = archive ? zip_fopen(archive, "word/document.xml", 0) : nullptr) {
        char buffer[4096];
        // zip_fread returns 0 at the end and -1 on an error; both end the loop.
        for (zip_int64_t n; (n = zip_fread(part, buffer, sizeof buffer)) > 0;) xml.append(buffer, static_cast<std::size_t>(n));
        zip_fclose(part);
      }
      if (archive) zip_close(archive);
      zip_error_fini(&error);
      texts.push_back(xml);
    }
    return texts;
  }
  TempDir out;
  std::vector<std::string> unite = {"pdfunite"};
  for (std::size_t i = 0; i < documents.size(); ++i) {
    // The files are passed in the order of the documents, and pdfunite keeps that order. Its last
    // argument is the output file.
    unite.push_back((out / (std::to_string(i) + ".pdf")).string());
    write_file(unite.back(), documents[i]);
  }
  unite.push_back((out / "all.pdf").string());
  const auto united = utils::run_process(unite);
  if (!united.ok()) return texts;
  const auto text = utils::run_process({"pdftotext", unite.back(), "-"});
  if (!text.ok()) return texts;
  // pdftotext ends each page with a form feed, so the split leaves an empty piece after the last
  // page. With one page per PDF, piece i is then the text of document i.
  texts = utils::split(text.out, "\f");
  if (!texts.empty() && texts.back().empty()) texts.pop_back();
  return texts;
}

// The route runs on the panel's request threads and every request here has the default title, so
// all the exports write one file name at once: each must succeed and send its own document.
TEST_F(LearningRoutesTest, ExportsOfOneTitleAtOnceEachSendTheirOwnDocument) {
  constexpr int kThreads = 2;
  constexpr int kRounds = 30;
  // Thread 1 in round 5 gives "mark1105". The marks have equal length and differ while there are
  // under 100 rounds, so none is found inside another document's text.
  auto mark = [](int t, int i) { return "mark" + std::to_string(1000 + t * 100 + i); };
  const std::pair<const char*, bool> kinds[] = {{"/api/action/export-docx", false}, {"/api/action/export-pdf", true}};
  for (const auto& [route, pdf] : kinds) {
    // The reply to each request, thread after thread: the document, or what went wrong.
    std::vector<std::string> replies(kThreads * kRounds);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is copied because the loop goes on changing it, and the route gets a
      // capture of its own because it is a structured binding.
      threads.emplace_back([&, t, route = route] {
        httplib::Client client("127.0.0.1", panel->port());
        client.set_read_timeout(60);
        for (int i = 0; i < kRounds; ++i) {
          const Json body = {{"html", "<p>" + mark(t, i) + "</p>"}};
          auto r = client.Post(route, {{"Cookie", cookie}}, body.dump(), "application/json");
          // Each thread writes its own slots, such as 1 * 30 + 5 = 35, in a vector that already
          // has its full size, so no lock is needed.
          replies[t * kRounds + i] = !r                 ? "no reply"
                                     : r->status != 200 ? "status " + std::to_string(r->status) + ": " + r->body
                                                        : r->body;
        }
      });
    }
    // The replies may be read only after the join.
    for (auto& thread : threads) thread.join();

    // Error texts must be caught here, before they are parsed as documents. A real one can't be
    // mistaken for them: a docx begins with "PK" and a PDF with "%PDF".
    for (const std::string& reply : replies) ASSERT_FALSE(reply.starts_with("status ") || reply == "no reply") << route << ": " << reply;
    const std::vector<std::string> texts = document_texts(replies, pdf);
    // The loops below index by slot, so a short list has to stop the test first.
    ASSERT_EQ(texts.size(), replies.size()) << route;
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kRounds; ++i) EXPECT_THAT(texts[t * kRounds + i], HasSubstr(mark(t, i))) << route;
    }
  }
  // No partial file is left behind.
  for (const auto& entry : fs::directory_iterator(data / "DocumentExports"))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".part")) << entry.path();
}

}  // namespace
}  // namespace mirawen::test
