#pragma once
// Failures in the user's words, read from a library's own text: the transport's ("curl: (N) ..."),
// the archive library's ("Not a zip archive", ...) and the JSON parser's
// ("[json.exception.parse_error.101] ..."). The user reads a sentence; the text itself goes to the log.

#include <optional>
#include <string>
#include <string_view>

namespace mirawen::utils {

// The cause of a failed connection; nothing when `detail` is not the transport's text.
std::optional<std::string> connection_failure_cause(std::string_view detail);

// What is wrong with an archive; nothing when `detail` holds none of the archive library's texts.
std::optional<std::string> archive_failure_cause(std::string_view detail);

// What is wrong with a JSON text or document; nothing when `detail` is not the parser's text.
std::optional<std::string> data_failure_cause(std::string_view detail);

// A failed model call in the user's words: what kind of failure it was and what to do. The key
// refused (401, 403), the balance or quota used up (402, or a quota text), too many requests (429),
// an outage of the service (5xx, or no answer in time) and no connection at all are told apart; an
// outage is never blamed on the key. Reads the failure texts of every model call layer ("HTTP 503
// ...", "模型请求失败：HTTP 503 ...", the transport's "curl: (7) ..."); nothing for any other text.
std::optional<std::string> model_failure_words(std::string_view detail);

// The first of the three causes that applies to `detail`.
std::optional<std::string> failure_cause(std::string_view detail);

// `line` with the library's text in it (from where it starts to the end) replaced by its cause and
// what to do about it; any other line unchanged.
std::string readable_failure_line(std::string_view line);

}  // namespace mirawen::utils
