/*
 * These tests drive the interest engine against its JSON file in the test data directory: keyword
 * edits, scoring and verdicts, watch history, keyword suggestions, migration and profile sync. A
 * typical case builds an engine, adds interests through it, changes settings directly in the
 * stored file and then checks a match result or the file itself. That works because a live engine
 * picks up what the file holds, so the file, not the object, is the shared state. Clock and random
 * seed are set through test hooks, which makes timestamps and drawn thresholds repeatable.
 */
#include "services/interest_engine.hpp"

#include "persona/store_fixture.hpp"
#include "support/child_role.hpp"

#include <gmock/gmock.h>
#include <sys/wait.h>

#include <set>
#include <string>
#include <vector>

namespace mirawen::services {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using Strings = std::vector<std::string>;

class InterestEngineTest : public persona::StoreTest {
 protected:
  static std::filesystem::path file() { return data("interest_engine.json"); }
  // Sets one settings member (a "/"-path below `settings`) in the stored file.
  static void set_setting(const std::string& pointer, const Json& value) {
    // The file must already exist, so tests call this after a first edit or recording has saved
    // it. Path members that are missing are created by the non-const pointer access. The engine
    // under test is not told: the next call on it has to see the new value from the file.
    Json doc = Json::parse(test::read_file(file()));
    doc["settings"][Json::json_pointer(pointer)] = value;
    test::write_file(file(), doc.dump(2));
  }
};

// ---- matching -------------------------------------------------------------------------------------

TEST_F(InterestEngineTest, WorkedScoresAndVerdicts) {
  // One scoring case: the interests to add, the mode to store, the title to match and the expected
  // result.
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> interests;  // keyword, weight
    std::string mode;
    std::string title;
    double total;
    std::optional<bool> passed;
    std::string reason;  // empty: not checked here
    Strings matched;
  };
  // With the default weights the total is 0.4 relevance + 0.2 novelty + 0.15 diversity + 0.25
  // quality, and the last three are 7 here, giving 4.2. Relevance is the summed hit weight times 7
  // over the number of interests. High: 1.5 * 7 / 1 = 10.5, capped at 10, total 8.2. One of two: 1
  // * 7 / 2 = 3.5, total 5.6. Without a hit relevance is 3, total 5.4.
  const std::vector<Row> rows = {
      {"high keyword capped at 10", {{"python", "high"}}, "smart", "Python 入门", 8.2, true, "高分通过: 8.2/10", {"python"}},
      {"one of two keywords", {{"python", "medium"}, {"历史", "medium"}}, "smart", "python 入门", 5.6, std::nullopt,
       "中间区域(5.6/10)，需AI判断", {"python"}},
      {"nothing matches", {{"python", "medium"}}, "smart", "做饭", 5.4, std::nullopt, "中间区域(5.4/10)，需AI判断", {}},
      {"substring without word bounds", {{"ai", "medium"}}, "ai_only", "The main event", 7.0, std::nullopt, "", {"ai"}},
  };
  for (const Row& row : rows) {
    // Called by hand so that each row starts from an empty store; otherwise interests of earlier
    // rows would stay and change the divisor in the relevance score.
    SetUp();
    InterestEngine engine;
    for (const auto& [kw, weight] : row.interests) ASSERT_TRUE(engine.add_interest(kw, weight)) << row.name;
    set_setting("/proxy_mode", row.mode);
    MatchResult r = engine.match({.title = row.title});
    EXPECT_NEAR(r.total_score, row.total, 1e-9) << row.name;
    EXPECT_EQ(r.matched_keywords, row.matched) << row.name;
    // An empty reason also leaves the verdict unchecked: a total of 7.0 lies on the border that
    // the drawn threshold decides.
    if (!row.reason.empty()) {
      EXPECT_EQ(r.passed, row.passed) << row.name;
      EXPECT_EQ(r.match_reason, row.reason) << row.name;
    }
    // Both modes used here fill the same six entries with or without a hit, unlike a keyword hit
    // in "simple" mode, which leaves just one.
    EXPECT_EQ(r.scores.size(), 6u) << row.name;
  }
}

