/*
 * Checks how a video is judged and filed, first piece by piece and then as a whole. The first part
 * covers the retry helper, the decoding of the model's reply, the prompts, the subtitle check and
 * the search for a video id in a text. In the second part an input becomes a video id, the fake
 * site supplies the details and subtitles, and the fake model's reply settles the score and
 * whether a Markdown note is written. Those tests read back the recorded model requests and the
 * knowledge base directory. The request throttle outlives a single call, so the retry tests reset
 * it before they look at it.
 */
#include "brain/video_analysis.hpp"

#include "api/throttle.hpp"
#include "core/globals.hpp"
#include "support/brain_fixture.hpp"
#include "support/fake_search.hpp"
#include "support/fake_site_video_actions.hpp"
#include "support/protobuf_writer.hpp"
#include "support/test_root.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

namespace mirawen::brain::video_analysis_test {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Counts matches that do not overlap, as each search resumes behind the last hit. `part` must not
// be empty, or the position would never advance.
std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto pos = text.find(part); pos != std::string_view::npos; pos = text.find(part, pos + part.size())) ++n;
  return n;
}

// The seconds shown in "...第<n>次重试(<s>s)..." lines, in order.
std::vector<double> retry_delays(const std::string& output) {
  std::vector<double> out;
  for (auto pos = output.find("次重试("); pos != std::string::npos; pos = output.find("次重试(", pos + 1)) {
    // strtod starts right behind the bracket and stops at the "s", so "(2.7s)" gives 2.7.
    out.push_back(std::strtod(output.c_str() + pos + std::string_view("次重试(").size(), nullptr));
  }
  return out;
}

class VideoAnalysisTest : public test::BrainTest {};

