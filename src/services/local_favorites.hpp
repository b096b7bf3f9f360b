#pragma once
// The agent's own library of video cards in local folders (video_favorites.json in the Data
// folder), independent of the account's favourite folders on the site. Every change is one
// read-change-write through the store kit, so the agent and the web panel adding at the same time
// keep each other's cards and folders, and an unreadable file is put aside instead of overwritten.

#include "utils/json.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace mirawen::services {

inline constexpr std::string_view LOCAL_FAVORITES_FILE = "video_favorites.json";
inline constexpr std::string_view DEFAULT_FAVORITES_FOLDER = "AI 精选";
inline constexpr std::string_view AUTO_COLLECT_SOURCE = "AI 自动精选";

using OptionalFolder = std::optional<std::filesystem::path>;

// {folders, items}, entries that are not maps dropped; two empty lists when there is no library.
Json read_library(const OptionalFolder& data_dir = std::nullopt);
// Replaces the file with the library's two lists (a missing list written empty). Throws when the
// file cannot be written.
void write_library(const Json& library, const OptionalFolder& data_dir = std::nullopt);
// One read-change-write of the library under the store's locks: `change` edits {folders, items}
// and answers whether anything changed (only then is the file written). False when the write failed.
[[nodiscard]] bool update_library(const std::function<bool(Json& library)>& change,
                                  const OptionalFolder& data_dir = std::nullopt);
// A new folder record: id, name (trimmed, at most 60 characters), created_at, managed_by.
Json new_folder(std::string_view name);

// Adds one card to the folder of that name (matched by case folding; created when missing):
// {added true, folder, item} or {added false, reason "invalid_bvid" | "duplicate" (with folder)}.
Json add_video(std::string_view folder_name, const Json& video, std::string_view source = AUTO_COLLECT_SOURCE,
               const OptionalFolder& data_dir = std::nullopt);
// The collection rule of the `local_favorites` settings in `config`: add_video's result, or
// {added false, reason "disabled" | "score" | "interest"}.
Json auto_collect_video(const Json& config, const Json& video, bool interested, const OptionalFolder& data_dir = std::nullopt);
// Collects the videos of the viewing history (`history.videos`) by the same rule; the number added.
int backfill_from_history(const Json& config, const Json& history, const OptionalFolder& data_dir = std::nullopt);

}  // namespace mirawen::services
