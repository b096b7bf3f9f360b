/*
 * Runs the agent's curiosity dive from the first search to the learning log, with searches
 * answered from a table, videos served by the fake site and judgements given by the fake model. A
 * dive searches a topic, watches the hits, asks the model whether to go on once there is enough
 * material, and then searches the query the model proposed. The tests steer it through the search
 * table and the model's rules, which have to be in place before the round that uses them. They
 * read the outcome from the recorded searches, the captured output and the files on disk. Two
 * tests stand apart from the dive: one for the reader of the model's judgement, one for the real
 * site search.
 */
#include "brain/agent_brain.hpp"
#include "brain/agent_skill_runner.hpp"

#include "core/globals.hpp"
#include "core/user_data.hpp"
#include "knowledge/kb_classifier.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/brain_fixture.hpp"

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace mirawen::brain {
namespace {

using test::BrainTest;
using test::FakeSite;

constexpr const char* kTopic = "傅里叶变换";
constexpr const char* kCuriosityMarker = "你是一个由好奇心驱动的学习助手";

// The dive's searches answered from a table of queries; every search is recorded.
class ScriptedSearch : public AgentSkillRunner {
 public:
  // The body has no co_ keyword, so it is a plain function and throws at the call itself, before
  // anything is awaited.
  awaitable<Json> run_goal(std::string) override { throw std::runtime_error("no goals here"); }
  // The search is recorded first, then the hook runs, and the table is read last, so a hook can
  // still change what this very query finds. Queries must match a table key exactly; an unknown
  // one gives an empty array, which the dive takes as "nothing found" and not as a failure.
  awaitable<Json> _search_videos(std::string query, int count) override {
    searches.emplace_back(query, count);
    if (on_search) on_search(query);
    auto it = results.find(query);
    co_return it == results.end() ? Json::array() : it->second;
  }

  std::map<std::string, Json> results;
  std::vector<std::pair<std::string, int>> searches;
  // Called with each query before it is answered. It lets a test change the model's reply between
  // two rounds of a dive that is already running.
  std::function<void(const std::string&)> on_search;
};

// A file that cannot be opened reads as empty text, not as an error.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CuriosityTest : public BrainTest {
 protected:
  // A video whose subtitles are `chars` characters long; its search hit.
  Json add_video(int n, std::size_t chars) {
    // Everything is derived from n, so 2 gives BV1Da4y1C7x2, aid 7102 and cid 7202. A single digit
    // keeps the bvid at its usual twelve characters.
    FakeSite::Video v;
    v.bvid = "BV1Da4y1C7x" + std::to_string(n);
    v.aid = 7100 + n;
    v.cid = 7200 + n;
    v.title = "傅里叶变换第" + std::to_string(n) + "讲";
    v.owner = "老师";
    v.duration = 300;
    // The sentence has 13 characters. For 200 it is appended 16 times, giving 208, and then cut to
    // exactly 200. Length and cut both count code points, so no Chinese character is split.
    std::string text;
    while (utils::cp_len(text) < chars) text += "傅里叶变换把信号分解成频率";
    text = utils::cp_cut(text, chars);
    // The file name in the track's address must equal the key in the subtitle file table below,
    // otherwise the subtitles would not be found.
    v.tracks = R"([{"lan": "zh-CN", "subtitle_url": "/bfs/subtitle/v)" + std::to_string(n) + R"(.json"}])";
    v.subtitle_files = {
        {"v" + std::to_string(n) + ".json",
         Json{{"body", Json::array({Json{{"from", 0}, {"to", 2}, {"content", text}}})}}.dump()}};
    site.set_direct_signature(true);
    site.add_video(v);
    return Json{{"title", v.title}, {"bvid", v.bvid}};
  }

  // The curiosity judgement now answers `reply`.
  void judge_with(const std::string& reply) {
    // All stock roles are added again after the clearing, since watching and learning need model
    // answers too. The curiosity role alone gets the new reply.
    model.clear_rules();
    for (const auto& role : test::stock_model_roles()) {
      model.add_rule(role.name, role.marker, role.name == "curiosity" ? reply : role.reply);
    }
  }

  // Counts by the name of the rule that answered, so the number does not depend on the wording of
  // the prompt.
  std::size_t judgements() const {
    std::size_t n = 0;
    for (const auto& rule : model.answered_rules()) n += rule == "curiosity" ? 1 : 0;
    return n;
  }

  // The knowledge note of `bvid`, wherever the classifier filed it.
  static std::optional<std::filesystem::path> note_of(const std::string& bvid) {
    // A missing knowledge folder means no note yet. It is checked first because the directory
    // iterator throws when its start folder does not exist. The search is recursive and goes by
    // the "[bvid] - " start of the file name.
    const auto& kb = core::FROZEN_KNOWLEDGE_BASE_DIR();
    if (!std::filesystem::exists(kb)) return std::nullopt;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kb)) {
      if (entry.path().filename().string().starts_with("[" + bvid + "] - ")) return entry.path();
    }
    return std::nullopt;
  }

  std::unique_ptr<AgentBrain> diving_agent() {
    auto agent = make_agent();
    // Replaced after the agent is built, so its searches go to the table. The test shares the
    // object: results may be added later, and two agents of one test write into the same record.
    agent->agent_runner = search;
    return agent;
  }

  std::shared_ptr<ScriptedSearch> search = std::make_shared<ScriptedSearch>();
};

