#pragma once
// The shared log line, redaction of secrets in log text, and masking of secrets shown in menus.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace mirawen::utils {

// Prints one log line to standard output: icon, level padded to 7 inside brackets (left out when the
// icon is that name in brackets already), the message redacted and with a library's failure text in
// the user's words (utils::failure_words), wrapped in the level's colour. INFO, SCAN and DM lines
// are dropped in quiet mode.
void log(std::string_view msg, std::string_view level = "INFO");

// As `log`, on standard error: the line that says why a run could not do its job, where a person
// or a caller that watches standard error (and the exit status) looks for it.
void log_failure(std::string_view msg, std::string_view level = "ERROR");

// A failure's own text (a library's words, which log lines never show) for whoever debugs the
// program: one DEBUG line on standard error, `where` and the redacted text, written only while the
// environment switch MIRAWEN_DEBUG is on.
void log_failure_detail(std::string_view where, std::string_view detail);

// The line `log` prints for `level`, without colour codes and line break (empty when quiet mode drops it).
std::string format_log_line(std::string_view msg, std::string_view level);

// Every cookie, token, key, authorisation or password value in `text` replaced by "***".
std::string redact_sensitive_text(std::string_view text);

// A message as every printed or stored line shows it: secrets redacted, a library's failure text
// in the user's words (utils::failure_words).
std::string shown_text(std::string_view msg);

// "(未配置)" when empty; up to 12 characters: that many "*"; else first 6 + "..." + last 4.
std::string mask_secret(std::string_view value);

// A file size as the user reads it: "532 B", "1.2 KB", "3.4 MB" (units of 1024). Never "0 KB"
// for a file that is not empty.
std::string readable_size(std::uintmax_t bytes);

// The settings module registers the live reader of QUIET_MODE once it can answer; until then
// nothing is filtered.
void set_quiet_mode_source(std::function<bool()> source);

// Colour codes are for a person at a terminal: output that goes into a pipe (the panel reads its
// children that way) or a file carries none.
bool stdout_is_terminal();

// Writes `line` and a line break to standard output in one write, in the colour code `colour`
// (such as "\033[31m") and reset after it, when standard output is a terminal; plain otherwise.
void print_coloured_line(std::string_view colour, std::string_view line);

// When standard output is no terminal, std::cout drops the colour codes (ESC [ ... m) written to
// it from now on, also a code split over several writes. Called once by the program at its start.
void drop_cout_colours_unless_terminal();

}  // namespace mirawen::utils
