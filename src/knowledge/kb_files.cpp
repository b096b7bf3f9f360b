#include "knowledge/kb_files.hpp"

#include "utils/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace fs = std::filesystem;

namespace mirawen::knowledge {
namespace {

void walk_folder(const fs::path& dir, DotFolders dot_folders, const std::function<void(const fs::path&)>& visit) {
  std::vector<fs::path> files, folders;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // The entry's own type, as the folder listing gave it: no stat per file. A link is never
    // followed, so the type of what it names is never asked for.
    std::error_code type_ec;
    if (it->is_symlink(type_ec) || type_ec) continue;
    if (it->is_directory(type_ec)) {
      if (dot_folders == DotFolders::kSkip && it->path().filename().string().starts_with(".")) continue;
      folders.push_back(it->path());
    } else if (!type_ec && it->is_regular_file(type_ec)) {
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

bool lower_fast_in_place(std::string& out) {
  // ASCII is lowered here, and so are the three-byte code points of Chinese text, none of which
  // has a case except the full-width Latin capitals; any other non-ASCII text goes through the
  // full Unicode lower-casing.
  for (std::size_t i = 0; i < out.size();) {
    auto c = static_cast<unsigned char>(out[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c - 'A' + 'a');
      ++i;
      continue;
    }
    if ((c & 0xF0) != 0xE0 || i + 2 >= out.size()) return false;
    auto c1 = static_cast<unsigned char>(out[i + 1]), c2 = static_cast<unsigned char>(out[i + 2]);
    if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80) return false;
    char32_t cp = (static_cast<char32_t>(c & 0x0F) << 12) | (static_cast<char32_t>(c1 & 0x3F) << 6) | (c2 & 0x3F);
    bool caseless = (cp >= 0x2000 && cp <= 0x206F) || (cp >= 0x3000 && cp <= 0x9FFF) ||
                    (cp >= 0xFF00 && cp <= 0xFFEF && !(cp >= 0xFF21 && cp <= 0xFF3A));
    if (cp >= 0xFF21 && cp <= 0xFF3A) {
      std::string lowered = utils::to_utf8(cp + 0x20);  // full-width capital, three bytes either way
      out.replace(i, 3, lowered);
    } else if (!caseless) {
      return false;
    }
    i += 3;
  }
  return true;
}

std::string lower_text(std::string_view s) {
  std::string out(s);
  return lower_fast_in_place(out) ? out : utils::to_lower(out);
}

bool read_file_bytes(const fs::path& file, std::string& out, std::size_t max_bytes) {
  // Plain reads into the caller's buffer: a scan opens thousands of notes, and a stream per file
  // (its locale and buffer) cost more than reading the bytes.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t want = max_bytes;
  if (want == 0) {
    struct stat st {};
    // One more byte than the size shows whether the file grew since; a short read ends either way.
    want = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 64 * 1024;
  }
  out.resize(want);
  std::size_t got = 0;
  bool ok = true;
  while (true) {
    if (got == out.size()) {
      if (max_bytes != 0) break;
      out.resize(out.size() * 2);
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return ok;
}

}  // namespace mirawen::knowledge
