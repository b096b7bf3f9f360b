#pragma once
// The panel log: one line format for every message of the panel (clock, redacted text), kept in
// memory (500 lines, cut back to 400) and appended to a capped runtime log file; and the clean-up
// that child output gets when it is stored or read back.

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirawen::web_panel {

inline constexpr std::size_t PANEL_LOG_MAX_LINES = 500;
inline constexpr std::size_t PANEL_LOG_KEEP_LINES = 400;
// A runtime log file larger than this is cut to its last RUNTIME_LOG_KEEP_CHARS characters.
inline constexpr std::uintmax_t RUNTIME_LOG_MAX_BYTES = 2097152;
inline constexpr std::size_t RUNTIME_LOG_KEEP_CHARS = 1048576;

class PanelLog {
 public:
  explicit PanelLog(std::filesystem::path file);

  // "[HH:MM:SS] " + the redacted message with a library's failure text in the user's words: kept
  // in memory, appended to the file, printed to standard output; returns the line.
  std::string log_line(std::string_view message);
  // The lines in memory, oldest first.
  std::vector<std::string> lines() const;
  // The last `limit` lines read back under the log's lock (_read_runtime_log: the file, or memory
  // when there is no file).
  std::vector<std::string> read_back(int limit) const;
  // Empties the memory, then the file (file errors ignored).
  void clear();
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  // Held across the memory append and the file append, so both see lines in one order.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The local time of day as HH:MM:SS.
std::string clock_text();

// The line without terminal escape sequences (ESC "[", parameters, intermediates, a final byte).
std::string _strip_terminal_escapes(std::string_view line);

// Appends one line to a runtime log file under the size rule; errors are ignored.
void _append_runtime_log(const std::filesystem::path& file, std::string_view line);

// A child's printed site result ("{'code': -509, ...}", optionally behind a bracketed clock) as a
// readable line; any other line trimmed, redacted and with a library's failure text in the user's
// words.
std::string _normalize_platform_result_line(std::string_view line);

// The cleaned line with "[HH:MM:SS] " in front when it holds no clock; empty stays empty.
std::string _timestamp_runtime_line(std::string_view line);

// (first clock of the line, or "99:99:99"; position): the order of the merged log view.
std::pair<std::string, std::size_t> _runtime_log_sort_key(std::string_view line, std::size_t position);

// The last `limit` (clamped to 1..5000) lines of the file, or of `memory` when the file is missing
// or unreadable, each with terminal escape sequences removed and cleaned.
std::vector<std::string> _read_runtime_log(const std::filesystem::path& file, const std::vector<std::string>& memory,
                                           int limit = 1200);

}  // namespace mirawen::web_panel
