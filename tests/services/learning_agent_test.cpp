// The learning agent: sessions on disk, turns driven by the fake model's tool calls, each tool's
// result and the material it keeps, the saved reports and quizzes, and the knowledge-file
// confinement.

#include "services/learning_agent.hpp"

#include "core/config.hpp"
#include "core/globals.hpp"
#include "core/user_data.hpp"
#include "services/quiz_generator.hpp"
#include "utils/regex.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_model.hpp"
#include "support/fake_search.hpp"
#include "support/fake_site.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace mirawen::services {
namespace {

using test::FakeModel;
using test::FakeSite;
using test::run_coroutine;

// Closes the first user message of a session, after 用户请求： and the input. Later inputs are sent
// without it.
const std::string kInstruction = "\n\n请按步骤执行，完成后再调用 finalize 工具结束。";

// Builds one search hit in the shape the fake site returns. The author is derived from the id, so
// a source line in a report can be traced back to its video.
Json search_item(const std::string& bvid, const std::string& title, const std::string& desc = "简介") {
  return {{"bvid", bvid}, {"title", title}, {"author", "UP-" + bvid}, {"play", 1234}, {"duration", "12:34"},
          {"description", desc}};
}

// The fake site's video search: each keyword answers its own results; "坏" answers code -412.
void add_search_route(FakeSite& site, std::map<std::string, Json> results) {
  // The results are captured by value because the handler runs long after this function has
  // returned.
  site.route("GET", "/x/web-interface/search/type", [results](const httplib::Request& req, httplib::Response& res) {
    const std::string keyword = req.get_param_value("keyword");
    // The refusal is only a code in the JSON body; no HTTP error status is set.
    if (keyword == "坏") return res.set_content(FakeSite::envelope(-412, "请求被拦截", nullptr), "application/json");
    // An unknown keyword is a successful search with an empty list, unlike the refused one above.
    auto it = results.find(keyword);
    Json data = {{"result", it == results.end() ? Json::array() : it->second}};
    res.set_content(FakeSite::envelope(0, "0", data), "application/json");
  });
}

// The tool results the model was sent in the last request, in order.
std::vector<Json> tool_results(const FakeModel& model) {
  // Reads the last request only, which is enough because the conversation is sent whole: it holds
  // the results of earlier rounds as well. At least one request must have been made.
  std::vector<Json> out;
  for (const auto& m : model.model_requests().back().messages()) {
    if (m["role"] != "tool") continue;
    const std::string text = m["content"];
    // Parsing without exceptions lets error messages, which are plain text, come back as JSON
    // strings beside the structured results.
    Json parsed = Json::parse(text, nullptr, false);
    out.push_back(parsed.is_discarded() ? Json(text) : parsed);
  }
  return out;
}

// Gives each test empty session, knowledge base and export folders and a configuration that points
// at the fake model. The members are built before SetUp runs, so the model's address is already
// known when the configuration is written.
class LearningAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::reset_cooldown_for_tests();
    fs::remove_all(SESSION_DIR());
    fs::remove_all(kb);
    fs::remove_all(core::HTML_EXPORTS_DIR());
    configure("sk-test");
  }
  // Called again by tests that need another key; an empty key stands for an unconfigured API. It
  // returns void because ASSERT_TRUE can only be used in such a function.
  void configure(const std::string& key) {
    Json cfg = core::load_config();
    cfg["api"]["unified_api_key"] = key;
    cfg["api"]["unified_base_url"] = model.api_base();
    cfg["api"]["model_brain"] = "brain-model";
    ASSERT_TRUE(core::save_config(cfg));
  }
  // Runs one full turn, including the tool rounds the fake model asks for, and returns the text
  // shown to the user.
  static std::string turn(LearningAgentSession& s, const std::string& input) {
    return run_coroutine(run_learning_agent(s, input, 8, false));
  }
  // Reads the session back from disk, so checks made with it cover what was saved and not just the
  // object in memory.
  static Json file_of(const std::string& id) {
    return Json::parse(test::read_file(SESSION_DIR() / (id + ".json")));
  }

  const fs::path kb = core::FROZEN_KNOWLEDGE_BASE_DIR();
  // Constructed with the fixture and restored with it, so the settings cover SetUp and the whole
  // test body.
  test::ScopedEnv scale{"MIRAWEN_TIME_SCALE", "0.001"};
  test::ScopedEnv key{"BILI_AI_API_KEY", std::nullopt}, base{"BILI_AI_BASE_URL", std::nullopt};
  test::ScopedEnv brain{"BILI_AI_MODEL_BRAIN", std::nullopt}, proxy{"HTTPS_PROXY", std::nullopt};
  FakeModel model;
};

