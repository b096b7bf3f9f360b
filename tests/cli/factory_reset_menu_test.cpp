// The console's factory reset: the answers that select, confirm or cancel, what is erased, and the
// settings put back to the console's default table whatever was chosen.

#include "cli/factory_reset_menu.hpp"
#include "cli/settings_state.hpp"
#include "core/config.hpp"
#include "core/user_data.hpp"
#include "support/lock_holder.hpp"
#include "support/scripted_console.hpp"
#include "support/temp_dir.hpp"
#include "utils/lock.hpp"
#include "utils/storage.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>

namespace mirawen::test {
namespace {

namespace fs = std::filesystem;

// One file per reset group; the program folder is a temporary one so no test touches the build tree.
class ConsoleFactoryReset : public ::testing::Test {
 protected:
  ConsoleFactoryReset() {
    inputs_ = cli::console_reset_inputs();
    inputs_.project_dir = program_.path();
  }

  // The model folder is the configured one; the program's own docs folder is never erased.
  void plant() {
    save_elsewhere("asr", "funasr_model_dir", models().string());
    write_file(core::DATA_DIR() / "bilibili_cookies.json", "{}");
    write_file(core::DEFAULT_KNOWLEDGE_BASE_DIR() / "a" / "note.md", "# note");
    write_file(file("local_models"), "weights");
    write_file(docs(), "docs");
    write_file(file("backup_files"), "{}");
  }

  fs::path docs() const { return program_.path() / "docs" / "readme.md"; }

  fs::path file(std::string_view group) const {
    if (group == "credentials_runtime") return core::DATA_DIR() / "bilibili_cookies.json";
    if (group == "knowledge_generated") return core::DEFAULT_KNOWLEDGE_BASE_DIR() / "a" / "note.md";
    if (group == "local_models") return models() / "m.bin";
    return core::BACKUP_DIR() / "vellumark_export.json";
  }

  static fs::path models() { return core::USER_DATA_DIR() / "asr_models"; }

  // A setting saved as the panel saves it: the settings file changes, the console's copy does not.
  static void save_elsewhere(const char* section, const char* key, const std::string& value) {
    const core::ConfigSave saved = core::update_config([&](Json& cfg) {
      cfg[section][key] = value;
      return true;
    });
    ASSERT_TRUE(saved.ok()) << saved.message;
  }

