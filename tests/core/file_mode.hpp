#pragma once
// Permission bits of a file, for the tests of private files and folders.

#include <sys/stat.h>

#include <filesystem>

namespace mirawen::core::testing_support {

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace mirawen::core::testing_support
