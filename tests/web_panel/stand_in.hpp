#pragma once
// A scripted stand-in for the panel's children: a shell script that records each start (its role
// flag) in `started` and runs the body given for that role.

#include "support/temp_dir.hpp"
#include "utils/json.hpp"
#include "utils/text.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace mirawen::test {

// Writes the stand-in into `dir` and returns its path. Bodies may use $DIR for the folder.
inline std::filesystem::path write_stand_in(const std::filesystem::path& dir,
                                            const std::map<std::string, std::string>& bodies) {
  std::string script = "#!/bin/sh\nDIR='" + dir.string() + "'\necho \"$1\" >> \"$DIR/started\"\ncase \"$1\" in\n";
  for (const auto& [flag, body] : bodies) script += flag + ")\n" + body + "\n;;\n";
  script += "esac\n";
  std::filesystem::path file = dir / "stand-in.sh";
  write_file(file, script);
  ::chmod(file.c_str(), 0755);
  return file;
}

// The role flags the stand-in was started with, in order.
inline std::vector<std::string> started_roles(const std::filesystem::path& dir) {
  std::vector<std::string> roles;
  std::ifstream in(dir / "started");
  for (std::string line; std::getline(in, line);) roles.push_back(line);
  return roles;
}

inline void save_complete_cookies(const std::filesystem::path& data_dir) {
  write_file(data_dir / "bilibili_cookies.json",
             R"({"SESSDATA": "0123456789abcdef", "bili_jct": "0123456789abcdef", "DedeUserID": "42"})");
}

// Whether a process id still names a process (a zombie included: it has not been reaped).
inline bool pid_exists(long long pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline long long read_pid_file(const std::filesystem::path& file) {
  long long pid = 0;
  eventually([&] {
    std::ifstream in(file);
    return static_cast<bool>(in >> pid);
  });
  return pid;
}

}  // namespace mirawen::test
