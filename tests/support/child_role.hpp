#pragma once
// Runs code of a test in a second process of this same test program. The process is started
// afresh (not a bare fork), so it inherits no thread or lock of the test process and may run any
// code. A role is registered at static-initialisation time and runs when the test program starts
// in that role; the program then exits with the role's result (exit handlers run).

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mirawen::test {

using ChildRole = int (*)(const std::string& arg);

// Registers `role` under `name`; use as `const bool registered = register_child_role(...)`.
bool register_child_role(const char* name, ChildRole role);

// Starts this test program in role `name` with `arg` and the same environment, its standard output
// discarded. File descriptors without close-on-exec (such as the write end of a pipe made for the
// child) stay open in it. Returns the child's id, or -1 when it could not be started.
pid_t spawn_child_role(const std::string& name, const std::string& arg);
// The same with further command-line arguments after the program name (what a test looks for in
// the child's command line).
pid_t spawn_child_role(const std::string& name, const std::string& arg, const std::vector<std::string>& extra_args);

// In a process started in a role: the temporary root of the test that started it, whose folders the
// inherited environment names. Nothing in any other process.
std::optional<std::filesystem::path> child_role_test_root();

}  // namespace mirawen::test
