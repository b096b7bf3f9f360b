#include "support/terminal_stdout.hpp"

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace mirawen::test {

TerminalStdout::TerminalStdout() {
  int slave = -1;
  if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) return;
  termios mode{};
  ::tcgetattr(slave, &mode);
  ::cfmakeraw(&mode);
  ::tcsetattr(slave, TCSANOW, &mode);
  std::fflush(stdout);
  saved_ = ::dup(STDOUT_FILENO);
  ::dup2(slave, STDOUT_FILENO);
  ::close(slave);
  // Drained as it comes, so that a writer never blocks on a full terminal buffer; the read ends
  // (with EIO) once no descriptor of the terminal's other side is open any more.
  reader_ = std::thread([this] {
    char buf[4096];
    for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) text_.append(buf, static_cast<std::size_t>(n));
  });
}

std::string TerminalStdout::finish() {
  if (saved_ < 0) return text_;
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
  saved_ = -1;
  reader_.join();
  ::close(master_);
  master_ = -1;
  return text_;
}

TerminalStdout::~TerminalStdout() {
  finish();
  if (master_ >= 0) ::close(master_);
}

}  // namespace mirawen::test
