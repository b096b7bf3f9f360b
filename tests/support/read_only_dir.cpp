#include "support/read_only_dir.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>

namespace mirawen::test {
namespace {

// Capabilities belong to a thread: the raw calls change only the caller's effective set, and the
// permitted set keeps the right so that it can be taken back.
bool set_dac_override(bool on) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  const unsigned bit = 1u << CAP_DAC_OVERRIDE;
  const bool had = (data[0].effective & bit) != 0;
  if (on) {
    data[0].effective |= bit;
  } else {
    data[0].effective &= ~bit;
  }
  return ::syscall(SYS_capset, &header, data) == 0 && (on || had);
}

}  // namespace

ReadOnlyDir::ReadOnlyDir(std::filesystem::path dir)
    : dir_(std::move(dir)), old_perms_(std::filesystem::status(dir_).permissions()) {
  using std::filesystem::perms;
  std::filesystem::permissions(dir_, perms::owner_write | perms::group_write | perms::others_write,
                               std::filesystem::perm_options::remove);
  dropped_override_ = set_dac_override(false);
  // access() would answer for the real user with all its rights: try the write itself.
  const std::filesystem::path probe = dir_ / ".read-only-probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    ::unlink(probe.c_str());
    restore();
    throw std::runtime_error("cannot make the folder read-only: " + dir_.string());
  }
}

ReadOnlyDir::~ReadOnlyDir() { restore(); }

void ReadOnlyDir::restore() {
  if (dropped_override_) set_dac_override(true);
  dropped_override_ = false;
  std::error_code ec;
  std::filesystem::permissions(dir_, old_perms_, ec);
}

}  // namespace mirawen::test