// Total 7.0 passes exactly when the drawn threshold is at most 6.0; "simple" blocks 5.4 under any
// threshold it can draw.
TEST_F(InterestEngineTest, DrawnThresholdDecidesTheBorderCases) {
  InterestEngine engine;
  ASSERT_TRUE(engine.add_interest("python"));
  // Collects the outcomes met over the 40 seeds. Both must turn up, or one of the two branches
  // below would never have been exercised.
  std::set<std::string> seen;
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    utils::detail::seed_random_for_tests(seed);
    MatchResult r = engine.match({.title = "python 教程"});
    ASSERT_EQ(r.total_score, 7.0);
    double threshold = r.scores.at("threshold");
    ASSERT_GE(threshold, 5.5);
    ASSERT_LE(threshold, 6.5);
    // A pass needs the total to reach the threshold plus 1.0. Drawn 5.8, the bar is 6.8 and 7.0
    // passes; drawn 6.2, the bar is 7.2 and the case is left to the AI.
    if (threshold <= 6.0) {
      EXPECT_EQ(r.passed, std::optional<bool>(true)) << threshold;
      EXPECT_EQ(r.match_reason, "高分通过: 7.0/10");
      seen.insert("pass");
    } else {
      EXPECT_EQ(r.passed, std::nullopt) << threshold;
      EXPECT_EQ(r.match_reason, "中间区域(7.0/10)，需AI判断");
      seen.insert("undecided");
    }
  }
  EXPECT_EQ(seen.size(), 2u);

  // The same engine goes on with the new mode. Where "smart" left 5.4 undecided, "simple" has to
  // give a definite false.
  set_setting("/proxy_mode", "simple");
  for (std::uint64_t seed = 1; seed <= 10; ++seed) {
    utils::detail::seed_random_for_tests(seed);
    MatchResult r = engine.match({.title = "做饭", .tags = "美食"});
    char want[64];
    // The reason quotes the threshold drawn for this very call, rounded to one decimal, so the
    // expected text is built from the result and not from a constant.
    std::snprintf(want, sizeof want, "评分: 5.4/10 (阈值%.1f)", r.scores.at("threshold"));
    EXPECT_EQ(r.passed, std::optional<bool>(false));
    EXPECT_EQ(r.match_reason, want);
  }
  // With a keyword hit "simple" passes on the keyword alone.
  MatchResult hit = engine.match({.title = "python"});
  EXPECT_EQ(hit.passed, std::optional<bool>(true));
  EXPECT_EQ(hit.match_reason, "关键词匹配: python");
  // A hit returns before a threshold is drawn or recorded, so the map holds the keyword score
  // alone.
  EXPECT_EQ(hit.scores, (std::map<std::string, double>{{"keyword_score", 7.0}}));
}

// Keyword scores in "simple" mode show the share each kind of hit adds.
TEST_F(InterestEngineTest, SynonymAndRelatedTermHitsCountLessThanTheKeyword) {
  InterestEngine engine;
  ASSERT_TRUE(engine.add_interest("ai"));
  ASSERT_TRUE(engine.add_interest("python", "low"));
  ASSERT_TRUE(engine.add_interest("旧爱", "high", {"老朋友"}));
  // In this mode a hit exposes its raw keyword score. Three interests are stored, so each expected
  // value is hit share * weight * 7 / 3, with weights 0.5 for low, 1 for medium and 1.5 for high.
  // The entry's own synonym gives 0.85 * 1.5 * 7 / 3 = 2.975.
  set_setting("/proxy_mode", "simple");
  struct Row {
    std::string title, description;
    double keyword_score;
    Strings matched;
  } rows[] = {
      {"深度学习入门", "", 0.85 * 7 / 3, {"ai"}},                      // built-in synonym
      {"Claude 使用心得", "", 0.7 * 7 / 3, {"ai"}},                    // related term
      {"Django 实战", "", 0.7 * 0.5 * 7 / 3, {"python"}},              // related term of a low keyword
      {"python pandas django", "", 0.5 * 7 / 3, {"python"}},           // the keyword itself, counted once
      {"遇见老朋友", "", 0.85 * 1.5 * 7 / 3, {"旧爱"}},                // the entry's own synonym
      {"标题", std::string(200, 'x') + "python", 0.0, {}},             // beyond the description's first 200
  };
  for (const Row& row : rows) {
    MatchResult r = engine.match({.title = row.title, .description = row.description});
    EXPECT_EQ(r.matched_keywords, row.matched) << row.title;
    // The score is compared only on rows with a hit; the 0.0 of the last row is a placeholder.
    if (!row.matched.empty()) EXPECT_NEAR(r.scores.at("keyword_score"), row.keyword_score, 1e-9) << row.title;
  }
  // Switching synonyms off removes the 0.85 kind of hit but not the 0.7 kind, so the title that
  // matched "ai" in the first row now matches nothing.
  set_setting("/use_synonyms", false);
  EXPECT_TRUE(engine.match({.title = "深度学习入门"}).matched_keywords.empty());
  EXPECT_EQ(engine.match({.title = "Claude"}).matched_keywords, Strings{"ai"});  // related terms stay
}

