#pragma once
// Small helpers shared by the .cpp files of core (pulls in the full JSON header: never include it
// from a public header).

#include "utils/json.hpp"
#include "utils/truthy.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace mirawen::core::detail {

using utils::truthy;

// The whole file as bytes; throws std::filesystem::filesystem_error when it cannot be read (a
// folder included).
inline std::string read_file_bytes(const std::filesystem::path& path) {
  auto fail = [&](int err) {
    throw std::filesystem::filesystem_error("cannot read", path, std::error_code(err, std::generic_category()));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      fail(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace mirawen::core::detail
