#include "support/scripted_console.hpp"

#include "utils/text.hpp"

namespace mirawen::test {

class ScriptedConsole::Stream : public cli::ConsoleStream {
 public:
  Stream(std::vector<std::string> lines, bool terminal) : script_(std::move(lines)), terminal_(terminal) {}

  bool is_terminal() override { return terminal_; }

  void write(std::string_view bytes) override {
    std::function<void(std::string_view)> observer;
    {
      std::lock_guard lock(mutex_);
      observer = observer_;
    }
    if (observer) observer(bytes);
    std::lock_guard lock(mutex_);
    output_ += bytes;
  }

  cli::ConsoleInput read_line() override { return next_line(/*echo=*/true); }
  // As a terminal with echo off: only the line break shows.
  cli::ConsoleInput read_secret_line() override { return next_line(/*echo=*/false); }

  cli::ConsoleInput next_line(bool echo) {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (next_ >= script_.size()) return {cli::ConsoleInput::Kind::kEnd, {}};
    const std::string& line = script_[next_++];
    if (line == kInterrupt) return {cli::ConsoleInput::Kind::kInterrupt, {}};
    output_ += (echo ? line : std::string()) + "\n";  // as a terminal echoes it
    return {cli::ConsoleInput::Kind::kLine, line};
  }

  std::vector<std::string> script_;
  std::size_t next_ = 0;
  bool terminal_;
  mutable std::mutex mutex_;
  std::string output_;
  int reads_ = 0;
  std::function<void(std::string_view)> observer_;
};

ScriptedConsole::ScriptedConsole(std::vector<std::string> lines, bool terminal)
    : stream_(std::make_shared<Stream>(std::move(lines), terminal)), previous_(cli::set_console_stream(stream_)) {}

ScriptedConsole::~ScriptedConsole() { cli::set_console_stream(previous_); }

std::string ScriptedConsole::output() const {
  std::lock_guard lock(stream_->mutex_);
  return stream_->output_;
}

std::vector<std::string> ScriptedConsole::lines() const {
  std::string text = output();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return utils::split(text, "\n");
}

int ScriptedConsole::reads() const {
  std::lock_guard lock(stream_->mutex_);
  return stream_->reads_;
}

void ScriptedConsole::on_write(std::function<void(std::string_view)> observer) {
  std::lock_guard lock(stream_->mutex_);
  stream_->observer_ = std::move(observer);
}

}  // namespace mirawen::test
