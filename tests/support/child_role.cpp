/*
 * Starts this test binary a second time and lets it act as a named role instead of running its
 * tests. The parent passes the name, the argument and its temporary root through the child's
 * environment. In the child, static initialisers fill the role table, and a test listener looks
 * the name up at program start and exits with the role's result, so roles have to be registered
 * before the test run begins.
 */
#include "support/child_role.hpp"

#include "support/test_root.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <vector>

extern char** environ;

namespace mirawen::test {
namespace {

constexpr const char* kRoleVar = "MIRAWEN_TEST_CHILD_ROLE";
constexpr const char* kArgVar = "MIRAWEN_TEST_CHILD_ARG";
constexpr const char* kRootVar = "MIRAWEN_TEST_CHILD_ROOT";

// The function-local table is built on first use, so registrations from other source files work in
// whatever order static initialisation takes.
std::map<std::string, ChildRole>& roles() {
  static std::map<std::string, ChildRole> table;
  return table;
}

// Takes over the program before its first test when it was started in a role.
class RoleDispatcher : public ::testing::EmptyTestEventListener {
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    const char* name = std::getenv(kRoleVar);
    if (!name) return;
    auto it = roles().find(name);
    const char* arg = std::getenv(kArgVar);
    // An unknown role exits with 99, so the child does not go on to run the test suite.
    std::exit(it == roles().end() ? 99 : it->second(arg ? arg : ""));
  }
};

}  // namespace

bool register_child_role(const char* name, ChildRole role) {
  // Tested before the insert below, so that only the first registration appends the listener,
  // which the framework then owns.
  if (roles().empty()) ::testing::UnitTest::GetInstance()->listeners().Append(new RoleDispatcher);
  roles()[name] = role;
  return true;
}

pid_t spawn_child_role(const std::string& name, const std::string& arg) { return spawn_child_role(name, arg, {}); }

pid_t spawn_child_role(const std::string& name, const std::string& arg, const std::vector<std::string>& extra_args) {
  std::string argv0;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::getline(cmdline, argv0, '\0');
  std::vector<std::string> env;
  // Inherited copies of the three variables are dropped, so a child that spawns a role itself
  // passes on one value of each.
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    if (!kv.starts_with(std::string(kRoleVar) + "=") && !kv.starts_with(std::string(kArgVar) + "=") &&
        !kv.starts_with(std::string(kRootVar) + "=")) {
      env.push_back(kv);
    }
  }
  env.push_back(std::string(kRoleVar) + "=" + name);
  env.push_back(std::string(kArgVar) + "=" + arg);
  env.push_back(std::string(kRootVar) + "=" + test_root().string());
  std::vector<char*> envp;
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {argv0};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The role's own output (and the test framework's banner) stays out of the test's output.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

std::optional<std::filesystem::path> child_role_test_root() {
  const char* role = std::getenv(kRoleVar);
  const char* root = std::getenv(kRootVar);
  if (!role || !root || !*root) return std::nullopt;
  return std::filesystem::path(root);
}

}  // namespace mirawen::test