TEST_F(LearningAgentTest, SessionFileRoundTripsInMemberOrder) {
  // An empty id asks for a new one: twelve lowercase hex digits, different for each session.
  LearningAgentSession s("", "quiz");
  EXPECT_TRUE(utils::Regex("^[0-9a-f]{12}$").contains(s.session_id)) << s.session_id;
  EXPECT_NE(LearningAgentSession().session_id, s.session_id);
  s.topic = "线性代数";
  s.messages().push_back({{"role", "user"}, {"content", "你好"}});
  s.metadata()["target_bvid"] = "BV1xx411c7mD";
  s.save();

  const Json stored = file_of(s.session_id);
  std::vector<std::string> keys;
  for (const auto& [k, v] : stored.items()) keys.push_back(k);
  // The expected order is not alphabetical, so this fails if the JSON type or the writer sorts the
  // members.
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "session_type", "topic", "messages", "created_at",
                                            "updated_at", "metadata", "results"}));
  // The fraction is optional in the pattern: a time may be written with six digits of it or
  // without any.
  EXPECT_TRUE(utils::Regex(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?$)").contains(stored["created_at"].get<std::string>()));
  EXPECT_NE(test::read_file(SESSION_DIR() / (s.session_id + ".json")).find("\n  \"topic\": \"线性代数\""),
            std::string::npos);

  auto loaded = LearningAgentSession::load(s.session_id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->to_dict(), stored);

  // Missing members take their defaults; a missing id is drawn afresh.
  LearningAgentSession bare = LearningAgentSession::from_dict(Json::object());
  EXPECT_EQ(bare.session_type, "deep_dive");
  EXPECT_EQ(bare.session_id.size(), 12u);
  // A missing creation time stays empty and is not filled with the current time.
  EXPECT_EQ(bare.created_at, "");
  EXPECT_TRUE(bare.messages().empty() && bare.metadata().empty() && bare.results().empty());
}

TEST_F(LearningAgentTest, LoadTakesOnlyIdsThatNameAFileInTheFolder) {
  fs::create_directories(SESSION_DIR());
  // The file has to exist, otherwise "../config" would be refused merely for being absent and the
  // check would prove nothing. The file below "sub" serves the same end for "sub/x".
  ASSERT_TRUE(fs::exists(core::CONFIG_FILE()));  // Data/config.json, one folder up
  test::write_file(SESSION_DIR() / "sub" / "x.json", R"({"session_id": "x"})");
  for (const char* id : {"../config", "sub/x", "sub\\x", ".", "..", "", "missing"})
    EXPECT_FALSE(LearningAgentSession::load(id)) << id;
  test::write_file(SESSION_DIR() / "broken.json", "{");
  // A damaged file throws, so a caller can tell it from an id that names no session.
  EXPECT_ANY_THROW(LearningAgentSession::load("broken"));
}

TEST_F(LearningAgentTest, ListSessionsNewestFirstWithTheTypeFilter) {
  fs::create_directories(SESSION_DIR());
  const auto now = fs::file_time_type::clock::now();
  // Sets the file time by hand, in minutes before now, because files written in quick succession
  // could otherwise share one time and leave the order open.
  auto put = [&](const std::string& name, const std::string& text, int age) {
    test::write_file(SESSION_DIR() / name, text);
    fs::last_write_time(SESSION_DIR() / name, now - std::chrono::minutes(age));
  };
  put("q1.json", R"({"session_id": "q1", "session_type": "quiz", "topic": ")" + std::string(70, 'T') +
                     R"(", "messages": [1, 2, 3], "updated_at": "2025-03-01T10:00:00.000001"})", 3);
  put("d1.json", R"({"session_id": "d1", "session_type": "deep_dive", "topic": "t"})", 1);
  put("untyped.json", R"({"topic": "无类型"})", 2);
  // The newest entry can't be parsed and the next has the wrong extension, so both must be missing
  // from the list and leave three.
  put("bad.json", "{not json", 0);
  put("note.txt", "{}", 0);

  auto all = LearningAgentSession::list_sessions();
  ASSERT_EQ(all.size(), 3u);
  // The order is that of the file times: d1 is one minute old, untyped two and q1 three. d1 has no
  // updated_at at all and still comes first.
  EXPECT_EQ(all[0].session_id, "d1");
  EXPECT_EQ(all[1].session_id, "untyped");
  EXPECT_EQ(all[1].session_type, "?");
  // The stored topic has 70 characters and the list shows 60.
  EXPECT_EQ(all[2].topic, std::string(60, 'T'));
  EXPECT_EQ(all[2].msg_count, 3u);
  EXPECT_EQ(all[2].updated_at, "2025-03-01T10:00:00.000001");

  auto quizzes = LearningAgentSession::list_sessions("quiz");
  ASSERT_EQ(quizzes.size(), 1u);
  EXPECT_EQ(quizzes[0].session_id, "q1");
  // "?" is only what the list displays for a missing type; as a filter it matches nothing.
  EXPECT_TRUE(LearningAgentSession::list_sessions("?").empty());
  // A folder that does not exist gives an empty list and no exception.
  fs::remove_all(SESSION_DIR());
  EXPECT_TRUE(LearningAgentSession::list_sessions().empty());
}

