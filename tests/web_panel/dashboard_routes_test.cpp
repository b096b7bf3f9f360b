// The status and configuration routes through the panel's HTTP interface: secrets across a
// GET-POST round trip, the panel account kept out of the document route, the clamped bot
// settings, score colours, quick switches, the model list and the status of an empty folder.

#include "web_panel/web_panel.hpp"

#include "core/config.hpp"
#include "core/user_data.hpp"
#include "support/child_role.hpp"
#include "support/fake_model.hpp"
#include "support/temp_dir.hpp"
#include "utils/set_aside_record.hpp"
#include "utils/storage.hpp"
#include "web_panel/stand_in.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <memory>
#include <thread>

namespace mirawen::web_panel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Another process of the folder, such as an agent at its start: reads the store named in `name`,
// which sets it aside when it is damaged, with the record every process of the program keeps.
int set_store_aside(const std::string& name) {
  const utils::SetAsideRecorder recorder(core::DATA_DIR() / utils::SET_ASIDE_RECORD_NAME);
  (void)utils::JsonStore(core::DATA_DIR() / name).read();
  return 0;
}
const bool kSetStoreAsideRole = test::register_child_role("set-store-aside", set_store_aside);

class DashboardRoutes : public ::testing::Test {
 protected:
  DashboardRoutes() {
    fs::create_directories(dir / "base");
    panel = std::make_unique<Panel>(PanelOptions{dir / "base", core::USER_DATA_DIR(), data, "127.0.0.1", {"/bin/false"}});
    EXPECT_TRUE(panel->bind(0));
    server = std::thread([this] { panel->serve(); });
    post("/api/disclaimer/confirm", {{"agree", "我同意"}});
    EXPECT_EQ(post("/api/auth/setup", {{"username", "alice"}, {"password", "pass1234"}})["ok"], true);
  }
  ~DashboardRoutes() override {
    panel->stop();
    server.join();
  }

  Json get(const std::string& path, int* status = nullptr) {
    httplib::Client client("127.0.0.1", panel->port());
    client.set_read_timeout(60);
    auto r = client.Get(path.c_str(), headers());
    if (status) *status = r ? r->status : 0;
    return r ? Json::parse(r->body, nullptr, false) : Json();
  }
  // `if_match`: the settings version the save names (sent as If-Match).
  Json post(const std::string& path, const Json& body, int* status = nullptr, const std::string& if_match = "") {
    httplib::Client client("127.0.0.1", panel->port());
    client.set_read_timeout(60);
    httplib::Headers sent = headers();
    if (!if_match.empty()) sent.emplace("If-Match", if_match);
    auto r = client.Post(path.c_str(), sent, body.dump(), "application/json");
    if (r && r->has_header("Set-Cookie")) {
      std::string value = r->get_header_value("Set-Cookie");
      cookie = value.substr(0, value.find(';'));
    }
    if (status) *status = r ? r->status : 0;
    return r ? Json::parse(r->body, nullptr, false) : Json();
  }
  // The answer of a read with the settings version (ETag) it was read at.
  std::pair<Json, std::string> read(const std::string& path) {
    httplib::Client client("127.0.0.1", panel->port());
    client.set_read_timeout(60);
    auto r = client.Get(path.c_str(), headers());
    if (!r) return {Json(), ""};
    return {Json::parse(r->body, nullptr, false), r->get_header_value("ETag")};
  }
  // A save of a form read from `path` itself, naming the version that read shows now.
  Json save(const std::string& path, const Json& body, int* status = nullptr) {
    return post(path, body, status, read(path).second);
  }
  httplib::Headers headers() const { return cookie.empty() ? httplib::Headers{} : httplib::Headers{{"Cookie", cookie}}; }
  Json stored() const { return Json::parse(test::read_file(core::CONFIG_FILE())); }
  void store(const std::function<void(Json&)>& change) {
    Json cfg = stored();
    change(cfg);
    test::write_file(core::CONFIG_FILE(), cfg.dump(2));
  }

  // The set-aside copies of the store `name` in the Data folder.
  std::vector<fs::path> copies_of(const std::string& name) const {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(data)) {
      if (e.path().filename().string().starts_with(name + ".corrupt-")) found.push_back(e.path());
    }
    return found;
  }

  test::TempDir dir;
  fs::path data = core::DATA_DIR();
  // As the program's role switch keeps it in every process, the panel's included.
  const utils::SetAsideRecorder set_asides{data / utils::SET_ASIDE_RECORD_NAME};
  std::unique_ptr<Panel> panel;
  std::thread server;
  std::string cookie;
};

