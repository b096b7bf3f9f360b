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

// How often a writer tries in all. It tries again only when the queue was taken between its look
// and its lock, which a taker that takes once in a while never makes it do many times; the bound
// keeps a file system whose names do not hold still from keeping a logging caller forever.
inline constexpr int ENQUEUE_TRIES = 32;

// Appends one notice; the folder is created when missing. A take in another process meanwhile only
// delays it. Never throws (a notice that cannot be written is lost).
void enqueue(const std::filesystem::path& data_dir, std::string_view title, std::string_view message) noexcept;

// The queued notices (the last 50, oldest first, those with a title and a message) and an empty
// queue. Notices appended by other processes while it runs are kept for the next call.
std::vector<DesktopNotification> take_pending(const std::filesystem::path& data_dir);

}  // namespace mirawen::utils