TEST_F(LearningAgentTest, FirstTurnLaterBlankTurnAndTheMissingKey) {
  model.reply_text("先说说你想了解什么");
  LearningAgentSession s;
  // A blank first input still starts the conversation: the opening message is sent with nothing
  // between its prefix and the instruction.
  EXPECT_EQ(turn(s, ""), "先说说你想了解什么");
  auto request = model.model_requests().back();
  EXPECT_EQ(request.messages()[0]["content"], SYSTEM_PROMPT_DEEP_DIVE);
  EXPECT_EQ(request.last_user_text(), "用户请求：" + kInstruction);
  EXPECT_EQ(request.tools(), TOOLS_DEEP_DIVE());
  EXPECT_DOUBLE_EQ(request.temperature(), 0.5);
  EXPECT_EQ(request.max_tokens(), 4096);
  EXPECT_EQ(s.topic, "");
  Json stored = file_of(s.session_id);
  // System prompt, opening user message and reply.
  ASSERT_EQ(stored["messages"].size(), 3u);
  EXPECT_EQ(stored["messages"][2], (Json{{"role", "assistant"}, {"content", "先说说你想了解什么"}}));

  // A blank input on the loaded session adds no user message and exactly one reply.
  model.reply_text("继续");
  auto loaded = LearningAgentSession::load(s.session_id);
  ASSERT_TRUE(loaded);
  // The stored session had three messages and the model is sent just those; the reply then makes
  // four. An added blank user message would show in both counts.
  EXPECT_EQ(turn(*loaded, "  \n"), "继续");
  stored = file_of(s.session_id);
  ASSERT_EQ(stored["messages"].size(), 4u);
  EXPECT_EQ(stored["messages"][3]["content"], "继续");
  EXPECT_EQ(model.model_requests().back().messages().size(), 3u);

  // A typed input is trimmed; a quiz session takes the quiz prompt and tools.
  LearningAgentSession q("", "quiz");
  turn(q, "给 BV1xx411c7mD 出题");
  EXPECT_EQ(model.model_requests().back().tools(), TOOLS_QUIZ());
  EXPECT_EQ(model.model_requests().back().messages()[0]["content"], SYSTEM_PROMPT_QUIZ);
  // The first input becomes the topic, while the blank one above left it empty.
  EXPECT_EQ(q.topic, "给 BV1xx411c7mD 出题");
  turn(q, "  再难一点 ");
  // Later inputs come without the prefix and the closing instruction, which belong to the opening
  // message alone.
  EXPECT_EQ(model.model_requests().back().last_user_text(), "再难一点");

  // Without a key the turn is refused and nothing is written, not even a first file.
  configure("");
  LearningAgentSession fresh;
  EXPECT_EQ(turn(fresh, "主题"), "API 未配置，请在用户数据目录的 config.json 中设置 unified_api_key");
  EXPECT_FALSE(fs::exists(SESSION_DIR() / (fresh.session_id + ".json")));
  // The key is checked before the conversation is started, so a refused turn leaves the session as
  // it was in memory too.
  EXPECT_TRUE(fresh.messages().empty());
  // Taken from the file before the refused turn, to show that an existing session does not grow
  // either.
  const std::size_t before = file_of(q.session_id)["messages"].size();
  EXPECT_EQ(turn(q, "再来"), "API 未配置，请在用户数据目录的 config.json 中设置 unified_api_key");
  EXPECT_EQ(file_of(q.session_id)["messages"].size(), before);
}

