#pragma once
// Pieces the document writers share (private to src/services/doc_export*.cpp).

#include "utils/json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirawen::services::doc_detail {

// The `document_export` section of config.json as stored now; empty when the file is missing or
// unreadable.
Json _read_doc_cfg();
// The output folder, created: the argument (a relative one stands for WORD_DIR), else the folder the
// settings name (core::configured_folder), else WORD_DIR.
std::filesystem::path _resolve_out_dir(const std::optional<std::filesystem::path>& out_dir);
// The trimmed `document_export.prompt`.
std::string _doc_prompt();
// A file name stem from a title: runs of characters other than word characters, "-", "." and
// CJK ideographs become "_", underscores trimmed; "note" when nothing is left.
std::string _safe_title(std::string_view title);
// The same of a note's file name without its extension.
std::string _safe_name(const std::filesystem::path& note);

// The file one export writes before it becomes the document: beside the target, named uniquely
// and created exclusively, so exports of one title at the same time (the panel's worker threads,
// other processes) never write into or rename each other's file. Removed unless published.
class PartialFile {
 public:
  explicit PartialFile(const std::filesystem::path& target);
  ~PartialFile();
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Renames the finished file over the target. With `content`, first reads into it the bytes this
  // export wrote: a later export of the same title may replace the target at any moment.
  void publish(std::string* content = nullptr);

 private:
  std::filesystem::path target_;
  std::filesystem::path path_;
  bool published_ = false;
};

struct NoteText {
  std::filesystem::path path;  // resolved
  std::string text;            // UTF-8, invalid bytes replaced
};
// The note confined to `root` (else the configured knowledge-base folder) and read.
NoteText _read_md(const std::filesystem::path& note, const std::optional<std::filesystem::path>& root);

}  // namespace mirawen::services::doc_detail
