#pragma once
// Files replaced whole or not at all (a restored backup), also when the process is killed part-way.
//
// Every file is first written in full beside its target (same folder, so putting it in place is one
// rename); only then are the targets replaced, group by group, each old file kept under a second
// name until the end. A journal beside the stores names every target, its staged file and the name
// its old file is kept under. It is written and synced before the first staged file is made, again
// (state "swapping") before the first target is replaced, and marked "done" once every file and the
// caller's last step are in place. A failure puts back what was there; a process killed part-way
// leaves the journal, and the next start settles it (settle_replacement): before "done", every
// file is put back as it was; after it, the kept old files go. So the folder ends with every old
// file or every new one, never a mix, and no second copy stays behind.
//
// An advisory lock on the journal's folder is held while a replacement runs and while a journal is
// settled (and the folders swept of what dead writers left), so two processes that start at once
// settle it once, and a start waits for a replacement that another process is making.
//
// A journal is acted on only when it is one the program wrote: a known version, every target below
// the folders the replacement covered (named in the journal, and each within what the settling
// caller allows), every staged and kept file one of the program's temporary names beside its
// target, and no other running process its writer. Anything else is left as it is, no file touched.

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::utils {

// The journal's name in its folder (the Data folder). Not a ".json" name: no backup group takes it.
inline constexpr std::string_view REPLACEMENT_JOURNAL_NAME = "restore.journal";

// A replacement of several files could not put back everything it had replaced (the message names
// what). Every other failure of a replacement leaves the files as they were. The journal then stays,
// and the next start tries again.
struct ReplacementIncomplete : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class StagedFiles {
 public:
  // How a target is replaced: by a plain rename, or under the store kit's lock of that file, so that
  // a read-change-write of the store in any process lands wholly before the replacement (and is
  // replaced) or after it (and reads the restored document).
  enum class Lock { kNone, kStore };

  // `journal`: the journal's path (the folder must exist when commit runs); `roots`: the folders
  // every target lies below.
  StagedFiles(std::filesystem::path journal, std::vector<std::filesystem::path> roots);
  ~StagedFiles();  // nothing is written before commit, so nothing is left to undo
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;

  // A file for `target` of `group`, its bytes written by `write` into a descriptor when commit
  // stages it. A second file for the same target is ignored. A secret file is 0600, another keeps
  // the mode of the one it replaces. Throws std::runtime_error when a folder stands at the target,
  // std::logic_error when the target lies below none of the roots.
  void stage(const std::string& group, const std::filesystem::path& target, std::function<void(int fd)> write,
             Lock lock = Lock::kNone);
  void stage_bytes(const std::string& group, const std::filesystem::path& target, std::string bytes,
                   Lock lock = Lock::kNone);
  // A file that commit's last step writes itself, under a lock of its own (the settings): the step
  // calls set_aside(target) under that lock right before it writes, so that the old file is put back
  // whenever the rest is.
  void expect(const std::string& group, const std::filesystem::path& target);
  // Keeps the old file of an expected target under its second name. Throws when the target appeared
  // or went since the files were staged.
  void set_aside(const std::filesystem::path& target);

  // Writes all of `bytes` into `fd`, a file being staged for `target`; throws
  // std::filesystem::filesystem_error naming `target`, so the failure can be told by the file.
  static void write_all(int fd, std::string_view bytes, const std::filesystem::path& target);

  // The staged files (the expected ones left out).
  std::size_t size() const;

  // Stages every file, puts them in place in the order of `groups` (each group once; `before_group`
  // is called with a group before its files go), then runs `last`. When a step throws, puts
  // everything back and rethrows; ReplacementIncomplete when some file could not be put back. A
  // journal that an earlier replacement left is settled first (with this replacement's roots as
  // what is allowed); while one cannot be, the replacement is refused.
  void commit(const std::vector<std::string>& groups, const std::function<void(std::string_view group)>& before_group = {},
              const std::function<void()>& last = {});

  struct File;

 private:
  std::filesystem::path journal_;
  std::vector<std::filesystem::path> roots_;
  std::vector<File> files_;
};

// What settle_replacement found and did.
struct SettledReplacement {
  enum class Outcome {
    kNone,           // no journal
    kUndone,         // cut short before the end: every file is as it was before
    kFinished,       // cut short after every file was in place: the kept old files removed
    kIncomplete,     // some file could not be put back (named in `left`); the journal stays
    kRefused,        // not a journal the program wrote (why in `refused`): no file touched, it stays
    kWriterRunning,  // its writer, another process (`writer`), still runs: left to it
  };
  Outcome outcome = Outcome::kNone;
  std::size_t files = 0;          // the targets the journal names
  std::vector<std::string> left;  // "path（reason）" of each file not put back
  std::string refused;
  long long writer = 0;
};

// Settles a journal that a replacement cut short left at `journal`, its roots checked against
// `allowed`, then removes the temporary files that dead writers left directly in the folders
// `sweep`, except those a journal that stays still names; all under the journal's lock, so that
// no replacement starts or runs meanwhile. A journal that is refused keeps every temporary file.
// Does nothing while this process itself is replacing files.
SettledReplacement settle_replacement(const std::filesystem::path& journal, const std::vector<std::filesystem::path>& allowed,
                                      const std::vector<std::filesystem::path>& sweep = {});

// Runs `fn` under the lock that replacements of files in `folder` (the journal's folder) hold, so
// that no replacement starts or runs there meanwhile. While this process is itself replacing files,
// returns false without running `fn`.
[[nodiscard]] bool under_replacement_lock(const std::filesystem::path& folder, const std::function<void()>& fn);

namespace detail {
// Called after each step of a replacement: "journal" (the journal written, saying "staging"),
// "staged" (after each staged file, `file` its target), "swapping" (the journal says so), "swap"
// (before each target is replaced, `file` the target), "renamed" (after it), "store-lock-wait" (a
// store's lock is held elsewhere, before waiting for it), "swapped" (every file and the last step in
// place, before "done" is written) and "done" (after it, before the old files go); and of a
// settle: "sweep" (under the lock, before the folders are swept, `file` the journal's folder).
void set_replacement_hook_for_tests(std::function<void(std::string_view step, const std::filesystem::path& file)> hook);
}  // namespace detail

}  // namespace mirawen::utils
