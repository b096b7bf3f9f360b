#include "support/full_disk.hpp"

#include <dlfcn.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <mutex>
#include <string_view>

namespace mirawen::test {
namespace {

struct Full {
  std::string marker;
  int error = ENOSPC;
  int refused = 0;
};

std::mutex& full_mutex() {
  static std::mutex m;
  return m;
}

// The living full disk; null while none lives.
Full*& active() {
  static Full* full = nullptr;
  return full;
}

// Set while a full disk lives: every other write passes without a look at its file.
std::atomic<bool> armed{false};

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

using WriteFn = ssize_t (*)(int, const void*, size_t);
using WritevFn = ssize_t (*)(int, const struct iovec*, int);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using Pwrite64Fn = ssize_t (*)(int, const void*, size_t, off64_t);

// Looked up before main, so that no write (also one in a child between fork and exec) waits here.
const WriteFn kWrite = next<WriteFn>("write");
const WritevFn kWritev = next<WritevFn>("writev");
const PwriteFn kPwrite = next<PwriteFn>("pwrite");
const Pwrite64Fn kPwrite64 = next<Pwrite64Fn>("pwrite64");

// The error a write to `fd` meets, 0 when it may go on.
int refusal(int fd) {
  if (!armed.load()) return 0;
  char link[64];
  char target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target);
  if (n <= 0) return 0;
  std::lock_guard lock(full_mutex());
  Full* full = active();
  if (!full || std::string_view(target, static_cast<std::size_t>(n)).find(full->marker) == std::string_view::npos) return 0;
  ++full->refused;
  return full->error;
}

}  // namespace

FullDisk::FullDisk(std::string marker, int error) {
  std::lock_guard lock(full_mutex());
  active() = new Full{std::move(marker), error, 0};
  armed = true;
}

FullDisk::~FullDisk() {
  std::lock_guard lock(full_mutex());
  armed = false;
  delete active();
  active() = nullptr;
}

int FullDisk::refused() const {
  std::lock_guard lock(full_mutex());
  return active()->refused;
}

}  // namespace mirawen::test

// The C library's writes, refused on the way through while the disk is full for their file.
extern "C" {

ssize_t write(int fd, const void* buf, size_t count) {
  using namespace mirawen::test;
  if (const int err = refusal(fd)) {
    errno = err;
    return -1;
  }
  return (kWrite ? kWrite : next<WriteFn>("write"))(fd, buf, count);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  using namespace mirawen::test;
  if (const int err = refusal(fd)) {
    errno = err;
    return -1;
  }
  return (kWritev ? kWritev : next<WritevFn>("writev"))(fd, iov, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  using namespace mirawen::test;
  if (const int err = refusal(fd)) {
    errno = err;
    return -1;
  }
  return (kPwrite ? kPwrite : next<PwriteFn>("pwrite"))(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
  using namespace mirawen::test;
  if (const int err = refusal(fd)) {
    errno = err;
    return -1;
  }
  return (kPwrite64 ? kPwrite64 : next<Pwrite64Fn>("pwrite64"))(fd, buf, count, offset);
}

}
