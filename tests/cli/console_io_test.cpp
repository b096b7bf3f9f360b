// Console output and prompts through the scripted console: colours only on a terminal, whole lines
// reset one by one, outside text shown as text, and the three outcomes of a prompt.

#include "cli/console_io.hpp"
#include "support/run_coroutine.hpp"
#include "support/scripted_console.hpp"

#include <gtest/gtest.h>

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
    cli::print("一\n二", Colour::kGreen);
    cli::print("plain");
    EXPECT_EQ(console.output(), "\033[32m一\033[0m\n\033[32m二\033[0m\nplain\n");
  }
  ScriptedConsole piped;
  cli::print("一\n二", Colour::kRed);
  cli::print("回复\x1b]0;title\a");
  EXPECT_EQ(piped.output(), "一\n二\n回复\\x1b]0;title\\x07\n");
}

TEST(ConsolePrompt, GivesTheTrimmedLineOrReportsTheEndOrAnInterrupt) {
  ScriptedConsole console({"  我同意 \t", std::string(ScriptedConsole::kInterrupt)}, /*terminal=*/true);
  EXPECT_EQ(cli::ask("问: ", Colour::kCyan), "我同意");
  EXPECT_THROW(cli::ask("再问: "), cli::Interrupted);
  EXPECT_THROW(cli::ask("还问: "), cli::InputClosed);
  EXPECT_EQ(console.reads(), 3);
  EXPECT_EQ(console.lines().front(), "\033[36m问: \033[0m  我同意 \t");
}

TEST(ConsolePrompt, ReadsOnTheBlockingPoolWhileTheLoopRuns) {
  ScriptedConsole console({"BV1xx411c7mD"});
  std::thread::id prompted_on;
  console.on_write([&](std::string_view) { prompted_on = std::this_thread::get_id(); });
  EXPECT_EQ(run_coroutine(cli::ask_on_pool("视频: ")), "BV1xx411c7mD");
  EXPECT_NE(prompted_on, std::this_thread::get_id());
  EXPECT_EQ(console.output(), "视频: BV1xx411c7mD\n");
}

}  // namespace
}  // namespace mirawen::test
