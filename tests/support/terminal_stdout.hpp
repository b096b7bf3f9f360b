#pragma once
// Standard output on a terminal for tests of what a person at one sees: while the object lives,
// file descriptor 1 is a pseudo-terminal (raw, so line breaks arrive as written), and `finish`
// gives back everything written to it and restores the previous standard output.

#include <string>
#include <thread>

namespace mirawen::test {

class TerminalStdout {
 public:
  TerminalStdout();
  ~TerminalStdout();
  TerminalStdout(const TerminalStdout&) = delete;
  TerminalStdout& operator=(const TerminalStdout&) = delete;

  bool ok() const { return saved_ >= 0; }
  // Restores standard output and returns what was written meanwhile (once).
  std::string finish();

 private:
  int master_ = -1;
  int saved_ = -1;
  std::thread reader_;
  std::string text_;
};

}  // namespace mirawen::test
