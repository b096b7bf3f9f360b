/*
 * Gives document exports their common ground: where output goes, how a title becomes a file name,
 * how a note is read and how a finished file takes its final name. A PartialFile reserves a name
 * beside the target, and publish() moves it into place; without that step its destructor removes
 * it. Export settings are read from the configuration file at each call, so nothing is cached
 * between exports. The exporter class passes the learning step's calls on to the public functions.
 */
#include "services/doc_export.hpp"

#include "brain/note_exports.hpp"
#include "core/config.hpp"
#include "core/json_util.hpp"
#include "core/user_data.hpp"
#include "services/doc_export_detail.hpp"
#include "utils/random.hpp"
#include "utils/regex.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

namespace mirawen::services {

namespace fs = std::filesystem;

namespace doc_detail {

Json _read_doc_cfg() {
  // Read afresh and without the store's quarantine: an export must never move the user's file.
  std::ifstream in(core::CONFIG_FILE(), std::ios::binary);
  if (!in) return Json::object();
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Parsing without exceptions turns malformed text into a discarded value. Like a missing file or
  // section, it yields an empty object, so an export goes on with defaults.
  const Json cfg = Json::parse(text, nullptr, false);
  if (cfg.is_discarded() || !cfg.is_object()) return Json::object();
  const auto it = cfg.find("document_export");
  return it != cfg.end() && it->is_object() ? *it : Json::object();
}

fs::path _resolve_out_dir(const std::optional<fs::path>& out_dir) {
  fs::path dir;
  if (out_dir && !out_dir->empty()) {
    // A relative folder is not resolved against anything; WORD_DIR takes its place.
    dir = out_dir->is_absolute() ? *out_dir : core::WORD_DIR();
  } else {
    dir = core::configured_folder(Json{{"document_export", _read_doc_cfg()}}, core::FolderSetting::kDocumentExport)
              .value_or(core::WORD_DIR());
  }
  fs::create_directories(dir);
  return dir;
}

std::string _doc_prompt() {
  const Json cfg = _read_doc_cfg();
  const auto it = cfg.find("prompt");
  return it != cfg.end() && it->is_string() ? std::string(utils::strip(it->get<std::string>())) : std::string();
}

std::string _safe_title(std::string_view title) {
  // Each run of refused characters becomes one "_", and those at the ends are stripped: "A/B: 笔记"
  // gives "A_B_笔记".
  static const utils::Regex refused(R"([^\w\-.\x{4e00}-\x{9fff}]+)");
  std::string name(utils::strip(refused.replace(utils::fix_utf8(title), "_"), "_"));
  return name.empty() ? "note" : name;
}

std::string _safe_name(const fs::path& note) { return _safe_title(note.stem().string()); }

PartialFile::PartialFile(const fs::path& target) : target_(target) {
  // The name is cut so the partial file stays within the 255-byte limit when the target's is close to it.
  const std::string stem = "." + utils::utf8_truncate_bytes(target.filename().string(), 200) + "." + std::to_string(::getpid());
  for (int attempt = 0;; ++attempt) {
    path_ = target.parent_path() / (stem + "-" + utils::random_hex(6) + ".part");
    // O_EXCL makes the creation itself the test for a free name, so two exports cannot claim the
    // same file. The descriptor is closed at once because only the reservation matters here.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    // Only a name collision is retried, nine attempts in all; another error, such as a missing
    // folder, is thrown at once.
    if (errno != EEXIST || attempt == 8) {
      throw fs::filesystem_error("cannot create partial file", path_, std::error_code(errno, std::generic_category()));
    }
  }
}

PartialFile::~PartialFile() {
  if (published_) return;
  std::error_code ec;
  fs::remove(path_, ec);
}

void PartialFile::publish(std::string* content) {
  // Read before the rename: afterwards another export could replace the target, and the bytes
  // would no longer be this call's own.
  if (content) *content = core::detail::read_file_bytes(path_);
  fs::rename(path_, target_);
  published_ = true;
}

NoteText _read_md(const fs::path& note, const std::optional<fs::path>& root) {
  const fs::path base = fs::weakly_canonical(fs::absolute(root ? *root : core::KNOWLEDGE_BASE_DIR()));
  // Checked before existence, so an outside path gets this refusal whether or not a file is there.
  if (!utils::is_safe_path(note, base)) throw std::runtime_error("禁止导出知识库外部文件");
  const fs::path resolved = fs::weakly_canonical(base / note);
  std::error_code ec;
  if (!fs::is_regular_file(resolved, ec)) throw NoteNotFound("知识文件不存在");
  std::ifstream in(resolved, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) throw std::runtime_error("知识文件读取失败: " + resolved.string());
  return {resolved, utils::fix_utf8(text.str())};
}

}  // namespace doc_detail

std::vector<std::string> _md_to_plain_lines(std::string_view text) {
  static const utils::Regex fences(R"(```.*?```)", utils::Regex::kDotAll);
  static const utils::Regex images(R"(!\[[^\]]*\]\([^)]*\))");
  static const utils::Regex links(R"(\[([^\]]+)\]\([^)]+\))");
  static const utils::Regex heading(R"(^#{1,6}\s*)");
  static const utils::Regex bullet(R"(^[-*+]\s+)");
  std::string body = fences.replace(text, "");
  // Images go before links, since the link pattern would also match inside an image and leave "!"
  // and its caption behind.
  body = images.replace(body, "");
  body = links.replace(body, [](const utils::Regex::Match& m) { return std::string(m.str(1)); });
  std::vector<std::string> lines = utils::split(body, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (auto& line : lines) {
    // Stripping first lets the anchored patterns match indented lines too, which flattens nested
    // lists to one level.
    std::string out(utils::strip(line));
    out = heading.replace(out, "", 1);
    out = bullet.replace(out, "• ", 1);
    for (const char* mark : {"**", "__", "`"}) out = utils::replace_all(out, mark, "");
    line = std::move(out);
  }
  return lines;
}

namespace {

class DocumentNoteExporter : public brain::NoteExporter {
 public:
  fs::path export_mindmap(const fs::path& note, const Json& config) override {
    // No folder is passed, so the one in `config` decides, or else the default.
    return services::export_mindmap(note, std::nullopt, &config);
  }
  fs::path export_docx(const fs::path& note, const fs::path& kb_dir) override {
    return services::export_docx(note, kb_dir);
  }
};

}  // namespace

void install_note_exporter() { brain::set_note_exporter(std::make_shared<DocumentNoteExporter>()); }

}  // namespace mirawen::services