// One turn with two rounds of five tool calls, a finalizing call and a closing text. The checks
// then follow the material along its path: requests to the site, results sent to the model,
// session metadata, and the sources in the saved report.
TEST_F(LearningAgentTest, DeepDiveToolsKeepTheirMaterialAndTheReportLists) {
  FakeSite site;
  site.set_direct_signature(true);
  test::FakeSearch search;
  // Both fakes go into one variable, joined by a comma, because a second value would replace the
  // first.
  const std::string map = site.host_map() + "," + search.host_map();
  test::ScopedEnv hosts{"MIRAWEN_HOST_MAP", map};
  search.set_bing(test::BingForm::kAlgo, 1);
  // The second keyword repeats a video under another title and adds a hit without an id, so that
  // merging can be told apart from plain appending.
  add_search_route(site, {{"向量", Json::array({search_item("BV1aaaaaaaaa", "<em class=\"keyword\">向量</em>数据库"),
                                               search_item("BV1bbbbbbbbb", "索引", std::string(250, 'd')),
                                               search_item("BV1ccccccccc", "第三个")})},
                          {"检索", Json::array({search_item("BV1bbbbbbbbb", "索引（重复）"), search_item("", "无号")})}});
  FakeSite::Video v;
  v.bvid = "BV1aaaaaaaaa";
  v.aid = 1;
  v.cid = 2;
  v.title = "向量数据库";
  v.tracks = R"([{"lan": "ai-zh", "subtitle_url": "//i0.hdslb.com/bfs/subtitle/ai.json"}])";
  // Five characters and 8995 more make 9000, which is 1000 above the cut checked below.
  const std::string subtitles = "向量数据库" + std::string(8995, 's');  // 9000 characters
  v.subtitle_files = {
      {"ai.json", Json{{"body", Json::array({{{"from", 0}, {"to", 1}, {"content", subtitles}}})}}.dump()}};
  site.add_video(v);
  test::write_file(core::COOKIE_FILE(), R"({"SESSDATA": "sess", "buvid3": "b3"})");

  // The arguments are loose on purpose: a count given as text, an unknown sort order, a keyword
  // the site refuses and a fractional count. None of them may end the turn.
  model.reply_tool_calls({{"search_bilibili", {{"query", "向量"}, {"count", "2"}, {"sort_by", "newest"}}},
                          {"search_bilibili", {{"query", "检索"}, {"sort_by", "unknown"}}},
                          {"search_bilibili", {{"query", "坏"}}},
                          {"web_search", {{"query", "向量 数据库"}}},
                          {"web_search", {{"query", "向量 数据库"}, {"count", 1.7}}}});
  // Mixes good and failing calls: a video the site does not know, a count that is no number and a
  // tool that does not exist. Each still needs its own result in the next request.
  model.reply_tool_calls({{"get_video_content", {{"bvid", "BV1aaaaaaaaa"}}},
                          {"get_video_content", {{"bvid", "BV1zzzzzzzzz"}}},
                          {"search_bilibili", {{"query", "向量"}, {"count", "很多"}}},
                          {"list_kb_files", Json::object()},
                          {"no_such_tool", Json::object()}});
  // No topic is given, so the report has to take it from the session.
  model.reply_tool_calls({{"finalize_deep_dive", {{"report", "## 概念概述\n向量数据库存储向量。"}}}});
  model.reply_text("报告已生成");

  LearningAgentSession s;
  const std::string reply = turn(s, "向量数据库");
  ASSERT_EQ(s.results().size(), 1u);
  const std::string path = s.results()[0]["saved_path"];
  // The path is appended to the model's own text, so the user learns it even though the model
  // never mentions it.
  EXPECT_EQ(reply, "报告已生成\n\n✅ 已保存至: " + path);

  // The site search: order by the sort table, cookies sent, highlight tags removed, cuts.
  const auto searches = site.requests_to("/x/web-interface/search/type");
  // Four site searches were asked for, but the one with an unreadable count fails before any
  // request is sent.
  ASSERT_EQ(searches.size(), 3u);
  EXPECT_EQ(searches[0].param("order"), "pubdate");
  EXPECT_EQ(searches[0].param("search_type"), "video");
  EXPECT_EQ(searches[0].param("page"), "1");
  EXPECT_EQ(searches[0].cookies.at("SESSDATA"), "sess");
  // An unknown sort order falls back to the site's overall ranking.
  EXPECT_EQ(searches[1].param("order"), "totalrank");

  auto first_round = tool_results(model);
  // Five results from each of the two rounds and one from the finalizing call. The indexes below
  // follow the order of the calls.
  ASSERT_EQ(first_round.size(), 11u);
  // The text "2" was understood as a number, so the third hit is cut off.
  EXPECT_EQ(first_round[0]["count"], 2);
  EXPECT_EQ(first_round[0]["results"][0],
            (Json{{"bvid", "BV1aaaaaaaaa"}, {"title", "向量数据库"}, {"author", "UP-BV1aaaaaaaaa"}, {"play", 1234},
                  {"duration", "12:34"}, {"description", "简介"}}));
  // The 250-character description is cut to 200.
  EXPECT_EQ(first_round[0]["results"][1]["description"], std::string(200, 'd'));
  // The hit without an id is still shown to the model; it is dropped only from the session's
  // metadata.
  EXPECT_EQ(first_round[1]["count"], 2);
  // A search the site refuses looks to the model like one that found nothing.
  EXPECT_EQ(first_round[2], (Json{{"count", 0}, {"results", Json::array()}}));
  // The entity in the snippet is passed on undecoded.
  EXPECT_EQ(first_round[3]["results"][0], (Json{{"title", "Bing 结果 1"}, {"snippet", "Bing 摘要 1 &amp; 更多"},
                                                {"url", "https://example.org/bing/1"}}));

  // Subtitles of 9000 characters reach the model cut to 8000 and marked.
  EXPECT_TRUE(first_round[5] == (Json{{"bvid", "BV1aaaaaaaaa"},
                                      {"content", "向量数据库" + std::string(7995, 's') + "\n... (已截断)"},
                                      {"length", 9000},
                                      {"status", "ok"},
                                      {"truncated", true}}))
      << utils::cp_cut(first_round[5].dump(), 300);
  // A video without subtitles is a normal result with its own status, not an error.
  EXPECT_EQ(first_round[6], (Json{{"bvid", "BV1zzzzzzzzz"}, {"content", ""}, {"length", 0}, {"status", "no_subtitles"}}));
  EXPECT_TRUE(first_round[7].get<std::string>().starts_with("工具执行错误: ")) << first_round[7];
  EXPECT_EQ(first_round[8], (Json{{"count", 0}, {"files", Json::array()}}));
  // An unknown tool answers with a JSON error, while the failed argument above came back as plain
  // text.
  EXPECT_EQ(first_round[9], (Json{{"error", "未知工具: no_such_tool"}}));

  // Metadata: videos without repeats (first entry kept, no id dropped), web pages as they came.
  Json stored = file_of(s.session_id);
  Json& meta = stored["metadata"];
  std::vector<std::string> ids;
  for (const auto& hit : meta["searched_videos"]) ids.push_back(hit["bvid"]);
  // Only two videos remain: the repeated id and the empty one from the second search are gone.
  EXPECT_EQ(ids, (std::vector<std::string>{"BV1aaaaaaaaa", "BV1bbbbbbbbb"}));
  EXPECT_EQ(meta["searched_videos"][1]["title"], "索引");
  EXPECT_EQ(meta["web_results"].size(), 2u);
  // Both web searches returned the same page and both entries stay, since web results are not
  // merged.
  EXPECT_EQ(meta["web_results"][0], meta["web_results"][1]);
  // The lookup without subtitles is kept as well, beside the successful one.
  ASSERT_EQ(meta["video_contents"].size(), 2u);
  EXPECT_EQ(meta["video_contents"][0]["truncated"], true);
  // Listing the knowledge base stores nothing; this member appears once a file has been read.
  EXPECT_FALSE(meta.contains("kb_contents"));

  // The report: the session's topic stands in for a missing one; sources after the report.
  EXPECT_EQ(s.results()[0]["topic"], "向量数据库");
  EXPECT_EQ(s.results()[0]["status"], "saved");
  EXPECT_EQ(fs::path(path).parent_path(), core::HTML_EXPORTS_DIR() / "deep_dives");
  EXPECT_TRUE(utils::Regex(R"(^deepdive_agent_向量数据库_\d{8}_\d{6}\.md$)").contains(fs::path(path).filename().string()));
  const std::string report = test::read_file(path);
  const std::vector<std::string> lines = utils::split(report, "\n");
  // Nine lines run from the title to the report heading, and the rest hold the report text, four
  // source lines and the footer. Splitting at the final line break adds an empty last element.
  ASSERT_EQ(lines.size(), 23u) << report;  // the last after the final line break
  EXPECT_EQ(lines[0], "# 📚 深入学习报告 (Agent): 向量数据库");
  EXPECT_TRUE(utils::Regex(R"(^\*\*生成时间\*\*: \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$)").contains(lines[2])) << lines[2];
  EXPECT_EQ(lines[4], "**会话ID**: " + s.session_id);
  // The sources repeat the metadata: merged videos first, then the web pages with their
  // repetition.
  const std::string tail =
      "\n\n---\n\n## 概念概述\n向量数据库存储向量。\n\n---\n\n## 📖 参考来源\n"
      "- BV: BV1aaaaaaaaa — 向量数据库 (UP: UP-BV1aaaaaaaaa)\n- BV: BV1bbbbbbbbb — 索引 (UP: UP-BV1bbbbbbbbb)\n"
      "- [Bing 结果 1](https://example.org/bing/1)\n- [Bing 结果 1](https://example.org/bing/1)\n\n\n---\n"
      "*本报告由 AI Agent 自动生成，仅供参考学习*\n";
  EXPECT_TRUE(report.ends_with(tail)) << report;
  // The report is saved twice, and the copy in the knowledge base has the same name and text.
  EXPECT_EQ(test::read_file(kb / "深入学习" / fs::path(path).filename()), report);
}