// Walks through the early exits in their order of precedence: no interests, exclusion word, lucky
// pick, then scoring switched off. Settings pile up from step to step, so the order of the steps
// matters.
TEST_F(InterestEngineTest, ShortCutsBeforeScoring) {
  InterestEngine engine;
  ASSERT_TRUE(engine.add_negative(" 广告 "));
  // No interests: exclusion words are not consulted.
  MatchResult open = engine.match({.title = "广告时间"});
  EXPECT_EQ(open.passed, std::optional<bool>(true));
  EXPECT_EQ(open.match_reason, "未设置兴趣，默认通过");
  EXPECT_EQ(open.total_score, 7.0);

  ASSERT_TRUE(engine.add_interest("python"));
  // The title contains a wanted keyword, yet the exclusion word found in the uploader's name wins.
  // The reason shows the word trimmed, although it was added with spaces around it.
  MatchResult blocked = engine.match({.title = "python", .up_name = "广告商"});
  EXPECT_EQ(blocked.passed, std::optional<bool>(false));
  EXPECT_EQ(blocked.match_reason, "命中排除词: 广告");

  // A rate of 1.0 makes the random pick certain, so no seed is needed. The pick reports a fixed
  // label in place of a matched keyword, and a fixed total of 8.0.
  set_setting("/serendipity_rate", 1.0);
  MatchResult lucky = engine.match({.title = "做饭"});
  EXPECT_EQ(lucky.passed, std::optional<bool>(true));
  EXPECT_EQ(lucky.matched_keywords, Strings{"灵光一闪"});
  EXPECT_EQ(lucky.total_score, 8.0);
  // The rate is still 1.0, but in this mode the lucky pick does not apply and the verdict stays
  // open.
  set_setting("/proxy_mode", "watch_all");
  EXPECT_EQ(engine.match({.title = "做饭"}).passed, std::nullopt);

  // The mode is still "watch_all" and the rate still 1.0 for the next two matches. With scoring
  // off, a keyword hit alone passes, a miss is left to the AI, and no scores are filled in.
  set_setting("/scoring/enabled", false);
  MatchResult plain = engine.match({.title = "python"});
  EXPECT_EQ(plain.passed, std::optional<bool>(true));
  EXPECT_EQ(plain.match_reason, "关键词匹配: python");
  EXPECT_TRUE(plain.scores.empty());
  MatchResult none = engine.match({.title = "做饭"});
  EXPECT_EQ(none.passed, std::nullopt);
  EXPECT_EQ(none.match_reason, "无关键词命中，需AI判断");
}

TEST_F(InterestEngineTest, LowScoreBlockAndNoveltyFromTheTagHistory) {
  InterestEngine engine;
  ASSERT_TRUE(engine.add_interest("python"));
  // Without the random draw the threshold is exactly the base, so 4.9 against 7.5 is blocked on
  // every run.
  set_setting("/scoring/dynamic_threshold", false);
  set_setting("/scoring/threshold_base", 7.5);
  MatchResult low = engine.match({.title = "做饭", .ai_quality_score = 0});  // quality 0 counts 5.0
  EXPECT_NEAR(low.total_score, 0.4 * 3 + 0.2 * 7 + 0.15 * 7 + 0.25 * 5, 1e-9);
  EXPECT_EQ(low.passed, std::optional<bool>(false));
  EXPECT_EQ(low.match_reason, "低分拦截: 4.9/10");

  // Each recording adds two tags and the category, so three of them leave 9 entries. Novelty is 10
  // * (1 - share of entries found in the video's tags and category), here 10 * (1 - 9 / 9) = 0.
  for (int i = 0; i < 3; ++i) engine.record_watched("Python, 教程", "科技");
  // All 9 history entries occur in "python,教程 科技".
  EXPECT_EQ(engine.match({.title = "python", .tags = "python,教程", .category = "科技"}).scores.at("novelty"), 0.0);
  // Two more entries make 11. The title "python" in the checks below does not count towards
  // novelty; if it did, the three Python entries would lower both values.
  engine.record_watched("美食", "生活");
  // Of 11 entries, "美食" occurs once.
  EXPECT_NEAR(engine.match({.title = "python", .tags = "美食"}).scores.at("novelty"), 10 * (1 - 1.0 / 11), 1e-9);
  EXPECT_EQ(engine.match({.title = "python", .tags = "历史"}).scores.at("novelty"), 10.0);
}

