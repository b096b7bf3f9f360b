// The status and configuration routes through the panel's HTTP interface: secrets across a
// GET-POST round trip, the panel account kept out of the document route, the clamped bot
// settings, score colours, quick switches, the model list and the status of an empty folder.

#include "web_panel/web_panel.hpp"

#include "core/config.hpp"
#include "core/user_data.hpp"
#include "support/fake_model.hpp"
#include "support/temp_dir.hpp"
#include "web_panel/stand_in.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <thread>

namespace mirawen::web_panel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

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
    auto r = client.Get(path.c_str(), headers());
    if (status) *status = r ? r->status : 0;
    return r ? Json::parse(r->body, nullptr, false) : Json();
  }
  Json post(const std::string& path, const Json& body, int* status = nullptr) {
    httplib::Client client("127.0.0.1", panel->port());
    auto r = client.Post(path.c_str(), headers(), body.dump(), "application/json");
    if (r && r->has_header("Set-Cookie")) {
      std::string value = r->get_header_value("Set-Cookie");
      cookie = value.substr(0, value.find(';'));
    }
    if (status) *status = r ? r->status : 0;
    return r ? Json::parse(r->body, nullptr, false) : Json();
  }
  httplib::Headers headers() const { return cookie.empty() ? httplib::Headers{} : httplib::Headers{{"Cookie", cookie}}; }
  Json stored() const { return Json::parse(test::read_file(core::CONFIG_FILE())); }
  void store(const std::function<void(Json&)>& change) {
    Json cfg = stored();
    change(cfg);
    test::write_file(core::CONFIG_FILE(), cfg.dump(2));
  }

  test::TempDir dir;
  fs::path data = core::DATA_DIR();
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
  Json shown = get("/api/config");
  EXPECT_EQ(shown["api"]["unified_api_key"], "[已隐藏]");
  EXPECT_EQ(shown["api"]["vision_api_key"], "") << "a key that is not set shows as not set";
  EXPECT_THAT(shown.dump(), ::testing::Not(HasSubstr("sk-stored-secret")));

  // The browser also tries to change the panel account through the document.
  shown["web"]["username"] = "mallory";
  shown["web"]["password"] = "new-password";
  shown["video"]["browse_mode"] = "direct";
  Json answer = post("/api/config", shown);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["message"], "配置已保存");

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

TEST_F(DashboardRoutes, BotSettingsAreClampedOrRefused) {
  struct PoolRow {
    Json sent;
    int stored;
  };
  for (const PoolRow& row : {PoolRow{3, 5}, PoolRow{500, 100}, PoolRow{"many", 20}, PoolRow{0, 20}, PoolRow{42, 42}}) {
    Json answer = post("/api/bot/browse-flow", {{"browse_mode", "candidate_review"}, {"candidate_pool_size", row.sent}});
    EXPECT_EQ(answer["candidate_pool_size"], row.stored) << row.sent.dump();
    EXPECT_EQ(stored()["video"]["candidate_pool_size"], row.stored) << row.sent.dump();
  }
  int status = 0;
  EXPECT_EQ(post("/api/bot/browse-flow", {{"browse_mode", "random"}}, &status)["message"], "无效的推荐流选择方式");
  EXPECT_EQ(status, 400);

  struct LimitRow {
    Json sent;
    int status;
    long long stored;
  };
  for (const LimitRow& row : {LimitRow{-5, 200, 0}, LimitRow{1000000, 200, 525600}, LimitRow{"90", 200, 90},
                              LimitRow{"1.5", 400, 90}}) {
    Json answer = post("/api/bot/session-limits", {{"max_duration_minutes", row.sent}, {"completion_action", "Monitor"}}, &status);
    EXPECT_EQ(status, row.status) << row.sent.dump();
    EXPECT_EQ(stored()["session"]["max_duration_minutes"], row.stored) << row.sent.dump();
    if (row.status == 400) EXPECT_EQ(answer["message"], "运行限制必须填写非负整数");
  }
  EXPECT_EQ(get("/api/bot/session-limits")["completion_action"], "monitor");
  EXPECT_EQ(post("/api/bot/session-limits", {{"completion_action", "reboot"}}, &status)["message"], "无效的完成动作");
  EXPECT_EQ(status, 400);
}

TEST_F(DashboardRoutes, ScoreColoursTakeOnlySixDigitHexValues) {
  store([](Json& cfg) { cfg["ui"]["score_colors"] = {{"green", "#12345"}, {"blue", "navy"}, {"yellow", "#ABCDEF"}}; });
  Json colors = get("/api/display/score-colors")["colors"];
  EXPECT_EQ(colors, Json({{"green", "#16a34a"}, {"blue", "#2563eb"}, {"yellow", "#ABCDEF"}, {"orange", "#ea580c"}, {"red", "#dc2626"}}));

  post("/api/display/score-colors", {{"colors", {{"red", "#00ff00"}, {"blue", "red"}}}});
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

TEST_F(DashboardRoutes, StatusOfAFolderHoldingOnlyThePanelAccount) {
  Json info = get("/api/info");
  EXPECT_EQ(info["config_sections"], stored().size());
  EXPECT_EQ(info["data_files"], 1);
  EXPECT_EQ(info["files"]["config.json"]["exists"], true);
  EXPECT_EQ(info["files"].size(), 11u);
  EXPECT_EQ(info["api_configured"], false);
  EXPECT_TRUE(info["mood"].is_null());
  EXPECT_TRUE(info["persona"].is_null());
  EXPECT_EQ(info["bili_logged_in"], false);
  EXPECT_EQ(info["bot_running"], false);
  EXPECT_EQ(info["cost_total"], 0);

  // The mood shown: the agent's current mood, the panel-side energy.
  test::write_file(data / "mood_state.json", R"({"current": "happy", "volatility": 0.3, "history": []})");
  test::write_file(data / "web_mood.json", R"({"mood": "calm", "energy": 70})");
  EXPECT_EQ(get("/api/info")["mood"], Json({{"mood", "happy"}, {"energy", 70}}));
}

}  // namespace
}  // namespace mirawen::web_panel
