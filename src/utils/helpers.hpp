#pragma once
// Small functions shared across the system: the AI marker on posted texts, the human-like reply
// delay, masking of service hosts in log text, file-name cleaning, ISO time parsing, the completion
// callback of background tasks, and locating the ffmpeg and ffprobe programs.


#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mirawen::utils {

inline constexpr std::string_view DEFAULT_AI_MARKER = "（内容由AI生成并由AI回复）";

// The text trimmed and ending with the configured marker (`behavior.ai_marker`), unless it already
// holds the marker or its ASCII-parenthesis form; an empty text becomes the marker alone.
std::string ensure_ai_marker(std::string_view text);
// Whether `text` says anything besides the AI marker (the configured one or the default, in either
// parenthesis form) and white space: a model answer that is only the marker is no answer.
bool has_text_besides_ai_marker(std::string_view text);

// Seconds to wait before sending a reply: uniform between the configured minimum and maximum,
// 0 when `speed.no_human_delay` is on. Read from the configuration at each call.
double human_reply_delay();

// Every http(s) address with its host replaced by "***" (scheme and path kept).
std::string _mask_urls(std::string_view text);

// A name safe for a file (100 characters) or a folder (10 characters): path and wildcard characters
// and control characters removed, white space trimmed, at most 255 bytes, and never "", "." or ".."
// (those become "_").
std::string sanitize_filename(std::string_view name, bool is_folder = false);

// How a file name is made from a title. The characters \ / : * ? " < > | are removed, each
// replaced by "_", or replaced by one "_" per run of them; white space (and, when asked, dots) is
// trimmed at both ends; the result is cut to `max_chars` characters. Whatever the rule, control
// characters are removed, the name stays within 255 bytes, and an empty result, "." or ".." gives
// `fallback`.
struct FileNameRule {
  enum class Refused { remove, replace_each, replace_runs };
  Refused refused = Refused::remove;
  bool trim_blanks = true;
  bool trim_dots = false;
  std::size_t max_chars = 100;
  std::string fallback = "_";
};
std::string clean_file_name(std::string_view name, const FileNameRule& rule);

// A date-time read from an ISO 8601 text.
struct IsoDateTime {
  std::chrono::local_time<std::chrono::microseconds> local;  // date and time as written
  std::optional<std::chrono::seconds> utc_offset;             // when the text named a zone
  // The moment it names; without an offset the time is taken as local time of this machine.
  std::chrono::system_clock::time_point time_point() const;
};

// Nothing for an empty or unreadable value.
std::optional<IsoDateTime> parse_iso_datetime(std::string_view value);

// The completion callback of a background task: logs a failure (ERROR) or a cancellation (INFO); a
// successful end logs nothing. The callback never throws.
std::function<void(std::exception_ptr)> _safe_task_callback(std::string name = "unknown");

// The ffmpeg program: the configured `asr.ffmpeg_path`, then "ffmpeg" on PATH, then the program
// folder; the first that runs "-version" with exit status 0 wins and is remembered.
std::optional<std::filesystem::path> find_ffmpeg();
// The ffprobe program: beside the configured ffmpeg, on PATH, in the program folder, then beside
// the ffmpeg found earlier; the first that exists wins and is remembered. Nothing is run.
std::optional<std::filesystem::path> find_ffprobe();

namespace detail {
// Test seam: forgets the remembered ffmpeg and ffprobe, so that a test which changes PATH sees the
// programs that PATH now offers, whatever earlier tests in the same process found.
void forget_found_programs_for_tests();
}  // namespace detail

}  // namespace mirawen::utils