TEST_F(VideoAnalysisTest, ManualRetryAsTheTableSays) {
  struct Row {
    const char* name;
    std::vector<Json> answers;  // a text beginning "!" is raised as an error; the last one repeats
    // Counts the retries after the first attempt: a call that never succeeds is made max_retries +
    // 1 times, so 2 gives 3 attempts.
    int max_retries;
    Json want;
    int attempts;
    // Whether the row must leave a pause in the shared throttle; only the rate limit does so.
    bool pause;
    std::vector<std::string> lines;
  };
  // An empty list that keeps coming is returned as it is, since it may be the true answer. A null
  // or an error that lasts to the end gives the fallback instead.
  const Row rows[] = {
      {"an empty list three times", {Json::array()}, 2, Json::array(), 3, false, {"[RETRY] 读取 返回空列表，准备重试..."}},
      {"a blank text, then a value", {"  ", Json::array({1})}, 3, Json::array({1}), 2, false,
       {"[RETRY] 读取 返回空字符串，准备重试..."}},
      {"none every time", {nullptr}, 1, "兜底", 2, false,
       {"[RETRY] 读取 返回None，准备重试...", "[WARN] 读取 最终失败，返回兜底值: 兜底"}},
      {"the rate limit, then a value", {"!code -799: 请求过于频繁，请稍后再试", "好"}, 3, "好", 2, true,
       {"[RETRY] 读取 触发-799限流，"}},
      {"an error with an address", {"!HTTP 500 https://api.bilibili.com/x/v2/reply"}, 1, "兜底", 2, false,
       {"[RETRY] 读取 异常: HTTP 500 https://***/x/v2/reply，重试中(1/1)...",
        "[ERROR] 读取 重试1次均失败: HTTP 500 https://***/x/v2/reply", "[WARN] 读取 最终失败，返回兜底值: 兜底"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A pause set by one row would still be there for the next and spoil its check.
    api::detail::reset_throttle_for_tests();
    int attempts = 0;
    auto call = [&]() -> awaitable<Json> {
      // The index stops at the last answer, so a row with one answer repeats it for every attempt.
      const Json answer = row.answers[std::min<std::size_t>(attempts, row.answers.size() - 1)];
      ++attempts;
      if (answer.is_string() && answer.get<std::string>().starts_with("!")) {
        // Thrown inside the coroutine, so it reaches the helper when the call is awaited, as a
        // failed request would.
        throw std::runtime_error(answer.get<std::string>().substr(1));
      }
      co_return answer;
    };
    // `call` holds references to `attempts` and `row`; run finishes the coroutine before either
    // goes out of scope.
    const Json got = run(_manual_api_retry(call, "读取", "兜底", row.max_retries));
    EXPECT_EQ(got, row.want);
    EXPECT_EQ(attempts, row.attempts);
    EXPECT_EQ(api::detail::throttle_pause_end_for_tests() > 0, row.pause);
    for (const auto& line : row.lines) EXPECT_TRUE(contains(output, line)) << line << "\n" << output;
    // The host must be masked wherever an error text is printed.
    EXPECT_FALSE(contains(output, "api.bilibili.com"));
  }
}

TEST_F(VideoAnalysisTest, ManualRetryBacksOffAndPausesAfterTheLastRateLimit) {
  api::detail::reset_throttle_for_tests();
  int attempts = 0;
  auto limited = [&]() -> awaitable<Json> {
    ++attempts;
    throw std::runtime_error("请求过于频繁");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // plain call and not the await.
    co_return Json();
  };
  EXPECT_EQ(run(_manual_api_retry(limited, "弹幕", Json::array(), 2)), Json::array());
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(occurrences(output, "触发-799限流"), 3u);  // the last attempt waits as well
  // The third attempt is counted against two retries, hence 3/2.
  EXPECT_TRUE(contains(output, "(3/2)"));
  // The ordinary back-off: 1.5 × 2^(n-1) plus up to 2 s.
  const std::vector<double> delays = retry_delays(output);
  // Only the first two attempts are followed by another, so only two back-off lines appear. For n
  // = 1 the wait is 1.5 to 3.5 s, for n = 2 it is 3.0 to 5.0 s.
  ASSERT_EQ(delays.size(), 2u);
  EXPECT_GE(delays[0], 1.5);
  EXPECT_LE(delays[0], 3.5);
  EXPECT_GE(delays[1], 3.0);
  EXPECT_LE(delays[1], 5.0);
}

TEST(ManualDecision, DecodedFromTheFirstBrace) {
  struct Row {
    const char* name;
    std::string reply;
    bool fails;  // the reply holds no score: the analysis must say so instead of making one up
    double score;
    std::string thought;
    std::string topic;
  };
  // Decoding starts at the first brace and ends with that object, so {"score": 6} {"score": 9}
  // gives 6. The score may be numeric text with blanks around it and must lie in 0 to 10, both
  // ends included. An empty or missing topic becomes the fallback, while a missing thought stays
  // empty. A reply cut off before the closing brace fails even though its score could be read.
  const Row rows[] = {
      {"prose around one object", R"(好的 {"score": 8, "thought": "x", "learning_topic": ""} 以上)", false, 8.0, "x",
       "兜底"},
      {"no brace", "score 9", true, 0, "", ""},
      {"numeric text and a topic", R"({"score": " 7.5 ", "learning_topic": "矩阵"})", false, 7.5, "", "矩阵"},
      {"null score", R"({"score": null, "thought": "无"})", true, 0, "", ""},
      {"no score", R"({"thought": "无"})", true, 0, "", ""},
      {"a score of zero", R"({"score": 0, "thought": "空洞"})", false, 0, "空洞", "兜底"},
      {"a second object after it", R"({"score": 6} {"score": 9})", false, 6, "", "兜底"},
      {"text that is no JSON after it", R"(结果 {"score": 8, "x": 1}]  ["score")", false, 8, "", "兜底"},
      {"the object inside a list", R"([{"score": 9.5}])", false, 9.5, "", "兜底"},
      {"a score that is no number", R"({"score": "高"})", true, 0, "", ""},
      {"a score far above ten", R"({"score": 1e308})", true, 0, "", ""},
      {"a negative score", R"({"score": -5})", true, 0, "", ""},
      {"a score of eleven", R"({"score": "11"})", true, 0, "", ""},
      {"a score NaN", R"({"score": "NaN"})", true, 0, "", ""},
      {"a score of ten", R"({"score": 10})", false, 10, "", "兜底"},
      {"cut off", R"({"score": 8, "thought": "未完)", true, 0, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.fails) {
      EXPECT_THROW(decode_manual_decision(r.reply, "兜底"), std::runtime_error);
      // The other columns of a failing row are only fillers and are not compared.
      continue;
    }
    const ManualDecision d = decode_manual_decision(r.reply, "兜底");
    EXPECT_EQ(d.score, r.score);
    EXPECT_EQ(d.thought, r.thought);
    EXPECT_EQ(d.learning_topic, r.topic);
  }

  // A score is written with at least one decimal and no padding beyond that: 8 gives "8.0", 7.25
  // stays "7.25".
  const std::pair<double, const char*> scores[] = {{8, "8.0"}, {7.25, "7.25"}, {6, "6.0"}, {0.1, "0.1"}};
  for (const auto& [score, text] : scores) EXPECT_EQ(format_score(score), text);
}

TEST_F(VideoAnalysisTest, PromptsOfTheAnalysisAndTheConsoleTools) {
  constexpr std::string_view kCoinToss = "【性格模式】掷硬币决定：- **夸夸模式**：真诚赞美。 - **吐槽模式**：犀利毒舌。";
  EXPECT_EQ(format_known_up_names({}), "[]");
  EXPECT_EQ(format_known_up_names({"甲", "乙"}), "['甲', '乙']");
  // The list is written as Python would print it: single quotes, changed to double quotes when the
  // name holds an apostrophe.
  EXPECT_EQ(format_known_up_names({"It's"}), "[\"It's\"]");

  const std::string own = manual_analysis_system_prompt({"甲"}, "");
  EXPECT_TRUE(contains(own, "AI小助手"));
  EXPECT_TRUE(contains(own, "['甲']"));
  // Both placeholders must be filled in; a leftover one would reach the model as literal text.
  EXPECT_FALSE(contains(own, "{bot_name}") || contains(own, "{memory_ups}"));
  EXPECT_TRUE(contains(own, kCoinToss));  // the coin toss stays; the objective line follows
  EXPECT_TRUE(own.ends_with("\n\n【性格模式】客观分析模式：基于内容质量公正评分，不随机切换夸夸/吐槽。"));
  // The user's extra request goes behind the objective line, at the very end of the prompt.
  EXPECT_TRUE(manual_analysis_system_prompt({}, "只看公式").ends_with(
      "不随机切换夸夸/吐槽。\n\n【用户额外要求】只看公式"));

  const std::string console = objective_decision_prompt({});
  // Unlike the prompt above, this one has the coin toss replaced by the objective line.
  EXPECT_FALSE(contains(console, kCoinToss));
  // The searched text runs across the line break into the scoring heading, which proves that the
  // objective line stands directly before the criteria.
  const auto block = console.find("【性格模式】客观分析模式：基于内容质量公正评分，不随机切换夸夸/吐槽。\n评分标准：\n1. ");
  // Has to come first: npos is the largest value and would make the comparison below meaningless.
  ASSERT_NE(block, std::string::npos);
  EXPECT_LT(block, console.find("⚠️ 注意："));
  EXPECT_TRUE(contains(console, "[]"));
}

TEST_F(VideoAnalysisTest, SubtitleCrossCheck) {
  auto agent = make_agent();
  const std::string long_text(40, 'x');
  // 29 characters are too short to judge, so the subtitle passes with a neutral 0.5 and the model
  // is not asked.
  EXPECT_EQ(run(_ai_cross_check_subtitle_match(*agent, "标题", std::string(29, 'x'))),
            std::make_tuple(true, 0.5, std::string("内容过短跳过验证")));
  EXPECT_TRUE(model.requests().empty());

  model.clear_rules();  // the stock subtitle judgement shares a marker with this prompt
  // The JSON is wrapped in other words, so the judgement has to be picked out of the text.
  model.add_rule("cross_check", "你是内容匹配验证器", R"(判断：{"match": false, "confidence": 0.2, "reason": "讲的是做菜"})");
  EXPECT_EQ(run(_ai_cross_check_subtitle_match(*agent, "线性代数", long_text)),
            std::make_tuple(false, 0.2, std::string("讲的是做菜")));
  const auto sent = model.model_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(contains(sent[0].last_user_text(), "标题: 线性代数\n\n字幕内容(前2000字):\n" + long_text));

  model.clear_rules();
  // A reply without any JSON lets the subtitle through. A failed check must not cost the video its
  // subtitle.
  model.set_default_reply("无法判断");
  EXPECT_EQ(run(_ai_cross_check_subtitle_match(*agent, "线性代数", long_text)),
            std::make_tuple(true, 0.5, std::string("验证异常-默认放行")));
}

TEST_F(VideoAnalysisTest, BvIdsFromTextsAndShortLinks) {
  // The short link's host is part of the path here, so an address built on the fake's base URL
  // still contains "b23.tv/".
  site.route("GET", "/b23.tv/abc", [this](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(site.base_url() + "/video/BV1xx411c7mD?p=2", 302);
  });
  site.route("GET", "/video/BV1xx411c7mD", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("page", "text/html");
  });
  EXPECT_EQ(_extract_bvid("看看 https://www.bilibili.com/video/BV1Ab4y1C7dE/?p=2"), "BV1Ab4y1C7dE");
  EXPECT_EQ(_extract_bvid("hello"), std::nullopt);
  // The id can only come from the address the redirect leads to, since the page itself says just
  // "page".
  EXPECT_EQ(_extract_bvid(site.base_url() + "/b23.tv/abc"), "BV1xx411c7mD");
  EXPECT_EQ(_resolve_b23_short(site.base_url() + "/b23.tv/abc"), "BV1xx411c7mD");
  // A short link that leads to no video gives an empty string, whereas _extract_bvid above reports
  // nothing found as nullopt.
  EXPECT_EQ(_resolve_b23_short(site.base_url() + "/b23.tv/none"), "");
}

}  // namespace
}  // namespace mirawen::brain::video_analysis_test

