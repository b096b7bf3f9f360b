#pragma once
// The test's own temporary root: the test main makes one per test program, points the user-data
// root, HOME, the XDG folders, the backup folder and TMPDIR into it, and empties it before each
// test. Whatever a test creates lies in it, and nothing outside it is ever removed.

#include <filesystem>

namespace mirawen::test {

// Empty in programs without the test main.
const std::filesystem::path& test_root();
void set_test_root(std::filesystem::path root);

// Whether `path` lies below test_root(), judged after the links of its folders are resolved.
bool inside_test_root(const std::filesystem::path& path);

// Removes `path` with everything in it (also read-only folders) when it lies inside test_root();
// anything else fails the running test and is left alone. A missing path is no error.
void remove_test_tree(const std::filesystem::path& path);

}  // namespace mirawen::test
