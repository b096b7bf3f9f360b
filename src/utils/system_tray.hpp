#pragma once
// The notification-area icon with its small menu (open the panel, quit) and balloon notices. On a
// desktop session it is a real indicator icon with desktop notifications; without one, start and
// run report failure and the caller goes on without it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mirawen::utils {

inline constexpr int TRAY_ICON_SIZE = 64;

// One menu entry; an empty label is a separator.
struct TrayMenuItem {
  std::string label;
  std::function<void()> action;
  bool is_default = false;  // the entry the desktop runs when the icon is activated
};

struct TrayIconSpec {
  std::string name;
  std::string tooltip;
  std::vector<std::uint8_t> rgba;  // TRAY_ICON_SIZE x TRAY_ICON_SIZE pixels, 4 bytes each
  std::vector<TrayMenuItem> menu;
};

// The desktop's notification-area facility. Failures are thrown as std::runtime_error.
class TrayFacility {
 public:
  virtual ~TrayFacility() = default;
  // Shows the icon, calls `on_shown`, then runs the icon's loop in the calling thread until quit().
  // Menu actions run on this thread.
  virtual void run(const TrayIconSpec& spec, const std::function<void()>& on_shown) = 0;
  // Ends run() from any thread, also from a menu action.
  virtual void quit() = 0;
  // Shows a balloon notification while the icon runs; called from any thread.
  virtual void notify(const std::string& title, const std::string& message) = 0;
};

// The indicator icon and desktop notifications of the running desktop session.
std::unique_ptr<TrayFacility> make_desktop_tray_facility();

// The program's icon as it ships (compiled in): a PNG of `size` pixels square, 16, 32, 48, 128 or
// 256; any other size gives 256.
std::string_view app_icon_png(int size);

// The icon image: app-icons/7de15f3bb6e5ac30291e48bc3f15e23f.png in the program folder when it can
// be read, else the shipped icon, shrunk to fit and centred on a transparent square. Throws only
// when the image library cannot start.
std::vector<std::uint8_t> tray_icon_image(const std::filesystem::path& project_dir);

class SystemTray {
 public:
  SystemTray(std::string panel_url, std::function<void()> on_exit = {}, std::function<void()> on_show = {},
             std::unique_ptr<TrayFacility> facility = make_desktop_tray_facility());
  ~SystemTray();
  SystemTray(const SystemTray&) = delete;
  SystemTray& operator=(const SystemTray&) = delete;

  // Runs the icon on a thread of its own; true once it is shown.
  bool start();
  // Runs the icon in the calling thread until it is stopped; false when it could not be shown.
  bool run();
  // Stops the icon when one runs; safe to call at any time and from any thread.
  void stop();
  // A balloon notification; false when no icon runs or the desktop refuses it.
  bool notify(const std::string& title, const std::string& message);
  // The message of the last failure (empty at first).
  std::string last_error() const;

 private:
  TrayIconSpec build_spec();
  void show_panel();
  void exit_item();
  void set_error(const std::string& error);

  std::string panel_url_;
  std::function<void()> on_exit_;
  std::function<void()> on_show_;
  std::unique_ptr<TrayFacility> facility_;
  mutable std::mutex mutex_;
  bool running_ = false;
  std::string last_error_;
  std::thread thread_;
};

}  // namespace mirawen::utils