// ---- the analysis of one video, end to end against the fakes -------------------------------------

namespace mirawen::brain::video_analysis_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBvid = "BV1Le4y1N7aQ";
constexpr const char* kTitle = "线性代数 矩阵乘法讲解";

// Repeats a phrase of ten characters and cuts the result to `chars` characters, not bytes, so no
// Chinese character is split. A shorter text is always the beginning of a longer one, which lets a
// test look for on_topic(50) within on_topic(400).
std::string on_topic(std::size_t chars) {
  std::string text;
  while (utils::cp_len(text) < chars) text += "线性代数矩阵乘法讲解";
  return utils::cp_cut(text, chars);
}

// Collects the Markdown files at any depth. The error_code overloads make a missing directory give
// an empty list instead of an exception. Directory order is unspecified, so the result should not
// be compared by order once there are several notes.
std::vector<fs::path> notes_below(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".md") out.push_back(it->path());
  }
  return out;
}

// Runs whole analyses against the fake site, model and search. Each test starts with an empty
// knowledge base and the stock answers; add_video and route_decision then set up its own case.
class SingleVideoAnalysisTest : public test::BrainTest {
 protected:
  void SetUp() override {
    BrainTest::SetUp();
    // Notes left by earlier tests would upset the counts, which expect to start from nothing.
    test::remove_test_tree(core::FROZEN_KNOWLEDGE_BASE_DIR());
    // The note's fact check may search the web: the search services are faked too.
    web = std::make_unique<test::ScopedEnv>("MIRAWEN_HOST_MAP", site.host_map() + "," + search.host_map());
    route_decision(stock_decision());
  }
  void TearDown() override {
    // The variable is given up before the base tears down, in the reverse order of SetUp.
    web.reset();
    BrainTest::TearDown();
  }