TEST_F(DashboardRoutes, TheConfigurationRoundTripKeepsSecretsAndThePanelAccount) {
  store([](Json& cfg) {
    cfg["api"]["unified_api_key"] = "sk-stored-secret-123456";
    cfg["api"]["vision_api_key"] = "";
  });
  Json before = stored();
  auto [shown, version] = read("/api/config");
  EXPECT_EQ(shown["api"]["unified_api_key"], "[已隐藏]");
  EXPECT_EQ(shown["api"]["vision_api_key"], "") << "a key that is not set shows as not set";
  EXPECT_THAT(shown.dump(), ::testing::Not(HasSubstr("sk-stored-secret")));

  // The browser also tries to change the panel account through the document.
  shown["web"]["username"] = "mallory";
  shown["web"]["password"] = "new-password";
  shown["video"]["browse_mode"] = "direct";
  Json answer = post("/api/config", shown, nullptr, version);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["message"], "配置已保存");
  EXPECT_EQ(answer["config"]["api"]["unified_api_key"], "[已隐藏]");

  Json after = stored();
  EXPECT_EQ(after["api"]["unified_api_key"], "sk-stored-secret-123456");
  EXPECT_TRUE(!after["api"].contains("vision_api_key") || after["api"]["vision_api_key"] == "");
  EXPECT_EQ(after["web"]["username"], before["web"]["username"]);
  EXPECT_EQ(after["web"]["password"], before["web"]["password"]);
  EXPECT_EQ(after["video"]["browse_mode"], "direct");
  EXPECT_THAT(after.dump(), ::testing::Not(HasSubstr("[已隐藏]")));

  int status = 0;
  EXPECT_EQ(post("/api/config", Json::array({1, 2}), &status)["message"], "配置必须是 JSON 对象");
  EXPECT_EQ(status, 400);
}

// A key is stored exactly as typed; typed after the placeholder it is refused, naming the field,
// instead of storing "[已隐藏]sk-..." as the key with "配置已保存".
TEST_F(DashboardRoutes, AKeyIsStoredAsTypedAndNeverWithThePlaceholderInIt) {
  store([](Json& cfg) { cfg["api"]["unified_api_key"] = "sk-stored-secret-123456"; });
  auto [shown, version] = read("/api/config");
  shown["api"]["unified_api_key"] = "[已隐藏]sk-typed-after";
  int status = 0;
  Json answer = post("/api/config", shown, &status, version);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(answer["message"], "「api.unified_api_key」中含有占位文字「[已隐藏]」，未保存：请只填写新的值，或留空以保留已保存的值");
  EXPECT_EQ(stored()["api"]["unified_api_key"], "sk-stored-secret-123456");

  shown["api"]["unified_api_key"] = "sk-new-key-7890";
  answer = post("/api/config", shown, &status, version);
  EXPECT_EQ(status, 200) << answer;
  EXPECT_EQ(stored()["api"]["unified_api_key"], "sk-new-key-7890");
  EXPECT_EQ(answer["config"]["api"]["unified_api_key"], "[已隐藏]");
}

// Two tabs read the settings at one version: the first save wins, the second is refused instead of
// putting its older copy over it, and a save that names no version is refused too.
TEST_F(DashboardRoutes, ASaveFromAnOlderReadIsRefusedAndOneWithoutAVersionToo) {
  auto [tab_a, version] = read("/api/config");
  Json tab_b = tab_a;
  ASSERT_FALSE(version.empty());
  EXPECT_EQ(read("/api/behavior/get").second, version) << "every settings read names the one file version";

  tab_b["persona"]["prompt_name"] = "小蓝";
  int status = 0;
  Json saved = post("/api/config", tab_b, &status, version);
  EXPECT_EQ(status, 200) << saved.dump();
  EXPECT_EQ(stored()["persona"]["prompt_name"], "小蓝");
  const std::string after_b = test::read_file(core::CONFIG_FILE());

  tab_a["interaction"]["max_energy"] = 50;
  Json refused = post("/api/config", tab_a, &status, version);
  EXPECT_EQ(status, 412);
  EXPECT_EQ(refused["message"], "设置已在别处更改，请刷新后再保存");
  refused = post("/api/behavior/save", {{"energy", {{"max_energy", 50}}}}, &status, version);
  EXPECT_EQ(status, 412);
  refused = post("/api/behavior/safety/save", {{"keywords", {"x"}}}, &status, version);
  EXPECT_EQ(status, 412);
  for (const char* route : {"/api/config", "/api/behavior/save", "/api/behavior/safety/save"}) {
    SCOPED_TRACE(route);
    post(route, std::string(route) == "/api/config" ? tab_a : Json{{"energy", {{"max_energy", 50}}}, {"keywords", {"x"}}},
         &status);
    EXPECT_EQ(status, 428);
  }
  EXPECT_EQ(test::read_file(core::CONFIG_FILE()), after_b) << "no refused save changed the file";

  // Read again, the same change goes through on top of the other tab's.
  auto [fresh, fresh_version] = read("/api/config");
  fresh["interaction"]["max_energy"] = 50;
  EXPECT_EQ(post("/api/config", fresh, &status, fresh_version)["ok"], true);
  EXPECT_EQ(stored()["interaction"]["max_energy"], 50);
  EXPECT_EQ(stored()["persona"]["prompt_name"], "小蓝");
}

