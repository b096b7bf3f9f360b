// One rule for the score in a model's answer, through every caller that reads one, each reached
// through its entry point with the fake model answering the row's score: the panel's analysis of a
// video, the two video agents, the console's analysis, the uploader batch, the revisit, the agent's
// own decision, the cover impression and the download gate. A caller takes the row's number, or
// has no score: the scoring callers then say the scoring failed and file nothing.

#include "brain/agent_brain.hpp"
#include "brain/decision.hpp"
#include "brain/video_analysis.hpp"
#include "cli/manual_analysis.hpp"
#include "cli/menu_revisit.hpp"
#include "cli/menu_up_batch.hpp"
#include "cli/video_agent.hpp"
#include "core/globals.hpp"
#include "corvane_bot/video_modes.hpp"
#include "support/brain_fixture.hpp"
#include "support/fake_search.hpp"
#include "support/fake_site_uploader.hpp"
#include "support/scripted_console.hpp"
#include "support/test_root.hpp"
#include "utils/json_access.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <optional>

namespace mirawen::cli::score_rule_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTitle = "线性代数 矩阵乘法讲解";
constexpr const char* kUploader = "数学老师";
constexpr const char* kFailed = "AI 评分失败：";

struct Row {
  const char* name;
  const char* score;  // the `score` member as JSON text; null: the answer has no such member
  std::optional<double> want;
};

const Row kRows[] = {
    {"a whole number", "8", 8.0},
    {"a fraction", "7.5", 7.5},
    {"zero", "0", 0.0},
    {"ten", "10", 10.0},
    {"numeric text", R"("8")", 8.0},
    {"numeric text with blanks", R"(" 8.5 ")", 8.5},
    {"missing", nullptr, std::nullopt},
    {"null", "null", std::nullopt},
    {"empty text", R"("")", std::nullopt},
    {"false", "false", std::nullopt},
    {"true", "true", std::nullopt},
    {"an empty map", "{}", std::nullopt},
    {"an empty list", "[]", std::nullopt},
    {"eleven", "11", std::nullopt},
    {"minus one", "-1", std::nullopt},
    {"eleven as text", R"("11")", std::nullopt},
    {"a number inside text", R"("8/10")", std::nullopt},
};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string on_topic(std::size_t chars) {
  std::string text;
  while (utils::cp_len(text) < chars) text += "线性代数矩阵乘法讲解";
  return utils::cp_cut(text, chars);
}

// The model's decision with the row's score member.
std::string decision_answer(const Row& row) {
  std::string answer = R"({"thought": "讲得清楚", "learning_topic": "")";
  if (row.score) answer += std::string(R"(, "score": )") + row.score;
  return answer + "}";
}

// The number a caller showed between `before` and "/10"; nothing when it showed none there.
std::optional<double> shown_score(std::string_view out, std::string_view before) {
  const auto at = out.find(before);
  if (at == std::string_view::npos) return std::nullopt;
  const auto from = at + before.size();
  const auto end = out.find("/10", from);
  if (end == std::string_view::npos) return std::nullopt;
  return utils::number_of(Json(std::string(out.substr(from, end - from))));
}

std::size_t notes_below(const fs::path& root) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".md") ++n;
  }
  return n;
}

class ScoreRuleTest : public test::BrainTest {
 protected:
  void SetUp() override {
    BrainTest::SetUp();
    kb = core::FROZEN_KNOWLEDGE_BASE_DIR();
    test::remove_test_tree(kb);
    web = std::make_unique<test::ScopedEnv>("MIRAWEN_HOST_MAP", site.host_map() + "," + search.host_map());
    site.set_direct_signature(true);
  }
  void TearDown() override {
    web.reset();
    BrainTest::TearDown();
  }

  // The stock roles, with the decision (every caller's prompt carries the brain's) and the cover
  // answered by the row.
  void answer(const Row& row) {
    model.clear_rules();
    model.add_rule("decision", "一个在B站认真看视频、学习知识的AI", decision_answer(row));
    const std::string text = !row.score ? "" : row.score[0] == '"' ? Json::parse(row.score).get<std::string>() : row.score;
    model.add_rule("cover", "你是一位毒舌但专业的B站视频评委", row.score ? "封面清楚 Score:" + text : "封面清楚但没有给分");
    for (const auto& role : test::stock_model_roles()) model.add_rule(role.name, role.marker, role.reply);
  }

