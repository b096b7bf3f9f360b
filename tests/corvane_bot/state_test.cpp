/*
 * Exercises the JSON files a BotState keeps in its data folder: personas, user profiles, mood,
 * costs, actions and templates. A test calls the state and often reads the file behind it too, so
 * both the returned value and what reached the disk are checked. Some tests write a file directly,
 * which works because the state picks the new content up at its next call. The last tests concern
 * saving itself: several processes writing one store at once, and files being replaced whole.
 */
#include "corvane_bot/state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_role.hpp"
#include "support/syscall_log.hpp"
#include "support/temp_dir.hpp"

#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mirawen::corvane_bot {
namespace {

namespace fs = std::filesystem;

Json read_json(const fs::path& p) { return Json::parse(test::read_file(p)); }

class BotStateTest : public ::testing::Test {
 protected:
  // The order matters: data is built from dir and state from data, and members are initialised as
  // declared.
  test::TempDir dir;
  fs::path data = dir / "Data";
  BotState state{data};
};

TEST_F(BotStateTest, BuildingCreatesTheFolderAndMissingPersonaFileGetsTheDefault) {
  EXPECT_TRUE(fs::is_directory(data));
  Json personas = state.list_personas();
  EXPECT_EQ(personas["active"], "AI小助手");
  ASSERT_EQ(personas["items"].size(), 1u);
  EXPECT_EQ(personas["items"]["AI小助手"]["rules"].size(), 3u);
  EXPECT_EQ(read_json(data / "web_personas.json"), personas);
  EXPECT_EQ(state.active_persona()["name"], "AI小助手");
}

TEST_F(BotStateTest, SavingSwitchingAndDeletingPersonas) {
  // The name is trimmed, rules are split at line breaks with blank lines dropped, unknown keys are
  // left out and missing texts become empty.
  Json saved = state.save_persona({{"name", "  老师 "}, {"rules", "第一条\n   \n 第二条 "}, {"extra", "x"}});
  EXPECT_EQ(saved, (Json{{"name", "老师"}, {"system_prompt", ""}, {"style", ""}, {"owner_prompt", ""},
                         {"rules", {"第一条", "第二条"}}}));
  EXPECT_EQ(state.list_personas()["active"], "AI小助手");  // not activated

  // Keys the panel wrote into the entry stay; a later save without `style` keeps the stored one.
  Json file = read_json(data / "web_personas.json");
  file["items"]["老师"]["mood_hint"] = "x";
  test::write_file(data / "web_personas.json", file.dump());
  state.save_persona({{"name", "老师"}, {"style", "严谨"}});
  // The last argument makes the persona active, which also writes its copy to web_persona.json.
  // This save gives neither style nor rules, and both stay as stored.
  Json again = state.save_persona({{"name", "老师"}, {"system_prompt", "教书"}}, true);
  EXPECT_EQ(again["style"], "严谨");
  EXPECT_EQ(again["mood_hint"], "x");
  EXPECT_EQ(again["rules"], (Json{"第一条", "第二条"}));
  EXPECT_EQ(read_json(data / "web_persona.json")["system_prompt"], "教书");
  EXPECT_EQ(state.active_persona()["name"], "老师");

  // Deleting an absent name changes nothing; deleting the active one of two makes the other active
  // and rewrites the active copy.
  state.delete_persona("nobody");
  EXPECT_EQ(state.list_personas()["items"].size(), 2u);
  state.delete_persona("老师");
  EXPECT_EQ(state.list_personas()["active"], "AI小助手");
  EXPECT_EQ(read_json(data / "web_persona.json")["name"], "AI小助手");

  struct Row {
    const char* name;
    std::function<void()> op;
    const char* message;
  };
  // The rows rely on the deletions above: AI小助手 is the sole persona left, so deleting it must be
  // refused.
  const Row rows[] = {
      {"empty name", [&] { state.save_persona({{"name", "  "}}); }, "人格名称不能为空"},
      {"unknown persona", [&] { state.switch_persona("nobody"); }, "人格不存在"},
      {"last persona", [&] { state.delete_persona("AI小助手"); }, "至少保留一个人格"},
      {"empty template name", [&] { state.save_template(" ", "x"); }, "模板名称不能为空"},
  };
  for (const auto& row : rows) {
    try {
      row.op();
      ADD_FAILURE() << row.name << ": no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), row.message) << row.name;
    }
  }
  EXPECT_EQ(state.list_personas()["items"].size(), 1u);
}

TEST_F(BotStateTest, AffinityNotesAndLabels) {
  state.adjust_affinity("42", "小明", 90, "");
  // Affinity is held to -100 to 100: 90 + 30 stops at 100. The empty name leaves the stored 小明 in
  // place, which is checked further down.
  EXPECT_EQ(state.adjust_affinity("42", "", 30, "")["affinity"], 100);
  EXPECT_EQ(state.adjust_affinity("7", "", -250, "")["affinity"], -100);
  // The 21st note pushes out the oldest, so the list of 20 starts at 印象2; the change of 0 leaves
  // the affinity as it is.
  for (int i = 1; i <= 21; ++i) state.adjust_affinity("9", "阿花", 0, "印象" + std::to_string(i));
  Json profile = read_json(data / "web_user_profiles.json")["users"]["9"];
  ASSERT_EQ(profile["notes"].size(), 20u);
  EXPECT_EQ(profile["notes"][0], "印象2");

  EXPECT_EQ(state.user_prompt_block("9", ""),
            "互动对象：阿花\n好感度：0（普通）\n已知印象：印象17；印象18；印象19；印象20；印象21");
  // An empty user id is kept under the name unknown, and building the text block is enough to
  // store that profile.
  EXPECT_EQ(state.user_prompt_block("", ""), "互动对象：未知用户\n好感度：0（普通）\n已知印象：暂无");
  EXPECT_TRUE(read_json(data / "web_user_profiles.json")["users"].contains("unknown"));
  EXPECT_EQ(read_json(data / "web_user_profiles.json")["users"]["42"]["name"], "小明");

  // A bound belongs to the higher label: 80 is 挚友 and 79.9 is not. At the lower end -39.9 is still
  // 普通 and -40 is not, so values must not be rounded before the comparison.
  const std::pair<double, const char*> labels[] = {{80, "挚友"},   {79.9, "熟人"},    {45, "熟人"},    {10, "有点印象"},
                                                   {9.9, "普通"},  {-39, "普通"},     {-39.9, "普通"}, {-40, "需要谨慎"}};
  for (const auto& [affinity, label] : labels) EXPECT_EQ(relationship_label(affinity), label) << affinity;
}

TEST_F(BotStateTest, MoodAndPersonaBlock) {
  Json mood = state.nudge_mood(-80, "困", "熬夜");
  EXPECT_EQ(mood["energy"], 0);
  EXPECT_EQ(mood["mood"], "困");
  EXPECT_EQ(mood["last_event"], "熬夜");
  EXPECT_EQ(state.nudge_mood(150)["energy"], 100);
  EXPECT_EQ(state.nudge_mood()["mood"], "困");
  // Local time with its offset: 2025-03-01T14:05:09+08:00.
  std::string at = mood["updated_at"];
  // Ten characters of date, the T, eight of time and six of offset make 25, so the colon of the
  // offset sits at index 22.
  ASSERT_EQ(at.size(), 25u) << at;
  EXPECT_EQ(at[10], 'T');
  EXPECT_EQ(at[22], ':');

  // A line with an empty value is still printed, as for the owner setting, and the rules are
  // joined by ；.
  EXPECT_EQ(state.persona_prompt_block(),
            "人格名：AI小助手\n系统设定：你是AI小助手，可以帮忙刷B站视频、回复评论和私信等。\n"
            "表达风格：轻松、坦诚、有边界感，回答要像真人但不冒充真人。\n主人设定：\n当前心情：困，精力 100/100\n"
            "行为边界：不知道就说不知道，不要编造自己不能确认的信息。；涉及评论、点赞、投币、收藏、发动态等平台行为时，"
            "默认只生成草稿；除非配置明确开启权限。；遇到高风险内容先提醒用户复核，不直接执行。");
}

TEST_F(BotStateTest, CostAndActionLogsAreCapped) {
  // Calls are kept oldest first, so m0 is the one dropped, but the total still counts it: 201 ×
  // 0.1 = 20.1.
  for (int i = 0; i < 201; ++i) state.record_cost("m" + std::to_string(i), 0.1, "chat");
  Json costs = read_json(data / "web_costs.json");
  ASSERT_EQ(costs["calls"].size(), 200u);
  EXPECT_EQ(costs["calls"][0]["model"], "m1");
  EXPECT_DOUBLE_EQ(costs["total"].get<double>(), 20.1);
  EXPECT_EQ(costs["calls"][199]["purpose"], "chat");

  for (int i = 0; i < 201; ++i) state.log_action("like", {{"n", i}}, i % 2 == 0);
  Json actions = read_json(data / "web_action_log.json");
  ASSERT_EQ(actions["items"].size(), 200u);
  EXPECT_EQ(actions["items"][0]["payload"]["n"], 200);  // newest first
  EXPECT_EQ(actions["items"][0]["executed"], true);
  EXPECT_EQ(actions["items"][199]["payload"]["n"], 1);
  EXPECT_EQ(test::read_file(data / "web_action_log.json").back(), '\n');
}

TEST_F(BotStateTest, TemplatesAndDamagedOrMarkedFiles) {
  EXPECT_EQ(state.templates().size(), 3u);
  EXPECT_EQ(state.save_template(" 问候 ", "你好")["问候"], "你好");
  EXPECT_EQ(state.templates().size(), 4u);

  test::write_file(data / "web_mood.json", "\xEF\xBB\xBF{\"mood\": \"开心\", \"energy\": 40}");
  EXPECT_EQ(state.nudge_mood(5)["energy"], 45);
  EXPECT_EQ(read_json(data / "web_mood.json")["mood"], "开心");

  // A damaged file reads as its default; the damaged text is kept aside, not destroyed.
  test::write_file(data / "web_costs.json", "{\"total\": 3,");
  state.record_cost("m", 0.5, "embedding");
  // The 3 in the damaged text is not recovered; the total starts again from 0.
  EXPECT_DOUBLE_EQ(read_json(data / "web_costs.json")["total"].get<double>(), 0.5);
  int kept = 0;
  for (const auto& e : fs::directory_iterator(data)) kept += e.path().filename().string().starts_with("web_costs.json.corrupt");
  EXPECT_EQ(kept, 1);

  // A file of the wrong shape reads as its default too.
  test::write_file(data / "web_action_log.json", "[1, 2]");
  state.log_action("coin", Json::object(), false);
  EXPECT_EQ(read_json(data / "web_action_log.json")["items"].size(), 1u);

  // An active persona entry that is no map gives the block's defaults, not an error.
  test::write_file(data / "web_personas.json", R"({"active": "x", "items": {"x": "not a map"}})");
  // The mood line still comes from web_mood.json as written earlier in this test; the bad persona
  // entry does not affect it.
  EXPECT_EQ(state.persona_prompt_block(),
            "人格名：AI小助手\n系统设定：\n表达风格：\n主人设定：\n当前心情：开心，精力 45/100\n行为边界：");
}

// ---- between processes ---------------------------------------------------------------------------

// Saves 30 personas named after the role's argument ("<folder>|<prefix>") into the folder's store.
int save_personas(const std::string& arg) {
  // Splits at the first bar, so the folder path must not contain one.
  const auto bar = arg.find('|');
  BotState state{fs::path(arg.substr(0, bar))};
  for (int i = 0; i < 30; ++i) state.save_persona({{"name", arg.substr(bar + 1) + std::to_string(i)}});
  return 0;
}
const bool kSaveRole = test::register_child_role("bot-state-save-personas", save_personas);

TEST_F(BotStateTest, TwoProcessesSavingPersonasLoseNone) {
  state.list_personas();
  std::vector<pid_t> children;
  for (const char* prefix : {"甲", "乙"}) children.push_back(test::spawn_child_role("bot-state-save-personas", data.string() + "|" + prefix));
  // This process writes at the same time as the two children. A save that read the file before
  // another writer replaced it, and then wrote it back, would drop that writer's persona.
  for (int i = 0; i < 30; ++i) state.save_persona({{"name", "丙" + std::to_string(i)}});
  for (pid_t pid : children) {
    int status = 0;
    // Waiting for both children before reading makes the count final, and a child that threw or
    // was killed shows in its status.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const Json items = read_json(data / "web_personas.json")["items"];
  EXPECT_EQ(items.size(), 91u);  // the default persona and 30 of each writer
  for (const char* prefix : {"甲", "乙", "丙"}) EXPECT_TRUE(items.contains(prefix + std::string("29"))) << prefix;
}

// Each file of the state is put in place whole, a synced copy renamed over the old one, never
// written in place: a kill -9 in the middle of a save leaves the old file as it was.
TEST_F(BotStateTest, EveryStateFileIsReplacedWholeNeverWrittenInPlace) {
  // Gives switch_persona in the second row an existing persona to switch to.
  state.save_persona({{"name", "老师"}});
  struct Row {
    const char* file;
    std::function<void()> change;
  };
  const Row rows[] = {
      {"web_personas.json", [&] { state.save_persona({{"name", "老师"}, {"style", "严谨"}}); }},
      {"web_persona.json", [&] { state.switch_persona("老师"); }},
      {"web_user_profiles.json", [&] { state.adjust_affinity("7", "甲", 5, "聊得来"); }},
      {"web_mood.json", [&] { state.nudge_mood(3, "开心", "收到感谢"); }},
      {"web_costs.json", [&] { state.record_cost("brain", 0.5, "回复"); }},
      {"web_action_log.json", [&] { state.log_action("like", {{"bvid", "BV1"}}, true); }},
      {"web_prompt_templates.json", [&] { state.save_template("问候", "你好"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    row.change();  // the file exists before the save that is watched
    ASSERT_TRUE(fs::exists(data / row.file));
    test::SyscallLog log;
    row.change();
    // An empty text means no fault was found; otherwise the failed comparison prints what was
    // returned.
    EXPECT_EQ(log.publish_fault(data / row.file, /*folder_synced=*/false), "");
  }
}

}  // namespace
}  // namespace mirawen::corvane_bot
