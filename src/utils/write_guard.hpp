#pragma once
// What a failed write leaves behind, and who hears of it.
//
// - The storage watch: a session that must stop once its folders take no more writes (no space,
//   no quota, a read-only file system) installs one; every writer of this process reports its
//   failed writes here, and the watch hears of the first that says so.
// - The append that leaves a file as it was when the write fails: no half line, and no empty file
//   where there was none.
// - The atomic writer's temporary names, and the sweep of those that a killed writer left.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace mirawen::utils {

// ---- the storage watch --------------------------------------------------------------------------

// Whether `error` (an errno value) says that the folder takes no more writes.
bool is_unwritable_error(int error);

// While one lives, the first write of this process that fails with an error is_unwritable_error
// accepts calls `unwritable` with the file and the error, once, on the thread of that write.
// One watch per process at a time.
class StorageWatch {
 public:
  using Unwritable = std::function<void(const std::filesystem::path& file, int error)>;
  explicit StorageWatch(Unwritable unwritable);
  ~StorageWatch();
  StorageWatch(const StorageWatch&) = delete;
  StorageWatch& operator=(const StorageWatch&) = delete;
};

// A write of `file` failed with `error`: passed on to the watch when there is one and the error
// says the folder takes no more writes.
void note_write_failure(const std::filesystem::path& file, int error);

// ---- appends ------------------------------------------------------------------------------------

// Appends `text` to `file` (made with `mode` when missing). A write that fails leaves the file as
// it was: a file that did not exist is removed again, and what part of `text` got in is cut off
// unless another writer appended meanwhile. Throws std::filesystem::filesystem_error.
void append_to_file(const std::filesystem::path& file, std::string_view text, mode_t mode = 0644);

// ---- the atomic writer's temporary files --------------------------------------------------------

// A new name beside `target` for the file that replaces it: "." + its name (cut to 200 bytes) +
// ".tmp-" + this process's id + "-" + 12 hexadecimal digits.
std::filesystem::path temporary_file_for(const std::filesystem::path& target);
// The id of the process that made `name`, when it has exactly that form.
std::optional<pid_t> temporary_file_writer(std::string_view name);
// Whether `file` is such a name for `target`: beside it, made by temporary_file_for.
bool is_temporary_file_for(const std::filesystem::path& file, const std::filesystem::path& target);
// Removes the temporary files directly in `folder` whose writing process has ended (a writer
// killed between creating and renaming one), except those named in `keep` (the files a journal of
// an unfinished replacement names: the names are unique). Returns how many were removed.
int remove_stale_temporary_files(const std::filesystem::path& folder, const std::set<std::string>& keep = {});

}  // namespace mirawen::utils
