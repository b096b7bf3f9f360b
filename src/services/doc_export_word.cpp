// The Word writer: a WordprocessingML package (content types, relationships, the document, its
// styles and the bullet numbering) zipped with libzip. Every part is generated here.

#include "services/doc_export.hpp"

#include "services/doc_export_detail.hpp"
#include "utils/text.hpp"

#include <zip.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mirawen::services {

namespace fs = std::filesystem;

namespace {

// Put in front of each XML part. The three generated parts add it themselves, while the constant
// ones get it from with_head in write_docx.
constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// Each Override names a part by its absolute path in the package and must match an entry name in
// write_docx. The .rels parts need no entry of their own, as the Default for their extension
// covers them.
constexpr std::string_view kContentTypes =
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
    "<Override PartName=\"/word/styles.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
    "<Override PartName=\"/word/numbering.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml\"/>"
    "</Types>";

// The entry point of the package: a reader finds the main document through this relationship, so
// its target must match the entry name used in write_docx.
constexpr std::string_view kPackageRels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"word/document.xml\"/>"
    "</Relationships>";

// Targets are relative to the word folder, so "styles.xml" means word/styles.xml. Without these
// links a reader would not apply the styles or the bullets.
constexpr std::string_view kDocumentRels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
    "Target=\"styles.xml\"/>"
    "<Relationship Id=\"rId2\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/numbering\" "
    "Target=\"numbering.xml\"/>"
    "</Relationships>";

// Without the East Asian language, readers draw Chinese with a Japanese variant of the font.
std::string styles_part() {
  // Font sizes are in half-points (22 is 11 pt, 32 is 16 pt) and spacing in twentieths of a point
  // (120 is 6 pt). An automatic line value counts 240ths of a line, so 276 is 1.15 lines. The ids
  // Heading1 and ListBullet are the ones write_docx assigns, and must change together with it.
  return std::string(kXmlHead) + "<w:styles xmlns:w=\"" + std::string(kMainNs) +
         "\">"
         "<w:docDefaults><w:rPrDefault><w:rPr><w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/>"
         "<w:lang w:val=\"en-US\" w:eastAsia=\"zh-CN\" w:bidi=\"ar-SA\"/></w:rPr></w:rPrDefault>"
         "<w:pPrDefault><w:pPr><w:spacing w:after=\"120\" w:line=\"276\" w:lineRule=\"auto\"/></w:pPr></w:pPrDefault>"
         "</w:docDefaults>"
         "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/><w:qFormat/>"
         "</w:style>"
         "<w:style w:type=\"paragraph\" w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/>"
         "<w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:qFormat/>"
         "<w:pPr><w:keepNext/><w:spacing w:before=\"480\" w:after=\"240\"/><w:outlineLvl w:val=\"0\"/></w:pPr>"
         "<w:rPr><w:b/><w:bCs/><w:sz w:val=\"32\"/><w:szCs w:val=\"32\"/></w:rPr></w:style>"
         "<w:style w:type=\"paragraph\" w:styleId=\"ListBullet\"><w:name w:val=\"List Bullet\"/>"
         "<w:basedOn w:val=\"Normal\"/><w:qFormat/>"
         "<w:pPr><w:numPr><w:numId w:val=\"1\"/></w:numPr><w:ind w:left=\"360\" w:hanging=\"360\"/></w:pPr></w:style>"
         "</w:styles>";
}

// ListBullet refers to numId 1, which leads to abstract definition 0 and its single bullet level.
// The reader draws the bullet from here, so paragraph text must not carry one too.
std::string numbering_part() {
  return std::string(kXmlHead) + "<w:numbering xmlns:w=\"" + std::string(kMainNs) +
         "\">"
         "<w:abstractNum w:abstractNumId=\"0\"><w:multiLevelType w:val=\"singleLevel\"/>"
         "<w:lvl w:ilvl=\"0\"><w:start w:val=\"1\"/><w:numFmt w:val=\"bullet\"/><w:lvlText w:val=\"\xe2\x80\xa2\"/>"
         "<w:lvlJc w:val=\"left\"/><w:pPr><w:ind w:left=\"360\" w:hanging=\"360\"/></w:pPr></w:lvl></w:abstractNum>"
         "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>"
         "</w:numbering>";
}

// Text as XML character data: markup characters escaped, characters XML 1.0 forbids dropped.
std::string xml_text(std::string_view text) {
  std::string out;
  // Invalid bytes are repaired before decoding, so the loop sees whole code points. Each is
  // escaped once: "a<b & c" becomes "a&lt;b &amp; c".
  for (char32_t c : utils::to_u32(utils::fix_utf8(text))) {
    const bool allowed = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
    if (!allowed) continue;
    switch (c) {
      case U'&': out += "&amp;"; break;
      case U'<': out += "&lt;"; break;
      case U'>': out += "&gt;"; break;
      case U'"': out += "&quot;"; break;
      default: out += utils::to_utf8(c);
    }
  }
  return out;
}

// One paragraph of the document. The style is a styleId from styles_part and goes into the XML
// unescaped, so it must stay a fixed name; the text is escaped by document_part.
struct Paragraph {
  std::string style;  // empty: Normal
  std::string text;
  bool italic = false;
};

std::string document_part(const std::vector<Paragraph>& paragraphs) {
  std::string body;
  for (const auto& p : paragraphs) {
    body += "<w:p>";
    if (!p.style.empty()) body += "<w:pPr><w:pStyle w:val=\"" + p.style + "\"/></w:pPr>";
    const std::string text = xml_text(p.text);
    // Tested after filtering, so text made up only of forbidden characters counts as empty too.
    // Such a paragraph has no run and shows as a blank line.
    if (!text.empty()) {
      body += "<w:r>";
      if (p.italic) body += "<w:rPr><w:i/><w:iCs/></w:rPr>";
      // Without xml:space="preserve" a reader may drop spaces at the start and end of the text.
      body += "<w:t xml:space=\"preserve\">" + text + "</w:t></w:r>";
    }
    body += "</w:p>";
  }
  // A4 with margins of one inch.
  return std::string(kXmlHead) + "<w:document xmlns:w=\"" + std::string(kMainNs) + "\"><w:body>" + body +
         "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
         "<w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" w:left=\"1440\" w:header=\"720\" "
         "w:footer=\"720\" w:gutter=\"0\"/></w:sectPr></w:body></w:document>";
}

// Returns a copy, because the text libzip hands out belongs to the archive and is gone after
// zip_discard.
std::string zip_message(zip_t* archive) { return zip_strerror(archive); }

// Writes the package beside `target` and renames it over the target, so a failed write leaves no
// broken document behind.
void write_package(const fs::path& target, const std::vector<std::pair<std::string, std::string>>& parts,
                   std::string* content) {
  doc_detail::PartialFile partial(target);
  int error = 0;
  // PartialFile has already created the file, so ZIP_TRUNCATE makes libzip ignore what is there
  // instead of reading it as an existing archive.
  zip_t* archive = zip_open(partial.path().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) {
    // When opening fails there is no archive to ask, only a code. The message is copied before
    // zip_error_fini releases the memory behind it.
    zip_error_t ze;
    zip_error_init_with_code(&ze, error);
    std::string message = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw std::runtime_error("Word 文档写入失败: " + message);
  }
  for (const auto& [name, data] : parts) {
    // The last argument 0 leaves the buffer with the caller: libzip neither copies nor frees it
    // and reads it only in zip_close.
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
    if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
      // zip_file_add takes over the source only on success, so after a failure it must be freed
      // here. A null source means that zip_source_buffer itself failed.
      if (source) zip_source_free(source);
      std::string message = zip_message(archive);
      zip_discard(archive);
      throw std::runtime_error("Word 文档写入失败: " + message);
    }
  }
  // The buffers above must live until the archive is written out here.
  if (zip_close(archive) < 0) {
    std::string message = zip_message(archive);
    // A failed zip_close leaves the archive open, so it still has to be discarded.
    zip_discard(archive);
    throw std::runtime_error("Word 文档写入失败: " + message);
  }
  // Must come after zip_close, which writes the actual bytes; before that the partial file is not
  // a complete document.
  partial.publish(content);
}

