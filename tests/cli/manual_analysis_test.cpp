// The console's manual analysis against the fake site and model: the answer rules, the subtitle
// probe, the mode and understanding-mode tables, the retries of the understanding, the decision
// repair and the archive.

#include "cli/manual_analysis.hpp"

#include "brain/agent_brain.hpp"
#include "core/globals.hpp"
#include "core/user_data.hpp"
#include "support/brain_fixture.hpp"
#include "support/fake_search.hpp"
#include "support/scripted_console.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mirawen::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBvid = "BV1Le4y1N7aQ";
constexpr const char* kTitle = "线性代数 矩阵乘法讲解";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto pos = text.find(part); pos != std::string_view::npos; pos = text.find(part, pos + part.size())) ++n;
  return n;
}

std::string on_topic(std::size_t chars) {
  std::string text;
  while (utils::cp_len(text) < chars) text += "线性代数矩阵乘法讲解";
  return utils::cp_cut(text, chars);
}

TEST(ManualAnalysisAnswers, UploaderNamesModesAndPlayerReplies) {
  const std::pair<const char*, bool> names[] = {{"ab", false}, {"abc", false}, {"a", false}, {"科技", true},
                                                {"abcd", true}, {"科", false}};
  for (const auto& [answer, uploader] : names) EXPECT_EQ(names_an_uploader(answer), uploader) << answer;
  const std::pair<const char*, const char*> modes[] = {{"", ""}, {"1", "subtitle_only"}, {"4", "subtitle+asr"},
                                                       {"7", "all"}, {"8", ""}, {"a", ""}};
  for (const auto& [answer, mode] : modes) EXPECT_EQ(understanding_mode(answer), mode) << answer;

  const Json listed = {{"data", {{"subtitle", {{"subtitles", Json::array({{{"lan", "zh"}}})}}}}}};
  const Json fallback = {{"data", {{"subtitle", {{"subtitles", Json::array()}}}, {"subtitles", Json::array({1})}}}};
  const Json none = {{"code", -403}, {"data", nullptr}};
  EXPECT_EQ(_check_response("A", listed), std::make_pair(std::string("A"), true));
  EXPECT_EQ(_check_response("B", fallback).second, true);
  EXPECT_EQ(_check_response("C", none).second, false);
}

class ManualAnalysisTest : public test::BrainTest {
 protected:
  void SetUp() override {
    BrainTest::SetUp();
    std::error_code ec;
    fs::remove_all(core::FROZEN_KNOWLEDGE_BASE_DIR(), ec);
    web = std::make_unique<test::ScopedEnv>("MIRAWEN_HOST_MAP", site.host_map() + "," + search.host_map());
    site.set_direct_signature(true);
  }
  void TearDown() override {
    web.reset();
    BrainTest::TearDown();
  }
  void add_video(const std::string& bvid, std::int64_t cid, bool with_subtitles) {
    test::FakeSite::Video v;
    v.bvid = bvid;
    v.aid = 7000 + cid;
    v.cid = cid;
    v.title = kTitle;
    v.owner = "数学老师";
    v.desc = "矩阵乘法";
    v.duration = 300;
    if (with_subtitles) {
      v.tracks = R"([{"lan": "zh-CN", "subtitle_url": "/bfs/subtitle/zh.json"}])";
      v.subtitle_files = {{"zh.json", Json{{"body", Json::array({{{"from", 0}, {"to", 2}, {"content", on_topic(400)}}})}}
                                          .dump()}};
    }
    site.add_video(v);
  }
  std::string analyse(std::vector<std::string> lines) {
    test::ScriptedConsole console(std::move(lines));
    run(manual_video_analysis());
    return console.output();
  }

  test::FakeSearch search;
  std::unique_ptr<test::ScopedEnv> web;
};

