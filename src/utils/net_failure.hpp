#pragma once
// Failures in the user's words. Every log line, page and record that reports a failure says it
// through failure_words: a library's own text never reaches the user. Recognised are the
// transport's ("curl: (N) ..."), the event loop's and the system's ("co_await: Operation canceled
// [system:125 ...]", "End of file [asio.misc:2]"), the archive library's ("Not a zip archive",
// ...), the JSON parser's ("[json.exception.parse_error.101] ...") and the what() of a standard
// exception ("stoll", "basic_string::substr: ...", "filesystem error: ...", "std::bad_alloc").
// Each gives way to a plain sentence: what failed and, where it is known, what to do. Any other
// text (a refusal of the site in its own words, a message of the program's own) stays as it is,
// but for the site's whole reply that the site client's refusal carries after its sentence.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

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

// The cause told by the library's text that starts first in `detail`, without what to do;
// nothing when `detail` holds none.
std::optional<std::string> failure_cause(std::string_view detail);

// `detail` (an exception's text, a failure text, a whole log line) with the library's text in it,
// from where it starts to the end, replaced by its cause and what to do; the words before it stay.
// The site's whole reply after a refusal's sentence ("接口返回错误代码：N，信息：M。") is left out.
// A text that holds neither comes back unchanged.
std::string failure_words(std::string_view detail);
// The same for an exception, whose type tells more than its text: a system error's code, a
// standard exception's own what(). Never throws.
std::string failure_words(const std::exception& error);
// The same for a caught exception of any type.
std::string failure_words(const std::exception_ptr& error);
// An error code of the system (a file or socket operation) in the user's words: what failed,
// without what to do, for the caller to say where ("无法删除 x: " + ...).
std::string failure_words(const std::error_code& error);

// The name that other modules use for failure_words of a line.
inline std::string readable_failure_line(std::string_view line) { return failure_words(line); }

}  // namespace mirawen::utils
