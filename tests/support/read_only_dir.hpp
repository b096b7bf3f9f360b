#pragma once
// Makes a folder read-only for the calling thread while the object lives, also when the tests run
// as the superuser: the folder loses its write bits and the thread its right to override them.

#include <filesystem>

namespace mirawen::test {

class ReadOnlyDir {
 public:
  explicit ReadOnlyDir(std::filesystem::path dir);
  ~ReadOnlyDir();
  ReadOnlyDir(const ReadOnlyDir&) = delete;
  ReadOnlyDir& operator=(const ReadOnlyDir&) = delete;

 private:
  void restore();

  std::filesystem::path dir_;
  std::filesystem::perms old_perms_;
  bool dropped_override_ = false;
};

}  // namespace mirawen::test
