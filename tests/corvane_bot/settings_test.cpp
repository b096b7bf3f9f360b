/*
 * Checks how a JSON configuration document becomes a BotSettings value, and how the stored
 * config.json is read, merged and written. The settings cases edit a document, convert it and
 * compare single fields or the model list of a role. Environment variables override stored values,
 * so the fixture unsets them and a case sets its own inside a block. The last two cases touch
 * state shared by the process, the in-memory configuration and the file on disk, and restore or
 * remove it when done.
 */
#include "corvane_bot/settings.hpp"

#include "core/config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace mirawen::corvane_bot {
namespace {

using Models = std::vector<std::string>;

// Model variables cleared so the machine's environment cannot leak into the cases.
class SettingsTest : public ::testing::Test {
 protected:
  test::ScopedEnv key{"BILI_AI_API_KEY", std::nullopt}, base{"BILI_AI_BASE_URL", std::nullopt},
      brain{"BILI_AI_MODEL_BRAIN", std::nullopt}, vision{"BILI_AI_MODEL_VISION", std::nullopt},
      chat{"BILI_AI_MODEL_CHAT", std::nullopt}, chat_fb{"BILI_AI_MODEL_CHAT_FALLBACK", std::nullopt},
      marker{"BILI_AI_MARKER", std::nullopt};
  Json doc = core::DEFAULT_CONFIG();
};

TEST_F(SettingsTest, DefaultDocumentLeavesChatVisionAndFastWithoutFallback) {
  BotSettings s = settings_from(doc);
  EXPECT_FALSE(s.configured());  // no key
  EXPECT_EQ(s.base_url, DEFAULT_BASE_URL);
  EXPECT_EQ(s.models_for("chat"), Models{"gpt-4.1-mini"});
  EXPECT_EQ(s.models_for("fast"), Models{"gpt-4.1-nano"});
  EXPECT_EQ(s.models_for("image"), Models{"gpt-image-1"});
  EXPECT_EQ(s.models_for("summary"), Models{"gpt-4.1-mini"});  // unknown roles use chat

  // Only the chat entry is set here, yet vision is expected to list backup-chat as well, while
  // embedding keeps its single model.
  doc["fallback_models"]["chat"] = "backup-chat";
  s = settings_from(doc);
  EXPECT_EQ(s.models_for("chat"), (Models{"gpt-4.1-mini", "backup-chat"}));
  EXPECT_EQ(s.models_for("vision"), (Models{"gpt-4.1-mini", "backup-chat"}));
  EXPECT_EQ(s.models_for("embedding"), Models{"text-embedding-3-small"});

  // Without a fallback map, the brain model fills both tables: the fallback equals the primary.
  doc.erase("fallback_models");
  doc["api"]["model_brain"] = "brain-1";
  s = settings_from(doc);
  // The fallback would be brain-1 again, and the list names a model once, so one entry is left
  // instead of two.
  EXPECT_EQ(s.models_for("chat"), Models{"brain-1"});
  EXPECT_EQ(s.models_for("fast"), Models{"brain-1"});

  // A `models` map overrides entry by entry, an empty value empties that role.
  doc["models"] = {{"vision", "eye-2"}, {"fast", ""}};
  s = settings_from(doc);
  EXPECT_EQ(s.models.get("vision"), "eye-2");
  EXPECT_EQ(s.models_for("fast"), Models{"brain-1"});  // empty entry: chat stands in
}

TEST_F(SettingsTest, EnvironmentWinsForKeyAddressAndRoleModels) {
  doc["api"]["unified_api_key"] = "stored-key";
  doc["api"]["unified_base_url"] = "http://stored/v1";
  doc["api"]["model_brain"] = "stored-brain";
  {
    // These override the fixture's cleared variables until the block ends; the checks after it
    // rely on the key, address and marker being unset again.
    test::ScopedEnv k("BILI_AI_API_KEY", "env-key"), b("BILI_AI_BASE_URL", "http://env/v1"),
        c("BILI_AI_MODEL_CHAT", "env-chat"), cf("BILI_AI_MODEL_CHAT_FALLBACK", "env-chat-fb"),
        br("BILI_AI_MODEL_BRAIN", "env-brain"), mk("BILI_AI_MARKER", "[AI]");
    BotSettings s = settings_from(doc);
    EXPECT_EQ(s.api_key, "env-key");
    EXPECT_EQ(s.base_url, "http://env/v1");
    EXPECT_EQ(s.models_for("chat"), (Models{"env-chat", "env-chat-fb"}));
    EXPECT_EQ(s.models.get("fast"), "stored-brain");  // the brain variable only fills an empty store
    EXPECT_EQ(s.ai_marker, "[AI]");
  }
  // With the stored brain model emptied, the same variable that lost to stored-brain above now
  // supplies the chat model.
  doc["api"]["model_brain"] = "";
  {
    test::ScopedEnv br("BILI_AI_MODEL_BRAIN", "env-brain");
    EXPECT_EQ(settings_from(doc).models.get("chat"), "env-brain");
  }
  // The placeholder for a hidden key must not be taken for a real one: it reads as an empty key,
  // which leaves the bot unconfigured.
  doc["api"]["unified_api_key"] = "[已隐藏]";
  doc["api"]["unified_base_url"] = "";
  BotSettings s = settings_from(doc);
  EXPECT_EQ(s.api_key, "");
  EXPECT_EQ(s.base_url, DEFAULT_BASE_URL);
  EXPECT_FALSE(s.configured());
  EXPECT_EQ(s.ai_marker, "（内容由AI生成并由AI回复）");
}

TEST_F(SettingsTest, ConversionsAndBounds) {
  struct Row {
    const char* name;
    const char* section;
    const char* key;
    Json value;
    std::function<Json(const BotSettings&)> field;
    Json expected;
  };
  auto frames = [](const BotSettings& s) { return Json(s.video_frame_count); };
  auto quality = [](const BotSettings& s) { return Json(s.video_quality); };
  auto dry = [](const BotSettings& s) { return Json(s.dry_run); };
  auto like = [](const BotSettings& s) { return Json(s.allow_like); };
  auto threshold = [](const BotSettings& s) { return Json(s.video_download_interest_threshold); };
  // Frame counts are held to 1 to 60: 0 becomes 1 and 75 becomes 60. A real number is cut (7.9
  // gives 7), but the text "7.5" is no whole number and falls back to the default 12, as "abc"
  // does. A flag text that is not recognised gives false, whereas an absent flag keeps its
  // default, which is true for dry_run.
  const Row rows[] = {
      {"quality upper case", "video", "quality", "1080P", quality, "1080p"},
      {"quality outside the list", "video", "quality", "4k", quality, "best"},
      {"mode with blanks", "video", "mode", " Hybrid ", [](const BotSettings& s) { return Json(s.video_mode); }, "hybrid"},
      {"frame count 0 raised", "video", "frame_count", 0, frames, 1},
      {"frame count text", "video", "frame_count", "abc", frames, 12},
      {"frame count 75 lowered", "video", "frame_count", 75, frames, 60},
      {"frame count fraction text", "video", "frame_count", "7.5", frames, 12},
      {"frame count real cut", "video", "frame_count", 7.9, frames, 7},
      {"frame count numeric text", "video", "frame_count", " 9 ", frames, 9},
      {"threshold text real", "video", "download_interest_threshold", "7.5", threshold, 7.5},
      {"threshold above bound", "video", "download_interest_threshold", 12, threshold, 10.0},
      {"bool text yes", "automation", "allow_like", "yes", like, true},
      {"bool text chinese", "automation", "allow_like", "开", like, true},
      {"bool text false", "automation", "dry_run", "false", dry, false},
      {"bool text other", "automation", "dry_run", "maybe", dry, false},
      {"bool number", "automation", "allow_like", 2, like, true},
      {"bool absent keeps default", "automation", "unrelated", true, dry, true},
      {"owner mid number", "bilibili", "owner_mid", 12345,
       [](const BotSettings& s) { return Json(s.owner_mid); }, "12345"},
      {"prompt absent", "video", "custom_video_prompt", nullptr,
       [](const BotSettings& s) { return Json(s.custom_video_prompt); }, ""},
  };
  for (const auto& row : rows) {
    Json d = doc;
    // Indexing a number or a text by key throws in nlohmann json, so a section that is no object
    // is replaced by an empty one first.
    if (!d.contains(row.section) || !d[row.section].is_object()) d[row.section] = Json::object();
    if (row.value.is_null()) {
      // A null in the table means the key is absent from the document, not that it holds null.
      d[row.section].erase(row.key);
    } else {
      d[row.section][row.key] = row.value;
    }
    EXPECT_EQ(row.field(settings_from(d)), row.expected) << row.name;
  }
}

TEST_F(SettingsTest, PublicConfigHidesSecrets) {
  doc["api"]["unified_api_key"] = "sk-secret-key";
  doc["web"] = {{"password", "hunter2"}};
  Json pub = public_config(settings_from(doc));
  // The whole dump is searched, so a secret copied under any key or nesting level fails the test.
  std::string text = pub.dump();
  EXPECT_EQ(text.find("sk-secret-key"), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(pub["configured"], true);
  EXPECT_EQ(pub["auth_required"], true);
  EXPECT_EQ(pub["models"]["chat"], "gpt-4.1-mini");
  EXPECT_EQ(pub["permissions"].size(), 5u);
  EXPECT_EQ(pub["video"]["frame_count"], 12);
  EXPECT_EQ(pub["features"]["comment_poll_interval"], 300);
  EXPECT_EQ(pub["proactive"]["sleep_start"], "02:00");
}

TEST_F(SettingsTest, LoadSettingsReadsTheInMemoryDocument) {
  Json& cfg = core::config();
  const Json saved = cfg;  // later cases of the same process see the document unchanged
  cfg["api"]["unified_api_key"] = "mem-key";
  cfg["api"]["unified_base_url"] = "http://mem/v1";
  BotSettings s = load_settings();
  // Put back before the checks; the settings must hold their own copies for the expectations below
  // to pass.
  cfg = saved;
  EXPECT_EQ(s.api_key, "mem-key");
  EXPECT_TRUE(s.configured());
  EXPECT_TRUE(std::filesystem::is_directory(core::DATA_DIR()));
}

TEST(RuntimeConfig, ReadsMergesAndWritesTheStoredFile) {
  // Earlier cases of the same process may have written config.json through the configuration.
  std::filesystem::remove(core::CONFIG_FILE());
  EXPECT_EQ(read_runtime_config(), Json::object());  // missing
  update_runtime_config({{"api", {{"a", 0}}}});
  EXPECT_EQ(std::filesystem::status(core::CONFIG_FILE()).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);  // it holds secrets
  test::write_file(core::CONFIG_FILE(), "\xEF\xBB\xBF{\"api\": {\"a\": 1, \"b\": {\"c\": 2}}, \"x\": [1]}");
  // Objects are merged key by key at each depth, so a and c survive while d joins c; a value that
  // is no object, like the list under x, is replaced whole. The leading byte order mark must not
  // stop the read.
  Json merged = update_runtime_config({{"api", {{"b", {{"d", 3}}}}}, {"x", "y"}});
  EXPECT_EQ(merged, (Json{{"api", {{"a", 1}, {"b", {{"c", 2}, {"d", 3}}}}}, {"x", "y"}}));
  EXPECT_EQ(read_runtime_config(), merged);
  std::string text = test::read_file(core::CONFIG_FILE());
  // The file is indented by two spaces and api is its first key, which makes these six characters.
  EXPECT_EQ(text.substr(0, 6), "{\n  \"a");
  EXPECT_EQ(text.back(), '\n');
  test::write_file(core::CONFIG_FILE(), "not json");
  EXPECT_EQ(read_runtime_config(), Json::object());
  std::filesystem::remove(core::CONFIG_FILE());
}

}  // namespace
}  // namespace mirawen::corvane_bot
