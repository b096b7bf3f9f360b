/*
 * Shows a GTK tray icon with a menu and desktop notices, looping either on a worker thread or in
 * the caller's. Both ways build a spec of pixels and menu items and hand it to the facility, which
 * blocks until it is told to quit; its shown callback is what marks the tray as running. Menu
 * clicks come back on the loop's thread, and stopping posts a quit to that loop. The tray and the
 * desktop facility each guard their own state with a mutex, and the tray releases its mutex before
 * it calls the facility or the owner's callbacks.
 */
#include "utils/system_tray.hpp"

#include "core/config.hpp"
#include "utils/net_failure.hpp"
#include "utils/resources.hpp"
#include "utils/web_launcher.hpp"

#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <vips/vips8>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <future>
#include <stdexcept>

namespace mirawen::utils {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIconFile = "app-icons/7de15f3bb6e5ac30291e48bc3f15e23f.png";
constexpr std::string_view kTrayName = "mirawen_bot";

void require_vips() {
  // The static runs the library's start-up once, even with several threads arriving together. A
  // failure is remembered, so later calls throw as well.
  static const bool vips_ready = VIPS_INIT("mirawen") == 0;
  if (!vips_ready) throw std::runtime_error("图像库无法启动");
}

// The picture shrunk to fit and centred on a transparent square of the tray's size.
std::vector<std::uint8_t> tray_pixels(vips::VImage img) {
  img = img.colourspace(VIPS_INTERPRETATION_sRGB);
  // A picture without transparency gets a fully opaque alpha band, which makes the result RGBA.
  if (!img.has_alpha()) img = img.bandjoin_const({255});
  img = img.cast(VIPS_FORMAT_UCHAR);
  // The 1.0 keeps small pictures from being enlarged. A 200x100 picture gives min(0.32, 0.64, 1.0)
  // = 0.32 and becomes 64x32.
  double scale = std::min({double(TRAY_ICON_SIZE) / img.width(), double(TRAY_ICON_SIZE) / img.height(), 1.0});
  if (scale < 1.0) {
    // Rounding could give zero for a very thin picture: 1000x2 scales by 0.064 to a height of
    // 0.128, which is held at 1.
    int w = std::max(1, int(std::lround(img.width() * scale)));
    int h = std::max(1, int(std::lround(img.height() * scale)));
    // Colours are weighted by alpha before resampling, otherwise the hidden colour of transparent
    // pixels would bleed into the edges. Each axis has its own factor because width and height
    // were rounded separately. The arithmetic yields floats, hence the cast back to bytes.
    img = img.premultiply()
              .resize(double(w) / img.width(), vips::VImage::option()
                                                   ->set("vscale", double(h) / img.height())
                                                   ->set("kernel", VIPS_KERNEL_LANCZOS3))
              .unpremultiply()
              .cast(VIPS_FORMAT_UCHAR);
  }
  // Half of the free space goes to the left and top: a 64x32 picture is placed at x 0, y 16.
  img = img.embed((TRAY_ICON_SIZE - img.width()) / 2, (TRAY_ICON_SIZE - img.height()) / 2, TRAY_ICON_SIZE,
                  TRAY_ICON_SIZE,
                  vips::VImage::option()
                      ->set("extend", VIPS_EXTEND_BACKGROUND)
                      ->set("background", std::vector<double>{0, 0, 0, 0}));
  std::size_t size = 0;
  // libvips works lazily, so the pixels are computed here and a damaged file may fail only at this
  // call. The returned buffer belongs to the caller and is released with g_free once copied.
  void* data = img.write_to_memory(&size);
  std::vector<std::uint8_t> px(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
  g_free(data);
  // 64 x 64 x 4 = 16384 bytes; a picture that ended up with another number of bands is refused,
  // since the pixbuf code reads exactly this layout.
  if (px.size() != static_cast<std::size_t>(TRAY_ICON_SIZE * TRAY_ICON_SIZE * 4)) {
    throw std::runtime_error("图标图像的格式不对");
  }
  return px;
}

// ---- the indicator icon of a desktop session ----

bool env_set(const char* name) {
  // A variable that is set but empty counts as not set.
  const char* v = std::getenv(name);
  return v && *v;
}

// The icon image as a PNG in a private temporary folder, removed with the object.
class IconFile {
 public:
  explicit IconFile(const TrayIconSpec& spec) {
    // mkdtemp overwrites the X characters in place with a unique suffix, so the string must be
    // writable and holds the real folder name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "mirawen-tray-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("无法创建图标的临时文件夹");
    dir_ = tmpl;
    // The file is named after the icon, because the indicator is given spec.name as icon name and
    // this folder as the place to look it up.
    path_ = dir_ / (spec.name + ".png");
    // The pixbuf borrows the pixel bytes without copying them, so it is released before the
    // constructor returns. One row is 64 x 4 = 256 bytes.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(spec.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, TRAY_ICON_SIZE,
                                                 TRAY_ICON_SIZE, TRAY_ICON_SIZE * 4, nullptr, nullptr);
    GError* error = nullptr;
    gboolean saved = gdk_pixbuf_save(pixbuf, path_.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      std::string message = error ? error->message : "无法写入图标文件";
      g_clear_error(&error);
      // A constructor that throws gets no destructor call, so the folder has to be removed here.
      remove();
      throw std::runtime_error(message);
    }
  }
  ~IconFile() { remove(); }
  IconFile(const IconFile&) = delete;
  IconFile& operator=(const IconFile&) = delete;
  const fs::path& dir() const { return dir_; }
  const fs::path& path() const { return path_; }

 private:
  void remove() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters because the
    // destructor calls this.
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  fs::path path_;
};

void run_menu_action(GtkMenuItem*, gpointer data) {
  // An exception must not unwind through the toolkit's C frames.
  try {
    (*static_cast<const std::function<void()>*>(data))();
  } catch (...) {
  }
}

// Runs once on the loop's thread. Returning G_SOURCE_REMOVE drops the source, and with it the loop
// reference that quit() took.
gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

// Holds the state of one running loop. loop_ and icon_path_ are filled just before the icon is
// reported as shown and emptied when the loop ends; the mutex lets quit() and notify() read them
// from other threads.
class DesktopTrayFacility final : public TrayFacility {
 public:
  void run(const TrayIconSpec& spec, const std::function<void()>& on_shown) override {
    if (!env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY")) {
      throw std::runtime_error("没有桌面会话（未设置 DISPLAY 或 WAYLAND_DISPLAY）");
    }
    // The checking variant returns false when no display opens, where plain gtk_init would end the
    // process.
    if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("无法打开桌面会话的显示");
    // The icon and the notices travel over the session bus; without it nothing would be shown.
    GError* bus_error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error);
    if (!bus) {
      std::string text = std::string("没有桌面会话总线：") + (bus_error ? bus_error->message : "原因不明");
      g_clear_error(&bus_error);
      throw std::runtime_error(text);
    }
    // The connection was only a test that the bus can be reached.
    g_object_unref(bus);
    // Must live as long as the indicator, which refers to the picture by folder and name; its
    // destructor deletes both when run() returns.
    IconFile icon(spec);
    AppIndicator* indicator = app_indicator_new_with_path(spec.name.c_str(), spec.name.c_str(),
                                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                          icon.dir().c_str());
    if (!indicator) throw std::runtime_error("无法创建托盘图标");
    // New widgets carry a floating reference. Sinking it makes this function an owner, matched by
    // the unref at the end.
    GtkWidget* menu = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
    for (const TrayMenuItem& item : spec.menu) {
      GtkWidget* entry = item.label.empty() ? gtk_separator_menu_item_new()
                                            : gtk_menu_item_new_with_label(item.label.c_str());
      if (item.action) {
        // The handler receives a pointer into spec.menu, so the spec must neither move nor die
        // before the menu is destroyed. Entries without an action, such as the separator, are not
        // connected.
        g_signal_connect(entry, "activate", G_CALLBACK(run_menu_action), const_cast<std::function<void()>*>(&item.action));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
      if (item.is_default) app_indicator_set_secondary_activate_target(indicator, entry);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_title(indicator, spec.tooltip.c_str());
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    // libnotify is initialised per process, so a second run of the icon skips this.
    if (!notify_is_initted()) notify_init(spec.name.c_str());
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    {
      // Published before on_shown, because the owner may call quit() or notify() as soon as it
      // learns that the icon is up.
      std::lock_guard lock(mutex_);
      loop_ = loop;
      icon_path_ = icon.path().string();
    }
    on_shown();
    g_main_loop_run(loop);
    {
      // From here a late quit() finds no loop and does nothing, and the loop can be released.
      std::lock_guard lock(mutex_);
      loop_ = nullptr;
      icon_path_.clear();
    }
    g_main_loop_unref(loop);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator);
    gtk_widget_destroy(menu);
    g_object_unref(menu);
    while (gtk_events_pending()) gtk_main_iteration();
  }

