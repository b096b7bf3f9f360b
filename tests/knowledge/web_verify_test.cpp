/*
 * Checks the path from a web search to a corrected note: engines asked in turn, their pages parsed
 * into hits, the hits put into a prompt for the model, its reply read as a verdict, and the note
 * rewritten with a backup. Searches run against a local fake reached through the MIRAWEN_HOST_MAP
 * variable, so that variable must point at a living fake before a search starts. The verification
 * tests script the model's replies and inspect the last request it received. The rewrite tests
 * work on real files in the fixture's knowledge folder.
 */
#include "knowledge/web_verify.hpp"

#include "api/subtitles.hpp"
#include "utils/text.hpp"

#include "knowledge/kb_fixture.hpp"
#include "support/fake_search.hpp"
#include "support/run_coroutine.hpp"

#include <sys/stat.h>

#include <functional>

namespace mirawen::knowledge {
namespace {

namespace fs = std::filesystem;
using test::BingForm;
using test::FakeSearch;
using test::run_coroutine;

// Comparing the titles as one list checks the number and order of hits as well.
std::vector<std::string> titles(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.title);
  return out;
}

class WebSearchTest : public ::testing::Test {
 protected:
  std::vector<SearchHit> search(const std::string& query = "量子 C++", int limit = 5) {
    return run_coroutine(web_search(query, limit));
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) out.push_back(r.path);
    return out;
  }

  // The fake must be declared before host_map, whose initializer asks it for its address map;
  // members are built in this order and destroyed in reverse. The proxy variables get no value, so
  // that a proxy set on the developer's machine does not come between the search and the fake.
  FakeSearch fake;
  test::ScopedEnv host_map{"MIRAWEN_HOST_MAP", fake.host_map()};
  test::ScopedEnv https{"HTTPS_PROXY", std::nullopt}, http{"HTTP_PROXY", std::nullopt};
};

TEST_F(WebSearchTest, EnginesAreTriedInOrderUntilOneHasHits) {
  struct Row {
    const char* name;
    std::function<void(FakeSearch&)> setup;
    std::vector<std::string> expected;
    std::vector<std::string> asked;
  } rows[] = {
      {"bing result items", [](FakeSearch& f) { f.set_bing(BingForm::kAlgo, 2); },
       {"Bing 结果 1", "Bing 结果 2"}, {FakeSearch::kBing}},
      {"bing answers take the link text", [](FakeSearch& f) { f.set_bing(BingForm::kAnswer, 1); },
       {"相关"}, {FakeSearch::kBing}},
      {"bing heading runs", [](FakeSearch& f) { f.set_bing(BingForm::kHeadings, 2); },
       {"Bing 结果 1", "Bing 结果 2"}, {FakeSearch::kBing}},
      {"bing redirects", [](FakeSearch& f) {
         // The scripted redirect answers the first request, and the result page set here is served
         // at the new path, so both paths appear among those asked.
         f.set_bing(BingForm::kAlgo, 1);
         f.script(FakeSearch::kBing, {302, "", "text/html", {}, {{"Location", "/moved/search?q=x"}}});
       },
       {"Bing 结果 1"}, {FakeSearch::kBing, FakeSearch::kBingMoved}},
      {"no bing results, sogou fails: duckduckgo", [](FakeSearch& f) {
         // Sogou has results ready, but the scripted 500 is answered in their place and the search
         // moves on.
         f.set_sogou(2, 2);
         f.script(FakeSearch::kSogou, {500, "busy", "text/plain", {}, {}});
         f.set_duckduckgo(2);
       },
       {"DuckDuckGo 结果 1 & co", "DuckDuckGo 结果 2 & co"}, {FakeSearch::kBing, FakeSearch::kSogou, FakeSearch::kDuckDuckGo}},
      {"only the encyclopedia", [](FakeSearch& f) {
         // A refusal counts like an empty page: the three results set here are not seen, and the
         // next engines are asked.
         f.set_bing(BingForm::kAlgo, 3);
         f.script(FakeSearch::kBing, {403, "<html>captcha</html>", "text/html", {}, {}});
         f.set_wikipedia(2);
       },
       {"Wikipedia 结果 1", "Wikipedia 结果 2"},
       {FakeSearch::kBing, FakeSearch::kSogou, FakeSearch::kDuckDuckGo, FakeSearch::kWikipedia}},
      {"nothing anywhere", [](FakeSearch&) {}, {},
       {FakeSearch::kBing, FakeSearch::kSogou, FakeSearch::kDuckDuckGo, FakeSearch::kWikipedia}},
  };
  for (const auto& r : rows) {
    FakeSearch f;
    // Each row has a fake of its own, so the map must point at it; with the fixture's map still in
    // force, f would record no requests.
    test::ScopedEnv map{"MIRAWEN_HOST_MAP", f.host_map()};
    r.setup(f);
    EXPECT_EQ(titles(run_coroutine(web_search("量子", 5))), r.expected) << r.name;
    std::vector<std::string> asked;
    for (const auto& req : f.requests()) asked.push_back(req.path);
    // The paths show the order and also the stop: an engine behind the first one with hits must
    // not be asked.
    EXPECT_EQ(asked, r.asked) << r.name;
  }
}

