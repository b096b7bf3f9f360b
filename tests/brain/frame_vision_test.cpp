// Frame vision: the frame count, the sampling, the classic frames and the grid note, on videos
// made by the real ffmpeg.

#include "brain/agent_brain.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/brain_fixture.hpp"
#include "support/grid_media.hpp"

#include <string>
#include <vector>

namespace mirawen::brain {
namespace {

namespace fs = std::filesystem;
using test::BrainTest;

// The classic-frames test looks for this title spelled out in the request text, so a change here
// must be made there too.
constexpr const char* kTitle = "画面测试";
// These two openings tell the modes apart: a request is recognised as classic or grid by how its
// system message starts, so only the first words of each prompt are pinned.
constexpr const char* kFramesSystem = "你是视频内容分析助手，通过关键帧截图理解视频";
constexpr const char* kGridSystem = "你是视频图文笔记助手，必须同时参考画面证据和文本证据";

// The image parts of a recorded request's user message.
std::size_t image_parts(const test::ModelRequest& r) {
  // Held in a local so that the loop ranges over an object that outlives it, whatever messages()
  // returns.
  const Json messages = r.messages();
  std::size_t n = 0;
  // Message 0 is the system message and message 1 the user's. The at() calls throw if a part is
  // missing, so a malformed request fails the test instead of counting as zero images.
  for (const auto& part : messages.at(1).at("content")) n += part.at("type") == "image_url" ? 1 : 0;
  return n;
}

std::string system_text(const test::ModelRequest& r) { return r.messages().at(0).at("content").get<std::string>(); }

TEST(FrameSampleTest, SpreadsAtMostSixtyFramesEvenly) {
  // Of 400 frames 100 are wanted, but the cap leaves 60, a step of 400 / 60 = 6.67. Position 59 is
  // 393.33, rounded down to 393, so the last frames are not reached.
  const auto many = frame_sample_positions(400, 100);
  ASSERT_EQ(many.size(), 60u);
  EXPECT_EQ(many[0], 0u);
  EXPECT_EQ(many[1], 6u);   // 6.67 rounded down
  EXPECT_EQ(many[2], 13u);  // 13.33
  EXPECT_EQ(many[59], 393u);
  EXPECT_EQ(frame_sample_positions(8, 8), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  // Fewer frames than wanted: each is taken once and none is repeated to make up the number.
  EXPECT_EQ(frame_sample_positions(5, 8).size(), 5u);
  // A step of 2.5 gives 0, 2.5, 5 and 7.5, each rounded down.
  EXPECT_EQ(frame_sample_positions(10, 4), (std::vector<std::size_t>{0, 2, 5, 7}));
}

class FrameVisionTest : public BrainTest {
 protected:
  // Smart counting on, 8 frames as the fallback, and 10 to 60 as the bounds for a count that was
  // decided. The fallback lies below the lower bound on purpose of no clamping: the failure rows
  // below expect 8, not 10.
  static constexpr FrameCountSettings kSmart{true, 8, 10, 60};

  void SetUp() override {
    BrainTest::SetUp();
    // Points temporary files into this test's own folder, which lets the last test look for
    // leftovers under tmp.
    tmp_env = std::make_unique<test::ScopedEnv>("TMPDIR", tmp.path().string());
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp, while the folder the variable names still exists.
    tmp_env.reset();
    BrainTest::TearDown();
  }

  void allow_images() { set_live("vision", "multimodal_enabled", true); }

  // A 10-second moving picture in a folder of its own.
  fs::path make_video() {
    // Extracted frames go into vision_frames beside the video, so the tests find that folder
    // through the video's parent path.
    const fs::path file = tmp / "work" / "v.mp4";
    fs::create_directories(file.parent_path());
    test::TestMedia spec;
    spec.tone = false;
    test::make_test_video(file, spec);
    return file;
  }

  // Uses the overload that takes explicit settings; the one without them works from the agent's
  // own configuration.
  FrameCountDecision decide(AgentBrain& agent, FrameCountSettings settings, double duration) {
    return run(agent._ai_decide_frame_count(settings, kTitle, duration, {"教程"}, "知识", ""));
  }

  // Declared before tmp_env, so it is destroyed after it.
  test::TempDir tmp;
  std::unique_ptr<test::ScopedEnv> tmp_env;
};

TEST_F(FrameVisionTest, FrameCountIsFixedUnlessSmart) {
  auto agent = make_agent();
  const FrameCountDecision fixed = run(agent->_ai_decide_frame_count(kTitle, 300, {}, "", ""));
  EXPECT_TRUE(fixed.extract);
  EXPECT_EQ(fixed.count, 8);
  EXPECT_EQ(fixed.reason, "智能抽帧关闭，使用固定数量");
  EXPECT_TRUE(model.model_requests().empty());
}

TEST_F(FrameVisionTest, DegradedWindowCountsByDuration) {
  auto agent = make_agent();
  // Puts the end of the degraded window a minute ahead on the fixture's clock, so each decision
  // below falls inside it and the model is not asked.
  agent->_ai_degraded_until = clock->epoch_seconds() + 60;
  // The rows fit one frame per ten seconds held within 10 and 60: 45 s would give 4 and is raised
  // to 10, 200 s gives 20, and 3000 s is cut to 60.
  for (const auto& [seconds, frames] : {std::pair{45, 10}, std::pair{200, 20}, std::pair{600, 60}, std::pair{3000, 60}}) {
    const FrameCountDecision d = decide(*agent, kSmart, seconds);
    EXPECT_EQ(d.count, frames) << seconds;
    EXPECT_EQ(d.reason, "AI降级，按规则(duration=" + std::to_string(seconds) + "s)决定抽" + std::to_string(frames) + "帧");
  }
  EXPECT_TRUE(model.model_requests().empty());
}

TEST_F(FrameVisionTest, ModelCountIsKeptWithinTheBounds) {
  struct Row {
    const char* reply;
    bool extract;
    int count;
    std::string reason_start;
  };
  // A count of 5 is raised to 10 and 120 is cut to 60, even with prose around the JSON. A refusal
  // keeps its 0 and is not raised to the minimum. A count that is no number, or a reply without
  // JSON, still extracts, with the fallback of 8.
  const Row rows[] = {
      {R"({"should_extract": true, "frame_count": 5, "reason": "录屏"})", true, 10, "录屏"},
      {R"(好的 {"should_extract": true, "frame_count": 120, "reason": "快节奏"} 以上)", true, 60, "快节奏"},
      {R"({"should_extract": true, "frame_count": 35})", true, 35, "AI判断"},
      {R"({"should_extract": false, "frame_count": 0, "reason": "纯音乐"})", false, 0, "纯音乐"},
      {R"({"should_extract": true, "frame_count": "很多", "reason": "x"})", true, 8, "异常回退: "},
      {"抽二十帧吧", true, 8, "AI返回格式异常，使用默认值"},
  };
  auto agent = make_agent();
  for (const auto& row : rows) {
    model.reply_text(row.reply);
    const FrameCountDecision d = decide(*agent, kSmart, 300);
    EXPECT_EQ(d.extract, row.extract) << row.reply;
    EXPECT_EQ(d.count, row.count) << row.reply;
    EXPECT_TRUE(d.reason.starts_with(row.reason_start)) << row.reply << " -> " << d.reason;
  }
  const auto asked = model.model_requests().back();
  EXPECT_EQ(asked.model(), kBrainModel);
  EXPECT_NE(asked.last_user_text().find("视频时长: 300秒"), std::string::npos);
}

TEST_F(FrameVisionTest, WithoutImageInputNothingIsExtracted) {
  const fs::path video = make_video();
  auto agent = make_agent();
  // The video exists, so the refusal comes from the image setting alone. Both entry points must
  // stop before any work: no frame folder, no model request and no video lookup on the site.
  EXPECT_FALSE(run(agent->_extract_and_analyze_frames(video, "BV1Fr4y1V7sT", kTitle, "", 4)));
  EXPECT_FALSE(run(agent->_understand_with_vision_frames("BV1Fr4y1V7sT", kTitle, "")));
  EXPECT_FALSE(fs::exists(video.parent_path() / "vision_frames"));
  EXPECT_TRUE(model.model_requests().empty());
  EXPECT_TRUE(site.requests_to("/x/web-interface/view").empty());
}

TEST_F(FrameVisionTest, ClassicFramesGoInOneRequestAndTheirFolderIsRemoved) {
  allow_images();
  set_live("video", "frame_note_mode", "classic");
  const fs::path video = make_video();
  auto agent = make_agent();
  auto text = run(agent->_extract_and_analyze_frames(video, "BV1Fr4y1V7sT", kTitle, "参考字幕内容", 4));
  ASSERT_TRUE(text) << output;
  EXPECT_EQ(*text, "画面是板书和公式推导，知识密度高");
  const auto requests = model.model_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].model(), kVisionModel);
  EXPECT_TRUE(system_text(requests[0]).starts_with(kFramesSystem));
  EXPECT_EQ(image_parts(requests[0]), 4u);
  // The text part comes first in the user message, ahead of the images.
  const std::string task = requests[0].messages().at(1).at("content").at(0).at("text");
  EXPECT_NE(task.find("标题: 画面测试"), std::string::npos);
  EXPECT_NE(task.find("【参考字幕】: 参考字幕内容"), std::string::npos);
  EXPECT_FALSE(fs::exists(video.parent_path() / "vision_frames"));
  EXPECT_TRUE(fs::exists(video));  // the caller deletes the video
}

TEST_F(FrameVisionTest, GridNoteIsSentAsOneRequest) {
  allow_images();
  const fs::path video = make_video();
  auto agent = make_agent();
  // Without a count the agent chooses one itself; the frame mode is left as the fixture configures
  // it, which gives the grid note.
  auto text = run(agent->_extract_and_analyze_frames(video, "BV1Fr4y1V7sT", kTitle, "", std::nullopt));
  ASSERT_TRUE(text) << output;
  EXPECT_EQ(*text, "## 第一章 矩阵乘法\n画面是板书推导");
  const auto requests = model.model_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(system_text(requests[0]).starts_with(kGridSystem));
  EXPECT_GE(image_parts(requests[0]), 1u);
  EXPECT_EQ(model.answered_rules(), std::vector<std::string>{"grid_note"});
}

TEST_F(FrameVisionTest, UnderstandingFallsBackToFramesOfItsOwnDownload) {
  allow_images();
  set_live("video", "frame_note_mode", "classic");
  test::FakeSite::Video v;
  v.bvid = "BV1Fr4y1V7sT";
  v.aid = 5201;
  v.cid = 5202;
  v.title = kTitle;
  v.duration = 10;
  v.dash_code = -404;
  // The bytes are read into memory before the lambda returns, because its folder is removed with
  // it.
  v.progressive = [&] {
    test::TempDir dir;
    test::make_test_video(dir / "p.mp4");
    return test::read_file(dir / "p.mp4");
  }();
  site.set_direct_signature(true);
  site.add_video(v);
  auto agent = make_agent();
  // No subtitle and speech recognition off: the frames are the understanding.
  auto [ok, text] = run(agent->understand_video_for_decision(v.bvid, kTitle));
  EXPECT_TRUE(ok) << output;
  EXPECT_EQ(text, "【视觉画面理解】\n画面是板书和公式推导，知识密度高");
  EXPECT_EQ(image_parts(model.model_requests().at(0)), 8u);  // the fixed count over 10 s
  std::error_code ec;
  // With an error code, is_empty returns false for a missing folder, so the download folder must
  // remain and hold nothing.
  EXPECT_TRUE(fs::is_empty(tmp / "bilibili_asr", ec));
}

}  // namespace
}  // namespace mirawen::brain
