#pragma once
// Document exports of a Markdown note or a plain text: an interactive mind-map page drawn in the
// browser by the mind-map renderer, a Word document, and an A4 PDF with its Chinese text. The
// exports are synchronous; the mind map's optional model outline runs on a loop of its own, and
// never from a thread that runs an event loop.

#include "utils/json.hpp"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::services {

// A writer cannot work on this machine (for the PDF: no font covering Chinese). The panel answers
// it apart from the other failures.
class DocumentWriterMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The note to export does not exist.
class NoteNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- mind maps --------------------------------------------------------------------------------

// The page `<name>.mindmap.html` written for `note` into `output_dir` (a relative one stands for
// MINDMAPS_DIR), else the folder `mindmap.output_dir` of `config` names (core::configured_folder),
// else MINDMAPS_DIR. With a configured
// `mindmap.prompt` or `mindmap.require_ai` the model first rewrites the note into an outline (not
// from an event-loop thread). Throws NoteNotFound, the model step's failures (require_ai only,
// nothing written) and file-system errors.
std::filesystem::path export_mindmap(const std::filesystem::path& note,
                                     const std::optional<std::filesystem::path>& output_dir = std::nullopt,
                                     const Json* config = nullptr);

// The whole page for a note's text; "dark" is the only theme with an effect.
std::string markdown_to_mindmap_html(std::string_view markdown, std::string_view title = "知识思维导图",
                                     std::string_view theme = "default", int max_depth = 3,
                                     bool include_images = true);

// The outline the page draws: headings up to `max_depth` (at least 1), "- "/"* " list lines, and
// up to `max_images` image lines as image items; at most 800 lines kept; a placeholder outline when
// nothing is kept. Shaped so the renderer draws every kept line: sibling headings share the level
// of the highest of them, and the items of a heading that has sub-headings go under a "概要"
// sub-heading.
std::string _trim_markdown(std::string_view markdown, int max_depth = 3, bool include_images = true,
                           int max_images = 16);

// The three renderer script elements (d3, markmap-view, markmap-lib): each inlined from
// `<assets_dir>/<name>.js` when that file can be read, else linked from a public CDN.
std::string _mindmap_script_tags(const std::filesystem::path& assets_dir);

// ---- Word and PDF -----------------------------------------------------------------------------

// The Word document of a knowledge note. The note (relative to the root, or absolute) must lie
// inside `kb_root` (else the configured knowledge-base folder): "禁止导出知识库外部文件";
// a missing note throws NoteNotFound "知识文件不存在". Returns the written path.
std::filesystem::path export_docx(const std::filesystem::path& note,
                                  const std::optional<std::filesystem::path>& kb_root = std::nullopt,
                                  const std::optional<std::filesystem::path>& output_dir = std::nullopt);

// The Word document of a text under a title ("笔记" in the document when empty).
std::filesystem::path export_docx_text(std::string_view text, std::string_view title,
                                       const std::optional<std::filesystem::path>& output_dir = std::nullopt);

// The A4 PDF of a text under a title. Throws DocumentWriterMissing when no installed font covers
// Chinese.
std::filesystem::path export_pdf_text(std::string_view text, std::string_view title,
                                      const std::optional<std::filesystem::path>& output_dir = std::nullopt);

// A document as one export wrote it: its path, and the bytes this call wrote there. The path may
// already hold a later export of the same title; the bytes are this call's own.
struct ExportedDocument {
  std::filesystem::path path;
  std::string content;
};
// export_docx_text and export_pdf_text, also giving the bytes written (for sending the file).
ExportedDocument export_docx_text_bytes(std::string_view text, std::string_view title,
                                        const std::optional<std::filesystem::path>& output_dir = std::nullopt);
ExportedDocument export_pdf_text_bytes(std::string_view text, std::string_view title,
                                       const std::optional<std::filesystem::path>& output_dir = std::nullopt);

// A note's Markdown flattened into plain lines: code blocks and images gone, links as their text,
// heading marks gone, list items as "• " lines, bold and code marks gone.
std::vector<std::string> _md_to_plain_lines(std::string_view text);

// ---- the learning step's exporter ------------------------------------------------------------

// Makes these exports the ones the agent's learning step calls.
void install_note_exporter();

}  // namespace mirawen::services
