/*
 * Checks the persona stores for user profiles, diary entries and self-evolution items by comparing
 * the returned JSON and the files they leave. Times come from a fixed clock, so whole entries and
 * ids can be compared exactly. Diary and evolution tests add a local fake model: with_model saves
 * its address to the configuration file, which the model call reads, and returns the same document
 * for the store, which decides by it whether a model is used at all.
 */
#include "persona/user_memory.hpp"

#include "core/config.hpp"
#include "services/_services_ai.hpp"

#include "store_fixture.hpp"
#include "support/fake_model.hpp"
#include "support/run_coroutine.hpp"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace mirawen::persona {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- profiles -------------------------------------------------------------------------------------

class ProfileTest : public StoreTest {};

TEST_F(ProfileTest, IdsAsNumbersAndAsTextReachOneProfile) {
  {
    // Both instances are alive at once and must see each other's updates. With private copies, the
    // count read through a would be 1 instead of 2.
    UserProfileManager a, b;
    a.update_profile(12345, {{"name", "小明"}});
    b.update_profile("12345", {{"impression", "爱提问"}});
    EXPECT_EQ(a.get_profile("12345")["interactions"], 2);
    EXPECT_EQ(b.get_all_users(), std::vector<std::string>{"12345"});
  }
  // After a reload from the file (no instance was left to share).
  UserProfileManager c;
  Json p = c.get_profile(12345);
  EXPECT_EQ(p, Json({{"first_seen", kFixedIso},
                     {"interactions", 2},
                     {"affinity", 0.0},
                     {"name", "小明"},
                     {"last_seen", kFixedIso},
                     {"impression", "爱提问"}}));
  // Comparing bytes also fixes the file's layout, and the single key shows that the number 12345
  // was stored as text.
  EXPECT_EQ(bytes("user_profiles.json"), stored({{"12345", p}}));
}

TEST_F(ProfileTest, AffinityMovesByHundredthsWithinBounds) {
  UserProfileManager pm;
  // One point moves affinity by 0.01, so 2 points give 0.02. This first call for an unknown user
  // leaves a count of 2, and the empty name yields a placeholder that a later real name replaces.
  Json p = pm.adjust_affinity(42, "", 2, "点赞");
  EXPECT_EQ(p["affinity"], 0.02);
  EXPECT_EQ(p["interactions"], 2);
  EXPECT_EQ(p["name"], "未知用户");
  EXPECT_FALSE(p.contains("note"));
  // Without a bound, 0.02 + 60 × 0.02 would reach 1.22; the value stops at 1.0.
  for (int i = 0; i < 60; ++i) p = pm.adjust_affinity(42, "阿强", 2, "");
  EXPECT_EQ(p["affinity"], 1.0);
  EXPECT_EQ(p["name"], "阿强");
  // add_affinity takes the amount unscaled: 1.0 - 3.0 is held at -1.0. It counts as one
  // interaction, which completes the 63 below: 2 from the first call, 60 from the loop and 1 from
  // here.
  pm.add_affinity(42, -3.0);
  EXPECT_EQ(pm.get_affinity("42"), -1.0);
  EXPECT_EQ(pm.build_prompt_block(42, "阿强"), "【用户档案】阿强: 好感度=-1.00, 互动次数=63, 首次见面=" + std::string(kFixedIso));
  EXPECT_EQ(pm.build_prompt_block(7), "【用户档案】7: 新用户，尚无互动记录");
}

TEST_F(ProfileTest, ImpressionIsCutAndCountsNoInteraction) {
  UserProfileManager pm;
  pm.update_profile("u", {{"name", "甲"}});
  // The limit is 120 characters, not bytes. 好 takes three bytes in UTF-8, so the input has 1 + 387
  // characters, and the kept text is 122 bytes long.
  Json p = pm.update_impression("u", "甲", std::string(130 * 3, 'x').replace(0, 3, "好"));
  EXPECT_EQ(p["interactions"], 1);
  EXPECT_EQ(p["impression"], "好" + std::string(119, 'x'));
  // An empty impression still creates the profile, with a count of 1, but adds no impression key.
  Json fresh = pm.update_impression("v", "乙", "");
  EXPECT_EQ(fresh["interactions"], 1);
  EXPECT_FALSE(fresh.contains("impression"));
}

// ---- diary ----------------------------------------------------------------------------------------