TEST_F(WebSearchTest, ResultPagesAreAskedAsTheEnginesExpect) {
  // With results at the encyclopedia alone, the last in the order, one search passes through the
  // four engines and leaves a request at each to inspect.
  fake.set_wikipedia(1);
  search("量子 C++", 3);
  auto bing = fake.requests_to(FakeSearch::kBing).at(0);
  // The query holds a space, plus signs and Chinese text; a plus sign sent unescaped would be read
  // back as a space.
  EXPECT_EQ(bing.param("q"), "量子 C++");
  EXPECT_EQ(bing.param("count"), "3");
  EXPECT_NE(bing.header("User-Agent").find("Android 14"), std::string::npos);
  EXPECT_EQ(bing.header("Accept"), "text/html,application/xhtml+xml");
  EXPECT_EQ(bing.header("Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.8");
  EXPECT_EQ(bing.header("Cookie"), "");
  auto sogou = fake.requests_to(FakeSearch::kSogou).at(0);
  EXPECT_EQ(sogou.param("keyword"), "量子 C++");
  EXPECT_EQ(sogou.param("vr"), "1");
  EXPECT_EQ(sogou.header("Referer"), "https://m.sogou.com/");
  EXPECT_EQ(fake.requests_to(FakeSearch::kDuckDuckGo).at(0).param("q"), "量子 C++");
  auto wiki = fake.requests_to(FakeSearch::kWikipedia).at(0);
  EXPECT_EQ(wiki.param("action"), "opensearch");
  EXPECT_EQ(wiki.param("search"), "量子 C++");
  EXPECT_EQ(wiki.param("limit"), "3");
  EXPECT_EQ(wiki.param("format"), "json");
  // The mobile browser's name sent to Bing is not used for the encyclopedia's interface.
  EXPECT_EQ(wiki.header("User-Agent").find("Android"), std::string::npos);
}

TEST_F(WebSearchTest, HitsCarryPageTextWithinTheirLimits) {
  // Eight results against a limit of five: the limit holds even when the page offers more.
  fake.set_bing(BingForm::kAlgo, 8);
  auto hits = search("q", 5);
  ASSERT_EQ(hits.size(), 5u);
  EXPECT_EQ(hits[0].url, "https://example.org/bing/1");
  EXPECT_EQ(hits[0].snippet, "Bing 摘要 1 &amp; 更多");

  // Five titles and three snippets: five hits, the last two without snippet.
  fake.set_bing(BingForm::kNoResults, 0);
  fake.set_sogou(5, 3);
  hits = search("q", 5);
  ASSERT_EQ(titles(hits), (std::vector<std::string>{"搜狗 结果 1", "搜狗 结果 2", "搜狗 结果 3", "搜狗 结果 4", "搜狗 结果 5"}));
  EXPECT_EQ(hits[1].snippet, "搜狗 摘要 2");
  EXPECT_EQ(hits[2].snippet, "搜狗 摘要 3");
  EXPECT_EQ(hits[3].snippet, "");
  EXPECT_EQ(hits[4].url, "https://example.org/sogou/5");

  // Titles are cut at 120 and snippets at 300; the lengths of 200 and 400 lie well past both.
  std::string long_title = "<li class=\"b_algo\"><h2><a href=\"https://x.org\">" + std::string(200, 'T') + "</a></h2><p>" +
                           std::string(400, 'S') + "</p></li>";
  auto cut = parse_bing_page(long_title, 5);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].title.size(), 120u);
  EXPECT_EQ(cut[0].snippet.size(), 300u);

  // The second snippet has no link before it and becomes a hit without a title, so it neither
  // overwrites the first snippet nor shifts the third hit. The last cell is never closed, as in a
  // page cut short, and its hit still counts.
  auto duck = parse_duckduckgo_page(
      "<table><tr><td><a class='result-link' href='https://d.org/1'>A</a></td></tr>"
      "<tr><td class='result-snippet'>a <b>x</b></td></tr><tr><td class='result-snippet'>only snippet</td></tr>"
      "<tr><td><a class='result-link' href='https://d.org/3'>C</a></td></tr><tr><td class='result-snippet'>c",
      5);
  ASSERT_EQ(titles(duck), (std::vector<std::string>{"A", "", "C"}));
  EXPECT_EQ(duck[0].snippet, "a x");
  EXPECT_EQ(duck[2].url, "https://d.org/3");
}