// A page-style whole save (read, change one field, send all back) and a one-value save, each in a
// loop in its own thread: every value a save acknowledged stays until a later save changes it.
TEST_F(DashboardRoutes, WholeAndOneSectionSavesAtOnceLoseNoAcknowledgedValue) {
  constexpr int kRounds = 30;
  int whole_acknowledged = 0, section_acknowledged = 0;
  std::thread whole([&] {
    for (int i = 1; i <= kRounds; ++i) {
      auto [cfg, version] = read("/api/config");
      cfg["persona"]["prompt_name"] = "名字" + std::to_string(i);
      int status = 0;
      if (post("/api/config", cfg, &status, version)["ok"] == true) whole_acknowledged = i;
    }
  });
  // The one-value writer owns its value: before its next save the file still holds what it saved.
  const auto marker = [](int i) { return "标记" + std::to_string(i); };
  int section_lost = 0;
  std::thread section([&] {
    for (int i = 1; i <= kRounds; ++i) {
      if (section_acknowledged > 0 && stored()["behavior"]["ai_marker"] != marker(section_acknowledged)) ++section_lost;
      Json answer = post("/api/behavior/ai-marker/toggle", {{"enabled", true}, {"marker", marker(i)}});
      if (answer["ok"] == true) section_acknowledged = i;
    }
  });
  whole.join();
  section.join();
  ASSERT_EQ(section_acknowledged, kRounds);
  EXPECT_EQ(section_lost, 0);
  ASSERT_GT(whole_acknowledged, 0);
  const Json after = stored();
  EXPECT_EQ(after["behavior"]["ai_marker"], marker(kRounds));
  EXPECT_EQ(after["persona"]["prompt_name"], "名字" + std::to_string(whole_acknowledged));
}

// A value that cannot work is refused with its field and range; one fitted into its range is said,
// and the answer holds what was stored for the form to show.
TEST_F(DashboardRoutes, SavedValuesAreCheckedAndAFittedValueIsSaid) {
  struct Row {
    const char* name;
    const char* section;
    const char* key;
    Json value;
    const char* field;
  };
  const Row refused[] = {
      {"base URL without a scheme", "api", "unified_base_url", "api.example.com/v1", "api.unified_base_url"},
      {"base URL over ftp", "api", "unified_base_url", "ftp://api.example.com/v1", "api.unified_base_url"},
      {"max energy 70000", "interaction", "max_energy", 70000, "interaction.max_energy"},
      {"interval -5", "interaction", "comment_check_interval", -5, "interaction.comment_check_interval"},
  };
  const std::string before = test::read_file(core::CONFIG_FILE());
  for (const Row& row : refused) {
    SCOPED_TRACE(row.name);
    auto [cfg, version] = read("/api/config");
    cfg[row.section][row.key] = row.value;
    int status = 0;
    Json answer = post("/api/config", cfg, &status, version);
    EXPECT_EQ(status, 400);
    EXPECT_NE(answer["message"].get<std::string>().find(row.field), std::string::npos) << answer.dump();
    EXPECT_EQ(test::read_file(core::CONFIG_FILE()), before);
  }
  int status = 0;
  save("/api/network/proxy", {{"enabled", true}, {"url", "not a url"}}, &status);
  EXPECT_EQ(status, 400);
  auto [cfg, version] = read("/api/config");
  cfg["api"]["unified_api_key"] = "sk-new-key-0001";
  cfg["api"]["unified_base_url"] = "https://api.example.com/v1";
  cfg["api"]["model_brain"] = "";
  EXPECT_NE(post("/api/config", cfg, &status, version)["message"].get<std::string>().find("api.model_brain"), std::string::npos);
  EXPECT_EQ(test::read_file(core::CONFIG_FILE()), before);

  auto [again, again_version] = read("/api/config");
  again["video"]["candidate_pool_size"] = 0;
  again["video"]["visual_note_grid_cols"] = 999;
  Json fitted = post("/api/config", again, &status, again_version);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(fitted["message"], "配置已保存；候选视频数量（video.candidate_pool_size）已调整为 5（允许范围 5–100）；"
                               "网格列数（video.visual_note_grid_cols）已调整为 4（允许范围 1–4）");
  EXPECT_EQ(fitted["config"]["video"]["candidate_pool_size"], 5);
  EXPECT_EQ(fitted["config"]["video"]["visual_note_grid_cols"], 4);
  EXPECT_EQ(stored()["video"]["visual_note_grid_cols"], 4);
}

