#pragma once
// The console as a pair of standard streams, for jobs written against streams (the knowledge
// store's views, the organiser, the monitor settings). Their colour codes are taken out (the
// console colours whole lines and drops colour when it is no terminal); a line keeps the colour
// its text opened with, and a read shows the unfinished output line as its prompt. The end of input
// or Ctrl+C at a read raises InputClosed or Interrupted out of the job at once, so a job never
// takes them for an empty answer.

#include <functional>
#include <istream>
#include <ostream>
#include <streambuf>
#include <string>

namespace mirawen::cli {

class ConsoleStreams {
 public:
  ConsoleStreams();
  ~ConsoleStreams();  // prints what is left of the output
  ConsoleStreams(const ConsoleStreams&) = delete;
  ConsoleStreams& operator=(const ConsoleStreams&) = delete;

 private:
  struct OutBuf : std::streambuf {
    ConsoleStreams* owner;
    explicit OutBuf(ConsoleStreams* o) : owner(o) {}
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
  };
  struct InBuf : std::streambuf {
    ConsoleStreams* owner;
    std::string line;
    explicit InBuf(ConsoleStreams* o) : owner(o) {}
    int_type underflow() override;
  };

  void emit_whole_lines();

  std::string pending_;  // output after the last line break
  OutBuf out_buf_{this};
  InBuf in_buf_{this};

 public:
  std::ostream out;
  std::istream in;
};

// Runs a job that reads std::cin and writes std::cout over the console.
void run_with_standard_streams_on_console(const std::function<void()>& job);

}  // namespace mirawen::cli