TEST(DiveJudgementTest, ReadsTheFirstBalancedObjectAndFallsBackWhenThereIsNone) {
  struct Row {
    const char* name;
    const char* answer;
    Json expected;
  };
  const Json fallback{{"continue_search", false}, {"reason", "AI返回解析失败"}};
  // Braces are counted without regard to quotes. In the last row the "{" inside the text spoils
  // the count, so the reader falls back to the span from the first to the last brace, which
  // parses. In the row before it that span is still no JSON, and the fallback answer is given.
  const Row rows[] = {
      {"prose around", "好的：{\"continue_search\": true, \"new_query\": \"卷积\"} 以上", {{"continue_search", true}, {"new_query", "卷积"}}},
      {"first of two", " {\"a\": {\"b\": 1}} 然后 {\"c\": 2}", {{"a", {{"b", 1}}}}},
      {"no brace", "内容不错，可以停止", fallback},
      {"never closed", "{\"a\": 1", fallback},
      {"unbalanced, last brace", "{\"a\": {\"b\": 1}", fallback},
      {"unbalanced, parses to the last brace", "{\"a\": \"{\"} 完", {{"a", "{"}}},
  };
  for (const auto& row : rows) EXPECT_EQ(BrainCuriosityMixin::_read_dive_judgement(row.answer), row.expected) << row.name;
  // A balanced span that is no JSON is a failure of the judgement.
  EXPECT_THROW(BrainCuriosityMixin::_read_dive_judgement("看 {不是JSON} 吧"), std::exception);
}

TEST_F(CuriosityTest, EmptySearchesWalkTheTopicsVariantsAndEndWithoutVideos) {
  auto agent = diving_agent();
  const auto [watched, findings] = run(agent->curiosity_deep_dive(kTopic));
  EXPECT_EQ(watched, 0);
  EXPECT_TRUE(findings.empty());
  // After an empty search the topic is tried with two suffixes. Each query asks for three videos,
  // and none is repeated.
  const std::vector<std::pair<std::string, int>> expected = {
      {kTopic, 3}, {std::string(kTopic) + " 科普", 3}, {std::string(kTopic) + " 介绍", 3}};
  EXPECT_EQ(search->searches, expected) << output;
  EXPECT_EQ(judgements(), 0u);
  EXPECT_FALSE(std::filesystem::exists(core::LEARNING_LOG_FILE()));
}

