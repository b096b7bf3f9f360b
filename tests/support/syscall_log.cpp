#include "support/syscall_log.hpp"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace mirawen::test {
namespace {

namespace fs = std::filesystem;

std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

// The running log's events; null while no SyscallLog lives.
std::vector<SyscallEvent>*& active() {
  static std::vector<SyscallEvent>* events = nullptr;
  return events;
}

void record(SyscallEvent event) {
  std::lock_guard lock(log_mutex());
  if (active()) active()->push_back(std::move(event));
}

bool recording() {
  std::lock_guard lock(log_mutex());
  return active() != nullptr;
}

fs::path descriptor_path(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? fs::path(std::string(buf, static_cast<std::size_t>(n))) : fs::path();
}

template <typename Fn>
Fn next_definition(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// The same file named two ways (as given, or as the kernel reports a descriptor's path).
fs::path normal(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? p : out;
}

}  // namespace

SyscallLog::SyscallLog() {
  std::lock_guard lock(log_mutex());
  active() = new std::vector<SyscallEvent>();
}

SyscallLog::~SyscallLog() {
  std::lock_guard lock(log_mutex());
  delete active();
  active() = nullptr;
}

std::vector<SyscallEvent> SyscallLog::events() const {
  std::lock_guard lock(log_mutex());
  return *active();
}

std::string SyscallLog::publish_fault(const fs::path& target, bool folder_synced) const {
  const auto all = events();
  const fs::path wanted = normal(target);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if ((all[i].call != "rename" && all[i].call != "link") || normal(all[i].to) != wanted) continue;
    const fs::path source = normal(all[i].path);
    bool synced = false;
    for (std::size_t k = 0; k < i; ++k) synced |= all[k].call == "fsync" && normal(all[k].path) == source;
    if (!synced) return all[i].call + " of " + source.string() + " before any fsync of it";
    if (!folder_synced) return {};
    for (std::size_t k = i + 1; k < all.size(); ++k) {
      if (all[k].call == "fsync" && normal(all[k].path) == wanted.parent_path()) return {};
    }
    return "no fsync of " + wanted.parent_path().string() + " after the " + all[i].call;
  }
  return "no rename or link onto " + wanted.string();
}

}  // namespace mirawen::test

// The C library's functions, recorded on the way through.
extern "C" {

int fsync(int fd) {
  static const auto next = mirawen::test::next_definition<int (*)(int)>("fsync");
  if (mirawen::test::recording()) mirawen::test::record({"fsync", mirawen::test::descriptor_path(fd), {}});
  return next(fd);
}

int rename(const char* from, const char* to) noexcept {
  static const auto next = mirawen::test::next_definition<int (*)(const char*, const char*)>("rename");
  if (mirawen::test::recording()) mirawen::test::record({"rename", from, to});
  return next(from, to);
}

int link(const char* from, const char* to) noexcept {
  static const auto next = mirawen::test::next_definition<int (*)(const char*, const char*)>("link");
  if (mirawen::test::recording()) mirawen::test::record({"link", from, to});
  return next(from, to);
}

}