TEST_F(LearningAgentTest, TwoFinalizeCallsWriteTwoFilesAndTheReplyNamesTheSecond) {
  // Two calls in one model reply share a title, so their file names would collide. The first
  // leaves out the difficulty and the second the question count, to show the defaults "medium" and
  // 0.
  model.reply_tool_calls({{"finalize_quiz", {{"source_title", "线代: 第1章?"}, {"quiz_content", "Q1"}, {"question_count", 3}}},
                          {"finalize_quiz", {{"source_title", "线代: 第1章?"}, {"quiz_content", "Q2"}, {"difficulty", "hard"}}}});
  // A question count that is no integer makes this call fail, so Q3 must not be added to the
  // results.
  model.reply_tool_calls({{"finalize_quiz", {{"source_title", "x"}, {"quiz_content", "Q3"}, {"question_count", "三"}}}});
  model.reply_text("两份考题已保存");
  LearningAgentSession s("", "quiz");
  const std::string reply = turn(s, "出题");

  ASSERT_EQ(s.results().size(), 2u);
  const std::string first = s.results()[0]["saved_path"], second = s.results()[1]["saved_path"];
  EXPECT_NE(first, second);  // saved in the same second under one title, neither is lost
  EXPECT_EQ(reply, "两份考题已保存\n\n✅ 已保存至: " + second);
  // The footer quotes the title as given; only the file name has its colon and question mark
  // replaced, as the pattern below shows.
  EXPECT_EQ(test::read_file(first), "Q1\n\n---\n*本考题由 AI Agent 自动生成，来源: 线代: 第1章?*");
  EXPECT_EQ(test::read_file(second), "Q2\n\n---\n*本考题由 AI Agent 自动生成，来源: 线代: 第1章?*");
  EXPECT_TRUE(utils::Regex(R"(^quiz_agent_线代_ 第1章__\d{8}_\d{6}\.md$)").contains(fs::path(first).filename().string()))
      << first;
  EXPECT_EQ(s.results()[0], (Json{{"status", "saved"}, {"source_title", "线代: 第1章?"}, {"question_count", 3},
                                  {"difficulty", "medium"}, {"saved_path", first}}));
  EXPECT_EQ(s.results()[1]["question_count"], 0);
  EXPECT_EQ(s.results()[1]["difficulty"], "hard");
  EXPECT_TRUE(tool_results(model).back().get<std::string>().starts_with("工具执行错误: question_count 不是整数"));
  // Quizzes are not copied into the knowledge base, unlike reports.
  EXPECT_FALSE(fs::exists(kb / "深入学习"));
  EXPECT_EQ(file_of(s.session_id)["results"].size(), 2u);
}