  static std::string stock_decision() {
    for (const auto& role : test::stock_model_roles()) {
      if (role.name == "decision") return role.reply;
    }
    return "";
  }

  // The stock roles, with the decision answered by `reply`.
  void route_decision(const std::string& reply) {
    // All rules are rebuilt, since the previous decision rule would otherwise remain beside the
    // new one.
    model.clear_rules();
    for (const auto& role : test::stock_model_roles()) {
      model.add_rule(role.name, role.marker, role.name == "decision" ? reply : role.reply);
    }
    // The classification gets a fixed answer, so that filing does not depend on the reply under
    // test.
    model.add_rule("classify", "知识库分类专家",
                   R"({"selected_category": "数学/线性代数", "reason": "讲矩阵", "is_new": true, "confidence": 0.9})");
  }

  // Each video has its own page id: the subtitle lists are looked up by it.
  void add_video(const std::string& bvid = kBvid, bool with_subtitles = true) {
    test::FakeSite::Video v;
    v.bvid = bvid;
    // Both ids use the same next_id, which is raised only after the second: the first video gets
    // 3801 and 5801, the next 3802 and 5802.
    v.aid = 3801 + next_id;
    v.cid = 5801 + next_id++;
    v.title = kTitle;
    v.owner = "数学老师";
    v.desc = "矩阵乘法";
    v.duration = 300;
    if (with_subtitles) {
      v.tracks = R"([{"lan": "zh-CN", "subtitle_url": "/bfs/subtitle/zh.json"}])";
      // One subtitle entry holds 400 characters about the title's subject, enough to count as
      // content and to suit the title.
      v.subtitle_files = {{"zh.json", Json{{"body", Json::array({{{"from", 0}, {"to", 2}, {"content", on_topic(400)}}})}}
                                          .dump()}};
    }
    site.set_direct_signature(true);
    site.add_video(v);
  }

