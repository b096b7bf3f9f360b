/*
 * Handles UTF-8 text by decoding one code point at a time with ICU, and builds counting, cutting,
 * stripping and white-space splitting on that single step. Positions are kept as byte offsets at
 * code point borders, so results are cut straight from the input without re-encoding. The strip
 * functions return views into the caller's text, which must outlive them. Case mapping repairs the
 * text first, and number parsing trims it first.
 */
#include "utils/text.hpp"

#include <unicode/stringoptions.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace mirawen::utils {
namespace {

// Lies above U+10FFFF, so no decoded character can equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one code point at `i` and advances `i`; invalid bytes give kInvalid and advance by one.
char32_t next_cp(std::string_view s, std::size_t& i) {
  UChar32 c;
  // ICU's macro works with signed 32-bit offsets, so a text must stay below 2 GiB.
  int32_t pos = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(pos);
  return c < 0 ? kInvalid : static_cast<char32_t>(c);
}

// Byte offset of code point number `n` (or s.size()).
std::size_t cp_offset(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  // Stops at the end when the text has fewer than `n` code points, so callers need no range check
  // of their own.
  while (n > 0 && i < s.size()) {
    next_cp(s, i);
    --n;
  }
  return i;
}

template <typename Fn>
std::string case_map(std::string_view s, Fn fn) {
  UErrorCode err = U_ZERO_ERROR;
  // The smart pointer closes the case map on the throwing paths as well.
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &err),
                                                           &ucasemap_close);
  if (U_FAILURE(err)) throw std::runtime_error("ICU case map unavailable");
  std::string in = fix_utf8(s);
  // Case mapping can lengthen a text, so the first try gets generous room: 3 input bytes give a
  // buffer of 13.
  std::string out(in.size() * 3 + 4, '\0');
  err = U_ZERO_ERROR;
  int32_t n = fn(map.get(), out.data(), static_cast<int32_t>(out.size()), in.data(),
                 static_cast<int32_t>(in.size()), &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow ICU returns the full length needed, so the second call fits. The missing room
    // for a closing zero is only a warning, which U_FAILURE ignores.
    out.resize(static_cast<std::size_t>(n));
    err = U_ZERO_ERROR;
    n = fn(map.get(), out.data(), static_cast<int32_t>(out.size()), in.data(), static_cast<int32_t>(in.size()),
           &err);
  }
  if (U_FAILURE(err)) throw std::runtime_error("ICU case mapping failed");
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::size_t cp_len(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    next_cp(s, i);
    ++n;
  }
  return n;
}

std::string cp_substr(std::string_view s, std::size_t start, std::size_t count) {
  // For "héllo" with start 1 and count 2, b is 1 and e is 1 + 3 = 4, which gives "él". A start
  // past the end gives an empty string.
  std::size_t b = cp_offset(s, start);
  if (count == std::string::npos) return std::string(s.substr(b));
  std::size_t e = b + cp_offset(s.substr(b), count);
  return std::string(s.substr(b, e - b));
}

std::string cp_cut(std::string_view s, std::size_t count) { return std::string(s.substr(0, cp_offset(s, count))); }

std::string cp_pad_right(std::string_view s, std::size_t width, char32_t fill) {
  std::string out(s);
  std::string f = to_utf8(fill);
  // Counts code points and not bytes or screen columns: "é" padded to 3 gets two fills although it
  // already has two bytes.
  for (std::size_t n = cp_len(s); n < width; ++n) out += f;
  return out;
}

std::string cp_pad_left(std::string_view s, std::size_t width, char32_t fill) {
  std::string pad;
  std::string f = to_utf8(fill);
  for (std::size_t n = cp_len(s); n < width; ++n) pad += f;
  return pad + std::string(s);
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  // A text never has more code points than bytes, so this reservation is enough.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = next_cp(s, i);
    out.push_back(c == kInvalid ? U'\uFFFD' : c);
  }
  return out;
}

// The lead byte tells the length and each following byte carries six bits. U+00E9 gives C3 A9, and
// U+4E2D gives E4 B8 AD.
std::string to_utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    // Values above U+10FFFF, kInvalid among them, become U+FFFD.
    out += "\xEF\xBF\xBD";
  }
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) out += to_utf8(c);
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // ASCII bytes are whole characters: only the others need decoding (logs are mostly ASCII), and
    // runs of them are passed eight at a time.
    std::uint64_t word;
    if (i + sizeof word <= s.size()) {
      // memcpy reads the word at any alignment. The mask tests the top bit of all eight bytes; if
      // one is set, the loop advances by a single character and then tries a whole word again.
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (next_cp(s, i) == kInvalid) return false;
  }
  return true;
}