class DiaryTest : public StoreTest {
 protected:
  // The model settings, in the configuration file (read by the model call) and in the document
  // given to the store.
  Json with_model(const std::string& model = "brain-model") {
    Json cfg = core::load_config();
    cfg["api"]["unified_api_key"] = "sk-test";
    cfg["api"]["unified_base_url"] = fake.api_base();
    cfg["api"]["model_brain"] = model;
    // An ASSERT macro returns without a value, so it cannot be used in a helper that returns the
    // document.
    EXPECT_TRUE(core::save_config(cfg));
    return cfg;
  }
  static Json no_model() { return {{"api", {{"unified_api_key", ""}, {"api_key", ""}}}}; }

  // Members are built in this order and destroyed in reverse, so the environment is set before the
  // fake model starts and restored after it has gone.
  test::ScopedEnv scale{"MIRAWEN_TIME_SCALE", "0.001"};
  test::ScopedEnv key{"BILI_AI_API_KEY", std::nullopt}, base{"BILI_AI_BASE_URL", std::nullopt};
  test::ScopedEnv brain{"BILI_AI_MODEL_BRAIN", std::nullopt};
  test::FakeModel fake;
};

TEST_F(DiaryTest, NewEntriesAndTheLegacyForm) {
  // The older shape keeps the list under `diaries` and may hold bare strings. Such a string comes
  // back as a map with just `content`.
  put("bot_diary.json", {{"diaries", {"旧日记", {{"content", "第二篇"}, {"type", "manual"}}}}, {"owner", "me"}});
  BotDiaryManager diary(no_model());
  auto listed = diary.get_entries();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], Json({{"content", "旧日记"}}));

  DiaryOptions options;
  options.tags = {" ", "学习", std::string(45, 't')};
  // With an empty second argument the first becomes the content and the title takes a default.
  // When both are given, as in the search test, the first is the title. The blank tag is dropped
  // and the long one cut to 40 characters.
  Json entry = diary.add_entry("今天学到了很多", "", options, {{"mood", "愉快"}});
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(fixed_time().time_since_epoch()).count();
  // The id joins the clock's milliseconds with the list length after the append: two loaded
  // entries plus this one give 3.
  EXPECT_EQ(entry, Json({{"id", "diary-" + std::to_string(ms) + "-3"},
                         {"title", "日记记录"},
                         {"content", "今天学到了很多"},
                         {"time", kFixedIso},
                         {"type", "manual"},
                         {"source", "manual"},
                         {"tags", {"学习", std::string(40, 't')}},
                         {"mood", "愉快"},
                         {"energy", ""}}));
  // The normalised list is stored under `entries`; other keys stay as loaded.
  Json doc = file_json("bot_diary.json");
  EXPECT_EQ(doc["owner"], "me");
  EXPECT_EQ(doc["entries"].size(), 3u);
  EXPECT_EQ(doc["diaries"].size(), 2u);

  // The first old entry has no type, so the filter keeps the second old one and the new one.
  EXPECT_EQ(diary.get_entries(20, "manual").size(), 2u);
  EXPECT_EQ(diary.get_recent_summary(2), "第二篇\n---\n今天学到了很多");
}

TEST_F(DiaryTest, SearchMatchesEveryWordNewestFirst) {
  BotDiaryManager diary(no_model());
  DiaryOptions tagged;
  tagged.tags = {"Python"};
  diary.add_entry("学习笔记", "今天看了 Rust 教程");
  diary.add_entry("周记", "复习基础", tagged);
  diary.add_entry("杂记", "PYTHON 和 rust 对比");
  diary.add_entry("无关", "散步");
  // Case is ignored and tags are searched too: 周记 is found for python by its tag, 杂记 by its
  // content. A blank query returns the latest entries up to the limit. The entries share one fixed
  // time, so their order must come from their place in the list.
  struct Row {
    std::string query;
    int limit;
    std::vector<std::string> titles;
  } rows[] = {
      {"python", 20, {"杂记", "周记"}},
      {"rust python", 20, {"杂记"}},
      {"教程", 20, {"学习笔记"}},
      {"python", 1, {"杂记"}},
      {"  ", 2, {"无关", "杂记"}},
      {"没有", 20, {}},
  };
  for (const auto& row : rows) {
    std::vector<std::string> got;
    for (const auto& e : diary.search(row.query, row.limit)) got.push_back(e["title"]);
    EXPECT_EQ(got, row.titles) << row.query;
  }
}

