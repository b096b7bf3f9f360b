#include "brain/kb_scan.hpp"

#include "core/globals.hpp"
#include "knowledge/kb_files.hpp"
#include "utils/display.hpp"
#include "utils/text.hpp"

#include <algorithm>
#include <cctype>
#include <tuple>

namespace fs = std::filesystem;

namespace mirawen::brain {
namespace {

constexpr std::string_view kUncategorised = "未分类";
constexpr std::string_view kUploaderMarker = "**UP主**:";

bool is_ascii_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// The uploader named in `text`, as a view into it; nothing when `text` has no marker.
std::optional<std::string_view> uploader_in(std::string_view text) {
  auto at = text.find(kUploaderMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = utils::lstrip(text.substr(at + kUploaderMarker.size()));
  auto eol = rest.find('\n');
  return utils::strip(rest.substr(0, eol));
}

}  // namespace

std::string note_uploader(std::string_view head, std::size_t max_chars) {
  const std::optional<std::string_view> value = uploader_in(head);
  if (!value) return "";
  // Counting the characters of the whole head cost more than the rest of a scan. The marker sits
  // near the top: when the text up to the end of the value is within the limit, the cut would
  // leave the value as it is (only white space could follow it on its line).
  const auto end = static_cast<std::size_t>(value->data() + value->size() - head.data());
  if (utils::cp_len(head.substr(0, end)) <= max_chars) return std::string(*value);
  return std::string(uploader_in(utils::cp_cut(head, max_chars)).value_or(""));
}

std::optional<NoteName> parse_note_name(std::string_view name) {
  if (name.size() < 16 || !name.starts_with("[BV") || !name.ends_with(".md")) return std::nullopt;
  for (std::size_t i = 3; i < 13; ++i) {
    if (!is_ascii_alnum(name[i])) return std::nullopt;
  }
  if (name[13] != ']') return std::nullopt;
  std::size_t i = 14;
  while (i < name.size() && name[i] == ' ') ++i;
  if (i >= name.size() || name[i] != '-') return std::nullopt;
  ++i;
  while (i < name.size() && name[i] == ' ') ++i;
  std::size_t end = name.size() - 3;
  if (i >= end) return std::nullopt;
  return NoteName{std::string(name.substr(1, 12)), std::string(utils::strip(name.substr(i, end - i)))};
}

std::string category_path_of(const fs::path& folder, const fs::path& root) {
  // The walk hands folders below the root, so plain text work finds the relative path.
  std::string dir = folder.generic_string(), base = root.generic_string();
  while (base.size() > 1 && base.ends_with("/")) base.pop_back();
  std::string rel = dir.starts_with(base) && (dir.size() == base.size() || dir[base.size()] == '/')
                        ? dir.substr(std::min(dir.size(), base.size() + 1))
                        : folder.lexically_relative(root).generic_string();
  if (rel.empty() || rel == "." || rel == kUncategorised) return std::string(kUncategorised);
  return rel;
}

std::vector<ScannedNote> _scan_knowledge_base_md_files(const fs::path& root) {
  std::vector<ScannedNote> notes;
  std::string head;  // one buffer for the heads of all notes
  // The walk names a file as its folder, "/", its name; the files of a folder come together, so
  // the category is worked out once per folder.
  std::optional<std::string> folder;
  std::string category;
  knowledge::walk_files(root, knowledge::DotFolders::kSkip, [&](const fs::path& file) {
    const std::string_view native = file.native();
    const std::size_t slash = native.rfind('/');
    auto name = parse_note_name(native.substr(slash + 1));
    if (!name) return;
    const std::string_view dir = native.substr(0, slash == std::string_view::npos ? 0 : slash);
    if (!folder || *folder != dir) {
      folder = std::string(dir);
      category = category_path_of(file.parent_path(), root);
    }
    ScannedNote note{name->bvid, name->title, file, "", category};
    if (knowledge::read_file_bytes(file, head, 800 * 4)) {
      note.uploader = note_uploader(head);
    } else {
      utils::log("非预期异常: cannot read " + file.string(), "WARN");
    }
    notes.push_back(std::move(note));
  });
  std::sort(notes.begin(), notes.end(), [](const ScannedNote& a, const ScannedNote& b) {
    return std::tie(a.category_path, a.title, a.path) < std::tie(b.category_path, b.title, b.path);
  });
  return notes;
}

std::vector<ScannedNote> _scan_knowledge_base_md_files() {
  return _scan_knowledge_base_md_files(core::FROZEN_KNOWLEDGE_BASE_DIR());
}

}  // namespace mirawen::brain