// The panel runs sessions on worker threads: quizzes of one title saved at the same moment each
// take a name of their own, so none replaces another.
TEST_F(LearningAgentTest, QuizzesSavedAtOnceInOneSecondKeepEveryFile) {
  constexpr int kThreads = 2;
  constexpr int kSaves = 30;
  const auto second = std::chrono::system_clock::now();
  // With the clock held still, all 60 saves see the same second, so the time in the name cannot
  // keep them apart.
  utils::detail::set_now_for_tests([second] { return second; });
  // Sized before the threads start. Each thread appends only to its own inner vector, so no lock
  // is needed.
  std::vector<std::vector<std::string>> paths(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run.
    threads.emplace_back([&paths, t] {
      for (int i = 0; i < kSaves; ++i) {
        // An exception leaving a thread function would end the whole process, so it is recorded in
        // place of a path and fails the content check later.
        try {
          LearningAgentSession s("", "quiz");
          // The number is unique as long as kSaves stays at 100 or below: the last save of the
          // second thread is Q129.
          paths[t].push_back(_save_quiz_result(s, "同一标题", "Q" + std::to_string(t * 100 + i))["saved_path"]);
        } catch (const std::exception& e) {
          paths[t].push_back(std::string("failed: ") + e.what());
        }
      }
    });
  }
  // All threads must be done before the real clock is restored and the paths are read.
  for (auto& thread : threads) thread.join();
  utils::detail::set_now_for_tests(nullptr);

  std::set<std::string> distinct;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kSaves; ++i) {
      const std::string& path = paths[t][i];
      distinct.insert(path);
      // Reading each file back catches a save that was overwritten even if the returned paths
      // differ.
      EXPECT_EQ(test::read_file(path), "Q" + std::to_string(t * 100 + i) + "\n\n---\n*本考题由 AI Agent 自动生成，来源: 同一标题*")
          << path;
    }
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kSaves));
  std::size_t files = 0;
  // Counting the files on disk also catches stray extras; the exact number relies on the folder
  // being empty at the start.
  for (const auto& entry : fs::directory_iterator(QUIZ_EXPORT_DIR())) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, static_cast<std::size_t>(kThreads * kSaves));
}