  void quit() override {
    // The idle source holds its own reference to the loop, so the loop stays valid until the
    // source is gone, even if run() has already dropped its reference.
    std::lock_guard lock(mutex_);
    // Through an idle source, so a quit that arrives before the loop runs is not lost.
    if (loop_) g_idle_add_full(G_PRIORITY_DEFAULT, quit_loop, g_main_loop_ref(loop_), (GDestroyNotify)g_main_loop_unref);
  }

  void notify(const std::string& title, const std::string& message) override {
    std::string icon;
    {
      // The path is copied so that the lock is not held during the call to the notification
      // service.
      std::lock_guard lock(mutex_);
      icon = icon_path_;
    }
    NotifyNotification* note = notify_notification_new(title.c_str(), message.c_str(), icon.empty() ? nullptr : icon.c_str());
    GError* error = nullptr;
    gboolean shown = notify_notification_show(note, &error);
    g_object_unref(note);
    if (!shown) {
      std::string text = error ? error->message : "桌面拒绝显示这条通知";
      // Clearing frees the message, so the text is copied first.
      g_clear_error(&error);
      throw std::runtime_error(text);
    }
  }

 private:
  std::mutex mutex_;
  GMainLoop* loop_ = nullptr;
  std::string icon_path_;
};

}  // namespace

