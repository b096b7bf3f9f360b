#include "utils/staged_files.hpp"

#include "utils/display.hpp"
#include "utils/file_lock.hpp"
#include "utils/net_failure.hpp"
#include "utils/process.hpp"
#include "utils/storage.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"
#include "utils/write_guard.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

namespace mirawen::utils {
namespace fs = std::filesystem;

struct StagedFiles::File {
  std::string group;
  fs::path target;
  fs::path staged;  // empty: the last step writes the target itself
  fs::path aside;   // where the old file is kept while the replacement runs
  bool existed = false;
  Lock lock = Lock::kNone;
  std::function<void(int fd)> write;
};

namespace {

using File = StagedFiles::File;

[[noreturn]] void throw_file_error(const std::string& what, const fs::path& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

std::mutex g_replacement_hook_mutex;
std::function<void(std::string_view, const fs::path&)> g_replacement_hook;

void replacement_step(std::string_view step, const fs::path& file = {}) {
  std::function<void(std::string_view, const fs::path&)> hook;
  {
    std::lock_guard lock(g_replacement_hook_mutex);
    hook = g_replacement_hook;
  }
  if (hook) hook(step, file);
}

// Replacements this process runs now: a settle then finds its own journal, which is no leftover.
std::atomic<int> g_replacing{0};

struct Replacing {
  Replacing() { ++g_replacing; }
  ~Replacing() { --g_replacing; }
  Replacing(const Replacing&) = delete;
  Replacing& operator=(const Replacing&) = delete;
};

bool entry_present(const fs::path& p) {
  struct stat st {};
  return !p.empty() && ::lstat(p.c_str(), &st) == 0;
}

// The advisory lock on the journal's folder: no lock file of its own is left behind.
struct FolderLock {
  explicit FolderLock(const fs::path& dir) : lock(dir, O_RDONLY | O_DIRECTORY) {
    if (!lock.held()) throw_file_error("cannot lock the folder", dir, lock.error());
  }
  FileLock lock;
};

// The store kit's lock of one store, held while its file is replaced or put back.
struct StoreLock {
  explicit StoreLock(const fs::path& store)
      : lock(store_lock_file(store), O_RDWR | O_CREAT, 0644, [&] { replacement_step("store-lock-wait", store); }) {
    if (lock.held()) return;
    throw_file_error(lock.open_failed() ? "cannot open the store lock" : "cannot lock the store", store_lock_file(store), lock.error());
  }
  FileLock lock;
};

// Keeps the file at `target` (a link as the link itself) under the name `aside` as well. A copy,
// where the file system has no hard links, takes that name only once it is whole: a settle renames
// whatever holds it back over the target.
void keep_old_file(const fs::path& target, const fs::path& aside) {
  if (::linkat(AT_FDCWD, target.c_str(), AT_FDCWD, aside.c_str(), 0) == 0) return;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    const fs::path to = fs::read_symlink(target, ec);
    if (ec || ::symlink(to.c_str(), aside.c_str()) != 0) throw_file_error("cannot keep the old link", target, ec ? ec.value() : errno);
    return;
  }
  const fs::path copy = temporary_file_for(aside);
  fs::copy_file(target, copy, ec);
  const int fd = ec ? -1 : ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!synced || ::rename(copy.c_str(), aside.c_str()) != 0) {
    const int err = ec ? ec.value() : errno;
    fs::remove(copy, ec);
    throw_file_error("cannot keep the old file", target, err);
  }
}

// Makes the renames in `folders` durable before the journal says they are done.
void sync_target_folders(const std::set<fs::path>& folders) {
  for (const fs::path& dir : folders) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fsync(fd);
    ::close(fd);
  }
}

enum class State { kStaging, kSwapping, kDone };

std::string_view state_text(State s) {
  switch (s) {
    case State::kStaging:
      return "staging";
    case State::kSwapping:
      return "swapping";
    case State::kDone:
      break;
  }
  return "done";
}

constexpr int kJournalVersion = 1;

struct Journal {
  State state = State::kStaging;
  long long pid = 0;    // the writer
  std::string started;  // when the writer started (process_start_ticks); empty when unknown
  std::vector<fs::path> roots;  // empty in a journal of an earlier build: the settling caller's
  std::vector<File> files;
  std::vector<fs::path> folders;  // made for the targets, outermost first
};

