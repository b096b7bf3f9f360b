// Due reminders under the desktop launcher: its panel child runs without a tray and takes none,
// and the launcher's own relay shows each one once (here in the foreground, without a desktop).
// A panel of that kind is first run alone, so that its not taking any is seen apart.

#include "e2e/program.hpp"
#include "support/temp_dir.hpp"
#include "utils/web_launcher.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <thread>

namespace mirawen::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

TEST(LauncherReminders, ADueReminderIsShownOnceByTheLauncherAndNotTakenByItsPanel) {
  TempDir dir;
  fs::create_directories(dir / "bin");
  write_file(dir / "bin" / "xdg-open", "#!/bin/sh\nexit 0\n");
  ::chmod((dir / "bin" / "xdg-open").c_str(), 0755);
  const int port = free_launcher_port();
  const char* path = std::getenv("PATH");
  const EnvChanges env = {{"BILI_USER_DATA_DIR", (dir / "root").string()},
                          {"WEB_PORT", std::to_string(port)},
                          {"WEB_HOST", std::nullopt},
                          {"BILI_TRAY_DISABLED", "1"},
                          {"MIRAWEN_TIME_SCALE", "0.05"},
                          {"DISPLAY", std::nullopt},
                          {"WAYLAND_DISPLAY", std::nullopt},
                          {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                          {"PATH", (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}};
  Program panel({"--serve"}, env, dir.path());
  ASSERT_TRUE(wait_until([&] { return utils::is_our_panel(port, 1.0); }, 20s)) << panel.err();

  const fs::path reminders = dir / "root" / "Data" / "reminders.json";
  write_file(reminders, Json::array({{{"id", "r1"}, {"content", "喝水"}, {"due_at", "2020-01-01T08:00"}, {"status", "pending"}}}).dump());
  // Several relay periods of the panel (0.5 s each at this scale) pass without a hand-out.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Json::parse(read_file(reminders))[0]["status"], "pending");
  // Without a desktop a launcher keeps only a panel it started itself, as the same kind of child.
  panel.signal(SIGTERM);
  ASSERT_EQ(panel.wait(20s), 0);

  Program launcher({}, env, dir.path());
  ASSERT_TRUE(wait_until([&] { return launcher.err().find("Mirawen 提醒: 喝水") != std::string::npos; }, 10s)) << launcher.err();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(occurrences(launcher.err(), "Mirawen 提醒: 喝水"), 1u) << launcher.err();
  EXPECT_EQ(Json::parse(read_file(reminders))[0]["status"], "delivered");
  launcher.signal(SIGTERM);
  EXPECT_EQ(launcher.wait(20s), 0) << launcher.err();
}

}  // namespace
}  // namespace mirawen::test
