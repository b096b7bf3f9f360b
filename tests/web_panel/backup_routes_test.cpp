// Backups, restore and factory reset through the panel's HTTP interface: the two export formats and
// the secrets they hide, what a restore may write (and where), the archive limits, the panel
// account and the running children a restore must respect, the one-time reset token and the password
// a reset of the account asks for.

#include "web_panel/backups.hpp"
#include "web_panel/web_panel.hpp"

#include "core/config.hpp"
#include "core/factory_reset.hpp"
#include "core/user_data.hpp"
#include "support/full_disk.hpp"
#include "support/lock_holder.hpp"
#include "support/temp_dir.hpp"
#include "support/test_root.hpp"
#include "utils/lock.hpp"
#include "utils/staged_files.hpp"
#include "utils/storage.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"
#include "web_panel/account.hpp"
#include "web_panel/learning_jobs.hpp"
#include "web_panel/stand_in.hpp"
#include "web_panel/tasks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <zip.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace mirawen::web_panel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

using Entries = std::vector<std::pair<std::string, std::string>>;

void make_zip(const fs::path& file, const Entries& entries) {
  int error = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, bytes] : entries) {
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << name;
  }
  ASSERT_EQ(zip_close(z), 0);
}

// Makes the local and the central header of the entry `name` declare `size` uncompressed bytes,
// whatever its data inflates to.
void declare_size(const fs::path& file, const std::string& name, std::uint32_t size) {
  std::string bytes = test::read_file(file);
  struct Header {
    std::string signature;
    std::size_t size_at, name_length_at, name_at;
  };
  int patched = 0;
  for (const Header& h : {Header{std::string("PK\3\4", 4), 22, 26, 30}, Header{std::string("PK\1\2", 4), 24, 28, 46}}) {
    for (auto at = bytes.find(h.signature); at != std::string::npos; at = bytes.find(h.signature, at + 1)) {
      const std::size_t length = static_cast<unsigned char>(bytes[at + h.name_length_at]) |
                                 static_cast<unsigned char>(bytes[at + h.name_length_at + 1]) << 8u;
      if (length != name.size() || bytes.compare(at + h.name_at, name.size(), name) != 0) continue;
      for (int i = 0; i < 4; ++i) bytes[at + h.size_at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
      ++patched;
    }
  }
  ASSERT_EQ(patched, 2) << name;
  test::write_file(file, bytes);
}

// Makes the entry `name` of an archive a symbolic link (or another kind of file, by `type`), as an
// archiver on a Unix-like system writes it: its target is the entry's data.
void make_special(const fs::path& file, const std::string& name, mode_t type = S_IFLNK) {
  int error = 0;
  zip_t* z = zip_open(file.c_str(), 0, &error);
  ASSERT_NE(z, nullptr);
  const zip_int64_t index = zip_name_locate(z, name.c_str(), 0);
  ASSERT_GE(index, 0) << name;
  ASSERT_EQ(zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, (type | 0777u) << 16), 0);
  ASSERT_EQ(zip_close(z), 0);
}

std::map<std::string, std::string> read_zip(const fs::path& file) {
  std::map<std::string, std::string> out;
  int error = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_RDONLY, &error);
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    std::string bytes(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, bytes.data(), bytes.size());
    zip_fclose(f);
    out[st.name] = bytes;
  }
  zip_discard(z);
  return out;
}

std::string manifest(const Json& groups) {
  return Json{{"version", "t"}, {"groups", groups}, {"privacy", std::string(BACKUP_PRIVACY_NOTE)}}.dump();
}

