// Subtitle time axes and the live observation: the words of a question and the cues chosen for
// it, answers from the model service, the background backfill (its candidates, its refusals and
// its results file), the activity shown for the bot, and the manual model opinion.

#include "web_panel/timelines.hpp"

#include "api/subtitles.hpp"
#include "core/config.hpp"
#include "support/fake_model.hpp"
#include "web_panel/panel_routes.hpp"
#include "web_panel/stand_in.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <numeric>

namespace mirawen::web_panel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test::eventually;

// Checks the choice of subtitle cues for a question, the answers built on them, the background
// backfill and the observation view. The first tests call the plain functions on made-up cues,
// where cue i starts at second i, so a start also serves as an index. The others go through the
// panel's routes: they store the JSON files the panel reads, script the fake model and site, and
// compare the answers, the files written and the prompts sent. The backfill fixture seeds a
// history whose entries each meet a different rule of the selection.
Json cues(int n, const std::map<int, std::string>& texts = {}) {
  Json out = Json::array();
  for (int i = 0; i < n; ++i) {
    auto it = texts.find(i);
    char label[8];
    // Two digits give five characters and the terminator, which fit the eight bytes. The label is
    // a real time only below 60 cues, and start and end share it.
    std::snprintf(label, sizeof label, "00:%02d", i);
    out.push_back({{"start", i}, {"end", i + 1}, {"start_label", label}, {"end_label", label},
                   {"text", it == texts.end() ? "第" + std::to_string(i) + "句" : it->second}});
  }
  return out;
}

// Reduces chosen cues to their start seconds, which for lists made by cues() are their positions.
std::vector<int> starts(const Json& segments) {
  std::vector<int> out;
  for (const Json& s : segments) out.push_back(s["start"].get<int>());
  return out;
}

TEST(TimelineQuestions, WordsAndChosenCues) {
  struct WordRow {
    const char* question;
    std::vector<std::string> words;
  };
  // Latin words come out in lower case, and the lone C of "C++" is dropped while the single
  // character 的 stays. Punctuation alone gives no words at all.
  for (const WordRow& row : {WordRow{"向量数据库入门", {"向量数据库", "入门"}},
                             WordRow{"What is C++ 的 b_c?", {"what", "is", "的", "b_c"}},
                             WordRow{"！？。，", {}}}) {
    EXPECT_EQ(_timeline_question_words(row.question), row.words) << row.question;
  }

  // Cues 3 and 35 hold only the Chinese word, 30 only the English one in capitals, and 36 both, so
  // matching has to ignore case.
  const Json segments = cues(40, {{3, "讲到索引的结构"}, {30, "the DATABASE layer"}, {35, "再看索引"}, {36, "索引 database"}});
  struct CueRow {
    const char* question;
    std::size_t limit;
    std::vector<int> chosen;
  };
  std::vector<int> first28(28);
  std::iota(first28.begin(), first28.end(), 0);
  // With room for two, cue 36 wins by matching both words and 30 is preferred to 3 and 35; between
  // the equal matches 3, 35 and 36 the earlier ones are taken. The result is in time order,
  // whatever the rank. A question without words, or with words no cue contains, falls back to the
  // first cues up to the limit, here 0 to 27.
  for (const CueRow& row : {CueRow{"database 索引", 28, {3, 30, 35, 36}},
                            CueRow{"database 索引", 2, {30, 36}},
                            CueRow{"索引", 2, {3, 35}},
                            CueRow{"……？", 28, first28},
                            CueRow{"量子力学", 28, first28}}) {
    EXPECT_EQ(starts(_timeline_question_segments(segments, row.question, row.limit)), row.chosen) << row.question << " " << row.limit;
  }
}

TEST(TimelineQuestions, ActivityFromLogMarkers) {
  struct Row {
    std::vector<std::string> lines;
    const char* label;
  };
  std::vector<std::string> old_marker = {"[10:00:00] 正在检查评论区"};
  // Keeps the marker as the first line and adds twelve ordinary ones, which puts it too far back
  // to count: the expected label is the idle one.
  old_marker.resize(13, "[10:00:01] 普通日志");
  // The first row takes the label of its later line. "信息整合完毕" means the AI stage, but the shorter
  // "信息整合" is not enough for it. An empty log gives the idle label and is still marked as
  // inferred.
  for (const Row& row : {Row{{"[10:00:00] 正在刷新推荐流...", "[10:00:01] 进入短暂休息"}, "短暂休息中"},
                         Row{{"[10:00:00] 正在检查是否有新私信"}, "检查私信"},
                         Row{{"开始研究视频内容", "信息整合"}, "读取字幕"},
                         Row{{"信息整合完毕"}, "AI 判断中"},
                         Row{old_marker, "等待下一步"},
                         Row{{}, "等待下一步"}}) {
    Json activity = _infer_activity_from_logs(row.lines);
    EXPECT_EQ(activity["label"], row.label) << ::testing::PrintToString(row.lines);
    EXPECT_EQ(activity["inferred"], true);
  }
}

