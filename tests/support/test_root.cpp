#include "support/test_root.hpp"

#include <gtest/gtest.h>

namespace mirawen::test {
namespace fs = std::filesystem;
namespace {

fs::path& root_slot() {
  static fs::path root;
  return root;
}

// A test may leave a folder read-only; its owner gets every right back so that the folder can be
// emptied also without the superuser's override. Links are not followed.
void make_removable(const fs::path& path) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::directory) return;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) make_removable(it->path());
}

}  // namespace

const fs::path& test_root() { return root_slot(); }

void set_test_root(fs::path root) { root_slot() = std::move(root); }

bool inside_test_root(const fs::path& path) {
  if (test_root().empty()) return false;
  std::error_code ec;
  fs::path full = fs::absolute(path, ec).lexically_normal();
  if (ec) return false;
  if (!full.has_filename()) full = full.parent_path();
  // The folders on the way may be links; the last part itself is removed as a link, never followed.
  const fs::path resolved = fs::weakly_canonical(full.parent_path(), ec) / full.filename();
  if (ec) return false;
  const fs::path root = fs::weakly_canonical(test_root(), ec);
  if (ec) return false;
  const fs::path rel = resolved.lexically_relative(root);
  return !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".";
}

void remove_test_tree(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  if (!inside_test_root(path)) {
    ADD_FAILURE() << "refused to remove " << path << ": it lies outside the test's temporary root " << test_root();
    return;
  }
  make_removable(path);
  // A child process of the test may still be writing; whatever stays goes with the next test's root.
  fs::remove_all(path, ec);
}

}  // namespace mirawen::test