TEST_F(DiaryTest, LocalReviewWithoutModelSettings) {
  // The model service could answer, but the store's configuration names no model.
  Json cfg = with_model();
  // Key and address stay set, so the missing model name alone must select the local review.
  cfg["api"]["model_brain"] = "";
  cfg["api"]["model"] = "";
  BotDiaryManager diary(cfg);
  Json empty = test::run_coroutine(diary.generate_from_events(Json::array()));
  EXPECT_EQ(empty["title"], "本次运行记录");
  EXPECT_EQ(empty["content"], "本次运行尚未积累可复盘的互动事件。");
  EXPECT_EQ(empty["source"], "local");
  EXPECT_EQ(empty["type"], "auto");
  EXPECT_EQ(empty["tags"], Json({"运行记录"}));

  // The bare string is not counted, hence four events. Underscores in a type become blanks, and a
  // missing type reads 事件. The label comes from title, up or target_name, and an empty title adds
  // none.
  Json events = Json::array({"not a map",
                             {{"type", "video_skipped"}, {"title", ""}},
                             {{"type", "video_watched"}, {"title", "量子力学"}, {"score", 8.5}},
                             {{"up", "老王"}},
                             {{"type", "video_skipped"}, {"target_name", "某人"}}});
  Json entry = test::run_coroutine(diary.generate_from_events(events, "人格", "平静", "  记得休息  "));
  EXPECT_EQ(entry["title"], "本次运行复盘：4 个事件");
  EXPECT_EQ(entry["content"],
            "本次运行的关键经历：\n- video skipped\n- video watched: 量子力学（评分 8.5）\n- 事件: 老王\n- video skipped: 某人"
            "\n\n补充记录：记得休息");
  EXPECT_EQ(entry["tags"], Json({"video skipped", "video watched", "事件"}));
  EXPECT_EQ(entry["mood"], "平静");
  EXPECT_TRUE(fake.model_requests().empty());
}

TEST_F(DiaryTest, ModelWritesTheEntryWhenConfigured) {
  BotDiaryManager diary(with_model());
  fake.reply_text("  今天我复盘了两件事。  ");
  Json events = Json::array({{{"type", "video_watched"}, {"title", "量子力学"}}});
  // The 600-letter persona is cut to 500 in the prompt. A mood given as a map goes into the prompt
  // as JSON text, while its two values are copied to the entry's own fields.
  Json entry = test::run_coroutine(diary.generate_from_events(events, std::string(600, 'p'), {{"mood", "好奇"}, {"energy", 60}}));
  EXPECT_EQ(entry["content"], "今天我复盘了两件事。");
  EXPECT_EQ(entry["source"], "ai");
  EXPECT_EQ(entry["mood"], "好奇");
  EXPECT_EQ(entry["energy"], 60);
  auto sent = fake.model_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].model(), "brain-model");
  EXPECT_EQ(sent[0].temperature(), 0.4);
  EXPECT_EQ(sent[0].max_tokens(), 700);
  ASSERT_EQ(sent[0].messages().size(), 1u);
  EXPECT_EQ(sent[0].last_user_text(),
            "根据以下机器人运行事件写一篇简洁、可追溯的第一人称工作日记。只总结已给出的事实；不编造观看内容、互动或情绪。"
            "用 3-6 个要点，最后写一条下一步改进。\n\n当前人格摘要：" +
                std::string(500, 'p') + "\n当前心情：{\"mood\":\"好奇\",\"energy\":60}\n事件：\n- video watched: 量子力学");

  // An empty answer keeps the local review.
  fake.reply_empty(6);
  // The six empty replies cover three attempts over two channels, so the call gives up without a
  // text and the locally written review is stored.
  Json local = test::run_coroutine(diary.generate_from_events(events));
  EXPECT_EQ(local["source"], "local");
  EXPECT_EQ(local["content"], "本次运行的关键经历：\n- video watched: 量子力学");
}

// ---- self-evolution -------------------------------------------------------------------------------

class EvolutionTest : public DiaryTest {};

