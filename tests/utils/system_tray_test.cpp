/*
 * Runs the tray against a fake desktop and then checks the icon pixels it would show. The fake's
 * run() blocks as a desktop loop does, publishes the menu in a state shared with the test, and
 * ends when quit() is called. Tests wait for the icon if they need to, choose an entry by its
 * label, and look at the recorded calls. The icon tests compare single pixels of a 64 x 64 RGBA
 * image, for the shipped picture and for one supplied by the project.
 */
#include "utils/system_tray.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vips/vips8>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace mirawen::utils {
namespace {

using test::ScopedEnv;
using test::TempDir;

// Records what the tray asks of the desktop and lets a test choose menu entries.
class RecordingFacility : public TrayFacility {
 public:
  // Shared ownership lets a test inspect this after handing the facility to the tray. `changed`
  // announces both `shown` and `quit`, so each waiter tests its own flag.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool shown = false;
    bool quit = false;
    int quits = 0;
    TrayIconSpec spec;
    std::vector<std::pair<std::string, std::string>> notices;
    std::string fail_run;     // run() throws this when set
    std::string fail_notify;  // notify() throws this when set
  };

  explicit RecordingFacility(std::shared_ptr<State> state) : s_(std::move(state)) {}

  void run(const TrayIconSpec& spec, const std::function<void()>& on_shown) override {
    {
      std::lock_guard lock(s_->mutex);
      // Thrown before on_shown() is called, so the tray has to notice a failure that comes without
      // the shown signal.
      if (!s_->fail_run.empty()) throw std::runtime_error(s_->fail_run);
      s_->spec = spec;
      // Clears the request left by an earlier showing, or a second start() would end at once. It
      // has to happen before on_shown(), after which a new quit() may arrive.
      s_->quit = false;
    }
    // Called without the mutex, so the callback may reach quit() or notify(), which lock it
    // themselves.
    on_shown();
    std::unique_lock lock(s_->mutex);
    s_->shown = true;
    s_->changed.notify_all();
    // The flag is tested before sleeping, so a quit() that came between on_shown() and this line
    // is not missed.
    s_->changed.wait(lock, [&] { return s_->quit; });
    s_->shown = false;
  }
  void quit() override {
    std::lock_guard lock(s_->mutex);
    s_->quit = true;
    // Counted as well as flagged, so a test can tell one request from two.
    ++s_->quits;
    s_->changed.notify_all();
  }
  void notify(const std::string& title, const std::string& message) override {
    std::lock_guard lock(s_->mutex);
    if (!s_->fail_notify.empty()) throw std::runtime_error(s_->fail_notify);
    s_->notices.emplace_back(title, message);
  }

 private:
  std::shared_ptr<State> s_;
};

struct Fixture {
  std::shared_ptr<RecordingFacility::State> state = std::make_shared<RecordingFacility::State>();
  std::unique_ptr<TrayFacility> facility() { return std::make_unique<RecordingFacility>(state); }
  // Runs the menu entry with `label` as the desktop would.
  void choose(const std::string& label) {
    // The action is copied out and run after the lock is released. The exit entry leads to quit(),
    // which takes the same mutex and would deadlock if it were still held.
    std::function<void()> action;
    {
      std::lock_guard lock(state->mutex);
      for (const auto& item : state->spec.menu) {
        if (item.label == label) action = item.action;
      }
    }
    ASSERT_TRUE(action) << label;
    action();
  }
  void wait_shown() {
    std::unique_lock lock(state->mutex);
    // Returns at once if the icon is already up, so it does not matter which thread gets there
    // first.
    state->changed.wait(lock, [&] { return state->shown; });
  }
};

