#include "brain/note_exports.hpp"

#include <mutex>

namespace mirawen::brain {
namespace {

std::mutex g_exporter_mutex;
std::shared_ptr<NoteExporter> g_exporter;

}  // namespace

NoteExportUnavailable::NoteExportUnavailable() : std::runtime_error("学习工具未安装：无法导出思维导图或 Word 文档") {}

std::filesystem::path UnavailableNoteExporter::export_mindmap(const std::filesystem::path&, const Json&) {
  throw NoteExportUnavailable();
}

std::filesystem::path UnavailableNoteExporter::export_docx(const std::filesystem::path&, const std::filesystem::path&) {
  throw NoteExportUnavailable();
}

void set_note_exporter(std::shared_ptr<NoteExporter> exporter) {
  std::lock_guard lock(g_exporter_mutex);
  // Dropping the last reference destroys the old exporter under the lock, so its destructor must
  // not call back here.
  g_exporter = std::move(exporter);
}

std::shared_ptr<NoteExporter> note_exporter() {
  std::lock_guard lock(g_exporter_mutex);
  // The returned copy outlives a later replacement; exports run outside the lock.
  if (g_exporter) return g_exporter;
  return std::make_shared<UnavailableNoteExporter>();
}

}  // namespace mirawen::brain