// The panel account's members of a `web` section.
Json account_of(const Json& web) {
  Json out = Json::object();
  for (const auto& [key, value] : web.items()) {
    if (key == "username" || key == "password" || key.starts_with("recovery_")) out[key] = value;
  }
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Flips four bytes in the middle of the stored data of the entry `name`.
void damage_entry(const fs::path& file, const std::string& name) {
  std::string bytes = test::read_file(file);
  auto u16 = [&](std::size_t at) -> std::size_t {
    return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8u;
  };
  for (auto at = bytes.find(std::string("PK\3\4", 4)); at != std::string::npos; at = bytes.find(std::string("PK\3\4", 4), at + 1)) {
    if (u16(at + 26) != name.size() || bytes.compare(at + 30, name.size(), name) != 0) continue;
    const std::size_t data = at + 30 + name.size() + u16(at + 28);
    for (std::size_t i = 0; i < 4; ++i) bytes[data + 16 + i] = static_cast<char>(~bytes[data + 16 + i]);
    test::write_file(file, bytes);
    return;
  }
  FAIL() << "no entry " << name;
}

class BackupRoutes : public ::testing::Test {
 protected:
  BackupRoutes() {
    clean_shared_folders();
    fs::create_directories(dir / "base");
    program = test::write_stand_in(dir.path(), {{"--standby", "exec sleep 30"}});
    panel = std::make_unique<Panel>(PanelOptions{dir / "base", dir.path(), data, "127.0.0.1", {program.string()}});
    EXPECT_TRUE(panel->bind(0));
    server = std::thread([this] { panel->serve(); });
    post("/api/disclaimer/confirm", {{"agree", "我同意"}});
    EXPECT_EQ(post("/api/auth/setup", {{"username", "alice"}, {"password", "pass1234"}})["ok"], true);
    stored_account = account_of(Json::parse(test::read_file(data / "config.json"))["web"]);
  }
  ~BackupRoutes() override {
    utils::detail::set_now_for_tests({});
    panel->children()._stop_automation_for_account_switch();
    panel->stop();
    server.join();
    clean_shared_folders();
  }

  // The folders that are the same for every panel of the process.
  static void clean_shared_folders() {
    for (const fs::path& p : {core::BACKUP_DIR(), core::DEFAULT_KNOWLEDGE_BASE_DIR(), core::HIGHLIGHTS_DIR(),
                              core::HTML_EXPORTS_DIR(), core::BOT_LOCK_FILE()}) {
      test::remove_test_tree(p);
    }
  }

  Json post(const std::string& path, const Json& body, int* status = nullptr) {
    httplib::Client client("127.0.0.1", panel->port());
    client.set_read_timeout(60);
    auto r = client.Post(path.c_str(), headers(), body.dump(), "application/json");
    if (r && r->has_header("Set-Cookie")) {
      std::string value = r->get_header_value("Set-Cookie");
      cookie = value.substr(0, value.find(';'));
    }
    if (status) *status = r ? r->status : 0;
    return r ? Json::parse(r->body, nullptr, false) : Json();
  }
  Json get(const std::string& path, int* status = nullptr) {
    httplib::Client client("127.0.0.1", panel->port());
    client.set_read_timeout(60);
    auto r = client.Get(path.c_str(), headers());
    if (status) *status = r ? r->status : 0;
    return r ? Json::parse(r->body, nullptr, false) : Json();
  }
  httplib::Headers headers() const { return cookie.empty() ? httplib::Headers{} : httplib::Headers{{"Cookie", cookie}}; }

  // A configuration and cookies with secrets in them (the account stays as set up).
  void store_secrets() {
    Json cfg = Json::parse(test::read_file(data / "config.json"));
    cfg["api"] = {{"unified_api_key", "sk-live-123"}, {"unified_base_url", "http://model"}};
    cfg["fallback_provider"] = {{"api_key", "sk-fallback-456"}};
    test::write_file(data / "config.json", cfg.dump(2));
    test::write_file(data / "bilibili_cookies.json",
                     R"({"SESSDATA": "sess-secret-value", "bili_jct": "jct-secret-value", "DedeUserID": "4242",)"
                     R"( "ac_time_value": "refresh-secret-value", "buvid3": "device-secret-value"})");
  }
  fs::path backup(const std::string& name) const { return core::BACKUP_DIR() / name; }

  // The settings as stored with a value their check refuses (and a restore cannot fit).
  Json refused_settings() const {
    Json cfg = config_now();
    cfg["fw"]["base_url"] = "ftp://127.0.0.1:8420";
    return cfg;
  }

  // Restores `name`, whose settings the check refuses: the answer names the field and says the data
  // stayed as it was, and the user-data folder is byte for byte as before.
  void expect_refused_and_unchanged(const std::string& name) {
    auto before = test::file_tree(dir.path());
    int status = 0;
    const Json answer = post("/api/import/apply", {{"filename", name}}, &status);
    EXPECT_EQ(status, 400);
    EXPECT_THAT(answer["message"].get<std::string>(), HasSubstr("fw.base_url"));
    EXPECT_THAT(answer["message"].get<std::string>(), HasSubstr("当前数据未作改动"));
    auto after = test::file_tree(dir.path());
    for (auto* tree : {&before, &after}) tree->erase("Data/web_bot_runtime.log");
    EXPECT_EQ(after, before);
  }
  Json config_now() const { return Json::parse(test::read_file(data / "config.json")); }

  test::ScopedEnv scale{"MIRAWEN_TIME_SCALE", "0.01"};
  test::TempDir dir;
  fs::path data = dir / "Data";
  fs::path program;
  std::unique_ptr<Panel> panel;
  std::thread server;
  std::string cookie;
  Json stored_account;
};

TEST_F(BackupRoutes, ExportsSettingsAsJsonAndMoreAsAZipWithSecretsHidden) {
  store_secrets();
  test::write_file(data / "mood_state.json", R"({"mood": "开心"})");
  test::write_file(dir / "bot_memory.json", R"({"facts": []})");

  int status = 0;
  Json json = post("/api/export", {{"groups", Json::array({"settings"})}}, &status);
  ASSERT_EQ(status, 200) << json.dump();
  fs::path json_file = json["path"].get<std::string>();
  EXPECT_THAT(json_file.filename().string(), ::testing::StartsWith("mirawen_bot_export_"));
  EXPECT_EQ(json["sanitize"], true);
  std::string text = test::read_file(json_file);
  for (const char* secret : {"sk-live-123", "sk-fallback-456", "sess-secret-value", "jct-secret-value", "4242",
                             "refresh-secret-value", "device-secret-value", "pass1234"}) {
    EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
  }
  EXPECT_EQ(Json::parse(text).begin().key(), "config.json");
  // A backup holds the configuration and, unsanitised, the cookies: private file, private folder.
  EXPECT_EQ(mode_of(json_file), 0600u);
  EXPECT_EQ(mode_of(core::BACKUP_DIR()), 0700u);

  Json zip = post("/api/export", {{"groups", {"settings", "memory"}}}, &status);
  ASSERT_EQ(status, 200) << zip.dump();
  fs::path zip_file = zip["path"].get<std::string>();
  EXPECT_EQ(zip_file.extension(), ".zip");
  // The message says where the zip went; the log line names the parts in the user's words.
  EXPECT_EQ(zip["message"], "已创建备份，保存在 " + zip_file.string());
  std::string logged;
  for (const auto& line : panel->log().lines()) logged += line + "\n";
  EXPECT_THAT(logged, HasSubstr("已创建备份: " + zip_file.string() + "，包含：设置（已脱敏）、记忆与互动记录\n"));
  EXPECT_THAT(logged, Not(HasSubstr("settings, memory")));
  EXPECT_EQ(mode_of(zip_file), 0600u);
  auto entries = read_zip(zip_file);
  Json settings = Json::parse(entries.at("settings/config.json"));
  EXPECT_EQ(settings["api"]["unified_api_key"], "[已隐藏]");
  EXPECT_EQ(settings["fallback_provider"]["api_key"], "[已隐藏]");
  EXPECT_EQ(settings["web"]["password"], "[已隐藏]");
  EXPECT_EQ(settings["web"]["username"], "alice");
  EXPECT_EQ(Json::parse(entries.at("manifest.json"))["groups"], Json({"settings", "memory"}));
  EXPECT_EQ(entries.count("memory/mood_state.json"), 1u);
  EXPECT_EQ(entries.count("memory/bot_memory.json"), 1u);
  for (const char* never : {"memory/config.json", "memory/bilibili_cookies.json", "memory/.web_sessions.json"}) {
    EXPECT_EQ(entries.count(never), 0u) << never;
  }

  Json refused = post("/api/export", {{"groups", {"passwords", "cookies"}}}, &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(refused["message"], "请至少选择一项备份内容");
}

TEST_F(BackupRoutes, ASanitisedExportRestoredKeepsTheStoredCookiesKeysAndAccount) {
  store_secrets();
  Json exported = post("/api/export", {{"groups", Json::array({"settings"})}});
  const std::string cookies_before = test::read_file(data / "bilibili_cookies.json");
  // The export of another installation, whose account must not replace this one.
  fs::path file = exported["path"].get<std::string>();
  Json doc = Json::parse(test::read_file(file));
  doc["config.json"]["web"] = {{"username", "mallory"}, {"password", "$sha256$x$y"}, {"recovery_code", "z"}};
  doc["config.json"]["persona"] = "新人格";
  test::write_file(file, doc.dump());

  int status = 0;
  Json answer = post("/api/import/apply", {{"filename", file.filename().string()}}, &status);
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["message"], "已导入 2 个文件");
  Json cfg = config_now();
  EXPECT_EQ(cfg["persona"], "新人格");
  EXPECT_EQ(cfg["api"]["unified_api_key"], "sk-live-123");
  EXPECT_EQ(cfg["fallback_provider"]["api_key"], "sk-fallback-456");
  EXPECT_EQ(account_of(cfg["web"]), stored_account);
  EXPECT_EQ(Json::parse(test::read_file(data / "bilibili_cookies.json")), Json::parse(cookies_before));
}

TEST_F(BackupRoutes, AJsonRestoreWritesOnlyTheNamesAnExportHolds) {
  test::write_file(data / "personas.json", R"({"active": "mine"})");
  test::write_file(core::BACKUP_DIR() / "crafted.json",
                   Json{{"../planted.json", {{"x", 1}}},
                        {"sub/planted.json", {{"x", 1}}},
                        {"..", {{"x", 1}}},
                        {"personas.json", {{"active", "theirs"}}},
                        {".web_sessions.json", {{"x", 1}}},
                        {"bot_memory.json", {{"facts", Json::array({"a"})}}}}
                       .dump());
  Json answer = post("/api/import/apply", {{"filename", "crafted.json"}});
  EXPECT_EQ(answer["message"], "已导入 1 个文件");
  EXPECT_EQ(Json::parse(test::read_file(dir / "bot_memory.json"))["facts"], Json::array({"a"}));
  EXPECT_EQ(Json::parse(test::read_file(data / "personas.json"))["active"], "mine");
  EXPECT_FALSE(fs::exists(dir / "planted.json"));
  EXPECT_FALSE(fs::exists(data / "sub"));
  EXPECT_FALSE(fs::exists(core::BACKUP_DIR() / "planted.json"));

  // Settings that are no document refuse the whole export: the memory before them is not written.
  const std::string settings_before = test::read_file(data / "config.json");
  test::write_file(backup("half.json"), Json{{"bot_memory.json", {{"facts", {"z"}}}}, {"config.json", "x"}}.dump());
  int status = 0;
  answer = post("/api/import/apply", {{"filename", "half.json"}}, &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(answer["message"], "恢复失败：备份中的设置不是 JSON 对象。当前数据未作改动，请换一个备份再试，详细原因已写入面板日志。");
  EXPECT_EQ(Json::parse(test::read_file(dir / "bot_memory.json"))["facts"], Json::array({"a"}));
  EXPECT_EQ(test::read_file(data / "config.json"), settings_before);
}

TEST_F(BackupRoutes, RestoreNamesOutsideTheBackupFolderOrMissingAreRefused) {
  fs::create_directories(core::BACKUP_DIR());
  test::write_file(dir / "x.json", R"({"bot_memory.json": {}})");
  struct Row {
    Json filename;
    int status;
    const char* message;
  } rows[] = {
      {"../x.json", 403, "文件名包含非法路径"},
      {"sub/../../x.json", 403, "文件名包含非法路径"},
      {(dir / "x.json").string(), 403, "文件名包含非法路径"},
      {"nothing.json", 404, "备份文件不存在"},
      {"", 400, "未指定文件名"},
  };
  for (const Row& row : rows) {
    int status = 0;
    Json answer = post("/api/import/apply", {{"filename", row.filename}}, &status);
    EXPECT_EQ(status, row.status) << row.filename;
    EXPECT_EQ(answer["message"], row.message) << row.filename;
  }
  EXPECT_FALSE(fs::exists(dir / "bot_memory.json"));
}

TEST_F(BackupRoutes, AZipRestoreWritesInsideTheSourcesThatExistNow) {
  test::write_file(data / "mood_state.json", R"({"mood": "old"})");
  const std::string kb = core::DEFAULT_KNOWLEDGE_BASE_DIR().filename().string();
  fs::create_directories(core::BACKUP_DIR());
  make_zip(core::BACKUP_DIR() / "b.zip",
           {{"manifest.json", manifest({"settings", "memory", "knowledge"})},
            {"settings/config.json", Json{{"persona", "备份"}, {"web", {{"username", "mallory"}, {"password", "x"}}}}.dump()},
            {"memory/mood_state.json", R"({"mood": "new"})"},
            {"memory/diary_absent_now.json", R"({"x": 1})"},
            {"memory/config.json", R"({"planted": true})"},
            {"memory/bot_memory.json", R"({"facts": ["b"]})"},
            {"knowledge/" + kb + "/AI/笔记.md", "# 笔记"},
            {"knowledge/" + kb + "/folder/", ""}});
  int status = 0;
  Json answer = post("/api/import/apply", {{"filename", "b.zip"}}, &status);
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["message"], "已恢复 4 个文件");
  EXPECT_EQ(config_now()["persona"], "备份");
  EXPECT_EQ(account_of(config_now()["web"]), stored_account);
  EXPECT_EQ(Json::parse(test::read_file(data / "mood_state.json"))["mood"], "new");
  EXPECT_EQ(Json::parse(test::read_file(dir / "bot_memory.json"))["facts"], Json::array({"b"}));
  EXPECT_EQ(test::read_file(core::DEFAULT_KNOWLEDGE_BASE_DIR() / "AI" / "笔记.md"), "# 笔记");
  EXPECT_FALSE(fs::exists(data / "diary_absent_now.json"));
  EXPECT_FALSE(config_now().contains("planted"));
}

TEST_F(BackupRoutes, AnArchivePastTheLimitsOrWithoutManifestWritesNothing) {
  fs::create_directories(core::BACKUP_DIR());
  const std::string zeros(16u << 20, '\0');  // 16 MiB that deflate to a few KiB
  make_zip(core::BACKUP_DIR() / "bomb.zip",
           {{"manifest.json", manifest({"memory"})}, {"memory/bot_memory.json", R"({"facts": []})"},
            {"memory/knowledge_metadata.json", zeros}});
  make_zip(core::BACKUP_DIR() / "bare.zip", {{"memory/bot_memory.json", R"({"facts": []})"}});
  ASSERT_LT(fs::file_size(core::BACKUP_DIR() / "bomb.zip"), 1u << 20);
  // An entry that declares a few bytes, passes every limit by that, and inflates to 4 MiB: the
  // reading stops at the declared size instead of taking in whatever the data holds.
  make_zip(core::BACKUP_DIR() / "inflating.zip",
           {{"manifest.json", manifest({"memory"})},
            {"memory/bot_memory.json", R"({"facts": [")" + std::string(4u << 20, 'a') + R"("]})"}});
  declare_size(core::BACKUP_DIR() / "inflating.zip", "memory/bot_memory.json", 16);
  const struct {
    const char* name;
    const char* why;
  } rows[] = {{"bomb.zip", "备份条目压缩比异常"}, {"bare.zip", "备份缺少 manifest.json"}, {"inflating.zip", "备份条目大于声明的大小"}};
  for (const auto& row : rows) {
    int status = 0;
    Json answer = post("/api/import/apply", {{"filename", row.name}}, &status);
    EXPECT_EQ(status, 400) << row.name;
    EXPECT_THAT(answer["message"].get<std::string>(), ::testing::StartsWith(std::string("恢复失败：") + row.why)) << row.name;
    EXPECT_FALSE(fs::exists(dir / "bot_memory.json")) << row.name;
    EXPECT_FALSE(fs::exists(dir / "knowledge_metadata.json")) << row.name;
  }
}

// A backup of nothing, and a restore that finds nothing to put back, are refused with the reason;
// a file that does not parse and an archive that is empty or cut off are the user's file at fault
// (400, never a failure of the panel), told in the panel's words, and the library's text goes to the
// panel log only.
TEST_F(BackupRoutes, ABackupOfNoGroupAndARestoreOfNothingAreRefusedInPlainWords) {
  int status = 0;
  Json refused = post("/api/export", {{"groups", Json::array()}}, &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(refused["message"], "请至少选择一项备份内容");
  EXPECT_TRUE(!fs::exists(core::BACKUP_DIR()) || fs::is_empty(core::BACKUP_DIR()));

  const std::string kb = core::DEFAULT_KNOWLEDGE_BASE_DIR().filename().string();
  make_zip(backup("outside.zip"), {{"manifest.json", manifest({"knowledge"})}, {"knowledge/" + kb + "/../escaped.md", "x"}});
  test::write_file(backup("outside.json"), Json{{"../planted.json", {{"x", 1}}}}.dump());
  test::write_file(backup("broken.json"), "{not json");
  // A store of another kind after one that is fine: the first is not written either.
  test::write_file(backup("wrong_kind.json"), Json{{"bilibili_cookies.json", {{"SESSDATA", "s"}}}, {"bot_memory.json", "x"}}.dump());
  // An empty file, and a backup cut off part-way (as by a copy that did not finish).
  test::write_file(backup("empty.zip"), "");
  make_zip(backup("whole.zip"), {{"manifest.json", manifest({"memory"})}, {"memory/bot_memory.json", R"({"facts": ["a"]})"}});
  const std::string whole = test::read_file(backup("whole.zip"));
  test::write_file(backup("cut.zip"), whole.substr(0, whole.size() / 2));
  const std::string not_a_zip =
      "恢复失败：这个备份文件无法读取，文件不是有效的 zip 压缩包（可能是空文件、没有下载完整，或根本不是压缩包）。"
      "当前数据未作改动，请换一个备份再试，详细原因已写入面板日志。";
  const std::string unsafe = "恢复失败：备份中有不安全的条目 knowledge/" + kb +
                             "/../escaped.md（路径中含有“..”），整个备份未恢复。当前数据未作改动，请换一个备份再试，详细原因已写入面板日志。";
  const struct {
    const char* name;
    int status;
    const char* message;
  } rows[] = {
      {"outside.zip", 400, unsafe.c_str()},
      {"outside.json", 400, "这个备份里没有可以恢复的文件，当前数据未作改动。请换一个本程序创建的备份再试。"},
      {"broken.json", 400,
       "恢复失败：这个备份文件无法读取，内容不是有效的 JSON（第 1 行第 3 列附近有误）。当前数据未作改动，请换一个备份再试，详细原因已写入面板日志。"},
      {"wrong_kind.json", 400,
       "恢复失败：备份中的 bot_memory.json 不是 JSON 对象。当前数据未作改动，请换一个备份再试，详细原因已写入面板日志。"},
      {"empty.zip", 400, not_a_zip.c_str()},
      {"cut.zip", 400, not_a_zip.c_str()},
  };
  for (const auto& row : rows) {
    Json answer = post("/api/import/apply", {{"filename", row.name}}, &status);
    EXPECT_EQ(status, row.status) << row.name;
    EXPECT_EQ(answer["ok"], false) << row.name;
    EXPECT_EQ(answer["message"], row.message) << row.name;
  }
  EXPECT_FALSE(fs::exists(core::DEFAULT_KNOWLEDGE_BASE_DIR().parent_path() / "escaped.md"));
  EXPECT_FALSE(fs::exists(data / "bilibili_cookies.json"));
  EXPECT_FALSE(fs::exists(dir / "bot_memory.json"));
  std::string logged;
  for (const auto& line : panel->log().lines()) logged += line + "\n";
  // The log says it in words too: the libraries' own texts reach no one.
  EXPECT_THAT(logged, HasSubstr("导入备份失败: broken.json: 内容不是有效的 JSON（第 1 行第 3 列附近有误）"));
  EXPECT_THAT(logged, HasSubstr("恢复 zip 备份失败: cut.zip: 无法打开备份文件: 文件不是有效的 zip 压缩包"));
  EXPECT_THAT(logged, Not(HasSubstr("json.exception")));
  EXPECT_THAT(logged, Not(HasSubstr("Not a zip archive")));
}

TEST(ZipLimits, EachLimitRefusesOnItsOwn) {
  const ZipLimits limits{3, 1000, 2500, 10, 100};
  struct Row {
    const char* name;
    std::vector<ZipEntryInfo> entries;
    bool refused;
  } rows[] = {
      {"within", {{"a", 1000, 200}, {"b", 1000, 200}, {"c", 400, 40}}, false},
      {"too many entries", {{"a", 1, 1}, {"b", 1, 1}, {"c", 1, 1}, {"d", 1, 1}}, true},
      {"one entry too large", {{"a", 1001, 900}}, true},
      {"total too large", {{"a", 1000, 900}, {"b", 1000, 900}, {"c", 501, 400}}, true},
      {"ratio past the limit", {{"a", 1000, 99}}, true},
      {"small entries skip the ratio", {{"a", 99, 1}}, false},
      {"stored size 0 with data", {{"a", 1000, 0}}, true},
  };
  for (const Row& row : rows) EXPECT_EQ(!zip_limit_violation(row.entries, limits).empty(), row.refused) << row.name;
}

TEST_F(BackupRoutes, RestoreAndResetWaitForTheChildrenAndTheBotLock) {
  fs::create_directories(core::BACKUP_DIR());
  test::write_file(core::BACKUP_DIR() / "b.json", R"({"bot_memory.json": {"facts": []}})");
  auto refused = [&] {
    for (const char* route : {"/api/import/apply", "/api/factory-reset/request", "/api/factory-reset"}) {
      int status = 0;
      Json answer = post(route, {{"filename", "b.json"}, {"confirm_token", "t"}}, &status);
      EXPECT_EQ(status, 409) << route;
      EXPECT_THAT(answer["message"].get<std::string>(), HasSubstr("请先停止")) << route;
    }
    EXPECT_FALSE(fs::exists(dir / "bot_memory.json"));
  };
  ASSERT_TRUE(panel->children().start_standby_process(Json::object()).ok);
  refused();
  ASSERT_TRUE(panel->children().stop_standby_process().ok);

  // A bot or monitor that another panel started holds the lock.
  test::write_file(core::BOT_LOCK_FILE(), std::to_string(::getpid()));
  refused();
  fs::remove(core::BOT_LOCK_FILE());

  EXPECT_EQ(post("/api/import/apply", {{"filename", "b.json"}})["ok"], true);
}

TEST_F(BackupRoutes, RestoreAndResetWaitForAJobOfThePanel) {
  fs::create_directories(core::BACKUP_DIR());
  test::write_file(core::BACKUP_DIR() / "b.json", R"({"bot_memory.json": {"facts": []}})");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TaskTable& tasks = panel->tasks();
  tasks._start_task("准备学习 2 个视频...", [&tasks, released](const std::string& id) {
    released.wait();
    tasks._finish_task(id, Json::object());
  });
  for (const char* route : {"/api/import/apply", "/api/factory-reset/request", "/api/factory-reset"}) {
    int status = 0;
    Json answer = post(route, {{"filename", "b.json"}, {"confirm_token", "t"}}, &status);
    EXPECT_EQ(status, 409) << route;
    EXPECT_THAT(answer["message"].get<std::string>(), HasSubstr("网页面板的后台任务正在运行（准备学习 2 个视频...）")) << route;
  }
  EXPECT_FALSE(fs::exists(dir / "bot_memory.json"));
  release.set_value();
  for (int i = 0; i < 500 && tasks.running_task(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(post("/api/import/apply", {{"filename", "b.json"}})["ok"], true);
}

// A job that starts after the route looked for running jobs and before the gate closes: the gate
// itself refuses to close, so the restore or reset is refused naming the job, nothing changes, and
// the job goes on.
TEST_F(BackupRoutes, AJobStartingRightBeforeTheGateClosesKeepsTheRestoreAndTheResetOut) {
  fs::create_directories(core::BACKUP_DIR());
  test::write_file(core::BACKUP_DIR() / "b.json", R"({"bot_memory.json": {"facts": []}})");
  test::write_file(data / "comment_log.json", "{}");
  TaskTable& tasks = panel->tasks();
  for (const char* route : {"/api/import/apply", "/api/factory-reset"}) {
    SCOPED_TRACE(route);
    const Json token = post("/api/factory-reset/request", Json::object())["token"];
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::string job;
    detail::set_before_gate_close_for_tests([&] {
      if (!job.empty()) return;
      job = tasks._start_task("准备学习 1 个视频...", [&tasks, released](const std::string& id) {
        released.wait();
        tasks._finish_task(id, Json::object());
      });
    });
    int status = 0;
    const Json answer = post(route, {{"filename", "b.json"}, {"confirm_token", token}, {"current_password", "pass1234"}}, &status);
    detail::set_before_gate_close_for_tests({});
    EXPECT_EQ(status, 409);
    EXPECT_THAT(answer["message"].get<std::string>(), HasSubstr("网页面板的后台任务正在运行（准备学习 1 个视频...）"));
    ASSERT_FALSE(job.empty()) << "the gate was never closed";
    EXPECT_EQ(tasks.task(job)["status"], "running");
    EXPECT_FALSE(fs::exists(dir / "bot_memory.json"));
    EXPECT_TRUE(fs::exists(data / "comment_log.json"));
    EXPECT_FALSE(utils::bot_lock_held());
    release.set_value();
    for (int i = 0; i < 500 && tasks.running_task(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(tasks.task(job)["status"], "done");
  }
}

TEST_F(BackupRoutes, ARestoreRefusedForTheLockNamesItsHolderAndOneThatRanLeavesTheLockFree) {
  fs::create_directories(core::BACKUP_DIR());
  test::write_file(core::BACKUP_DIR() / "b.json", R"({"bot_memory.json": {"facts": []}})");
  struct Row {
    const char* name;
    std::vector<std::string> flags;
    std::string message;  // "#" stands for the holder's id
  };
  const Row rows[] = {
      {"standby", {"--standby"}, "检测到待机模式正在运行（PID: #），请先停止它再恢复"},
      {"an agent started from the console", {"--console"}, "检测到另一个机器人实例正在运行（PID: #），请先停止它再恢复"},
      {"another panel's own work", {"--serve"}, "网页面板正在恢复备份、恢复出厂设置或执行排队任务（PID: #），请在它完成后再恢复"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::BotLockHolder holder(row.flags);
    ASSERT_TRUE(holder.holds());
    int status = 0;
    Json answer = post("/api/import/apply", {{"filename", "b.json"}}, &status);
    EXPECT_EQ(status, 409);
    EXPECT_EQ(answer["message"], utils::replace_all(row.message, "#", std::to_string(holder.pid())));
    EXPECT_FALSE(fs::exists(dir / "bot_memory.json"));
    EXPECT_EQ(test::read_file(core::BOT_LOCK_FILE()), std::to_string(holder.pid())) << "the holder's lock stays";
  }

  EXPECT_EQ(post("/api/import/apply", {{"filename", "b.json"}})["ok"], true);
  EXPECT_TRUE(fs::exists(dir / "bot_memory.json"));
  EXPECT_FALSE(utils::bot_lock_held());
  EXPECT_FALSE(fs::exists(core::BOT_LOCK_FILE())) << "the restore gave its lock back";
}

TEST_F(BackupRoutes, AResetTokenWorksOnceWithinSixtySecondsForTheRequestedGroups) {
  using namespace std::chrono_literals;
  auto t0 = std::chrono::system_clock::now();
  utils::TimePoint clock = t0;
  utils::detail::set_now_for_tests([&] { return clock; });
  const Json groups = {"credentials_runtime", "knowledge_generated"};
  auto request = [&](const Json& body) {
    clock = t0;
    Json answer = post("/api/factory-reset/request", body);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["preview"]["selected_groups"], groups);
    // The confirmation lists only the paths that are there.
    for (const Json& g : answer["preview"]["groups"]) {
      for (const Json& path : g["existing"]) EXPECT_TRUE(fs::exists(path.get<std::string>())) << path;
      for (const Json& path : g["paths"]) {
        const bool listed = std::find(g["existing"].begin(), g["existing"].end(), path) != g["existing"].end();
        EXPECT_EQ(listed, fs::exists(path.get<std::string>())) << path;
      }
    }
    return answer["token"].get<std::string>();
  };
  struct Row {
    const char* name;
    std::chrono::seconds delay;
    Json groups;
    bool right_token;
  } rows[] = {
      {"61 s late", 61s, nullptr, true},
      {"groups in another order", 1s, {"knowledge_generated", "credentials_runtime"}, true},
      {"wrong token", 1s, nullptr, false},
  };
  for (const Row& row : rows) {
    std::string token = request({{"selected_groups", groups}});
    clock = t0 + row.delay;
    Json body = {{"confirm_token", row.right_token ? token : token + "0"}};
    if (!row.groups.is_null()) body["selected_groups"] = row.groups;
    int status = 0;
    Json answer = post("/api/factory-reset", body, &status);
    EXPECT_EQ(status, 403) << row.name;
    EXPECT_EQ(answer["message"], "确认令牌无效或已过期，请重新请求令牌") << row.name;
    // A refused confirmation also ends the request.
    EXPECT_EQ(post("/api/factory-reset", {{"confirm_token", token}}, &status)["ok"], false) << row.name;
    EXPECT_EQ(status, 403) << row.name;
    EXPECT_TRUE(fs::exists(data / "config.json")) << row.name;
  }

  // A valid token works once.
  {
    clock = t0;
    std::string models_token = post("/api/factory-reset/request", {{"selected_groups", Json::array({"local_models"})}})["token"];
    int status = 0;
    EXPECT_EQ(post("/api/factory-reset", {{"confirm_token", models_token}}, &status)["selected_groups"], Json::array({"local_models"}));
    EXPECT_EQ(status, 200);
    post("/api/factory-reset", {{"confirm_token", models_token}}, &status);
    EXPECT_EQ(status, 403);
  }

  std::string token = request({{"selected_groups", {"knowledge_generated", "credentials_runtime"}}});
  clock = t0 + 60s;
  const std::string old_cookie = cookie;
  int status = 0;
  Json answer = post("/api/factory-reset", {{"confirm_token", token}, {"current_password", "pass1234"}}, &status);
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["selected_groups"], groups);
  EXPECT_FALSE(fs::exists(data / "config.json"));
  EXPECT_TRUE(panel->log().lines().empty());
  // The browser is logged out: its session is gone, so the gate starts again at the disclaimer.
  cookie = old_cookie;
  EXPECT_EQ(get("/api/backup/options", &status)["message"], "请先确认免责声明");
  EXPECT_EQ(status, 401);
}

// A reset that deletes the panel's account (with the login data) would leave the panel to whoever
// sets it up next: its confirmation asks for the current password, or the recovery code, which it
// spends. A refused proof deletes nothing and leaves the request for a retry; a reset that keeps the
// account asks for nothing.
TEST_F(BackupRoutes, AResetThatDeletesTheAccountAsksForTheCurrentPassword) {
  test::write_file(data / "comment_log.json", "{}");
  for (const Json& groups : {Json{"knowledge_generated"}, Json{"local_models", "backup_files"}}) {
    const Json request = post("/api/factory-reset/request", {{"selected_groups", groups}});
    EXPECT_EQ(request["password_required"], false) << groups;
    int status = 0;
    EXPECT_EQ(post("/api/factory-reset", {{"confirm_token", request["token"]}}, &status)["ok"], true) << groups;
    EXPECT_EQ(status, 200) << groups;
  }

  const Json request = post("/api/factory-reset/request", {{"selected_groups", {"credentials_runtime", "knowledge_generated"}}});
  EXPECT_EQ(request["password_required"], true);
  const std::string token = request["token"];
  const std::string recovery = test::read_file(panel->recovery_file());
  const std::string code = recovery.substr(recovery.find("一次性恢复码: ") + std::string("一次性恢复码: ").size(), 29);
  struct Row {
    const char* name;
    Json password;  // null: none sent
    int status;
    const char* message;
  } rows[] = {
      {"no password", nullptr, 400, "请输入当前密码"},
      {"an empty one", "", 400, "请输入当前密码"},
      {"a wrong one", "pass12345", 403, "当前密码不正确"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json body = {{"confirm_token", token}};
    if (!row.password.is_null()) body["current_password"] = row.password;
    int status = 0;
    EXPECT_EQ(post("/api/factory-reset", body, &status), (Json{{"ok", false}, {"message", row.message}}));
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(account_of(config_now()["web"]), stored_account);
    EXPECT_TRUE(fs::exists(data / "comment_log.json"));
  }

  // The recovery code is a proof too, spent even when the reset is then refused (here by a job of
  // the panel that starts right then): the file holds a new one.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TaskTable& tasks = panel->tasks();
  detail::set_before_gate_close_for_tests([&] {
    tasks._start_task("准备学习 1 个视频...", [&tasks, released](const std::string& id) {
      released.wait();
      tasks._finish_task(id, Json::object());
    });
  });
  int status = 0;
  Json answer = post("/api/factory-reset", {{"confirm_token", token}, {"current_password", code}}, &status);
  detail::set_before_gate_close_for_tests({});
  EXPECT_EQ(status, 409) << answer.dump();
  release.set_value();
  for (int i = 0; i < 500 && tasks.running_task(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(data / "comment_log.json"));
  EXPECT_FALSE(_verify_password(code, config_now()["web"]["recovery_code"].get<std::string>())) << "the code was used";
  EXPECT_THAT(test::read_file(panel->recovery_file()), Not(HasSubstr(code)));
  answer = post("/api/factory-reset", {{"confirm_token", token}, {"current_password", code}}, &status);
  EXPECT_EQ(status, 403);
  EXPECT_EQ(answer["message"], "当前密码不正确");

  answer = post("/api/factory-reset", {{"confirm_token", token}, {"current_password", "pass1234"}}, &status);
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_FALSE(fs::exists(data / "config.json"));
  EXPECT_FALSE(fs::exists(data / "comment_log.json"));
}

// Guesses of the password through the reset count with the logins: past the limit neither the
// reset nor a login takes even the right one.
TEST_F(BackupRoutes, GuessesOfThePasswordThroughTheResetCountWithTheLogins) {
  const std::string token = post("/api/factory-reset/request", Json::object())["token"];
  int status = 0;
  for (std::size_t i = 0; i < LOGIN_ATTEMPTS; ++i) {
    post("/api/factory-reset", {{"confirm_token", token}, {"current_password", "guess"}}, &status);
    EXPECT_EQ(status, 403) << i;
  }
  EXPECT_EQ(post("/api/factory-reset", {{"confirm_token", token}, {"current_password", "pass1234"}}, &status)["message"],
            "尝试次数过多，请5分钟后再试");
  EXPECT_EQ(status, 429);
  EXPECT_EQ(post("/api/auth/login", {{"username", "alice"}, {"password", "pass1234"}}, &status)["message"],
            "登录尝试次数过多，请5分钟后再试");
  EXPECT_TRUE(fs::exists(data / "config.json"));
}

TEST_F(BackupRoutes, OptionsAndListingDescribeGroupsAndNewestBackupsFirst) {
  test::write_file(core::DEFAULT_KNOWLEDGE_BASE_DIR() / "a.md", std::string(1536, 'x'));
  test::write_file(core::HIGHLIGHTS_DIR() / "deep" / "b.md", std::string(1048576, 'y'));
  Json options = get("/api/backup/options");
  ASSERT_EQ(options["groups"].size(), 4u);
  EXPECT_EQ(options["groups"][2]["id"], "knowledge");
  EXPECT_EQ(options["groups"][2]["size"], "1.00 MB");
  EXPECT_EQ(options["groups"][2]["default"], true);
  EXPECT_EQ(options["groups"][3]["size"], "0.0 KB");

  fs::create_directories(core::BACKUP_DIR());
  for (int i = 0; i < 22; ++i) {
    fs::path f = core::BACKUP_DIR() / ("b" + std::to_string(i) + (i % 2 ? ".zip" : ".json"));
    test::write_file(f, std::string(2048, 'z'));
    fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::hours(30 - i));
  }
  test::write_file(core::BACKUP_DIR() / "notes.txt", "x");
  Json files = get("/api/import")["files"];
  ASSERT_EQ(files.size(), 20u);
  EXPECT_EQ(files[0]["name"], "b21.zip");
  EXPECT_EQ(files[19]["name"], "b2.json");
  EXPECT_EQ(files[0]["size"], "2.0K");
}

// A backup of three groups, the last one large: while that one is put in place the panel still
// holds the agent lock, so a monitor or agent starting then is refused; afterwards it is free.
TEST_F(BackupRoutes, ARestoreHoldsTheLockWhileItsLaterGroupIsWritten) {
  test::write_file(data / "mood_state.json", R"({"mood": "old"})");
  const std::string kb = core::DEFAULT_KNOWLEDGE_BASE_DIR().filename().string();
  Entries entries = {{"manifest.json", manifest({"settings", "memory", "knowledge"})},
                     {"settings/config.json", Json{{"persona", {{"prompt_name", "备份"}}}}.dump()},
                     {"memory/mood_state.json", R"({"mood": "new"})"}};
  for (int i = 0; i < 300; ++i) {
    entries.push_back({"knowledge/" + kb + "/AI/n" + std::to_string(i) + ".md", std::string(16384, static_cast<char>('a' + i % 26))});
  }
  fs::create_directories(core::BACKUP_DIR());
  make_zip(backup("big.zip"), entries);
  int knowledge_calls = 0;
  detail::set_restore_group_hook_for_tests([&](std::string_view group) {
    if (group != "knowledge") return;
    ++knowledge_calls;
    EXPECT_EQ(Json::parse(test::read_file(data / "mood_state.json"))["mood"], "new") << "the earlier group is in place";
    EXPECT_TRUE(utils::bot_lock_held());
    EXPECT_EQ(test::read_file(core::BOT_LOCK_FILE()), std::to_string(::getpid()));
    EXPECT_FALSE(test::BotLockHolder({"--monitor"}).holds()) << "an agent role starting now is refused";
    ChildResult monitor = panel->children()._start_monitor_process();
    EXPECT_FALSE(monitor.ok);
    EXPECT_THAT(monitor.message, HasSubstr("正在恢复备份"));
  });
  int status = 0;
  Json answer = post("/api/import/apply", {{"filename", "big.zip"}}, &status);
  detail::set_restore_group_hook_for_tests({});
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["message"], "已恢复 302 个文件");
  EXPECT_EQ(knowledge_calls, 1);
  EXPECT_EQ(test::read_file(core::DEFAULT_KNOWLEDGE_BASE_DIR() / "AI" / "n299.md"), std::string(16384, 'n'));
  EXPECT_EQ(config_now()["persona"]["prompt_name"], "备份");
  EXPECT_FALSE(utils::bot_lock_held());
  EXPECT_FALSE(fs::exists(core::BOT_LOCK_FILE()));
}

// A real backup whose last entry (a note) is damaged: the restore puts nothing back, the settings,
// the personas and every other file stay byte for byte, and the answer says so.
TEST_F(BackupRoutes, ABackupWithADamagedLastEntryRestoresNothingAndSaysSo) {
  test::write_file(data / "personas.json", R"({"active": "备份时的人设"})");
  std::string note;
  for (int i = 0; i < 400; ++i) note += "第" + std::to_string(i * 7919 % 1000) + "行 ";
  test::write_file(core::DEFAULT_KNOWLEDGE_BASE_DIR() / "AI" / "note.md", note);
  Json exported = post("/api/export", {{"groups", {"settings", "memory", "knowledge"}}});
  ASSERT_EQ(exported["ok"], true) << exported.dump();
  const fs::path file = exported["path"].get<std::string>();
  const std::string last = "knowledge/" + core::DEFAULT_KNOWLEDGE_BASE_DIR().filename().string() + "/AI/note.md";
  damage_entry(file, last);

  // What changed since the backup, which a restore would take back.
  test::write_file(data / "personas.json", R"({"active": "之后新建的人设"})");
  Json cfg = config_now();
  cfg["persona"]["prompt_name"] = "之后的名字";
  test::write_file(data / "config.json", cfg.dump(4));
  fs::remove(core::DEFAULT_KNOWLEDGE_BASE_DIR() / "AI" / "note.md");
  auto data_before = test::file_tree(dir.path());
  const auto kb_before = test::file_tree(core::DEFAULT_KNOWLEDGE_BASE_DIR());

  int status = 0;
  Json answer = post("/api/import/apply", {{"filename", file.filename().string()}}, &status);
  EXPECT_EQ(status, 400);
  const std::string message = answer["message"].get<std::string>();
  EXPECT_THAT(message, ::testing::StartsWith("恢复失败：备份条目损坏（" + last + "）"));
  EXPECT_THAT(message, HasSubstr("当前数据未作改动"));
  auto data_after = test::file_tree(dir.path());
  // The panel's own log tells of the failure.
  for (auto* tree : {&data_before, &data_after}) tree->erase("Data/web_bot_runtime.log");
  EXPECT_EQ(data_after, data_before);
  EXPECT_EQ(test::file_tree(core::DEFAULT_KNOWLEDGE_BASE_DIR()), kb_before);
  EXPECT_FALSE(fs::exists(core::BOT_LOCK_FILE()));

  // A damaged entry that no group restores refuses the archive all the same.
  make_zip(backup("extra.zip"), {{"manifest.json", manifest({"memory"})},
                                 {"memory/personas.json", R"({"active": "备份时的人设"})"},
                                 {"extra/data.bin", note}});
  damage_entry(backup("extra.zip"), "extra/data.bin");
  answer = post("/api/import/apply", {{"filename", "extra.zip"}}, &status);
  EXPECT_EQ(status, 400);
  EXPECT_THAT(answer["message"].get<std::string>(),
              ::testing::StartsWith("恢复失败：备份条目损坏（extra/data.bin）：压缩包已损坏，其中的数据无法读取。"));
  // The archive library's own text stays in the log.
  EXPECT_THAT(answer["message"].get<std::string>(), ::testing::Not(HasSubstr("Zlib")));
  EXPECT_EQ(test::read_file(data / "personas.json"), R"({"active": "之后新建的人设"})");
}

// A console save that reaches the settings while a restore writes them waits for it: the file
// holds the restored settings and the console's change, never one written over the other.
TEST_F(BackupRoutes, ARestoreAndAConsoleSaveAtOnceLeaveOneWholeSettingsFile) {
  test::write_file(data / "mood_state.json", R"({"mood": "old"})");
  Json restored = config_now();
  restored["persona"]["prompt_name"] = "备份的名字";
  fs::create_directories(core::BACKUP_DIR());
  make_zip(backup("s.zip"), {{"manifest.json", manifest({"settings", "memory"})},
                             {"settings/config.json", restored.dump()},
                             {"memory/mood_state.json", R"({"mood": "new"})"}});
  std::thread console;
  core::ConfigSave saved;
  detail::set_restore_group_hook_for_tests([&](std::string_view group) {
    if (group != "settings") return;
    const int fd = ::open((data / ".config.json.lock").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the restore writes the settings under the settings lock";
    ::close(fd);
    console = std::thread([&] {
      saved = core::update_config(
          [](Json& cfg) {
            cfg["interaction"]["learn_min_score"] = 9.5;
            return true;
          },
          std::nullopt, data / "config.json");
    });
  });
  int status = 0;
  Json answer = post("/api/import/apply", {{"filename", "s.zip"}}, &status);
  detail::set_restore_group_hook_for_tests({});
  ASSERT_TRUE(console.joinable());
  console.join();
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_TRUE(saved.ok()) << saved.message;
  const Json now = config_now();
  EXPECT_EQ(now["persona"]["prompt_name"], "备份的名字");
  EXPECT_EQ(now["interaction"]["learn_min_score"], 9.5);
  EXPECT_EQ(account_of(now["web"]), stored_account);
}

// Settings refused by their check come last, after the other groups went in: those are taken back,
// a replaced file and a new one alike, and so are the folders made for them.
TEST_F(BackupRoutes, RefusedSettingsTakeBackTheGroupsPutInBeforeThem) {
  test::write_file(data / "mood_state.json", R"({"mood": "old"})");
  const std::string kb = core::DEFAULT_KNOWLEDGE_BASE_DIR().filename().string();
  fs::remove_all(core::DEFAULT_KNOWLEDGE_BASE_DIR());
  fs::create_directories(core::BACKUP_DIR());
  make_zip(backup("r.zip"), {{"manifest.json", manifest({"settings", "memory", "knowledge"})},
                             {"settings/config.json", refused_settings().dump()},
                             {"memory/mood_state.json", R"({"mood": "new"})"},
                             {"knowledge/" + kb + "/AI/new.md", "# new"}});
  const std::string settings_before = test::read_file(data / "config.json");
  expect_refused_and_unchanged("r.zip");
  EXPECT_EQ(test::read_file(data / "config.json"), settings_before);
  EXPECT_FALSE(fs::exists(core::DEFAULT_KNOWLEDGE_BASE_DIR()));
}

// A backup saved before today's range table holds values outside it, which nobody can change inside
// the backup: the restore puts each in range and names it (the field, the value in the backup, the
// value restored), and the rest of the backup goes in as it is.
TEST_F(BackupRoutes, ABackupWithValuesOutsideTodaysRangesRestoresThemInRangeAndNamesThem) {
  test::write_file(data / "mood_state.json", R"({"mood": "old"})");
  Json old = config_now();
  old["interaction"]["max_energy"] = 5000;
  old["interaction"]["prob_coin"] = "经常";
  old["persona"]["prompt_name"] = "备份的名字";
  old["energy"]["rounds_min"] = 5;
  old["energy"]["rounds_max"] = 3;
  fs::create_directories(core::BACKUP_DIR());
  make_zip(backup("old.zip"), {{"manifest.json", manifest({"settings", "memory"})},
                               {"settings/config.json", old.dump()},
                               {"memory/mood_state.json", R"({"mood": "new"})"}});
  test::write_file(backup("old.json"), Json{{"config.json", old}}.dump());
  const std::vector<std::string> named = {
      "最大精力值（interaction.max_energy）：备份中为 5000，已恢复为 1000（允许范围 1–1000）",
      "投币概率（interaction.prob_coin）：备份中为 经常，不是有效的数字，已恢复为默认值 0.25（允许范围 0–1）",
      "恢复轮数（最大）（energy.rounds_max）：备份中为 3，小于恢复轮数（最小） 5，已恢复为 5"};
  const Json now = config_now();
  for (const auto& [name, restored] : {std::pair<std::string, std::string>{"old.zip", "已恢复 2 个文件"}, {"old.json", "已导入 1 个文件"}}) {
    SCOPED_TRACE(name);
    test::write_file(data / "config.json", now.dump(4));
    int status = 0;
    const Json answer = post("/api/import/apply", {{"filename", name}}, &status);
    ASSERT_EQ(status, 200) << answer.dump();
    EXPECT_EQ(answer["message"], restored + "。以下设置超出现在的允许范围，已调整后恢复：" + utils::join(named, "；"));
    EXPECT_EQ(answer["fitted"], Json(named));
    const Json cfg = config_now();
    EXPECT_EQ(cfg["interaction"]["max_energy"], 1000);
    EXPECT_EQ(cfg["interaction"]["prob_coin"], 0.25);
    EXPECT_EQ(cfg["persona"]["prompt_name"], "备份的名字");
    EXPECT_EQ(cfg["energy"]["rounds_max"], 5);
  }
  EXPECT_EQ(Json::parse(test::read_file(data / "mood_state.json"))["mood"], "new");
}

// A disk that runs out of room while a restore writes: the answer names the file that could not be
// written, in the panel's words, for an archive's entry and a JSON export's document alike.
TEST_F(BackupRoutes, ARestoreOnAFullDiskNamesTheFileItCouldNotWrite) {
  const std::string kb = core::DEFAULT_KNOWLEDGE_BASE_DIR().filename().string();
  fs::create_directories(core::BACKUP_DIR());
  make_zip(backup("full.zip"), {{"manifest.json", manifest({"knowledge"})}, {"knowledge/" + kb + "/AI/full-note.md", "# note"}});
  test::write_file(backup("full.json"), Json{{"bot_memory.json", {{"facts", {"z"}}}}}.dump());
  struct Row {
    const char* backup;
    const char* marker;
    fs::path target;
  } rows[] = {
      {"full.zip", "full-note.md", fs::weakly_canonical(core::DEFAULT_KNOWLEDGE_BASE_DIR() / "AI" / "full-note.md")},
      {"full.json", "bot_memory.json", dir / "bot_memory.json"},
  };
  for (const Row& row : rows) {
    auto before = test::file_tree(dir.path());
    int status = 0;
    Json answer;
    {
      test::FullDisk full(row.marker);
      answer = post("/api/import/apply", {{"filename", row.backup}}, &status);
      EXPECT_GT(full.refused(), 0) << row.backup;
    }
    EXPECT_EQ(status, 500) << row.backup;
    EXPECT_EQ(answer["message"], "恢复失败：无法写入 " + row.target.string() +
                                     "，请检查磁盘空间和文件夹权限。当前数据未作改动，请换一个备份再试，详细原因已写入面板日志。");
    auto after = test::file_tree(dir.path());
    for (auto* tree : {&before, &after}) tree->erase("Data/web_bot_runtime.log");
    EXPECT_EQ(after, before) << row.backup;
  }
  EXPECT_FALSE(fs::exists(core::DEFAULT_KNOWLEDGE_BASE_DIR() / "AI"));
}

TEST_F(BackupRoutes, TheListingSaysWhatEachBackupWouldReplace) {
  fs::create_directories(core::BACKUP_DIR());
  make_zip(backup("a.zip"), {{"manifest.json", manifest({"knowledge", "settings"})}, {"settings/config.json", "{}"}});
  test::write_file(backup("b.json"), R"({"config.json": {}, "bilibili_cookies.json": {}})");
  test::write_file(backup("c.zip"), "not a zip");
  std::map<std::string, Json> contents;
  const Json listing = get("/api/import");
  for (const Json& f : listing["files"]) contents[f["name"].get<std::string>()] = f["contents"];
  ASSERT_EQ(contents.size(), 3u) << listing.dump();
  EXPECT_EQ(contents["a.zip"], Json({"设置（已脱敏）", "知识库与收藏归档"}));
  EXPECT_EQ(contents["b.json"], Json({"设置", "B站登录 Cookie"}));
  EXPECT_EQ(contents["c.zip"], Json::array());
}

// A monitor that runs when the reset is confirmed keeps its folder and its lock; one that starts
// while the reset deletes is refused, before and after the data folder is emptied.
TEST_F(BackupRoutes, AResetLeavesARunningMonitorItsFolderAndHoldsTheLockWhileItDeletes) {
  test::write_file(data / "comment_log.json", "{}");
  std::string token = post("/api/factory-reset/request", Json::object())["token"];
  {
    test::BotLockHolder monitor({"--monitor"});
    ASSERT_TRUE(monitor.holds());
    int status = 0;
    Json answer = post("/api/factory-reset", {{"confirm_token", token}}, &status);
    EXPECT_EQ(status, 409);
    EXPECT_EQ(answer["message"], "实时监听正在运行，请先停止后再恢复出厂设置");
    EXPECT_TRUE(fs::exists(data / "comment_log.json"));
    EXPECT_EQ(test::read_file(core::BOT_LOCK_FILE()), std::to_string(monitor.pid()));
  }

  int calls = 0;
  core::detail::set_before_reset_delete_for_tests([&](const fs::path& target) {
    if (++calls > 2) return;
    EXPECT_TRUE(utils::bot_lock_held()) << target;
    EXPECT_EQ(test::read_file(core::BOT_LOCK_FILE()), std::to_string(::getpid())) << target;
    EXPECT_FALSE(test::BotLockHolder({"--monitor"}).holds()) << target;
    ChildResult monitor = panel->children()._start_monitor_process();
    EXPECT_FALSE(monitor.ok) << target;
    EXPECT_EQ(monitor.message, "正在恢复出厂设置（PID: " + std::to_string(::getpid()) + "），请在它完成后再启动。") << target;
  });
  int status = 0;
  Json answer = post("/api/factory-reset", {{"confirm_token", token}, {"current_password", "pass1234"}}, &status);
  core::detail::set_before_reset_delete_for_tests({});
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_GT(calls, 2);
  EXPECT_FALSE(fs::exists(data / "comment_log.json"));
  EXPECT_FALSE(utils::bot_lock_held());
  EXPECT_FALSE(fs::exists(core::BOT_LOCK_FILE()));
}

// A folder the settings name in the home folder is offered by its real path and deleted only when
// the request ticked it; a tick of anything else is refused, and a scope that changed after the
// request deletes nothing.
TEST_F(BackupRoutes, AResetDeletesAFolderOutsideTheDataFolderOnlyWhenTicked) {
  const fs::path documents = fs::weakly_canonical(utils::expand_user("~")) / "Documents";
  test::write_file(documents / "important.txt", "mine");
  Json cfg = config_now();
  cfg["document_export"]["output_dir"] = "~/Documents";
  test::write_file(data / "config.json", cfg.dump(4));
  const Json groups = {"knowledge_generated"};

  int status = 0;
  Json refused = post("/api/factory-reset/request", {{"selected_groups", groups}, {"selected_outside", {"/etc"}}}, &status);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(refused["message"], core::ResetScopeChanged().what());

  Json request = post("/api/factory-reset/request", {{"selected_groups", groups}});
  EXPECT_EQ(request["preview"]["groups"][1]["outside"],
            Json::array({{{"path", documents.string()}, {"files", 1}, {"bytes", 4}, {"selected", false},
                          {"groups", {"knowledge_generated"}}, {"settings", {"document_export.output_dir"}}}}));
  ASSERT_EQ(post("/api/factory-reset", {{"confirm_token", request["token"]}}, &status)["ok"], true);
  EXPECT_TRUE(fs::exists(documents / "important.txt"));

  request = post("/api/factory-reset/request", {{"selected_groups", groups}, {"selected_outside", {documents.string()}}});
  EXPECT_EQ(request["preview"]["selected_outside"], Json::array({documents.string()}));
  // The settings change between the request and the confirmation: the confirmed list no longer holds.
  test::write_file(dir / "elsewhere" / "x.md", "x");
  Json moved = cfg;
  moved["knowledge_base_dir"] = (dir / "elsewhere").string();
  test::write_file(data / "config.json", moved.dump(4));
  Json changed = post("/api/factory-reset", {{"confirm_token", request["token"]}}, &status);
  EXPECT_EQ(status, 409);
  EXPECT_THAT(changed["message"].get<std::string>(), HasSubstr("未删除任何内容"));
  EXPECT_TRUE(fs::exists(documents / "important.txt"));

  test::write_file(data / "config.json", cfg.dump(4));
  request = post("/api/factory-reset/request", {{"selected_groups", groups}, {"selected_outside", {documents.string()}}});
  ASSERT_EQ(post("/api/factory-reset", {{"confirm_token", request["token"]}}, &status)["ok"], true);
  EXPECT_FALSE(fs::exists(documents));
  EXPECT_TRUE(fs::exists(documents.parent_path()));
}

// The export folder and the speech-model folder are both ~/Media: the request offers it once, told by
// both groups and settings, and the reset deletes it only when ticked, once; a ticked one gone before the confirmation answers 409
// with nothing deleted.
TEST_F(BackupRoutes, AResetOffersAFolderTwoGroupsNameOnceAndRefusesOneThatVanished) {
  const fs::path media = fs::weakly_canonical(utils::expand_user("~")) / "Media";
  test::write_file(media / "v.mp4", "video");
  Json cfg = config_now();
  cfg["document_export"]["output_dir"] = "~/Media";
  cfg["asr"]["funasr_model_dir"] = "~/Media";
  test::write_file(data / "config.json", cfg.dump(4));
  const Json groups = {"knowledge_generated", "local_models"};
  auto offered = [](const Json& request) {
    Json all = Json::array();
    for (const Json& g : request["preview"]["groups"]) {
      for (const Json& f : g["outside"]) {
        all.push_back({{"group", g["id"]}, {"path", f["path"]}, {"groups", f["groups"]}, {"settings", f["settings"]}});
      }
    }
    return all;
  };

  int status = 0;
  Json request = post("/api/factory-reset/request", {{"selected_groups", groups}});
  EXPECT_EQ(offered(request), Json::array({{{"group", "knowledge_generated"},
                                            {"path", media.string()},
                                            {"groups", {"knowledge_generated", "local_models"}},
                                            {"settings", {"document_export.output_dir", "asr.funasr_model_dir"}}}}));
  ASSERT_EQ(post("/api/factory-reset", {{"confirm_token", request["token"]}}, &status)["ok"], true);
  EXPECT_EQ(test::read_file(media / "v.mp4"), "video");

  request = post("/api/factory-reset/request", {{"selected_groups", groups}, {"selected_outside", {media.string()}}});
  Json answer = post("/api/factory-reset", {{"confirm_token", request["token"]}}, &status);
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(std::count(answer["deleted"].begin(), answer["deleted"].end(), Json(media.string())), 1);
  EXPECT_FALSE(fs::exists(media));

  test::write_file(media / "v.mp4", "video");
  test::write_file(dir / "KnowledgeBase" / "n.md", "note");
  request = post("/api/factory-reset/request", {{"selected_groups", groups}, {"selected_outside", {media.string()}}});
  fs::remove_all(media);
  answer = post("/api/factory-reset", {{"confirm_token", request["token"]}}, &status);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(answer["message"], core::ResetScopeChanged().what());
  EXPECT_EQ(test::read_file(dir / "KnowledgeBase" / "n.md"), "note");
}

// One unsafe entry beside good ones refuses the whole backup, naming the entry: the data folder,
// the knowledge base and the folder a link leads to stay byte for byte.
TEST_F(BackupRoutes, AnUnsafeEntryRefusesTheWholeBackupNamingIt) {
  fs::create_directories(core::BACKUP_DIR());
  test::write_file(data / "mood_state.json", R"({"mood": "old"})");
  const std::string kb = core::DEFAULT_KNOWLEDGE_BASE_DIR().filename().string();
  const fs::path outside = dir / "outside";
  test::write_file(outside / "keep.md", "mine");
  test::write_file(core::DEFAULT_KNOWLEDGE_BASE_DIR() / "AI" / "old.md", "old");
  fs::create_directory_symlink(outside, core::DEFAULT_KNOWLEDGE_BASE_DIR() / "link");
  const std::string linked = "knowledge/" + kb + "/AI/linked";
  const struct {
    const char* name;
    std::string entry;
    std::string why;
    std::string below = {};  // a further entry below `entry`
  } rows[] = {
      {"an absolute name", (outside / "planted.md").string(), "绝对路径"},
      {"a .. step below a folder", "knowledge/" + kb + "/AI/../../escaped.md", "路径中含有“..”"},
      {"a .. step at the top", "../planted.json", "路径中含有“..”"},
      {"a .. step with backslashes", "knowledge\\..\\..\\planted.md", "路径中含有“..”"},
      {"a path through a link out of its folder", "knowledge/" + kb + "/link/planted.md", "经由链接指向 " + kb + " 之外"},
      // As an archived link that has a file below it: the entry would be a file and a folder.
      {"an entry with another entry below it", linked, "它下面还有条目 " + linked + "/planted.md", linked + "/planted.md"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Entries entries = {{"manifest.json", manifest({"memory", "knowledge"})},
                       {"memory/mood_state.json", R"({"mood": "new"})"},
                       {row.entry, "planted"},
                       {"knowledge/" + kb + "/AI/old.md", "new"}};
    if (!row.below.empty()) entries.emplace_back(row.below, "planted");
    make_zip(backup("unsafe.zip"), entries);
    auto data_before = test::file_tree(dir.path());
    const auto kb_before = test::file_tree(core::DEFAULT_KNOWLEDGE_BASE_DIR());
    int status = 0;
    const Json answer = post("/api/import/apply", {{"filename", "unsafe.zip"}}, &status);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(answer["message"], "恢复失败：备份中有不安全的条目 " + row.entry + "（" + row.why +
                                     "），整个备份未恢复。当前数据未作改动，请换一个备份再试，详细原因已写入面板日志。");
    auto data_after = test::file_tree(dir.path());
    for (auto* tree : {&data_before, &data_after}) tree->erase("Data/web_bot_runtime.log");
    EXPECT_EQ(data_after, data_before);
    EXPECT_EQ(test::file_tree(core::DEFAULT_KNOWLEDGE_BASE_DIR()), kb_before);
  }
}

// An entry that is no plain file or folder: written out, a link's entry would become a file that
// holds the link's target. Alone or among others, the whole backup is refused, naming it.
TEST_F(BackupRoutes, ALinkOrOtherSpecialEntryRefusesTheWholeBackupNamingIt) {
  fs::create_directories(core::BACKUP_DIR());
  test::write_file(data / "mood_state.json", R"({"mood": "old"})");
  const std::string kb = core::DEFAULT_KNOWLEDGE_BASE_DIR().filename().string();
  test::write_file(core::DEFAULT_KNOWLEDGE_BASE_DIR() / "AI" / "old.md", "old");
  const std::string link = "knowledge/" + kb + "/evil_link.md";
  const Entries others = {{"manifest.json", manifest({"memory", "knowledge"})},
                          {"memory/mood_state.json", R"({"mood": "new"})"},
                          {"knowledge/" + kb + "/AI/old.md", "new"}};
  const struct {
    const char* name;
    bool alone;
    mode_t type;
    const char* why;
  } rows[] = {
      {"a link among others", false, S_IFLNK, "它是符号链接，不是普通文件或文件夹"},
      {"a link alone", true, S_IFLNK, "它是符号链接，不是普通文件或文件夹"},
      {"a pipe among others", false, S_IFIFO, "它不是普通文件或文件夹"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Entries entries = row.alone ? Entries{} : others;
    entries.emplace_back(link, "/etc/passwd");
    make_zip(backup("link.zip"), entries);
    make_special(backup("link.zip"), link, row.type);
    auto before = test::file_tree(dir.path());
    const auto kb_before = test::file_tree(core::DEFAULT_KNOWLEDGE_BASE_DIR());
    int status = 0;
    const Json answer = post("/api/import/apply", {{"filename", "link.zip"}}, &status);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(answer["message"], "恢复失败：备份中有不安全的条目 " + link + "（" + row.why +
                                     "），整个备份未恢复。当前数据未作改动，请换一个备份再试，详细原因已写入面板日志。");
    auto after = test::file_tree(dir.path());
    for (auto* tree : {&before, &after}) tree->erase("Data/web_bot_runtime.log");
    EXPECT_EQ(after, before);
    EXPECT_EQ(test::file_tree(core::DEFAULT_KNOWLEDGE_BASE_DIR()), kb_before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(core::DEFAULT_KNOWLEDGE_BASE_DIR() / "evil_link.md")));
  }
}

// A number too large for a double, which the JSON reader refuses outright, is a value out of range
// like any other: fitted, and named with what the backup held and what it became.
TEST_F(BackupRoutes, ANumberBeyondADoubleInTheSettingsIsFittedAndNamed) {
  Json old = config_now();
  old["interaction"]["max_energy"] = 123456789;
  std::string text = old.dump();
  text = utils::replace_all(text, "123456789", "1e400");
  fs::create_directories(core::BACKUP_DIR());
  make_zip(backup("huge.zip"), {{"manifest.json", manifest({"settings"})}, {"settings/config.json", text}});
  test::write_file(backup("huge.json"), "{\"config.json\": " + text + "}");
  const std::string named = "最大精力值（interaction.max_energy）：备份中为 1e400，已恢复为 1000（允许范围 1–1000）";
  const Json now = config_now();
  for (const auto& [name, restored] : {std::pair<std::string, std::string>{"huge.zip", "已恢复 1 个文件"}, {"huge.json", "已导入 1 个文件"}}) {
    SCOPED_TRACE(name);
    test::write_file(data / "config.json", now.dump(4));
    int status = 0;
    const Json answer = post("/api/import/apply", {{"filename", name}}, &status);
    ASSERT_EQ(status, 200) << answer.dump();
    EXPECT_EQ(answer["message"], restored + "。以下设置超出现在的允许范围，已调整后恢复：" + named);
    EXPECT_EQ(answer["fitted"], Json::array({named}));
    EXPECT_EQ(config_now()["interaction"]["max_energy"], 1000);
  }
}

// A manifest that names a group twice: the group goes in once, and when the settings after it are
// refused its files come back as they were, so "当前数据未作改动" holds.
TEST_F(BackupRoutes, ARepeatedGroupGoesInOnceAndItsUndoPutsBackTheOldFiles) {
  fs::create_directories(core::BACKUP_DIR());
  test::write_file(data / "mood_state.json", R"({"mood": "old"})");
  make_zip(backup("twice.zip"), {{"manifest.json", manifest({"memory", "settings", "memory"})},
                                 {"settings/config.json", refused_settings().dump()},
                                 {"memory/mood_state.json", R"({"mood": "new"})"}});
  expect_refused_and_unchanged("twice.zip");

  make_zip(backup("twice_ok.zip"), {{"manifest.json", manifest({"memory", "memory"})}, {"memory/mood_state.json", R"({"mood": "new"})"}});
  int status = 0;
  const Json answer = post("/api/import/apply", {{"filename", "twice_ok.zip"}}, &status);
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["message"], "已恢复 1 个文件");
  EXPECT_EQ(test::read_file(data / "mood_state.json"), R"({"mood": "new"})");
  for (const auto& [name, bytes] : test::file_tree(dir.path())) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
}

// A store that is a link: a restore taken back puts the link back, pointing where it pointed, and
// the file it points to keeps its content.
TEST_F(BackupRoutes, AnUndoPutsBackALinkAsALink) {
  fs::create_directories(core::BACKUP_DIR());
  const fs::path real = dir / "elsewhere" / "mood.json";
  test::write_file(real, R"({"mood": "old"})");
  fs::create_symlink(real, data / "mood_state.json");
  make_zip(backup("link.zip"), {{"manifest.json", manifest({"settings", "memory"})},
                                {"settings/config.json", refused_settings().dump()},
                                {"memory/mood_state.json", R"({"mood": "new"})"}});
  expect_refused_and_unchanged("link.zip");
  ASSERT_TRUE(fs::is_symlink(data / "mood_state.json"));
  EXPECT_EQ(fs::read_symlink(data / "mood_state.json"), real);
  EXPECT_EQ(test::read_file(real), R"({"mood": "old"})");
}

// While a restore holds the agent lock, every route that starts a job of the panel refuses it,
// naming the restore; afterwards the same job starts.
TEST_F(BackupRoutes, AJobStartedWhileARestoreRunsIsRefusedNamingIt) {
  fs::create_directories(core::BACKUP_DIR());
  LearningTools tools;
  tools.analyse = [](std::string, std::string, std::string) -> awaitable<brain::AnalysisOutcome> {
    co_return brain::AnalysisOutcome{true, "评分=8"};
  };
  detail::set_learning_tools_for_tests(tools);
  test::write_file(data / "mood_state.json", R"({"mood": "old"})");
  make_zip(backup("m.zip"), {{"manifest.json", manifest({"memory"})}, {"memory/mood_state.json", R"({"mood": "new"})"}});
  const std::string refusal = "网页面板正在恢复备份（PID: " + std::to_string(::getpid()) + "），请在它完成后再启动新任务";
  const Json learn = {{"bvids", {"BV1xx411c7mD"}}};
  int hooked = 0;
  detail::set_restore_group_hook_for_tests([&](std::string_view) {
    ++hooked;
    for (const auto& [route, body] : {std::pair<std::string, Json>{"/api/action/up-learn", learn},
                                      {"/api/video/timeline/backfill", Json::object()}}) {
      int status = 0;
      const Json answer = post(route, body, &status);
      EXPECT_EQ(status, 409) << route;
      EXPECT_EQ(answer["message"], refusal) << route;
    }
    EXPECT_THROW(panel->tasks()._start_task("排队的任务", [](const std::string&) {}), JobRefused);
  });
  int status = 0;
  const Json answer = post("/api/import/apply", {{"filename", "m.zip"}}, &status);
  detail::set_restore_group_hook_for_tests({});
  EXPECT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(hooked, 1);
  const Json started = post("/api/action/up-learn", learn, &status);
  EXPECT_EQ(status, 200) << started.dump();
  for (int i = 0; i < 500 && panel->tasks().running_task(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  detail::set_learning_tools_for_tests(std::nullopt);
}

// A save of a store that read the old document and writes while the restore reaches that store:
// the restore waits for the store's lock, so the restored document is what stays, and the next
// save reads it.
TEST_F(BackupRoutes, AStoreSavedFromAnOlderReadDuringARestoreKeepsTheRestoredContent) {
  fs::create_directories(core::BACKUP_DIR());
  const fs::path mood = data / "mood_state.json";
  test::write_file(mood, R"({"mood": "old"})");
  test::write_file(data / "personas.json", R"({"active": "old"})");
  make_zip(backup("s.zip"), {{"manifest.json", manifest({"memory"})},
                             {"memory/mood_state.json", R"({"mood": "restored"})"},
                             {"memory/personas.json", R"({"active": "restored"})"}});
  const auto doc = utils::SharedDocument::open(mood);
  std::promise<void> inside, reached;
  std::shared_future<void> restore_reached = reached.get_future().share();
  std::once_flag once;
  // The restore waits for the lock the saver holds, or (without that lock) has replaced the store
  // and goes on to the next file.
  utils::detail::set_replacement_hook_for_tests([&](std::string_view step, const fs::path& file) {
    if ((step == "store-lock-wait" && file == mood) || (step == "swap" && file == data / "personas.json")) {
      std::call_once(once, [&] { reached.set_value(); });
    }
  });
  std::thread saver([&] {
    EXPECT_TRUE(doc->update([&](Json& d) {
      inside.set_value();
      restore_reached.wait();
      d["mood"] = d["mood"].get<std::string>() + "+saved";
      return true;
    }));
  });
  inside.get_future().wait();
  int status = 0;
  const Json answer = post("/api/import/apply", {{"filename", "s.zip"}}, &status);
  saver.join();
  utils::detail::set_replacement_hook_for_tests({});
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(Json::parse(test::read_file(mood))["mood"], "restored");
  ASSERT_TRUE(doc->update([](Json& d) {
    d["mood"] = d["mood"].get<std::string>() + "+later";
    return true;
  }));
  EXPECT_EQ(Json::parse(test::read_file(mood))["mood"], "restored+later");
}

// The model service's key, address and models come together: a backup made before a model was
// chosen keeps the one chosen since, and one that holds a key of its own brings its own.
TEST_F(BackupRoutes, TheModelSettingsOfARestoreStayTogether) {
  struct Row {
    const char* name;
    Json api;       // at the backup
    bool sanitize;
    Json expected;  // after the restore
  };
  const Json live = {{"unified_api_key", "sk-live"}, {"unified_base_url", "http://live.example"}, {"model_brain", "live-model"}};
  const Json old = {{"unified_api_key", "sk-old"}, {"unified_base_url", "http://old.example"}, {"model_brain", "old-model"}};
  const Json unset = {{"unified_api_key", ""}, {"unified_base_url", ""}, {"model_brain", ""}};
  const Row rows[] = {
      {"a shared backup from before a model was set", unset, true, live},
      {"a full backup from before a model was set", unset, false, live},
      {"a shared backup of another model", old, true, live},
      {"a full backup of another model", old, false, old},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json cfg = config_now();
    cfg["api"] = row.api;
    cfg["persona"]["prompt_name"] = "备份的名字";
    test::write_file(data / "config.json", cfg.dump(4));
    int status = 0;
    const Json exported = post("/api/export", {{"groups", {"settings", "memory"}}, {"sanitize", row.sanitize}}, &status);
    ASSERT_EQ(status, 200) << exported.dump();

    cfg = config_now();
    cfg["api"] = live;
    cfg["persona"]["prompt_name"] = "现在的名字";
    test::write_file(data / "config.json", cfg.dump(4));
    const Json answer = post("/api/import/apply", {{"filename", fs::path(exported["path"].get<std::string>()).filename().string()}}, &status);
    ASSERT_EQ(status, 200) << answer.dump();
    const Json now = config_now();
    EXPECT_EQ(now["persona"]["prompt_name"], "备份的名字");
    for (const auto& [key, value] : row.expected.items()) EXPECT_EQ(now["api"][key], value) << key;
    fs::remove(exported["path"].get<std::string>());
  }
}

}  // namespace
}  // namespace mirawen::web_panel