class Timelines : public test::PanelRoutes {
 protected:
  // Saved through the config file, where the panel finds it. The assertion leaves only this
  // helper, not the calling test, and needs it to return void.
  void use_model() {
    Json cfg = core::load_config();
    cfg["api"]["unified_api_key"] = "sk-test";
    cfg["api"]["unified_base_url"] = model.api_base();
    cfg["api"]["model_brain"] = "brain-model";
    ASSERT_TRUE(core::save_config(cfg));
  }
  std::string log_text() { return utils::join(panel->log().lines(), "\n"); }

  // Both variables are unset during the test, so values from the surrounding environment cannot
  // take the place of the saved key and address.
  test::ScopedEnv key{"BILI_AI_API_KEY", std::nullopt}, base{"BILI_AI_BASE_URL", std::nullopt};
  test::FakeModel model;
};

TEST_F(Timelines, QuestionsAreAnsweredFromTheCachedCues) {
  use_model();
  // Placed in the cache directly, so the timeline needs no such video on the fake site.
  api::_cache_subtitle_timeline("BV1Ab4y1C7dE", "zh-Hans",
                                Json::array({{{"from", 1}, {"to", 2}, {"content", "开场"}},
                                             {{"from", 62}, {"to", 65.5}, {"content", "向量索引的原理"}}}));
  // The id is taken out of a full link; a bare id, as in the posts below, works as well.
  Json timeline = get("/api/video/timeline?bvid=https://www.bilibili.com/video/BV1Ab4y1C7dE");
  EXPECT_EQ(timeline["total"], 2) << timeline.dump();
  EXPECT_EQ(timeline["track"], "zh-Hans");

  model.reply_text("原理在 01:02 - 01:05。");
  Json answer = post("/api/video/timeline/answer", {{"bvid", "BV1Ab4y1C7dE"}, {"question", "  索引的原理是什么？ "}});
  EXPECT_EQ(answer["answer"], "原理在 01:02 - 01:05。");
  // Only the second cue shares words with the question, so the opening cue is not passed on as
  // evidence.
  EXPECT_EQ(answer["evidence"].size(), 1u);
  auto sent = model.model_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_DOUBLE_EQ(sent[0].temperature(), 0.2);
  EXPECT_EQ(sent[0].max_tokens(), 900);
  EXPECT_EQ(sent[0].messages()[0]["content"], "回答简洁、准确，并保留字幕时间范围。");
  std::string user = sent[0].last_user_text();
  // The question arrives without its outer spaces. The times are cut to whole seconds: 62 becomes
  // 01:02 and 65.5 becomes 01:05.
  EXPECT_THAT(user, HasSubstr("\n\n问题：索引的原理是什么？\n\n字幕证据：\n[01:02 - 01:05] 向量索引的原理"));

  // An empty reply is no error here: the answer is then built from the best matching cue.
  model.set_default_reply("");
  answer = post("/api/video/timeline/answer", {{"bvid", "BV1Ab4y1C7dE"}, {"question", "原理"}});
  EXPECT_EQ(answer["answer"], "最相关的字幕位置是 01:02 - 01:05：向量索引的原理");

  int status = 0;
  // A question of spaces only is treated as a missing one.
  EXPECT_EQ(post("/api/video/timeline/answer", {{"bvid", "BV1Ab4y1C7dE"}, {"question", "   "}}, &status)["message"],
            "需要 BV 号和问题");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(get("/api/video/timeline?bvid=BV12", &status)["message"], "请输入有效 BV 号");
  EXPECT_EQ(status, 400);
  // Not cached and the site has no such video.
  EXPECT_EQ(get("/api/video/timeline?bvid=BV1zz999z9zZ", &status)["message"], "该视频没有可用于时间定位的 CC 字幕");
  // An id of the wrong form is refused with 400, while a well-formed one without subtitles gives
  // 404.
  EXPECT_EQ(status, 404);
}

