/*
 * Tests how a video's subtitles become the understanding text used for a decision, and what is
 * returned when they can't. Most cases register a fake video on the site, set the fake model's
 * reply where one matters, then run the agent and compare the returned flag and text. Others call
 * the mode parser, the music check or the judging and verifying steps directly. The site, model,
 * clock and captured output belong to the fixture, so videos, replies and call counts carry over
 * between agents made within one test.
 */
#include "brain/agent_brain.hpp"

#include "utils/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/brain_fixture.hpp"

#include <string>
#include <utility>

namespace mirawen::brain::video_understanding_test {
namespace {

using test::BrainTest;
using test::FakeSite;

constexpr const char* kBvid = "BV1Vu4y1D7eX";
constexpr const char* kTitle = "线性代数 矩阵乘法讲解";
// Expected whenever neither subtitles nor speech yield anything in the default mode. Being a
// std::string, it lets std::pair deduce the same type that understand() returns.
const std::string kNoUnderstanding = "[视频理解不足: ASR未开启; 字幕已判定无关，未启用 ASR/视觉理解]";
constexpr const char* kInsufficient = R"({"sufficient": false, "reason": "缺少要点"})";

// The site's subtitle file of one cue.
std::string subtitle_file(const std::string& text) {
  return Json{{"body", Json::array({Json{{"from", 0}, {"to", 2}, {"content", text}}})}}.dump();
}

// "线性代数矩阵乘法" repeated and cut to `chars` code points: a text that fits the title.
std::string on_topic(std::size_t chars) {
  // The loop adds ten code points at a time and may overshoot, so the cut makes the length exact:
  // for 31, four copies give 40 and the last 9 are dropped. The threshold tests depend on this
  // precision.
  std::string text;
  while (utils::cp_len(text) < chars) text += "线性代数矩阵乘法讲解";
  return utils::cp_cut(text, chars);
}

class VideoUnderstandingTest : public BrainTest {
 protected:
  // The video with one subtitle track whose text is `text`; none when `text` is empty.
  void add_video(const std::string& text) {
    FakeSite::Video v;
    v.bvid = kBvid;
    v.aid = 3801;
    v.cid = 3802;
    v.title = kTitle;
    v.desc = "矩阵乘法";
    v.duration = 300;
    if (!text.empty()) {
      v.tracks = R"([{"lan": "zh-CN", "subtitle_url": "/bfs/subtitle/zh.json"}])";
      // The key must equal the last segment of the track's subtitle_url, which is how the two are
      // paired here.
      v.subtitle_files = {{"zh.json", subtitle_file(text)}};
    }
    site.set_direct_signature(true);
    site.add_video(v);
  }

  // Makes a new agent on each call, so nothing held in an agent carries over, while the registered
  // video and the model's request log do. An empty mode means the default: every source plus the
  // judgement.
  std::pair<bool, std::string> understand(const std::string& mode = "") {
    auto agent = make_agent();
    return run(agent->understand_video_for_decision(kBvid, kTitle, mode));
  }