TEST_F(CuriosityTest, RichnessRaisesTheLimitWhichNeverFallsAndTheFindingsAreRecorded) {
  search->results[kTopic] = Json::array({add_video(0, 200), add_video(1, 200)});
  search->results["快速傅里叶"] = Json::array({add_video(2, 200)});
  judge_with(R"({"continue_search": true, "reason": "还有内容", "new_query": "快速傅里叶", "key_takeaways": ["频域"], )"
             R"("satisfaction": 0.4, "content_richness": 0.65})");
  // The dive searches before it judges, so the first judgement, after two videos, still sees
  // richness 0.65. The swap happens as the second query goes out, and the judgement after the
  // third video sees 0.45.
  search->on_search = [&](const std::string& query) {
    if (query == "快速傅里叶") {
      judge_with(R"(判断如下 {"continue_search": true, "reason": "再看", "new_query": "卷积定理", )"
                 R"("key_takeaways": ["蝶形运算", "复杂度"], "satisfaction": 0.7, "content_richness": 0.45} 完)");
    }
  };
  auto agent = diving_agent();
  const auto [watched, findings] = run(agent->curiosity_deep_dive(kTopic));
  EXPECT_EQ(watched, 3) << output;
  // The takeaways of the last judgement replace the earlier ones; "频域" from the first is gone.
  EXPECT_EQ(findings, (std::vector<std::string>{"蝶形运算", "复杂度"}));
  EXPECT_EQ(judgements(), 2u);
  // Limit 10 after 0.65: eight more asked for; still 10 after 0.45: seven more.
  const std::vector<std::pair<std::string, int>> expected = {
      {kTopic, 3}, {"快速傅里叶", 8}, {"卷积定理", 7}, {std::string(kTopic) + " 科普", 7}};
  EXPECT_EQ(search->searches, expected) << output;
  EXPECT_NE(output.find("📈 内容丰度 65% -> 上限提升至10个 (干货满满！)"), std::string::npos) << output;

  // The judgement saw the material of the videos watched.
  const auto requests = model.model_requests();
  // Each matching request overwrites the one before, so this ends up holding the last judgement,
  // made after three videos.
  std::string asked;
  for (const auto& r : requests) {
    if (r.messages().dump().find(kCuriosityMarker) != std::string::npos) asked = r.last_user_text();
  }
  EXPECT_NE(asked.find("学习主题: 傅里叶变换\n已看3个相关视频\n视频内容摘要:\n【傅里叶变换第0讲】: "), std::string::npos)
      << asked;
  EXPECT_NE(asked.find("\n---\n【傅里叶变换第2讲】: "), std::string::npos) << asked;
  EXPECT_NE(asked.find("\n\n3/10个视频（上限3/10）。请判断是继续搜索还是已足够，并评估内容丰度。"), std::string::npos) << asked;

  const std::string log = read_text(core::LEARNING_LOG_FILE());
  // The dive's own entry points to no single note, so its link is empty.
  EXPECT_NE(log.find("`分类:深度搜索/傅里叶变换` | `傅里叶变换` | [查看笔记]()"), std::string::npos) << log;
  // Each video watched was learned with the dive's topic.
  for (const char* bvid : {"BV1Da4y1C7x0", "BV1Da4y1C7x1", "BV1Da4y1C7x2"}) {
    EXPECT_TRUE(note_of(bvid)) << bvid << "\n" << output;
  }
}

// A single video does not lead to a judgement. The dive ends after its first search, without
// trying the topic's variants.
TEST_F(CuriosityTest, OneWatchedVideoAsksNoJudgement) {
  search->results[kTopic] = Json::array({add_video(0, 200)});
  auto agent = diving_agent();
  const auto [watched, findings] = run(agent->curiosity_deep_dive(kTopic));
  EXPECT_EQ(watched, 1);
  EXPECT_TRUE(findings.empty());
  EXPECT_EQ(judgements(), 0u);
  EXPECT_EQ(search->searches.size(), 1u);
}

TEST_F(CuriosityTest, AnAnswerWithoutJsonEndsTheDiveWithoutFindings) {
  search->results[kTopic] = Json::array({add_video(0, 200), add_video(1, 200)});
  judge_with("内容不错，可以停止了");
  auto agent = diving_agent();
  const auto [watched, findings] = run(agent->curiosity_deep_dive(kTopic));
  EXPECT_EQ(watched, 2);
  EXPECT_TRUE(findings.empty());
  // The reader's fallback says not to continue, so the unreadable answer ends the dive in the
  // ordinary way, with the fallback's reason printed.
  EXPECT_NE(output.find("原因: AI返回解析失败"), std::string::npos) << output;
  EXPECT_EQ(search->searches.size(), 1u);
  // The notes of the two videos are logged; the dive itself is not.
  EXPECT_EQ(read_text(core::LEARNING_LOG_FILE()).find("深度搜索/"), std::string::npos);
}

TEST_F(CuriosityTest, ShortUnderstandingAddsNoSummarySoNoJudgementIsAsked) {
  search->results[kTopic] = Json::array({add_video(0, 40), add_video(1, 40)});
  auto agent = diving_agent();
  const auto [watched, findings] = run(agent->curiosity_deep_dive(kTopic));
  EXPECT_EQ(watched, 2);
  EXPECT_EQ(judgements(), 0u);
  // Both were handed to the learning step, which keeps its own floor of 100 characters.
  const std::string refused = "learn_from_video 拒绝内容不足归档: 40字<100";
  const auto first = output.find(refused);
  ASSERT_NE(first, std::string::npos) << output;
  // The second search starts one past the first hit, so the same line cannot be counted twice.
  EXPECT_NE(output.find(refused, first + 1), std::string::npos) << output;
}

