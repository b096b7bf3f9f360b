#pragma once
// What the tests of the local stores share: a fixed clock, a temporary Data folder, the copies the
// kit puts aside, and children of the test program working on the same files.

#include "utils/json.hpp"
#include "utils/store_kit.hpp"

#include "support/child_role.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace mirawen::services {

class LocalStoreTest : public ::testing::Test {
 protected:
  // 2025-03-01T14:05:09 in the fixed zone (UTC+8).
  static utils::TimePoint at(int hour, int minute, int day = 1) {
    using namespace std::chrono;
    return sys_days{year{2025} / 3 / day} + hours{hour - 8} + minutes{minute};
  }
  void SetUp() override {
    ::tzset();
    set_now(at(14, 5) + std::chrono::seconds{9});
  }
  void TearDown() override { utils::detail::set_now_for_tests(nullptr); }
  static void set_now(utils::TimePoint t) {
    utils::detail::set_now_for_tests([t] { return t; });
  }

  std::filesystem::path file(const std::string& name) const { return dir_ / name; }
  Json file_json(const std::string& name) const { return Json::parse(test::read_file(file(name))); }
  // The copies of `name` that the kit put aside as unreadable.
  std::vector<std::filesystem::path> corrupt_copies(const std::string& name) const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      if (e.path().filename().string().starts_with(name + ".corrupt-")) out.push_back(e.path());
    }
    return out;
  }

  test::ScopedEnv tz_{"TZ", "CST-8"};
  test::TempDir dir_;
};

// The parts of a child's argument, separated by "|".
inline std::vector<std::string> split_arg(const std::string& arg) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t pos; (pos = arg.find('|', start)) != std::string::npos; start = pos + 1) parts.push_back(arg.substr(start, pos - start));
  parts.push_back(arg.substr(start));
  return parts;
}

inline int wait_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace mirawen::services
