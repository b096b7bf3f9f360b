#pragma once
// The reminder relay of the panel and of the launcher: a thread that every 10 s (scaled by
// MIRAWEN_TIME_SCALE) takes the due reminders (which marks them delivered) and hands each one's
// text to a callback. Only one process of a desktop session runs it, so a reminder reaches the
// desktop once.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace mirawen::web_panel {

inline constexpr std::string_view REMINDER_TITLE = "Mirawen 提醒";

class ReminderRelay {
 public:
  // `show` gets the reminder's content, or "你有一条待办提醒" when that is empty.
  ReminderRelay(std::filesystem::path data_dir, std::function<void(const std::string& text)> show);
  // Stops the thread and waits for it.
  ~ReminderRelay();
  ReminderRelay(const ReminderRelay&) = delete;
  ReminderRelay& operator=(const ReminderRelay&) = delete;

 private:
  void run();

  std::filesystem::path data_dir_;
  std::function<void(const std::string&)> show_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace mirawen::web_panel
