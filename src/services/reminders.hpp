#pragma once
// Local reminders read out of the owner's messages ("明天 8 点提醒我……", "20 分钟后提醒我……") and
// handed out once when due. One file, reminders.json in the Data folder (a JSON array, oldest
// first, the last 500 rows kept); every creation and hand-out is one read-change-write through the
// store kit, so the launcher and the panel polling from two processes never deliver a reminder
// twice, and an unreadable file is put aside instead of being overwritten.

#include "utils/json.hpp"
#include "utils/store_kit.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace mirawen::services {

inline constexpr std::string_view REMINDERS_FILE = "reminders.json";
inline constexpr std::size_t MAX_REMINDERS = 500;

// The local time a message names (half an hour, a relative time or a clock time), or nothing.
std::optional<utils::TimePoint> parse_reminder_time(std::string_view text, std::optional<utils::TimePoint> now = std::nullopt);

// Stores a pending reminder for `owner_uid`: {ok true, reminder, message} or {ok false, message}
// when the text names no time. Throws when the file cannot be written.
Json create_from_text(std::string_view text, std::string_view owner_uid, std::optional<utils::TimePoint> now = std::nullopt,
                      const std::optional<std::filesystem::path>& folder = std::nullopt);

// Marks every pending reminder whose time has come as delivered and returns copies of them, in
// file order. Throws when the file cannot be written.
std::vector<Json> take_due(std::optional<utils::TimePoint> now = std::nullopt,
                           const std::optional<std::filesystem::path>& folder = std::nullopt);

}  // namespace mirawen::services