class TimelineBackfillRoutes : public Timelines {
 protected:
  TimelineBackfillRoutes() {
    // A global switch for tests, so the destructor puts it back for those that follow.
    api::detail::set_strict_check_for_tests(false);
    site.set_direct_signature(true);
    site.add_video(video("BV1A2B3C4D5E", 11, true));
    site.add_video(video("BV1F6G7H8J9K", 12, false));
    site.add_video(video("BV1R4S5T6U7V", 14, false));
    auto e = [](const char* bvid, double score, const char* time) {
      return Json{{"bvid", bvid}, {"score", score}, {"time", time}};
    };
    // Three of these videos are to be queued. BV1A2B3C4D5E is listed twice but counts once,
    // BV1F6G7H8J9K is new, and BV1R4S5T6U7V has only an error on record, which is tried again. The
    // others are passed over: BV1L0M1N2P3Q was found unavailable, BV1W8X9Y0Z1a has a score of 0,
    // and BV1xx411c7mD gets its cues cached below.
    store("history_videos.json", {{"videos",
                                   {e("BV1A2B3C4D5E", 8, "2024-05-09T10:00"), e("BV1F6G7H8J9K", 6, "2024-05-08T10:00"),
                                    e("BV1L0M1N2P3Q", 7, "2024-05-07T10:00"), e("BV1R4S5T6U7V", 5, "2024-05-06T10:00"),
                                    e("BV1W8X9Y0Z1a", 0, "2024-05-05T10:00"), e("BV1xx411c7mD", 9, "2024-05-04T10:00"),
                                    e("BV1A2B3C4D5E", 3, "2024-05-01T10:00")}}});
    store("subtitle_timeline_backfill.json",
          {{"BV1L0M1N2P3Q", {{"status", "unavailable"}, {"updated_at", "2024-01-01T00:00:00"}}},
           {"BV1R4S5T6U7V", {{"status", "error"}, {"message", "timeout"}, {"updated_at", "2024-01-01T00:00:00"}}}});
    api::_cache_subtitle_timeline("BV1xx411c7mD", "zh", Json::array({{{"from", 0}, {"to", 1}, {"content", "已缓存"}}}));
  }
  ~TimelineBackfillRoutes() override { api::detail::set_strict_check_for_tests(std::nullopt); }

  // n keeps the numeric ids apart: 11 gives aid 1511 and cid 511. Without a track the video exists
  // but has no subtitles, which the backfill records as unavailable.
  static test::FakeSite::Video video(const std::string& bvid, int n, bool with_track) {
    test::FakeSite::Video v;
    v.bvid = bvid;
    v.aid = 1500 + n;
    v.cid = 500 + n;
    v.title = "向量数据库 入门教程";
    if (with_track) {
      v.tracks = R"([{"lan": "zh-Hans", "subtitle_url": "/bfs/subtitle/)" + bvid + R"(.json"}])";
      // The key has to equal the last part of the track's subtitle_url, or the file would not be
      // found for it.
      v.subtitle_files = {{bvid + ".json", Json{{"body",
                                                  {{{"from", 0}, {"to", 1.5}, {"content", "向量数据库 入门教程"}},
                                                   {{"from", 2}, {"to", 3.5}, {"content", "今天讲索引"}}}}}
                                                 .dump()}};
    }
    return v;
  }
};