void write_journal(const fs::path& path, const Journal& j) {
  Json files = Json::array();
  for (const File& f : j.files) {
    files.push_back({{"group", f.group},
                     {"target", f.target.string()},
                     {"staged", f.staged.string()},
                     {"aside", f.aside.string()},
                     {"existed", f.existed},
                     {"store_lock", f.lock == StagedFiles::Lock::kStore}});
  }
  Json roots = Json::array();
  for (const fs::path& r : j.roots) roots.push_back(r.string());
  Json folders = Json::array();
  for (const fs::path& d : j.folders) folders.push_back(d.string());
  const Json doc = {{"version", kJournalVersion}, {"pid", j.pid},         {"started", j.started}, {"state", state_text(j.state)},
                    {"roots", roots},             {"files", files},       {"folders", folders}};
  atomic_write_file(path, dump_json(doc, 2), /*private_file=*/true);
}

// Throws when the journal cannot be read or is not one.
Journal read_journal(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_file_error("cannot read", path, errno);
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw_file_error("cannot read", path, err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const Json doc = parse_json(text);
  if (doc.at("version") != kJournalVersion) throw std::runtime_error("未知的版本 " + doc.at("version").dump());
  Journal j;
  const std::string state = doc.at("state").get<std::string>();
  j.state = state == "swapping" ? State::kSwapping : state == "done" ? State::kDone : State::kStaging;
  if (state != state_text(j.state)) throw std::runtime_error("未知的状态 " + state);
  if (auto pid = doc.find("pid"); pid != doc.end() && pid->is_number_integer()) j.pid = pid->get<long long>();
  if (auto started = doc.find("started"); started != doc.end() && started->is_string()) j.started = started->get<std::string>();
  if (auto roots = doc.find("roots"); roots != doc.end()) {
    for (const Json& r : *roots) j.roots.emplace_back(r.get<std::string>());
  }
  for (const Json& f : doc.at("files")) {
    File file;
    file.group = f.at("group").get<std::string>();
    file.target = f.at("target").get<std::string>();
    file.staged = f.at("staged").get<std::string>();
    file.aside = f.at("aside").get<std::string>();
    file.existed = f.at("existed").get<bool>();
    file.lock = f.at("store_lock").get<bool>() ? StagedFiles::Lock::kStore : StagedFiles::Lock::kNone;
    if (file.target.empty() || file.aside.empty()) throw std::runtime_error("有一项没有目标文件");
    j.files.push_back(std::move(file));
  }
  for (const Json& d : doc.at("folders")) j.folders.emplace_back(d.get<std::string>());
  return j;
}

// A folder as the system reaches it (links and ".." resolved); nothing for a relative path.
std::optional<fs::path> real_folder(const fs::path& dir) {
  std::error_code ec;
  if (!dir.is_absolute()) return std::nullopt;
  fs::path real = fs::weakly_canonical(dir, ec);
  if (ec) return std::nullopt;
  if (real.has_relative_path() && real.filename().empty()) real = real.parent_path();
  return real;
}

// Whether `p` lies below one of the real folders `roots` as the system reaches it: its folder with
// links and ".." resolved, its own name kept (a link is replaced as the link itself).
bool reached_below(const fs::path& p, const std::vector<fs::path>& roots) {
  const fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return false;
  const std::optional<fs::path> dir = real_folder(p.parent_path());
  return dir && std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) { return lies_within(*dir / name, root, true); });
}

std::vector<fs::path> real_folders(const std::vector<fs::path>& dirs) {
  std::vector<fs::path> out;
  for (const fs::path& d : dirs) {
    if (auto real = real_folder(d)) out.push_back(*real);
  }
  return out;
}

// Why the journal is not one the program wrote for folders within `allowed`; nothing when it is.
std::optional<std::string> journal_problem(const Journal& j, const std::vector<fs::path>& allowed) {
  const std::vector<fs::path> allowed_real = real_folders(allowed);
  for (const fs::path& root : j.roots) {
    const std::optional<fs::path> real = real_folder(root);
    if (!real || std::none_of(allowed_real.begin(), allowed_real.end(), [&](const fs::path& a) { return lies_within(*real, a); })) {
      return root.string() + " 不在本程序的数据文件夹内";
    }
  }
  const std::vector<fs::path> roots = j.roots.empty() ? allowed_real : real_folders(j.roots);
  for (const File& f : j.files) {
    if (!reached_below(f.target, roots)) return f.target.string() + " 不在恢复所涉及的文件夹内";
    const fs::path* foreign = !f.staged.empty() && !is_temporary_file_for(f.staged, f.target) ? &f.staged
                              : !is_temporary_file_for(f.aside, f.target)                      ? &f.aside
                                                                                              : nullptr;
    if (foreign) return foreign->string() + " 不是本程序放在 " + f.target.string() + " 旁边的临时文件";
  }
  for (const fs::path& d : j.folders) {
    const bool holds_target =
        std::any_of(j.files.begin(), j.files.end(), [&](const File& f) { return lies_within(f.target, d, true); });
    if (!holds_target || !reached_below(d, roots)) return d.string() + " 不是恢复为目标文件新建的文件夹";
  }
  return std::nullopt;
}