TEST_F(EvolutionTest, ReflectionAnswersAreStoredOrReportedAsFailures) {
  SelfEvolutionManager unconfigured(no_model());
  Json none = test::run_coroutine(unconfigured.reflect(Json::array(), "人格", "平静"));
  EXPECT_EQ(none, Json({{"id", 0}, {"parsed", Json::object()}, {"raw", "API未配置"}}));
  EXPECT_EQ(bytes("self_evolution.json"), "<none>");

  SelfEvolutionManager evo(with_model());
  // Takes position 0, so the reflection stored later gets id 1.
  ASSERT_TRUE(evo.add_item("多提问"));
  const std::string answer =
      R"({"reflection": "最近太严肃", "style_delta": "更轻松", "relationship_delta": "", "new_rule": "少用术语", "mood_delta": 1})";
  // The code fence is stripped before parsing, and `raw` keeps the text without it.
  fake.reply_text("```json\n" + answer + "\n```");
  // In the prompt a summary wins over text and is cut to 200 characters, a missing type reads
  // event, and a bare string is used as it is.
  Json events = Json::array({{{"type", "comment"}, {"summary", std::string(300, 's')}, {"text", "ignored"}},
                             {{"text", "只有文本"}},
                             "plain"});
  Json diary = Json::array({{{"content", "日记一"}}, "日记二"});
  Json item = test::run_coroutine(evo.reflect(events, "【当前人格】小P", "平静", diary));
  EXPECT_EQ(item, Json({{"id", 1},
                        {"category", "auto_reflect"},
                        {"suggestion", "最近太严肃"},
                        {"parsed", Json::parse(answer)},
                        {"raw", answer},
                        {"time", kFixedIso},
                        {"status", "pending"}}));
  EXPECT_EQ(file_json("self_evolution.json")["items"][1], item);

  auto sent = fake.model_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].messages()[0]["content"], "你是角色成长记录员，只提出温和、可控的性格演化建议。只输出JSON。");
  EXPECT_EQ(sent[0].temperature(), 0.5);
  EXPECT_EQ(sent[0].max_tokens(), 600);
  std::string user = sent[0].last_user_text();
  EXPECT_THAT(user, HasSubstr("只输出严格JSON，字段：reflection(反思), style_delta(风格调整建议), relationship_delta(关系边界调整), "
                              "new_rule(新增约束), mood_delta(心情变化值,-2到+2)。"));
  EXPECT_THAT(user, HasSubstr("当前人格：【当前人格】小P\n当前心情：平静\n---\n最近互动记录：\n- comment: " + std::string(200, 's') +
                              "\n- event: 只有文本\n- plain\n---\n近期日记：\n- 日记一\n- 日记二\n请分析趋势并给出建议JSON："));

  // Not JSON: nothing stored, the failure map comes back.
  std::string before = bytes("self_evolution.json");
  fake.reply_text("我觉得应该更幽默一些");
  Json failed = test::run_coroutine(evo.reflect(events, "人格", "平静"));
  // The id is the position the item would have taken after the two stored ones, although nothing
  // was added.
  EXPECT_EQ(failed["id"], 2);
  EXPECT_THAT(failed["parsed"]["reflection"].get<std::string>(), StartsWith("反思失败: "));
  EXPECT_EQ(failed["parsed"]["mood_delta"], 0);
  EXPECT_EQ(bytes("self_evolution.json"), before);
  fake.reply_text(R"(["不是对象"])");
  EXPECT_THAT(test::run_coroutine(evo.reflect(events, "人格", "平静"))["parsed"]["reflection"].get<std::string>(),
              StartsWith("反思失败: "));
  EXPECT_EQ(bytes("self_evolution.json"), before);

  // A failure's id and the unconfigured id point past the last item: nothing changes.
  EXPECT_TRUE(evo.mark_applied(failed["id"]));
  // mark_applied returns true even for a position outside the list, so its result does not tell
  // the caller whether an item changed.
  EXPECT_TRUE(evo.mark_applied(-1));
  EXPECT_EQ(bytes("self_evolution.json"), before);
  EXPECT_EQ(evo.get_active_suggestions().size(), 2u);
  EXPECT_TRUE(evo.mark_applied(item["id"]));
  EXPECT_EQ(evo.get_active_suggestions().size(), 1u);
}

TEST_F(EvolutionTest, ListItemsGivesPositionsAndStatus) {
  put("self_evolution.json", {{"items", {{{"category", "general"}, {"suggestion", "一"}},
                                         {{"id", 9}, {"suggestion", "二"}, {"status", "applied"}},
                                         "三"}}});
  SelfEvolutionManager evo(no_model());
  // The limit takes items from the end, while ids count from the start of the whole list: the
  // stored id 9 is shown as 1. A bare string comes back as a pending suggestion.
  auto items = evo.list_items(2);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], Json({{"id", 1}, {"suggestion", "二"}, {"status", "applied"}}));
  EXPECT_EQ(items[1], Json({{"suggestion", "三"}, {"id", 2}, {"status", "pending"}}));
  EXPECT_TRUE(evo.mark_applied(0));
  EXPECT_EQ(evo.list_items()[0]["status"], "applied");
  EXPECT_TRUE(evo.clear_items());
  EXPECT_EQ(bytes("self_evolution.json"), stored({{"items", Json::array()}}));
}

}  // namespace
}  // namespace mirawen::persona
