// The console's AI parameter menu, vendor presets, model list, fallback provider and the
// recommendation-service link: what each row stores, shows and prints, against a fake model service.

#include "cli/menu_ai_settings.hpp"
#include "cli/menu_fw_settings.hpp"
#include "cli/menu_provider_settings.hpp"
#include "cli/settings_state.hpp"
#include "core/globals.hpp"
#include "support/fake_model.hpp"
#include "support/scripted_console.hpp"
#include "support/temp_dir.hpp"
#include "settings_menu_fixture.hpp"

#include <gtest/gtest.h>
#include <functional>
#include <nlohmann/json.hpp>

namespace mirawen::test {
namespace {

// The environment must not decide the model settings of these tests.
class AiMenuTest : public SettingsMenuTest {
 protected:
  // Row 7 switches the console to the stored values for the rest of the process.
  void TearDown() override { cli::use_stored_api_values(false); }

  // As fixture members these take effect before SetUp runs and end only after TearDown, so the
  // reload of settings in between can't pick up a key, address or model from the shell that
  // started the tests. A test that wants a variable set makes its own ScopedEnv on top.
  ScopedEnv key{"BILI_AI_API_KEY", std::nullopt}, base{"BILI_AI_BASE_URL", std::nullopt};
  ScopedEnv brain{"BILI_AI_MODEL_BRAIN", std::nullopt}, vision{"BILI_AI_MODEL_VISION", std::nullopt};
  ScopedEnv html{"BILI_AI_MODEL_HTML", std::nullopt};
  ScopedEnv fb_key{"BILI_AI_FALLBACK_API_KEY", std::nullopt}, fb_base{"BILI_AI_FALLBACK_BASE_URL", std::nullopt};
};

using AiParameterMenu = AiMenuTest;

// Walks the masking rule through its three cases, and checks both places that print the key: the
// summary above the menu and the line row 1 prints before it asks for a new key.
TEST_F(AiParameterMenu, KeysAreShownMaskedWhateverTheirLength) {
  struct Row {
    const char* key;
    const char* shown;
  };
  // The last two rows sit on either side of the boundary. Twelve characters are replaced by twelve
  // stars, while thirteen show the first six and the last four around three dots, which for
  // abcdefghijklm hides only g, h and i.
  const Row rows[] = {{"", "(未配置)"}, {"abcdefghijkl", "************"}, {"abcdefghijklm", "abcdef...jklm"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    preset("api", "unified_api_key", row.key);
    // Row 1 opens the key prompt, the empty answer leaves the key alone, and 0 leaves the menu.
    // The masked forms are therefore those of the preset key, not of a new one.
    ScriptedConsole console({"1", "", "0"});
    cli::show_config_menu();
    EXPECT_TRUE(has_line(console, std::string("  • 统一API密钥: ") + row.shown));
    EXPECT_TRUE(has_line(console, std::string("当前API密钥: ") + row.shown));
    // The empty key is left out because every output contains the empty string, so the check would
    // fail for it whatever was printed.
    if (*row.key) EXPECT_FALSE(mentions(console, row.key)) << console.output();
  }
}

// Follows row 7 through one run of the menu: the summary first shows the key from the environment,
// then the save is reported, then the redrawn summary shows the stored key.
TEST_F(AiParameterMenu, TheEnvironmentKeyShowsUntilRowSevenThenTheStoredOne) {
  preset("api", "unified_api_key", "sk-stored-key-000002");
  ScopedEnv env_key("BILI_AI_API_KEY", "sk-from-environment-0001");
  // The variable was set after the fixture had loaded the settings, so the globals have to be
  // computed again before the menu can show the environment's key.
  cli::_reload_all_globals(cli::config());
  ScriptedConsole console({"7", "0"});
  cli::show_config_menu();
  const auto lines = console.lines();
  const auto first = std::find(lines.begin(), lines.end(), "  • 统一API密钥: sk-fro...0001");
  const auto saved = std::find(lines.begin(), lines.end(), "[OK] 配置保存成功！");
  const auto after = std::find(lines.begin(), lines.end(), "  • 统一API密钥: sk-sto...0002");
  // These stop the test if a line wasn't printed. Without them a missing last line would give the
  // end iterator, which lies behind every real line, and the order check below would still pass.
  ASSERT_NE(first, lines.end());
  ASSERT_NE(saved, lines.end());
  ASSERT_NE(after, lines.end());
  EXPECT_TRUE(first < saved && saved < after);
  EXPECT_EQ(cli::setting("UNIFIED_API_KEY"), "sk-stored-key-000002");
}

// Each of the four rows has to do three things with one answer: write the value to the file,
// change the running variable and print its own success line.
TEST_F(AiParameterMenu, RowsOneToFourStoreSaveAndPinTheBaseUrl) {
  struct Row {
    std::vector<std::string> script;
    const char* key;
    const char* variable;
    const char* value;
    const char* line;
  };
  const std::vector<Row> rows = {
      {{"1", "sk-new-key-0123456789", "0"}, "unified_api_key", "UNIFIED_API_KEY", "sk-new-key-0123456789", "[OK] API密钥已更新并自动保存！"},
      {{"2", "http://127.0.0.1:9/v1", "0"}, "unified_base_url", "UNIFIED_BASE_URL", "http://127.0.0.1:9/v1", "[OK] API地址已更新并自动保存！"},
      {{"3", "brain-x", "0"}, "model_brain", "MODEL_BRAIN", "brain-x", "[OK] 思考模型已更新并自动保存！"},
      {{"4", "eyes-y", "0"}, "model_vision", "MODEL_VISION", "eyes-y", "[OK] 视觉模型已更新并自动保存！"},
  };
  // The rows run on one another's results, without a reset between them. The checks after the loop
  // rely on this: the address from the second row must survive the two model changes, and brain-x
  // from the third is what Enter must keep.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    ScriptedConsole console(row.script);
    cli::show_config_menu();
    EXPECT_EQ(stored()["api"][row.key], row.value);
    EXPECT_EQ(cli::setting(row.variable), row.value);
    EXPECT_TRUE(has_line(console, row.line));
  }
  EXPECT_EQ(core::setting_text(core::Setting::UNIFIED_BASE_URL), "http://127.0.0.1:9/v1");
  // An empty answer changes nothing and prints nothing.
  ScriptedConsole console({"3", "", "0"});
  cli::show_config_menu();
  EXPECT_EQ(stored()["api"]["model_brain"], "brain-x");
  EXPECT_FALSE(any_line_starts(console, "[OK]"));
}

// A key typed at a terminal is read with the echo off: it shows nowhere, only masked.
TEST_F(AiParameterMenu, KeysAreReadWithoutEcho) {
  // The menu is held as a callable since the fallback key is typed in a different screen from the
  // other two. The name only labels a failure.
  struct Row {
    const char* name;
    std::vector<std::string> script;
    std::function<void()> menu;
    const char* typed;
  };
  const Row rows[] = {
      {"unified key", {"1", "sk-typed-unified-000001", "0"}, [] { cli::show_config_menu(); }, "sk-typed-unified-000001"},
      {"vision key", {"A", "sk-typed-vision-0000002", "0"}, [] { cli::show_config_menu(); }, "sk-typed-vision-0000002"},
      {"fallback key", {"2", "sk-typed-fallback-00003", "0"}, [] { cli::configure_fallback_provider(); },
       "sk-typed-fallback-00003"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedConsole console(row.script);
    row.menu();
    // The text of the whole file is searched, not one member, because the three keys end up in
    // different sections: two under api and one under fallback_provider.
    EXPECT_NE(read_file(core::CONFIG_FILE()).find(row.typed), std::string::npos) << "stored";
    EXPECT_FALSE(mentions(console, row.typed)) << console.output();
  }
  ScriptedConsole console({"0"});
  cli::show_config_menu();
  EXPECT_TRUE(mentions(console, "请输入选项 (0-10/A/B/C/D/E/M/O/P): ")) << "every row letter is offered";
}

// An empty HTML model means "use the thinking model". The test starts from a model of its own,
// pages-z, so that Enter has something to clear.
TEST_F(AiParameterMenu, AnEmptiedHtmlModelFollowsTheBrainModel) {
  preset("api", "model_brain", "brain-x");
  preset("api", "model_html", "pages-z");
  // The running variable is given the same model as the file, so the two checks after the menu
  // show that both were emptied.
  cli::set_setting("MODEL_HTML", "pages-z");
  ScriptedConsole console({"e", "", "0"});
  cli::show_config_menu();
  // What is stored is the empty string, not a copy of brain-x. The thinking model is filled in
  // when the value is shown, as the two display checks below demonstrate.
  EXPECT_EQ(stored()["api"]["model_html"], "");
  EXPECT_EQ(cli::setting("MODEL_HTML"), "");
  const auto lines = console.lines();
  const auto ok = std::find(lines.begin(), lines.end(), "[OK] HTML生成模型已更新并自动保存！");
  ASSERT_NE(ok, lines.end());
  // The line straight after the success message must already name the model that takes over, so
  // the position is checked and not just the presence of the text.
  EXPECT_EQ(*(ok + 1), "当前: brain-x");
  EXPECT_TRUE(has_line(console, "  • HTML生成模型: brain-x (默认=思考模型)"));
}

// Rows A and B read Enter in two ways: with a separate value stored it clears that value and says
// so, with none stored it does nothing silently. Row C clears both at once, but asks first.
TEST_F(AiParameterMenu, SeparateVisionKeyAndUrlAndTheirClearing) {
  struct Row {
    const char* name;
    Json vision_key, vision_url;  // stored before
    std::vector<std::string> script;
    Json key_after, url_after;
    // The running key differs from the stored one when no separate key is set: the file keeps an
    // empty string while the variable holds the unified key, sk-unified-0000001.
    const char* variable_key;  // VISION_API_KEY after
    std::string line;          // empty: no line starting "[OK]" or "[WARN]"
  };
  const std::vector<Row> rows = {
      {"A without a stored key, Enter", "", "", {"A", "", "0"}, "", "", "sk-unified-0000001", ""},
      {"A sets a key", "", "", {"a", "sk-vision-0000002", "0"}, "sk-vision-0000002", "", "sk-vision-0000002",
       "[OK] 视觉模型独立API密钥已设置！"},
      {"A restores the unified key", "sk-vision-0000002", "", {"A", "", "0"}, "", "", "sk-unified-0000001",
       "[OK] 已恢复使用统一API密钥"},
      {"B sets a URL", "", "", {"b", "http://vision.local/v1", "0"}, "", "http://vision.local/v1", "sk-unified-0000001",
       "[OK] 视觉模型独立API地址已设置！"},
      {"B restores the unified URL", "", "http://vision.local/v1", {"B", "", "0"}, "", "", "sk-unified-0000001",
       "[OK] 已恢复使用统一API地址"},
      {"C with nothing stored", "", "", {"C", "0"}, "", "", "sk-unified-0000001", "[WARN] 当前没有独立视觉配置，无需清除"},
      {"C with a URL, Y", "", "http://vision.local/v1", {"c", "Y", "0"}, "", "", "sk-unified-0000001",
       "[OK] 已清除，视觉模型恢复使用统一API配置"},
      {"C with a key, no", "sk-vision-0000002", "", {"C", "n", "0"}, "sk-vision-0000002", "", "sk-vision-0000002", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Called by hand because gtest runs it once per test, not once per row. It puts the settings
    // back before the row's own three values are stored.
    SetUp();
    preset("api", "unified_api_key", "sk-unified-0000001");
    preset("api", "vision_api_key", row.vision_key);
    preset("api", "vision_base_url", row.vision_url);
    ScriptedConsole console(row.script);
    cli::show_config_menu();
    // The number of answers read shows which questions were asked. C with nothing stored reads
    // two, the letter and the 0, so it asked for no confirmation; C with a URL stored reads three.
    EXPECT_EQ(console.reads(), static_cast<int>(row.script.size()));
    EXPECT_EQ(stored()["api"]["vision_api_key"], row.key_after);
    EXPECT_EQ(stored()["api"]["vision_base_url"], row.url_after);
    EXPECT_EQ(cli::setting("VISION_API_KEY"), row.variable_key);
    if (row.line.empty()) {
      // A row with no expected line must stay silent in both ways: declining the clearing, or
      // pressing Enter with no key stored, is neither a success nor a warning.
      EXPECT_FALSE(any_line_starts(console, "[OK]") || any_line_starts(console, "[WARN]")) << console.output();
    } else {
      EXPECT_TRUE(has_line(console, row.line)) << console.output();
    }
  }
}

// The answer is compared as text once the blanks around it are gone, not as a number, so 07 isn't
// taken for 7.
TEST_F(AiParameterMenu, ChoicesAreTrimmedLettersTakeEitherCaseAndZeroSevenIsInvalid) {
  ScriptedConsole console({"07", " 8 ", "x", "0"});
  cli::show_config_menu();
  const auto lines = console.lines();
  // The two errors come from 07 and x. The answer " 8 " adds none, and the heading checked next
  // shows that it opened the details.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[ERROR] 无效选项，请重新选择！"), 2);
  EXPECT_TRUE(mentions(console, "当前配置详情"));
}

using ProviderPresets = AiMenuTest;

// The built-in table gives every preset a fast model; the chat model standing in for a missing one is
// the shared apply's rule.
TEST_F(ProviderPresets, APresetIsCopiedIntoTheApiSectionAndMarkedAsCurrent) {
  const auto& presets = core::PROVIDER_PRESETS();
  // The list on screen counts from one, so the preset at offset 2 is chosen by typing 3. The two
  // must be changed together.
  const auto it = presets.begin() + 2;
  const std::string number = "3";
  // Works out the expected HTML model by the rule the menu has to follow: the fast model if the
  // preset has one, otherwise its chat model. The test thus holds when the table's models change.
  const std::string html = it->fast.empty() ? it->chat : it->fast;
  {
    // A single answer is enough, since the screen returns once a preset is applied. The inner
    // block ends this console before the loop below sets up others.
    ScriptedConsole console({number});
    cli::configure_provider_preset();
    EXPECT_TRUE(has_line(console, "[OK] 已应用预设: " + it->name));
    EXPECT_TRUE(has_line(console, "  HTML模型 : " + html));
  }
  const Json file = stored();
  EXPECT_EQ(file["api"]["model_html"], html);
  EXPECT_EQ(file["api"]["model_brain"], it->chat);
  EXPECT_EQ(file["api"]["unified_base_url"], it->base_url);
  // The file records the preset's id, whereas the list prints its name. The current mark checked
  // in the loop below has to be found through that id.
  EXPECT_EQ(file["active_preset"], it->id);
  EXPECT_EQ(cli::setting("MODEL_HTML"), html);
  EXPECT_EQ(core::setting_text(core::Setting::UNIFIED_BASE_URL), it->base_url);

  // The next list marks it; bad numbers are refused, 0 and Enter cancel.
  struct Row {
    const char* answer;
    const char* line;
  };
  // A null line means a silent cancel. Text that is no number and a number beyond the list get
  // different errors, so the two cases can't be merged without changing a row here.
  const Row rows[] = {{"abc", "[ERROR] 无效序号"}, {"999", "[ERROR] 序号超出范围"}, {"0", nullptr}, {"", nullptr}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer);
    ScriptedConsole console({row.answer});
    cli::configure_provider_preset();
    // Checked in every round, so it also shows that the refused and cancelled answers before it
    // left the active preset as it was.
    EXPECT_TRUE(has_line(console, "  " + number + ". " + it->name + " ✓当前"));
    if (row.line) EXPECT_TRUE(has_line(console, row.line));
    EXPECT_FALSE(any_line_starts(console, "[OK]"));
  }
}

using ModelList = AiMenuTest;

ScriptedAnswer answer(int status, std::string body, std::string type = "application/json") {
  ScriptedAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.content_type = std::move(type);
  return a;
}

// The null default leaves the "models" member out of the body altogether. The test with an empty
// "data" passes it to see the list taken from there instead.
std::string models_body(const Json& data, const Json& models = nullptr) {
  Json body{{"object", "list"}, {"data", data}};
  if (!models.is_null()) body["models"] = models;
  return body.dump();
}

// Covers one successful request from end to end: the address asked, the header left out, the names
// gathered from mixed entries, and the groups they are printed in.
TEST_F(ModelList, TheListIsRequestedFromTheBaseUrlAndGroupedByKind) {
  FakeModel fake;
  // Seven entries give five models. One is a bare string, one carries its name under "model"
  // instead of "id", the second base is a duplicate and the entry with an empty id is dropped.
  fake.script(FakeModel::kModels,
              answer(200, models_body(Json::array({{{"id", "gpt-4-vision-preview"}}, {{"id", "gpt-image-1"}},
                                             {{"id", "text-embedding-3-small"}}, "base", {{"model", "qwen-vl-max"}},
                                             {{"id", "base"}}, {{"id", ""}}}))));
  // The slash at the end must not be doubled: the address expected below is the base followed by a
  // single /models.
  cli::set_setting("UNIFIED_BASE_URL", fake.api_base() + "/");
  cli::set_setting("UNIFIED_API_KEY", "");
  cli::set_setting("MODEL_BRAIN", "gpt-4-vision-preview");
  cli::set_setting("MODEL_VISION", "gpt-4-vision-preview");
  ScriptedConsole console;
  cli::_fetch_available_models();

  const auto requests = fake.requests_to(FakeModel::kModels);
  ASSERT_EQ(requests.size(), 1u);
  // An empty key must leave the Authorization header out completely, not send it with an empty
  // value.
  EXPECT_EQ(requests[0].headers.count("Authorization"), 0u);
  // The group counts add up to seven for five models, because gpt-4-vision-preview is listed under
  // chat and vision and gpt-image-1 under chat and image.
  const std::vector<std::string> expected = {
      "[LIST] 正在请求: " + fake.api_base() + "/models",
      "✅ 共获取到 5 个模型:",
      "📝 对话/思考模型 (3):",
      "  gpt-4-vision-preview ← 当前思考模型",
      "  gpt-image-1",
      "  qwen-vl-max",
      "🖼️ 视觉模型 (1):",
      "  gpt-4-vision-preview ← 当前视觉模型",
      "🎨 图片生成模型 (1):",
      "📊 嵌入模型 (1):",
      "  text-embedding-3-small",
      "📦 其他模型 (1):",
      "  base",
  };
  for (const std::string& line : expected) EXPECT_TRUE(has_line(console, line)) << line << "\n" << console.output();
  const auto lines = console.lines();
  // The line checks above would also pass if a name were printed twice, so two models that belong
  // to one group are counted.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "  text-embedding-3-small"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "  qwen-vl-max"), 1);
}

TEST_F(ModelList, AKeyIsSentAndModelsStandsInForAnEmptyData) {
  FakeModel fake;
  fake.script(FakeModel::kModels, answer(200, models_body(Json::array(), Json::array({"deepseek-chat"}))));
  cli::set_setting("UNIFIED_BASE_URL", fake.api_base());
  // The blanks around the key are deliberate. The header expected below holds the key without
  // them.
  cli::set_setting("UNIFIED_API_KEY", " sk-key-000000000001 ");
  cli::set_setting("MODEL_BRAIN", "other");
  // Only the vision setting matches the one model returned, so its line carries the vision mark
  // and no mark for the thinking model.
  cli::set_setting("MODEL_VISION", "deepseek-chat");
  ScriptedConsole console;
  cli::_fetch_available_models();
  ASSERT_EQ(fake.requests_to(FakeModel::kModels).size(), 1u);
  EXPECT_EQ(fake.requests_to(FakeModel::kModels)[0].header("Authorization"), "Bearer sk-key-000000000001");
  EXPECT_TRUE(has_line(console, "  deepseek-chat ← 当前视觉模型"));
}

// Each row makes one request end in a different way, and the call has to return normally with its
// own message instead of letting an exception out.
TEST_F(ModelList, FailuresAreReportedAndTheMenuGoesOn) {
  FakeModel fake;
  struct Row {
    const char* name;
    std::optional<ScriptedAnswer> answer;
    bool closed;
    std::string line;
  };
  // Longer than the part of an error body that is shown: of these 400 characters the message for
  // status 500 keeps the first 300.
  const std::string long_body(400, 'x');
  const std::vector<Row> rows = {
      {"status 500", answer(500, long_body), false, "[ERROR] HTTP 500: " + std::string(300, 'x')},
      {"not JSON", answer(200, "<html>hi</html>", "text/html"), false, "[ERROR] 响应不是JSON: <html>hi</html>"},
      {"JSON but no object", answer(200, "[1,2]"), false, "[ERROR] 获取模型列表异常: 响应不是 JSON 对象"},
      {"empty list", answer(200, models_body(Json::array())), false, "[WARN] 接口返回空模型列表"},
      {"closed port", std::nullopt, true, ""},
  };
  const std::string closed = FakeModel::closed_port_url();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.answer) fake.script(FakeModel::kModels, *row.answer);
    cli::set_setting("UNIFIED_BASE_URL", row.closed ? closed : fake.api_base());
    ScriptedConsole console;
    cli::_fetch_available_models();
    // The address of the closed port is known only at run time, so this row's line is put together
    // here and its entry in the table stays empty.
    const std::string line = row.closed ? "[ERROR] 连接失败: 无法访问 " + closed + "，请检查API地址和网络" : row.line;
    EXPECT_TRUE(has_line(console, line)) << console.output();
  }
  // An address made of blanks counts as not configured and gets its own message, not a connection
  // error.
  cli::set_setting("UNIFIED_BASE_URL", " ");
  ScriptedConsole console;
  cli::_fetch_available_models();
  EXPECT_TRUE(has_line(console, "[ERROR] 请先配置统一API地址"));
}

TEST(ModelGroups, AnIdMayFallIntoSeveralGroups) {
  using G = cli::ModelGroup;
  struct Row {
    const char* id;
    std::vector<G> groups;
  };
  // Containing a telling word isn't enough: vision-image-x falls into neither of those groups, and
  // qwen-vl-max is only a chat model. The vectors are compared in order, so chat has to come
  // before vision or image.
  const Row rows[] = {
      {"gpt-4-vision-preview", {G::kChat, G::kVision}}, {"gpt-image-1", {G::kChat, G::kImage}},
      {"text-embedding-3-small", {G::kEmbedding}},      {"base", {G::kOther}},
      {"qwen-vl-max", {G::kChat}},                      {"FLUX.1-dev", {G::kImage}},
      {"vision-image-x", {G::kOther}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(cli::model_groups(row.id), row.groups);
  }
}

using FallbackProvider = AiMenuTest;

TEST_F(FallbackProvider, RowsStoreTheirValuesAndTheEnvironmentKeyIsOnlyShown) {
  ScopedEnv env_key("BILI_AI_FALLBACK_API_KEY", "sk-fallback-env-000009");
  cli::_reload_all_globals(cli::config());
  // The answers read in pairs where a row asks for a value: 3, 4, 5 and 6 each take the one after
  // them. Row 1 only flips the switch, the empty answer to 5 leaves the vision model unset, and 9
  // is no row.
  ScriptedConsole console({"1", "3", "http://backup.local/v1", "4", "deepseek-chat", "5", "", "6", "备用云", "9", "0"});
  cli::configure_fallback_provider();
  const Json section = stored()["fallback_provider"];
  EXPECT_EQ(section["enabled"], true);
  EXPECT_EQ(section["base_url"], "http://backup.local/v1");
  EXPECT_EQ(section["models"]["chat"], "deepseek-chat");
  EXPECT_EQ(section["models"]["vision"], "");
  EXPECT_EQ(section["name"], "备用云");
  // The key from the environment appears masked on screen, as the list below checks, but saving
  // the other rows must not write it into the file.
  EXPECT_EQ(section["api_key"], "");
  for (const char* line : {"[OK] 备用提供商已启用", "[OK] 备用API地址已更新", "[OK] 备用思考模型已更新: deepseek-chat",
                           "[OK] 名称已更新: 备用云", "[ERROR] 无效选项", "  • API密钥: sk-fal...0009",
                           "  • [BRAIN] 思考模型: deepseek-chat", "  • 👁️  视觉模型: (未设置)", "  1. 🔁 关闭备用提供商"}) {
    EXPECT_TRUE(has_line(console, line)) << line << "\n" << console.output();
  }

  // The environment key is still set here. The summary nevertheless ends in 0007 and no longer in
  // 0009, so a stored key goes before the one from the environment.
  ScriptedConsole second({"2", "sk-fallback-stored-0007", "0"});
  cli::configure_fallback_provider();
  EXPECT_EQ(stored()["fallback_provider"]["api_key"], "sk-fallback-stored-0007");
  EXPECT_TRUE(has_line(second, "[OK] 备用API密钥已更新"));
  EXPECT_TRUE(has_line(second, "  • API密钥: sk-fal...0007"));
}

using FeedwrightLink = AiMenuTest;

TEST_F(FeedwrightLink, CountsAreClampedAndSwitchesFlip) {
  struct Row {
    const char* name;
    std::vector<std::string> script;
    const char* key;
    Json value;
    std::string line;
  };
  // Numbers out of range are moved to the nearest limit: 0 becomes 1, 500 becomes 50 and 200 hours
  // become 168. An answer of 2.5 isn't rounded but refused, which leaves 20. Enter keeps the
  // address, yet for the folder it stores an empty string, shown as the default.
  const std::vector<Row> rows = {
      {"count 0", {"6", "0", "0"}, "recommendation_fetch_limit", 1, "[WARN] 推荐数量（fw.recommendation_fetch_limit）已调整为 1（允许范围 1–50）"},
      {"count 500", {"6", "500", "0"}, "recommendation_fetch_limit", 50, "[OK] 推荐数量已更新: 50"},
      {"count not whole", {"6", "2.5", "0"}, "recommendation_fetch_limit", 20,
       "[WARN] 推荐数量（fw.recommendation_fetch_limit）必须是整数（允许范围 1–50），已保持原样"},
      {"hours 200", {"a", "200", "0"}, "curiosity_keyword_ttl_hours", 168, "[OK] 有效期已更新: 168小时"},
      {"empty folder", {"5", "", "0"}, "launch_cwd", "", "[OK] 目录已更新: (默认)"},
      {"folder", {"5", "/opt/fw", "0"}, "launch_cwd", "/opt/fw", "[OK] 目录已更新: /opt/fw"},
      {"address kept on Enter", {"2", "", "0"}, "base_url", "http://127.0.0.1:8420", ""},
      {"address", {"2", "http://127.0.0.1:9000", "0"}, "base_url", "http://127.0.0.1:9000", "[OK] 地址已更新: http://127.0.0.1:9000"},
      {"command", {"4", "fw run", "0"}, "launch_command", "fw run", "[OK] 启动命令已更新: fw run"},
      {"switched on", {"1", "0"}, "enabled", true, "[OK] Feedwright 集成已启用"},
      {"auto launch", {"3", "0"}, "auto_launch", true, "[OK] 自动拉起已开启"},
      {"explore mode", {"7", "0"}, "explore_mode_fallback", false, "[OK] 探索模式: 仅精准模式"},
      {"audit", {"8", "0"}, "audit_enabled", false, "[OK] 效能审计已关闭（每小时输出FW推荐质量报告）"},
      {"comparison", {"9", "0"}, "ab_test_enabled", false, "[OK] AB对比测试已关闭（对比FW vs 原生B站推荐质量）"},
      {"unknown", {"B", "0"}, "enabled", false, "[ERROR] 无效选项"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row needs the starting settings again. The switch rows expect the opposite of the
    // default, so a value left flipped by the row before would turn the result round.
    SetUp();
    ScriptedConsole console(row.script);
    cli::configure_fw_settings();
    EXPECT_EQ(stored()["fw"][row.key], row.value);
    if (row.line.empty()) {
      EXPECT_FALSE(any_line_starts(console, "[OK]"));
    } else {
      EXPECT_TRUE(has_line(console, row.line)) << console.output();
    }
  }
}

TEST_F(FeedwrightLink, AMissingSectionIsWrittenWholeWithTheFirstChange) {
  cli::config().erase("fw");
  ScriptedConsole console({"1", "0"});
  cli::configure_fw_settings();
  // Both labels appear in one run, since the menu is drawn again after the change and row 1 then
  // offers the opposite action.
  EXPECT_TRUE(has_line(console, "  1. 🔁 开启集成"));
  EXPECT_TRUE(has_line(console, "  1. 🔁 关闭集成"));
  EXPECT_TRUE(has_line(console, "  • FW项目目录: (默认)"));
  const Json raw = Json::parse(read_file(core::CONFIG_FILE()));
  // The expectation is built from the defaults with one member changed, so a section written with
  // only the "enabled" member would fail the comparison.
  Json expected = core::DEFAULT_CONFIG()["fw"];
  expected["enabled"] = true;
  expected.erase("explore_pools");  // not this menu's key
  EXPECT_EQ(raw["fw"], expected);
}

// A save that fails never reads as saved.
TEST(AiMenusWithoutWritableData, NoRowPrintsASuccessLine) {
  // This test stands outside the fixture, so it has to remove the environment's key itself.
  ScopedEnv key("BILI_AI_API_KEY", std::nullopt);
  struct Row {
    const char* name;
    void (*screen)();
    std::vector<std::string> script;
  };
  const std::vector<Row> rows = {
      {"key", cli::show_config_menu, {"1", "sk-0000000000001", "0"}},
      {"url", cli::show_config_menu, {"2", "http://127.0.0.1:9/v1", "0"}},
      {"brain", cli::show_config_menu, {"3", "m", "0"}},
      {"vision", cli::show_config_menu, {"4", "m", "0"}},
      {"html", cli::show_config_menu, {"E", "", "0"}},
      {"vision key", cli::show_config_menu, {"A", "k", "0"}},
      {"vision url", cli::show_config_menu, {"B", "u", "0"}},
      {"save", cli::show_config_menu, {"7", "0"}},
      {"preset", cli::configure_provider_preset, {"1"}},
      {"fallback", cli::configure_fallback_provider, {"1", "2", "k", "6", "n", "0"}},
      {"link", cli::configure_fw_settings, {"1", "6", "9", "5", "", "0"}},
  };
  // With the file gone, the reload starts every screen from the defaults and not from what an
  // earlier test saved. This must come before the data is made unwritable.
  std::filesystem::remove(core::CONFIG_FILE());
  cli::reload_config();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UnwritableData blocked;
    // In terminal mode the tags come with colour codes, 32 for green and 31 for red. The two
    // searches below include the code, so they match the printed success and error tags.
    ScriptedConsole console(row.script, /*terminal=*/true);
    row.screen();
    EXPECT_EQ(console.output().find("\033[32m[OK]"), std::string::npos) << console.output();
    EXPECT_NE(console.output().find("\033[31m[ERROR]"), std::string::npos) << console.output();
  }
}

}  // namespace
}  // namespace mirawen::test
