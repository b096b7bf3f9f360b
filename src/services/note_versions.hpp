#pragma once
// Note versions: before a note is overwritten, its previous text (or, for a new note, its first
// text) is copied into "<folder>/.versions/<stem>/", with a unified diff of the change beside it.
// A filing keeps a version first and prunes the old copies only once it holds, so that a filing
// taken back leaves the history as it was.

#include "utils/json.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace mirawen::services {

// A unified diff that `patch` applies: "--- <from>" / "+++ <to>" headers, hunks with `context`
// lines of context, and "\ No newline at end of file" where a last line lacks its line break.
// Lines are compared with their line breaks. Empty when the texts are equal.
std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view from_label = "previous",
                         std::string_view to_label = "new", int context = 3);

// The version files written, by kind: "previous" and, with diffs on, "diff" for an existing note;
// "initial" for a new one. Empty when versions are off.
using NoteVersionInfo = std::map<std::string, std::filesystem::path>;

// Keeps a version of `note` (which must resolve inside the knowledge base: std::invalid_argument
// otherwise) before `new_text` replaces it, by the `version_history` section of `cfg`. Prunes
// nothing. File errors are thrown; the caller still writes the note. Files are named after `now`
// in local time ("YYYYmmdd_HHMMSS").
NoteVersionInfo save_note_version(const std::filesystem::path& note, std::string_view new_text, const Json& cfg,
                                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Removes what save_note_version wrote, for a note that did not take its new text after all.
void drop_note_version(const NoteVersionInfo& info);
// Once the note holds its new text: prunes its ".md" copies to the newest `max_versions` of the
// `version_history` section of `cfg` (".diff" files are kept). Nothing when versions are off.
void prune_note_versions(const std::filesystem::path& note, const Json& cfg);

}  // namespace mirawen::services
