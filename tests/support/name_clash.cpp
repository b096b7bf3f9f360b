#include "support/name_clash.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string_view>

namespace mirawen::test {
namespace {

struct Clash {
  std::string marker;
  std::string content;
  std::filesystem::path placed;
};

std::mutex& clash_mutex() {
  static std::mutex m;
  return m;
}

// The living clash; null while none lives.
Clash*& active() {
  static Clash* clash = nullptr;
  return clash;
}

using OpenFn = int (*)(const char*, int, ...);

OpenFn next_open(const char* name) { return reinterpret_cast<OpenFn>(::dlsym(RTLD_NEXT, name)); }

// Looked up before main, so that no open (also one in a child between fork and exec) waits here.
const OpenFn kOpen = next_open("open");
const OpenFn kOpen64 = next_open("open64");
// Set while a clash lives: every other open passes without taking the lock.
std::atomic<bool> armed{false};

// Before an open that may create `path`: the first one whose path holds the marker finds the
// clash's file there.
void place(const char* path, int flags) {
  if (!(flags & O_CREAT) || !armed.load()) return;
  std::lock_guard lock(clash_mutex());
  Clash* clash = active();
  if (!clash || !clash->placed.empty() || std::string_view(path).find(clash->marker) == std::string_view::npos) return;
  const int fd = next_open("open")(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool whole = ::write(fd, clash->content.data(), clash->content.size()) == static_cast<ssize_t>(clash->content.size());
  ::close(fd);
  if (whole) clash->placed = path;
}

int open_through(OpenFn next, const char* path, int flags, int mode) {
  place(path, flags);
  return next(path, flags, mode);
}

}  // namespace

NameClash::NameClash(std::string marker, std::string content) {
  std::lock_guard lock(clash_mutex());
  active() = new Clash{std::move(marker), std::move(content), {}};
  armed = true;
}

NameClash::~NameClash() {
  std::lock_guard lock(clash_mutex());
  armed = false;
  delete active();
  active() = nullptr;
}

std::filesystem::path NameClash::path() const {
  std::lock_guard lock(clash_mutex());
  return active()->placed;
}

}  // namespace mirawen::test

// The C library's open, with the clash placed on the way through. The mode is read only where
// open(2) reads it.
extern "C" {

int open(const char* path, int flags, ...) {
  int mode = 0;
  if ((flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, int);
    va_end(args);
  }
  // Another unit's static set-up may open a file before kOpen is set.
  using namespace mirawen::test;
  return open_through(kOpen ? kOpen : next_open("open"), path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  int mode = 0;
  if ((flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, int);
    va_end(args);
  }
  using namespace mirawen::test;
  return open_through(kOpen64 ? kOpen64 : next_open("open64"), path, flags, mode);
}

}
