#include "utils/storage.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/name_clash.hpp"
#include "support/syscall_log.hpp"
#include "support/temp_dir.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <thread>
#include <typeinfo>
#include <vector>

namespace mirawen::utils {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

std::vector<fs::path> files_starting_with(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  }
  return out;
}

mode_t file_mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(AtomicWrite, WriterKilledMidWriteLeavesTheOldFileWhole) {
  TempDir dir;
  const fs::path target = dir / "state.json";
  const std::string old_text = dump_json(Json{{"generation", "old"}});
  write_file(target, old_text);
  const std::string big = dump_json(Json{{"generation", "new"}, {"blob", std::string(8 << 20, 'x')}});
  std::mt19937 rng(7);
  for (int round = 0; round < 8; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      atomic_write_file(target, big);
      _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    const std::string now = read_file(target);
    EXPECT_TRUE(now == old_text || now == big) << "round " << round << ": torn file of " << now.size() << " bytes";
    write_file(target, old_text);
  }
}

// The temporary name is drawn at random, so another writer may hold the same one: its file is
// never taken over, and the target is left whole, old or new.
TEST(AtomicWrite, ATemporaryNameAnotherWriterHoldsIsLeftAlone) {
  TempDir dir;
  const fs::path target = dir / "state.json";
  write_file(target, "old");
  {
    test::NameClash clash(".state.json.tmp-", "another writer's half");
    try {
      atomic_write_file(target, "new");
    } catch (const fs::filesystem_error&) {
      // refusing the write is as sound as writing under another name
    }
    ASSERT_FALSE(clash.path().empty());
    EXPECT_EQ(read_file(clash.path()), "another writer's half");
  }
  const std::string now = read_file(target);
  EXPECT_TRUE(now == "old" || now == "new") << now;
}

TEST(AtomicWrite, ConcurrentWritersNeverTearTheFile) {
  TempDir dir;
  const fs::path target = dir / "shared.json";
  auto writer = [&](const std::string& who) {
    JsonStore store(target);  // one store per writer, as the panel does: no shared lock
    for (int i = 0; i < 60; ++i) EXPECT_TRUE(store.write(Json{{"who", who}, {"i", i}, {"pad", std::string(20000, 'p')}}));
  };
  std::thread a(writer, "a"), b(writer, "b");
  a.join();
  b.join();
  Json final = JsonStore(target).read();
  EXPECT_EQ(final["i"], 59);
  EXPECT_TRUE(files_starting_with(dir.path(), ".shared.json.tmp").empty());
  EXPECT_TRUE(files_starting_with(dir.path(), "shared.json.corrupt").empty());
}

TEST(AtomicWrite, FileModes) {
  TempDir dir;
  atomic_write_file(dir / "bilibili_cookies.json", "{}");
  EXPECT_EQ(file_mode_of(dir / "bilibili_cookies.json"), 0600u);
  atomic_write_file(dir / "notes.json", "{}", /*private_file=*/true);
  EXPECT_EQ(file_mode_of(dir / "notes.json"), 0600u);
  write_file(dir / "plain.json", "{}");
  ::chmod((dir / "plain.json").c_str(), 0640);
  atomic_write_file(dir / "plain.json", "[]");
  EXPECT_EQ(file_mode_of(dir / "plain.json"), 0640u);  // replacing keeps the mode
  // A secret file an older program left readable by others is private again after the next write.
  for (const char* secret : {"bilibili_cookies.json", "notes.json"}) {
    SCOPED_TRACE(secret);
    ::chmod((dir / secret).c_str(), 0644);
    atomic_write_file(dir / secret, "{}", /*private_file=*/std::string_view(secret) == "notes.json");
    EXPECT_EQ(file_mode_of(dir / secret), 0600u);
  }
  EXPECT_THROW(atomic_write_file(dir / "missing-folder" / "x.json", "{}"), fs::filesystem_error);
}

TEST(AtomicWrite, SecretFilesAreCreatedPrivate) {
  struct Row {
    const char* name;
    bool secret;
  };
  const Row rows[] = {
      {"config.json", true},          {".cipher_key", true},        {"bilibili_cookies.json", true},
      {"panel_secret.key", true},     {"recovery_codes.json", true}, {"credentials.json", true},
      {"web_accounts.json", true},    {"Cookie_Jar.txt", true},      {"notes.json", false},
      {"persona.json", false},        {"cipher_key", false},         {"settings.json", false},
  };
  TempDir dir;
  for (const auto& r : rows) {
    EXPECT_EQ(is_secret_file_name(r.name), r.secret) << r.name;
    atomic_write_file(dir / r.name, "{}");
    EXPECT_EQ(file_mode_of(dir / r.name), r.secret ? 0600u : 0644u) << r.name;
  }
}

