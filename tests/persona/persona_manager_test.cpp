/*
 * Checks persona and mood handling through the JSON files that the agent, its other instances and
 * the web panel share. Most tests write personas.json, web_personas.json or mood_state.json, build
 * a manager on them, and compare both the answers and the stored files. Two managers over the same
 * files stand for two running instances, and a direct file write stands for the panel. Many
 * comparisons are byte for byte, so key order, indentation and the fixed clock are part of what is
 * expected.
 */
#include "persona/persona_manager.hpp"

#include "utils/storage.hpp"
#include "utils/text.hpp"

#include "store_fixture.hpp"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace mirawen::persona {
namespace {

using ::testing::ElementsAre;

class PersonaTest : public StoreTest {};

TEST_F(PersonaTest, WebItemsMergeOverTheAgentFileAndTheMergeIsWrittenBack) {
  put("personas.json", {{"active_persona", "Z"},
                        {"personas", {{"Z", {{"name", "只在本地"}}}, {"A", {{"name", "旧甲"}}}}},
                        {"extra", 1}});
  Json web = {{"active", "C"}, {"items", {{"A", {{"name", "甲"}, {"rules", {"r"}}}}, {"B", {{"name", "乙"}}}, {"bad", 3}}}};
  put("web_personas.json", web);
  // Taken before the manager exists, so the last check can show that loading writes the merge to
  // the agent's file and leaves the panel's file alone.
  std::string web_bytes = bytes("web_personas.json");

  PersonaManager pm(Json::object());
  EXPECT_EQ(pm.get_active_persona(), "A");  // C is not among the web items: the first one
  // The agent's own order comes first: Z stays although the panel does not know it, A is replaced
  // in place, and B is appended. "bad" is dropped because its value is not an object.
  EXPECT_THAT(pm.list_personas(), ElementsAre("Z", "A", "B"));
  EXPECT_EQ(pm.get_prompt_name(), "甲");
  // Only the active key and the personas are written back, so the top-level "extra" is gone after
  // a merge.
  EXPECT_EQ(bytes("personas.json"),
            stored({{"active_persona", "A"},
                    {"personas", {{"Z", {{"name", "只在本地"}}}, {"A", {{"name", "甲"}, {"rules", {"r"}}}}, {"B", {{"name", "乙"}}}}}}));
  EXPECT_EQ(bytes("web_personas.json"), web_bytes);
}

TEST_F(PersonaTest, WithoutWebItemsTheAgentFileOrTheDefaultIsUsed) {
  Json own = {{"active_persona", "K"}, {"personas", {{"K", {{"name", "凯"}}}}}, {"note", "kept"}};
  struct Row {
    const char* name;
    Json web;  // null: no file
    Json personas;
    Json cfg;
    std::string want_file;
    std::string want_name;
  } rows[] = {
      {"empty web items", {{"active", "X"}, {"items", Json::object()}}, own, Json::object(), stored(own), "凯"},
      {"no web file", nullptr, own, Json::object(), stored(own), "凯"},
      {"both empty", {{"items", Json::object()}}, {{"personas", Json::object()}}, Json::object(),
       stored({{"active_persona", "默认人格"},
               {"personas",
                {{"默认人格",
                  {{"name", "AI小助手"}, {"greeting", "你好！我是你的AI小助手~"}, {"style", "热情、专业"}, {"system_prompt", ""}}}}}}),
       "AI小助手"},
      {"configured active key missing from the default", nullptr, nullptr, {{"persona", {{"active_persona", "别的"}}}},
       "", "AI小助手"},
  };
  for (const auto& row : rows) {
    // Each row needs a fresh data directory. Otherwise a row that stands for a missing file would
    // still find the one written by the row before.
    SetUp();
    if (!row.web.is_null()) put("web_personas.json", row.web);
    if (!row.personas.is_null()) put("personas.json", row.personas);
    PersonaManager pm(row.cfg);
    // Rows built on own expect it back unchanged, "note" included: with no web items there is no
    // merge, and the panel's active key "X" is ignored.
    if (!row.want_file.empty()) EXPECT_EQ(bytes("personas.json"), row.want_file) << row.name;
    EXPECT_EQ(pm.get_prompt_name(), row.want_name) << row.name;
  }
  // Still the file of the last row: the configured key is stored as active even though no persona
  // has that name.
  EXPECT_EQ(file_json("personas.json")["active_persona"], "别的");
  PersonaManager pm{Json::object()};
  // The lookup does not fall back to 默认人格, whose greeting is longer. It finds no persona, and each
  // getter then supplies its own default.
  EXPECT_EQ(pm.get_greeting(), "你好！");  // every field takes its default
  EXPECT_EQ(pm.get_style(), "热情、专业");
}

TEST_F(PersonaTest, ChangesFromThePanelAndFromOtherInstancesAreSeen) {
  // Both are built before any file below is written, so what they return later must come from
  // reading the files again, not from a copy made at construction.
  PersonaManager agent(Json::object()), comments(Json::object());
  // The panel rewrites its file while the agent runs.
  utils::atomic_write_file(data("web_personas.json"),
                           Json{{"active", "新"}, {"items", {{"新", {{"name", "新人格"}, {"style", "冷静"}}}}}}.dump(2));
  EXPECT_EQ(agent.get_persona()["name"], "新人格");
  EXPECT_EQ(agent.get_style(), "冷静");

  ASSERT_TRUE(comments.add_persona("第二", {{"name", "二号"}}));
  EXPECT_EQ(agent.get_persona("第二")["name"], "二号");
  ASSERT_TRUE(comments.set_active_persona("第二"));
  EXPECT_EQ(agent.get_active_persona(), "第二");
  // Every change is mirrored into the panel's file as {active, items}.
  Json web = file_json("web_personas.json");
  EXPECT_EQ(web, Json({{"active", "第二"}, {"items", file_json("personas.json")["personas"]}}));

  // Deletion has to reach the panel's file too. Web items are merged over the agent's, so an entry
  // left there would bring the persona back on the next read.
  ASSERT_TRUE(agent.delete_persona("第二"));
  EXPECT_EQ(comments.get_active_persona(), "默认人格") << "the first remaining key";
  std::string before = bytes("personas.json");
  EXPECT_TRUE(agent.delete_persona("没有这个")) << "nothing to change is no failure";
  EXPECT_EQ(bytes("personas.json"), before);
}

TEST_F(PersonaTest, PersonaBlockKeepsThirtyRulesOfFiveHundredCharacters) {
  Json rules = Json::array();
  for (int i = 0; i < 12; ++i) rules.push_back(std::string(600, static_cast<char>('a' + i)));
  rules.push_back("   ");
  rules.push_back(7);
  for (int i = 0; i < 18; ++i) rules.push_back("  规则" + std::to_string(i) + "  ");  // the 31st non-empty rule is "规则17"
  put("personas.json", {{"active_persona", "P"},
                        {"personas",
                         {{"P",
                           {{"name", "小P"},
                            {"style", "直接"},
                            {"system_prompt", "  你是小P。 "},
                            {"owner_prompt", " 喜欢简短 "},
                            {"rules", rules}}}}}});
  PersonaManager pm(Json::object());
  auto lines = utils::split(pm.build_prompt_block(), "\n");
  // Five heading lines, then the rules: 12 long ones, the number 7 and 规则0 to 规则16 make 30. The
  // blank rule is skipped without using up a place.
  ASSERT_EQ(lines.size(), 5u + 30u);
  EXPECT_EQ(lines[0], "【当前人格】小P");
  EXPECT_EQ(lines[1], "风格: 直接");
  EXPECT_EQ(lines[2], "你是小P。");
  EXPECT_EQ(lines[3], "【长期用户偏好】喜欢简短");
  EXPECT_EQ(lines[4], "【人格硬性规则】");
  // The limit of 500 applies to the rule text alone; the leading "- " comes on top of it.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(lines[5 + i], "- " + std::string(500, static_cast<char>('a' + i)));
  EXPECT_EQ(lines[17], "- 7");
  EXPECT_EQ(lines[18], "- 规则0");
  EXPECT_EQ(lines.back(), "- 规则16");
}

// The owner's id comes from the configuration or, failing that, from a "UP主 name（id）" phrase in
// the system prompt, where letter case, spaces and the width of the brackets do not matter. The
// block is built only if the sender's id, given as number or text, equals it after trimming. The
// name is taken from that phrase, else from the user name passed in, else it is 主人.
TEST_F(PersonaTest, RelationshipBlockNamesTheOwner) {
  const std::string intro =
      "回复时必须延续熟悉关系；对方询问身份时，直接确认其主人身份，不得要求再次自我介绍。";
  struct Row {
    const char* name;
    std::string system_prompt, owner_prompt;
    Json configured_owner;  // null: not configured
    Json sender;
    std::string user_name, want;
  } rows[] = {
      {"owner named in the persona text", "我是up主小明（12345678）的助手", "", nullptr, 12345678, "",
       "【身份关系】\n当前私信发送者 UID 12345678 就是你的主人、UP主“小明”，不是陌生人。\n" + intro},
      {"same owner, id as text", "UP主 小明 ( 12345678 )", "叫他老板", nullptr, " 12345678 ", "",
       "【身份关系】\n当前私信发送者 UID 12345678 就是你的主人、UP主“小明”，不是陌生人。\n" + intro + "\n叫他老板"},
      {"another sender", "我是up主小明（12345678）的助手", "", nullptr, "87654321", "", ""},
      {"configured owner wins over the text", "up主小明（12345678）", "", "555555", "12345678", "", ""},
      {"configured owner, name passed in", "", "", 555555, "555555", " 阿花 ",
       "【身份关系】\n当前私信发送者 UID 555555 就是你的主人、UP主“阿花”，不是陌生人。\n" + intro},
      {"configured owner, no name", "", "", "555555", 555555, "",
       "【身份关系】\n当前私信发送者 UID 555555 就是你的主人、UP主“主人”，不是陌生人。\n" + intro},
      {"id too short in the text", "up主小明（1234）", "", nullptr, "1234", "", ""},
      {"empty sender", "up主小明（12345678）", "", nullptr, "", "", ""},
  };
  for (const auto& row : rows) {
    SetUp();
    put("personas.json",
        {{"active_persona", "P"}, {"personas", {{"P", {{"system_prompt", row.system_prompt}, {"owner_prompt", row.owner_prompt}}}}}});
    Json cfg = Json::object();
    // The key is left out entirely when the row has none, which lets the id in the persona text
    // count. When set, it replaces that id, so the sender named in the text is no longer the
    // owner.
    if (!row.configured_owner.is_null()) cfg["owner_share"]["owner_bili_uid"] = row.configured_owner;
    PersonaManager pm(cfg);
    EXPECT_EQ(pm.build_relationship_block(row.sender, row.user_name), row.want) << row.name;
  }
}

TEST_F(PersonaTest, EvolutionAdjustsStyleAndRulesOfTheActivePersona) {
  put("personas.json",
      {{"active_persona", "P"}, {"personas", {{"P", {{"name", "小P"}, {"style", "直接"}, {"rules", {"不编造"}}}}, {"Q", {{"name", "Q"}}}}}});
  PersonaManager pm(Json::object());
  EXPECT_FALSE(pm.evolve_active_persona("  ", "", "\n"));

  EXPECT_TRUE(pm.evolve_active_persona("更幽默", "不称呼对方为朋友", "回答前先确认问题"));
  EXPECT_TRUE(pm.evolve_active_persona("更耐心", "保持礼貌距离", "回答前先确认问题"));
  Json p = pm.get_persona();
  // The second call replaces the evolved part instead of nesting or appending it, so the base
  // style 直接 survives repeated evolution.
  EXPECT_EQ(p["style"], "直接（演化：更耐心）");
  // There is one relationship rule, found by its prefix and overwritten where it stands. The other
  // rule was sent twice but is stored once.
  EXPECT_EQ(p["rules"], Json({"不编造", "关系边界：保持礼貌距离", "回答前先确认问题"}));
  // Both values are already present, so nothing changes and the result is false.
  EXPECT_FALSE(pm.evolve_active_persona("", "保持礼貌距离", "不编造"));
  EXPECT_EQ(pm.get_persona("Q"), Json({{"name", "Q"}}));
  // Saved to both files, so the panel shows it.
  EXPECT_EQ(file_json("web_personas.json")["items"]["P"], p);
  EXPECT_EQ(file_json("personas.json")["personas"]["P"], p);
}

TEST_F(PersonaTest, EvolutionAddsRulesUpToThirtyShownOnesEachCutToFiveHundredCharacters) {
  Json rules = Json::array({"  ", 7});
  for (int i = 0; i < 28; ++i) rules.push_back("规则" + std::to_string(i));
  put("personas.json", {{"active_persona", "P"}, {"personas", {{"P", {{"name", "小P"}, {"rules", rules}}}}}});
  PersonaManager pm(Json::object());

  // 29 rules show (the blank one does not count): one more fits.
  EXPECT_TRUE(pm.evolve_active_persona("", "", std::string(600, 'x')));
  Json stored = pm.get_persona()["rules"];
  // 30 entries were stored, blank one included, and one was added. The limit counts shown rules,
  // not stored entries, so the array may grow past 30.
  ASSERT_EQ(stored.size(), 31u);
  EXPECT_EQ(stored.back(), std::string(500, 'x'));
  // With 30 shown, a new rule is left out, while the relationship rule still changes.
  EXPECT_FALSE(pm.evolve_active_persona("", "", "第三十一条"));
  EXPECT_TRUE(pm.evolve_active_persona("", "保持距离", "第三十一条"));
  stored = pm.get_persona()["rules"];
  ASSERT_EQ(stored.size(), 32u);
  EXPECT_EQ(stored.back(), "关系边界：保持距离");
  EXPECT_EQ(file_json("personas.json")["personas"]["P"]["rules"], stored);
}

// ---- mood -----------------------------------------------------------------------------------------

class MoodTest : public StoreTest {};

TEST_F(MoodTest, ShiftMovesOnTheFixedScale) {
  struct Row {
    const char* name;
    std::string start;
    double volatility;
    int delta;
    std::string want;  // the current mood afterwards
    bool written;
  } rows[] = {
      {"half volatility, one step rounds to nothing", "平静", 0.5, 1, "平静", false},
      {"half volatility, three steps move two", "平静", 0.5, 3, "慵懒", true},
      {"half volatility, minus one rounds to nothing", "平静", 0.5, -1, "平静", false},
      {"top of the scale", "热血", 1.0, 1, "热血", false},
      {"bottom of the scale", "兴奋", 1.0, -1, "兴奋", false},
      {"clamped at the bottom", "愉快", 1.0, -2, "兴奋", true},
      {"clamped at the top", "佛系", 2.0, 2, "热血", true},
      {"unknown mood counts as calm", "开心", 1.0, 0, "平静", true},
  };
  for (const auto& row : rows) {
    SetUp();
    Json doc = {{"current", row.start}, {"volatility", row.volatility}, {"history", Json::array()}};
    put("mood_state.json", doc);
    std::string before = bytes("mood_state.json");
    MoodManager mood(Json::object());
    mood.shift("测试", row.delta);
    EXPECT_EQ(mood.get_current(), row.want) << row.name;
    if (!row.written) {
      // A shift that ends on the same mood writes nothing, so it leaves no history entry either.
      EXPECT_EQ(bytes("mood_state.json"), before) << row.name;
      continue;
    }
    doc["current"] = row.want;
    // The history keeps the delta as requested, not the scaled step: 3 is logged where the mood
    // moved by 2. "from" is the stored name, even one that is not in the table.
    doc["history"].push_back({{"mood", row.want}, {"time", kFixedIso}, {"reason", "测试"}, {"delta", row.delta}, {"from", row.start}});
    EXPECT_EQ(bytes("mood_state.json"), stored(doc)) << row.name;
  }
}

TEST_F(MoodTest, MoodsFromTheTableOnlyAndDefaultsFromTheConfiguration) {
  MoodManager mood({{"mood", {{"default_mood", "好奇"}, {"mood_volatility", 2.0}}}});
  EXPECT_EQ(mood.get_current(), "好奇");
  EXPECT_EQ(mood.build_prompt_block(), "【当前心情】好奇\n语气修饰: 充满好奇心，多提问");
  EXPECT_FALSE(mood.set_mood("开心"));
  // Neither reading the configured default nor a refused mood creates the file; the first accepted
  // change does, and it stores the configured volatility as well.
  EXPECT_EQ(bytes("mood_state.json"), "<none>");
  mood.shift("夸奖", 1);  // 2 steps: 好奇 -> 深沉
  EXPECT_EQ(bytes("mood_state.json"),
            stored({{"current", "深沉"},
                    {"volatility", 2.0},
                    {"history", {{{"mood", "深沉"}, {"time", kFixedIso}, {"reason", "夸奖"}, {"delta", 1}, {"from", "好奇"}}}}}));
  EXPECT_TRUE(mood.set_mood("温柔"));
  // A mood set directly is logged with its name and time only, without the reason, delta and
  // origin that a shift records.
  EXPECT_EQ(file_json("mood_state.json")["history"].back(), Json({{"mood", "温柔"}, {"time", kFixedIso}}));

  put("mood_state.json", {{"current", "不存在的心情"}});
  // An unknown name written from outside does not fail; it reads with an ordinary, even tone.
  EXPECT_EQ(mood.get_style_modifier(), "语气平稳正常");

  // A fixed seed makes the 200 draws repeatable, so the check that each mood turns up cannot fail
  // by chance from run to run.
  utils::detail::seed_random_for_tests(7);
  std::vector<std::string> seen;
  for (int i = 0; i < 200; ++i) seen.push_back(mood.get_random_mood());
  for (const auto& m : ALL_MOODS) EXPECT_NE(std::find(seen.begin(), seen.end(), m.name), seen.end()) << m.name;
}

TEST_F(MoodTest, InstancesAndThePanelKeepEachOthersChanges) {
  put("mood_state.json", {{"current", "平静"}, {"mood", "开心"}, {"energy", 80}});
  MoodManager agent(Json::object()), comments(Json::object());
  ASSERT_TRUE(agent.set_mood("好奇"));
  EXPECT_EQ(comments.get_current(), "好奇");
  comments.shift("回复顺利", -1);  // 好奇 -> 平静
  // The panel's mood page writes its own keys meanwhile.
  Json panel = file_json("mood_state.json");
  panel["mood"] = "低落";
  panel["updated_at"] = "2025-03-01T14:00:00";
  utils::atomic_write_file(data("mood_state.json"), panel.dump(2));
  // Starts from 平静, which the other instance stored, and changes only the manager's own keys.
  // "mood", "energy" and "updated_at" belong to the panel and must come through untouched.
  agent.shift("被点赞", -1);  // 平静 -> 愉快
  Json doc = file_json("mood_state.json");
  EXPECT_EQ(doc["current"], "愉快");
  EXPECT_EQ(doc["mood"], "低落");
  EXPECT_EQ(doc["energy"], 80);
  EXPECT_EQ(doc["updated_at"], "2025-03-01T14:00:00");
  // One entry from set_mood and one from each shift. Had an instance saved from an old copy, the
  // middle entry, written by the other one, would be lost.
  ASSERT_EQ(doc["history"].size(), 3u);
  EXPECT_EQ(doc["history"][1]["reason"], "回复顺利");
}

}  // namespace
}  // namespace mirawen::persona