TEST_F(WebSearchTest, WithoutNetworkTheSearchIsEmpty) {
  // The temporary fake is destroyed at the end of this statement, so the map names an address
  // where it no longer answers. The search must then return an empty list and not throw.
  test::ScopedEnv nowhere{"MIRAWEN_HOST_MAP", FakeSearch().host_map()};  // that fake is gone again
  EXPECT_TRUE(search().empty());
}

// ---- verification ---------------------------------------------------------------------------------

class VerifyTest : public KbTest {
 protected:
  std::string user_text() const { return fake.model_requests().back().last_user_text(); }
};

TEST_F(VerifyTest, TheVerdictIsTheObjectInTheReply) {
  // The object sits between prose, holds braces inside a string and is followed by a stray closing
  // brace. Taking everything from the first brace to the last would include 以上。 and fail to parse.
  fake.reply_text("好的，结果如下：\n{\"overall_score\": 0.4, \"recommend_rewrite\": true, \"note\": \"{x}\"}\n以上。}");
  EXPECT_EQ(run_coroutine(verify_knowledge_with_ai("笔记", "标题")),
            Json({{"overall_score", 0.4}, {"recommend_rewrite", true}, {"note", "{x}"}}));
  auto sent = fake.model_requests().back();
  EXPECT_EQ(sent.messages()[0]["content"], std::string(api::SYSTEM_PROMPT_KNOWLEDGE_VERIFY));

  // An empty reply, JSON that is an array and plain prose each give the default verdict.
  for (const char* unusable : {"", "[1, 2]", "没有结论"}) {
    fake.reply_text(unusable);
    EXPECT_EQ(run_coroutine(verify_knowledge_with_ai("笔记", "标题")), default_knowledge_verdict()) << unusable;
  }
  EXPECT_EQ(default_knowledge_verdict()["overall_score"], 0.7);
  // A failing model call also ends in the default verdict, not in an exception for the caller.
  fake.fail(test::ModelFailure::kQuota402, test::FakeModel::kChat, 10);
  EXPECT_EQ(run_coroutine(verify_knowledge_with_ai("笔记", "标题")), default_knowledge_verdict());
}

TEST_F(VerifyTest, ThePromptCarriesTitleNoteAndTheHitsWithSnippets) {
  std::vector<SearchHit> hits;
  // Odd hits get a snippet of 250 characters, even ones none.
  for (int i = 1; i <= 6; ++i) hits.push_back({"题" + std::to_string(i), i % 2 ? std::string(250, 'a') : "", "https://u/" + std::to_string(i)});
  // The sixth hit now has a snippet and must still be left out. Only hits 1, 3 and 5 reach the
  // prompt, so the limit of five counts hits before those without a snippet are skipped.
  hits[5].snippet = "第六个不算";
  run_coroutine(verify_knowledge_with_ai(std::string(5000, 'n'), "视频标题", hits));
  std::string text = user_text();
  EXPECT_NE(text.find("【视频标题】: 视频标题"), std::string::npos);
  // The line break right after 4000 characters shows where the note is cut.
  EXPECT_NE(text.find("【已学习的知识内容】:\n" + std::string(4000, 'n') + "\n"), std::string::npos);
  EXPECT_EQ(text.find(std::string(4001, 'n')), std::string::npos);
  // The snippet ends at 200 of its 250 characters, and 题3 follows 题1 directly because 题2 has no
  // snippet.
  EXPECT_NE(text.find("【联网搜索结果】:\n- [题1] " + std::string(200, 'a') + "\n  URL: https://u/1\n- [题3]"), std::string::npos);
  EXPECT_EQ(text.find("[题2]"), std::string::npos);
  EXPECT_EQ(text.find("第六个"), std::string::npos);
  EXPECT_TRUE(text.starts_with("请验证以下从B站视频学到的知识是否真实可靠："));
  EXPECT_TRUE(text.ends_with("请逐条核实，判断是否有错误、过时或需要补充的内容。"));

  for (auto& h : hits) h.snippet.clear();
  run_coroutine(verify_knowledge_with_ai("笔记", "标题", hits));
  // Hits without snippets keep the heading with nothing under it; with no hits at all, the heading
  // goes too.
  EXPECT_NE(user_text().find("\n\n【联网搜索结果】:\n\n请逐条核实"), std::string::npos);
  run_coroutine(verify_knowledge_with_ai("笔记", "标题"));
  EXPECT_EQ(user_text().find("【联网搜索结果】"), std::string::npos);
}

