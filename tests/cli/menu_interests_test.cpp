// The two interest menus over the Data folder's stores: the plain list and the interest engine.

#include "cli/menu_interests.hpp"
#include "core/user_data.hpp"
#include "services/interest_engine.hpp"
#include "support/scripted_console.hpp"
#include "support/temp_dir.hpp"
#include "utils/storage.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace mirawen::test::menu_interests_test {
namespace {

namespace fs = std::filesystem;

// Runs the plain interest list and the interest engine menu through scripted answers, then checks
// both the printed lines and the JSON files left in the data folder. The plain list has its own
// file, while the engine keeps keywords, exclusions and settings together in another and can take
// tags from a profile file. The engine object is shared within the process, so the fixture resets
// it around each test and deletes the three files first. The answers are one flat sequence, so a
// prompt added to or removed from a menu shifts the meaning of all that follow it.
fs::path plain_file() { return core::INTERESTS_FILE(); }
fs::path engine_file() { return core::DATA_DIR() / "interest_engine.json"; }
fs::path profile_file() { return core::DATA_DIR() / "psycho_profile.json"; }

Json read_json(const fs::path& path) { return utils::parse_json(read_file(path)); }

// The whole line has to match, spaces included. A longer line that merely contains the text does
// not count.
bool has_line(const ScriptedConsole& console, std::string_view line) {
  const auto lines = console.lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Counting by prefix lets a test prove that no further message of that kind appeared, which
// has_line cannot do.
int lines_starting(const ScriptedConsole& console, std::string_view prefix) {
  const auto lines = console.lines();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// Both the files and the shared engine carry state between tests, so both are cleared. The engine
// is reset again afterwards so that it does not reach the next test with this one's keywords.
class InterestMenus : public ::testing::Test {
 protected:
  void SetUp() override {
    services::reset_engine();
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing.
    for (const fs::path& p : {plain_file(), engine_file(), profile_file()}) fs::remove(p, ec);
  }
  void TearDown() override { services::reset_engine(); }

  // Reads the file on every call, so it shows what the menu stored and not what it holds in
  // memory.
  static Json plain_list() { return read_json(plain_file())["interests"]; }
};

TEST_F(InterestMenus, PlainListAddsLowerCasedOnceRemovesByNumberAndRefusesBadAnswers) {
  // Removing from an empty list warns at once and asks for no number. Then an empty keyword is
  // refused, AI is stored as ai, the repeat changes nothing and " 游戏 " loses its spaces. Removal
  // refuses x and 3, since the list holds two, and 1 takes out ai. Option 7 does not exist.
  ScriptedConsole console({"2", "1", "", "1", "AI", "1", "AI", "1", " 游戏 ", "2", "x", "2", "3", "2", "1", "7", "0"});
  cli::show_interest_menu();
  EXPECT_EQ(plain_list(), Json({"游戏"}));
  EXPECT_TRUE(has_line(console, "[WARN] 兴趣列表为空！")) << console.output();
  EXPECT_TRUE(has_line(console, "  (空) 机器人将对所有视频感兴趣"));
  EXPECT_TRUE(has_line(console, "[ERROR] 关键词不能为空！"));
  EXPECT_TRUE(has_line(console, "[ERROR] 请输入有效数字！"));
  EXPECT_TRUE(has_line(console, "[ERROR] 无效编号！"));
  EXPECT_TRUE(has_line(console, "[ERROR] 无效选项！"));
  EXPECT_TRUE(has_line(console, "当前兴趣列表 (2个):"));
  EXPECT_TRUE(has_line(console, "  1. ai"));
  // The second "AI" is no news: no line of its own, and the list never held it twice.
  EXPECT_FALSE(has_line(console, "当前兴趣列表 (3个):"));
  // The four are the empty keyword, the answer x, the number 3 and the option 7.
  EXPECT_EQ(lines_starting(console, "[ERROR]"), 4);
}

TEST_F(InterestMenus, PlainClearReportsSuccessOnlyForAnEmptyList) {
  // Each row gives the stored list, what must be left of it and the one line that reports the
  // result.
  struct Row {
    const char* name;
    Json stored;
    Json left;
    const char* line;
  } rows[] = {
      {"lower-case entries", {"go", "rust"}, Json::array(), "[OK] 已清空所有兴趣！"},
      {"a hand-written capitalised entry stays", {"Python", "go"}, {"Python"}, "[WARN] 以下兴趣未能清除: Python"},
  };
  for (const Row& row : rows) {
    // The file is rewritten for each row, so no row depends on what the one before it left.
    write_file(plain_file(), Json({{"interests", row.stored}}).dump());
    // The clearing is declined first and then confirmed with a capital Y.
    ScriptedConsole console({"3", "n", "3", "Y", "0"});
    cli::show_interest_menu();
    EXPECT_EQ(plain_list(), row.left) << row.name;
    EXPECT_TRUE(has_line(console, row.line)) << row.name << "\n" << console.output();
    // Exactly one result line for two attempts means that the declined one reported nothing, and
    // that success and warning do not both appear.
    EXPECT_EQ(lines_starting(console, "[OK]") + lines_starting(console, "[WARN]"), 1) << row.name;
  }
}

TEST_F(InterestMenus, EngineKeywordRowsReadWeightsAndSynonymsAsTyped) {
  // Adding asks for keyword, weight and synonyms. The weight h is not recognised and becomes
  // medium, and " X, y ,," becomes x and y: trimmed, lower-cased, empty parts dropped. Later
  // numbers refer to rows, so 2 means go while ai is still row 1. Removing ai comes last, because
  // it would move go up to row 1.
  ScriptedConsole console({"1", "AI", "High", "", "1", "Go", "h", " X, y ,,", "1", "ai", "", "",  // add
                           "3", "2", "LOW",                                                     // weight
                           "4", "2", "",                                                        // synonyms cleared
                           "5", "1", "广告", "5", "1", "广告",                                     // exclusion twice
                           "2", "1", "z", "0"});
  cli::show_interest_prefs_menu();
  // The confirmation repeats the keyword as typed, while the list and the file hold it in lower
  // case.
  EXPECT_TRUE(has_line(console, "[OK] 已添加: AI (权重:high)")) << console.output();
  EXPECT_TRUE(has_line(console, "[OK] 已添加: Go (权重:medium)"));
  EXPECT_TRUE(has_line(console, "[WARN] 已存在或无效: ai"));
  EXPECT_TRUE(has_line(console, "  2. go → 同义词: ['x', 'y']"));
  EXPECT_TRUE(has_line(console, "[OK] 权重已更新"));
  EXPECT_TRUE(has_line(console, "[OK] 同义词已更新"));
  EXPECT_TRUE(has_line(console, "[OK] 已移除"));
  EXPECT_TRUE(has_line(console, "[ERROR] 无效选项！"));

  const Json doc = read_json(engine_file());
  // Later checks index the first entry, so the test stops here if the count is wrong.
  ASSERT_EQ(doc["interests"].size(), 1u) << doc.dump();
  EXPECT_EQ(doc["interests"][0]["keyword"], "go");
  EXPECT_EQ(doc["interests"][0]["weight"], "low");
  EXPECT_EQ(doc["interests"][0]["synonyms"], Json::array());
  // The exclusion was entered twice and is stored once.
  EXPECT_EQ(doc["negative_keywords"], Json({"广告"}));
}

TEST_F(InterestMenus, EngineSettingsRowsCheckAndClampTheirNumbers) {
  // Option 8 opens a second choice: 1 and 4 are switches, 2 asks for the four weights in turn and
  // 3 sets the threshold. The letters work in either case, as a and B show.
  ScriptedConsole console({"6", "0.5", "6", "0.51", "6", "abc",                  // exploration rate
                           "8", "3", "10", "8", "3", "3",                        // base threshold
                           "8", "2", "1.7", "", "x", "0.9",                      // weights
                           "8", "1", "8", "4",                                   // two switches
                           "7", "AI_ONLY", "7", "fast",                          // filter mode
                           "a", "B", "0"});
  cli::show_interest_prefs_menu();
  EXPECT_TRUE(has_line(console, "[OK] 灵光一闪率: 50%")) << console.output();
  // The two kinds of number differ. A rate outside its range is refused and the old value stays,
  // while a weight outside its range is moved to the nearest limit, so 1.7 becomes 1. The limit
  // 0.5 itself is accepted.
  EXPECT_TRUE(has_line(console, "[WARN] 探索比例（interest_engine.settings.serendipity_rate）超出允许范围 0–0.5：0.51，已保持原样"));
  EXPECT_TRUE(has_line(console, "[WARN] 探索比例（interest_engine.settings.serendipity_rate）必须是数字（允许范围 0–0.5），已保持原样"));
  EXPECT_TRUE(has_line(console, "[OK] 阈值: 10.0"));
  EXPECT_TRUE(has_line(console, "[OK] 阈值: 3.0"));
  EXPECT_TRUE(has_line(console, "相关性权重 (当前0.40): 1.7"));
  EXPECT_TRUE(has_line(console, "[WARN] 相关性权重（interest_engine.settings.scoring.weights.relevance）已调整为 1（允许范围 0–1）"));
  EXPECT_TRUE(has_line(console, "[WARN] 多样性权重（interest_engine.settings.scoring.weights.diversity）必须是数字（允许范围 0–1），已保持原样"));
  EXPECT_TRUE(has_line(console, "[OK] 评分引擎: ✗ 关闭"));
  EXPECT_TRUE(has_line(console, "[OK] 动态阈值: ✗"));
  EXPECT_TRUE(has_line(console, "[OK] 模式: ai_only"));
  EXPECT_TRUE(has_line(console, "[OK] AI关键词建议: ✗ 关闭"));
  EXPECT_TRUE(has_line(console, "[OK] 同义词扩展: ✗ 关闭"));
  EXPECT_EQ(lines_starting(console, "[OK] 灵光一闪率"), 1);

  const Json settings = read_json(engine_file())["settings"];
  EXPECT_EQ(settings["serendipity_rate"], 0.5);
  EXPECT_EQ(settings["scoring"]["threshold_base"], 3.0);
  // Enter keeps novelty at 0.2 and the x keeps diversity at 0.15. The four add up to 2.25, so the
  // weights are stored as given and not scaled to a sum of 1.
  EXPECT_EQ(settings["scoring"]["weights"],
            Json({{"relevance", 1.0}, {"novelty", 0.2}, {"diversity", 0.15}, {"quality", 0.9}}));
  EXPECT_EQ(settings["scoring"]["enabled"], false);
  EXPECT_EQ(settings["scoring"]["dynamic_threshold"], false);
  // AI_ONLY is stored in lower case, and the later answer fast leaves it in place.
  EXPECT_EQ(settings["proxy_mode"], "ai_only");
  EXPECT_EQ(settings["ai_suggest"], false);
  EXPECT_EQ(settings["use_synonyms"], false);
}

TEST_F(InterestMenus, ClearAndResetEmptyTheEngineAndLeavingDropsTheSharedEngine) {
  {
    ScriptedConsole console({"1", "python", "", "", "5", "1", "广告", "6", "0.2", "C", "y", "0"});
    cli::show_interest_prefs_menu();
    EXPECT_TRUE(has_line(console, "[OK] 已清空所有兴趣和排除词")) << console.output();
    const Json doc = read_json(engine_file());
    EXPECT_EQ(doc["interests"], Json::array());
    EXPECT_EQ(doc["negative_keywords"], Json::array());
    // Clearing takes the keywords and exclusions but keeps the settings, so the rate entered just
    // before survives.
    EXPECT_EQ(doc["settings"]["serendipity_rate"], 0.2);
  }
  {
    // Fetched before the menu opens and compared after it closes: leaving must drop this engine,
    // so the next request yields another one.
    auto before = services::get_engine();
    ScriptedConsole console({"R", "n", "R", "y", "0"});
    cli::show_interest_prefs_menu();
    EXPECT_TRUE(has_line(console, "[OK] 已恢复默认推荐配置"));
    // Unlike clearing, the reset also replaces the settings, which undoes the 0.2 from the first
    // block.
    EXPECT_EQ(read_json(engine_file())["settings"], services::default_engine_config()["settings"]);
    EXPECT_NE(services::get_engine(), before);
  }
  // A file changed while the menu is closed is what the reopened menu shows.
  auto before = services::get_engine();
  // Written after the engine was fetched, so a menu that went on using that engine would not show
  // this keyword.
  write_file(engine_file(), R"({"interests": [{"keyword": "手写", "weight": "low"}]})");
  ScriptedConsole console({"2", "x", "0"});
  cli::show_interest_prefs_menu();
  EXPECT_TRUE(has_line(console, "  1. 手写 (low)")) << console.output();
  EXPECT_NE(services::get_engine(), before);
}

TEST_F(InterestMenus, ProfileSyncNeedsTheFileAndAddsStrongTags) {
  // One keyword exists beforehand, so the sync can be seen both adding entries and changing one.
  write_file(engine_file(), R"({"interests": [{"keyword": "历史", "weight": "medium"}]})");
  {
    ScriptedConsole console({"9", "0"});
    cli::show_interest_prefs_menu();
    EXPECT_TRUE(has_line(console, "[WARN] PsychoProfile数据文件不存在，需要先运行机器人积累数据")) << console.output();
    EXPECT_EQ(read_json(engine_file())["interests"].size(), 1u);
  }
  // By strength, 量子 at 0.9 is added as high, 烹饪 at 0.6 as medium, and 闲聊 at 0.2 is left out. 历史 is
  // already listed, so its 0.8 raises it from medium to high and it is not counted: two are new,
  // three in total.
  write_file(profile_file(), R"({"surface_interests": {"tags": {"量子": 0.9, "烹饪": 0.6, "闲聊": 0.2}},
                                 "deep_motivations": {"历史": 0.8}})");
  ScriptedConsole console({"9", "0"});
  cli::show_interest_prefs_menu();
  EXPECT_TRUE(has_line(console, "[OK] 同步完成，新增 2 个关键词")) << console.output();
  const Json interests = read_json(engine_file())["interests"];
  ASSERT_EQ(interests.size(), 3u);
  EXPECT_EQ(interests[0]["weight"], "high");
  EXPECT_EQ(interests[1]["keyword"], "量子");
  EXPECT_EQ(interests[1]["weight"], "high");
  EXPECT_EQ(interests[2]["weight"], "medium");

  // A profile that is not valid JSON must end in one error line and leave the menu running, so
  // that the "0" is still read.
  write_file(profile_file(), "{broken");
  ScriptedConsole broken({"9", "0"});
  cli::show_interest_prefs_menu();
  EXPECT_EQ(lines_starting(broken, "[ERROR] 同步失败: "), 1) << broken.output();
}

}  // namespace
}  // namespace mirawen::test::menu_interests_test