// A later dive watches a video whose note (filed by an earlier dive) the user deleted; the dive
// learns for the agent, so it files no note of that video again.
TEST_F(CuriosityTest, AVideoWhoseNoteTheUserDeletedIsNotFiledAgainByALaterDive) {
  constexpr const char* kBvid = "BV1Da4y1C7x0";
  search->results[kTopic] = Json::array({add_video(0, 200)});
  run(diving_agent()->curiosity_deep_dive(kTopic));
  const auto note = note_of(kBvid);
  ASSERT_TRUE(note) << output;
  // Plays the user's part: it deletes the note through the classifier, which also remembers the
  // deletion for this bvid.
  knowledge::KnowledgeBaseClassifier panel;
  ASSERT_TRUE(panel.delete_note(*note).ok);

  // A new agent on the same data folder. The video still counts as watched; just the filing of its
  // note is refused.
  const auto [watched, findings] = run(diving_agent()->curiosity_deep_dive(kTopic));
  EXPECT_EQ(watched, 1);
  EXPECT_NE(output.find("该视频的笔记已被用户删除，不再重新归档"), std::string::npos) << output;
  EXPECT_FALSE(note_of(kBvid));
  EXPECT_TRUE(panel.deleted_by_user(kBvid));
}

TEST_F(CuriosityTest, ASearchFailureEndsTheDive) {
  // An object with "error" in place of an array. An empty array would send the dive on to the
  // topic's variants, whereas this stops it after one search.
  search->results[kTopic] = Json{{"error", "未登录，无法搜索视频"}};
  auto agent = diving_agent();
  const auto [watched, findings] = run(agent->curiosity_deep_dive(kTopic));
  EXPECT_EQ(watched, 0);
  EXPECT_EQ(search->searches.size(), 1u);
  EXPECT_NE(output.find("搜索失败: 未登录，无法搜索视频"), std::string::npos) << output;
}

TEST_F(CuriosityTest, TheSiteSearchUsesTheAgentsCredentialAndStripsMarkup) {
  constexpr const char* kPath = "/x/web-interface/wbi/search/type";
  site.route("GET", kPath, [](const httplib::Request&, httplib::Response& res) {
    Json hits = Json::array();
    // Five hits are served whatever the caller asks for, so the cut to three has to happen on the
    // agent's side, as do the removal of the markup and the dropping of the author.
    for (int i = 0; i < 5; ++i) {
      hits.push_back(Json{{"title", "<em class=\"keyword\">傅里叶</em>变换" + std::to_string(i)},
                          {"bvid", "BV1Da4y1C7x" + std::to_string(i)},
                          {"author", "老师"}});
    }
    res.set_content(FakeSite::envelope(0, "0", Json{{"result", hits}}), "application/json");
  });
  auto agent = make_agent();
  // Before login there is no credential to search with.
  EXPECT_TRUE(run(agent->agent_runner->_search_videos(kTopic, 3)).contains("error"));
  EXPECT_EQ(site.count(kPath), 0u);

  ASSERT_TRUE(run(agent->initialize_login()));
  const Json hits = run(agent->agent_runner->_search_videos(kTopic, 3));
  EXPECT_EQ(hits, (Json::array({Json{{"title", "傅里叶变换0"}, {"bvid", "BV1Da4y1C7x0"}},
                                Json{{"title", "傅里叶变换1"}, {"bvid", "BV1Da4y1C7x1"}},
                                Json{{"title", "傅里叶变换2"}, {"bvid", "BV1Da4y1C7x2"}}})));
  ASSERT_EQ(site.count(kPath), 1u);
  const auto sent = site.requests_to(kPath).front();
  EXPECT_EQ(sent.param("keyword"), kTopic);
  EXPECT_EQ(sent.param("search_type"), "video");
  EXPECT_FALSE(sent.cookies.at("SESSDATA").empty());

  // The server error is scripted ten times over, so that a repeated request meets it again and the
  // search has to report an error.
  site.script(kPath, FakeSite::http_500(), 10);
  EXPECT_TRUE(run(agent->agent_runner->_search_videos(kTopic, 3)).contains("error"));
}

}  // namespace
}  // namespace mirawen::brain