TEST_F(VerifyTest, ARewriteKeepsABackupAndAppendsTheRecord) {
  fs::path file = note("科学", "BV1", "量子");
  test::write_file(file, "原文");
  // Two days back, so that a backup that keeps the note's time can be told from one stamped when
  // it was made.
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(48));
  // Read back rather than reusing the value set, since a file system may store times more
  // coarsely.
  const auto written = fs::last_write_time(file);
  // The three issues cover a claim over the length limit, one judged correct and one outdated. The
  // record counts three but lists the two that are not correct, the first claim cut from 70 to 60
  // characters.
  Json verdict{{"overall_score", 0.4},
               {"issues", Json::array({{{"claim", std::string(70, 'c')}, {"verdict", "错误"}},
                                       {{"claim", "对的"}, {"verdict", "正确"}},
                                       {{"claim", "旧了"}, {"verdict", "过时"}}})}};
  ASSERT_TRUE(backup_and_rewrite_knowledge(file, "修正后的笔记", verdict));
  fs::path backup = file.parent_path() / ("备份_" + file.filename().string());
  EXPECT_EQ(test::read_file(backup), "原文");
  EXPECT_EQ(fs::last_write_time(backup), written);
  std::string text = test::read_file(file);
  std::string head = "修正后的笔记\n\n---\n\n## 🔍 知识验证记录\n\n- **验证时间**: ";
  ASSERT_TRUE(text.starts_with(head)) << text;
  // Skips the 19 characters of the time, which differ on each run.
  EXPECT_EQ(text.substr(head.size() + 19),
            "\n- **可靠性评分**: 40%\n- **发现的问题**: 3 处\n  - [ERROR] " + std::string(60, 'c') + ": 错误\n  - [ERROR] 旧了: 过时\n");

  // A score that is no number fails after the backup; the note stays as it was.
  test::write_file(file, "第二版");
  EXPECT_FALSE(backup_and_rewrite_knowledge(file, "又一版", {{"overall_score", "高"}}));
  // The second backup replaced the first: one backup name per note, holding the text from before
  // the latest attempt.
  EXPECT_EQ(test::read_file(backup), "第二版");
  EXPECT_EQ(test::read_file(file), "第二版");

  EXPECT_FALSE(backup_and_rewrite_knowledge(kb() / "missing.md", "x", verdict));
  EXPECT_FALSE(fs::exists(kb() / "备份_missing.md"));
}

TEST_F(VerifyTest, ANoteNamedNearTheLimitIsRewrittenWithAShortenedBackupName) {
  std::string title;
  for (int i = 0; i < 78; ++i) title += "长";
  const fs::path file = kb() / "科学" / ("[BV1xx411c7mD] - " + title + ".md");
  // The name takes 17 bytes for the id part, 78 times 3 for the title and 3 for the ending, 254 in
  // all. The backup prefix adds 7 and would make 261, over the 255 bytes that common file systems
  // allow.
  ASSERT_EQ(file.filename().string().size(), 254u);
  test::write_file(file, "原文");
  ASSERT_TRUE(backup_and_rewrite_knowledge(file, "修正后的笔记", {{"overall_score", 0.4}}));
  EXPECT_TRUE(test::read_file(file).starts_with("修正后的笔记"));
  std::vector<fs::path> backups;
  // The shortened name is found by its prefix, as the test does not fix where the title is cut.
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    if (e.path().filename().string().starts_with("备份_")) backups.push_back(e.path());
  }
  ASSERT_EQ(backups.size(), 1u);
  const std::string name = backups[0].filename().string();
  EXPECT_LE(name.size(), 255u);
  // The title alone gives way: prefix, id and ending stay whole.
  EXPECT_TRUE(name.starts_with("备份_[BV1xx411c7mD] - 长") && name.ends_with(".md")) << name;
  EXPECT_EQ(test::read_file(backups[0]), "原文");
}

}  // namespace
}  // namespace mirawen::knowledge
