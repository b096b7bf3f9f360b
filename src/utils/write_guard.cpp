#include "utils/write_guard.hpp"

#include "utils/process.hpp"
#include "utils/random.hpp"
#include "utils/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

namespace mirawen::utils {
namespace fs = std::filesystem;
namespace {

struct Watch {
  std::mutex mutex;
  StorageWatch::Unwritable unwritable;  // empty while no watch lives, and once it has been told
};

Watch& watch() {
  static Watch w;
  return w;
}

constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::size_t kTemporaryHexDigits = 12;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The name is cut so the temporary file stays within the 255-byte limit even for a target whose
// own name is close to it.
std::string temporary_name_prefix(const fs::path& target) {
  return "." + utf8_truncate_bytes(target.filename().string(), 200) + std::string(kTemporaryMark);
}

}  // namespace

// ---- the storage watch --------------------------------------------------------------------------

bool is_unwritable_error(int error) { return error == ENOSPC || error == EDQUOT || error == EROFS; }

StorageWatch::StorageWatch(Unwritable unwritable) {
  Watch& w = watch();
  std::lock_guard lock(w.mutex);
  w.unwritable = std::move(unwritable);
}

StorageWatch::~StorageWatch() {
  Watch& w = watch();
  std::lock_guard lock(w.mutex);
  w.unwritable = nullptr;
}

void note_write_failure(const fs::path& file, int error) {
  if (!is_unwritable_error(error)) return;
  StorageWatch::Unwritable told;
  {
    Watch& w = watch();
    std::lock_guard lock(w.mutex);
    told = std::move(w.unwritable);
    w.unwritable = nullptr;
  }
  if (told) told(file, error);
}

// ---- appends ------------------------------------------------------------------------------------

void append_to_file(const fs::path& file, std::string_view text, mode_t mode) {
  struct stat before {};
  const bool existed = ::stat(file.c_str(), &before) == 0;
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) {
    const int err = errno;
    note_write_failure(file, err);
    throw fs::filesystem_error("cannot open for appending", file, std::error_code(err, std::generic_category()));
  }
  std::size_t written = 0;
  int err = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (err == 0) {
    if (::close(fd) == 0) return;
    err = errno;
  } else {
    // The file is cut back only while it ends with this call's part, so that a line another
    // writer appended meanwhile stays.
    struct stat now {};
    const off_t own_end = (existed ? before.st_size : 0) + static_cast<off_t>(written);
    if (::fstat(fd, &now) == 0 && now.st_size == own_end) {
      if (!existed) {
        ::unlink(file.c_str());
      } else if (written > 0) {
        (void)::ftruncate(fd, before.st_size);  // nothing better is left to do when this fails too
      }
    }
    ::close(fd);
  }
  note_write_failure(file, err);
  throw fs::filesystem_error("cannot append", file, std::error_code(err, std::generic_category()));
}

// ---- the atomic writer's temporary files --------------------------------------------------------

fs::path temporary_file_for(const fs::path& target) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  return dir / (temporary_name_prefix(target) + std::to_string(::getpid()) + "-" + random_hex(kTemporaryHexDigits / 2));
}

std::optional<pid_t> temporary_file_writer(std::string_view name) {
  if (!name.starts_with(".")) return std::nullopt;
  const std::size_t mark = name.rfind(kTemporaryMark);
  if (mark == std::string_view::npos || mark < 2) return std::nullopt;
  const std::string_view rest = name.substr(mark + kTemporaryMark.size());
  const std::size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 9) return std::nullopt;
  const std::string_view pid_text = rest.substr(0, dash);
  const std::string_view hex = rest.substr(dash + 1);
  if (hex.size() != kTemporaryHexDigits) return std::nullopt;
  for (char c : hex) {
    if (!is_lower_hex(c)) return std::nullopt;
  }
  pid_t pid = 0;
  for (char c : pid_text) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0) return std::nullopt;
  return pid;
}

bool is_temporary_file_for(const fs::path& file, const fs::path& target) {
  const std::string name = file.filename().string();
  const std::string prefix = temporary_name_prefix(target);
  // Nothing between the mark and the writer's id: the mark found by temporary_file_writer is ours.
  return file.parent_path() == target.parent_path() && name.starts_with(prefix) &&
         name.find('.', prefix.size()) == std::string::npos && temporary_file_writer(name).has_value();
}

int remove_stale_temporary_files(const fs::path& folder, const std::set<std::string>& keep) {
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::optional<pid_t> writer = temporary_file_writer(name);
    if (!writer || !it->is_regular_file() || it->is_symlink() || keep.contains(name)) continue;
    // A writer that still runs may rename its file any moment; this process's own are never stale.
    if (*writer == ::getpid() || process_runs(*writer)) continue;
    std::error_code gone;
    if (fs::remove(it->path(), gone)) ++removed;
  }
  return removed;
}

}  // namespace mirawen::utils