// ---- edits and the file ---------------------------------------------------------------------------

TEST_F(InterestEngineTest, EditsNormaliseRefuseDuplicatesAndSaveAtOnce) {
  InterestEngine engine;
  EXPECT_FALSE(std::filesystem::exists(file()));  // nothing written before the first change
  EXPECT_TRUE(engine.add_interest(" AI ", "high", {"智能", "GPT"}));
  Json doc = file_json("interest_engine.json");
  EXPECT_EQ(doc["updated_at"], kFixedIso);
  EXPECT_EQ(doc["version"], "2.0");
  Json entry = doc["interests"][0];
  EXPECT_EQ(entry["keyword"], "ai");
  EXPECT_EQ(entry["weight"], "high");
  // Gathered into a set because the order of the synonyms is not part of the contract checked
  // here.
  std::set<std::string> syns(entry["synonyms"].begin(), entry["synonyms"].end());
  EXPECT_EQ(syns.size(), 10u);  // the nine built-in ones, "GPT" once, plus "智能"
  EXPECT_TRUE(syns.contains("智能") && syns.contains("AIGC"));

  std::string before = bytes("interest_engine.json");
  // With the clock an hour ahead, any save would write a new updated_at. Equal bytes afterwards
  // therefore prove that the refused edits did not touch the file.
  utils::detail::set_now_for_tests([] { return fixed_time() + std::chrono::hours(1); });
  EXPECT_FALSE(engine.add_interest("  Ai"));
  EXPECT_FALSE(engine.add_interest("   "));
  EXPECT_FALSE(engine.update_weight("AI", "low"));  // compared exactly
  EXPECT_FALSE(engine.remove_negative("none"));
  EXPECT_EQ(bytes("interest_engine.json"), before);

  // The weight text is stored without being checked against the known names. That is why the three
  // weight counts below add up to 0.
  EXPECT_TRUE(engine.update_weight("ai", "whatever"));
  EXPECT_TRUE(engine.add_negative("Spam"));
  EXPECT_FALSE(engine.add_negative(" spam"));
  test::write_file(file(), [&] {
    Json d = file_json("interest_engine.json");
    d["interests"].push_back("手写");  // a plain text entry written by hand
    return d.dump(2);
  }());
  EXPECT_EQ(engine.get_keywords(), (Strings{"ai", "手写"}));
  EXPECT_EQ(engine.match({.title = "手写"}).matched_keywords, Strings{"手写"});
  // The bare text entry counts in the total, but neither as manual nor under a weight: total 2,
  // manual 1.
  Json stats = engine.get_stats();
  EXPECT_EQ(stats["total"], 2);
  EXPECT_EQ(stats["manual"], 1);
  EXPECT_EQ(stats["high_weight"].get<int>() + stats["medium_weight"].get<int>() + stats["low_weight"].get<int>(), 0);
  EXPECT_EQ(stats["negative_keywords"], 1);
  EXPECT_EQ(stats["serendipity"], "0%");
  // Removal trims its argument, and for exclusion words ignores case too, so the forms used here
  // need not equal the stored ones.
  EXPECT_TRUE(engine.remove_interest(" 手写 "));
  EXPECT_TRUE(engine.remove_negative("SPAM"));
  EXPECT_EQ(engine.negative_keywords(), Strings{});
  EXPECT_EQ(engine.get_interest_count(), 1u);
}

