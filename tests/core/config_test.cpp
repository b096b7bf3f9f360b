/*
 * Checks how the settings document is loaded, merged with its defaults, normalised, saved and
 * protected from loss, together with the provider presets and the plain log line. The cases built
 * on ConfigTest share one settings file and one key file on disk. Its SetUp deletes both before a
 * case writes its own text and calls the real load and save functions. Results are read back twice
 * where it matters: through load_config(), which merges and deciphers, and as raw JSON, which
 * shows what was stored. The concurrency cases use hooks inside the read and the lock wait to
 * force one exact interleaving of two threads. Process state such as the in-memory document and
 * environment variables also takes part, so cases set or clear the variables they depend on.
 */
#include "core/config.hpp"

#include "core/globals.hpp"
#include "core/file_mode.hpp"
#include "core/test_seams.hpp"
#include "support/syscall_log.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_stdout.hpp"
#include "utils/random.hpp"
#include "utils/regex.hpp"
#include "utils/set_aside_record.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace mirawen::core {
namespace {

namespace fs = std::filesystem;
using testing_support::mode_of;
using test::read_file;
using test::ScopedEnv;
using test::write_file;

// Returns the names in the order the document yields them. The order checks rely on Json keeping
// insertion order, so a type that sorts its keys would break them.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  return keys;
}

// Gathers the paths first and returns them, so SetUp deletes files after the iteration has ended,
// not during it. The iterator throws when DATA_DIR() does not exist, and its order is unspecified,
// which is why cases assert a size of 1 before they use the first element.
std::vector<fs::path> quarantined_configs() {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(DATA_DIR())) {
    if (e.path().filename().string().starts_with("config.json.corrupt-")) found.push_back(e.path());
  }
  return found;
}

// Each case starts without a stored document or key file.
class ConfigTest : public ::testing::Test {
 protected:
  // Some cases call this again for each table row, so it must work in the middle of a case as well
  // as at its start. It does not call refresh_config(), so changes made to the document behind
  // config() can outlast a case.
  void SetUp() override {
    ensure_user_data_dir();
    fs::remove(CONFIG_FILE());
    fs::remove(CIPHER_KEY_FILE());
    for (const auto& p : quarantined_configs()) fs::remove(p);
  }
  // Writes the text byte for byte, bypassing save_config(), so a case can load documents that a
  // save would normalise or refuse.
  static Json load_stored(const std::string& text) {
    write_file(CONFIG_FILE(), text);
    return load_config();
  }
  // Parses the file directly, with no merge, no deciphering and no normalisation. Json::parse
  // throws if the file is missing its JSON, so a broken write fails the case.
  static Json stored_on_disk() { return Json::parse(read_file(CONFIG_FILE())); }
};

// Pins the order as well as the names: a section added, dropped or moved in the defaults has to be
// mirrored in this list and in the sizes of 50 and 51 checked by other cases.
TEST_F(ConfigTest, DefaultDocumentHasItsFiftyMembersInOrder) {
  const Json& d = DEFAULT_CONFIG();
  std::vector<std::string> expected = {
      "api", "model_presets", "active_preset", "project_info", "interaction", "energy", "persona", "mood", "video",
      "vision", "asr", "private_message", "per_video_check", "approval_review", "up_learning", "reply_safety",
      "prompt_injection", "diary", "self_evolution", "agent", "learning_workflow", "engagement", "behavior", "session",
      "revisit", "active_chat", "owner_share", "local_favorites", "up_follow", "danmaku", "fallback_provider",
      "fallback_models", "knowledge", "knowledge_verify", "curiosity_search", "dry_goods", "chapter_lock", "mindmap",
      "document_export", "export", "note_style", "rag_qa", "version_history", "platform_adapter", "network",
      "browser_extension", "ai_subtitle_verify", "cooldown", "psycho_engine", "fw"};
  EXPECT_EQ(keys_of(d), expected);
  EXPECT_EQ(POLITICAL_SAFETY_DEFAULT_KEYWORDS().size(), 83u);
  std::set<std::string> unique;
  for (const auto& k : POLITICAL_SAFETY_DEFAULT_KEYWORDS()) {
    // Length is counted in code points, not bytes: a word of four Chinese characters takes 12
    // bytes in UTF-8 but counts as 4, inside the range of 2 to 6.
    auto n = utils::cp_len(k.get<std::string>());
    EXPECT_TRUE(n >= 2 && n <= 6) << k;
    unique.insert(k.get<std::string>());
  }
  // The set drops duplicates, so 83 here together with 83 above proves that no keyword is listed
  // twice.
  EXPECT_EQ(unique.size(), 83u);
  EXPECT_EQ(PROMPT_INJECTION_DEFAULT_TERMS().size(), 15u);
  EXPECT_EQ(PROMPT_INJECTION_DEFAULT_TERMS().front(), "system");
  // The JSON type matters, not just the value: an integer literal in the defaults would compare
  // equal as a number but fail this check.
  EXPECT_TRUE(d["interaction"]["coin_threshold"].is_number_float());
  EXPECT_EQ(d["fw"]["base_url"], "http://127.0.0.1:8420");
  EXPECT_EQ(keys_of(d["note_style"]["styles"]),
            (std::vector<std::string>{"academic", "conversational", "key_points", "balanced"}));
}

TEST_F(ConfigTest, FirstLoadWritesDefaultsWithEncipheredKeywords) {
  Json loaded = load_config();
  // The caller gets plain keywords although the file written by the same call holds enciphered
  // ones; the save must not leave its stored form in the returned document.
  EXPECT_EQ(loaded["reply_safety"]["blocked_keywords"], POLITICAL_SAFETY_DEFAULT_KEYWORDS());
  EXPECT_EQ(keys_of(loaded), keys_of(DEFAULT_CONFIG()));

  std::string text = read_file(CONFIG_FILE());
  EXPECT_NE(text.find("\n    \"api\": {"), std::string::npos) << "indent 4";
  EXPECT_NE(text.find("平静"), std::string::npos) << "non-ASCII kept";
  Json disk = Json::parse(text);
  EXPECT_EQ(disk.size(), 50u);
  const Json& stored = disk["reply_safety"]["blocked_keywords"];
  ASSERT_EQ(stored.size(), 83u);
  // The pattern admits only the Base64 alphabet with at most two padding signs, so an entry left
  // in Chinese script cannot match it.
  utils::Regex base64(R"([A-Za-z0-9+/]+={0,2})");
  for (const auto& e : stored) EXPECT_TRUE(base64.full_match(e.get<std::string>())) << e;
  EXPECT_EQ(mode_of(CONFIG_FILE()), 0600u);

  std::string key = read_file(CIPHER_KEY_FILE());
  // A full match also rules out a trailing line break: exactly 64 lowercase hex digits and nothing
  // else. The key file is readable and writable by its owner alone, like the document.
  EXPECT_TRUE(utils::Regex("[0-9a-f]{64}").full_match(key)) << key;
  EXPECT_EQ(mode_of(CIPHER_KEY_FILE()), 0600u);

  // A second load reads the stored document back to the same content.
  EXPECT_EQ(load_config(), loaded);
}

