#pragma once
// A scripted console for tests of console screens: the lines a user types (with marks for Ctrl+C
// and an end of input that comes when the script runs out), and everything the console printed,
// the typed lines included as a terminal echoes them (a secret's line break only).
// While a ScriptedConsole lives it is the process's console.

#include "cli/console_io.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::test {

class ScriptedConsole {
 public:
  // A script line equal to this stands for Ctrl+C.
  static constexpr std::string_view kInterrupt = "<Ctrl+C>";

  // `terminal`: whether the console counts as a terminal (colour codes in the output).
  explicit ScriptedConsole(std::vector<std::string> lines = {}, bool terminal = false);
  ~ScriptedConsole();
  ScriptedConsole(const ScriptedConsole&) = delete;
  ScriptedConsole& operator=(const ScriptedConsole&) = delete;

  // Everything printed so far, and the same split into lines (prompts stay at the start of the
  // line that follows them).
  std::string output() const;
  std::vector<std::string> lines() const;
  // How many reads the console answered.
  int reads() const;
  // Called with each piece of output as it is written (before it is recorded).
  void on_write(std::function<void(std::string_view)> observer);

  class Stream;

 private:
  std::shared_ptr<Stream> stream_;
  std::shared_ptr<cli::ConsoleStream> previous_;
};

}  // namespace mirawen::test