  AnalysisOutcome analyze(const std::string& input, const std::string& mode = "all") {
    return run(analyze_bilibili_video_input(input, mode, ""));
  }

  // The decision request: the one whose system message is the analysis's prompt.
  std::optional<test::ModelRequest> decision_request() const {
    // Returns the first match. Other model calls of the same analysis, such as the classification,
    // lack this phrase in their system message and are passed over.
    for (const auto& r : model.model_requests()) {
      const Json messages = r.messages();
      if (!messages.empty() && contains(messages[0].value("content", ""), "客观分析模式")) return r;
    }
    return std::nullopt;
  }

  test::FakeSearch search;
  std::unique_ptr<test::ScopedEnv> web;
  int next_id = 0;
};

TEST_F(SingleVideoAnalysisTest, FailuresBeforeTheDecision) {
  add_video();
  add_video("BV1Nosub00aa", false);
  EXPECT_EQ(analyze("hello").message, "未识别到有效 BV 号");
  // A text without an id must be refused before anything is sent to the site.
  EXPECT_TRUE(site.requests().empty());

  // This id was never added to the fake, so the site's own error code ends up in the message.
  const AnalysisOutcome missing = analyze("BV1Missing0a");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.message, "获取视频信息失败: code=-404");

  // "[理解受限] " and a short reason stay under 20 characters.
  const AnalysisOutcome thin = analyze("BV1Nosub00aa", "subtitle_only");
  EXPECT_FALSE(thin.ok);
  EXPECT_EQ(thin.message, "未能获取足够的视频内容");
  // With too little content the analysis stops before the decision, so no score is asked for.
  EXPECT_FALSE(decision_request());
}