// Whether another process that still runs wrote the journal (and so may still settle it itself).
bool writer_runs(const Journal& j) { return j.pid != ::getpid() && process_runs(j.pid, j.started); }

std::string failed_file(const fs::path& file, int err) { return file.string() + "（" + std::strerror(err) + "）"; }

// Puts one file back as it was before the replacement began, judged by what the folder holds now
// (so it works alike in the process and at the next start, and again after a cut-short undo).
// Empty when done, else the file and why not.
std::string put_back(const File& f, State state) {
  std::optional<StoreLock> lock;
  if (f.lock == StagedFiles::Lock::kStore && entry_present(f.target.parent_path())) {
    try {
      lock.emplace(f.target);
    } catch (const std::exception&) {
      // put back without it: nothing else may run on these files now
    }
  }
  // A staged file still there was never put in place: the target holds what it held.
  if (entry_present(f.staged)) {
    if (::unlink(f.staged.c_str()) != 0) return failed_file(f.staged, errno);
    if (entry_present(f.aside) && ::unlink(f.aside.c_str()) != 0) return failed_file(f.aside, errno);
    return {};
  }
  if (state == State::kStaging) {
    if (entry_present(f.aside) && ::unlink(f.aside.c_str()) != 0) return failed_file(f.aside, errno);
    return {};
  }
  if (entry_present(f.aside)) {
    if (::rename(f.aside.c_str(), f.target.c_str()) != 0) return failed_file(f.target, errno);
    // Two names of one file: the rename left both.
    if (entry_present(f.aside) && ::unlink(f.aside.c_str()) != 0) return failed_file(f.aside, errno);
    return {};
  }
  // No old file kept: a target that did not exist before goes; one that did is back already.
  if (!f.existed && entry_present(f.target) && ::unlink(f.target.c_str()) != 0) return failed_file(f.target, errno);
  return {};
}

// Everything back as it was; the files that could not be put back.
std::vector<std::string> roll_back(const Journal& j) {
  std::vector<std::string> left;
  for (auto f = j.files.rbegin(); f != j.files.rend(); ++f) {
    if (std::string why = put_back(*f, j.state); !why.empty()) left.push_back(std::move(why));
  }
  std::error_code ec;
  for (auto d = j.folders.rbegin(); d != j.folders.rend(); ++d) fs::remove(*d, ec);  // only when empty again
  return left;
}

// The old files go; what cannot be removed stays named by the journal.
std::vector<std::string> finish(const Journal& j) {
  std::vector<std::string> left;
  for (const File& f : j.files) {
    for (const fs::path* p : {&f.staged, &f.aside}) {
      if (entry_present(*p) && ::unlink(p->c_str()) != 0) left.push_back(failed_file(*p, errno));
    }
  }
  return left;
}

// What settle_locked found, and the temporary files that must stay (nothing: none may go).
struct Settled {
  SettledReplacement out;
  std::optional<std::set<std::string>> keep = std::set<std::string>();
};

// The names of the staged and kept files of a journal.
std::set<std::string> named_files(const Journal& j) {
  std::set<std::string> out;
  for (const File& f : j.files) {
    if (!f.staged.empty()) out.insert(f.staged.filename().string());
    out.insert(f.aside.filename().string());
  }
  return out;
}

// Under the folder lock.
Settled settle_locked(const fs::path& path, const std::vector<fs::path>& allowed) {
  using Outcome = SettledReplacement::Outcome;
  Settled settled;
  SettledReplacement& out = settled.out;
  if (!entry_present(path)) return settled;
  Journal j;
  try {
    j = read_journal(path);
  } catch (const std::exception& e) {
    out.outcome = Outcome::kRefused;
    out.refused = std::string("无法读取：") + utils::failure_words(e);
    settled.keep.reset();
    return settled;
  }
  out.files = j.files.size();
  if (auto problem = journal_problem(j, allowed)) {
    out.outcome = Outcome::kRefused;
    out.refused = *problem;
    settled.keep.reset();
    return settled;
  }
  if (writer_runs(j)) {
    out.outcome = Outcome::kWriterRunning;
    out.writer = j.pid;
    settled.keep = named_files(j);
    return settled;
  }
  out.left = j.state == State::kDone ? finish(j) : roll_back(j);
  if (!out.left.empty()) {
    out.outcome = Outcome::kIncomplete;
    settled.keep = named_files(j);
    return settled;
  }
  std::error_code ec;
  fs::remove(path, ec);
  out.outcome = j.state == State::kDone ? Outcome::kFinished : Outcome::kUndone;
  return settled;
}