TEST_F(InterestEngineTest, RecordingTagsAndDueSuggestions) {
  InterestEngine engine;
  // Zero is a multiple of the interval of 20, so it has to be ruled out separately.
  EXPECT_FALSE(engine.should_suggest_keywords());  // 0 watched
  // Placeholder tags, blanks and a "-" category are dropped from the history, but the video itself
  // still counts as watched.
  engine.record_watched("none, 无 ,", "-");
  EXPECT_TRUE(engine.history_tags().empty());
  EXPECT_EQ(file_json("interest_engine.json")["videos_watched_count"], 1);

  // One video is already recorded, so n equals the watched count after each step. The tag "x"
  // comes with every video and is stored each time: the history keeps duplicates.
  std::vector<int> due;
  for (int n = 2; n <= 60; ++n) {
    engine.record_watched("t" + std::to_string(n) + ",x", "");
    if (engine.should_suggest_keywords()) due.push_back(n);
  }
  EXPECT_EQ(due, (std::vector<int>{20, 40, 60}));
  // 59 videos of two tags, then 82 of one: exactly 200.
  for (int n = 0; n < 82; ++n) engine.record_watched("h" + std::to_string(n), "");
  EXPECT_EQ(engine.history_tags().size(), 200u);
  EXPECT_EQ(engine.history_tags().front(), "t2");
  // One tag beyond the limit of 200 pushes out the oldest, "t2", leaving the "x" of the same video
  // in front.
  engine.record_watched("h82", "");
  Strings history = engine.history_tags();
  ASSERT_EQ(history.size(), 200u);
  EXPECT_EQ(history.front(), "x");
  EXPECT_EQ(history.back(), "h82");
  set_setting("/ai_suggest", false);
  EXPECT_FALSE(engine.should_suggest_keywords());
}

