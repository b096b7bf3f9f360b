#pragma once
// Console I/O of every console screen: whole lines in a colour (dropped when the output is no
// terminal, as for the panel's children), prompts that give a trimmed line or report the end of
// input or an interrupt, and reads on the blocking pool for screens whose event loop keeps working
// while the user types.
//
// Output is serialised: the tray's thread prints too. Text from outside (titles, messages, model
// replies) cannot drive the terminal: control characters other than line break and tab are shown
// escaped.

#include "utils/awaitable.hpp"
#include "utils/cancellation.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::cli {

enum class Colour {
  kPlain, kRed, kGreen, kYellow, kCyan, kGrey, kMagenta, kLightBlue,
  kBlue, kLightYellow, kLightCyan, kLightGreen, kLightMagenta
};

// What one read of the console gave.
struct ConsoleInput {
  enum class Kind { kLine, kEnd, kInterrupt };
  Kind kind = Kind::kEnd;
  std::string text;  // the line without its line break (kLine only)
};

// Where the console's bytes go and its lines come from: standard output and input by default,
// a script in tests.
class ConsoleStream {
 public:
  virtual ~ConsoleStream() = default;
  // Whether colour codes belong in the output.
  virtual bool is_terminal() = 0;
  // Writes and flushes.
  virtual void write(std::string_view bytes) = 0;
  // Blocks for the next line.
  virtual ConsoleInput read_line() = 0;
  // The same for a secret: a terminal does not show what is typed.
  virtual ConsoleInput read_secret_line() { return read_line(); }
};

// The stream on standard input and output. Ctrl+C during a read ends the read as an interrupt.
std::shared_ptr<ConsoleStream> standard_console_stream();

// Makes `stream` the process's console and returns the one it replaces.
std::shared_ptr<ConsoleStream> set_console_stream(std::shared_ptr<ConsoleStream> stream);

// The input ended (a closed terminal or pipe).
class InputClosed : public std::runtime_error {
 public:
  InputClosed() : std::runtime_error("EOF") {}
};
// The user pressed Ctrl+C: a stop asked for.
class Interrupted : public utils::StopRequested {
 public:
  Interrupted() : utils::StopRequested("KeyboardInterrupt") {}
};
// The process was asked to stop (SIGTERM, as the panel stops its bot child) during a brain run;
// the run has closed and freed the bot lock, and the process ends with status 0.
class Terminated : public utils::StopRequested {
 public:
  Terminated() : utils::StopRequested("SIGTERM") {}
};

// `text` with every control character except line break and tab written as an escape (\x1b, \r,
// \u009b), so that it prints as text.
std::string shown_text(std::string_view text);

// Prints `text` as whole lines, each in `colour` with the colour reset at its end.
void print(std::string_view text = "", Colour colour = Colour::kPlain);

// One piece of a line in a colour of its own.
struct Span {
  std::string text;
  Colour colour = Colour::kPlain;
};

// Prints the pieces as one line, each in its colour with the colour reset at its end.
void print_spans(const std::vector<Span>& spans);

// Rewrites the current line for a progress display: a carriage return and `text` in `colour`,
// without a line break.
void print_over(std::string_view text, Colour colour = Colour::kPlain);

// Prints `prompt` (no line break) and reads one line: the line trimmed. Throws InputClosed or
// Interrupted.
std::string ask(std::string_view prompt, Colour colour = Colour::kPlain);

// The same without the trimming, for lines of a text the user types (indentation is kept).
std::string ask_line(std::string_view prompt = "", Colour colour = Colour::kPlain);

// ask for a secret (an API key): on a terminal the typed characters are not echoed.
std::string ask_secret(std::string_view prompt, Colour colour = Colour::kPlain);

// ask with the read on the blocking pool; the calling coroutine's loop keeps running.
awaitable<std::string> ask_on_pool(std::string prompt, Colour colour = Colour::kPlain);

}  // namespace mirawen::cli
