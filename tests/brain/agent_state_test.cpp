/*
 * Checks the agent's persisted state by writing the memory, history and runtime-state files,
 * building an agent on them and reading back both the live object and the disk. Files are written
 * before the agent is made, because construction is when it loads them. The tests cover what a
 * missing, older or damaged file turns into, how updates merge with stored fields, and how entries
 * are limited and drawn for a revisit. Time comes from the fixture's clock, so stamps can be
 * compared exactly after moving it by hand.
 */
#include "brain/agent_brain.hpp"

#include "brain/agent_skill_runner.hpp"
#include "core/user_data.hpp"
#include "corvane_bot/kb_search.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/brain_fixture.hpp"

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace mirawen::brain {
namespace {

namespace fs = std::filesystem;
using test::BrainTest;

// Parsing throws on malformed text, so a test that reads a half-written state file fails here
// rather than at a later comparison.
Json read_json(const fs::path& p) { return Json::parse(test::read_file(p)); }

// Files beside `target` whose names begin with its name and ".corrupt-".
std::vector<fs::path> moved_aside(const fs::path& target) {
  std::vector<fs::path> out;
  // Looks only at the target's own directory, without descending, and the iteration order is
  // unspecified. Callers therefore check the number of matches before they use the first one.
  for (const auto& e : fs::directory_iterator(target.parent_path())) {
    if (e.path().filename().string().starts_with(target.filename().string() + ".corrupt-")) out.push_back(e.path());
  }
  return out;
}

// Interprets the fields as local time, as the expected heartbeat timestamps carry no zone. The
// expectation thus moves with the time zone of the machine instead of assuming UTC.
std::int64_t local_epoch(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value makes mktime work out whether daylight saving applies on that date. A fixed 0
  // could put summer timestamps an hour off in zones that use it.
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

class AgentStateTest : public BrainTest {
 protected:
  static Json history_file() { return read_json(core::HISTORY_VIDEOS_FILE()); }
  static Json views_of(const Json& doc, const std::string& bvid) {
    Json out = Json::array();
    // Matches on the BV id alone and ignores the action, so like and fav entries would be returned
    // too. The test using it counts views before it adds any interaction.
    for (const auto& e : doc["videos"])
      if (e["bvid"] == bvid) out.push_back(e);
    return out;
  }
};

TEST_F(AgentStateTest, ConstructionReadsItsFilesAndSendsNothing) {
  test::write_file(core::MEMORY_FILE(), R"({"known_ups": {"甲": {"uid": 1, "favorited": false, "followed": true}}, "history": []})");
  test::write_file(core::HISTORY_VIDEOS_FILE(), R"({"videos": [{"bvid": "BV1", "action": "view"}], "panel_note": 1})");
  auto agent = make_agent();

  // Building the agent must cost no request to the site or the model, even though both state files
  // already hold data.
  EXPECT_TRUE(site.requests().empty());
  EXPECT_TRUE(model.requests().empty());
  EXPECT_EQ(agent->memory->at("known_ups").at("甲").at("followed"), true);
  EXPECT_EQ(agent->history_videos->at("panel_note"), 1);  // keys it does not know are kept
  EXPECT_EQ(agent->energy, 100);
  EXPECT_EQ(agent->session_start_time, clock->now());
  EXPECT_EQ(agent->last_agent_run_at, clock->now());  // the dive cool-down counts from construction
  EXPECT_EQ(agent->_knowledge_review_countdown, 10);
  // The process's one vector search.
  ASSERT_TRUE(agent->vector_search());
  EXPECT_EQ(agent->vector_search(), corvane_bot::shared_kb_search());
  EXPECT_FALSE(agent->credential);

  // The agent's own goal runner, bound to it.
  ASSERT_TRUE(agent->agent_runner);
  EXPECT_EQ(agent->agent_runner->brain, agent.get());
}

TEST_F(AgentStateTest, AKeyOrEmbeddingModelSavedWhileTheAgentRunsReachesTheVectorSearchItWritesThrough) {
  auto agent = make_agent();
  const auto at_start = agent->vector_search();
  ASSERT_TRUE(at_start);
  const std::function<void(Json&)> changes[] = {
      [](Json& cfg) { cfg["api"]["unified_api_key"] = "sk-changed"; },
      [](Json& cfg) { cfg["models"]["embedding"] = "another-embedding-model"; },
  };
  // Moves along with each change, so the second edit is compared with the search made after the
  // first one. Comparing with the starting instance alone would miss an edit that had no effect.
  auto before = at_start;
  for (const auto& change : changes) {
    edit_config(change);
    const auto now = agent->vector_search();
    EXPECT_NE(now, before);
    // The agent must follow the shared search after each edit. Had it kept its own pointer from
    // construction, it would go on writing through the old key or model.
    EXPECT_EQ(now, corvane_bot::shared_kb_search());
    before = now;
  }
}

TEST_F(AgentStateTest, PreviousHeartbeatFallsBackAsTheFileAllows) {
  struct Row {
    const char* name;
    std::optional<std::string> file;
    std::string seen_at;
    std::int64_t seen_ts;
  };
  // The rows walk down the fallbacks: the stored heartbeat comes first, an empty one gives way to
  // last_seen_at, and an unparsable time keeps its text but gets timestamp 0. A missing or broken
  // file gives an empty text and 0.
  const Row rows[] = {
      {"first run", std::nullopt, "", 0},
      {"heartbeat", R"({"current_heartbeat_at": "2024-05-01T08:30:00", "last_seen_at": "2024-04-01T00:00:00"})",
       "2024-05-01T08:30:00", local_epoch(2024, 5, 1, 8, 30, 0)},
      {"empty heartbeat", R"({"current_heartbeat_at": "", "last_seen_at": "2024-04-01T10:00:05"})", "2024-04-01T10:00:05",
       local_epoch(2024, 4, 1, 10, 0, 5)},
      {"not a time", R"({"current_heartbeat_at": "昨天"})", "昨天", 0},
      {"not JSON", "{\"current_heartbeat_at\": \"2024-", "", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from an empty data directory, so a runtime file written for or by the agent
    // of the row before cannot supply a heartbeat.
    fs::remove_all(core::DATA_DIR());
    fs::create_directories(core::DATA_DIR());
    if (row.file) test::write_file(core::RUNTIME_STATE_FILE(), *row.file);
    // Whatever construction prints, for instance about the broken file, is captured and dropped to
    // keep the test log readable.
    testing::internal::CaptureStdout();
    auto agent = make_agent();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(agent->previous_seen_at, row.seen_at);
    EXPECT_EQ(agent->previous_seen_ts, row.seen_ts);
  }
}

TEST_F(AgentStateTest, HeartbeatKeepsOtherKeysAndStartNamesThePreviousRun) {
  test::write_file(core::RUNTIME_STATE_FILE(),
                   R"({"current_heartbeat_at": "2024-05-01T08:30:00", "activity": {"label": "旧"}, "panel": true})");
  auto agent = make_agent();
  clock->advance(0.75);  // fractions of a second are not written
  // Passing true marks this beat as a start, which is what sets current_start_at and carries the
  // stored heartbeat over into previous_seen_at. The later call without it moves the heartbeat
  // alone.
  Json state = agent->update_runtime_clock(true);
  const std::string beat = utils::local_iso(clock->now(), utils::IsoPrecision::kSeconds);
  Json on_disk = read_json(core::RUNTIME_STATE_FILE());
  EXPECT_EQ(on_disk, state);
  EXPECT_EQ(on_disk["current_heartbeat_at"], beat);
  EXPECT_EQ(on_disk["last_seen_at"], beat);
  EXPECT_EQ(on_disk["current_start_at"], beat);
  EXPECT_EQ(on_disk["previous_seen_at"], "2024-05-01T08:30:00");
  EXPECT_EQ(on_disk["panel"], true);
  EXPECT_EQ(on_disk["activity"]["label"], "旧");

  // A full minute, because stamps are cut to whole seconds and a shorter step might leave the
  // heartbeat text unchanged.
  clock->advance(60);
  agent->update_runtime_clock();
  on_disk = read_json(core::RUNTIME_STATE_FILE());
  EXPECT_EQ(on_disk["current_start_at"], beat);  // only a start moves it
  EXPECT_NE(on_disk["current_heartbeat_at"], beat);
}

TEST_F(AgentStateTest, ObservationAndActivityMergeKeepingEarlierFields) {
  auto agent = make_agent();
  // The first update fills the stored observation. In the second, the empty stage, the empty
  // subtitle_track and the null title count as not given, so the earlier values survive while
  // score and tags are added.
  agent->update_video_observation("读取字幕", Json{{"bvid", "BV1Pq4y1A7xZ"}, {"title", "线性代数"}, {"subtitle_track", "中文（自动）"}});
  Json obs = agent->update_video_observation(
      "", Json{{"subtitle_track", ""}, {"title", nullptr}, {"score", 7.5}, {"tags", Json::array({"数学"})}});
  EXPECT_EQ(obs, read_json(core::RUNTIME_STATE_FILE())["video_observation"]);
  EXPECT_EQ(obs["stage"], "读取字幕");
  EXPECT_EQ(obs["subtitle_track"], "中文（自动）");
  EXPECT_EQ(obs["title"], "线性代数");
  EXPECT_EQ(obs["score"], 7.5);
  EXPECT_EQ(obs["bvid"], "BV1Pq4y1A7xZ");
  EXPECT_EQ(obs["updated_at"], utils::local_iso(clock->now(), utils::IsoPrecision::kSeconds));

  // No activity is stored yet, so an empty label falls back on the default one. Once a label has
  // been stored, the same empty argument keeps that label instead.
  Json activity = agent->update_activity("", "", Json{{"phase", "scan"}});
  EXPECT_EQ(activity["label"], "准备中");
  EXPECT_EQ(activity["detail"], "");
  agent->update_activity("刷新推荐流", "正在获取下一批候选视频", Json{{"phase", "scan"}});
  activity = agent->update_activity("", "", Json::object());
  EXPECT_EQ(activity["label"], "刷新推荐流");
  EXPECT_EQ(activity["detail"], "");  // the detail is always the given one
  EXPECT_EQ(activity["phase"], "scan");
}

TEST_F(AgentStateTest, ViewAndInteractionEntries) {
  auto agent = make_agent();
  const std::string a = "BV1Pq4y1A7xZ";
  WatchedVideo seen;
  seen.pic = "http://i0/a.jpg";
  seen.result = "AI 筛选通过";
  // A null aid is stored as 0, and a missing score stays null rather than becoming 0, so an
  // unscored view can be told from a badly scored one.
  agent->record_watched_video(a, "线性代数", "甲", Json(), seen);
  Json first = views_of(history_file(), a).at(0);
  EXPECT_TRUE(first["score"].is_null());
  EXPECT_EQ(first["aid"], 0);
  EXPECT_EQ(first["source"], "推荐流");

  // Gives the entry a revisit time and count before it is recorded again. The second record then
  // resets revisit_count to 0 but leaves last_revisit in place.
  agent->mark_revisited(a);
  clock->advance(30);
  WatchedVideo decided;
  decided.score = 8.5;
  // The blanks around the id must be trimmed before the lookup. Otherwise the call would add a
  // second view instead of updating the first, and the size check below would see the difference.
  agent->record_watched_video(" " + a + " ", "线性代数", "甲", Json(170001), decided);
  Json views = views_of(history_file(), a);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0]["score"], 8.5);
  EXPECT_EQ(views[0]["aid"], 170001);
  EXPECT_EQ(views[0]["pic"], "http://i0/a.jpg");  // an empty new value keeps the stored one
  EXPECT_EQ(views[0]["result"], "已浏览");
  EXPECT_EQ(views[0]["revisit_count"], 0);
  EXPECT_FALSE(views[0]["last_revisit"].is_null());
  EXPECT_EQ(views[0]["time"], utils::local_iso(clock->now()));

  // Interactions: from the revisit threshold on, once per video and action, beside the view.
  agent->add_history_video(a, "线性代数", "甲", Json(170001), "like", 7.5, "http://i0/a.jpg");
  // A second like of the same video is ignored, so the entry keeps its score of 7.5 and does not
  // take the 9.0. The fav is another action and gets its own entry.
  agent->add_history_video(a, "线性代数", "甲", Json(170001), "like", 9.0);
  agent->add_history_video(a, "线性代数", "甲", Json(170001), "fav", 7.5);
  // At 7.4 this lies just under the 7.5 threshold and leaves no entry. The total of three is one
  // view, one like and one fav, all of the first video.
  agent->add_history_video("BV1Kx411c7nM", "闲聊", "乙", Json(2), "like", 7.4);
  Json doc = history_file();
  ASSERT_EQ(doc["videos"].size(), 3u);
  EXPECT_EQ(doc["videos"][1]["action"], "like");
  EXPECT_EQ(doc["videos"][1]["score"], 7.5);
  EXPECT_EQ(doc["videos"][2]["action"], "fav");
  EXPECT_EQ(*agent->history_videos, doc);
}

TEST_F(AgentStateTest, HistoryKeepsTheLast200Entries) {
  auto agent = make_agent();
  // Ids run from BV1000 to BV1200, which is 201 entries. The last one pushes out the oldest, so
  // the list then starts at BV1001.
  for (int i = 0; i < 201; ++i) agent->record_watched_video("BV" + std::to_string(1000 + i), "t", "u", Json(i), {});
  Json videos = history_file()["videos"];
  ASSERT_EQ(videos.size(), 200u);
  EXPECT_EQ(videos.front()["bvid"], "BV1001");
  EXPECT_EQ(videos.back()["bvid"], "BV1200");
}

// Adds helpers that build history entries relative to the fixture's clock and count which of them
// the revisit draw picks.
class RevisitTest : public AgentStateTest {
 protected:
  Json entry(const std::string& bvid, Json score, int revisits, std::optional<double> minutes_ago) {
    // Without minutes_ago the revisit time is null, which stands for never revisited. Otherwise it
    // is that many minutes before the test clock, cut to whole seconds.
    Json last = minutes_ago ? Json(utils::local_iso(clock->now() - std::chrono::seconds(static_cast<int>(*minutes_ago * 60))))
                            : Json();
    return Json{{"bvid", bvid}, {"action", "view"}, {"score", score}, {"revisit_count", revisits}, {"last_revisit", last}};
  }
  // How often each BV id is chosen in `n` draws of one seeded agent.
  std::map<std::string, int> draws(const Json& videos, int n) {
    // The history must be on disk before the agent is made. Each call also builds a new agent, so
    // its dice start from the same seed again.
    test::write_file(core::HISTORY_VIDEOS_FILE(), Json{{"videos", videos}}.dump());
    auto agent = make_agent();
    std::map<std::string, int> count;
    for (int i = 0; i < n; ++i) {
      // Drawing does not use up a revisit: an entry with one revisit left can be returned in every
      // draw of a row. An empty result is counted under "none".
      auto pick = agent->get_revisit_candidate();
      count[pick ? pick->at("bvid").get<std::string>() : "none"]++;
    }
    return count;
  }
};

TEST_F(RevisitTest, OnlyRestedWellScoredEntriesWithRevisitsLeft) {
  // The revisit was a minute ago by the clock but its stored time is no date, so the rest period
  // cannot be worked out. Such an entry counts as rested.
  Json unreadable_revisit = entry("A", 9, 1, 1);
  unreadable_revisit["last_revisit"] = "昨天";
  struct Row {
    const char* name;
    Json videos;
    std::string only;
  };
  // The rows sit on both sides of each limit: 7.4 fails and 7.5 passes, two revisits exclude an
  // entry even with no revisit time, and a rest of 239 minutes is too short where 241 is enough.
  const Row rows[] = {
      {"empty", Json::array(), "none"},
      {"no score yet", Json::array({entry("A", nullptr, 0, std::nullopt)}), "none"},
      {"below 7.5", Json::array({entry("A", 7.4, 0, std::nullopt), entry("B", 7.5, 0, std::nullopt)}), "B"},
      {"revisited twice", Json::array({entry("A", 9, 2, 9999), entry("B", 9, 2, std::nullopt)}), "none"},
      {"resting", Json::array({entry("A", 9, 1, 239), entry("B", 8, 1, 241)}), "B"},
      {"unreadable revisit time", Json::array({unreadable_revisit}), "A"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Twenty draws that all agree show that the other entry was excluded, not merely unlucky.
    auto count = draws(row.videos, 20);
    EXPECT_EQ(count.size(), 1u);
    EXPECT_EQ(count[row.only], 20);
  }
}

TEST_F(RevisitTest, SeededDiceFavourTheBestFreshEntryThenWeighByRevisits) {
  // Never revisited: the best of them in about 70% of the draws, the weighted draw otherwise.
  Json fresh = Json::array({entry("A", 8, 0, std::nullopt), entry("B", 9, 0, std::nullopt), entry("C", 9.5, 1, 600)});
  // With weight score / (1 + revisits) the entries count 8, 9 and 9.5 / 2 = 4.75. If all three
  // share the weighted draw, B gains 0.3 * 9 / 21.75, about 124 in 1000, on top of its 700, which
  // falls between the two bounds.
  auto count = draws(fresh, 1000);
  EXPECT_EQ(count, draws(fresh, 1000));  // the same seed draws the same
  EXPECT_GT(count["B"], 700 + 30);
  EXPECT_LT(count["B"], 700 + 160);
  EXPECT_GT(count["A"], 30);

  // Only rested revisited entries: weight score / (1 + revisits), so A is drawn twice as often as B.
  count = draws(Json::array({entry("A", 9, 0, 600), entry("B", 9, 1, 600)}), 1200);
  // The weights are 9 and 4.5, so A gets 9 / 13.5 = 2/3. A has no counted revisit but does have a
  // revisit time, so the 70% preference for never revisited entries must not apply; with it A
  // would reach about 90%.
  EXPECT_NEAR(count["A"] / 1200.0, 2.0 / 3.0, 0.05);
}

TEST_F(AgentStateTest, OlderMemoryFormIsConvertedAndWrittenBack) {
  // The older form lists uploaders instead of mapping names to details. A bare name gets a null
  // uid and both flags false, a map keeps what it has and gains the missing flag, and the number
  // and the map without a name are dropped.
  test::write_file(core::MEMORY_FILE(),
                   R"({"known_ups": ["甲", {"name": "乙", "uid": 5, "favorited": true}, 3, {"uid": 9}], "history": ["h"]})");
  auto agent = make_agent();
  const Json expected{{"known_ups",
                       {{"甲", {{"uid", nullptr}, {"favorited", false}, {"followed", false}}},
                        {"乙", {{"uid", 5}, {"favorited", true}, {"followed", false}}}}},
                      {"history", Json::array({"h"})}};
  EXPECT_EQ(*agent->memory, expected);
  EXPECT_EQ(read_json(core::MEMORY_FILE()), expected);
}

TEST_F(AgentStateTest, UnreadableStateFilesAreMovedAsideNotOverwritten) {
  // Both texts break off in the middle of the JSON, like a write that was cut short, so parsing
  // fails for each.
  const std::string memory_text = R"({"known_ups": {"甲": {"uid": 1}}, )";
  const std::string history_text = R"({"videos": [{"bvid": "BV1)";
  test::write_file(core::MEMORY_FILE(), memory_text);
  test::write_file(core::HISTORY_VIDEOS_FILE(), history_text);
  testing::internal::CaptureStdout();
  auto agent = make_agent();
  testing::internal::GetCapturedStdout();
  // The agent goes on with empty defaults that already have their expected keys, so later code can
  // add to them directly.
  EXPECT_EQ(*agent->memory, (Json{{"known_ups", Json::object()}, {"history", Json::array()}}));
  EXPECT_EQ(*agent->history_videos, (Json{{"videos", Json::array()}}));

  (*agent->memory)["known_ups"]["乙"] = Json{{"uid", 2}, {"favorited", false}, {"followed", false}};
  // Saving both files after the failed load is the point of the test: a save that replaced the
  // damaged file without moving it first would lose the old text.
  agent->_save_memory();
  agent->record_watched_video("BV1Pq4y1A7xZ", "t", "u", Json(1), {});
  // The damaged text must survive byte for byte in exactly one file set aside per state file, so
  // the later save must not have set anything aside again.
  for (const auto& [file, text] : {std::pair{core::MEMORY_FILE(), memory_text}, {core::HISTORY_VIDEOS_FILE(), history_text}}) {
    auto aside = moved_aside(file);
    ASSERT_EQ(aside.size(), 1u) << file;
    EXPECT_EQ(test::read_file(aside[0]), text);
  }
  EXPECT_TRUE(read_json(core::MEMORY_FILE())["known_ups"].contains("乙"));
}

}  // namespace
}  // namespace mirawen::brain