TEST_F(TimelineBackfillRoutes, RunsOverScoredVideosAndWritesAfterEachOne) {
  Json before = get("/api/video/timeline/backfill");
  EXPECT_EQ(before["running"], false);
  EXPECT_EQ(before["pending"], 3) << before.dump();

  // A limit that is not a number does not refuse the start; the run still takes all three videos.
  Json started = post("/api/video/timeline/backfill", {{"limit", "abc"}});
  EXPECT_EQ(started["ok"], true) << started.dump();
  EXPECT_EQ(started["message"], "已开始低频回填历史评分视频的 CC 时间轴");
  int status = 0;
  EXPECT_EQ(post("/api/video/timeline/backfill", Json::object(), &status)["message"], "时间轴回填正在进行");
  EXPECT_EQ(status, 409);

  // The first result is on disk while the run still pauses before the next video.
  ASSERT_TRUE(eventually([&] { return stored("subtitle_timeline_backfill.json").contains("BV1A2B3C4D5E"); }));
  // This video is last in the queue, so its old error is still in the file after the first write.
  EXPECT_EQ(stored("subtitle_timeline_backfill.json")["BV1R4S5T6U7V"]["status"], "error");
  EXPECT_EQ(get("/api/video/timeline/backfill")["running"], true);

  // Longer than the usual ten seconds, since the run pauses between videos.
  ASSERT_TRUE(eventually([&] { return get("/api/video/timeline/backfill")["running"] == false; }, std::chrono::seconds(30)));
  Json after = get("/api/video/timeline/backfill");
  EXPECT_EQ(after["queued"], 3);
  EXPECT_EQ(after["completed"], 3);
  EXPECT_EQ(after["available"], 1);
  // BV1F6G7H8J9K and the retried BV1R4S5T6U7V, neither of which has a track. An unavailable result
  // is final, so nothing stays pending afterwards.
  EXPECT_EQ(after["unavailable"], 2);
  EXPECT_EQ(after["pending"], 0);
  EXPECT_NE(after["last_finished_at"], "");

  Json results = stored("subtitle_timeline_backfill.json");
  EXPECT_EQ(results["BV1A2B3C4D5E"]["status"], "available");
  EXPECT_EQ(results["BV1A2B3C4D5E"]["segments"], 2);
  EXPECT_EQ(results["BV1F6G7H8J9K"]["status"], "unavailable");
  EXPECT_EQ(results["BV1R4S5T6U7V"]["status"], "unavailable");
  // The old date shows that a video already known as unavailable was not asked for again.
  EXPECT_EQ(results["BV1L0M1N2P3Q"]["updated_at"], "2024-01-01T00:00:00");
  EXPECT_FALSE(results.contains("BV1W8X9Y0Z1a"));
  EXPECT_FALSE(results.contains("BV1xx411c7mD"));
  EXPECT_THAT(log_text(), HasSubstr("[TIMELINE] 回填 3/3: BV1R4S5T6U7V"));
  // The run also filled the timeline cache: these are the two cues of the subtitle file made by
  // video().
  EXPECT_EQ(get("/api/video/timeline?bvid=BV1A2B3C4D5E")["total"], 2);
}

TEST_F(TimelineBackfillRoutes, NothingStartsWhileTheBotRuns) {
  // Prints one activity marker and then stays alive. The exec turns the shell itself into the
  // sleep, so stopping the child leaves no sleep behind.
  fs::path program = test::write_stand_in(dir.path(), {{"--bot", "echo '[10:00:00] 正在检查评论区'\nexec sleep 30"}});
  open_panel({program.string()});
  test::save_complete_cookies(data);
  ASSERT_TRUE(panel->children().start_bot_process().ok);

  int status = 0;
  Json refused = post("/api/video/timeline/backfill", Json::object(), &status);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(refused["message"], "机器人运行中，已暂停时间轴回填以避免触发频率限制");
  EXPECT_EQ(refused["running"], false);
  // The direct call is refused as well, so the rule does not depend on the route.
  EXPECT_FALSE(panel->start_timeline_backfill());
  // Still just the two results the fixture stored.
  EXPECT_EQ(stored("subtitle_timeline_backfill.json").size(), 2u);

  // With the bot running, the activity comes from the runtime state, else from its log.
  ASSERT_TRUE(eventually([&] { return log_text().find("正在检查评论区") != std::string::npos; }));
  EXPECT_EQ(get("/api/observe")["observation"]["activity"]["label"], "检查评论");
  store("bot_runtime_state.json", {{"activity", {{"label", "学习中"}, {"detail", "写笔记"}}}});
  // The log still holds its marker, so this shows that the runtime state takes precedence.
  EXPECT_EQ(get("/api/observe")["observation"]["activity"]["label"], "学习中");
}

