#pragma once
// The one walk of the knowledge base and the one lower-casing that every scan and search of the
// knowledge store uses, so they agree on which files exist and what matches.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace mirawen::knowledge {

enum class DotFolders { kSkip, kEnter };

// Visits every regular file below `root`, top down: the files of a folder (sorted by name) before
// its sub-folders (sorted by name). Symbolic links are neither followed nor reported, so a walk
// never leaves the tree. Unreadable folders are passed over. A missing root visits nothing.
void walk_files(const std::filesystem::path& root, DotFolders dot_folders,
                const std::function<void(const std::filesystem::path& file)>& visit);

// Lower case for matching: plain ASCII is lowered in place, anything else through the full
// Unicode lower-casing.
std::string lower_text(std::string_view s);
// The same in place for the fast cases; false, with `s` partly lowered (the same text to the full
// lower-casing), when `s` holds anything else.
bool lower_fast_in_place(std::string& s);

// Reads the file (at most `max_bytes` bytes; all when 0) into `out`; false when it cannot be read.
bool read_file_bytes(const std::filesystem::path& file, std::string& out, std::size_t max_bytes = 0);

}  // namespace mirawen::knowledge
