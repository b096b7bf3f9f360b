#pragma once
// The record of damaged files set aside. Whichever process sets a store aside (the agent at its
// start, the monitor, standby, the console or the panel) notes it in one file in the Data folder, and
// the panel reads that file to name each one, with where its copy went, until the user confirms
// having read about it.
//
// The record, {"files": [{"file", "copy", "reason", "at"}, ...]}, is written through the store kit
// (locked across processes, atomic). It is the program's own note, no store of the user's: a damaged
// record starts afresh instead of being set aside (and noted in itself), and a note that cannot be
// written is only logged, since the set-aside it tells of has happened and stands.

#include "utils/json.hpp"
#include "utils/storage.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace mirawen::utils {

// The record's name in the Data folder.
inline constexpr std::string_view SET_ASIDE_RECORD_NAME = "web_set_aside_files.json";

// While it lives, every file this process sets aside (unless its caller tells of it in its own way)
// is noted in `record`, with the time. Notes whose copy is gone (restored or removed by the user)
// are dropped as it writes, so the record holds only what may still be named.
class SetAsideRecorder {
 public:
  explicit SetAsideRecorder(const std::filesystem::path& record);

 private:
  QuarantineWatch watch_;
};

// The notes of `record` whose copy is still there, oldest first, each {"file", "copy", "reason",
// "at"} as text.
Json set_aside_notes(const std::filesystem::path& record);

// Drops the notes of the copies named (as the notes give them); false when the record could not be
// written.
[[nodiscard]] bool forget_set_aside_notes(const std::filesystem::path& record, const std::set<std::string>& copies);

}  // namespace mirawen::utils
