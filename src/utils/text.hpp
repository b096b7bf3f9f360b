#pragma once
// UTF-8 text helpers. "Characters" are Unicode code points throughout: texts are cut, counted
// and padded by code points, never by bytes. Invalid UTF-8 bytes count as one character each.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::utils {

std::size_t cp_len(std::string_view s);
// Code points [start, start + count) of `s`.
std::string cp_substr(std::string_view s, std::size_t start, std::size_t count = std::string::npos);
// The first `count` code points of `s`.
std::string cp_cut(std::string_view s, std::size_t count);
// Pads with `fill` up to `width` code points; a longer text is returned unchanged.
std::string cp_pad_right(std::string_view s, std::size_t width, char32_t fill = U' ');
std::string cp_pad_left(std::string_view s, std::size_t width, char32_t fill = U' ');

std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);
std::string to_utf8(char32_t c);
bool is_valid_utf8(std::string_view s);
// Invalid sequences replaced by U+FFFD.
std::string fix_utf8(std::string_view s);
// Cuts to at most `max_bytes` bytes without splitting a code point.
std::string utf8_truncate_bytes(std::string_view s, std::size_t max_bytes);

// White space as Python's str.isspace() sees it (ASCII blanks, U+0085, U+00A0, U+3000, ...).
bool is_space(char32_t c);
std::string_view strip(std::string_view s);
std::string_view lstrip(std::string_view s);
std::string_view rstrip(std::string_view s);
// Strips any of the code points in `chars` from both ends (Python's strip(chars)).
std::string_view strip(std::string_view s, std::string_view chars);
// Python's str.split(): runs of white space separate, empty parts dropped.
std::vector<std::string> split_ws(std::string_view s);
// Python's str.split(sep, maxsplit): `sep` must not be empty; maxsplit < 0 means no limit.
std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit = -1);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// The digits of a typed number: trimmed, one leading "+" dropped (from_chars takes only "-");
// nullopt for an empty text or one with a second sign.
std::optional<std::string_view> number_body(std::string_view text);
// A typed finite decimal number ("7", "+7.5", "1e2"); nullopt when it is not one (not-a-number and
// infinities would end up as null in a stored file).
std::optional<double> parse_decimal(std::string_view text);

// ASCII-only lower case (for protocol tokens, header names, hex).
std::string ascii_lower(std::string_view s);
// Full Unicode lower case and case folding (ICU), for comparing user texts.
std::string to_lower(std::string_view s);
std::string casefold(std::string_view s);

}  // namespace mirawen::utils