std::unique_ptr<TrayFacility> make_desktop_tray_facility() { return std::make_unique<DesktopTrayFacility>(); }

std::string_view app_icon_png(int size) {
  // Sizes outside the list fall to the largest picture; 64, for example, gives 256.
  if (size != 16 && size != 32 && size != 48 && size != 128) size = 256;
  auto png = resource("desktop_app/data/icons/mirawen-" + std::to_string(size) + ".png");
  if (!png) throw std::logic_error("the program was built without its icon");
  return *png;
}

std::vector<std::uint8_t> tray_icon_image(const fs::path& project_dir) {
  require_vips();
  fs::path file = project_dir / kIconFile;
  std::error_code ec;
  // With the error_code, a missing or inaccessible path simply counts as no file.
  if (fs::is_regular_file(file, ec)) {
    try {
      return tray_pixels(vips::VImage::new_from_file(file.c_str()));
    } catch (const std::exception&) {
      // An unreadable icon file falls back to the shipped icon.
    }
  }
  // Twice the tray size is 128, one of the shipped sizes, so the picture is halved.
  const std::string_view png = app_icon_png(2 * TRAY_ICON_SIZE);
  return tray_pixels(vips::VImage::new_from_buffer(png.data(), png.size(), ""));
}

SystemTray::SystemTray(std::string panel_url, std::function<void()> on_exit, std::function<void()> on_show,
                       std::unique_ptr<TrayFacility> facility)
    : panel_url_(std::move(panel_url)),
      on_exit_(std::move(on_exit)),
      on_show_(std::move(on_show)),
      facility_(std::move(facility)) {}

SystemTray::~SystemTray() {
  stop();
  // Only left when the tray is destroyed by one of its own menu actions.
  if (thread_.joinable()) thread_.detach();
}

// The actions capture `this` and run on the loop's thread, so the tray must exist for as long as
// the loop can call them.
TrayIconSpec SystemTray::build_spec() {
  TrayIconSpec spec;
  spec.name = kTrayName;
  spec.tooltip = kTrayName;
  spec.rgba = tray_icon_image(core::PROJECT_DIR());
  spec.menu.push_back({"显示网页", [this] { show_panel(); }, true});
  spec.menu.push_back({"", {}, false});
  spec.menu.push_back({"退出", [this] { exit_item(); }, false});
  return spec;
}