// Builds the paragraphs in reading order: the heading, the body lines, then the prompt in italics
// followed by a blank paragraph if there is one. `content`, when given, receives the bytes of the
// finished file.
fs::path write_docx(const std::string& heading, const std::vector<std::string>& lines, const fs::path& target,
                    const std::string& prompt, std::string* content = nullptr) {
  std::vector<Paragraph> paragraphs;
  paragraphs.push_back({"Heading1", heading, false});
  for (const auto& line : lines) {
    if (line.starts_with("• ")) {
      // The marker is cut off because the list style draws its own bullet. Its length is taken in
      // bytes, 4 in UTF-8, not as 2 characters.
      paragraphs.push_back({"ListBullet", line.substr(std::string_view("• ").size()), false});
    } else {
      paragraphs.push_back({"", line, false});
    }
  }
  if (!prompt.empty()) {
    paragraphs.push_back({"", prompt, true});
    paragraphs.push_back({"", "", false});
  }
  auto with_head = [](std::string_view part) { return std::string(kXmlHead) + std::string(part); };
  // The list of parts is a temporary that lives until this call returns, which covers the
  // zip_close that reads its strings.
  write_package(target, {{"[Content_Types].xml", with_head(kContentTypes)},
                         {"_rels/.rels", with_head(kPackageRels)},
                         {"word/document.xml", document_part(paragraphs)},
                         {"word/styles.xml", styles_part()},
                         {"word/numbering.xml", numbering_part()},
                         {"word/_rels/document.xml.rels", with_head(kDocumentRels)}},
                content);
  return target;
}