TEST(AtomicWrite, ANameAtTheFileSystemLimitCanBeWritten) {
  TempDir dir;
  std::string name;
  while (name.size() + 3 + 3 <= 255) name += "笔";  // 84 characters of 3 bytes and ".md": 255 bytes
  name += ".md";
  ASSERT_EQ(name.size(), 255u);
  atomic_write_file(dir / name, "note");
  EXPECT_EQ(read_file(dir / name), "note");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicWrite, TheNewContentIsSyncedBeforeItReplacesTheFileAndTheFolderAfter) {
  TempDir dir;
  const fs::path target = dir / "state.json";
  write_file(target, "old");
  test::SyscallLog log;
  atomic_write_file(target, "new");
  EXPECT_EQ(log.publish_fault(target, /*folder_synced=*/true), "");
  EXPECT_EQ(read_file(target), "new");
}

TEST(JsonStore, ReadWriteUpdate) {
  TempDir dir;
  JsonStore store(dir / "Data" / "state.json");
  EXPECT_EQ(store.read(), Json::object());
  EXPECT_EQ(store.read(Json::array()), Json::array());
  EXPECT_TRUE(store.update([](Json& d) { d["count"] = 1; }));  // missing file: empty object, created
  EXPECT_TRUE(store.update([](Json& d) { d["count"] = d["count"].get<int>() + 1; }));
  EXPECT_EQ(store.read()["count"], 2);
  EXPECT_FALSE(store.update([](Json& d) {
    d["count"] = 99;
    throw std::runtime_error("mutator failed");
  }));
  EXPECT_EQ(store.read()["count"], 2);
  ASSERT_TRUE(store.write(Json::array({1, "二"})));
  EXPECT_EQ(store.read(), Json::array({1, "二"}));  // any JSON type comes back
  EXPECT_EQ(read_file(store.path()), "[\n  1,\n  \"二\"\n]");  // indent 2, non-ASCII kept
}

TEST(JsonStore, CorruptFileIsQuarantinedNotOverwritten) {
  TempDir dir;
  const fs::path path = dir / "web_mood.json";
  write_file(path, "{\"mood\": \"happy\",");  // cut off by a bad hand edit
  JsonStore store(path);
  EXPECT_EQ(store.read(Json{{"mood", "neutral"}}), (Json{{"mood", "neutral"}}));
  auto moved = files_starting_with(dir.path(), "web_mood.json.corrupt-");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(read_file(moved[0]), "{\"mood\": \"happy\",");
  EXPECT_TRUE(store.write(Json{{"mood", "calm"}}));
  EXPECT_EQ(read_file(moved[0]), "{\"mood\": \"happy\",");  // the user's data survives the next save
  // Damaged again within the same second: the second copy is set aside beside the first.
  write_file(path, "{\"mood\": \"calm\"");
  EXPECT_EQ(store.read(Json{{"mood", "neutral"}}), (Json{{"mood", "neutral"}}));
  moved = files_starting_with(dir.path(), "web_mood.json.corrupt-");
  ASSERT_EQ(moved.size(), 2u);
  std::vector<std::string> kept{read_file(moved[0]), read_file(moved[1])};
  std::ranges::sort(kept);
  EXPECT_EQ(kept, (std::vector<std::string>{"{\"mood\": \"calm\"", "{\"mood\": \"happy\","}));

  write_file(dir / "other.json", "");
  EXPECT_EQ(load_json_file(dir / "other.json", Json{{"d", 1}}), (Json{{"d", 1}}));
  EXPECT_EQ(files_starting_with(dir.path(), "other.json.corrupt-").size(), 1u);
}

// A watch hears of each file set aside while it lives, with where the copy went, also from a read
// that set aside the file the observer itself reads; once it is gone it hears nothing.
TEST(QuarantineWatch, HearsOfEachFileSetAsideWhileItLives) {
  TempDir dir;
  std::vector<SetAsideFile> heard;
  const fs::path own = dir / "notes.json";
  {
    QuarantineWatch watch([&](const SetAsideFile& f) {
      heard.push_back(f);
      if (f.file != own) (void)JsonStore(own).read();  // damaged too: set aside from inside the observer
    });
    write_file(dir / "comment_log.json", "{\"items\": [");
    write_file(own, "[1,");
    EXPECT_EQ(JsonStore(dir / "comment_log.json").read(), Json::object());
  }
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].file, dir / "comment_log.json");
  EXPECT_EQ(read_file(heard[0].copy), "{\"items\": [");
  EXPECT_EQ(heard[0].copy.parent_path(), dir.path());
  EXPECT_NE(heard[0].reason.find("parse_error"), std::string::npos) << heard[0].reason;
  EXPECT_EQ(heard[1].file, own);

  write_file(dir / "later.json", "{");
  (void)JsonStore(dir / "later.json").read();
  EXPECT_EQ(files_starting_with(dir.path(), "later.json.corrupt-").size(), 1u);
  EXPECT_EQ(heard.size(), 2u) << "the watch is gone";
}

