#pragma once
// The knowledge note, the system's main artefact: its file name, its header block and summary
// sections, and the highlights copy of a high-scoring note. The note scanner, the vector search,
// the tutor, question answering and the periodic review all read this layout.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirawen::brain {

inline constexpr std::string_view kModelSummaryHeading = "## [BRAIN] AI内容总结";
inline constexpr std::string_view kLocalSummaryHeading = "## 本地降级归档（原始材料）";

// Whether `bvid` is "BV" followed by 10 ASCII letters or digits: only such an id names a note.
bool is_note_bvid(std::string_view bvid);

// "[<bvid>] - <cleaned title>.md": the title cleaned for a file name (at most 100 characters) and
// cut at a character boundary so that the whole name stays within 255 bytes.
std::string knowledge_note_file_name(std::string_view bvid, std::string_view title);

struct KnowledgeNote {
  std::string title;  // as given, not cleaned
  std::string up;
  std::string url;
  std::string video_desc;  // the item is left out when empty
  std::string archived_at;  // local time "YYYY-MM-DD HH:MM:SS"
  std::string category;
  std::string bvid;
  std::string heading;  // kModelSummaryHeading or kLocalSummaryHeading
  std::string body;
  std::optional<std::string> supplement;  // appended when longer than 5 characters once trimmed
};

// Whether a comment supplement is worth appending.
bool has_supplement(const std::optional<std::string>& supplement);

std::string render_knowledge_note(const KnowledgeNote& note);
// The highlights copy: the same body and supplement under an English header with the score.
std::string render_highlights_note(const KnowledgeNote& note, double score);

// The score as the caller gave it ("8.5", "8.0").
std::string score_text(double score);

// The folder of a category below the highlights folder `root`: each level cleaned as the category
// folders are, so no level ("." and ".." included) leads out of `root`; throws std::runtime_error
// when the result would still lie outside it.
std::filesystem::path highlights_folder(const std::filesystem::path& root, std::string_view category);

}  // namespace mirawen::brain