TEST(SystemTray, ShowsTheIconWithItsMenuAndRelaysNotices) {
  Fixture f;
  std::atomic<int> shows = 0;
  // The second argument is called on exit, the third when the page is to be shown.
  SystemTray tray("http://127.0.0.1:18083", {}, [&] { ++shows; }, f.facility());
  EXPECT_FALSE(tray.notify("early", "no icon yet"));

  ASSERT_TRUE(tray.start());
  {
    // run() stores the spec before it calls on_shown(). These checks rely on start() returning
    // only after that.
    std::lock_guard lock(f.state->mutex);
    const TrayIconSpec& spec = f.state->spec;
    EXPECT_EQ(spec.name, "mirawen_bot");
    EXPECT_EQ(spec.tooltip, "mirawen_bot");
    EXPECT_EQ(spec.rgba.size(), 64u * 64u * 4u);
    ASSERT_EQ(spec.menu.size(), 3u);
    EXPECT_EQ(spec.menu[0].label, "显示网页");
    EXPECT_TRUE(spec.menu[0].is_default);
    EXPECT_TRUE(spec.menu[1].label.empty());  // separator
    EXPECT_EQ(spec.menu[2].label, "退出");
    EXPECT_FALSE(spec.menu[2].is_default);
  }
  f.choose("显示网页");
  EXPECT_EQ(shows, 1);

  EXPECT_TRUE(tray.notify("审批", "有新的提案"));
  f.state->fail_notify = "refused by the desktop";
  EXPECT_FALSE(tray.notify("审批", "again"));
  // The text of the facility's exception is passed on unchanged.
  EXPECT_EQ(tray.last_error(), "refused by the desktop");
  // The refused notice threw before being recorded, so only the first one is listed.
  EXPECT_EQ(f.state->notices, (std::vector<std::pair<std::string, std::string>>{{"审批", "有新的提案"}}));

  tray.stop();
  EXPECT_EQ(f.state->quits, 1);
  EXPECT_FALSE(tray.notify("late", "stopped"));
  tray.stop();  // harmless when nothing runs
  EXPECT_EQ(f.state->quits, 1);
}

TEST(SystemTray, ExitStopsTheIconThenCallsBack) {
  Fixture f;
  bool quit_before_callback = false;
  bool exited = false;
  SystemTray tray("http://127.0.0.1:18083", [&] {
    // Samples the flag at the moment of the call; checking it after run() returned would not show
    // which came first.
    quit_before_callback = f.state->quit;
    exited = true;
  }, {}, f.facility());

  // run() keeps the calling thread until the exit entry is chosen from the icon.
  std::thread desktop([&] {
    // The menu is empty until run() has stored the spec, so choosing earlier would find no entry.
    f.wait_shown();
    f.choose("退出");
  });
  EXPECT_TRUE(tray.run());
  desktop.join();
  EXPECT_TRUE(exited);
  EXPECT_TRUE(quit_before_callback);
  EXPECT_FALSE(tray.notify("t", "m"));
}

TEST(SystemTray, ExitWithoutCallbackOnlyRemovesTheIcon) {
  Fixture f;
  SystemTray tray("http://127.0.0.1:18083", {}, {}, f.facility());
  ASSERT_TRUE(tray.start());
  f.choose("退出");
  tray.stop();
  // The exit entry already asked the facility to quit; the stop() after it must not ask again.
  EXPECT_EQ(f.state->quits, 1);
  ASSERT_TRUE(tray.start());  // may be shown again
  tray.stop();
}

TEST(SystemTray, ShowWithoutCallbackOpensThePanelInTheBrowser) {
  TempDir dir;
  // Stands in for the desktop's opener: a script that writes its first argument to the file
  // "opened".
  test::write_file(dir / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + (dir / "opened").string() + "\"\n");
  ::chmod((dir / "xdg-open").c_str(), 0755);
  // With this directory as the whole PATH, no real xdg-open can be found. The script still works
  // because its shell is given by full path and printf is built into it.
  ScopedEnv path("PATH", dir.path().string());
  Fixture f;
  SystemTray tray("http://127.0.0.1:18099", {}, {}, f.facility());
  ASSERT_TRUE(tray.start());
  f.choose("显示网页");
  // Read straight after the choice, so the opener must have finished by the time the action
  // returns.
  EXPECT_EQ(test::read_file(dir / "opened"), "http://127.0.0.1:18099");
}

TEST(SystemTray, AFacilityThatFailsLeavesNoIcon) {
  Fixture f;
  f.state->fail_run = "no indicator host";
  SystemTray tray("http://127.0.0.1:18083", {}, {}, f.facility());
  // Must come back with false, although on_shown() is never called.
  EXPECT_FALSE(tray.start());
  EXPECT_EQ(tray.last_error(), "no indicator host");
  EXPECT_FALSE(tray.run());
  EXPECT_FALSE(tray.notify("t", "m"));
}