TEST_F(SingleVideoAnalysisTest, ScoredAndFiledFromAShortLink) {
  add_video();
  site.route("GET", "/b23.tv/abc", [this](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(site.base_url() + "/video/" + kBvid, 302);
  });
  site.route("GET", std::string("/video/") + kBvid, [](const httplib::Request&, httplib::Response& res) {
    res.set_content("page", "text/html");
  });
  // The whole path is covered from here: the redirect gives the id, the stock decision the score
  // 8.2, and the note is filed.
  const AnalysisOutcome out = analyze(site.base_url() + "/b23.tv/abc");
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.message, std::string("B站分析完成：") + kTitle + "，评分 8.2/10，归档=是");

  const auto notes = notes_below(core::FROZEN_KNOWLEDGE_BASE_DIR());
  ASSERT_EQ(notes.size(), 1u);
  // The file name carries the video id in square brackets.
  EXPECT_TRUE(contains(notes[0].filename().string(), std::string("[") + kBvid + "]"));

  const auto decision = decision_request();
  ASSERT_TRUE(decision);
  const std::string user = decision->last_user_text();
  EXPECT_TRUE(user.starts_with(std::string("视频标题: ") + kTitle + "\nUP主: 数学老师\n视频简介: 矩阵乘法\n封面描述: "));
  // Compares only the first 50 of the 400 characters, which is enough to show that the subtitle
  // reached the prompt.
  EXPECT_TRUE(contains(user, "【视频内容字幕】:" + on_topic(50)));
  // The fake lists no hot comments.
  EXPECT_TRUE(contains(user, "\n暂无评论\n"));
  EXPECT_EQ(decision->model(), kBrainModel);
}

TEST_F(SingleVideoAnalysisTest, AManualAnalysisAlwaysReadsTheBulletComments) {
  test::FakeVideoActionSite dm(site);
  // The outer field 1 holds one nested message, with 11 and 1500 as numbers in its fields 1 and 2
  // and the text in field 7. Only that text is expected in the prompt.
  dm.set_segment(1, test::Pb().bytes(1, test::Pb().varint(1, 11).varint(2, 1500).bytes(7, "前方高能").str()).str());
  add_video();
  // The reading chance does not apply; nothing is liked or posted.
  set_live("danmaku", "read_prob", 0.0);
  set_live("danmaku", "like_prob", 0.0);
  set_live("danmaku", "send_prob", 0.0);
  EXPECT_TRUE(analyze(kBvid).ok) << output;
  const auto decision = decision_request();
  ASSERT_TRUE(decision);
  EXPECT_TRUE(contains(decision->last_user_text(), "\n【弹幕】\n前方高能")) << decision->last_user_text();
}

