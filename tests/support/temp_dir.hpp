#pragma once
// Temporary folders and scoped environment variables for tests.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace mirawen::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable and restores it on destruction.
// Only for the test's own thread before other threads start.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Writes `content` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

// Every folder, file and link below `root` by its relative name: a file's bytes, "<folder>", or
// "<link> " and where it points. The store kit's lock files (".<name>.lock"), which any save leaves,
// are left out. What "the folder is as it was, byte for byte" compares.
std::map<std::string, std::string> file_tree(const std::filesystem::path& root);

}  // namespace mirawen::test