mode_t staged_mode(const fs::path& target) {
  if (is_secret_file_name(target.filename().string())) return 0600;
  struct stat old {};
  if (::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) return old.st_mode & 07777;
  return 0644;
}

void write_staged_file(File& f) {
  const int fd = ::open(f.staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw_file_error("cannot create file", f.staged, errno);
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  f.write(fd);
  if (::fchmod(fd, staged_mode(f.target)) != 0 || ::fsync(fd) != 0) throw_file_error("cannot write file", f.staged, errno);
  closer.fd = -1;
  if (::close(fd) != 0) throw_file_error("cannot write file", f.staged, errno);
}

// Checks that the target is as the journal says, then keeps its old file aside.
void keep_old(const File& f) {
  if (entry_present(f.target) != f.existed) {
    throw std::runtime_error(f.target.string() + (f.existed ? " 在恢复期间被移走" : " 在恢复期间被其他程序创建") + "，恢复已停止");
  }
  if (f.existed) keep_old_file(f.target, f.aside);
}

void put_in_place(File& f) {
  replacement_step("swap", f.target);
  std::optional<StoreLock> lock;
  if (f.lock == StagedFiles::Lock::kStore) lock.emplace(f.target);
  keep_old(f);
  if (::rename(f.staged.c_str(), f.target.c_str()) != 0) throw_file_error("cannot put file in place", f.target, errno);
  replacement_step("renamed", f.target);
}

}  // namespace

StagedFiles::StagedFiles(fs::path journal, std::vector<fs::path> roots) : journal_(std::move(journal)), roots_(std::move(roots)) {}

StagedFiles::~StagedFiles() = default;

void StagedFiles::stage(const std::string& group, const fs::path& target, std::function<void(int fd)> write, Lock lock) {
  if (std::any_of(files_.begin(), files_.end(), [&](const File& f) { return f.target == target; })) return;
  if (!reached_below(target, real_folders(roots_))) throw std::logic_error("staged outside the replacement's folders: " + target.string());
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(target, ec))) {
    throw std::runtime_error("无法恢复 " + target.string() + "：那里已有一个同名文件夹");
  }
  files_.push_back({group, target, {}, {}, false, lock, std::move(write)});
}

void StagedFiles::stage_bytes(const std::string& group, const fs::path& target, std::string bytes, Lock lock) {
  stage(group, target, [bytes = std::move(bytes), target](int fd) { write_all(fd, bytes, target); }, lock);
}

void StagedFiles::expect(const std::string& group, const fs::path& target) {
  if (std::any_of(files_.begin(), files_.end(), [&](const File& f) { return f.target == target; })) return;
  if (!reached_below(target, real_folders(roots_))) throw std::logic_error("expected outside the replacement's folders: " + target.string());
  files_.push_back({group, target, {}, {}, false, Lock::kNone, {}});
}

void StagedFiles::set_aside(const fs::path& target) {
  for (const File& f : files_) {
    if (f.target == target && !f.write) return keep_old(f);
  }
  throw std::logic_error("set_aside of a file not expected: " + target.string());
}