// A settings file that exists but cannot be read may hold the panel account and every setting: no
// save of the panel writes over it, the pages say what is wrong, and no first setup is offered.
TEST_F(DashboardRoutes, AnUnreadableSettingsFileIsNeverWrittenOver) {
  fs::remove(core::CONFIG_FILE());
  fs::create_directory(core::CONFIG_FILE());
  test::write_file(core::CONFIG_FILE() / "keep.txt", "kept");
  auto untouched = [&] {
    EXPECT_TRUE(fs::is_directory(core::CONFIG_FILE()));
    EXPECT_EQ(std::distance(fs::directory_iterator(core::CONFIG_FILE()), fs::directory_iterator()), 1);
    EXPECT_EQ(test::read_file(core::CONFIG_FILE() / "keep.txt"), "kept");
  };
  const std::pair<const char*, Json> saves[] = {
      {"/api/config", {{"persona", {{"prompt_name", "x"}}}}},
      {"/api/auth/setup", {{"username", "bob"}, {"password", "pass1234"}}},
      {"/api/bot/browse-flow", {{"browse_mode", "direct"}}},
      {"/api/bot/session-limits", {{"max_videos", 3}}},
      {"/api/behavior/save", {{"ai_marker", "x"}}},
      {"/api/behavior/ai-marker/toggle", {{"enabled", false}}},
      {"/api/behavior/safety/toggle", {{"enabled", false}}},
      {"/api/action/toggle-flag", {{"key", "quiet_mode"}}},
      {"/api/onboarding", {{"state", "completed"}}},
      {"/api/display/score-colors", {{"colors", {{"red", "#000000"}}}}},
      {"/api/network/proxy", {{"enabled", false}}},
      {"/api/mood/set", {{"default_mood", "x"}}},
      {"/api/reviews/settings", {{"enabled", false}}},
  };
  for (const auto& [route, body] : saves) {
    SCOPED_TRACE(route);
    int status = 0;
    Json answer = post(route, body, &status, "\"any\"");
    EXPECT_NE(status, 200) << answer.dump();
    EXPECT_EQ(answer["ok"], false);
    untouched();
  }
  // Pages show the reason instead of a first setup.
  httplib::Client client("127.0.0.1", panel->port());
  auto page = client.Get("/settings-set-aside", headers());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, HasSubstr("设置文件无法读取"));
  auto setup = client.Get("/setup", headers());
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->status, 302);
  EXPECT_EQ(setup->get_header_value("Location"), "/settings-set-aside");
  untouched();

  // A browser that has only agreed to the disclaimer may be anyone's: the account in the file cannot
  // be read to prove otherwise, and a fresh start would hand it the first setup.
  {
    auto agreed = client.Post("/api/disclaimer/confirm", Json{{"agree", "我同意"}}.dump(), "application/json");
    ASSERT_TRUE(agreed);
    const std::string stranger = agreed->get_header_value("Set-Cookie").substr(0, agreed->get_header_value("Set-Cookie").find(';'));
    const httplib::Headers as_stranger = {{"Cookie", stranger}};
    auto notice = client.Get("/settings-set-aside", as_stranger);
    ASSERT_TRUE(notice);
    EXPECT_THAT(notice->body, HasSubstr("设置文件无法读取"));
    EXPECT_THAT(notice->body, HasSubstr("sudo chown "));
    EXPECT_THAT(notice->body, ::testing::Not(HasSubstr("确认重新开始</button>")));
    auto fresh = client.Post("/api/settings/fresh-start", as_stranger, "{}", "application/json");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status, 403);
    EXPECT_THAT(Json::parse(fresh->body)["message"].get<std::string>(), HasSubstr("chmod 600"));
    auto setup = client.Post("/api/auth/setup", as_stranger, Json{{"username", "mallory"}, {"password", "pass1234"}}.dump(),
                             "application/json");
    ASSERT_TRUE(setup);
    EXPECT_NE(setup->status, 200);
    untouched();
  }

  // The owner's browser, logged in before, confirms a fresh start: the folder is moved aside as it
  // is, and the setup comes back.
  auto own_notice = client.Get("/settings-set-aside", headers());
  ASSERT_TRUE(own_notice);
  EXPECT_THAT(own_notice->body, HasSubstr("确认重新开始</button>"));
  EXPECT_EQ(post("/api/settings/fresh-start", Json::object())["ok"], true);
  EXPECT_FALSE(fs::exists(core::CONFIG_FILE()));
  bool moved = false;
  for (const auto& e : fs::directory_iterator(data)) {
    if (e.path().filename().string().starts_with("config.json.corrupt-")) {
      moved = true;
      EXPECT_EQ(test::read_file(e.path() / "keep.txt"), "kept");
    }
  }
  EXPECT_TRUE(moved);
  EXPECT_EQ(post("/api/auth/setup", {{"username", "bob"}, {"password", "pass1234"}})["ok"], true);
  EXPECT_EQ(get("/api/set-aside-files")["files"], Json::array()) << "the settings file is named by its own notice";
}