TEST_F(InterestEngineTest, SuggestionPromptAndApplying) {
  InterestEngine engine;
  ASSERT_TRUE(engine.add_interest("ai"));
  ASSERT_TRUE(engine.add_interest("历史"));
  Strings titles;
  // Twelve titles of more than 60 characters each, to hit both limits of the prompt: ten titles at
  // most, each cut to 60 characters. "标题0" is 3 characters, so 57 of the 70 x remain; counted in
  // bytes the cut would fall earlier.
  for (int i = 0; i < 12; ++i) titles.push_back("标题" + std::to_string(i) + std::string(70, 'x'));
  std::string prompt = engine.generate_suggest_prompt(titles);
  EXPECT_THAT(prompt, StartsWith("基于用户已看的视频，建议3-5个新的兴趣关键词。"));
  EXPECT_NE(prompt.find("当前兴趣: ai, 历史\n"), std::string::npos);
  EXPECT_NE(prompt.find("最近观看:\n- 标题0" + std::string(57, 'x') + "\n"), std::string::npos);
  EXPECT_NE(prompt.find("- 标题9"), std::string::npos);
  EXPECT_EQ(prompt.find("- 标题10"), std::string::npos);
  EXPECT_NE(prompt.find("关键词应为简洁的2-4字中文词"), std::string::npos);
  EXPECT_NE(prompt.find("只输出JSON: {\"suggestions\": [\"关键词1\", \"关键词2\""), std::string::npos);

  testing::internal::CaptureStdout();
  // Only "天文" is new: "历史" exists already and " 天文 " is the same word after trimming. The message
  // counts 1 but prints the whole list as it was received.
  EXPECT_EQ(engine.apply_ai_suggestions(Json{"天文", "历史", " 天文 "}), 1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[OK] AI建议: 新增 1 个关键词 (天文, 历史,  天文 )"), std::string::npos);
  Json added = file_json("interest_engine.json")["interests"][2];
  EXPECT_EQ(added["auto_suggested"], true);
  EXPECT_EQ(added["weight"], "medium");
  // An entry that is not text is an error to the caller, not something skipped.
  EXPECT_THROW(engine.apply_ai_suggestions(Json{"好", 3}), std::invalid_argument);
}

TEST_F(InterestEngineTest, MigratesTheLegacyListOnce) {
  // Migration lower-cases but does not trim, so " Python" becomes " python" with its space, and
  // the number is dropped, leaving 2. Synonym lists stay empty, whereas add_interest fills in the
  // built-in ones.
  put("interests.json", {{"interests", {"AI", " Python", 7}}, {"updated_at", "x"}});
  testing::internal::CaptureStdout();
  InterestEngine engine;
  EXPECT_NE(testing::internal::GetCapturedStdout().find("已从旧格式迁移 2 个兴趣关键词"), std::string::npos);
  Json doc = file_json("interest_engine.json");
  EXPECT_EQ(doc["interests"], Json::parse(R"([
    {"keyword": "ai", "weight": "medium", "synonyms": [], "auto_suggested": false},
    {"keyword": " python", "weight": "medium", "synonyms": [], "auto_suggested": false}])"));
  EXPECT_EQ(doc["settings"], default_engine_config()["settings"]);
  EXPECT_EQ(doc["updated_at"], kFixedIso);
  // The engine's own file wins from then on.
  ASSERT_TRUE(engine.remove_interest("ai"));
  InterestEngine again;
  EXPECT_EQ(again.get_keywords(), Strings{" python"});

  // Back to an empty store. A legacy list without entries gives nothing to migrate, so no engine
  // file may appear.
  SetUp();
  put("interests.json", {{"interests", Json::array()}});
  InterestEngine empty;
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(InterestEngineTest, BrokenFileIsKeptAsideNotOverwritten) {
  test::write_file(file(), "{\"interests\": [");
  put("interests.json", {{"interests", {"ai"}}});
  InterestEngine engine;
  EXPECT_EQ(engine.get_keywords(), Strings{"ai"});  // migrated beside the broken file
  // The broken text must survive byte for byte under the new name, and in exactly one copy.
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(core::DATA_DIR()))
    if (e.path().filename().string().starts_with("interest_engine.json.corrupt-")) aside.push_back(test::read_file(e.path()));
  EXPECT_EQ(aside, Strings{"{\"interests\": ["});
}

TEST_F(InterestEngineTest, StoredFileMergesOverTheDefaults) {
  // Only one leaf of the nested settings is given. The merge goes down level by level, so its
  // sibling weights keep their defaults, unknown members such as "extra" survive, and the weights
  // are not rescaled to add up to 1.
  put("interest_engine.json", {{"settings", {{"scoring", {{"weights", {{"relevance", 1.0}}}}}}}, {"extra", 1}});
  InterestEngine engine;
  Json doc = engine.document();
  EXPECT_EQ(doc["settings"]["scoring"]["weights"], Json({{"relevance", 1.0}, {"novelty", 0.2}, {"diversity", 0.15}, {"quality", 0.25}}));
  EXPECT_EQ(doc["settings"]["proxy_mode"], "smart");
  EXPECT_EQ(doc["extra"], 1);
  // Saving writes the merged document, so defaults that were absent from the file are now spelled
  // out in it.
  EXPECT_TRUE(engine.save());
  EXPECT_EQ(file_json("interest_engine.json")["settings"]["ai_suggest_interval"], 20);
}

TEST_F(InterestEngineTest, SettingsSummary) {
  InterestEngine engine;
  ASSERT_TRUE(engine.add_interest("ai", "high"));
  ASSERT_TRUE(engine.add_interest("历史"));
  // The braces build a one-element array, which is the form the call takes. The entry gets medium
  // weight and counts as suggested: hence 2 manual, 1 suggested, and 1 high, 2 medium.
  engine.apply_ai_suggestions(Json{"天文"});
  ASSERT_TRUE(engine.add_negative("广告"));
  set_setting("/use_synonyms", false);
  set_setting("/serendipity_rate", 0.05);
  testing::internal::CaptureStdout();
  engine.display_settings();
  std::string out = testing::internal::GetCapturedStdout();
  const std::string yes = "\033[32m✓\033[0m", no = "\033[33m✗\033[0m";
  for (const std::string& line : std::vector<std::string>{"🎯 兴趣偏好设置 (引擎 v2.0)", "  • 兴趣总数: 3 (手动2 | AI建议1)\n", "  • 权重分布: 高1 | 中2 | 低0\n",
                                  "  • 排除词: 1 个\n", "  • 同义词扩展: " + no + "\n", "  • AI关键词建议: " + yes + "\n",
                                  "  • 灵光一闪: 5% (随机探索非兴趣)\n", "  • 权重: 相关性40% | 新颖度20% | 多样性15% | 质量25%\n",
                                  "  • 动态阈值: " + yes + " (基准6.0)\n", "【方案D】过滤模式:\033[0m \033[32msmart\033[0m\n",
                                  "  • simple=纯关键词 | smart=智能混合(推荐) | ai_only=纯AI | watch_all=全看\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
}

// ---- profile sync ---------------------------------------------------------------------------------

TEST_F(InterestEngineTest, StoredPsychoProfileSyncsThroughItsTagMap) {
  InterestEngine engine;
  ASSERT_TRUE(engine.add_interest("编程"));
  ASSERT_TRUE(engine.add_interest("游戏"));
  put("psycho_profile.json", Json::parse(R"({
    "version": 2,
    "surface_interests": {
      "tags": {"机器学习": 0.9, "编程": 0.95, "摄影": 0.6, "做饭": 0.5, "坏值": "高"},
      "categories": {"知识": 0.8},
      "content_types": {},
      "preferred_duration": 620,
      "active_hours": [9, 21],
      "up_preferences": {"1": {"name": "甲", "affinity": 0.7, "category": "知识"}}
    },
    "deep_motivations": {"self_improvement": 0.8, "编程": 0.75},
    "interest_evolution": [
      {"period": "2025-01", "rising": [], "declining": ["编程"], "stable": [], "emerging": []},
      {"period": "2025-02", "rising": [], "declining": ["游戏"], "stable": [], "emerging": []}
    ]
  })"));
  testing::internal::CaptureStdout();
  // Strengths decide what happens: 0.9 adds a high entry, 0.6 a medium one, 0.5 is too weak and a
  // text value is skipped, so 2 are added. "编程" exists, so it is raised to high and stays manual.
  // It declines only in the earlier period and keeps that weight, while "游戏" declines in the
  // latest and drops to low. "self_improvement" does not become a keyword.
  int added = engine.sync_from_psycho(psycho_sync_source(file_json("psycho_profile.json")));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(added, 2);
  EXPECT_NE(out.find("PsychoProfile 同步: 新增 2 个兴趣关键词"), std::string::npos);
  EXPECT_EQ(out.find("同步失败"), std::string::npos);
  std::map<std::string, std::pair<std::string, bool>> got;
  for (const Json& e : engine.interests_list()) got[e["keyword"]] = {e["weight"], e["auto_suggested"]};
  EXPECT_EQ(got, (std::map<std::string, std::pair<std::string, bool>>{
                     {"编程", {"high", false}}, {"游戏", {"low", false}}, {"机器学习", {"high", true}}, {"摄影", {"medium", true}}}));

  // A flat map and a list are read as they are; a bad strength among motivations ends the sync.
  EXPECT_EQ(engine.sync_from_psycho({{"surface_interests", Json::object()}, {"L1", {"天文", "编程"}}}), 1);
  testing::internal::CaptureStdout();
  // "化学" is added before the text strength of "天文" raises the error, so the call warns but still
  // returns 1.
  EXPECT_EQ(engine.sync_from_psycho({{"surface_interests", {{"化学", 0.7}}}, {"deep_motivations", {{"天文", "x"}}}}), 1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[WARN] PsychoProfile 同步失败: "), std::string::npos);
  set_setting("/auto_sync_psycho", false);
  EXPECT_EQ(engine.sync_from_psycho({{"surface_interests", {{"物理", 0.9}}}}), 0);
}

// ---- edits saved elsewhere ------------------------------------------------------------------------

int add_keyword_role(const std::string& keyword) { return InterestEngine().add_interest(keyword) ? 0 : 1; }
const bool kAddKeywordRole = test::register_child_role("engine-add-keyword", add_keyword_role);

TEST_F(InterestEngineTest, KeywordAddedByAnotherProcessSurvivesTheNextRecording) {
  InterestEngine engine;
  ASSERT_TRUE(engine.add_interest("ai"));
  engine.record_watched("a", "");
  pid_t pid = test::spawn_child_role("engine-add-keyword", "天文");
  ASSERT_GT(pid, 0);
  // Waiting for the child puts its write strictly between the two recordings, and exit status 0
  // shows that the keyword really was saved.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // This engine last saw the file before the child wrote it. Saving from that older state would
  // lose "天文", so the recording has to start from the current file.
  engine.record_watched("b", "");
  Json doc = file_json("interest_engine.json");
  EXPECT_EQ(doc["interests"].size(), 2u);
  EXPECT_EQ(doc["interests"][1]["keyword"], "天文");
  EXPECT_EQ(doc["history_tags"], Json({"a", "b"}));
  EXPECT_EQ(doc["videos_watched_count"], 2);
}

TEST_F(InterestEngineTest, ProcessWideEngineIsSharedUntilReset) {
  // The engine lives as long as the process, so it is dropped first to get one with this test's
  // path, and again at the end so that later tests do not inherit it.
  reset_engine();
  auto a = get_engine();
  EXPECT_EQ(a, get_engine());
  EXPECT_EQ(a->path(), file());
  reset_engine();
  EXPECT_NE(a, get_engine());
  reset_engine();
}

}  // namespace
}  // namespace mirawen::services