std::string fix_utf8(std::string_view s) {
  // Valid text, the common case, is copied whole without being rebuilt.
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    std::size_t b = i;
    char32_t c = next_cp(s, i);
    if (c == kInvalid) {
      out += "\xEF\xBF\xBD";
    } else {
      // Good sequences are copied byte for byte, so only the broken ones change.
      out.append(s.substr(b, i - b));
    }
  }
  return out;
}

std::string utf8_truncate_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    next_cp(s, j);
    // "aéb" cut to 2 bytes gives "a", because "é" would end at byte 3.
    if (j > max_bytes) break;
    i = j;
  }
  return std::string(s.substr(0, i));
}

bool is_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E: case 0x1F:
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      // Covers the run of typographic spaces. kInvalid falls outside it, so broken bytes count as
      // text and are not stripped.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view lstrip(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    // `j` looks ahead, and `i` moves only once the character proved to be white space.
    if (!is_space(next_cp(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view rstrip(std::string_view s) {
  // A last byte below 0x80 is a character of its own, never part of a longer sequence: when it is
  // not white space there is nothing to strip, and the text need not be walked.
  if (!s.empty() && static_cast<unsigned char>(s.back()) < 0x80 && !is_space(static_cast<char32_t>(s.back()))) {
    return s;
  }
  // Walk forward, remembering where the last run of white space began.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = next_cp(s, i);
    // `end` always follows the last character that is not white space: "a b  " ends at 3, and a
    // text of blanks only stays at 0.
    if (!is_space(c)) end = i;
  }
  return s.substr(0, end);
}

std::string_view strip(std::string_view s) { return rstrip(lstrip(s)); }

std::string_view strip(std::string_view s, std::string_view chars) {
  // Decoded once, so that `chars` is matched by whole code points and not by single bytes.
  std::u32string set = to_u32(chars);
  auto in_set = [&](char32_t c) { return set.find(c) != std::u32string::npos; };
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t j = b;
    if (!in_set(next_cp(s, j))) break;
    b = j;
  }
  // Starting at `b` gives an empty result when everything was stripped. "xxabxx" without "x" has b
  // 2 and end 4.
  std::size_t end = b;
  for (std::size_t i = b; i < s.size();) {
    char32_t c = next_cp(s, i);
    if (!in_set(c)) end = i;
  }
  return s.substr(b, end - b);
}

std::vector<std::string> split_ws(std::string_view s) {
  std::vector<std::string> parts;
  // npos means that no word is open; otherwise this is the byte where the current word began.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t b = i;
    char32_t c = next_cp(s, i);
    if (is_space(c)) {
      if (start != std::string_view::npos) parts.emplace_back(s.substr(start, b - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = b;
    }
  }
  if (start != std::string_view::npos) parts.emplace_back(s.substr(start));
  return parts;
}

std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit) {
  if (sep.empty()) throw std::invalid_argument("empty separator");
  std::vector<std::string> parts;
  std::size_t pos = 0;
  // Each part found so far stands for one split: "a,b,c" with maxsplit 1 gives "a" and "b,c".
  while (maxsplit < 0 || static_cast<int>(parts.size()) < maxsplit) {
    std::size_t hit = s.find(sep, pos);
    if (hit == std::string_view::npos) break;
    parts.emplace_back(s.substr(pos, hit - pos));
    pos = hit + sep.size();
  }
  // The rest is added even when empty, so "a," gives two parts and an empty text gives one.
  parts.emplace_back(s.substr(pos));
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern would match at every position without advancing, and the loop would not end.
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t pos = 0;
  // The search resumes behind the match in the source, so inserted text is not searched again:
  // "aaa" with "aa" replaced by "b" gives "ba".
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte characters lie outside A to Z, so UTF-8 text stays intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string to_lower(std::string_view s) { return case_map(s, ucasemap_utf8ToLower); }

// Folding goes further than lower case: "ß" becomes "ss" here, while to_lower keeps it.
std::string casefold(std::string_view s) { return case_map(s, ucasemap_utf8FoldCase); }

std::optional<std::string_view> number_body(std::string_view text) {
  text = strip(text);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // Without this test "+-5" would pass as -5.
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty() || text.front() == '+') return std::nullopt;
  return text;
}

std::optional<double> parse_decimal(std::string_view text) {
  const auto body = number_body(text);
  if (!body) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(body->data(), body->data() + body->size(), value, std::chars_format::general);
  // The whole body must be consumed, so "7.5kg" and "7,5" are refused. "1e999" fails by range,
  // while "inf" and "nan" parse and are stopped by isfinite.
  if (ec != std::errc{} || end != body->data() + body->size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace mirawen::utils