TEST_F(ConfigTest, StoredOrderIsKeptAndMissingDefaultsAreAppended) {
  Json loaded = load_stored(R"({"video": {"quality": "720p", "mode": "fast"}, "custom": {"x": 1},
                               "api": {"api_key": "sk-legacy"}})");
  auto keys = keys_of(loaded);
  // Guards the iterator arithmetic below, since begin() + 7 on a shorter vector is undefined
  // behaviour.
  ASSERT_GE(keys.size(), 7u);
  // Normalisation and the placeholder step create their sections before the merge appends the rest.
  EXPECT_EQ((std::vector<std::string>(keys.begin(), keys.begin() + 7)),
            (std::vector<std::string>{"video", "custom", "api", "diary", "self_evolution", "fallback_provider",
                                      "model_presets"}));
  // The 50 default sections plus "custom" give 51; "video" and "api" are stored but are defaults
  // too, so they are not counted twice. An unknown section is kept, not dropped.
  EXPECT_EQ(keys.size(), 51u);
  EXPECT_EQ(keys.back(), "fw");

  auto video = keys_of(loaded["video"]);
  EXPECT_EQ(video[0], "quality");
  EXPECT_EQ(video[1], "mode");
  EXPECT_EQ(video[2], "browse_mode") << "missing members follow in the defaults' order";
  EXPECT_EQ(loaded["video"]["quality"], "720p");
  EXPECT_EQ(loaded["video"]["max_duration_seconds"], 900);

  // The old api_key is copied to unified_api_key because the stored document has none. This has to
  // happen before the merge, which would otherwise supply the default member first.
  EXPECT_EQ(loaded["api"]["unified_api_key"], "sk-legacy");
  EXPECT_EQ(loaded["api"]["api_key"], "sk-legacy") << "legacy keys stay";
  EXPECT_EQ(loaded["diary"]["enabled"], false);
  EXPECT_EQ(loaded["diary"]["auto_interval_minutes"], 60);
  EXPECT_EQ(stored_on_disk().size(), 3u) << "a load does not write the document back";
}

TEST_F(ConfigTest, ThirdLevelIsNotMergedAndNonObjectSectionsAreKept) {
  Json loaded = load_stored(R"({"private_message": {"agent": {"enabled": false}}, "behavior": [1, 2],
                               "api": "not an object"})");
  // The merge descends two levels: check_interval is filled in beside "agent", but the stored
  // "agent" object is taken whole, so it keeps its single member and gets no defaults of its own.
  EXPECT_EQ(loaded["private_message"]["agent"], Json::parse(R"({"enabled": false})"));
  EXPECT_EQ(loaded["private_message"]["check_interval"], 120);
  EXPECT_EQ(loaded["behavior"], Json::parse("[1, 2]"));
  // A section of the wrong type is left as stored rather than replaced, so code that reads
  // sections after a load cannot assume that they are objects.
  EXPECT_EQ(loaded["api"], "not an object");
  EXPECT_EQ(loaded["fallback_provider"]["name"], "备用API");
}