// A damaged file that cannot be set aside (its set-aside name would pass the file system's limit)
// stays where it is: the next change is refused rather than written over it.
TEST(JsonStore, ADamagedFileThatCannotBeSetAsideIsNeverWrittenOver) {
  TempDir dir;
  std::string name;
  while (name.size() + 3 + 5 <= 255) name += "笔";
  name += ".json";
  const fs::path path = dir / name;
  write_file(path, "{\"kept\": ");
  JsonStore store(path);
  EXPECT_FALSE(store.update([](Json& data) { data["new"] = 1; }));
  EXPECT_EQ(read_file(path), "{\"kept\": ");
  EXPECT_EQ(load_json_file(path, Json{{"d", 1}}), (Json{{"d", 1}}));
  EXPECT_EQ(read_file(path), "{\"kept\": ");
}

// parse_json builds documents its own way; whatever the text, the document (member order, repeated
// keys, number kinds) and any error must be those of the library's own parse.
TEST(ParseJson, AgreesWithTheLibraryParse) {
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) {
    wide += (i ? ",\"k" : "\"k") + std::to_string(39 - i) + "\":{\"n\":[" + std::to_string(i) + ",{\"d\":{}}]}";
  }
  wide += "}";
  const std::string texts[] = {
      R"({"b":1,"a":{"y":[1,2,{"k":null}],"x":"s"},"c":[],"d":{}})",
      R"({"a":1,"b":{"z":[3]},"a":{"q":true},"b":2})",  // repeated keys: first place, last value
      R"([{"a":[[]]},[{"b":{}}],"x",-1.5e3])",
      R"( "\u4e2d\ud83d\ude00\n" )",
      "-5", "18446744073709551615", "-9223372036854775808", "0.1", "true", "null", "[]", "{}",
      wide,
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(parse_json(text).dump(), Json::parse(text).dump()) << text;
  }

  const std::string bad[] = {R"({"a":1,})", "[1,2", R"({"a" 1})", "1 2", R"({"a":1}x)", "", "1e999", "[\"\x01\"]"};
  for (const std::string& text : bad) {
    std::string expected;
    try {
      (void)Json::parse(text);
    } catch (const Json::exception& e) {
      expected = std::string(typeid(e).name()) + e.what();
    }
    ASSERT_FALSE(expected.empty()) << text;
    try {
      (void)parse_json(text);
      ADD_FAILURE() << "parsed: " << text;
    } catch (const Json::exception& e) {
      EXPECT_EQ(std::string(typeid(e).name()) + e.what(), expected) << text;
    }
  }
}

TEST(JsonStore, StatFormatsSizes) {
  TempDir dir;
  struct Row {
    const char* name;
    std::size_t bytes;
    const char* fmt;
  };
  for (const Row& r : {Row{"1.5K", 1536, "1.5K"}, Row{"3.00M", 3145728, "3.00M"}, Row{"empty", 0, "0.0K"}}) {
    write_file(dir / "f.bin", std::string(r.bytes, 'a'));
    auto st = JsonStore(dir / "f.bin").stat();
    EXPECT_TRUE(st.exists) << r.name;
    EXPECT_EQ(st.size_fmt, r.fmt) << r.name;
    EXPECT_EQ(st.mtime->size(), 11u) << r.name;  // "MM-DD HH:MM"
  }
  auto missing = JsonStore(dir / "none.json").stat();
  EXPECT_FALSE(missing.exists);
  EXPECT_EQ(missing.size_fmt, "0 B");
  EXPECT_FALSE(missing.mtime);
}

TEST(JsonFamily, MissingAndFailedWrites) {
  TempDir dir;
  EXPECT_EQ(load_json_file(dir / "none.json", nullptr), nullptr);
  EXPECT_EQ(_load_json_file(dir / "none.json", Json{{"a", 1}}), (Json{{"a", 1}}));
  EXPECT_FALSE(save_json_file(dir / "no" / "such" / "x.json", Json::object()));  // does not create folders
  EXPECT_TRUE(_save_json_file(dir / "made" / "x.json", Json{{"k", "v"}}));        // creates the folder
  EXPECT_EQ(load_json_file(dir / "made" / "x.json", nullptr), (Json{{"k", "v"}}));
}

