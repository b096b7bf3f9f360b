// Console output and prompts through the scripted console: colours only on a terminal, whole lines
// reset one by one, outside text shown as text, and the three outcomes of a prompt.

#include "cli/console_io.hpp"
#include "support/run_coroutine.hpp"
#include "support/scripted_console.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

namespace mirawen::test {
namespace {

using cli::Colour;

TEST(ConsoleOutput, ControlCharactersOfOutsideTextAreShownEscaped) {
  struct Row {
    const char* name;
    std::string text;
    std::string shown;
  } rows[] = {
      {"escape sequence", "标题\x1b[2J", "标题\\x1b[2J"},
      {"carriage return", "a\rb", "a\\rb"},
      {"bell and delete", "\a\x7f", "\\x07\\x7f"},
      {"C1 command introducer", "x\xc2\x9b" "31m", "x\\u009b31m"},
      {"line break, tab and text stay", "第一行\n\t第二行 é", "第一行\n\t第二行 é"},
  };
  for (const Row& row : rows) EXPECT_EQ(cli::shown_text(row.text), row.shown) << row.name;
}

TEST(ConsoleOutput, ColoursEachLineOnATerminalOnly) {
  {
    ScriptedConsole console({}, /*terminal=*/true);
    // The reset comes before each newline, so no colour runs on into the next line: two lines give
    // two full colour and reset pairs.
    cli::print("一\n二", Colour::kGreen);
    cli::print("plain");
    EXPECT_EQ(console.output(), "\033[32m一\033[0m\n\033[32m二\033[0m\nplain\n");
  }
  ScriptedConsole piped;
  cli::print("一\n二", Colour::kRed);
  // print escapes by itself, so a title sequence inside a reply arrives as visible text and the
  // caller need not run shown_text first.
  cli::print("回复\x1b]0;title\a");
  EXPECT_EQ(piped.output(), "一\n二\n回复\\x1b]0;title\\x07\n");
}

TEST(ConsolePrompt, GivesTheTrimmedLineOrReportsTheEndOrAnInterrupt) {
  // The script holds two entries for three prompts; the third ask finds it used up, which counts
  // as the end of input.
  ScriptedConsole console({"  我同意 \t", std::string(ScriptedConsole::kInterrupt)}, /*terminal=*/true);
  EXPECT_EQ(cli::ask("问: ", Colour::kCyan), "我同意");
  EXPECT_THROW(cli::ask("再问: "), cli::Interrupted);
  EXPECT_THROW(cli::ask("还问: "), cli::InputClosed);
  EXPECT_EQ(console.reads(), 3);
  // The typed blanks remain in the echoed line, so trimming touches only the returned value. The
  // colour is reset before the typed text begins.
  EXPECT_EQ(console.lines().front(), "\033[36m问: \033[0m  我同意 \t");
}

TEST(ConsolePrompt, ReadsOnTheBlockingPoolWhileTheLoopRuns) {
  ScriptedConsole console({"BV1xx411c7mD"});
  std::thread::id prompted_on;
  // The hook runs on whichever thread writes, so it records where the prompt was printed.
  console.on_write([&](std::string_view) { prompted_on = std::this_thread::get_id(); });
  EXPECT_EQ(run_coroutine(cli::ask_on_pool("视频: ")), "BV1xx411c7mD");
  EXPECT_NE(prompted_on, std::this_thread::get_id());
  EXPECT_EQ(console.output(), "视频: BV1xx411c7mD\n");
}

// A pseudo-terminal as standard input while it lives: what the terminal echoes can be read back.
class TerminalStdin {
 public:
  TerminalStdin() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Each early return leaves ok_ false and keeps what was opened in the members, where the
    // destructor finds it; -1 marks a descriptor that was never opened.
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) return;
    saved_stdin_ = ::dup(STDIN_FILENO);
    if (saved_stdin_ >= 0 && ::dup2(slave_, STDIN_FILENO) >= 0) ok_ = true;
  }
  ~TerminalStdin() {
    // Standard input must point back to the saved descriptor before that one is closed.
    if (ok_) ::dup2(saved_stdin_, STDIN_FILENO);
    for (int fd : {saved_stdin_, slave_, master_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  TerminalStdin(const TerminalStdin&) = delete;
  TerminalStdin& operator=(const TerminalStdin&) = delete;

  bool ok() const { return ok_; }
  // The echo flag belongs to the terminal, not to a descriptor, so slave_ sees a change made
  // through standard input.
  bool echoes() const {
    termios t{};
    return ::tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }
  // Bytes written to the master side reach the slave as if typed on a keyboard.
  void type(std::string_view text) const { ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  // Everything the terminal showed until it stayed quiet for a while.
  std::string shown() const {
    std::string out;
    pollfd p{master_, POLLIN, 0};
    // Ends after 300 ms without output. Reading consumes the bytes, so a later call returns only
    // what came since.
    while (::poll(&p, 1, 300) > 0) {
      char buf[256];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1, slave_ = -1, saved_stdin_ = -1;
  bool ok_ = false;
};

TEST(ConsoleSecretPrompt, ATerminalDoesNotShowTheSecretAndEchoesAgainAfterIt) {
  TerminalStdin terminal;
  ASSERT_TRUE(terminal.ok());
  const auto previous = cli::set_console_stream(cli::standard_console_stream());
  struct Restore {
    // Declared after the terminal and so destroyed before it: the former stream returns while
    // standard input is still the pseudo-terminal.
    std::shared_ptr<cli::ConsoleStream> stream;
    ~Restore() { cli::set_console_stream(stream); }
  } restore{previous};
  auto answer_of = [](std::string (*ask)(std::string_view, Colour), const char* prompt) {
    // The prompt blocks until a line arrives, so it needs its own thread while the test types.
    return std::async(std::launch::async, [ask, prompt] { return ask(prompt, Colour::kPlain); });
  };

  // A plain prompt shows what is typed: the terminal works.
  auto name = answer_of(cli::ask, "名字: ");
  terminal.type("alice\n");
  EXPECT_EQ(name.get(), "alice");
  EXPECT_NE(terminal.shown().find("alice"), std::string::npos);

  auto key = answer_of(cli::ask_secret, "密钥: ");
  // Typing before the echo is off would make the terminal show the secret, so the test waits up to
  // ten seconds for the change.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (terminal.echoes() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(terminal.echoes()) << "the secret prompt turns the echo off before its read";
  terminal.type("sk-secret-0123456789\n");
  EXPECT_EQ(key.get(), "sk-secret-0123456789");
  const std::string shown = terminal.shown();
  EXPECT_EQ(shown.find("sk-secret"), std::string::npos) << shown;
  EXPECT_NE(shown.find('\n'), std::string::npos) << "Enter still moves to the next line";
  EXPECT_TRUE(terminal.echoes()) << "echo is back after the read";
}

}  // namespace
}  // namespace mirawen::test