TEST(SystemTray, IsUnavailableWithoutADesktopSession) {
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  // No facility is passed, so the tray has to find out for itself that there is no desktop.
  SystemTray tray("http://127.0.0.1:18083");
  EXPECT_FALSE(tray.start());
  EXPECT_EQ(tray.last_error(), "没有桌面会话（未设置 DISPLAY 或 WAYLAND_DISPLAY）");
  EXPECT_FALSE(tray.run());
  EXPECT_FALSE(tray.notify("t", "m"));
  tray.stop();
}

std::array<int, 4> pixel(const std::vector<std::uint8_t>& px, int x, int y) {
  // Rows are 64 pixels of 4 bytes: (10, 10) starts at (10 * 64 + 10) * 4 = 2600. Nothing is
  // range-checked, so callers assert the buffer size first.
  const std::uint8_t* p = &px[static_cast<std::size_t>((y * 64 + x) * 4)];
  return {p[0], p[1], p[2], p[3]};
}

// The shipped icon at the tray's size: a rounded blue tile (clear corners), an open white book and
// a yellow star above it.
void expect_shipped_icon(const std::vector<std::uint8_t>& px) {
  ASSERT_EQ(px.size(), 64u * 64u * 4u);
  EXPECT_EQ(pixel(px, 1, 1)[3], 0) << "the tile's rounded corner";
  const auto tile = pixel(px, 10, 10);
  EXPECT_EQ(tile[3], 255);
  EXPECT_GT(tile[2], tile[0] + 100) << "blue";
  const auto page = pixel(px, 24, 36);
  // The darkest channel is above 235, so all three are bright and the colour is close to white.
  EXPECT_GT(std::min({page[0], page[1], page[2]}), 235) << "white";
  const auto star = pixel(px, 32, 16);
  EXPECT_GT(star[0], 200);
  EXPECT_LT(star[2], 150) << "yellow";
}

TEST(SystemTrayIcon, TheShippedIconWhenTheProgramHasNoIconFile) {
  TempDir project;
  expect_shipped_icon(tray_icon_image(project.path()));
  // A PNG file starts with the byte 0x89, so the letters begin at index 1.
  EXPECT_EQ(app_icon_png(32).substr(1, 3), "PNG");
  EXPECT_EQ(app_icon_png(7), app_icon_png(256)) << "an unknown size is the largest";
}

TEST(SystemTrayIcon, TheProgramsIconIsShrunkAndCentred) {
  TempDir project;
  auto file = project / "app-icons" / "7de15f3bb6e5ac30291e48bc3f15e23f.png";
  std::filesystem::create_directories(file.parent_path());
  // libvips must be initialised before the picture is made; 0 means success.
  ASSERT_EQ(VIPS_INIT("test"), 0);
  // 128 x 64 opaque red: becomes 64 x 32 in the middle of a transparent square.
  vips::VImage::black(128, 64, vips::VImage::option()->set("bands", 3)).new_from_image({255, 0, 0}).write_to_file(file.c_str());
  auto px = tray_icon_image(project.path());
  ASSERT_EQ(px.size(), 64u * 64u * 4u);
  // Scaling by 64 / 128 leaves 32 rows, centred with (64 - 32) / 2 = 16 clear rows above and
  // below. Red covers rows 16 to 47, so rows 5 and 60 are transparent.
  EXPECT_EQ(pixel(px, 32, 5)[3], 0);
  EXPECT_EQ(pixel(px, 32, 60)[3], 0);
  EXPECT_EQ(pixel(px, 32, 32), (std::array<int, 4>{255, 0, 0, 255}));
  // Just inside the top left of the red area, which shows that the picture fills the full width
  // and starts at the expected row.
  EXPECT_EQ(pixel(px, 1, 17), (std::array<int, 4>{255, 0, 0, 255}));

  test::write_file(file, "not a picture");
  // A file that cannot be decoded counts as no file: the shipped icon is used instead.
  expect_shipped_icon(tray_icon_image(project.path()));
}

}  // namespace
}  // namespace mirawen::utils