void SystemTray::show_panel() {
  if (on_show_) {
    on_show_();
  } else {
    open_in_browser(panel_url_);
  }
}

// Called on the loop's thread, so stop() only posts the quit and does not join. on_exit_ therefore
// runs before the loop has ended.
void SystemTray::exit_item() {
  stop();
  if (on_exit_) on_exit_();
}

void SystemTray::set_error(const std::string& error) {
  std::lock_guard lock(mutex_);
  last_error_ = error;
}

std::string SystemTray::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

bool SystemTray::start() {
  {
    std::lock_guard lock(mutex_);
    if (running_) return true;
  }
  stop();  // reaps the thread of an icon that ended by its own exit item
  if (!facility_) {
    set_error("没有可用的托盘组件");
    return false;
  }
  TrayIconSpec spec;
  try {
    spec = build_spec();
  } catch (const std::exception& e) {
    set_error(utils::failure_words(e));
    return false;
  }
  // Shared between both threads, so that the promise and the flag live until the last of them is
  // done. An empty string means shown; other text is the reason for failure.
  auto shown = std::make_shared<std::promise<std::string>>();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  std::future<std::string> outcome = shown->get_future();
  // The worker owns the spec, which keeps the menu's action pointers valid for the whole run.
  std::thread worker([this, spec = std::move(spec), shown, answered] {
    std::string error;
    try {
      facility_->run(spec, [&] {
        {
          std::lock_guard lock(mutex_);
          // Set before the promise is answered, so notify() works as soon as start() returns.
          running_ = true;
        }
        answered->store(true);
        shown->set_value({});
      });
    } catch (const std::exception& e) {
      error = utils::failure_words(e);
    }
    {
      std::lock_guard lock(mutex_);
      running_ = false;
    }
    // A promise accepts one value only. If the icon was already shown, nobody waits any more and a
    // later failure goes to last_error_ instead.
    if (!answered->exchange(true)) {
      shown->set_value(error.empty() ? "the icon ended before it was shown" : error);
    } else if (!error.empty()) {
      set_error(error);
    }
  });
  // Blocks until the icon is shown or the attempt has failed.
  std::string error = outcome.get();
  if (!error.empty()) {
    // The worker is about to finish, and destroying a joinable std::thread would terminate the
    // program.
    worker.join();
    set_error(error);
    return false;
  }
  std::lock_guard lock(mutex_);
  thread_ = std::move(worker);
  return true;
}

bool SystemTray::run() {
  {
    std::lock_guard lock(mutex_);
    if (running_) return false;
  }
  if (!facility_) {
    set_error("没有可用的托盘组件");
    return false;
  }
  bool ok = true;
  try {
    // The temporary spec lives until run() returns, which covers the whole loop. A failure while
    // building it is caught here too.
    facility_->run(build_spec(), [this] {
      std::lock_guard lock(mutex_);
      running_ = true;
    });
  } catch (const std::exception& e) {
    set_error(utils::failure_words(e));
    ok = false;
  }
  std::lock_guard lock(mutex_);
  running_ = false;
  return ok;
}

void SystemTray::stop() {
  bool was_running = false;
  std::thread finished;
  {
    std::lock_guard lock(mutex_);
    was_running = running_;
    // Cleared at once, so a second stop() sends no second quit and notify() refuses from now on.
    running_ = false;
    // Moving the thread out under the lock leaves it to a single caller to join. A thread cannot
    // join itself, so a stop from a menu action leaves it for a later call.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) finished = std::move(thread_);
  }
  if (was_running && facility_) {
    try {
      facility_->quit();
    } catch (...) {
    }
  }
  // Joined without the lock, since the worker takes the same mutex on its way out and would
  // otherwise deadlock.
  if (finished.joinable()) finished.join();
}

bool SystemTray::notify(const std::string& title, const std::string& message) {
  {
    std::lock_guard lock(mutex_);
    // running_ is set only after start() or run() has found a facility, so the pointer needs no
    // test below.
    if (!running_) return false;
  }
  try {
    facility_->notify(title, message);
    return true;
  } catch (const std::exception& e) {
    set_error(utils::failure_words(e));
    return false;
  }
}

}  // namespace mirawen::utils