// An empty title gives the heading "笔记", while the file name is made from the original title and
// falls back to "note", so the two differ in that case.
fs::path docx_of_text(std::string_view text, std::string_view title, const std::optional<fs::path>& output_dir,
                      std::string* content) {
  const fs::path dir = doc_detail::_resolve_out_dir(output_dir);
  const std::string heading = title.empty() ? "笔记" : std::string(title);
  return write_docx(heading, _md_to_plain_lines(text), dir / (doc_detail::_safe_title(title) + ".docx"),
                    doc_detail::_doc_prompt(), content);
}

}  // namespace

// The note is read before the output folder is resolved, so an unreadable note creates no folder.
// Heading and file name both come from the resolved path, not from the argument as passed.
fs::path export_docx(const fs::path& note, const std::optional<fs::path>& kb_root, const std::optional<fs::path>& output_dir) {
  const doc_detail::NoteText read = doc_detail::_read_md(note, kb_root);
  const fs::path dir = doc_detail::_resolve_out_dir(output_dir);
  return write_docx(read.path.stem().string(), _md_to_plain_lines(read.text), dir / (doc_detail::_safe_name(read.path) + ".docx"),
                    doc_detail::_doc_prompt());
}

fs::path export_docx_text(std::string_view text, std::string_view title, const std::optional<fs::path>& output_dir) {
  return docx_of_text(text, title, output_dir, nullptr);
}

// The bytes are those this call wrote, even if another export of the same title has since replaced
// the file at the returned path.
ExportedDocument export_docx_text_bytes(std::string_view text, std::string_view title,
                                        const std::optional<fs::path>& output_dir) {
  ExportedDocument document;
  document.path = docx_of_text(text, title, output_dir, &document.content);
  return document;
}

}  // namespace mirawen::services