void StagedFiles::write_all(int fd, std::string_view bytes, const fs::path& target) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_file_error("cannot write file", target, errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t StagedFiles::size() const {
  return static_cast<std::size_t>(std::count_if(files_.begin(), files_.end(), [](const File& f) { return bool(f.write); }));
}

void StagedFiles::commit(const std::vector<std::string>& groups, const std::function<void(std::string_view)>& before_group,
                         const std::function<void()>& last) {
  std::vector<std::string> order;
  for (const std::string& g : groups) {
    if (std::find(order.begin(), order.end(), g) == order.end()) order.push_back(g);
  }
  const FolderLock folder_lock(journal_.parent_path());
  const Replacing replacing;
  using Outcome = SettledReplacement::Outcome;
  switch (const SettledReplacement earlier = settle_locked(journal_, roots_).out; earlier.outcome) {
    case Outcome::kNone:
      break;
    case Outcome::kUndone:
    case Outcome::kFinished:
      log("已处理上次中断的恢复留下的 " + std::to_string(earlier.files) + " 个文件", "WARN");
      break;
    case Outcome::kIncomplete:
      throw std::runtime_error("上次中断的恢复还有文件未能还原（" + join(earlier.left, "、") + "），请先检查这些文件");
    case Outcome::kRefused:
      throw std::runtime_error("上次中断的恢复留下的恢复记录无法采用（" + earlier.refused + "），请先检查 " + journal_.string());
    case Outcome::kWriterRunning:
      throw std::runtime_error("进程 " + std::to_string(earlier.writer) + " 的恢复尚未处理完（" + journal_.string() + "），请稍后再试");
  }

  Journal j;
  j.pid = ::getpid();
  j.started = process_start_ticks(j.pid);
  j.roots = roots_;
  std::set<fs::path> folders;  // the targets' folders, synced before "done"
  for (File& f : files_) {
    if (f.write) f.staged = temporary_file_for(f.target);
    f.aside = temporary_file_for(f.target);
    f.existed = entry_present(f.target);
    folders.insert(f.target.parent_path());
    std::vector<fs::path> missing;
    for (fs::path p = f.target.parent_path(); !p.empty() && !entry_present(p); p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    for (auto p = missing.rbegin(); p != missing.rend(); ++p) {
      if (std::find(j.folders.begin(), j.folders.end(), *p) == j.folders.end()) j.folders.push_back(*p);
    }
  }
  for (const File& f : files_) j.files.push_back({f.group, f.target, f.staged, f.aside, f.existed, f.lock, {}});
  write_journal(journal_, j);
  replacement_step("journal");
  try {
    for (const fs::path& d : j.folders) fs::create_directories(d);
    for (File& f : files_) {
      if (!f.write) continue;
      write_staged_file(f);
      replacement_step("staged", f.target);
    }
    j.state = State::kSwapping;
    write_journal(journal_, j);
    replacement_step("swapping");
    for (const std::string& group : order) {
      if (std::none_of(files_.begin(), files_.end(), [&](const File& f) { return f.group == group && f.write; })) continue;
      if (before_group) before_group(group);
      for (File& f : files_) {
        if (f.group == group && f.write) put_in_place(f);
      }
    }
    if (last) last();
    replacement_step("swapped");
    sync_target_folders(folders);
    j.state = State::kDone;
    write_journal(journal_, j);
  } catch (const std::exception& e) {
    if (std::vector<std::string> left = roll_back(j); !left.empty()) {
      // The journal stays: the next start tries again.
      throw ReplacementIncomplete(failure_words(e) + "；以下文件未能还原：" + join(left, "、"));
    }
    std::error_code ec;
    fs::remove(journal_, ec);
    throw;
  }
  replacement_step("done");
  if (finish(j).empty()) {
    std::error_code ec;
    fs::remove(journal_, ec);
  }
}

SettledReplacement settle_replacement(const fs::path& journal, const std::vector<fs::path>& allowed,
                                      const std::vector<fs::path>& sweep) {
  std::error_code ec;
  if (g_replacing > 0 || !fs::is_directory(journal.parent_path(), ec)) return {};
  try {
    const FolderLock lock(journal.parent_path());
    Settled settled = settle_locked(journal, allowed);
    // What a writer killed between writing and renaming left: whole copies of the stores (secrets
    // included) that nothing would ever remove.
    if (settled.keep) {
      replacement_step("sweep", journal.parent_path());
      for (const fs::path& folder : sweep) remove_stale_temporary_files(folder, *settled.keep);
    }
    return settled.out;
  } catch (const fs::filesystem_error& e) {
    SettledReplacement out;
    if (!entry_present(journal)) return out;
    out.outcome = SettledReplacement::Outcome::kIncomplete;
    out.left.push_back(journal.string() + "（" + utils::failure_words(e.code()) + "）");
    return out;
  }
}

bool under_replacement_lock(const fs::path& folder, const std::function<void()>& fn) {
  if (g_replacing > 0) return false;
  const FolderLock lock(folder);
  fn();
  return true;
}

namespace detail {
void set_replacement_hook_for_tests(std::function<void(std::string_view step, const fs::path& file)> hook) {
  std::lock_guard lock(g_replacement_hook_mutex);
  g_replacement_hook = std::move(hook);
}
}  // namespace detail

}  // namespace mirawen::utils
