#pragma once
// The fixture of the console settings screens: a fresh default config.json loaded into the
// console's document before each test, the stored file read back, and saves that fail.

#include "cli/settings_state.hpp"
#include "core/config.hpp"
#include "core/user_data.hpp"
#include "support/scripted_console.hpp"
#include "support/temp_dir.hpp"
#include "support/test_root.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace mirawen::test {

class SettingsMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove(core::CONFIG_FILE());
    cli::reload_config();
    cli::_reload_all_globals(cli::config());
  }

  // The stored file as the next process would load it.
  static Json stored() { return core::load_config(); }

  // Sets `section.key` in the console's document and in the file.
  static void preset(const std::string& section, const std::string& key, const Json& value) {
    cli::config()[section][key] = value;
    ASSERT_TRUE(cli::save_config(cli::config()));
    cli::_reload_all_globals(cli::config());
  }

  static bool has_line(const ScriptedConsole& console, const std::string& line) {
    const auto lines = console.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  static bool any_line_starts(const ScriptedConsole& console, const std::string& prefix) {
    for (const std::string& line : console.lines()) {
      if (line.starts_with(prefix)) return true;
    }
    return false;
  }
  // Whether `text` was printed anywhere, also after a prompt on the same line.
  static bool mentions(const ScriptedConsole& console, const std::string& text) {
    return console.output().find(text) != std::string::npos;
  }
};

// Every save of config.json fails while this lives: the `Data` folder is read-only and, since
// permissions do not stop the superuser, config.json is a folder that no file can replace.
class UnwritableData {
 public:
  UnwritableData() {
    namespace fs = std::filesystem;
    if (::geteuid() == 0) {
      fs::remove(core::CONFIG_FILE());
      fs::create_directory(core::CONFIG_FILE());
    }
    fs::permissions(core::DATA_DIR(), fs::perms::owner_read | fs::perms::owner_exec);
  }
  ~UnwritableData() {
    namespace fs = std::filesystem;
    fs::permissions(core::DATA_DIR(), fs::perms::owner_all);
    if (fs::is_directory(core::CONFIG_FILE())) test::remove_test_tree(core::CONFIG_FILE());
  }
  UnwritableData(const UnwritableData&) = delete;
  UnwritableData& operator=(const UnwritableData&) = delete;
};

}  // namespace mirawen::test