TEST_F(Timelines, ObservationAndManualOpinion) {
  use_model();
  int status = 0;
  EXPECT_EQ(post("/api/observe/force-judge", Json::object(), &status)["message"], "机器人当前没有可判断的视频");
  EXPECT_EQ(status, 409);

  // Three sources describe the same video with differing values, so each expectation below shows
  // which one was used: the runtime state first, then the history entry or the metadata for what
  // it lacks.
  store("history_videos.json",
        {{"videos",
          {{{"bvid", "BV1A2B3C4D5E"}, {"up", "卡片UP"}, {"title", "卡片标题"}, {"score", 7.5}, {"time", "2024-05-09T10:00"}},
           {{"bvid", "BV1F6G7H8J9K"}, {"title", "别的视频"}, {"time", "2024-05-08T10:00"}}}}});
  store("watch_history_metadata.json", {{"BV1A2B3C4D5E", {{"view_count", 99}, {"like_count", 0}, {"duration", 3725}, {"description", "元数据简介"}}}});
  Json state = {{"activity", {{"label", "AI 判断中"}, {"detail", "整合"}}},
                {"video_observation", {{"bvid", "BV1A2B3C4D5E"}, {"title", "正在看的标题"}, {"like_count", 12}, {"stage", "理解"}}}};
  store("bot_runtime_state.json", state);

  Json obs = get("/api/observe")["observation"];
  // The stored activity says the bot is judging, but no bot runs, so a fixed stopped activity
  // replaces it.
  EXPECT_EQ(obs["activity"], Json({{"label", "机器人已停止"}, {"detail", "正在展示最后一次处理的视频和日志"}, {"inferred", false}}));
  EXPECT_EQ(obs["running"], false);
  EXPECT_EQ(obs["title"], "正在看的标题");
  EXPECT_EQ(obs["up"], "卡片UP");
  EXPECT_EQ(obs["stage"], "理解");
  // 3725 s = 1 h (3600) + 2 min (120) + 5 s.
  EXPECT_EQ(obs["duration"], "1:02:05");
  EXPECT_EQ(obs["description"], "元数据简介");
  EXPECT_EQ(obs["view_count"], 99);
  // The state's 12 is used, not the 0 of the metadata.
  EXPECT_EQ(obs["like_count"], 12);
  EXPECT_EQ(obs["score"], 7.5);
  EXPECT_EQ(obs["url"], "https://www.bilibili.com/video/BV1A2B3C4D5E");
  // The observed video is left out of the recent ones, which leaves one of the two history
  // entries.
  ASSERT_EQ(obs["recent"].size(), 1u);
  EXPECT_EQ(obs["recent"][0]["bvid"], "BV1F6G7H8J9K");

  // Kept to show that a failed judgement changes neither the config nor the runtime state.
  const std::string config_before = test::read_file(core::CONFIG_FILE());
  model.set_default_reply("");
  Json refused = post("/api/observe/force-judge", Json::object(), &status);
  EXPECT_EQ(status, 502);
  EXPECT_EQ(refused["message"], "AI 没有返回可用判断");
  EXPECT_EQ(stored("bot_runtime_state.json"), state);
  EXPECT_EQ(test::read_file(core::CONFIG_FILE()), config_before);
  EXPECT_THAT(log_text(), ::testing::Not(HasSubstr("[OBSERVE]")));

  // Only a JSON true switches the setting on; the string "yes" leaves it off.
  EXPECT_EQ(post("/api/observe/settings", {{"user_awareness", "yes"}})["user_awareness"], false);
  EXPECT_EQ(post("/api/observe/settings", {{"user_awareness", true}})["user_awareness"], true);
  EXPECT_EQ(get("/api/observe")["user_awareness"], true);
  model.set_default_reply("暂评 7 分");
  // Drops the request of the failed attempt, so the count below covers this one alone.
  model.clear_requests();
  Json judged = post("/api/observe/force-judge", Json::object());
  EXPECT_EQ(judged, Json({{"ok", true}, {"answer", "暂评 7 分"}, {"bvid", "BV1A2B3C4D5E"}, {"user_awareness", true}}));
  auto sent = model.model_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].max_tokens(), 500);
  // The sentence on the watching user is there because the setting was switched on above. 分区 stays
  // empty as none of the stored files has a value for it.
  EXPECT_THAT(sent[0].last_user_text(),
              HasSubstr("\n\n用户正在观察这个视频，请把这个偏好作为弱信号。\n标题: 正在看的标题\nUP主: 卡片UP\n分区: \n简介: 元数据简介\n播放: 99 点赞: 12"));
  EXPECT_THAT(log_text(), HasSubstr("[OBSERVE] 已完成手动判断: BV1A2B3C4D5E"));
}

}  // namespace
}  // namespace mirawen::web_panel