  TempDir program_;
  core::ResetInputs inputs_;
};

TEST_F(ConsoleFactoryReset, AnswersSelectConfirmOrCancel) {
  const std::vector<std::string> kAll = {"credentials_runtime", "knowledge_generated", "local_models", "backup_files"};
  const std::vector<std::string> kDefault(kAll.begin(), kAll.end() - 1);
  struct Row {
    std::vector<std::string> answers;
    std::vector<std::string> erased;  // groups whose file is gone afterwards
    int reads;
    const char* last_line;
  };
  const Row rows[] = {
      {{"", "RESET"}, kDefault, 2, "下次使用需重新配置 AI、B站登录和网页端账号。"},
      {{"RESET"}, kDefault, 1, "下次使用需重新配置 AI、B站登录和网页端账号。"},
      {{"reset"}, {}, 1, "已取消恢复出厂设置。"},
      {{"Reset"}, {}, 1, "已取消恢复出厂设置。"},
      {{"all", "RESET"}, kAll, 2, "下次使用需重新配置 AI、B站登录和网页端账号。"},
      {{"local_models", "RESET"}, {"local_models"}, 2, "下次使用需重新配置 AI、B站登录和网页端账号。"},
      {{" , ,", "RESET"}, kDefault, 2, "下次使用需重新配置 AI、B站登录和网页端账号。"},
      {{"", "reset"}, {}, 2, "已取消恢复出厂设置。"},
      {{"local_models,nope"}, {}, 1, "[ERROR] Unknown reset groups: nope"},
      {{"LOCAL_MODELS"}, {}, 1, "[ERROR] Unknown reset groups: LOCAL_MODELS"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answers.front());
    plant();
    ScriptedConsole console(row.answers);
    cli::quick_factory_reset_all(inputs_);
    EXPECT_EQ(console.reads(), row.reads);
    EXPECT_EQ(console.lines().back(), row.last_line) << console.output();
    for (const auto& group : kAll) {
      const bool erased = std::find(row.erased.begin(), row.erased.end(), group) != row.erased.end();
      EXPECT_NE(fs::exists(file(group)), erased) << group;
    }
    EXPECT_TRUE(fs::exists(docs()));
  }
}

// The group of the program's docs folder, which deleted nothing, is no longer offered or listed; an
// answer that still names it is taken, and it selects nothing.
TEST_F(ConsoleFactoryReset, PreviewsEachChosenGroupAndCountsTheErasedTargets) {
  plant();
  write_file(models() / "second.bin", "12345");
  ScriptedConsole console({"local_models,project_docs", "RESET"});
  cli::quick_factory_reset_all(inputs_);
  const std::string out = console.output();
  EXPECT_NE(out.find("  - 本地 ASR 模型: 2 个文件，12 字节\n      " + models().string() + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("项目 docs"), std::string::npos) << out;
  EXPECT_EQ(out.find("登录凭证与运行数据:"), std::string::npos) << out;
  EXPECT_NE(out.find("[OK] 已清除 1 项私有数据与生成产物。"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(docs()));
  EXPECT_NE(out.find("以下备份不会删除（其中可能含有记忆、评论和笔记；输入 ALL 才一并清除）：\n      " +
                     core::BACKUP_DIR().string() + "\n"),
            std::string::npos)
      << out;
}

TEST_F(ConsoleFactoryReset, SettingsReturnToTheConsoleDefaultTableWhateverWasChosen) {
  plant();
  Json& doc = cli::config();
  doc["interaction"]["learn_min_score"] = 9.5;
  doc["web"] = {{"username", "owner"}, {"password", "secret"}};
  ASSERT_TRUE(cli::save_config(doc));

  ScriptedConsole console({"local_models", "RESET"});
  cli::quick_factory_reset_all(inputs_);
  EXPECT_TRUE(fs::exists(file("credentials_runtime")));
  const Json& table = cli::DEFAULT_CONFIG();
  EXPECT_EQ(cli::config()["web"], table["web"]);
  EXPECT_EQ(cli::setting("LEARN_MIN_SCORE"), table["interaction"]["learn_min_score"]);
  const Json stored = Json::parse(read_file(core::CONFIG_FILE()));
  EXPECT_EQ(stored["interaction"]["learn_min_score"], table["interaction"]["learn_min_score"]);
  EXPECT_FALSE(stored.contains("approval_review"));  // the console's older table, not the full defaults
}

// A monitor runs on the folder: the reset asks nothing, deletes nothing, names the monitor, and
// leaves the monitor's lock where it is.
TEST_F(ConsoleFactoryReset, IsRefusedWhileARoleHoldsTheLockNamingIt) {
  plant();
  BotLockHolder monitor({"--monitor"});
  ASSERT_TRUE(monitor.holds());
  ScriptedConsole console({"", "RESET"});
  cli::quick_factory_reset_all(inputs_);
  EXPECT_EQ(console.reads(), 0);
  EXPECT_EQ(console.lines().back(),
            "[ERROR] 检测到实时监听正在运行（PID: " + std::to_string(monitor.pid()) + "），请先停止它再恢复出厂设置。当前数据未作改动。");
  for (const char* group : {"credentials_runtime", "knowledge_generated", "local_models", "backup_files"}) {
    EXPECT_TRUE(fs::exists(file(group))) << group;
  }
  EXPECT_EQ(read_file(core::BOT_LOCK_FILE()), std::to_string(monitor.pid()));
}

// While it deletes, the reset holds the lock, the data folder's included: a role starting then is
// refused, before and after the data folder is emptied. Afterwards the lock is free.
TEST_F(ConsoleFactoryReset, HoldsTheLockFromItsFirstDeleteToItsLast) {
  plant();
  int calls = 0;
  core::detail::set_before_reset_delete_for_tests([&](const fs::path& target) {
    ++calls;
    EXPECT_TRUE(utils::bot_lock_held()) << target;
    EXPECT_EQ(read_file(core::BOT_LOCK_FILE()), std::to_string(::getpid())) << target;
    // The first target is the data folder, which holds the lock file.
    if (calls <= 2) EXPECT_FALSE(BotLockHolder({"--monitor"}).holds()) << target;
  });
  ScriptedConsole console({"", "RESET"});
  cli::quick_factory_reset_all(inputs_);
  core::detail::set_before_reset_delete_for_tests({});
  EXPECT_GT(calls, 2);
  EXPECT_FALSE(fs::exists(file("credentials_runtime")));
  EXPECT_FALSE(utils::bot_lock_held());
  EXPECT_FALSE(fs::exists(core::BOT_LOCK_FILE()));
}

// A folder the settings name in the home folder is listed by its real path, with a number, and goes
// only when the user gives that number.
TEST_F(ConsoleFactoryReset, AFolderOutsideTheDataFolderGoesOnlyWhenItsNumberIsGiven) {
  const fs::path documents = fs::weakly_canonical(utils::expand_user("~")) / "Documents";
  struct Row {
    std::vector<std::string> answers;
    bool deleted;
    const char* last_line;
  };
  const Row rows[] = {
      {{"", "", "RESET"}, false, "下次使用需重新配置 AI、B站登录和网页端账号。"},
      {{"", "1", "RESET"}, true, "下次使用需重新配置 AI、B站登录和网页端账号。"},
      {{"", "2"}, false, "[ERROR] 编号无效：2。已取消恢复出厂设置，未删除任何内容。"},
      {{"RESET"}, false, "下次使用需重新配置 AI、B站登录和网页端账号。"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answers.size() > 1 ? row.answers[1] : row.answers[0]);
    plant();
    write_file(documents / "important.txt", "mine");
    save_elsewhere("document_export", "output_dir", "~/Documents");
    ScriptedConsole console(row.answers);
    cli::quick_factory_reset_all(inputs_);
    EXPECT_EQ(console.lines().back(), row.last_line) << console.output();
    EXPECT_NE(fs::exists(documents / "important.txt"), row.deleted);
    if (row.answers.front().empty()) {
      EXPECT_NE(console.output().find("  [1] " + documents.string() + "（知识库与生成内容；设置 document_export.output_dir；1 个文件，4 字节）"),
                std::string::npos)
          << console.output();
    }
    if (row.deleted) {
      EXPECT_NE(console.output().find("  - 数据目录之外、由设置指定的文件夹:\n      " + documents.string() +
                                      "（知识库与生成内容；设置 document_export.output_dir；1 个文件，4 字节）"),
                std::string::npos)
          << console.output();
    }
  }
}

// The panel moved the model folder after the console loaded its settings: the reset lists and erases
// the folder the settings file names now, never the one of the console's stale copy; and a move
// between the preview and the confirmation stops the erase before anything is deleted.
TEST_F(ConsoleFactoryReset, ActsOnTheFoldersTheStoredSettingsNameNow) {
  plant();
  const fs::path moved = core::USER_DATA_DIR() / "moved_models";
  write_file(moved / "m.bin", "weights");
  cli::config()["asr"]["funasr_model_dir"] = models().string();
  save_elsewhere("asr", "funasr_model_dir", moved.string());
  {
    ScriptedConsole console({"local_models", "RESET"});
    cli::quick_factory_reset_all(inputs_);
    const std::string out = console.output();
    EXPECT_NE(out.find("  - 本地 ASR 模型: 1 个文件，7 字节\n      " + fs::weakly_canonical(moved).string() + "\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find(models().string()), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(moved / "m.bin"));
    EXPECT_TRUE(fs::exists(file("local_models")));
  }

  plant();
  ScriptedConsole console({"local_models", "RESET"});
  console.on_write([&](std::string_view text) {
    if (text.find("不可恢复。输入 RESET 确认") != std::string_view::npos) save_elsewhere("asr", "funasr_model_dir", moved.string());
  });
  write_file(moved / "m.bin", "weights");
  cli::quick_factory_reset_all(inputs_);
  EXPECT_EQ(console.lines().back().rfind("[ERROR] 清理范围在确认之后发生了变化", 0), 0u) << console.output();
  EXPECT_TRUE(fs::exists(file("local_models")));
  EXPECT_TRUE(fs::exists(moved / "m.bin"));
}

// The download folder and the export folder are both ~/Videos: one numbered line that names both
// groups and both settings, not the login data alone, and under no one group once ticked; its number
// deletes it. Gone before the confirmation, it stops the reset with nothing deleted.
TEST_F(ConsoleFactoryReset, AFolderTwoGroupsNameIsAskedOnceAndOneThatVanishedStopsTheReset) {
  const fs::path videos = fs::weakly_canonical(utils::expand_user("~")) / "Videos";
  for (const bool vanishes : {false, true}) {
    SCOPED_TRACE(vanishes ? "vanishes" : "stays");
    plant();
    write_file(videos / "v.mp4", "video");
    save_elsewhere("video", "download_dir", "~/Videos");
    save_elsewhere("document_export", "output_dir", "~/Videos");
    ScriptedConsole console({"", "1", "RESET"});
    console.on_write([&](std::string_view text) {
      if (vanishes && text.find("不可恢复。输入 RESET 确认") != std::string_view::npos) fs::remove_all(videos);
    });
    cli::quick_factory_reset_all(inputs_);
    const std::string out = console.output();
    const std::string named = "（登录凭证与运行数据、知识库与生成内容；设置 video.download_dir、document_export.output_dir；1 个文件，5 字节）";
    EXPECT_NE(out.find("  [1] " + videos.string() + named), std::string::npos) << out;
    EXPECT_EQ(out.find("  [2] "), std::string::npos) << out;
    EXPECT_NE(out.find("  - 数据目录之外、由设置指定的文件夹:\n      " + videos.string() + named), std::string::npos) << out;
    if (vanishes) {
      EXPECT_EQ(console.lines().back().rfind("[ERROR] 清理范围在确认之后发生了变化", 0), 0u) << out;
      EXPECT_TRUE(fs::exists(file("credentials_runtime")));
    } else {
      EXPECT_EQ(console.lines().back(), "下次使用需重新配置 AI、B站登录和网页端账号。") << out;
      EXPECT_FALSE(fs::exists(videos));
    }
  }
}

}  // namespace
}  // namespace mirawen::test