// Whichever route sends a value, the settings' one check reads it exactly and refuses one out of its
// range with the field named; nothing is stored.
TEST_F(DashboardRoutes, AValueOutOfItsRangeIsRefusedByEveryRouteWithItsFieldNamed) {
  struct Row {
    const char* name;
    const char* route;
    Json body;
    const char* field;
  };
  const Row rows[] = {
      {"videos as the text of 2^63 - 1", "/api/config", {{"session", {{"max_videos", "9223372036854775807"}}}},
       "最多处理视频数（session.max_videos）超出允许范围 0–100000：9223372036854775807"},
      {"the knowledge base at the root", "/api/config", {{"knowledge_base_dir", "/"}}, "知识库目录（knowledge_base_dir）不能是根目录"},
      {"highlights score -5", "/api/config", {{"dry_goods", {{"min_score", -5}}}}, "干货归档最低评分（dry_goods.min_score）超出允许范围 0–10"},
      {"mood interval -3", "/api/mood/set", {{"random_interval_minutes", -3}}, "随机心情间隔（分钟）（mood.random_interval_minutes）"},
      {"mood interval 2.5", "/api/mood/set", {{"random_interval_minutes", 2.5}}, "（mood.random_interval_minutes）必须是整数"},
      {"an empty default mood", "/api/mood/set", {{"default_mood", " "}}, "默认心情（mood.default_mood）不能为空"},
      {"energy 1e5", "/api/behavior/save", {{"energy", {{"max_energy", "1e5"}}}}, "最大精力值（interaction.max_energy）超出允许范围 1–1000：1e5"},
      {"recovery 1.5", "/api/behavior/save", {{"energy", {{"energy_recovery_min", 1.5}}}}, "（energy.energy_recovery_min）必须是整数"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string before = test::read_file(core::CONFIG_FILE());
    const std::string version = read("/api/config").second;
    int status = 0;
    const Json answer = post(row.route, row.body, &status, version);
    EXPECT_EQ(status, 400) << answer.dump();
    EXPECT_EQ(answer["ok"], false);
    EXPECT_THAT(answer["message"].get<std::string>(), HasSubstr(row.field));
    EXPECT_EQ(test::read_file(core::CONFIG_FILE()), before);
  }
}

TEST_F(DashboardRoutes, BotSettingsAreClampedOrRefused) {
  struct PoolRow {
    Json sent;
    int stored;
  };
  // A size outside the range is fitted and said (number_settings_test.cpp has the refusals).
  for (const PoolRow& row : {PoolRow{3, 5}, PoolRow{500, 100}, PoolRow{0, 5}, PoolRow{42, 42}}) {
    Json answer = save("/api/bot/browse-flow", {{"browse_mode", "candidate_review"}, {"candidate_pool_size", row.sent}});
    EXPECT_EQ(answer["candidate_pool_size"], row.stored) << row.sent.dump();
    EXPECT_EQ(stored()["video"]["candidate_pool_size"], row.stored) << row.sent.dump();
    EXPECT_EQ(answer["notes"].size(), row.sent == row.stored ? 0u : 1u) << answer.dump();
  }
  int status = 0;
  EXPECT_EQ(save("/api/bot/browse-flow", {{"browse_mode", "random"}}, &status)["message"], "无效的推荐流选择方式");
  EXPECT_EQ(status, 400);

  struct LimitRow {
    Json sent;
    int status;
    long long stored;
  };
  for (const LimitRow& row : {LimitRow{-5, 200, 0}, LimitRow{1000000, 200, 525600}, LimitRow{"90", 200, 90},
                              LimitRow{"1.5", 400, 90}}) {
    Json answer = save("/api/bot/session-limits", {{"max_duration_minutes", row.sent}, {"completion_action", "Monitor"}}, &status);
    EXPECT_EQ(status, row.status) << row.sent.dump();
    EXPECT_EQ(stored()["session"]["max_duration_minutes"], row.stored) << row.sent.dump();
    if (row.status == 400) EXPECT_EQ(answer["message"], "最长运行分钟数（session.max_duration_minutes）必须是整数（允许范围 0–525600）");
    if (row.sent == 1000000) {
      EXPECT_EQ(answer["message"], "运行限制已保存；最长运行分钟数（session.max_duration_minutes）已调整为 525600（允许范围 0–525600）");
    }
  }
  EXPECT_EQ(get("/api/bot/session-limits")["completion_action"], "monitor");
  EXPECT_EQ(save("/api/bot/session-limits", {{"completion_action", "reboot"}}, &status)["message"], "无效的完成动作");
  EXPECT_EQ(status, 400);
}

TEST_F(DashboardRoutes, ScoreColoursTakeOnlySixDigitHexValues) {
  store([](Json& cfg) { cfg["ui"]["score_colors"] = {{"green", "#12345"}, {"blue", "navy"}, {"yellow", "#ABCDEF"}}; });
  Json colors = get("/api/display/score-colors")["colors"];
  EXPECT_EQ(colors, Json({{"green", "#16a34a"}, {"blue", "#2563eb"}, {"yellow", "#ABCDEF"}, {"orange", "#ea580c"}, {"red", "#dc2626"}}));

  save("/api/display/score-colors", {{"colors", {{"red", "#00ff00"}}}});
  EXPECT_EQ(stored()["ui"]["score_colors"],
            Json({{"green", "#16a34a"}, {"blue", "#2563eb"}, {"yellow", "#ABCDEF"}, {"orange", "#ea580c"}, {"red", "#00ff00"}}));
}

TEST_F(DashboardRoutes, QuickSwitchesToggleAndUnknownOnesAreRefused) {
  Json first = post("/api/action/toggle-flag", {{"key", "quiet_mode"}});
  EXPECT_EQ(first["value"], true);
  EXPECT_EQ(first["message"], "安静模式已开启");
  EXPECT_EQ(get("/api/action/flags")["quiet_mode"], true);
  EXPECT_EQ(post("/api/action/toggle-flag", {{"key", "quiet_mode"}})["value"], false);
  EXPECT_EQ(stored()["system"]["quiet_mode"], false);
  int status = 0;
  EXPECT_EQ(post("/api/action/toggle-flag", {{"key", "turbo"}}, &status)["message"], "未知开关");
  EXPECT_EQ(status, 400);
}

TEST_F(DashboardRoutes, TheModelListDropsNonChatModelsAndKeepsTheStoredKeyHome) {
  test::FakeModel model;
  test::ScriptedAnswer bare_list;
  bare_list.body = R"(["gpt-b", "text-embed-3", "whisper-1", "gpt-a"])";
  model.script(test::FakeModel::kModels, bare_list, 2);
  store([&](Json& cfg) {
    cfg["api"]["unified_api_key"] = "sk-stored-key";
    cfg["api"]["unified_base_url"] = model.api_base() + "/";
  });
  Json listed = get("/api/models/list");
  EXPECT_EQ(listed["ok"], true) << listed.dump();
  EXPECT_EQ(listed["models"], Json::parse(R"([{"id":"gpt-a","owned_by":""},{"id":"gpt-b","owned_by":""}])"));
  EXPECT_EQ(model.requests_to(test::FakeModel::kModels).back().header("Authorization"), "Bearer sk-stored-key");

  // Another address given in the query never receives the stored key.
  test::FakeModel other;
  Json refused = get("/api/models/list?base_url=" + other.api_base());
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(other.count(test::FakeModel::kModels), 0u);
  Json own_key = get("/api/models/list?base_url=" + other.api_base() + "&api_key=sk-own");
  EXPECT_EQ(other.requests_to(test::FakeModel::kModels).at(0).header("Authorization"), "Bearer sk-own");
  EXPECT_TRUE(own_key.contains("models"));
}

TEST_F(DashboardRoutes, OnboardingShowsItselfOnceAfterSetupAndTakesOnlyItsTwoEndStates) {
  EXPECT_EQ(get("/api/onboarding"), (Json{{"ok", true}, {"state", "pending"}, {"auto_show", true}}));
  struct Row {
    const char* name;
    Json body;
    int status;
    Json answer;
  };
  const Json invalid = {{"ok", false}, {"message", "Invalid onboarding state"}};
  const Row rows[] = {
      {"pending is no end state", {{"state", "pending"}}, 400, invalid},
      {"unknown", {{"state", "later"}}, 400, invalid},
      {"not a text", {{"state", 1}}, 400, invalid},
      {"absent", Json::object(), 400, invalid},
      {"skipped", {{"state", "skipped"}}, 200, {{"ok", true}, {"state", "skipped"}, {"auto_show", false}}},
      {"completed, any case and blanks", {{"state", " Completed "}}, 200, {{"ok", true}, {"state", "completed"}, {"auto_show", false}}},
  };
  for (const Row& row : rows) {
    int status = 0;
    EXPECT_EQ(post("/api/onboarding", row.body, &status), row.answer) << row.name;
    EXPECT_EQ(status, row.status) << row.name;
  }
  EXPECT_EQ(get("/api/onboarding"), (Json{{"ok", true}, {"state", "completed"}, {"auto_show", false}}));
  EXPECT_EQ(stored()["web"]["onboarding_state"], "completed");
  EXPECT_EQ(stored()["web"]["username"], "alice") << "the rest of the section stays";

  // An installation from before the guide existed never shows it by itself.
  store([](Json& cfg) { cfg["web"].erase("onboarding_state"); });
  EXPECT_EQ(get("/api/onboarding"), (Json{{"ok", true}, {"state", "legacy"}, {"auto_show", false}}));
}

// Every status answer asks the one question "is the model configured": a key alone is not enough.
TEST_F(DashboardRoutes, EveryStatusRouteAgreesWhetherTheModelIsConfigured) {
  test::ScopedEnv key("BILI_AI_API_KEY", std::nullopt);
  test::ScopedEnv base("BILI_AI_BASE_URL", std::nullopt);
  test::ScopedEnv brain("BILI_AI_MODEL_BRAIN", std::nullopt);
  auto answers = [&] {
    return std::vector<Json>{get("/api/health")["ai_configured"], get("/deploy_status")["checks"]["ai"]["configured"],
                             get("/api/info")["api_configured"]};
  };
  store([](Json& cfg) { cfg["api"] = {{"unified_api_key", "sk-only-a-key-0001"}, {"unified_base_url", ""}, {"model_brain", ""}}; });
  EXPECT_EQ(answers(), std::vector<Json>(3, false));
  store([](Json& cfg) { cfg["api"] = {{"unified_api_key", "sk-only-a-key-0001"}, {"unified_base_url", "https://a/v1"}, {"model_brain", "m"}}; });
  EXPECT_EQ(answers(), std::vector<Json>(3, true));
}

TEST_F(DashboardRoutes, StatusOfAFolderHoldingOnlyThePanelAccount) {
  Json info = get("/api/info");
  EXPECT_EQ(info["config_sections"], stored().size());
  EXPECT_EQ(info["data_files"], 1);
  EXPECT_EQ(info["files"]["config.json"]["exists"], true);
  EXPECT_EQ(info["files"].size(), 11u);
  EXPECT_EQ(info["api_configured"], false);
  EXPECT_EQ(info["mood"], Json({{"mood", "平静"}, {"energy", nullptr}, {"agent_running", false}}));
  // The first setup stores the account with the default settings, the default persona name too.
  EXPECT_EQ(info["persona"], Json({{"active", "默认人格"}}));
  EXPECT_EQ(info["bili_logged_in"], false);
  EXPECT_EQ(info["bot_running"], false);
  EXPECT_EQ(info["cost_total"], 0);

  // The mood shown: the agent's current mood. No agent runs, so there is no energy to show, neither
  // what an earlier run left nor the panel-side state's.
  test::write_file(data / "mood_state.json", R"({"current": "happy", "volatility": 0.3, "history": []})");
  test::write_file(data / "web_mood.json", R"({"mood": "calm", "energy": 70})");
  test::write_file(data / "bot_runtime_state.json", R"({"energy": 61, "pid": 1})");
  EXPECT_EQ(get("/api/info")["mood"], Json({{"mood", "happy"}, {"energy", nullptr}, {"agent_running", false}}));
}

// The dashboard and the mood view show one mood and one energy, whichever files hold them.
TEST_F(DashboardRoutes, TheDashboardShowsTheMoodAndEnergyOfTheMoodView) {
  const struct {
    const char* name;
    const char* mood_state;  // nullptr: no file
    const char* web_mood;
  } rows[] = {
      {"a mood and no energy stored", R"({"current": "兴奋"})", nullptr},
      {"an older mood file", R"({"mood": "好奇"})", R"({"energy": 42})"},
      {"nothing stored", nullptr, nullptr},
      {"only the panel-side state", nullptr, R"({"mood": "calm", "energy": 0})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& [file, text] : {std::pair{"mood_state.json", row.mood_state}, std::pair{"web_mood.json", row.web_mood}}) {
      std::filesystem::remove(data / file);
      if (text) test::write_file(data / file, text);
    }
    const Json status = get("/api/mood/status");
    EXPECT_EQ(get("/api/info")["mood"],
              Json({{"mood", status["current_mood"]}, {"energy", status["energy"]}, {"agent_running", status["agent_running"]}}));
  }
}

// A damaged store that the panel sets aside (here by the reads of the dashboard and the profiles
// view) is named in the notice the panel page asks for, with where its copy went, until the user
// confirms having read it; the panel log tells of each once.
TEST_F(DashboardRoutes, AStoreSetAsideIsNamedWithItsCopyUntilConfirmed) {
  test::write_file(data / "comment_log.json", "{\"history\": [");
  test::write_file(data / "user_profiles.json", "{\"42\": ");
  get("/api/charts");
  get("/api/users");
  ASSERT_EQ(copies_of("comment_log.json").size(), 1u);
  ASSERT_EQ(copies_of("user_profiles.json").size(), 1u);
  const std::string comment_copy = copies_of("comment_log.json")[0].string();

  Json named = get("/api/set-aside-files");
  ASSERT_EQ(named["files"].size(), 2u) << named.dump();
  EXPECT_EQ(named["files"][0]["file"], (data / "comment_log.json").string());
  EXPECT_EQ(named["files"][0]["copy"], comment_copy);
  EXPECT_EQ(named["files"][1]["copy"], copies_of("user_profiles.json")[0].string());
  const std::string notice = named["notice"].get<std::string>();
  EXPECT_THAT(notice, HasSubstr("<b>comment_log.json</b>（内容不是有效的 JSON（第 1 行第 14 列附近有误））已原样移到 <code>" +
                                comment_copy + "</code>"));
  EXPECT_THAT(notice, HasSubstr("user_profiles.json"));

  // Asked again, nothing is added and the log has told once.
  EXPECT_EQ(get("/api/set-aside-files")["files"], named["files"]);
  std::size_t told = 0;
  for (const auto& line : panel->log().lines()) told += line.find("comment_log.json 已损坏") != std::string::npos;
  EXPECT_EQ(told, 1u);

  // Confirmed: the copies the notice named are not named again; one not confirmed stays.
  EXPECT_EQ(post("/api/set-aside-files/dismiss", {{"copies", {comment_copy}}})["ok"], true);
  named = get("/api/set-aside-files");
  ASSERT_EQ(named["files"].size(), 1u);
  EXPECT_THAT(named["files"][0]["file"].get<std::string>(), HasSubstr("user_profiles.json"));
  EXPECT_EQ(post("/api/set-aside-files/dismiss", {{"copies", {named["files"][0]["copy"]}}})["ok"], true);
  EXPECT_EQ(get("/api/set-aside-files")["notice"], "");

  for (const char* name : {"comment_log.json", "user_profiles.json"}) {
    for (const fs::path& copy : copies_of(name)) fs::remove(copy);
  }
  fs::remove(data / "web_set_aside_files.json");
}

// A store set aside by another process of the folder (an agent at its start) is named by the panel
// with where its copy went; confirming the notice leaves a store set aside after it was shown to be
// named.
TEST_F(DashboardRoutes, AStoreSetAsideByAnotherProcessIsNamedAndOneSetAsideLaterOutlivesTheConfirmation) {
  auto set_aside_elsewhere = [](const std::string& name) {
    const pid_t child = test::spawn_child_role("set-store-aside", name);
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  };
  test::write_file(data / "comment_log.json", "{\"history\": [");
  set_aside_elsewhere("comment_log.json");
  ASSERT_EQ(copies_of("comment_log.json").size(), 1u);
  const std::string comment_copy = copies_of("comment_log.json")[0].string();

  const Json shown = get("/api/set-aside-files");
  ASSERT_EQ(shown["files"].size(), 1u) << shown.dump();
  EXPECT_EQ(shown["files"][0]["file"], (data / "comment_log.json").string());
  EXPECT_EQ(shown["files"][0]["copy"], comment_copy);
  EXPECT_THAT(shown["notice"].get<std::string>(),
              HasSubstr("<b>comment_log.json</b>（内容不是有效的 JSON（第 1 行第 14 列附近有误））已原样移到 <code>" +
                        comment_copy + "</code>"));

  test::write_file(data / "user_profiles.json", "{\"42\": ");
  set_aside_elsewhere("user_profiles.json");
  EXPECT_EQ(post("/api/set-aside-files/dismiss", {{"copies", {comment_copy}}})["ok"], true);
  const Json left = get("/api/set-aside-files");
  ASSERT_EQ(left["files"].size(), 1u) << left.dump();
  EXPECT_EQ(left["files"][0]["file"], (data / "user_profiles.json").string());
  EXPECT_EQ(left["files"][0]["copy"], copies_of("user_profiles.json")[0].string());
  EXPECT_THAT(left["notice"].get<std::string>(), HasSubstr("<b>user_profiles.json</b>"));
  EXPECT_THAT(left["notice"].get<std::string>(), ::testing::Not(HasSubstr("comment_log.json")));
}

}  // namespace
}  // namespace mirawen::web_panel