  // A video with subtitles on the site; each row has its own, so no row meets another's note.
  std::string add_video(int row) {
    char bvid[16];
    std::snprintf(bvid, sizeof bvid, "BV1Scores%02da", row);
    test::FakeSite::Video v;
    v.bvid = bvid;
    v.aid = 4100 + row;
    v.cid = 6100 + row;
    v.title = kTitle;
    v.owner = kUploader;
    v.desc = "矩阵乘法";
    v.duration = 300;
    v.tracks = R"([{"lan": "zh-CN", "subtitle_url": "/bfs/subtitle/zh.json"}])";
    v.subtitle_files = {{"zh.json", Json{{"body", Json::array({{{"from", 0}, {"to", 2}, {"content", on_topic(400)}}})}}
                                        .dump()}};
    site.add_video(v);
    return bvid;
  }

  // Runs `caller` for every row: it answers the score it showed (nothing when it showed none) and
  // what it printed or returned. A scoring caller that has no score says the scoring failed and,
  // where it files, leaves the knowledge base without a note; a score of 7 or more (every filing
  // caller's bar) files one.
  void for_every_row(const std::function<std::pair<std::optional<double>, std::string>(const Row&, int)>& caller,
                     bool files) {
    int i = 0;
    for (const Row& row : kRows) {
      SCOPED_TRACE(row.name);
      test::remove_test_tree(kb);
      answer(row);
      const auto [score, out] = caller(row, i++);
      EXPECT_EQ(score, row.want) << out;
      EXPECT_EQ(contains(out, kFailed), !row.want) << out;
      if (files) EXPECT_EQ(notes_below(kb), row.want && *row.want >= 7.0 ? 1u : 0u) << out;
    }
  }

  fs::path kb;
  test::FakeSearch search;
  std::unique_ptr<test::ScopedEnv> web;
};

TEST_F(ScoreRuleTest, ThePanelsAnalysis) {
  for_every_row(
      [this](const Row&, int i) {
        const brain::AnalysisOutcome out =
            run(brain::analyze_bilibili_video_input(add_video(i), "all", "", knowledge::Filing::kForUser));
        EXPECT_EQ(out.ok, contains(out.message, "，评分 ")) << out.message;
        return std::pair(shown_score(out.message, "，评分 "), out.message);
      },
      true);
}

TEST_F(ScoreRuleTest, TheOneInstructionAgentsAnalysis) {
  auto agent = make_agent();
  for_every_row(
      [&](const Row&, int i) {
        const std::string out = run(_inner_analyze_video(*agent, add_video(i), kTitle, kUploader));
        return std::pair(shown_score(out, "\n评分: "), out);
      },
      false);
}

TEST_F(ScoreRuleTest, TheMultiTurnAgentsAnalysis) {
  auto agent = make_agent();
  for_every_row(
      [&](const Row&, int i) {
        const std::string bvid = add_video(i);
        AgentRun agent_run{*agent, bvid, kTitle, kUploader, "https://www.bilibili.com/video/" + bvid, 4100 + i, kb,
                           {}, {}, {}};
        test::ScriptedConsole console;
        const std::string out = run(_agent_analyze_video(agent_run));
        return std::pair(shown_score(out, "\nAI评分: "), out + "\n" + console.output());
      },
      true);
}

TEST_F(ScoreRuleTest, TheConsolesAnalysis) {
  for_every_row(
      [this](const Row&, int i) {
        test::ScriptedConsole console({add_video(i), "", "", ""});
        run(manual_video_analysis());
        const std::string out = console.output();
        return std::pair(shown_score(out, "  AI评分: "), out);
      },
      true);
}