  std::size_t model_calls() const { return model.model_requests().size(); }
};

TEST(UnderstandModesTest, EachModeNamesItsSources) {
  struct Row {
    const char* mode;
    bool subtitle, asr, vision, judge;
  };
  // Empty, "all" and unrecognised modes fall back to every source. Only these keep the judgement;
  // naming sources explicitly turns it off, which ForcedModesWithoutSpeechSayWhy relies on.
  const Row rows[] = {
      {"", true, true, true, true},
      {"all", true, true, true, true},
      {"ALL_CAPS_UNKNOWN", true, true, true, true},
      {"subtitle_only", true, false, false, false},
      {"asr_only", false, true, false, false},
      {"vision_only", false, false, true, false},
      {"subtitle+asr", true, true, false, false},
      {"subtitle+vision", true, false, true, false},
      {"asr+vision", false, true, true, false},
  };
  for (const auto& r : rows) {
    const UnderstandModes m = understand_modes(r.mode);
    EXPECT_EQ(m.subtitle, r.subtitle) << r.mode;
    EXPECT_EQ(m.asr, r.asr) << r.mode;
    EXPECT_EQ(m.vision, r.vision) << r.mode;
    EXPECT_EQ(m.judge, r.judge) << r.mode;
  }
}

TEST(MusicOnlySubtitleTest, CountsMarksAsCodePoints) {
  // 35 marks in groups of 7, each followed by a blank: 40 code points, far more bytes.
  std::string marks;
  for (int g = 0; g < 5; ++g) marks += "♪♫🎵🎶🎤🎧🎸 ";
  // Five groups of seven marks and a blank give 5 * 8 = 40. An assertion is used because the rows
  // below mean little if the length is counted in bytes.
  ASSERT_EQ(utils::cp_len(marks), 40u);
  struct Row {
    std::string text;
    bool music;
  };
  // The length limit lies between 19 and 20 characters. The last two rows both hold 11 marks and
  // differ only in blanks: one unbroken run counts as a single word, four runs exceed the limit of
  // three.
  const Row rows[] = {
      {marks, true},
      {"", false},
      {"♪♪♪♪♪♪♪♪♪♪♪♪♪♪♪♪♪♪♪", false},  // 19 characters: too short to judge
      {"♪♪♪♪♪♪♪♪♪♪♪♪♪♪♪♪♪♪♪♪", true},
      {"今天我们讲线性代数里的矩阵乘法以及它的几何意义 ♪", false},
      {"                    ab", true},  // almost only white space
      // More than 10 marks beside at most 3 real words.
      {"♪♪♪♪♪♪♪♪♪♪♪ 啦啦啦啦啦啦啦啦啦啦啦啦啦啦啦啦啦啦啦啦啦啦啦啦啦啦", true},
      {"♪♪♪♪♪♪♪♪♪♪♪ 啦啦啦啦啦啦啦 啦啦啦啦啦啦啦 啦啦啦啦啦啦啦 啦啦啦啦啦啦啦", false},
  };
  for (const auto& r : rows) EXPECT_EQ(BrainVideoMixin::_is_music_only_subtitle(r.text), r.music) << r.text;
}

TEST_F(VideoUnderstandingTest, DefaultsWithoutUsableSubtitleGiveTheInsufficiencyText) {
  add_video(on_topic(120));
  model.reply_text(kInsufficient);
  EXPECT_EQ(understand(), std::pair(false, kNoUnderstanding));

  // The same video without subtitles: the same text, and the model is never asked.
  FakeSite::Video bare;
  bare.bvid = "BV1Nn4y1D7eY";
  bare.aid = 3803;
  bare.cid = 3804;
  bare.title = kTitle;
  site.add_video(bare);
  // The log already holds the request from the first half, so the check is that the count doesn't
  // grow, not that it is zero.
  const auto before = model_calls();
  auto agent = make_agent();
  EXPECT_EQ(run(agent->understand_video_for_decision(bare.bvid, kTitle)), std::pair(false, kNoUnderstanding));
  EXPECT_EQ(model_calls(), before);
  EXPECT_NE(output.find("📭 无可用字幕"), std::string::npos);
}

TEST_F(VideoUnderstandingTest, SubtitleCountsOnlyAboveThirtyCharacters) {
  site.set_direct_signature(true);
  // The two lengths straddle the limit: 30 fails, 31 passes. Each gets its own video id and
  // subtitle file, since both videos end up on the same site.
  for (const std::size_t chars : {30u, 31u}) {
    SCOPED_TRACE(chars);
    site.add_video([&] {
      FakeSite::Video v;
      v.bvid = chars == 30 ? "BV1Th4y1D730" : "BV1Th4y1D731";
      v.aid = static_cast<std::int64_t>(3800 + chars);
      v.cid = static_cast<std::int64_t>(4800 + chars);
      v.title = kTitle;
      const std::string file = "zh" + std::to_string(chars) + ".json";
      v.tracks = R"([{"lan": "zh-CN", "subtitle_url": "/bfs/subtitle/)" + file + R"("}])";
      v.subtitle_files = {{file, subtitle_file(on_topic(chars))}};
      return v;
    }());
    auto agent = make_agent();
    auto [ok, text] = run(agent->understand_video_for_decision(chars == 30 ? "BV1Th4y1D730" : "BV1Th4y1D731",
                                                               kTitle, "subtitle_only"));
    // Too short to count, the fetched text still comes back as the reason.
    EXPECT_EQ(ok, chars == 31);
    EXPECT_EQ(text, on_topic(chars));
  }
}

TEST_F(VideoUnderstandingTest, SufficientSubtitleIsTheUnderstanding) {
  add_video(on_topic(120));
  EXPECT_EQ(understand(), std::pair(true, on_topic(120)));
  // Exactly one rule is answered, so the judgement is asked once and no other model step runs.
  EXPECT_EQ(model.answered_rules(), std::vector<std::string>{"subtitle_sufficiency"});
  auto agent = make_agent();
  EXPECT_EQ(run(agent->understand_video_for_decision(kBvid, kTitle, "subtitle_only")).second, on_topic(120));
}

TEST_F(VideoUnderstandingTest, LowConfidenceSubtitleIsUsedWithoutAModelCall) {
  // The bracketed prefix is part of the subtitle text itself. It is expected back unchanged, and
  // it settles the outcome before any judgement.
  const std::string text = "[低置信度字幕, track=zh-CN, overlap=0.20] " + on_topic(60);
  add_video(text);
  EXPECT_EQ(understand(), std::pair(true, text));
  EXPECT_EQ(model_calls(), 0u);
  EXPECT_NE(output.find("低置信度字幕(有关键词弱关联)"), std::string::npos);
}

TEST_F(VideoUnderstandingTest, MusicOnlySubtitleIsKeptWhenJudgedInsufficient) {
  std::string marks;
  for (int g = 0; g < 5; ++g) marks += "♪♫🎵🎶🎤🎧🎸 ";
  // The track's text must still fit the title for the fetcher to keep it.
  const std::string text = std::string(kTitle) + " " + std::string(utils::strip(marks));
  add_video(text);
  model.reply_text(kInsufficient);
  auto [ok, got] = understand();
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, text);
  EXPECT_NE(output.find("字幕以音乐标记为主"), std::string::npos);
  // The subtitle stands despite the negative judgement, so the costlier step of downloading the
  // video must not start.
  EXPECT_EQ(output.find("下载视频"), std::string::npos);
}

TEST_F(VideoUnderstandingTest, ForcedModesWithoutSpeechSayWhy) {
  add_video(on_topic(120));
  // The subtitle is never consulted in this mode, so the reason names the forced mode instead of
  // ASR being off.
  EXPECT_EQ(understand("vision_only"),
            std::pair(false, std::string("[视频理解不足: force_mode指定跳过; 字幕已判定无关，未启用 ASR/视觉理解]")));
  // Without the judgement the fetched subtitle is not rejected and stands.
  EXPECT_EQ(understand("subtitle+vision"), std::pair(true, on_topic(120)));
  EXPECT_TRUE(model.answered_rules().empty());
}

TEST_F(VideoUnderstandingTest, DegradedWindowJudgesByLength) {
  auto agent = make_agent();
  // Puts the end of the degraded window 60 seconds ahead on the fixture's clock, so both
  // judgements fall inside it.
  agent->_ai_degraded_until = clock->epoch_seconds() + 60;
  // Length must exceed 200 here, a stricter limit than the 150 used after an unreadable reply.
  for (const auto& [chars, sufficient] : {std::pair{200u, false}, std::pair{201u, true}}) {
    auto [got, reason] =
        run(agent->_ai_judge_subtitle_sufficiency(kTitle, on_topic(chars), {}, "知识", 300, "", ""));
    EXPECT_EQ(got, sufficient) << chars;
    EXPECT_EQ(reason, "AI降级，按长度判断");
  }
  EXPECT_EQ(model_calls(), 0u);
}

TEST_F(VideoUnderstandingTest, JudgementFallsBackToLengthOnUnreadableReply) {
  auto agent = make_agent();
  // The reply holds no JSON. The count of 2 matches the two judgements made by the loop.
  model.reply_text("说不好", 2);
  for (const auto& [chars, sufficient] : {std::pair{150u, false}, std::pair{151u, true}}) {
    auto [got, reason] = run(agent->_ai_judge_subtitle_sufficiency(kTitle, on_topic(chars), {}, "", 0, "", ""));
    EXPECT_EQ(got, sufficient) << chars;
    EXPECT_EQ(reason, "默认规则(>150字)");
  }
}

TEST_F(VideoUnderstandingTest, VerificationReadsTheVerdict) {
  auto agent = make_agent();
  // The JSON sits between stray words, so the parser has to find the object inside the reply. The
  // summary is then appended to the reason after a separator.
  model.reply_text(R"(结果 {"match": false, "confidence": 0.95, "reason": "讲做菜", "content_summary": "红烧肉"} 完)");
  const api::SubtitleVerdict v = run(agent->_ai_verify_subtitle_content(kTitle, "今天做红烧肉", ""));
  EXPECT_FALSE(v.match);
  EXPECT_DOUBLE_EQ(v.confidence, 0.95);
  EXPECT_EQ(v.reason, "讲做菜 | 实际内容:红烧肉");

  // With no JSON to read, the verdict falls back to a match, but at a low confidence of 0.4, so an
  // unreadable answer doesn't discard the subtitle.
  model.reply_text("无法判断");
  const api::SubtitleVerdict fallback = run(agent->_ai_verify_subtitle_content(kTitle, "今天做红烧肉", ""));
  EXPECT_TRUE(fallback.match);
  EXPECT_DOUBLE_EQ(fallback.confidence, 0.4);
  EXPECT_EQ(fallback.reason, "AI验证异常-默认放行");
}

}  // namespace
}  // namespace mirawen::brain::video_understanding_test
