#pragma once
// The desktop notification queue: processes without a tray of their own append short notices to
// `desktop_notifications.jsonl` in the Data folder; the desktop launcher takes them and shows them.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::utils {

inline constexpr std::string_view DESKTOP_NOTIFICATIONS_FILE = "desktop_notifications.jsonl";

struct DesktopNotification {
  std::string time;     // local ISO 8601 to the second
  std::string title;    // at most 80 characters
  std::string message;  // at most 240 characters
};

// Writers and the taker, in any process, exclude each other through an advisory lock on a file
// beside the queue ("." + its name + ".lock"), so a take in another process only delays a writer.

// Appends one notice; the folder is created when missing. Never throws: a notice that cannot be
// written is lost, and one log line says so.
void enqueue(const std::filesystem::path& data_dir, std::string_view title, std::string_view message) noexcept;

// The queued notices (the last 50, oldest first, those with a title and a message) and an empty
// queue. Notices appended by other processes while it runs are kept for the next call.
std::vector<DesktopNotification> take_pending(const std::filesystem::path& data_dir);

}  // namespace mirawen::utils