TEST_F(ScoreRuleTest, TheUploaderBatch) {
  test::FakeUploaderSite uploader{site};
  uploader.uploads = 1;
  test::FakeSite::Video v;
  v.bvid = test::FakeUploaderSite::bvid(0);
  v.aid = 9000;
  v.cid = 9500;
  v.title = kTitle;
  v.owner = test::FakeUploaderSite::kName;
  v.duration = 300;
  v.tracks = R"([{"lan": "zh-CN", "subtitle_url": "/bfs/subtitle/zh.json"}])";
  v.subtitle_files = {{"zh.json", Json{{"body", Json::array({{{"from", 0}, {"to", 2}, {"content", on_topic(400)}}})}}
                                      .dump()}};
  site.add_video(v);
  for_every_row(
      [this](const Row&, int) {
        test::ScriptedConsole console({"12345", "", "", ""});
        run(up_homepage_learn());
        const std::string out = console.output();
        return std::pair(shown_score(out, "  AI评分: "), out);
      },
      true);
}

TEST_F(ScoreRuleTest, TheRevisit) {
  for_every_row(
      [this](const Row& row, int i) {
        const std::string bvid = add_video(i);
        const fs::path note = kb / "数学/线性代数" / ("[" + bvid + "] - " + kTitle + ".md");
        const std::string before = "# " + std::string(kTitle) + "\n## [BRAIN] AI内容总结\n" + on_topic(300);
        test::write_file(note, before);
        test::ScriptedConsole console;
        const RevisitOutcome outcome =
            run(revisit_knowledge_video(bvid, kTitle, kUploader, "数学/线性代数", note, "optimize"));
        const std::string out = console.output();
        EXPECT_EQ(outcome.reached, row.want.has_value()) << out;
        if (!row.want) EXPECT_EQ(test::read_file(note), before);
        return std::pair(shown_score(out, "  AI评分: "), out);
      },
      false);
}

// The agent's tolerant decoder takes a score by the same rule: the row's number is a usable
// decision's score, and anything else never makes the decision usable.
TEST_F(ScoreRuleTest, TheAgentsDecision) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    brain::LocalEstimateInputs inputs;
    inputs.title = kTitle;
    const auto decision = brain::read_video_decision(decision_answer(row), inputs);
    EXPECT_EQ(decision.usable(), row.want.has_value()) << decision.note;
    if (row.want) EXPECT_EQ(decision.value["score"].get<double>(), *row.want);
  }
}

// The cover impression takes the number after its "Score:" mark by the rule; without a score the
// neutral 5.0 stands and the description is the reply's start.
TEST_F(ScoreRuleTest, TheCoverImpression) {
  set_live("vision", "multimodal_enabled", true);
  auto agent = make_agent();
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    answer(row);
    const auto [description, score] = run(agent->analyze_vision("https://i0.hdslb.com/bfs/archive/cover.jpg"));
    EXPECT_EQ(score, row.want.value_or(5.0));
    EXPECT_EQ(description == "封面清楚", row.want.has_value()) << description;
  }
}

// The download gate's score: no score counts as 0, so it never opens the download (threshold 7).
TEST_F(ScoreRuleTest, TheDownloadGate) {
  test::TempDir dir;
  corvane_bot::BotSettings settings;
  settings.api_key = "sk-test";
  settings.base_url = model.api_base();
  corvane_bot::VideoUnderstanding understanding(settings,
                                                corvane_bot::ModelClient(settings, corvane_bot::BotState(dir.path())));
  corvane_bot::VideoAsset asset;
  asset.bvid = "BV1Scores99a";
  asset.title = kTitle;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    model.clear_rules();
    std::string gate = R"({"download": true, "reason": "要看画面", "visual_need": 9)";
    if (row.score) gate += std::string(R"(, "score": )") + row.score;
    model.add_rule("gate", "是否值得下载视频", gate + "}");
    const Json verdict = run(understanding.smart_gate(asset));
    EXPECT_EQ(verdict["score"].get<double>(), row.want.value_or(0.0));
    EXPECT_EQ(verdict["download"].get<bool>(), row.want.value_or(0.0) >= 7.0);
  }
}

}  // namespace
}  // namespace mirawen::cli::score_rule_test
