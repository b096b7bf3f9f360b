#include "core/factory_reset.hpp"

#include "core/config.hpp"
#include "core/user_data.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

namespace mirawen::core {
namespace {

namespace fs = std::filesystem;
using test::write_file;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Gives this (single-threaded) process a mount namespace of its own, inside a user namespace that
// maps the user to itself when it is not the superuser, with every mount private: what it mounts
// vanishes with it. Empty when that worked, else why not.
std::string enter_private_mount_namespace() {
  const auto uid = ::geteuid();
  const auto gid = ::getegid();
  if (::unshare(CLONE_NEWNS) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + std::strerror(errno);
    for (const auto& [file, text] : {std::pair<const char*, std::string>{"/proc/self/setgroups", "deny"},
                                     {"/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1"},
                                     {"/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"}}) {
      const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
      const bool written = fd >= 0 && write_all(fd, text);
      if (fd >= 0) ::close(fd);
      if (!written) return std::string("cannot write ") + file + ": " + std::strerror(errno);
    }
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("cannot make the mounts private: ") + std::strerror(errno);
  }
  return {};
}

// Runs `body` in a child process that has a mount namespace of its own and hands back its answer;
// nothing, with the reason in `why`, when the machine allows no such namespace.
std::optional<Json> in_private_mounts(const std::function<Json()>& body, std::string& why) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    why = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    Json answer;
    try {
      const std::string refused = enter_private_mount_namespace();
      answer = refused.empty() ? Json{{"facts", body()}} : Json{{"skipped", refused}};
    } catch (const std::exception& e) {
      answer = {{"error", e.what()}};
    }
    ::_exit(write_all(pipe_fds[1], answer.dump()) ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) throw std::runtime_error("the child failed: " + text);
  Json answer = Json::parse(text);
  if (answer.contains("error")) throw std::runtime_error(answer["error"].get<std::string>());
  if (answer.contains("skipped")) {
    why = answer["skipped"];
    return std::nullopt;
  }
  return answer["facts"];
}

// A program folder, a user-data root, a backup folder and a home folder side by side, with a few
// files of known sizes in each.
class FactoryReset : public ::testing::Test {
 protected:
  FactoryReset() : home_env_("HOME", (tmp_ / "home").string()) {
    P = tmp_ / "prog";
    U = tmp_ / "user";
    fs::create_directories(tmp_ / "home");
    write_file(U / "Data" / "config.json", "0123456789");       // 10
    write_file(U / "Data" / "cookies.json", "01234");           // 5
    write_file(U / "qr_codes" / "qr.png", "012");               // 3
    write_file(U / ".cipher_key", "k");                         // 1
    write_file(U / ".legacy_migration_v1_done", "m");           // 1
    write_file(U / ".local_appdata_migration_v1_done", "m");    // stays
    write_file(U / "models" / "keep.bin", "keep");              // stays
    write_file(U / "KnowledgeBase" / "a" / "note.md", "0123456");  // 7
    write_file(P / "model" / "m.bin", "0123");                  // 4
    write_file(P / "docs" / "readme.md", "01");                 // 2
    write_file(tmp_ / "backup" / "export.json", "012345");      // 6
    inputs_.data_dir = U / "Data";
    inputs_.user_data_dir = U;
    inputs_.project_dir = P;
    inputs_.artifacts_dir = U;
    inputs_.backup_dir = tmp_ / "backup";
    inputs_.cipher_key_file = U / ".cipher_key";
    inputs_.lock_file = U / "Data" / "bot.lock";
    inputs_.config = &config_;
  }

  const ResetGroupPreview& group(const ResetPreview& p, const std::string& id) {
    return *std::find_if(p.groups.begin(), p.groups.end(), [&](const ResetGroupPreview& g) { return g.id == id; });
  }

