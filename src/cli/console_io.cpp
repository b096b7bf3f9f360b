/*
 * Gives the console one process-wide stream and puts every print and prompt through it. Text is
 * first made harmless to the terminal by shown_text, then wrapped in colour codes when the stream
 * is a terminal, and written in one piece under the output lock. A prompt holds the input lock
 * from its first byte to the end of its read, and read_answer turns the end of input and Ctrl+C
 * into exceptions. The default stream reads raw bytes itself, so that it can wait for standard
 * input and the interrupt pipe together.
 */
#include "cli/console_io.hpp"

#include "utils/async.hpp"
#include "utils/text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

namespace mirawen::cli {
namespace {

std::string_view colour_code(Colour colour) {
  switch (colour) {
    case Colour::kRed: return "\033[31m";
    case Colour::kGreen: return "\033[32m";
    case Colour::kYellow: return "\033[33m";
    case Colour::kCyan: return "\033[36m";
    case Colour::kGrey: return "\033[90m";
    case Colour::kMagenta: return "\033[35m";
    case Colour::kLightBlue: return "\033[94m";
    case Colour::kBlue: return "\033[34m";
    case Colour::kLightYellow: return "\033[93m";
    case Colour::kLightCyan: return "\033[96m";
    case Colour::kLightGreen: return "\033[92m";
    case Colour::kLightMagenta: return "\033[95m";
    case Colour::kPlain: break;
  }
  return "";
}
constexpr std::string_view kReset = "\033[0m";

// Ctrl+C must end a blocked read, also one on a pool thread: the handler writes to a pipe that the
// reader watches beside standard input.
int g_interrupt_pipe[2] = {-1, -1};

// Does nothing but a write, which a signal handler may call. errno is put back because the signal
// can land between a failed call and the code that looks at its errno. The write's result does not
// matter: the pipe does not block, and when it is full the reader has bytes waiting anyway.
void on_interrupt(int) {
  const int saved = errno;
  [[maybe_unused]] auto n = ::write(g_interrupt_pipe[1], "!", 1);
  errno = saved;
}

class StandardStream : public ConsoleStream {
 public:
  StandardStream() {
    // With both ends at -1, read_line installs no handler, and Ctrl+C keeps the action it had
    // before.
    if (::pipe2(g_interrupt_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_interrupt_pipe[0] = g_interrupt_pipe[1] = -1;
  }

  bool is_terminal() override { return ::isatty(STDOUT_FILENO) == 1; }

  void write(std::string_view bytes) override {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
  }

  ConsoleInput read_line() override {
    // The handler is ours only while a read waits; elsewhere Ctrl+C keeps its usual meaning.
    struct sigaction ours {}, previous{};
    ours.sa_handler = on_interrupt;
    sigemptyset(&ours.sa_mask);
    const bool watch = g_interrupt_pipe[0] >= 0 && ::sigaction(SIGINT, &ours, &previous) == 0;
    // A Ctrl+C that came just after the last read had its line leaves a byte in the pipe, which
    // would end this read at once.
    drain_interrupts();
    ConsoleInput input = next_line(watch);
    if (watch) ::sigaction(SIGINT, &previous, nullptr);
    return input;
  }

  // The guard outlives the call to read_line, so echo comes back after a line, an end or an
  // interrupt alike. When standard input is no terminal, `changed` stays false and no setting is
  // touched.
  ConsoleInput read_secret_line() override {
    struct EchoOff {
      termios saved{};
      bool changed = false;
      EchoOff() {
        if (::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &saved) != 0) return;
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;  // Enter still moves the cursor to the next line
        changed = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
      }
      ~EchoOff() {
        if (changed) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
      }
    } echo_off;
    return read_line();
  }

 private:
  static void drain_interrupts() {
    char sink[64];
    while (g_interrupt_pipe[0] >= 0 && ::read(g_interrupt_pipe[0], sink, sizeof sink) > 0) {
    }
  }

  // Serves a line from pending_ before it waits, since one read can bring several: after "a\nb\n"
  // this call returns "a", and the next returns "b" without polling.
  ConsoleInput next_line(bool watch) {
    while (true) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return {ConsoleInput::Kind::kLine, std::move(line)};
      }
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {g_interrupt_pipe[0], POLLIN, 0}};
      // No time limit. Without the handler only the first entry is polled, so the pipe's revents
      // stay 0.
      int n = ::poll(fds, watch ? 2 : 1, -1);
      // The signal itself breaks off the poll when it lands on this thread; the next round then
      // finds the handler's byte in the pipe.
      if (n < 0 && errno == EINTR) continue;
      // Looked at before standard input, so an interrupt wins when both are ready. Whatever was
      // read but not yet returned is dropped with it, so the next prompt does not take it for an
      // answer.
      if (watch && (fds[1].revents & POLLIN)) {
        drain_interrupts();
        pending_.clear();
        return {ConsoleInput::Kind::kInterrupt, {}};
      }
      char buf[4096];
      ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      // A failed read counts as the end of input too. For "abc" and then the end, this call
      // returns the line "abc"; a later call that meets the end with pending_ empty returns kEnd.
      if (got <= 0) {
        // A last line without its line break still counts as a line.
        if (pending_.empty()) return {ConsoleInput::Kind::kEnd, {}};
        return {ConsoleInput::Kind::kLine, std::exchange(pending_, {})};
      }
      pending_.append(buf, static_cast<std::size_t>(got));
    }
  }

