#include "knowledge/kb_files.hpp"

#include "utils/text.hpp"

#include <algorithm>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace mirawen::knowledge {
namespace {

void walk_folder(const fs::path& dir, DotFolders dot_folders, const std::function<void(const fs::path&)>& visit) {
  std::vector<fs::path> files, folders;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    fs::file_status st = it->symlink_status(type_ec);
    if (type_ec || fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      if (dot_folders == DotFolders::kSkip && it->path().filename().string().starts_with(".")) continue;
      folders.push_back(it->path());
    } else if (fs::is_regular_file(st)) {
      files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());
  std::sort(folders.begin(), folders.end());
  for (const auto& f : files) visit(f);
  for (const auto& d : folders) walk_folder(d, dot_folders, visit);
}

}  // namespace

void walk_files(const fs::path& root, DotFolders dot_folders, const std::function<void(const fs::path&)>& visit) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  walk_folder(root, dot_folders, visit);
}

std::string lower_text(std::string_view s) {
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return utils::to_lower(s);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool read_file_bytes(const fs::path& file, std::string& out, std::size_t max_bytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  if (max_bytes == 0) {
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    out.resize(max_bytes);
    in.read(out.data(), static_cast<std::streamsize>(max_bytes));
    out.resize(static_cast<std::size_t>(in.gcount()));
  }
  return !in.bad();
}

}  // namespace mirawen::knowledge
