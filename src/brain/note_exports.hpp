#pragma once
// The document exports of a new note (mind map and Word) as the learning step sees them. The
// learning tools provide the real exporter and install it with set_note_exporter; until then the
// stand-in fails every export with NoteExportUnavailable, which the learning step only warns about.

#include "utils/json.hpp"

#include <filesystem>
#include <memory>
#include <stdexcept>

namespace mirawen::brain {

class NoteExporter {
 public:
  virtual ~NoteExporter() = default;
  // The mind-map page written for `note`; throws when the note is missing or the page cannot be written.
  virtual std::filesystem::path export_mindmap(const std::filesystem::path& note, const Json& config) = 0;
  // The Word document written for `note`; throws when the note lies outside `kb_dir` or is missing,
  // or no Word writer is available.
  virtual std::filesystem::path export_docx(const std::filesystem::path& note, const std::filesystem::path& kb_dir) = 0;
};

class NoteExportUnavailable : public std::runtime_error {
 public:
  NoteExportUnavailable();
};

// The stand-in: every export throws NoteExportUnavailable.
class UnavailableNoteExporter : public NoteExporter {
 public:
  std::filesystem::path export_mindmap(const std::filesystem::path& note, const Json& config) override;
  std::filesystem::path export_docx(const std::filesystem::path& note, const std::filesystem::path& kb_dir) override;
};

// A null exporter restores the stand-in.
void set_note_exporter(std::shared_ptr<NoteExporter> exporter);
std::shared_ptr<NoteExporter> note_exporter();

}  // namespace mirawen::brain