  // Bytes read beyond the last line returned; they must survive from one call to the next.
  std::string pending_;
};

// Guards the pointer alone, not the stream's use. Callers work on their own shared_ptr, so a
// stream replaced in the middle of a print lives until that print is done.
std::mutex g_stream_mutex;
std::shared_ptr<ConsoleStream> g_stream;
std::mutex g_output_mutex;
std::mutex g_input_mutex;

// The standard stream is set up at first use, and again after a null pointer was passed to
// set_console_stream.
std::shared_ptr<ConsoleStream> current_stream() {
  std::lock_guard lock(g_stream_mutex);
  if (!g_stream) g_stream = standard_console_stream();
  return g_stream;
}

// The codes are added after shown_text has run; the other way round they would be escaped as well.
// Red "hi" with a line break becomes ESC[31m, hi, ESC[0m and the break on a terminal, and plain
// "hi" with the break elsewhere.
std::string coloured(std::string_view text, Colour colour, bool terminal, bool line_break) {
  std::string out;
  const bool paint = terminal && colour != Colour::kPlain;
  if (paint) out += colour_code(colour);
  out += shown_text(text);
  if (paint) out += kReset;
  if (line_break) out += '\n';
  return out;
}

}  // namespace

// One instance for the process: the interrupt pipe is global, and a second constructor run would
// replace its descriptors.
std::shared_ptr<ConsoleStream> standard_console_stream() {
  static const std::shared_ptr<ConsoleStream> stream = std::make_shared<StandardStream>();
  return stream;
}

std::shared_ptr<ConsoleStream> set_console_stream(std::shared_ptr<ConsoleStream> stream) {
  std::lock_guard lock(g_stream_mutex);
  return std::exchange(g_stream, std::move(stream));
}

// Goes byte by byte, yet leaves UTF-8 whole: bytes from 0x80 up pass unchanged, except that 0xc2
// needs a look at the byte after it. ESC (0x1b) comes out as the four characters \x1b.
std::string shown_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\t' || (c >= 0x20 && c != 0x7f && c != 0xc2)) {
      out += static_cast<char>(c);
    } else if (c == 0xc2) {
      // U+0080..U+009F are controls too (U+009B starts a terminal command like ESC [).
      const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
      if (next >= 0x80 && next <= 0x9f) {
        out += "\\u00";
        out += kHex[next >> 4];
        out += kHex[next & 0xf];
        ++i;
      } else {
        out += static_cast<char>(c);
      }
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

void print(std::string_view text, Colour colour) {
  auto stream = current_stream();
  const bool terminal = stream->is_terminal();
  std::string out;
  // All lines are gathered into one string and written once, so another thread's output cannot
  // fall between them.
  for (const std::string& line : utils::split(text, "\n")) out += coloured(line, colour, terminal, true);
  std::lock_guard lock(g_output_mutex);
  stream->write(out);
}

void print_spans(const std::vector<Span>& spans) {
  auto stream = current_stream();
  const bool terminal = stream->is_terminal();
  std::string out;
  for (const Span& span : spans) out += coloured(span.text, span.colour, terminal, false);
  out += '\n';
  std::lock_guard lock(g_output_mutex);
  stream->write(out);
}

void print_over(std::string_view text, Colour colour) {
  auto stream = current_stream();
  // The carriage return stays outside coloured(), which would show it as the two characters \r.
  const std::string out = "\r" + coloured(text, colour, stream->is_terminal(), false);
  std::lock_guard lock(g_output_mutex);
  stream->write(out);
}

namespace {

// The input lock comes first, so that a second prompt does not appear while the first still waits
// for its answer. The output lock covers the prompt only; held during the read, it would block
// every other thread's print until the user pressed Enter.
ConsoleInput read_answer(std::string_view prompt, Colour colour, bool secret = false) {
  auto stream = current_stream();
  std::lock_guard input_lock(g_input_mutex);
  {
    std::lock_guard lock(g_output_mutex);
    stream->write(coloured(prompt, colour, stream->is_terminal(), false));
  }
  ConsoleInput input = secret ? stream->read_secret_line() : stream->read_line();
  switch (input.kind) {
    case ConsoleInput::Kind::kLine: return input;
    case ConsoleInput::Kind::kInterrupt: throw Interrupted();
    case ConsoleInput::Kind::kEnd: break;
  }
  throw InputClosed();
}

}  // namespace

std::string ask(std::string_view prompt, Colour colour) {
  // The copy is made while the temporary ConsoleInput still lives, so a view into its text does
  // not outlast it.
  return std::string(utils::strip(read_answer(prompt, colour).text));
}

std::string ask_line(std::string_view prompt, Colour colour) { return read_answer(prompt, colour).text; }

std::string ask_secret(std::string_view prompt, Colour colour) {
  return std::string(utils::strip(read_answer(prompt, colour, /*secret=*/true).text));
}

// The prompt is taken by value and moved into the job, so neither the suspended coroutine nor the
// pool thread depends on the caller's string.
awaitable<std::string> ask_on_pool(std::string prompt, Colour colour) {
  co_return co_await utils::run_blocking([prompt = std::move(prompt), colour] { return ask(prompt, colour); });
}

}  // namespace mirawen::cli
