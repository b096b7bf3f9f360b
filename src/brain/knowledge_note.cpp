/*
 * Builds the text and file name of a knowledge note, plus the English-headed highlights copy and
 * the folder it belongs in. Both renderers join fixed header lines with the body and let the same
 * helper append the supplement, so the two copies treat it alike. The file name and the Chinese
 * header labels are a format that the scanner and the periodic review parse back, so a change here
 * has to be made there too.
 */
#include "brain/knowledge_note.hpp"

#include "knowledge/kb_classifier.hpp"
#include "utils/helpers.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"

#include <cctype>
#include <charconv>
#include <stdexcept>
#include <vector>

namespace mirawen::brain {
namespace {

constexpr std::size_t kMaxFileNameBytes = 255;
// The comparison is strict and counts characters, not bytes: five are too few, six are enough.
constexpr std::size_t kMinSupplementChars = 5;

std::string supplement_block(const KnowledgeNote& note) {
  if (!has_supplement(note.supplement)) return "";
  return "\n\n---\n\n" + std::string(utils::strip(*note.supplement)) + "\n";
}

}  // namespace

bool is_note_bvid(std::string_view bvid) {
  if (bvid.size() != 12 || !bvid.starts_with("BV")) return false;
  // The cast matters because std::isalnum is undefined for negative char values, which UTF-8 bytes
  // can be.
  for (char c : bvid.substr(2)) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

std::string knowledge_note_file_name(std::string_view bvid, std::string_view title) {
  const std::string prefix = "[" + std::string(bvid) + "] - ";
  constexpr std::string_view suffix = ".md";
  std::string cleaned = utils::sanitize_filename(title);
  // With a 12-byte id the prefix takes 17 bytes and the suffix 3, leaving 235 for the title. The
  // subtraction is unsigned, so the id must be short enough not to wrap it.
  const std::size_t room = kMaxFileNameBytes - prefix.size() - suffix.size();
  // The cut can land just after a space, hence the trim before the suffix is added.
  if (cleaned.size() > room) cleaned = std::string(utils::rstrip(utils::utf8_truncate_bytes(cleaned, room)));
  return prefix + cleaned + std::string(suffix);
}

bool has_supplement(const std::optional<std::string>& supplement) {
  return supplement && utils::cp_len(utils::strip(*supplement)) > kMinSupplementChars;
}

std::string render_knowledge_note(const KnowledgeNote& note) {
  std::vector<std::string> lines = {"# 📚 知识归档",
                                    "",
                                    "【视频信息】",
                                    "- **标题**: " + note.title,
                                    "- **UP主**: " + note.up,
                                    "- **链接**: " + note.url};
  // Sits below the uploader line, so a long description cannot push the uploader out of the 800
  // characters the scanner looks at.
  if (!note.video_desc.empty()) lines.push_back("- **简介**: " + note.video_desc);
  lines.insert(lines.end(), {"- **归档时间**: " + note.archived_at, "- **分类**: " + note.category,
                             "- **视频ID**: " + note.bvid, "", "---", "", note.heading, "", note.body});
  return utils::join(lines, "\n") + supplement_block(note);
}

std::string render_highlights_note(const KnowledgeNote& note, double score) {
  const std::vector<std::string> lines = {"# 🔥 Highlights",
                                          "",
                                          "【Video Info】",
                                          "- **Title**: " + note.title,
                                          "- **Author**: " + note.up,
                                          "- **Link**: " + note.url,
                                          "- **Score**: " + score_text(score) + "/10",
                                          "- **Archived**: " + note.archived_at,
                                          "- **Category**: " + note.category,
                                          "- **Video ID**: " + note.bvid,
                                          "",
                                          "---",
                                          "",
                                          "## [BRAIN] AI Summary",
                                          "",
                                          note.body};
  return utils::join(lines, "\n") + supplement_block(note);
}

std::string score_text(double score) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, score);
  std::string text(buf, ec == std::errc() ? end : buf);
  // std::to_chars gives the shortest text that reads back as the same double, so 8.0 arrives as
  // "8" and becomes "8.0", while 8.5 stays. The "e" and "n" leave exponents, inf and nan without a
  // suffix.
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

std::filesystem::path highlights_folder(const std::filesystem::path& root, std::string_view category) {
  std::vector<std::string> levels = knowledge::clean_category_levels(category);
  if (levels.empty()) levels.emplace_back(knowledge::kUncategorised);
  std::filesystem::path folder = root;
  for (const auto& level : levels) folder /= level;
  // Appending an absolute path with /= would replace the folder built so far, so the result is
  // checked against the root once all levels are joined.
  if (!utils::is_safe_path(folder, root)) throw std::runtime_error("分类路径不在精华目录内: " + std::string(category));
  return folder;
}

}  // namespace mirawen::brain