TEST_F(ManualAnalysisTest, TheProbeTagsListedTracksAndRefusals) {
  add_video(kBvid, 1, true);
  auto agent = make_agent();
  EXPECT_EQ(run(probe_subtitles(*agent, {kBvid})), (std::map<std::string, bool>{{kBvid, true}}));
  test::ScriptedAnswer forbidden;
  forbidden.status = 403;
  forbidden.body = "forbidden";
  site.script("/x/player/wbi/v2", forbidden);
  EXPECT_EQ(run(probe_subtitles(*agent, {"BV1Nosub00aa"})), (std::map<std::string, bool>{{"BV1Nosub00aa", false}}));
}

TEST_F(ManualAnalysisTest, ABvIdIsAnalysedScoredAndFiled) {
  add_video(kBvid, 5801, true);
  const std::string out = analyse({kBvid, "", "只看公式", ""});
  EXPECT_TRUE(contains(out, "|  视频: 线性代数 矩阵乘法讲解\n  |  UP主: @数学老师")) << out;
  EXPECT_TRUE(contains(out, "[OK] 意图: 只看公式"));
  EXPECT_TRUE(contains(out, "[OK] 分析方式: 默认智能流程"));
  EXPECT_EQ(occurrences(out, "[1/4] 理解视频内容 (字幕/ASR)..."), 1u);
  EXPECT_TRUE(contains(out, "  AI评分: 8.2/10"));
  EXPECT_TRUE(contains(out, "[OK] 知识已归档到知识库！")) << out;
  EXPECT_TRUE(contains(out, "📦 是否同时把该视频内容导出为其他格式？"));
  EXPECT_TRUE(contains(out, "手动视频分析完成！"));
  bool intent_sent = false;
  for (const auto& r : model.model_requests()) {
    const Json m = r.messages();
    if (!m.empty() && contains(m[0].value("content", ""), "【用户额外要求】只看公式")) intent_sent = true;
  }
  EXPECT_TRUE(intent_sent);
}

TEST_F(ManualAnalysisTest, ModeOneStartsTheOneInstructionAgent) {
  add_video(kBvid, 5801, true);
  const std::string out = analyse({kBvid, "1", ""});
  EXPECT_TRUE(contains(out, "🤖 一句话Agent - 全自动执行模式"));
  EXPECT_TRUE(contains(out, "[WARN] 指令为空，退出"));
  EXPECT_FALSE(contains(out, "[模式] 客观分析"));
}

TEST_F(ManualAnalysisTest, AQuotedDecisionIsRepairedAndNoOtherCookieFileIsRead) {
  add_video(kBvid, 5801, true);
  fs::remove(core::COOKIE_FILE());
  model.clear_rules();
  model.add_rule("decision", "一个在B站认真看视频、学习知识的AI", "{'score': 7, 'thought': 'ok', 'learning_topic': 'AI'}");
  for (const auto& role : test::stock_model_roles()) model.add_rule(role.name, role.marker, role.reply);
  const std::string out = analyse({kBvid, "", "", "7"});
  EXPECT_TRUE(contains(out, "[HINT] 未登录(Cookie文件不存在)"));
  EXPECT_TRUE(contains(out, "[OK] 分析方式: 7 - all"));
  EXPECT_TRUE(contains(out, "  AI评分: 7/10\n  AI想法: ok\n  主题: AI")) << out;
  EXPECT_FALSE(contains(out, "[ERROR] AI决策失败"));
}

TEST_F(ManualAnalysisTest, AFinalUnderstandingFailureIsNotRetried) {
  add_video(kBvid, 5801, false);
  const std::string out = analyse({kBvid, "", "", "1"});
  EXPECT_TRUE(contains(out, "[WARN] 视频理解受限: [理解受限] ")) << out;
  EXPECT_EQ(occurrences(out, "[1/4] 理解视频内容 (字幕/ASR)..."), 1u) << out;
  EXPECT_FALSE(contains(out, "[RETRY] 第2/8次尝试"));
}

}  // namespace
}  // namespace mirawen::cli