// The session type chooses which tools are offered to the model, but the handler goes by the tool
// name alone: here a quiz session saves a report.
TEST_F(LearningAgentTest, EveryToolServesEverySessionType) {
  LearningAgentSession quiz("", "quiz");
  ToolHandler handler = _make_tool_handler(quiz);
  // One character more than the preview holds, so 300 characters and the dots are expected.
  Json result = run_coroutine(handler("finalize_deep_dive", {{"topic", "a/b:c"}, {"report", std::string(301, 'r')}}));
  EXPECT_EQ(result["report_preview"], std::string(300, 'r') + "...");
  const std::string report = test::read_file(result["saved_path"].get<std::string>());
  // The session has gathered no material, so a placeholder stands where the sources would be
  // listed.
  EXPECT_TRUE(report.ends_with("## 📖 参考来源\n(Agent 未记录明确来源)\n\n---\n*本报告由 AI Agent 自动生成，仅供参考学习*\n"))
      << report;
  EXPECT_TRUE(fs::path(result["saved_path"].get<std::string>()).filename().string().starts_with("deepdive_agent_a_b_c_"));
  EXPECT_EQ(run_coroutine(handler("list_kb_files", Json::object()))["count"], 1);  // the report's copy
}

TEST_F(LearningAgentTest, ReadKbFileNeverLeavesTheKnowledgeBase) {
  test::write_file(kb / "A" / "同名.md", "A 的笔记");
  test::write_file(kb / "B" / "同名.md", "B 的笔记");
  test::write_file(kb / "A" / "B" / "深.md", "深层");
  test::write_file(kb / "长.md", std::string(15001, 'L'));
  const fs::path outside = core::USER_DATA_DIR() / "config.json";
  test::write_file(outside, "SECRET-OUTSIDE");
  // Both links sit inside the knowledge base but lead out of it, one to a file and one to a
  // folder.
  fs::create_symlink(outside, kb / "A" / "link.md");
  fs::create_symlink(core::DATA_DIR(), kb / "datalink");

  struct Row {
    std::string name;
    std::string content;  // empty: refused
  };
  // A path is tried as given, then its last part is looked up by name, which is how "x/y/深.md" is
  // found. Of two notes with the same name, the one in A is taken. An absolute path works if it
  // lies inside; anything that leads outside is refused.
  const Row rows[] = {
      {"A/B/深.md", "深层"},
      {"深.md", "深层"},
      {"x/y/深.md", "深层"},
      {"同名.md", "A 的笔记"},
      {(kb / "B" / "同名.md").string(), "B 的笔记"},
      {"../config.json", ""},
      {outside.string(), ""},
      {core::CONFIG_FILE().string(), ""},
      {"A/link.md", ""},
      {"link.md", ""},
      {"datalink/config.json", ""},
      {"", ""},
  };
  for (const auto& row : rows) {
    Json r = _read_kb_file_agent(row.name);
    if (row.content.empty()) {
      // A refusal reads just like a missing file and repeats the name as it was asked for.
      EXPECT_EQ(r, (Json{{"error", "文件不存在: " + row.name}})) << row.name;
    } else {
      EXPECT_EQ(r.value("content", ""), row.content) << row.name;
      // The length counts characters, not bytes, which matters for Chinese text.
      EXPECT_EQ(r["length"], utils::cp_len(row.content)) << row.name;
    }
  }
  Json long_note = _read_kb_file_agent("长.md");
  EXPECT_EQ(long_note["content"], std::string(15000, 'L') + "\n\n... (内容过长已截断)");
  // The length describes the shortened text with its marker: 15000 + 2 + 13 = 15015. The subtitle
  // tool differs and reports the full length.
  EXPECT_EQ(long_note["length"], 15000 + 2 + utils::cp_len("... (内容过长已截断)"));
  EXPECT_EQ(long_note["filename"], (kb / "长.md").string());

  // Read results, refusals included, are kept in the session.
  LearningAgentSession s("", "quiz");
  ToolHandler handler = _make_tool_handler(s);
  run_coroutine(handler("read_kb_file", {{"filename", "../config.json"}}));
  run_coroutine(handler("read_kb_file", {{"filename", "同名.md"}}));
  ASSERT_EQ(s.metadata()["kb_contents"].size(), 2u);
  EXPECT_TRUE(s.metadata()["kb_contents"][0].contains("error"));

  Json listing = _list_kb_files_agent();
  std::vector<std::string> rel;
  for (const auto& row : listing) rel.push_back(row["rel_path"]);
  // The listing is sorted by relative path, and neither the linked file nor the linked folder
  // appears in it.
  EXPECT_EQ(rel, (std::vector<std::string>{"A/B/深.md", "A/同名.md", "B/同名.md", "长.md"}));
  // 15001 bytes are 14.65 KB, shown with one decimal as 14.6.
  EXPECT_EQ(listing[3], (Json{{"name", "长.md"}, {"rel_path", "长.md"}, {"size_kb", 14.6}}));
}