TEST_F(SingleVideoAnalysisTest, TheDecisionDecidesTheScoreAndTheNote) {
  struct Row {
    const char* name;
    std::string reply;
    bool ok;
    std::string ending;
    bool filed;
  };
  // `ok` says whether a score was obtained, `filed` whether a note was written. A score of 5.9 is
  // therefore a success without a note, while a reply without a usable score is a failure that
  // names its reason.
  const Row rows[] = {
      {"one object in prose, topic empty", R"(好的 {"score": 8, "thought": "x", "learning_topic": ""} 以上)", true,
       "评分 8.0/10，归档=是", true},
      {"below the minimum, topic given", R"({"score": 5.9, "thought": "一般", "learning_topic": "矩阵"})", true,
       "评分 5.9/10，归档=否", false},
      // No score in the reply: said so, nothing filed, no score made up.
      {"no braces", "score 9", false, "AI 评分失败：AI 的回答里没有评分（没有决策 JSON）。未评分，未归档", false},
      {"undecodable", R"({"score": "高"})", false, "AI 评分失败：AI 给出的评分无法使用：评分「高」不是数字。未评分，未归档",
       false},
      {"far above ten", R"({"score": 1e308, "thought": "x"})", false,
       "AI 评分失败：AI 给出的评分无法使用：评分 1e+308 不在 0-10 之内。未评分，未归档", false},
  };
  int bv = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row analyses a video of its own, from BV1Decide00a onwards, so nothing kept about an
    // earlier one can affect it.
    const std::string bvid = "BV1Decide0" + std::to_string(bv++) + "a";
    add_video(bvid);
    route_decision(row.reply);
    std::error_code ec;
    // Emptied for each row, so the count below covers this row alone. The error_code keeps a
    // missing directory from throwing.
    fs::remove_all(core::FROZEN_KNOWLEDGE_BASE_DIR(), ec);
    const AnalysisOutcome out = analyze(bvid);
    EXPECT_EQ(out.ok, row.ok);
    // The message begins with the title and other words, so only its ending is compared.
    EXPECT_TRUE(out.message.ends_with(row.ending)) << out.message;
    EXPECT_EQ(notes_below(core::FROZEN_KNOWLEDGE_BASE_DIR()).size(), row.filed ? 1u : 0u);
  }
}

// While the model service is down the analysis is no scored analysis: it says the scoring failed
// and why, in words that name the outage, and files nothing; the configured minimum learning score
// is never shown or stored as the video's score.
TEST_F(SingleVideoAnalysisTest, AnOutageOfTheModelIsAFailedScoringNotAScore) {
  add_video();
  // Every model fails, so no fallback model can supply the score either.
  model.fail_model(test::FakeModel::kEveryModel, test::ModelFailure::kUnavailable503);
  const AnalysisOutcome out = analyze(kBvid);
  EXPECT_FALSE(out.ok) << out.message;
  EXPECT_EQ(out.message, std::string("B站分析未完成：") + kTitle +
                             "。AI 评分失败：AI 服务暂时不可用（HTTP 503，服务方出了故障），与 API Key 无关，请稍后再试。"
                             "未评分，未归档");
  EXPECT_FALSE(contains(out.message, "评分 6.0")) << out.message;
  EXPECT_TRUE(notes_below(core::FROZEN_KNOWLEDGE_BASE_DIR()).empty());
}

// The analysis files a video whose note the user deleted again only when the user named it (the
// panel's and the console's analyses), never for the agent (a goal's deep learning).
TEST_F(SingleVideoAnalysisTest, AVideoWhoseNoteTheUserDeletedIsFiledAgainOnlyAtTheUsersRequest) {
  add_video();
  ASSERT_TRUE(analyze(kBvid).message.ends_with("归档=是"));
  const auto notes = notes_below(core::FROZEN_KNOWLEDGE_BASE_DIR());
  ASSERT_EQ(notes.size(), 1u);
  // A separate classifier object deletes the note, as the panel would. The analysis must learn of
  // it from what was stored, not from an object they share.
  knowledge::KnowledgeBaseClassifier panel;
  ASSERT_TRUE(panel.delete_note(notes[0]).ok);

  // Without the last argument the call does not count as the user's request, so the video is
  // analysed again but the note stays deleted.
  EXPECT_TRUE(run(analyze_bilibili_video_input(kBvid, "all", "")).message.ends_with("归档=否"));
  EXPECT_TRUE(notes_below(core::FROZEN_KNOWLEDGE_BASE_DIR()).empty());
  EXPECT_TRUE(run(analyze_bilibili_video_input(kBvid, "all", "", knowledge::Filing::kForUser)).message.ends_with("归档=是"));
  // The paths are compared, not just their number: the note returns to the place it had before.
  EXPECT_EQ(notes_below(core::FROZEN_KNOWLEDGE_BASE_DIR()), notes);
}

}  // namespace
}  // namespace mirawen::brain::video_analysis_test
