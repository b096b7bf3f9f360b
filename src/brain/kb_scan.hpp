#pragma once
// The note scanner: every knowledge note below the knowledge-base folder with its BV id, title,
// uploader and category path.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::brain {

struct ScannedNote {
  std::string bvid;
  std::string title;  // trimmed
  std::filesystem::path path;
  std::string uploader;       // empty when the note names none
  std::string category_path;  // "a/b/c", or "未分类" for the root and the folder "未分类"
};

// BV id and title of a note file name "[BVxxxxxxxxxx] - title.md" (spaces around "-" optional).
struct NoteName {
  std::string bvid;
  std::string title;
};
std::optional<NoteName> parse_note_name(std::string_view file_name);

// The uploader a note names: the text after "**UP主**:" to the end of its line within the first
// `max_chars` characters of `head` (the note's first bytes), trimmed; empty when there is none.
std::string note_uploader(std::string_view head, std::size_t max_chars = 800);

// Category path of a note's folder relative to `root`.
std::string category_path_of(const std::filesystem::path& folder, const std::filesystem::path& root);

// The notes below `root` (dot folders not entered), sorted by category path, then title.
std::vector<ScannedNote> _scan_knowledge_base_md_files(const std::filesystem::path& root);
// The same below the knowledge-base folder fixed at start.
std::vector<ScannedNote> _scan_knowledge_base_md_files();

}  // namespace mirawen::brain