TEST_F(LearningAgentTest, TheResultPageSearchReadsAlgoBlocks) {
  test::FakeSearch search;
  test::ScopedEnv hosts{"MIRAWEN_HOST_MAP", search.host_map()};
  search.set_bing(test::BingForm::kAlgo, 3);
  // The page offers three blocks and two are asked for, so the limit is applied to what was read.
  Json hits = run_coroutine(_web_search_result_page("向量 数据库", 2));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[1], (Json{{"title", "Bing 结果 2"}, {"snippet", "Bing 摘要 2 &amp; 更多"},
                           {"url", "https://example.org/bing/2"}}));
  const auto request = search.requests_to(test::FakeSearch::kBing).at(0);
  EXPECT_EQ(request.param("q"), "向量 数据库");
  EXPECT_EQ(request.header("User-Agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36");

  search.set_bing(test::BingForm::kAnswer, 2);  // no b_algo blocks
  // A page without the expected blocks gives an empty list and no error.
  EXPECT_TRUE(run_coroutine(_web_search_result_page("q", 5)).empty());
  // A 503 answer also ends in an empty list, even though the fake has a readable page configured.
  test::ScriptedAnswer unavailable;
  unavailable.status = 503;
  search.script(test::FakeSearch::kBing, unavailable);
  search.set_bing(test::BingForm::kAlgo, 3);
  EXPECT_TRUE(run_coroutine(_web_search_result_page("q", 5)).empty());

  // A failed site search is one error entry, which the session's video list drops.
  test::ScopedEnv closed{"MIRAWEN_HOST_MAP", "api.bilibili.com=" + FakeModel::closed_port_url()};
  // With the site mapped to a closed port the search can't connect. The failure is returned as
  // data, so the coroutine does not throw.
  Json failed = run_coroutine(_search_bilibili_agent("q"));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].contains("error"));
}

}  // namespace
}  // namespace mirawen::services