TEST(SensitiveValues, SanitiseHidesSecretsAtAnyDepth) {
  Json cfg = Json::parse(R"({
    "api": {"unified_api_key": "sk-1", "unified_base_url": "https://x", "vision_api_key": ""},
    "fallback_provider": {"api_key": {"nested": 1}},
    "cookies": [{"SESSDATA": "s", "bili_jct": "j", "DedeUserID": 5, "buvid3": "b", "ac_time_value": "t"}]
  })");
  Json out = sanitize_config_for_export(cfg);
  EXPECT_EQ(out["api"]["unified_api_key"], "[已隐藏]");
  EXPECT_EQ(out["api"]["vision_api_key"], "[已隐藏]");
  EXPECT_EQ(out["api"]["unified_base_url"], "https://x");
  EXPECT_EQ(out["fallback_provider"]["api_key"], "[已隐藏]");
  for (const char* k : {"SESSDATA", "bili_jct", "DedeUserID", "ac_time_value"}) {
    EXPECT_EQ(out["cookies"][0][k], "[已隐藏]") << k;
  }
  EXPECT_EQ(out["cookies"][0]["buvid3"], "b");
  EXPECT_EQ(cfg["api"]["unified_api_key"], "sk-1");  // a copy, the input is untouched
}

TEST(SensitiveValues, PlaceholdersResolveAgainstExistingData) {
  Json existing = Json::parse(
      R"({"api": {"unified_api_key": "sk-keep", "vision_api_key": "", "headers": {}, "keys": []}})");
  Json incoming = Json::parse(
      R"({"api": {"unified_api_key": "[已隐藏]", "vision_api_key": "[已隐藏]", "fallback": "[已隐藏]", "model": "m",
                  "headers": "[已隐藏]", "keys": "[已隐藏]"},
          "list": ["a", "[已隐藏]", "b"]})");
  Json out = strip_hidden_placeholders(incoming, existing);
  EXPECT_EQ(out["api"]["unified_api_key"], "sk-keep");
  for (const char* empty : {"vision_api_key", "headers", "keys"}) {
    EXPECT_FALSE(out["api"].contains(empty)) << empty;  // existing value empty: dropped
  }
  EXPECT_FALSE(out["api"].contains("fallback"));
  EXPECT_EQ(out["api"]["model"], "m");
  EXPECT_EQ(out["list"], Json::array({"a", "b"}));

  // A key typed after the placeholder is refused, naming the field, never stored as typed; a key
  // that only mentions the word elsewhere and other members with it are no secret of this kind.
  try {
    (void)strip_hidden_placeholders(Json::parse(R"({"api": {"unified_api_key": "[已隐藏]sk-new"}})"), existing);
    ADD_FAILURE() << "a key holding the placeholder was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "「api.unified_api_key」中含有占位文字「[已隐藏]」，未保存：请只填写新的值，或留空以保留已保存的值");
  }
  EXPECT_THROW((void)strip_hidden_placeholders(Json::parse(R"({"fallback_provider": {"api_key": "sk-[已隐藏]"}})"), existing),
               std::invalid_argument);
  EXPECT_EQ(strip_hidden_placeholders(Json::parse(R"({"note": "[已隐藏]x", "api": {"unified_api_key": "sk-new"}})"),
                                      existing),
            Json::parse(R"({"note": "[已隐藏]x", "api": {"unified_api_key": "sk-new"}})"));
}

TEST(Paths, SafePathContainment) {
  TempDir dir;
  fs::create_directories(dir / "base" / "notes");
  fs::create_directory_symlink(dir.path(), dir / "base" / "escape");
  const fs::path base = dir / "base";
  struct Row {
    const char* name;
    fs::path path;
    bool safe;
  };
  const Row rows[] = {
      {"plain relative", "notes/a.md", true},
      {"base itself", ".", true},
      {"parent", "../a.md", false},
      {"climbs out", "a/../../b", false},
      {"backslash climb", "a\\..\\..\\b", false},
      {"absolute outside", "/etc/passwd", false},
      {"absolute inside", base / "notes" / "x.md", true},
      {"symlink out", "escape/x", false},
      {"sibling with same prefix", dir / "base2" / "x", false},
  };
  for (const auto& r : rows) EXPECT_EQ(is_safe_path(r.path, base), r.safe) << r.name;
}

TEST(Paths, BackupFolder) {
  {
    test::ScopedEnv blank("BILI_BACKUP_DIR", "   ");
    EXPECT_EQ(get_backup_dir(), expand_user("~") / "vellumark_backup");
  }
  test::ScopedEnv set("BILI_BACKUP_DIR", " ~/bk ");
  EXPECT_EQ(get_backup_dir(), expand_user("~") / "bk");
  EXPECT_FALSE(fs::exists(get_backup_dir()));  // never created here
}

}  // namespace
}  // namespace mirawen::utils
