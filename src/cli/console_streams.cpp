/*
 * Lets code written for iostreams run on the line-based console. Output collects in pending_ until
 * a line break completes a line, which is then printed in its opening colour without its codes. A
 * read takes the unfinished rest of pending_ as its prompt, so both buffers share that string
 * through their owner.
 */
#include "cli/console_streams.hpp"

#include "cli/console_io.hpp"

#include <iostream>
#include <map>
#include <string_view>
#include <utility>

namespace mirawen::cli {
namespace {

// The colour a text opens with (its first colour code).
Colour colour_of(std::string_view text) {
  if (!text.starts_with("\033[")) return Colour::kPlain;
  static const std::map<std::string, Colour, std::less<>> codes = {
      {"31", Colour::kRed}, {"32", Colour::kGreen}, {"33", Colour::kYellow},
      {"34", Colour::kLightBlue}, {"35", Colour::kMagenta}, {"36", Colour::kCyan}};
  const auto end = text.find('m');
  if (end == std::string_view::npos) return Colour::kPlain;
  // For "\033[33mHi" the m is at index 4, so the two characters from index 2, "33", give yellow. A
  // combined code such as "1;31" is not in the table and gives kPlain.
  const auto it = codes.find(text.substr(2, end - 2));
  return it == codes.end() ? Colour::kPlain : it->second;
}

// Cuts from ESC [ through the next m; with no m after it, the sequence is kept as text.
std::string without_codes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "\033[") == 0) {
      const auto end = text.find('m', i);
      if (end != std::string_view::npos) {
        i = end + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

void emit(std::string_view line) { print(without_codes(line), colour_of(line)); }

}  // namespace

ConsoleStreams::ConsoleStreams() : out(&out_buf_), in(&in_buf_) {
  // The read's InputClosed or Interrupted leaves the job instead of reading as the end of a line.
  in.exceptions(std::ios::badbit);
}

ConsoleStreams::~ConsoleStreams() {
  if (pending_.empty()) return;
  try {
    emit(pending_);
  } catch (...) {  // a destructor may run while an exception unwinds
  }
}

ConsoleStreams::OutBuf::int_type ConsoleStreams::OutBuf::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
  }
  return traits_type::not_eof(c);
}

std::streamsize ConsoleStreams::OutBuf::xsputn(const char* s, std::streamsize n) {
  owner->pending_.append(s, static_cast<std::size_t>(n));
  owner->emit_whole_lines();
  return n;
}

ConsoleStreams::InBuf::int_type ConsoleStreams::InBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  // Emptied here, or the next line break would print the prompt a second time.
  std::string prompt = std::exchange(owner->pending_, {});
  // The break that ask_line removed is put back: getline needs it, and it leaves one character to
  // return even for an empty answer.
  line = ask_line(without_codes(prompt), colour_of(prompt)) + "\n";
  setg(line.data(), line.data(), line.data() + line.size());
  return traits_type::to_int_type(*gptr());
}

void ConsoleStreams::emit_whole_lines() {
  for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
    emit(std::string_view(pending_).substr(0, nl));
    pending_.erase(0, nl + 1);
  }
}

void run_with_standard_streams_on_console(const std::function<void()>& job) {
  ConsoleStreams streams;
  // Declared after `streams` and so destroyed before it: cin and cout have their own buffers back
  // before the job's buffers go.
  struct Restore {
    std::streambuf* in = std::cin.rdbuf();
    std::streambuf* out = std::cout.rdbuf();
    std::ios::iostate exceptions = std::cin.exceptions();
    ~Restore() {
      std::cout.flush();
      std::cin.rdbuf(in);
      std::cout.rdbuf(out);
      // Comes before the old mask, because exceptions() throws at once when a bit already set is
      // in the mask.
      std::cin.clear();
      std::cin.exceptions(exceptions);
    }
  } restore;
  std::cin.rdbuf(streams.in.rdbuf());
  std::cout.rdbuf(streams.out.rdbuf());
  std::cin.exceptions(std::ios::badbit);
  job();
}

}  // namespace mirawen::cli