  test::TempDir tmp_;
  test::ScopedEnv home_env_;
  fs::path P, U;
  Json config_ = Json::object();
  ResetInputs inputs_;
};

TEST_F(FactoryReset, PreviewCountsTheDefaultSelection) {
  // The video cache the settings name inside the data folder is listed, and its file counted once.
  config_ = {{"video", {{"download_dir", "Data/video_cache"}}}};
  write_file(U / "Data" / "video_cache" / "v.mp4", "0123456");  // 7
  ResetPreview p = preview_reset_targets(inputs_);
  EXPECT_THAT(p.selected_groups, ElementsAre("credentials_runtime", "knowledge_generated", "local_models"));
  ASSERT_EQ(p.groups.size(), 4u);
  EXPECT_EQ(p.groups[3].id, "backup_files");
  EXPECT_FALSE(p.groups[3].selected);
  EXPECT_EQ(p.groups[3].files, 1);
  EXPECT_EQ(p.groups[0].label, "登录凭证与运行数据");

  const auto& cred = group(p, "credentials_runtime");
  EXPECT_TRUE(cred.selected);
  EXPECT_EQ(cred.paths.front(), (U / "Data").string());
  EXPECT_EQ(std::count(cred.paths.begin(), cred.paths.end(), (U / "Data").string()), 1);  // listed once
  EXPECT_THAT(cred.paths, Contains((fs::weakly_canonical(U) / "Data" / "video_cache").string()));
  EXPECT_EQ(cred.files, 6);
  EXPECT_EQ(cred.bytes, 10 + 5 + 3 + 1 + 1 + 7);
  EXPECT_EQ(group(p, "knowledge_generated").files, 1);
  EXPECT_EQ(group(p, "knowledge_generated").bytes, 7);
  // Beside the program nothing is counted: its model and docs folders are not the user's data.
  EXPECT_EQ(group(p, "local_models").bytes, 0);
  EXPECT_TRUE(fs::exists(U / "Data" / "config.json"));  // a preview deletes nothing
}

TEST_F(FactoryReset, UnknownGroupsAreRefusedBeforeAnythingIsDeleted) {
  try {
    (void)erase_all_user_data(inputs_, {"zzz", "credentials_runtime", "bogus", "zzz"});
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown reset groups: bogus, zzz");
  }
  EXPECT_THROW(preview_reset_targets(inputs_, {"nope"}), std::invalid_argument);
  EXPECT_TRUE(fs::exists(U / "Data" / "config.json"));
}

TEST_F(FactoryReset, EraseRemovesTheSelectionAndKeepsTheRest) {
  // The group of the program's docs is gone; a caller that still names it is not refused.
  ResetOutcome out = erase_all_user_data(inputs_, {"project_docs", "credentials_runtime", "knowledge_generated"});
  EXPECT_THAT(out.selected_groups, ElementsAre("credentials_runtime", "knowledge_generated"));
  EXPECT_TRUE(out.failures.empty());
  EXPECT_THAT(out.deleted, Contains((U / "Data").string()));
  EXPECT_THAT(out.deleted, Not(Contains((U / "Word").string())));  // missing targets are skipped

  EXPECT_TRUE(fs::is_directory(U / "Data"));
  EXPECT_TRUE(fs::is_empty(U / "Data"));
  for (const fs::path& gone : {U / "qr_codes", U / ".cipher_key", U / ".legacy_migration_v1_done", U / "KnowledgeBase"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  for (const fs::path& kept : {U / ".local_appdata_migration_v1_done", U / "models" / "keep.bin",
                               P / "model" / "m.bin", P / "docs" / "readme.md", tmp_ / "backup" / "export.json"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
}

TEST_F(FactoryReset, DangerousConfiguredFoldersAreNeverTargets) {
  struct Row {
    const char* name;
    const char* section;  // "" for the top level
    const char* key;
    std::string value;
    bool target;
  };
  const Row rows[] = {
      {"user-data root", "", "knowledge_base_dir", U.string(), false},
      {"program folder", "knowledge", "base_dir", P.string(), false},
      {"file-system root", "mindmap", "output_dir", "/", false},
      {"home folder", "document_export", "output_dir", "~", false},
      {"home folder with slash", "dry_goods", "folder_name", "~/", false},
      {"system folder", "asr", "funasr_model_dir", "/etc", false},
      {"parent of the user-data root", "", "knowledge_base_dir", tmp_.path().string(), false},
      {"climbing out of the program folder", "knowledge", "base_dir", "../..", false},
      {"folder in the home folder", "document_export", "output_dir", "~/Exports", true},
      {"relative folder, among the default folders", "mindmap", "output_dir", "maps_out", true},
      {"inside the user-data root", "asr", "funasr_model_dir", (U / "asr_models").string(), true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    config_ = Json::object();
    if (*r.section) {
      config_[r.section][r.key] = r.value;
    } else {
      config_[r.key] = r.value;
    }
    auto groups = collect_reset_target_groups(inputs_);
    std::size_t configured = 0;
    for (const auto& [id, targets] : groups) {
      std::vector<fs::path> paths = targets.paths;
      paths.insert(paths.end(), targets.outside.begin(), targets.outside.end());
      for (const fs::path& p : paths) {
        if (p.filename() == "Exports" || p.filename() == "maps_out" || p.filename() == "asr_models") ++configured;
        EXPECT_NE(fs::weakly_canonical(p), fs::weakly_canonical(tmp_ / "home"));
        EXPECT_NE(fs::weakly_canonical(p), fs::path("/etc"));
        EXPECT_NE(fs::weakly_canonical(p), fs::weakly_canonical(tmp_.path()));
      }
    }
    EXPECT_EQ(configured, r.target ? 1u : 0u);
  }

  // A configured name that repeats a fixed target is listed once, also with a trailing slash and
  // while the folder does not exist.
  for (const std::string& word : {(U / "Word").string(), (U / "Word/").string(), (U / "./Word//").string()}) {
    SCOPED_TRACE(word);
    ASSERT_FALSE(fs::exists(U / "Word"));
    config_ = {{"document_export", {{"folder_name", word}, {"output_dir", word}}}};
    auto knowledge = collect_reset_target_groups(inputs_)["knowledge_generated"].paths;
    auto names_word = [&](const fs::path& p) { return (p / "").lexically_normal() == U / "Word" / ""; };
    EXPECT_EQ(std::count_if(knowledge.begin(), knowledge.end(), names_word), 1);
  }

  // The refused values survive an erase of every group.
  config_ = {{"knowledge_base_dir", "~"}, {"asr", {{"funasr_model_dir", U.string()}}}};
  write_file(tmp_ / "home" / "precious.txt", "x");
  EXPECT_TRUE(erase_all_user_data(inputs_, {"credentials_runtime", "knowledge_generated", "local_models", "backup_files"})
                  .failures.empty());
  EXPECT_TRUE(fs::exists(tmp_ / "home" / "precious.txt"));
  EXPECT_TRUE(fs::exists(U / "models" / "keep.bin"));
  EXPECT_TRUE(fs::exists(P));
  EXPECT_FALSE(fs::exists(tmp_ / "backup"));
}

// The program inside the home folder (a source tree or an install), with folders and files of the
// names the reset knows, and the user's data elsewhere: an erase of every group under the default
// settings, with configured folders that point beside the program, leaves the program's folder whole.
TEST_F(FactoryReset, EverythingBesideTheProgramStaysWhenTheDataFolderIsElsewhere) {
  P = tmp_ / "home" / "project";
  inputs_.project_dir = P;
  const std::vector<fs::path> beside = {
      P / "docs" / "guide.md",      P / "model" / "weights.bin", P / "KnowledgeBase" / "note.md",
      P / "Data" / "config.json",   P / "qr_codes" / "qr.png",   P / "Word" / "a.docx",
      P / "MindMaps" / "m.html",    P / "highlights" / "h.md",  P / "html_exports" / "x.html",
      P / "exports" / "kept.txt",   P / ".cipher_key",          P / "bot_memory.json",
      P / "knowledge_metadata.json", P / "web_panel_stdout.log"};
  for (const fs::path& f : beside) write_file(f, "x");
  config_ = DEFAULT_CONFIG();
  config_["knowledge"]["base_dir"] = "KnowledgeBase";
  config_["asr"]["funasr_model_dir"] = "model";
  config_["mindmap"]["output_dir"] = (P / "exports").string();
  write_file(tmp_ / "home" / "Exports" / "mine.docx", "x");
  config_["document_export"]["output_dir"] = "~/Exports";

  auto groups = collect_reset_target_groups(inputs_);
  for (const auto& [id, targets] : groups) {
    for (const auto* list : {&targets.paths, &targets.outside}) {
      for (const fs::path& p : *list) EXPECT_FALSE(fs::weakly_canonical(p).string().starts_with(P.string())) << id << ": " << p;
    }
  }
  const std::vector<std::string> all = {"credentials_runtime", "knowledge_generated", "local_models", "backup_files"};
  const fs::path exports = fs::weakly_canonical(tmp_ / "home" / "Exports");
  ResetOutcome out = erase_all_user_data(inputs_, all, {exports.string()});
  EXPECT_TRUE(out.failures.empty());
  for (const fs::path& f : beside) EXPECT_TRUE(fs::exists(f)) << f;
  // The user's own data and the folder the user chose in the home folder and ticked are gone.
  EXPECT_FALSE(fs::exists(U / "KnowledgeBase"));
  EXPECT_FALSE(fs::exists(U / "Data" / "config.json"));
  EXPECT_FALSE(fs::exists(tmp_ / "home" / "Exports"));
}

TEST_F(FactoryReset, ALinkIsCountedAsNothingAndRemovedItself) {
  write_file(tmp_ / "elsewhere" / "big.bin", "0123456789");
  fs::remove_all(U / "KnowledgeBase");
  fs::create_directory_symlink(tmp_ / "elsewhere", U / "KnowledgeBase");

  ResetPreview p = preview_reset_targets(inputs_, {"knowledge_generated"});
  const auto& kg = group(p, "knowledge_generated");
  EXPECT_THAT(kg.paths, Contains((U / "KnowledgeBase").string()));
  EXPECT_EQ(kg.files, 0);

  ResetOutcome out = erase_all_user_data(inputs_, {"knowledge_generated"});
  EXPECT_THAT(out.deleted, Contains((U / "KnowledgeBase").string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(U / "KnowledgeBase")));
  EXPECT_TRUE(fs::exists(tmp_ / "elsewhere" / "big.bin"));
}

TEST_F(FactoryReset, ATargetThatCannotBeRemovedIsReportedAndTheRestGoesOn) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop the superuser";
  write_file(U / "Data" / "locked" / "f.txt", "x");
  fs::permissions(U / "Data" / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  ResetOutcome out = erase_all_user_data(inputs_, {"credentials_runtime"});
  fs::permissions(U / "Data" / "locked", fs::perms::owner_all);
  ASSERT_EQ(out.failures.size(), 1u);
  EXPECT_EQ(out.failures[0].rfind((U / "Data").string() + ": ", 0), 0u);
  EXPECT_FALSE(fs::exists(U / "qr_codes"));
}

// Folders the settings name outside the data folder, each holding a file of the user: reached
// directly, and the backup folder itself or a folder inside it (wherever the backups lie). The
// default reset deletes none of them and lists each (but the backups, which are never a configured
// target) by its real path, on its own line.
TEST_F(FactoryReset, ConfiguredFoldersOutsideTheDataFolderAreOfferedAndKeptByDefault) {
  const fs::path home = fs::weakly_canonical(tmp_ / "home");
  struct Row {
    const char* name;
    const char* section;  // "" for the top level
    const char* key;
    std::string value;
    fs::path real;      // where the folder really is
    bool offered;       // listed as an outside folder
    fs::path backup = {};  // the backup folder, when not the fixture's
    bool listed = false;   // a target of a chosen group: the default reset deletes it
  };
  const fs::path default_backup = inputs_.backup_dir;
  const Row rows[] = {
      {"a folder in home", "document_export", "output_dir", "~/Documents", home / "Documents", true},
      {"the backup folder", "mindmap", "output_dir", (tmp_ / "backup").string(), fs::weakly_canonical(tmp_ / "backup"), false},
      {"inside a backup folder in home", "mindmap", "output_dir", "~/vellumark_backup/maps",
       home / "vellumark_backup" / "maps", false, home / "vellumark_backup"},
      {"inside a backup folder in the data folder", "mindmap", "output_dir", "Data/backups/maps",
       fs::weakly_canonical(U) / "Data" / "backups" / "maps", false, U / "Data" / "backups"},
      {"the video cache in the data folder", "video", "download_dir", "Data/video_cache",
       fs::weakly_canonical(U) / "Data" / "video_cache", false, {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    inputs_.backup_dir = row.backup.empty() ? default_backup : row.backup;
    write_file(inputs_.backup_dir / "maps" / "m.html", "map");
    write_file(row.real / "mine.txt", "mine");
    write_file(home / "Documents" / "important.txt", "mine");
    write_file(home / "Documents" / "deep" / "note.md", "mine");
    write_file(U / "Data" / "config.json", "x");
    config_ = Json::object();
    if (*row.section) {
      config_[row.section][row.key] = row.value;
    } else {
      config_[row.key] = row.value;
    }
    ResetPreview preview = preview_reset_targets(inputs_);
    std::vector<std::string> offered;
    for (const auto& g : preview.groups) {
      for (const auto& f : g.outside) {
        offered.push_back(f.path);
        EXPECT_FALSE(f.selected);
      }
      if (!g.selected) continue;
      for (const auto& p : g.paths) EXPECT_TRUE(fs::path(p).string().starts_with(fs::weakly_canonical(U).string())) << p;
    }
    EXPECT_EQ(offered, row.offered ? std::vector<std::string>{row.real.string()} : std::vector<std::string>{});
    const auto& credentials = group(preview, "credentials_runtime").paths;
    EXPECT_EQ(std::count(credentials.begin(), credentials.end(), row.real.string()), row.listed ? 1 : 0);

    ResetOutcome out = erase_all_user_data(inputs_, {}, {}, &preview);
    EXPECT_TRUE(out.failures.empty());
    EXPECT_FALSE(fs::exists(U / "Data" / "config.json")) << "the data folder is reset";
    EXPECT_EQ(test::read_file(home / "Documents" / "important.txt"), "mine");
    EXPECT_EQ(test::read_file(home / "Documents" / "deep" / "note.md"), "mine");
    EXPECT_TRUE(fs::exists(tmp_ / "backup" / "export.json"));
    EXPECT_EQ(test::read_file(inputs_.backup_dir / "maps" / "m.html"), "map");
    EXPECT_NE(fs::exists(row.real / "mine.txt"), row.listed);
  }
}

// Every folder setting the reset reads, reached through a link inside the data folder and by ".."
// steps out of it, names the real folder in the home folder: offered under its group, and kept by a
// default reset, the folder and its notes with it.
TEST_F(FactoryReset, EveryFolderSettingIsResolvedThroughLinksAndDotDot) {
  struct Key {
    const char* section;  // "" for the top level
    const char* key;
    const char* group;
  };
  const Key keys[] = {
      {"", "knowledge_base_dir", "knowledge_generated"},       {"knowledge", "base_dir", "knowledge_generated"},
      {"document_export", "output_dir", "knowledge_generated"}, {"document_export", "folder_name", "knowledge_generated"},
      {"mindmap", "output_dir", "knowledge_generated"},         {"asr", "funasr_model_dir", "local_models"},
      {"video", "download_dir", "credentials_runtime"},
  };
  // The table holds every key of every folder setting.
  for (FolderSetting setting : FOLDER_SETTINGS) {
    for (const FolderSettingKey& k : folder_setting_keys(setting)) {
      EXPECT_TRUE(std::any_of(std::begin(keys), std::end(keys), [&](const Key& row) { return row.section == k.section && row.key == k.key; }))
          << k.section << "." << k.key;
    }
  }
  const fs::path home = fs::weakly_canonical(tmp_ / "home");
  const fs::path real = home / "Documents" / "deep";
  fs::create_directory_symlink(home / "Documents", U / "lnk");
  const std::pair<const char*, std::string> spellings[] = {
      {"through a link in the data folder", (U / "lnk" / "deep").string()},
      {"by .. steps out of the data folder", "Data/../../home/Documents/deep"},
  };
  for (const Key& k : keys) {
    for (const auto& [spelling, value] : spellings) {
      SCOPED_TRACE(std::string(k.section) + "." + k.key + ", " + spelling);
      write_file(real / "note.md", "mine");
      write_file(U / "Data" / "config.json", "x");
      config_ = Json::object();
      if (*k.section) {
        config_[k.section][k.key] = value;
      } else {
        config_[k.key] = value;
      }
      ResetPreview preview = preview_reset_targets(inputs_);
      for (const auto& g : preview.groups) {
        std::vector<std::string> offered;
        for (const auto& f : g.outside) offered.push_back(f.path);
        EXPECT_EQ(offered, g.id == k.group ? std::vector<std::string>{real.string()} : std::vector<std::string>{}) << g.id;
        for (const auto& p : g.paths) EXPECT_FALSE(p.starts_with(home.string())) << g.id << ": " << p;
      }
      ResetOutcome out = erase_all_user_data(inputs_, {}, {}, &preview);
      EXPECT_TRUE(out.failures.empty()) << out.failures.front();
      EXPECT_FALSE(fs::exists(U / "Data" / "config.json")) << "the data folder is reset";
      EXPECT_EQ(test::read_file(real / "note.md"), "mine");
    }
  }
}

TEST_F(FactoryReset, ATickedOutsideFolderIsDeletedAndNothingElse) {
  const fs::path home = fs::weakly_canonical(tmp_ / "home");
  write_file(home / "Documents" / "important.txt", "mine");
  write_file(home / "Notes" / "n.md", "mine");
  write_file(home / "beside.txt", "mine");
  config_ = {{"document_export", {{"output_dir", "~/Documents"}}}, {"knowledge_base_dir", "~/Notes"}};
  const std::string documents = (home / "Documents").string();

  EXPECT_THROW(preview_reset_targets(inputs_, {}, {(home / "Other").string()}), ResetScopeChanged);
  // Offered only under a chosen group: a tick under another one deletes nothing.
  EXPECT_THROW((void)erase_all_user_data(inputs_, {"local_models"}, {documents}), ResetScopeChanged);
  EXPECT_TRUE(fs::exists(home / "Documents" / "important.txt"));

  ResetPreview preview = preview_reset_targets(inputs_, {"knowledge_generated"}, {documents});
  EXPECT_EQ(preview.selected_outside, std::vector<std::string>{documents});
  ResetOutcome out = erase_all_user_data(inputs_, {"knowledge_generated"}, {documents}, &preview);
  EXPECT_TRUE(out.failures.empty());
  EXPECT_THAT(out.deleted, Contains(documents));
  EXPECT_FALSE(fs::exists(home / "Documents"));
  EXPECT_TRUE(fs::exists(home / "Notes" / "n.md")) << "not ticked";
  EXPECT_TRUE(fs::exists(home / "beside.txt"));
  EXPECT_TRUE(fs::exists(U / "Data" / "config.json")) << "a group not chosen";
}

// One folder two groups name (the download folder, and the export and mind-map folders, all ~/Videos)
// is one line, under the first chosen group that names it, told by every group and setting that
// names it whichever groups are chosen; and it goes only when ticked, once.
TEST_F(FactoryReset, AFolderTwoGroupsNameIsOfferedOnceAndDeletedOnlyWhenTicked) {
  const fs::path videos = fs::weakly_canonical(tmp_ / "home") / "Videos";
  config_ = {{"video", {{"download_dir", "~/Videos"}}},
             {"document_export", {{"output_dir", "~/Videos/."}}},
             {"mindmap", {{"output_dir", "~/Videos"}}}};
  struct Offered {
    std::string under, path;
    std::vector<std::string> groups, settings;
    bool operator==(const Offered&) const = default;
  };
  auto offered = [](const ResetPreview& p) {
    std::vector<Offered> out;
    for (const auto& g : p.groups) {
      for (const auto& f : g.outside) out.push_back({g.id, f.path, f.groups, f.settings});
    }
    return out;
  };
  const std::vector<std::string> groups = {"credentials_runtime", "knowledge_generated"};
  const std::vector<std::string> settings = {"video.download_dir", "document_export.output_dir", "mindmap.output_dir"};
  write_file(videos / "v.mp4", "video");
  EXPECT_EQ(offered(preview_reset_targets(inputs_)), (std::vector<Offered>{{"credentials_runtime", videos.string(), groups, settings}}));
  EXPECT_EQ(offered(preview_reset_targets(inputs_, {"knowledge_generated"})),
            (std::vector<Offered>{{"knowledge_generated", videos.string(), groups, settings}}));

  ResetPreview kept = preview_reset_targets(inputs_);
  EXPECT_TRUE(erase_all_user_data(inputs_, {}, {}, &kept).failures.empty());
  EXPECT_EQ(test::read_file(videos / "v.mp4"), "video");

  ResetPreview ticked = preview_reset_targets(inputs_, {}, {videos.string()});
  EXPECT_EQ(ticked.selected_outside, std::vector<std::string>{videos.string()});
  ResetOutcome out = erase_all_user_data(inputs_, {}, {videos.string()}, &ticked);
  EXPECT_TRUE(out.failures.empty());
  EXPECT_EQ(std::count(out.deleted.begin(), out.deleted.end(), videos.string()), 1);
  EXPECT_FALSE(fs::exists(videos));
}

// A ticked folder gone between the preview and the erase (removed, or no longer what the settings
// name) is a change since the preview: nothing is deleted.
TEST_F(FactoryReset, ATickedFolderThatVanishedSinceThePreviewStopsTheErase) {
  const fs::path documents = fs::weakly_canonical(tmp_ / "home") / "Documents";
  config_ = {{"document_export", {{"output_dir", "~/Documents"}}}};
  for (const bool removed : {true, false}) {
    SCOPED_TRACE(removed ? "folder removed" : "setting changed");
    write_file(documents / "important.txt", "mine");
    ResetPreview preview = preview_reset_targets(inputs_, {}, {documents.string()});
    ASSERT_EQ(preview.selected_outside, std::vector<std::string>{documents.string()});
    Json changed = config_;
    if (removed) {
      fs::remove_all(documents);
    } else {
      changed["document_export"]["output_dir"] = "~/Other";
    }
    const Json shown = std::exchange(config_, changed);
    EXPECT_THROW((void)erase_all_user_data(inputs_, {}, {documents.string()}, &preview), ResetScopeChanged);
    EXPECT_TRUE(fs::exists(U / "Data" / "config.json"));
    EXPECT_NE(fs::exists(documents / "important.txt"), removed);
    config_ = shown;
  }
}

// The program inside the home folder, where only the rule for the program folder keeps it (a folder
// in home may be ticked): neither it nor its parent is ever listed, however it is named, and both
// stay after a reset of every group with every offered folder ticked.
TEST_F(FactoryReset, TheProgramFolderInHomeAndItsParentAreNeverTargets) {
  P = tmp_ / "home" / "projects" / "mirawen";
  inputs_.project_dir = P;
  write_file(P / "src" / "main.cpp", "x");
  write_file(P.parent_path() / "other" / "keep.txt", "x");
  write_file(tmp_ / "home" / "Exports" / "a.docx", "x");
  config_ = {{"knowledge_base_dir", P.string()},
             {"document_export", {{"output_dir", "~/projects"}}},
             {"mindmap", {{"output_dir", (P / "src" / ".." / "..").string()}}},
             {"asr", {{"funasr_model_dir", "~/Exports"}}}};
  const std::vector<std::string> all = {"credentials_runtime", "knowledge_generated", "local_models", "backup_files"};
  std::vector<std::string> offered;
  for (const auto& g : preview_reset_targets(inputs_, all).groups) {
    for (const auto& f : g.outside) offered.push_back(f.path);
    for (const auto& p : g.paths) {
      EXPECT_FALSE(fs::path(p).string().starts_with(fs::weakly_canonical(tmp_ / "home").string())) << g.id << ": " << p;
    }
  }
  EXPECT_EQ(offered, std::vector<std::string>{fs::weakly_canonical(tmp_ / "home" / "Exports").string()});
  ResetOutcome out = erase_all_user_data(inputs_, all, offered);
  EXPECT_TRUE(out.failures.empty());
  EXPECT_TRUE(fs::exists(P / "src" / "main.cpp"));
  EXPECT_TRUE(fs::exists(P.parent_path() / "other" / "keep.txt"));
  EXPECT_FALSE(fs::exists(tmp_ / "home" / "Exports"));
}

// "~/Notes" and a relative folder name one place, for the program and for the reset alike.
TEST_F(FactoryReset, AFolderSettingNamesOnePlaceForTheProgramAndTheReset) {
  inputs_.user_data_dir = USER_DATA_DIR();
  inputs_.data_dir = DATA_DIR();
  inputs_.artifacts_dir = ARTIFACTS_DIR();
  for (const char* value : {"~/Notes", "notes", "~"}) {
    SCOPED_TRACE(value);
    config_ = {{"knowledge_base_dir", value}};
    const fs::path program = resolve_knowledge_base_dir(config_);
    EXPECT_NE(program, DEFAULT_KNOWLEDGE_BASE_DIR());
    const ResetTargets targets = collect_reset_target_groups(inputs_)["knowledge_generated"];
    std::vector<fs::path> listed = targets.paths;
    listed.insert(listed.end(), targets.outside.begin(), targets.outside.end());
    const bool home_itself = std::string_view(value) == "~";
    EXPECT_EQ(std::count(listed.begin(), listed.end(), program), home_itself ? 0 : 1);
  }
  config_ = {{"knowledge_base_dir", "~/Notes"}};
  EXPECT_EQ(resolve_knowledge_base_dir(config_), fs::weakly_canonical(tmp_ / "home") / "Notes");
}

// In a private mount namespace: another disk mounted inside the knowledge base, a folder of the home
// folder bind-mounted inside the data folder (the same disk, a mount of its own), and the backup
// folder bind-mounted into both and named, under another path, by the mind-map setting. The reset
// of the default groups deletes around them, never into them: the other disk and the photos are
// reported in the outcome and untouched, the backups are all kept and never listed.
TEST_F(FactoryReset, MountPointsAndKeptFoldersReachedThroughMountsAreLeftAsTheyAre) {
  const fs::path home = fs::weakly_canonical(tmp_ / "home");
  const fs::path user = fs::weakly_canonical(U);
  write_file(home / "Photos" / "p.jpg", "photo");
  for (const fs::path& d : {U / "KnowledgeBase" / "disk", U / "KnowledgeBase" / "bk", U / "Data" / "bk", U / "Data" / "photos", U / "maps"}) {
    fs::create_directories(d);
  }
  config_ = {{"mindmap", {{"output_dir", "maps"}}}};
  std::string why;
  const std::optional<Json> facts = in_private_mounts(
      [&]() -> Json {
        auto bind = [](const fs::path& from, const fs::path& to) {
          if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            throw std::runtime_error("bind " + to.string() + ": " + std::strerror(errno));
          }
        };
        if (::mount("none", (U / "KnowledgeBase" / "disk").c_str(), "tmpfs", 0, nullptr) != 0) {
          throw std::runtime_error(std::string("tmpfs: ") + std::strerror(errno));
        }
        write_file(U / "KnowledgeBase" / "disk" / "d.txt", "disk");
        bind(tmp_ / "backup", U / "KnowledgeBase" / "bk");
        bind(tmp_ / "backup", U / "Data" / "bk");
        bind(tmp_ / "backup", U / "maps");
        bind(home / "Photos", U / "Data" / "photos");
        ResetPreview preview = preview_reset_targets(inputs_);
        ResetOutcome out = erase_all_user_data(inputs_, {}, {}, &preview);
        return {{"knowledge_paths", group(preview, "knowledge_generated").paths},
                {"knowledge_files", group(preview, "knowledge_generated").files},
                {"credential_files", group(preview, "credentials_runtime").files},
                {"failures", out.failures},
                {"mounts", out.mounts},
                {"disk_file", fs::exists(U / "KnowledgeBase" / "disk" / "d.txt")},
                {"note", fs::exists(U / "KnowledgeBase" / "a" / "note.md")},
                {"config", fs::exists(U / "Data" / "config.json")}};
      },
      why);
  if (!facts) GTEST_SKIP() << "this machine gives no private mount namespace (" << why << ")";
  EXPECT_EQ((*facts)["failures"], Json::array());
  EXPECT_EQ((*facts)["mounts"], Json::array({(user / "Data" / "photos").string(), (user / "KnowledgeBase" / "disk").string()}));
  EXPECT_THAT((*facts)["knowledge_paths"].get<std::vector<std::string>>(), Not(Contains((user / "maps").string())));
  // Counted is what goes: the note, and in the data folder neither the photo nor the backup.
  EXPECT_EQ((*facts)["knowledge_files"], 1);
  EXPECT_EQ((*facts)["credential_files"], 5);
  EXPECT_EQ((*facts)["disk_file"], true);
  EXPECT_EQ((*facts)["note"], false);
  EXPECT_EQ((*facts)["config"], false);
  EXPECT_EQ(test::read_file(tmp_ / "backup" / "export.json"), "012345");
  EXPECT_EQ(test::read_file(home / "Photos" / "p.jpg"), "photo");
}

// The backup folder inside the data folder, and the lock the erasing process holds there: the data
// folder is emptied around them, and what they hold is neither counted nor deleted.
TEST_F(FactoryReset, TheBackupFolderAndTheLockInsideTheDataFolderStay) {
  inputs_.backup_dir = U / "Data" / "backups";
  write_file(U / "Data" / "backups" / "b.zip", "0123456789");
  write_file(U / "Data" / "bot.lock", "4242");
  ResetPreview preview = preview_reset_targets(inputs_);
  const auto& cred = group(preview, "credentials_runtime");
  EXPECT_EQ(cred.files, 5);
  EXPECT_EQ(cred.bytes, 10 + 5 + 3 + 1 + 1);
  EXPECT_THAT(group(preview, "backup_files").paths, ElementsAre((fs::weakly_canonical(U) / "Data" / "backups").string()));

  ResetOutcome out = erase_all_user_data(inputs_, {}, {}, &preview);
  EXPECT_TRUE(out.failures.empty());
  EXPECT_FALSE(fs::exists(U / "Data" / "config.json"));
  EXPECT_FALSE(fs::exists(U / "Data" / "cookies.json"));
  EXPECT_EQ(test::read_file(U / "Data" / "backups" / "b.zip"), "0123456789");
  EXPECT_EQ(test::read_file(U / "Data" / "bot.lock"), "4242");

  (void)erase_all_user_data(inputs_, {"credentials_runtime", "backup_files"});
  EXPECT_FALSE(fs::exists(U / "Data" / "backups"));
  EXPECT_TRUE(fs::exists(U / "Data" / "bot.lock"));
}

TEST_F(FactoryReset, AnEraseWhoseTargetsChangedSinceThePreviewDeletesNothing) {
  ResetPreview preview = preview_reset_targets(inputs_);
  write_file(U / "elsewhere" / "x.md", "x");
  config_ = {{"knowledge_base_dir", (U / "elsewhere").string()}};
  EXPECT_THROW((void)erase_all_user_data(inputs_, {}, {}, &preview), ResetScopeChanged);
  EXPECT_TRUE(fs::exists(U / "Data" / "config.json"));
  EXPECT_TRUE(fs::exists(U / "elsewhere" / "x.md"));
}

}  // namespace
}  // namespace mirawen::core