// Each row parses a document, normalises it without the merge, and looks at one place by JSON
// pointer. Without the merge, anything found there was either stored or put there by
// normalize_config().
TEST_F(ConfigTest, NormalisationRules) {
  struct Row {
    const char* name;
    const char* in;
    const char* json_pointer;
    // A null here means that the place must be absent, not that it holds null. The row with
    // "model": 0 uses this: zero counts as falsy, so model_brain is not created.
    Json expected;
  };
  const Row rows[] = {
      {"api_key fills an empty key", R"({"api": {"api_key": "k", "unified_api_key": ""}})", "/api/unified_api_key",
       "k"},
      {"a set key is kept", R"({"api": {"api_key": "k", "unified_api_key": "mine"}})", "/api/unified_api_key", "mine"},
      {"base_url fills", R"({"api": {"base_url": "http://b"}})", "/api/unified_base_url", "http://b"},
      {"api_base fills when base_url is empty", R"({"api": {"base_url": "", "api_base": "http://a"}})",
       "/api/unified_base_url", "http://a"},
      {"base_url goes first", R"({"api": {"base_url": "http://b", "api_base": "http://a"}})", "/api/unified_base_url",
       "http://b"},
      {"model fills model_brain", R"({"api": {"model": "m", "model_brain": null}})", "/api/model_brain", "m"},
      {"a falsy legacy value is not copied", R"({"api": {"model": 0}})", "/api/model_brain", nullptr},
      {"diary switched off", R"({"diary": {"enabled": true, "auto_enabled": true}})", "/diary/auto_enabled", false},
      {"evolution switches off", R"({"self_evolution": {"auto_apply": true}})", "/self_evolution/auto_apply", false},
      {"missing sections created", R"({})", "/self_evolution/enabled", false},
      {"non-object section kept", R"({"diary": "x"})", "/diary", "x"},
      {"non-object document becomes an object", R"([1])", "/api", Json::object()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Json doc = Json::parse(row.in);
    Json& out = normalize_config(doc);
    // The function works in place and returns its own argument. Comparing addresses shows that no
    // copy is handed back.
    EXPECT_EQ(&out, &doc);
    Json::json_pointer ptr(row.json_pointer);
    if (row.expected.is_null()) {
      EXPECT_FALSE(doc.contains(ptr));
    } else {
      // The empty Json is the fallback for a place that does not exist, so a missing value fails
      // the comparison with the expected one instead of throwing.
      EXPECT_EQ(doc.value(ptr, Json()), row.expected);
    }
  }
}

TEST_F(ConfigTest, SavedSwitchesAreForcedOffAndPlaceholdersBlankedOnLoad) {
  Json doc = load_config();
  doc["diary"]["enabled"] = true;
  doc["self_evolution"]["auto_apply"] = true;
  ASSERT_TRUE(save_config(doc));
  // The caller's document is changed too: save_config() normalises the object it is given, so
  // memory and file agree that the switch is off.
  EXPECT_EQ(doc["diary"]["enabled"], false);
  EXPECT_EQ(stored_on_disk()["self_evolution"]["auto_apply"], false);

  // The placeholder stands where a key was hidden for display. Loading turns it into an empty
  // string so that it is never used as a key, while other members of the same section, such as
  // "name", stay.
  Json loaded = load_stored(R"({"api": {"unified_api_key": "[已隐藏]", "vision_api_key": "[已隐藏]"},
                               "fallback_provider": {"api_key": "[已隐藏]", "name": "mine"}})");
  EXPECT_EQ(loaded["api"]["unified_api_key"], "");
  EXPECT_EQ(loaded["api"]["vision_api_key"], "");
  EXPECT_EQ(loaded["fallback_provider"]["api_key"], "");
  EXPECT_EQ(loaded["fallback_provider"]["name"], "mine");
}

TEST_F(ConfigTest, CorruptFileIsQuarantinedBeforeDefaultsAreWritten) {
  // The text stops in the middle of the object, like a file cut off while being written, and holds
  // a key the user could still recover from the copy.
  const std::string bad = R"({"api": {"unified_api_key": "sk-precious",)";
  write_file(CONFIG_FILE(), bad);
  testing::internal::CaptureStdout();
  Json loaded = load_config();
  std::string out = testing::internal::GetCapturedStdout();

  auto moved = quarantined_configs();
  ASSERT_EQ(moved.size(), 1u);
  // The copy must match the damaged text byte for byte, and the printed message must name it,
  // because the defaults now occupy the original path.
  EXPECT_EQ(read_file(moved[0]), bad);
  EXPECT_NE(out.find(moved[0].filename().string()), std::string::npos) << out;
  EXPECT_EQ(loaded["api"]["unified_api_key"], "");
  EXPECT_EQ(stored_on_disk().size(), 50u);
}

TEST_F(ConfigTest, InvalidUtf8IsQuarantinedToo) {
  // The JSON structure is well formed here; only the bytes 0xff and 0xfe, which never occur in
  // UTF-8, make the file unusable.
  write_file(CONFIG_FILE(), "{\"persona\": {\"prompt_name\": \"\xff\xfe\"}}");
  load_config();
  EXPECT_EQ(quarantined_configs().size(), 1u);
}

// Every damaged form is set aside, not only text that does not parse: valid JSON that holds no
// object would otherwise run as the defaults and be overwritten by the first save.
TEST_F(ConfigTest, DamagedFilesAreSetAsideAndStayPendingWhileTheDefaultsStandInTheirPlace) {
  struct Row {
    const char* name;
    std::string text;
    const char* reason;
  };
  // The position in the reason is where parsing fails. In the second row the third line starts
  // with two spaces, so the first wrong character is at column 3. The last three rows parse as
  // JSON, and their reason names the type found instead of an object.
  const Row rows[] = {
      {"cut off", R"({"api": {"unified_api_key": "sk-precious",)", "JSON 格式错误（第 1 行第 "},
      {"error on line 3", "{\n  \"a\": 1,\n  sk-precious\n}", "JSON 格式错误（第 3 行第 3 列附近）"},
      {"empty", "", "文件为空"},
      {"number beyond a double", R"({"a": 1e400})", "JSON 格式错误"},
      {"array", "[1, 2, 3]", "内容不是 JSON 对象（而是数组）"},
      {"text", "\"sk-precious\"", "内容不是 JSON 对象（而是文本）"},
      {"null", "null", "内容不是 JSON 对象（而是null）"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the file and the copies of the previous row; otherwise the count of one copy below
    // would fail from the second row on.
    SetUp();
    write_file(CONFIG_FILE(), row.text);
    // This reader returns nothing and moves nothing, so it has to run before load_config(), which
    // moves the file and leaves readable defaults in its place.
    EXPECT_FALSE(load_config_if_readable()) << "a reader that guards an action keeps its stricter value";
    EXPECT_EQ(read_file(CONFIG_FILE()), row.text);

    EXPECT_EQ(load_config().size(), 50u);
    const auto moved = quarantined_configs();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(read_file(moved[0]), row.text);
    EXPECT_EQ(stored_on_disk().size(), 50u);
    std::optional<ConfigSetAside> pending = pending_config_set_aside(CONFIG_FILE());
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->copy, moved[0]);
    EXPECT_NE(pending->reason.find(row.reason), std::string::npos) << pending->reason;
    // The reason can be shown to the user, so it may give a position or a type but must not quote
    // the file, which can contain keys.
    EXPECT_EQ(pending->reason.find("sk-precious"), std::string::npos) << "the file's text stays out of it";
    EXPECT_FALSE(pending->set_aside_at.empty());

    // The next start reads the defaults that stand in its place: still no save of the user's.
    load_config();
    EXPECT_TRUE(pending_config_set_aside(CONFIG_FILE())) << "after the next load";
    EXPECT_EQ(quarantined_configs().size(), 1u);
  }
}

// What ends the pending state is the user's own content at the settings path, or an explicit
// dismissal. Defaults written by a load do not end it, and neither does deleting them.
TEST_F(ConfigTest, ASetAsideCopyStaysPendingUntilRestoredReplacedByASaveOrDismissed) {
  const std::string mended = R"({"web": {"username": "alice", "password": "pass1234"}})";
  struct Row {
    const char* name;
    // Must return void because gtest's ASSERT macros return from the enclosing function. A failed
    // ASSERT inside an action leaves only that action, and the check after it still runs.
    std::function<void(const fs::path& copy)> act;
    bool pending;
  };
  const Row rows[] = {
      {"nothing done", [](const fs::path&) {}, true},
      {"the file gone again", [](const fs::path&) { fs::remove(CONFIG_FILE()); }, true},
      {"mended and renamed back",
       [&](const fs::path& copy) {
         // The copy is mended first and then renamed over the defaults, so the path holds the
         // user's text and no copy is left.
         write_file(copy, mended);
         fs::rename(copy, CONFIG_FILE());
       },
       false},
      {"a copy kept, the mended text written over the defaults", [&](const fs::path&) { write_file(CONFIG_FILE(), mended); },
       false},
      {"a save",
       [](const fs::path&) {
         Json doc = load_config();
         doc["persona"]["prompt_name"] = "小蓝";
         ASSERT_TRUE(save_config(doc));
       },
       false},
      {"a fresh start", [](const fs::path&) { ASSERT_TRUE(dismiss_config_set_aside(CONFIG_FILE())); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    // An empty array is valid JSON but not an object, which is enough to have the file set aside.
    write_file(CONFIG_FILE(), "[]");
    load_config();
    std::optional<ConfigSetAside> pending = pending_config_set_aside(CONFIG_FILE());
    ASSERT_TRUE(pending);
    row.act(pending->copy);
    EXPECT_EQ(pending_config_set_aside(CONFIG_FILE()).has_value(), row.pending);
  }
}

// The panel reads the file at every request: a file damaged while it runs is set aside the same
// way, and nothing is written in its place until a process loads it.
TEST_F(ConfigTest, TheFrontEndsReaderSetsADamagedFileAsideWithoutWritingDefaults) {
  write_file(CONFIG_FILE(), R"({"web": {"username": "alice"}})");
  EXPECT_EQ(read_config_file(CONFIG_FILE()), Json::parse(R"({"web": {"username": "alice"}})"));
  EXPECT_FALSE(pending_config_set_aside(CONFIG_FILE()));

  write_file(CONFIG_FILE(), R"([{"web": {"username": "alice"}}])");
  // The caller gets an empty object, not the defaults, and the path stays empty. That differs from
  // load_config(), which writes the defaults after moving the file.
  EXPECT_EQ(read_config_file(CONFIG_FILE()), Json::object());
  EXPECT_FALSE(fs::exists(CONFIG_FILE()));
  ASSERT_EQ(quarantined_configs().size(), 1u);
  EXPECT_TRUE(pending_config_set_aside(CONFIG_FILE()));
  load_config();
  EXPECT_TRUE(pending_config_set_aside(CONFIG_FILE())) << "the defaults written in its place are no save";
}

// The settings file set aside has its notice of its own: whichever reader meets the damage, it is
// not noted in the record from which the panel names the other stores, so it is not named twice.
TEST_F(ConfigTest, ADamagedSettingsFileIsNotNotedWithTheOtherStoresSetAside) {
  const std::pair<const char*, std::function<void()>> readers[] = {
      {"a load", [] { load_config(); }},
      {"the front ends' reader", [] { (void)read_config_file(CONFIG_FILE()); }},
  };
  for (const auto& [name, read] : readers) {
    SCOPED_TRACE(name);
    SetUp();
    const fs::path record = DATA_DIR() / std::string(utils::SET_ASIDE_RECORD_NAME);
    // Constructed before the read and alive until the end of the iteration, so the empty list
    // checked below was reached with a recorder in place for this record.
    const utils::SetAsideRecorder recorder(record);
    write_file(CONFIG_FILE(), "{\"api\": ");
    read();
    ASSERT_EQ(quarantined_configs().size(), 1u);
    EXPECT_TRUE(pending_config_set_aside(CONFIG_FILE()));
    EXPECT_EQ(utils::set_aside_notes(record), Json::array());
  }
}

// Both files are created by one load, and an empty string from publish_fault() means that no fault
// was found. Only the document is checked with folder_synced set.
TEST_F(ConfigTest, TheKeyFileAndTheDocumentAreSyncedBeforeTheyAppear) {
  // With a key in the environment no key file is made, so the variable has to be unset for this
  // case to see one published.
  ScopedEnv no_key("BILI_CIPHER_KEY", std::nullopt);
  test::SyscallLog log;
  load_config();
  EXPECT_EQ(log.publish_fault(CIPHER_KEY_FILE(), /*folder_synced=*/false), "");
  EXPECT_EQ(log.publish_fault(CONFIG_FILE(), /*folder_synced=*/true), "");
}

// Without a key the stored keywords cannot be handled, so the load falls back to the defaults in
// memory. The attempt to store those defaults fails as well, and that failure must leave the
// user's file untouched.
TEST_F(ConfigTest, UnreadableKeyFileKeepsTheStoredDocument) {
  Json doc = load_config();
  doc["persona"]["prompt_name"] = "小蓝";
  ASSERT_TRUE(save_config(doc));
  const std::string stored = read_file(CONFIG_FILE());
  fs::remove(CIPHER_KEY_FILE());
  fs::create_directory(CIPHER_KEY_FILE());  // a key file that cannot be read

  testing::internal::CaptureStdout();
  Json loaded = load_config();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(loaded["persona"]["prompt_name"], "AI小助手") << "runs on the defaults";
  EXPECT_EQ(read_file(CONFIG_FILE()), stored);
  EXPECT_NE(out.find("[ERROR] 保存配置文件失败: "), std::string::npos) << out;
  // fs::remove() deletes an empty directory as well as a file, so the path is free again for a
  // real key file.
  fs::remove(CIPHER_KEY_FILE());
}

// The list contains the number 42, which cannot be enciphered as text. The failure comes after a
// valid entry, so the case also shows that neither the file nor the caller's list is left half
// converted.
TEST_F(ConfigTest, SaveFailureReportsAndLeavesFileAndListAlone) {
  Json doc = load_config();
  ASSERT_TRUE(save_config(doc));
  const std::string stored = read_file(CONFIG_FILE());
  doc["reply_safety"]["blocked_keywords"] = Json::parse(R"(["有效词条", 42])");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(save_config(doc));
  std::string out = testing::internal::GetCapturedStdout();
  // Searching backwards from position 0 can only match at position 0, so this tests that the
  // output starts with the prefix and has no colour code before it.
  EXPECT_EQ(out.rfind("[ERROR] 保存配置文件失败: ", 0), 0u) << out;  // plain: the capture is no terminal
  EXPECT_EQ(read_file(CONFIG_FILE()), stored);
  EXPECT_EQ(doc["reply_safety"]["blocked_keywords"], Json::parse(R"(["有效词条", 42])"));
}

// Follows one list from plain text to the stored form and back, then through a second save, with
// the key taken from the environment instead of a file.
TEST_F(ConfigTest, KeywordListRoundTripWithEnvironmentKey) {
  ScopedEnv key("BILI_CIPHER_KEY", "test-key");
  Json doc = load_config();
  doc["reply_safety"]["blocked_keywords"] = Json::parse(R"(["abc", "中文"])");
  ASSERT_TRUE(save_config(doc));
  EXPECT_EQ(doc["reply_safety"]["blocked_keywords"], Json::parse(R"(["abc", "中文"])"));
  Json stored = stored_on_disk()["reply_safety"]["blocked_keywords"];
  ASSERT_EQ(stored.size(), 2u);
  // XOR keeps the length and Base64 turns every 3 bytes into 4 characters: "abc" is 3 bytes and
  // gives 4, while the two Chinese characters are 6 bytes and give 8.
  EXPECT_EQ(stored[0].get<std::string>().size(), 4u);
  EXPECT_EQ(stored[1], "hhcq4uDI") << "XOR with SHA-256 of the key, then Base64";
  // A key from the environment is not written to disk.
  EXPECT_FALSE(fs::exists(CIPHER_KEY_FILE()));

  Json loaded = load_config();
  EXPECT_EQ(loaded["reply_safety"]["blocked_keywords"], Json::parse(R"(["abc", "中文"])"));
  ASSERT_TRUE(save_config(loaded));
  // The same list under the same key gives identical text, so equality proves that the load
  // deciphered the entries before the save enciphered them again.
  EXPECT_EQ(stored_on_disk()["reply_safety"]["blocked_keywords"], stored) << "no double encipherment";

  // Under another key the entries whose bytes are not UTF-8 stay as stored.
  ScopedEnv other("BILI_CIPHER_KEY", "another key");
  Json foreign = load_config();
  // Only the second entry is checked. Whether the first one stays as stored depends on whether its
  // three bytes happen to form valid UTF-8 under the other key.
  EXPECT_EQ(foreign["reply_safety"]["blocked_keywords"][1], "hhcq4uDI");
}

// The variable is unset so that the key comes from the file: first one written by hand, then one
// generated because the file is gone.
TEST_F(ConfigTest, KeywordListRoundTripWithKeyFile) {
  ScopedEnv no_key("BILI_CIPHER_KEY", std::nullopt);
  write_file(CIPHER_KEY_FILE(), "  test-key\n");
  // Whitespace around the key is trimmed on reading, so a key file edited by hand with a final
  // line break gives the same key.
  EXPECT_EQ(_get_or_create_cipher_key(), "test-key");
  EXPECT_EQ(_cipher_encrypt("hello"), "CsrraBk=");
  EXPECT_EQ(_cipher_decrypt("CsrraBk="), "hello");

  fs::remove(CIPHER_KEY_FILE());
  const std::string made = _get_or_create_cipher_key();
  EXPECT_EQ(made.size(), 64u);
  EXPECT_EQ(read_file(CIPHER_KEY_FILE()), made) << "written without a line break";
  // The second call returns the key already stored. A fresh key on each call would make every
  // stored keyword unreadable.
  EXPECT_EQ(_get_or_create_cipher_key(), made);
  EXPECT_EQ(_cipher_decrypt(_cipher_encrypt("习近平")), "习近平");
}

// Pins when a list is stored as it stands. Lists whose entries are all under 3 characters, or all
// carry a marker, stay plain, while a single unmarked entry of 3 characters is enough for the list
// to be enciphered. Every form has to load back to the same list.
TEST_F(ConfigTest, StoredFormRules) {
  struct Row {
    const char* name;
    const char* list;
    bool enciphered_on_disk;
  };
  const Row rows[] = {
      {"all shorter than 3", R"(["ab", "中文"])", false},
      {"all marked enc:", R"(["enc:xyz1", "enc:abcdef"])", false},
      {"all marked ===", R"(["===x", "===abc"])", false},
      {"one long entry", R"(["ab", "abc"])", true},
  };
  ScopedEnv key("BILI_CIPHER_KEY", "k");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Json doc = load_config();
    doc["reply_safety"]["blocked_keywords"] = Json::parse(row.list);
    ASSERT_TRUE(save_config(doc));
    Json on_disk = stored_on_disk()["reply_safety"]["blocked_keywords"];
    // Comparing with the plain list tells the two forms apart: a difference means the stored text
    // was changed by enciphering.
    EXPECT_EQ(on_disk != Json::parse(row.list), row.enciphered_on_disk);
    EXPECT_EQ(load_config()["reply_safety"]["blocked_keywords"], Json::parse(row.list));
  }
}

// Entries that do not decipher to text come back exactly as given. This lets a list edited by hand
// with plain words load without an error or a lost entry.
TEST_F(ConfigTest, DecipherFailuresReturnTheEntry) {
  for (const char* entry : {"中文字", "abcde", "a=bc", "////"}) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(_cipher_decrypt(entry, "k"), entry);
  }
  // Characters outside the alphabet are skipped.
  EXPECT_EQ(_cipher_decrypt("Csrr aBk=\n", "test-key"), "hello");
}

// A save writes the file but does not touch the document behind config(); only refresh_config()
// brings the new values in. It replaces the content and keeps the object, so references held
// elsewhere stay valid and see the change.
TEST_F(ConfigTest, InMemoryDocumentRefreshesInPlace) {
  Json& doc = config();
  const Json* address = &doc;
  Json copy = load_config();
  copy["persona"]["prompt_name"] = "小蓝";
  ASSERT_TRUE(save_config(copy));
  EXPECT_EQ(get_bot_name(), "AI小助手");
  refresh_config();
  EXPECT_EQ(&config(), address);
  EXPECT_EQ(doc["persona"]["prompt_name"], "小蓝");
  EXPECT_EQ(get_bot_name(), "小蓝");
  // A missing name falls back to the default one instead of throwing or returning an empty text.
  doc["persona"].erase("prompt_name");
  EXPECT_EQ(get_bot_name(), "AI小助手");
}

// The variable is asked first, and being set is what counts, not having content. Only when it is
// unset is the in-memory document read; numbers come back as text, and a missing key or section
// gives an empty string.
TEST_F(ConfigTest, ConfigOrEnvPrefersAnySetVariable) {
  config()["api"]["unified_base_url"] = "http://stored";
  config()["api"]["max_retries"] = 5;
  {
    ScopedEnv env("MW_TEST_URL", "");
    EXPECT_EQ(get_config_or_env("api", "unified_base_url", "MW_TEST_URL"), "") << "set but empty still wins";
  }
  // Declared after the inner block has ended, so the empty value set there is no longer in force
  // and the stored values can show through.
  ScopedEnv unset("MW_TEST_URL", std::nullopt);
  EXPECT_EQ(get_config_or_env("api", "unified_base_url", "MW_TEST_URL"), "http://stored");
  EXPECT_EQ(get_config_or_env("api", "max_retries", "MW_TEST_URL"), "5");
  EXPECT_EQ(get_config_or_env("api", "missing", "MW_TEST_URL"), "");
  EXPECT_EQ(get_config_or_env("no_section", "x", "MW_TEST_URL"), "");
}

TEST_F(ConfigTest, KnowledgeBaseFolderFollowsSaves) {
  // An absolute path is used as it is. The folder does not exist beforehand and has to be there
  // once the setting is saved and the path is asked for.
  const fs::path absolute_kb = USER_DATA_DIR() / "elsewhere" / "kb";
  Json doc = load_config();
  doc["knowledge_base_dir"] = absolute_kb.string();
  ASSERT_TRUE(save_config(doc));
  EXPECT_EQ(KNOWLEDGE_BASE_DIR(), absolute_kb);
  EXPECT_TRUE(fs::is_directory(absolute_kb));

  // Without the member the path returns to the default folder, so the change made by a save is not
  // kept once the setting is gone.
  doc.erase("knowledge_base_dir");
  ASSERT_TRUE(save_config(doc));
  EXPECT_EQ(KNOWLEDGE_BASE_DIR(), DEFAULT_KNOWLEDGE_BASE_DIR());
}

// Two writers at once, each acknowledged: what one of them saved is never put back by the other's
// older copy.
TEST_F(ConfigTest, SavesFromTwoThreadsKeepEveryAcknowledgedValue) {
  // Puts a stored document in place before the threads start, so both begin with updates to an
  // existing file and not with its creation.
  ASSERT_TRUE(update_config([](Json&) { return true; }).ok());
  constexpr int kRounds = 60;
  // Each writer owns its value: before its next save, the file still holds what it saved last.
  auto writer = [](const char* section, const char* key, int& acknowledged, int& lost) {
    for (int i = 1; i <= kRounds; ++i) {
      // Only this thread writes this value, so any difference is a loss caused by the other one.
      // If round 5 was acknowledged and the file shows 4 before round 6, the other writer has put
      // back an older copy.
      if (acknowledged > 0 && load_config()[section][key] != acknowledged) ++lost;
      ConfigSave saved = update_config([&](Json& cfg) {
        cfg[section][key] = i;
        return true;
      });
      // Set only after a successful save, so a failed one is not counted as a loss. A last round
      // that fails leaves the value below 60 and the checks after the join report it.
      if (saved.ok()) acknowledged = i;
    }
  };
  int energy = 0, videos = 0, energy_lost = 0, videos_lost = 0;
  std::thread a([&] { writer("interaction", "max_energy", energy, energy_lost); });
  std::thread b([&] { writer("session", "max_videos", videos, videos_lost); });
  // Each counter is written by a single thread and read here only after both joins, so plain
  // integers need no lock.
  a.join();
  b.join();
  ASSERT_EQ(energy, kRounds);
  ASSERT_EQ(videos, kRounds);
  EXPECT_EQ(energy_lost, 0);
  EXPECT_EQ(videos_lost, 0);
  const Json stored = load_config();
  EXPECT_EQ(stored["interaction"]["max_energy"], kRounds);
  EXPECT_EQ(stored["session"]["max_videos"], kRounds);
}

// The read, the check and the write of a save are one step: a second writer that tries between
// the first one's read and its write waits for that write, then applies its own change on top.
TEST_F(ConfigTest, ASecondWriterBetweenAReadAndItsWriteWaitsAndBothValuesStay) {
  ASSERT_TRUE(update_config([](Json&) { return true; }).ok());
  const std::thread::id first = std::this_thread::get_id();
  std::mutex m;
  std::condition_variable cv;
  bool second_waits = false, second_done = false, hooked = false;
  std::thread second;
  ConfigSave second_saved;
  // Runs in the thread that has to wait for the settings lock and signals the first writer, which
  // then goes on to write and release that lock.
  set_config_lock_wait_hook_for_tests([&] {
    std::lock_guard lock(m);
    second_waits = true;
    cv.notify_all();
  });
  set_config_read_hook_for_tests([&] {
    // The thread check comes first, so the second writer returns without touching "hooked" and
    // there is no race on it. The exchange lets the hook act once, even if the first writer reads
    // more than once.
    if (std::this_thread::get_id() != first || std::exchange(hooked, true)) return;
    second = std::thread([&] {
      // The result is stored before the mutex is taken, and the main thread reads it only after
      // the join.
      second_saved = update_config([](Json& cfg) {
        cfg["session"]["max_videos"] = 7;
        return true;
      });
      std::lock_guard lock(m);
      second_done = true;
      cv.notify_all();
    });
    // Either the second writer is held at the lock, or (a read outside the lock) it got through.
    std::unique_lock lock(m);
    // Waiting gives up the mutex, so the lock hook in the other thread can take it and set its
    // flag. Waiting for second_done alone would deadlock: the second writer needs the settings
    // lock that this thread holds until the hook returns.
    cv.wait(lock, [&] { return second_waits || second_done; });
  });
  const ConfigSave first_saved = update_config([](Json& cfg) {
    cfg["interaction"]["max_energy"] = 50;
    return true;
  });
  const bool read_seen = second.joinable();
  // The join comes before any ASSERT, because an early return with a joinable thread would end the
  // process in its destructor.
  if (read_seen) second.join();
  // The hooks capture locals by reference, so they are cleared before the function can return, and
  // only after the second thread, which calls them, has finished.
  set_config_read_hook_for_tests({});
  set_config_lock_wait_hook_for_tests({});
  ASSERT_TRUE(read_seen) << "the save read the stored settings";
  ASSERT_TRUE(first_saved.ok()) << first_saved.message;
  ASSERT_TRUE(second_saved.ok()) << second_saved.message;
  const Json stored = load_config();
  EXPECT_EQ(stored["interaction"]["max_energy"], 50);
  EXPECT_EQ(stored["session"]["max_videos"], 7) << "the second writer's value was written over";
}

// A start that finds no settings file writes the defaults; a first setup that stores its account
// after that look and before the write is kept, and the start reads it.
TEST_F(ConfigTest, AFileMadeAfterAStartFoundNoneIsKeptAndReadInsteadOfTheDefaults) {
  ASSERT_FALSE(fs::exists(CONFIG_FILE()));
  const std::thread::id setup = std::this_thread::get_id();
  std::mutex m;
  std::condition_variable cv;
  bool start_waits = false, start_done = false, hooked = false;
  std::thread start;
  Json started;
  set_config_lock_wait_hook_for_tests([&] {
    std::lock_guard lock(m);
    start_waits = true;
    cv.notify_all();
  });
  set_config_read_hook_for_tests([&] {
    // Only the setup thread's first read starts the other thread; the load running in that thread
    // returns here at once.
    if (std::this_thread::get_id() != setup || std::exchange(hooked, true)) return;
    // The setup has found no file and holds the settings lock: the start looks now.
    start = std::thread([&] {
      started = load_config();
      std::lock_guard lock(m);
      start_done = true;
      cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return start_waits || start_done; });
  });
  // The roles are these: the main thread is the first setup and holds the lock, while the started
  // thread is a load that found no file and wants to write the defaults.
  const ConfigSave saved = update_config([](Json& cfg) {
    cfg["web"]["username"] = "alice";
    return true;
  });
  const bool start_seen = start.joinable();
  // Joined before the checks, both to read "started" without a race and because destroying a
  // joinable thread ends the process.
  if (start_seen) start.join();
  set_config_read_hook_for_tests({});
  set_config_lock_wait_hook_for_tests({});
  ASSERT_TRUE(start_seen) << "the setup read the stored settings";
  ASSERT_TRUE(saved.ok()) << saved.message;
  // The defaults have no "web" section, so its presence shows that the setup's document survived,
  // and the exact match shows that nothing was mixed into it.
  EXPECT_EQ(stored_on_disk()["web"], (Json{{"username", "alice"}})) << "the defaults were written over the setup";
  EXPECT_EQ(started["web"], (Json{{"username", "alice"}})) << "the start runs on what is stored";
}

// A settings lock that cannot be taken (its lock file left unusable, say by a run under another
// user) leaves the other processes' saves unguarded: no save goes ahead without it.
TEST_F(ConfigTest, ASaveWithoutTheSettingsLockIsRefusedAndWritesNothing) {
  ASSERT_TRUE(update_config([](Json&) { return true; }).ok());
  const std::string before = read_file(CONFIG_FILE());
  const fs::path lock_file = CONFIG_FILE().parent_path() / ".config.json.lock";
  // The earlier save can have left a lock file here, and a directory cannot be created at a path
  // that is taken.
  fs::remove(lock_file);
  fs::create_directory(lock_file);  // cannot be opened for writing, whoever runs the test

  const ConfigSave saved = update_config([](Json& cfg) {
    cfg["interaction"]["max_energy"] = 50;
    return true;
  });
  EXPECT_EQ(saved.status, ConfigSave::Status::kFailed);
  EXPECT_NE(saved.message.find("设置锁文件"), std::string::npos) << saved.message;
  // Loading an existing file still works without the lock; it is the saves that are refused.
  Json doc = load_config();
  doc["interaction"]["max_energy"] = 60;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(save_config(doc));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[ERROR] 保存配置文件失败: 无法打开设置锁文件"), std::string::npos);
  EXPECT_EQ(read_file(CONFIG_FILE()), before);

  // With the obstacle gone the next save succeeds, so the refusal is not remembered. Removing it
  // also frees the path for the cases that follow.
  fs::remove(lock_file);
  EXPECT_TRUE(update_config([](Json& cfg) {
    cfg["interaction"]["max_energy"] = 50;
    return true;
  }).ok());
}

// The version is the SHA-256 of the file's bytes, so any change to the stored text gives a new
// one. A caller passes back the version it read, and a save based on an older one is refused
// before anything is written.
TEST_F(ConfigTest, ASaveFromAnOlderVersionIsRefusedAndChangesNothing) {
  const VersionedConfig read = load_config_versioned();
  EXPECT_EQ(read.version, config_version());
  EXPECT_EQ(read.version, utils::sha256_hex(read_file(CONFIG_FILE())));

  ConfigSave first = update_config([](Json& cfg) {
    cfg["persona"]["prompt_name"] = "小蓝";
    return true;
  }, read.version);
  ASSERT_EQ(first.status, ConfigSave::Status::kSaved) << first.message;
  EXPECT_NE(first.version, read.version);
  EXPECT_EQ(first.version, config_version());
  EXPECT_EQ(first.stored["persona"]["prompt_name"], "小蓝");
  const std::string after_first = read_file(CONFIG_FILE());

  ConfigSave second = update_config([](Json& cfg) {
    cfg["interaction"]["max_energy"] = 50;
    return true;
  }, read.version);
  // The second save uses the version from before the first one. It changes a different setting,
  // but the comparison covers the whole file, so it is refused all the same.
  EXPECT_EQ(second.status, ConfigSave::Status::kStale);
  EXPECT_EQ(second.message, "设置已在别处更改，请刷新后再保存");
  EXPECT_EQ(read_file(CONFIG_FILE()), after_first);

  // Returning false from the callback means there is nothing to store. No version is passed, so
  // none is compared.
  ConfigSave unchanged = update_config([](Json&) { return false; });
  EXPECT_EQ(unchanged.status, ConfigSave::Status::kUnchanged);
  EXPECT_EQ(read_file(CONFIG_FILE()), after_first);
}

// A file that exists but cannot be used may hold the panel account and every setting: no save
// path writes over it, and each says why.
TEST_F(ConfigTest, AFileThatCannotBeReadOrParsedIsNeverWrittenOver) {
  struct Row {
    const char* name;
    std::function<void()> damage;
    const char* reason;
  };
  const Row rows[] = {
      {"a folder in its place", [] { fs::create_directory(CONFIG_FILE()); }, "设置文件无法读取"},
      {"text that does not parse", [] { write_file(CONFIG_FILE(), R"({"web": {"username": "alice")"); }, "设置文件无法解析"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json doc = load_config();
    // Frees the path, since a folder cannot be created while the file is there.
    fs::remove(CONFIG_FILE());
    row.damage();
    // A folder has no text to compare, so a fixed marker stands for it; the later check uses the
    // same expression and would also notice a folder replaced by a file.
    const std::string before = fs::is_directory(CONFIG_FILE()) ? std::string("<dir>") : read_file(CONFIG_FILE());
    auto unchanged = [&] {
      EXPECT_EQ(fs::is_directory(CONFIG_FILE()) ? std::string("<dir>") : read_file(CONFIG_FILE()), before);
    };
    // Asserted first because the next line dereferences the optional.
    ASSERT_TRUE(config_file_problem());
    EXPECT_NE(config_file_problem()->find(row.reason), std::string::npos) << *config_file_problem();

    ConfigSave patched = update_config([](Json& cfg) {
      cfg["persona"]["prompt_name"] = "小蓝";
      return true;
    });
    EXPECT_EQ(patched.status, ConfigSave::Status::kUnreadable);
    EXPECT_NE(patched.message.find(row.reason), std::string::npos) << patched.message;
    unchanged();

    testing::internal::CaptureStdout();
    // The document passed in is complete and valid, yet it is refused because of what stands at
    // the path. Unlike a load, a save does not set the damaged file aside.
    EXPECT_FALSE(save_config(doc));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(row.reason), std::string::npos) << out;
    unchanged();
    // Works for the folder and for the file alike, so the next row starts with a free path and its
    // load writes fresh defaults.
    fs::remove_all(CONFIG_FILE());
  }
}

// Shows two outcomes for values out of range: some are refused, and others are moved to the
// nearest allowed value and reported in the notes.
TEST_F(ConfigTest, ASavedValueIsCheckedAndAFittedOneIsSaid) {
  ConfigSave refused = update_config([](Json& cfg) {
    cfg["interaction"]["max_energy"] = 70000;
    cfg["persona"]["prompt_name"] = "小蓝";
    return true;
  });
  EXPECT_EQ(refused.status, ConfigSave::Status::kInvalid);
  EXPECT_NE(refused.message.find("interaction.max_energy"), std::string::npos) << refused.message;
  // The name was valid but belonged to the same update as the refused number, so it is not stored
  // either: a save is applied as a whole or not at all.
  EXPECT_EQ(load_config()["persona"]["prompt_name"], "AI小助手") << "nothing of a refused save is stored";

  ConfigSave fitted = update_config([](Json& cfg) {
    cfg["video"]["candidate_pool_size"] = 0;
    return true;
  });
  ASSERT_EQ(fitted.status, ConfigSave::Status::kSaved) << fitted.message;
  // The allowed range is 5 to 100, so 0 becomes 5. The returned document and the file must both
  // hold the fitted value, not the one asked for.
  EXPECT_EQ(fitted.notes, std::vector<std::string>{"候选视频数量（video.candidate_pool_size）已调整为 5（允许范围 5–100）"});
  EXPECT_EQ(fitted.stored["video"]["candidate_pool_size"], 5);
  EXPECT_EQ(load_config()["video"]["candidate_pool_size"], 5);
}

// The three variables are unset first, because a value from the environment would hide a blank in
// the document and the loop would prove nothing.
TEST_F(ConfigTest, TheModelCountsAsConfiguredWithAKeyAnAddressAndAModel) {
  ScopedEnv key("BILI_AI_API_KEY", std::nullopt);
  ScopedEnv base("BILI_AI_BASE_URL", std::nullopt);
  ScopedEnv brain("BILI_AI_MODEL_BRAIN", std::nullopt);
  const Json full = {{"api", {{"unified_api_key", "sk-1"}, {"unified_base_url", "https://a/v1"}, {"model_brain", "m"}}}};
  EXPECT_TRUE(model_configured(full));
  for (const char* missing : {"unified_api_key", "unified_base_url", "model_brain"}) {
    SCOPED_TRACE(missing);
    Json cfg = full;
    // Two spaces count as missing, so a field holding only blanks does not pass as configured.
    cfg["api"][missing] = "  ";
    EXPECT_FALSE(model_configured(cfg));
  }
  Json no_base = full;
  no_base["api"]["unified_base_url"] = "";
  // Scoped variables are destroyed in reverse order, so this setting goes before the one above
  // that unset the same variable.
  ScopedEnv from_env("BILI_AI_BASE_URL", "https://env/v1");
  EXPECT_TRUE(model_configured(no_base)) << "a set variable stands for the stored value";
}

// Checks the table as data: the ids are unique, every model name is filled in, and an address is
// either HTTPS or on the local machine.
TEST_F(ConfigTest, ProviderPresetTable) {
  const auto& presets = PROVIDER_PRESETS();
  ASSERT_EQ(presets.size(), 33u);
  EXPECT_EQ(presets.front().id, "openai");
  EXPECT_EQ(presets.back().id, "localai");
  std::set<std::string> ids;
  for (const auto& p : presets) {
    SCOPED_TRACE(p.id);
    ids.insert(p.id);
    EXPECT_EQ(p.format, "openai");
    EXPECT_FALSE(p.name.empty() || p.chat.empty() || p.vision.empty() || p.fast.empty() || p.note.empty());
    EXPECT_TRUE(p.base_url.starts_with("https://") || p.base_url.starts_with("http://127.0.0.1:")) << p.base_url;
  }
  // As many distinct ids as entries means no duplicates, so a lookup by id has one possible match.
  EXPECT_EQ(ids.size(), 33u);
  EXPECT_EQ(find_provider_preset("ollama")->base_url, "http://127.0.0.1:11434/v1");
  EXPECT_EQ(find_provider_preset("perplexity")->base_url, "https://api.perplexity.ai");
  // An unknown id gives a null pointer, so callers must check the result before dereferencing it.
  EXPECT_EQ(find_provider_preset("nope"), nullptr);
}

// The variable is set to another address on purpose: a preset chosen by the user has to win over
// it, while outside a preset a set variable stands for the stored value.
TEST_F(ConfigTest, ApplyingAPresetFillsModelsPinsBaseUrlAndKeepsTheKey) {
  ScopedEnv env_url("BILI_AI_BASE_URL", "http://from-env");
  Json doc = load_config();
  doc["api"]["unified_api_key"] = "sk-mine";
  ASSERT_TRUE(save_config(doc));
  // This change exists only in memory. After the preset is applied the file still has the default
  // name, so the preset is saved on top of the stored document and not from the caller's copy.
  doc["persona"]["prompt_name"] = "未保存的改动";
  ASSERT_TRUE(apply_provider_preset(doc, *find_provider_preset("ollama")));
  Json disk = stored_on_disk();
  EXPECT_EQ(disk["api"]["unified_base_url"], "http://127.0.0.1:11434/v1");
  EXPECT_EQ(disk["api"]["model_brain"], "qwen2.5:7b");
  EXPECT_EQ(disk["api"]["model_vision"], "llama3.2-vision");
  EXPECT_EQ(disk["api"]["model_html"], "qwen2.5:3b");
  EXPECT_EQ(disk["api"]["unified_api_key"], "sk-mine");
  EXPECT_EQ(disk["active_preset"], "ollama");
  EXPECT_EQ(disk["persona"]["prompt_name"], "AI小助手") << "only what the preset sets is saved";
  EXPECT_EQ(setting_text(Setting::UNIFIED_BASE_URL), "http://127.0.0.1:11434/v1") << "pinned over the variable";
  EXPECT_EQ(setting_value(Setting::UNIFIED_BASE_URL, SettingsModule::kConfig), "http://127.0.0.1:11434/v1");

  // A copy by value, so clearing the field leaves the entry in the table alone. Without a fast
  // model, the chat model is stored as model_html.
  ProviderPreset no_fast = *find_provider_preset("deepseek");
  no_fast.fast.clear();
  ASSERT_TRUE(apply_provider_preset(doc, no_fast));
  EXPECT_EQ(doc["api"]["model_html"], no_fast.chat);
}

// Does not use the fixture, because logging needs no settings file. The first part runs on a
// terminal, where the level picks the colour: 33 for WARN and 37 for a level that is not known,
// which is still printed by its name.
TEST(OlderLogLine, TimeLevelAndColour) {
  test::TerminalStdout terminal;
  ASSERT_TRUE(terminal.ok());
  core::log("目标已完成 api_key=sk-123", "WARN");
  core::log("plain", "UNKNOWN");
  std::string out = terminal.finish();
  // The two literals join into one pattern for both lines, and the full match leaves no room for
  // other output. The value after api_key= must appear as three asterisks while the text before it
  // stays.
  utils::Regex line(R"(\x1b\[33m\[\d\d:\d\d:\d\d\]\[WARN\] 目标已完成 api_key=\*\*\*\x1b\[0m\n)"
                    R"(\x1b\[37m\[\d\d:\d\d:\d\d\]\[UNKNOWN\] plain\x1b\[0m\n)");
  EXPECT_TRUE(line.full_match(out)) << out;

  // Into a pipe or a file the same lines go without colour codes.
  testing::internal::CaptureStdout();
  core::log("plain", "WARN");
  out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(utils::Regex(R"(\[\d\d:\d\d:\d\d\]\[WARN\] plain\n)").full_match(out)) << out;
}

}  // namespace
}  // namespace mirawen::core
