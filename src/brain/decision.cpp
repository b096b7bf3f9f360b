/*
 * Turns the text a model returns into a decision about a video or a follow action, keeping
 * whatever can be read when the answer is malformed. An answer passes through decode_mapping(),
 * which tries strict JSON, then a Python-like literal, then repaired JSON, and finally picks
 * members out one by one. The resulting map goes to normalise_decision(), which settles aliases,
 * types and length limits, and borrows the score of local_fallback_decision() when the model gave
 * none that can be read. Results carry a state and a note, so callers can tell a usable answer
 * from a repaired or unusable one. Pointers from decision_member() and the views held by the
 * readers refer to the caller's data, which must outlive them.
 */
#include "brain/decision.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "utils/json_access.hpp"
#include "utils/regex.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"

namespace mirawen::brain {
namespace {

using utils::c_strtod;
using utils::Regex;

// Guards against stack exhaustion on hostile nesting (the recursive readers and writers below).
constexpr std::size_t kMaxJsonDepth = 1000;
// LiteralReader::value() refuses anything deeper than this, and the refusal travels up to
// read_all(), so text nested too deeply yields no value at all rather than a partial one.
constexpr int kMaxLiteralDepth = 200;

// --- Numbers and text forms -------------------------------------------------------------------

// The shortest text that reads back as `x`, laid out as Python's repr of a float does.
std::string py_float(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  std::array<char, 64> buf{};
  // Scientific form without a precision gives the shortest digits that read back exactly. The rest
  // of the function only moves the point: "-1.2345e+02" becomes sign "-", digits "12345" and
  // exponent 2, and comes out as "-123.45".
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific);
  std::string sci(buf.data(), res.ptr);  // "-1.2345e+02", "5e-324", "0e+00"
  std::string out;
  if (sci.front() == '-') {
    out = "-";
    sci.erase(0, 1);
  }
  const auto epos = sci.find('e');
  const int exp = std::atoi(sci.c_str() + epos + 1);
  std::string digits = sci.substr(0, epos);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  // Exponent form is used below 1e-4 and from 1e16 up, with at least two exponent digits: 0.00001
  // gives "1e-05" and 1e16 gives "1e+16", while 0.0001 stays positional.
  if (exp < -4 || exp >= 16) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    const std::string e = std::to_string(std::abs(exp));
    out += exp < 0 ? "e-" : "e+";
    out += (e.size() < 2 ? "0" : "") + e;
  } else if (exp >= 0) {
    const auto int_len = static_cast<std::size_t>(exp) + 1;
    // Too few digits for the integer part are padded with zeros, and ".0" marks the value as a
    // float: 1200.0 has digits "12" and int_len 4, so it becomes "1200.0".
    if (digits.size() <= int_len) {
      out += digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  } else {
    // For exponents -1 to -4 the zeros after the point number one less than the exponent's size:
    // 0.0012 has exponent -3 and digits "12", giving "0." + "00" + "12".
    out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  }
  return out;
}

void append_py(std::string& out, const Json& v, bool top, std::size_t depth);

// Quotes a string as Python's repr would choose to: single quotes, unless the text holds a single
// quote and no double one, so it's becomes "it's" in double quotes. Control bytes turn into \x
// escapes, but bytes from 0x80 up are copied as they are, which leaves UTF-8 text readable.
void append_py_repr_str(std::string& out, const std::string& s) {
  const bool has_single = s.find('\'') != std::string::npos;
  const char quote = has_single && s.find('"') == std::string::npos ? '"' : '\'';
  out += quote;
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == static_cast<unsigned char>(quote)) {
          out += '\\';
          out += quote;
        } else if (c < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += quote;
}

// Appends to `out` instead of returning pieces, so nested values build one string. `top` matters
// only for strings: the outermost one is written bare, while one inside a list or map is quoted.
// Past kMaxJsonDepth the value is shortened to "..." to bound the recursion.
void append_py(std::string& out, const Json& v, bool top, std::size_t depth) {
  if (depth > kMaxJsonDepth) {
    out += "...";
    return;
  }
  switch (v.type()) {
    case Json::value_t::string:
      if (top) {
        out += v.get_ref<const std::string&>();
      } else {
        append_py_repr_str(out, v.get_ref<const std::string&>());
      }
      return;
    case Json::value_t::null: out += "None"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "True" : "False"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += py_float(v.get<double>()); return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        append_py(out, e, false, depth + 1);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ", ";
        first = false;
        append_py_repr_str(out, k);
        out += ": ";
        append_py(out, e, false, depth + 1);
      }
      out += '}';
      return;
    }
    default: return;  // binary values never come out of the decoders
  }
}

// The value's text form as Python's str() gives it ("8", "8.0", "True", "None", "['a', 1]").
std::string py_str(const Json& v) {
  std::string out;
  append_py(out, v, true, 0);
  return out;
}

// Returns a pointer into `map`, valid only while that map lives and is not changed. A value that
// is not an object gives nullptr, just like an absent key, so callers can chain lookups without
// checking types first. A member holding null is found and returned.
const Json* decision_member(const Json& map, std::string_view key) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

// `a or b or fallback` over map members, as a text.
std::string first_truthy_text(const Json& map, std::initializer_list<std::string_view> keys,
                              std::string_view fallback) {
  for (auto key : keys) {
    if (const Json* v = decision_member(map, key); v && utils::truthy(*v)) return py_str(*v);
  }
  return std::string(fallback);
}

// Numbers count as true when non-zero; everything else goes through its text form and must match
// the list exactly. The string "True" therefore counts, null becomes "none" and does not, and
// words outside the list are false, unlike utils::truthy() with its own rules.
bool truth(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  static const std::array<std::string_view, 6> kYes = {"1", "y", "yes", "true", "是", "需要"};
  const std::string t = utils::to_lower(utils::strip(py_str(v)));
  return std::find(kYes.begin(), kYes.end(), t) != kYes.end();
}

// Rounds the exact binary value to one decimal, an exact tie to the even digit (7.25 -> 7.2).
double round1(double x) {
  // The largest double needs 309 integer digits in fixed form, plus sign, point and one decimal,
  // so 400 bytes are enough for any finite input. Rounding works on the stored binary value: 0.15
  // is held slightly below 0.15 and gives 0.1.
  std::array<char, 400> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, 1);
  return c_strtod(std::string(buf.data(), res.ptr));
}

// --- JSON -------------------------------------------------------------------------------------

// Builds the value like nlohmann's own DOM parser, but refuses nesting beyond kMaxJsonDepth so
// that later recursive walks over model output stay within the stack.
class DomBuilder {
 public:
  bool null() { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(Json(v)) != nullptr; }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)) != nullptr; }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)) != nullptr; }
  bool string(std::string& v) { return put(Json(std::move(v))) != nullptr; }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Json::object()); }
  // One key_ serves all nesting levels: the value that follows a key reaches put() before any
  // inner key can overwrite it.
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  // Returning false makes sax_parse() report failure through its result instead of an exception;
  // sax_decode() turns that into nullopt.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

  Json take() { return std::move(root_); }

 private:
  // Attaches a finished value or a new container to the innermost open container and returns its
  // place in the tree. With nothing open the value becomes the root. A repeated object key reuses
  // the same slot, so the last value wins.
  Json* put(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    Json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  // Returning false stops the parse, so at most kMaxJsonDepth containers are open at once. The
  // stack keeps the address put() returned, because children must be added to the container inside
  // the tree, not to the moved-from argument.
  bool open(Json v) {
    if (stack_.size() >= kMaxJsonDepth) return false;
    stack_.push_back(put(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Json root_;
  // The open containers, outermost first, as pointers into root_. They stay valid because only the
  // innermost one receives children: an outer array cannot grow, and so cannot move its elements,
  // while one of them is still open.
  std::vector<Json*> stack_;
  std::string key_;
};

// `whole` is the parser's strict flag. When true, text left over after the value is an error; when
// false, reading stops after the first complete value and the rest is ignored. A failed parse
// drops the partly built tree.
std::optional<Json> sax_decode(std::string_view text, bool whole) {
  DomBuilder builder;
  if (!Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, whole)) {
    return std::nullopt;
  }
  return builder.take();
}

// --- Relaxed literal notation -----------------------------------------------------------------

class LiteralReader {
 public:
  explicit LiteralReader(std::string_view s) : s_(s) {}

  // Succeeds only if one value fills the whole text apart from surrounding space and comments. Any
  // helper that fails returns nullopt, and no caller up the chain tries an alternative reading.
  std::optional<Json> read_all() {
    skip_ws();
    auto v = value(0);
    if (!v) return std::nullopt;
    skip_ws();
    if (pos_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  // Bytes of multi-byte UTF-8 characters count as identifier characters, so number() rejects a
  // number that runs straight into such a character instead of stopping in front of it.
  static bool is_ident(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || u >= 0x80;
  }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  // Returns NUL past the end, which lets callers look ahead without a bounds check. A NUL in the
  // text looks the same, so loops that must stop at the end test at_end().
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  bool at_end() const { return pos_ >= s_.size(); }

  void skip_ws() {
    while (!at_end()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\f' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '#') {
        while (!at_end() && s_[pos_] != '\n') ++pos_;
      } else if (c == '\\' && (peek(1) == '\n' || peek(1) == '\r')) {
        // Skips the backslash and one line-ending character. For CR LF the LF is left over and is
        // taken as ordinary space on the next turn.
        pos_ += 2;
      } else {
        return;
      }
    }
  }

  // Dispatches on the first character. Containers call back here with depth + 1, so this one check
  // bounds the recursion of maps, lists and tuples alike.
  std::optional<Json> value(int depth) {
    if (depth > kMaxLiteralDepth || at_end()) return std::nullopt;
    const char c = s_[pos_];
    switch (c) {
      case '{': return map(depth);
      case '[':
        ++pos_;
        return sequence(depth, ']', Json::array());
      case '(': return tuple(depth);
      case '\'':
      case '"': return string(c);
      case '-':
      case '+': {
        ++pos_;
        // Space may stand between sign and digits, so "- 5" reads as -5, but the sign must lead to
        // a number: "--5" and "-True" are refused.
        skip_ws();
        if (!number_starts()) return std::nullopt;
        return number(c == '-');
      }
      default:
        if (number_starts()) return number(false);
        return name();
    }
  }

  bool number_starts() const { return is_digit(peek()) || (peek() == '.' && is_digit(peek(1))); }

  // Reads from the opening brace to its partner. Keys may be any scalar, and a comma may precede
  // the closing brace, so {1: 'a',} is accepted. A missing colon, value or separator fails the
  // whole literal.
  std::optional<Json> map(int depth) {
    ++pos_;
    Json obj = Json::object();
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      return obj;
    }
    while (true) {
      auto key = value(depth + 1);
      if (!key || key->is_array() || key->is_object()) return std::nullopt;  // unhashable key
      skip_ws();
      if (peek() != ':') return std::nullopt;
      ++pos_;
      skip_ws();
      auto v = value(depth + 1);
      if (!v) return std::nullopt;
      // JSON keys are text, so a key is stored in its py_str() form: 1 becomes "1" and None
      // becomes "None". Keys with the same text form share a slot, and the later value replaces
      // the earlier.
      obj[py_str(*key)] = std::move(*v);
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        skip_ws();
      } else if (peek() != '}') {
        return std::nullopt;
      }
      if (peek() == '}') {
        ++pos_;
        return obj;
      }
    }
  }

  // The rest of a list or tuple, after its opening bracket or after its first element's comma.
  std::optional<Json> sequence(int depth, char closer, Json arr) {
    skip_ws();
    while (true) {
      if (peek() == closer) {
        ++pos_;
        return arr;
      }
      // Reached only when a further element is due, so a trailing comma is fine because the closer
      // was tested first, while "[,]" fails here since a comma starts no value.
      auto v = value(depth + 1);
      if (!v) return std::nullopt;
      arr.push_back(std::move(*v));
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        skip_ws();
      } else if (peek() != closer) {
        return std::nullopt;
      }
    }
  }

  // "()" is an empty tuple, "(x)" is x itself, "(x,)" and "(x, y)" are tuples.
  std::optional<Json> tuple(int depth) {
    ++pos_;
    skip_ws();
    if (peek() == ')') {
      ++pos_;
      return Json::array();
    }
    auto first = value(depth + 1);
    if (!first) return std::nullopt;
    skip_ws();
    if (peek() == ')') {
      ++pos_;
      return first;
    }
    if (peek() != ',') return std::nullopt;
    ++pos_;
    Json arr = Json::array();
    arr.push_back(std::move(*first));
    return sequence(depth, ')', std::move(arr));
  }

  // Reads exactly `digits` hex digits and moves on only if all of them are valid. The end pointer
  // is compared because from_chars accepts a shorter run: for "4g" it would stop after the 4
  // without an error.
  std::optional<std::uint32_t> hex(std::size_t digits) {
    if (pos_ + digits > s_.size()) return std::nullopt;
    std::uint32_t v = 0;
    auto res = std::from_chars(s_.data() + pos_, s_.data() + pos_ + digits, v, 16);
    if (res.ec != std::errc{} || res.ptr != s_.data() + pos_ + digits) return std::nullopt;
    pos_ += digits;
    return v;
  }

  // A lone surrogate has no valid UTF-8 form, so it is replaced by U+FFFD, which keeps the
  // resulting string encodable.
  static void append_cp(std::string& out, std::uint32_t cp) {
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    out += utils::to_utf8(surrogate ? U'\uFFFD' : static_cast<char32_t>(cp));
  }

  // Starts on the opening quote and returns just past the closing one. Bytes are copied singly,
  // which is sound for UTF-8 because no byte of a multi-byte character equals a quote, backslash
  // or line end. Running out of text fails the literal.
  std::optional<Json> string(char quote) {
    ++pos_;
    std::string out;
    while (true) {
      if (at_end()) return std::nullopt;
      const char c = s_[pos_];
      if (c == quote) {
        ++pos_;
        return Json(std::move(out));
      }
      if (c == '\n' || c == '\r') return std::nullopt;  // single-line strings only
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= s_.size()) return std::nullopt;
      const char e = s_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '\n': break;  // line continuation
        case '\r':
          if (peek() == '\n') ++pos_;
          break;
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        case '"': out += '"'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case 'x': {
          auto v = hex(2);
          if (!v) return std::nullopt;
          append_cp(out, *v);
          break;
        }
        case 'u':
        case 'U': {
          auto v = hex(e == 'u' ? 4 : 8);
          if (!v || *v > 0x10FFFF) return std::nullopt;
          std::uint32_t cp = *v;
          // A surrogate pair written as two escapes stands for one character.
          if (cp >= 0xD800 && cp <= 0xDBFF && peek() == '\\' && peek(1) == 'u') {
            const std::size_t save = pos_;
            pos_ += 2;
            auto low = hex(4);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            } else {
              // The second escape is not a low surrogate, so step back to its backslash and let
              // the main loop read it in its own right; the first half then becomes U+FFFD.
              pos_ = save;
            }
          }
          append_cp(out, cp);
          break;
        }
        case 'N': return std::nullopt;  // named characters are not supported
        default:
          // Octal escapes take one to three digits, the first already in `e`: \101 gives 65, the
          // letter A. The value is a code point, so results above 127 are written as multi-byte
          // UTF-8.
          if (e >= '0' && e <= '7') {
            std::uint32_t v = static_cast<std::uint32_t>(e - '0');
            for (int i = 0; i < 2 && peek() >= '0' && peek() <= '7'; ++i) {
              v = v * 8 + static_cast<std::uint32_t>(s_[pos_++] - '0');
            }
            append_cp(out, v);
          } else {
            out += '\\';  // unknown escapes keep their backslash
            // Steps back onto the character after the backslash, so the loop handles it as
            // ordinary text: \d yields a backslash and then d.
            --pos_;
          }
      }
    }
  }

  // Digits of `valid` kind with single underscores between them; returns how many digits.
  template <class Pred>
  std::size_t digits(Pred valid, std::string& clean) {
    // An underscore is skipped only between two valid digits, so "1_000" yields "1000". In "1__0"
    // the scan stops at the first underscore, and number() then refuses the text because an
    // identifier character follows.
    std::size_t count = 0;
    while (!at_end()) {
      if (valid(s_[pos_])) {
        clean += s_[pos_++];
        ++count;
      } else if (count > 0 && s_[pos_] == '_' && pos_ + 1 < s_.size() && valid(s_[pos_ + 1])) {
        ++pos_;
      } else {
        break;
      }
    }
    return count;
  }

  static int digit_value(char ch) {
    const auto u = static_cast<unsigned char>(ch);
    if (std::isdigit(u)) return ch - '0';
    if (std::isxdigit(u)) return std::tolower(u) - 'a' + 10;
    return 99;
  }

  // Called with the sign already consumed and a digit, or a point and a digit, ahead. `clean`
  // gathers sign and digits without underscores for conversion to double, while int_part keeps the
  // integer digits unsigned for an exact 64-bit conversion.
  std::optional<Json> number(bool negative) {
    std::string clean = negative ? "-" : "";
    const char radix_char = static_cast<char>(std::tolower(static_cast<unsigned char>(peek(1))));
    if (peek() == '0' && (radix_char == 'x' || radix_char == 'o' || radix_char == 'b')) {
      pos_ += 2;
      const int base = radix_char == 'x' ? 16 : radix_char == 'o' ? 8 : 2;
      const auto valid = [base](char ch) { return digit_value(ch) < base; };
      std::string body;
      if (digits(valid, body) == 0 || (!at_end() && is_ident(peek()))) return std::nullopt;
      std::uint64_t u = 0;
      auto res = std::from_chars(body.data(), body.data() + body.size(), u, base);
      if (res.ec == std::errc{}) return integer(u, negative);
      double d = 0;  // beyond 64 bits: keep the magnitude as a real
      for (char ch : body) d = d * base + digit_value(ch);
      return Json(negative ? -d : d);
    }
    std::string int_part;
    const std::size_t int_digits = digits(is_digit, int_part);
    clean += int_part;
    bool is_float = false;
    if (peek() == '.') {
      ++pos_;
      clean += '.';
      const std::size_t frac_digits = digits(is_digit, clean);
      if (int_digits == 0 && frac_digits == 0) return std::nullopt;
      is_float = true;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      clean += 'e';
      if (peek() == '+' || peek() == '-') clean += s_[pos_++];
      if (digits(is_digit, clean) == 0) return std::nullopt;
      is_float = true;
    }
    // A number must end at a boundary: "12abc" and "1.2.3" are refused as a whole rather than read
    // as 12 and 1.2.
    if (!at_end() && (is_ident(peek()) || peek() == '.')) return std::nullopt;
    if (is_float) return Json(c_strtod(clean));
    // Python refuses leading zeros in a non-zero decimal integer ("007").
    if (int_part.size() > 1 && int_part[0] == '0' && int_part.find_first_not_of('0') != std::string::npos) {
      return std::nullopt;
    }
    std::uint64_t u = 0;
    auto res = std::from_chars(int_part.data(), int_part.data() + int_part.size(), u);
    // More than 64 bits: fall back to a double, read from `clean` because int_part lacks the sign.
    if (res.ec != std::errc{}) return Json(c_strtod(clean));
    return integer(u, negative);
  }

  // Magnitudes up to 2^64 - 1 stay exact when positive. Negative ones stay exact down to -2^63,
  // which has its own branch because 9223372036854775808 has no positive int64 counterpart to
  // negate; below that the value becomes a double.
  static Json integer(std::uint64_t u, bool negative) {
    if (!negative) return Json(u);
    constexpr auto kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (u < kMinMagnitude) return Json(-static_cast<std::int64_t>(u));
    if (u == kMinMagnitude) return Json(std::numeric_limits<std::int64_t>::min());
    return Json(-static_cast<double>(u));
  }

  // Only Python's three constants are accepted. A word such as JSON's true fails the literal, and
  // text mixing both notations is left to the repair step in decode_mapping().
  std::optional<Json> name() {
    const std::size_t start = pos_;
    while (!at_end() && is_ident(s_[pos_])) ++pos_;
    const std::string_view word = s_.substr(start, pos_ - start);
    if (word == "True") return Json(true);
    if (word == "False") return Json(false);
    if (word == "None") return Json(nullptr);
    return std::nullopt;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// --- Member salvage -------------------------------------------------------------------------

std::size_t skip_space(std::string_view text, std::size_t pos) {
  static const Regex ws(R"(\s*)");
  auto m = ws.match(text, pos);
  return m ? m->end() : pos;
}

bool ascii_iequal_at(std::string_view text, std::size_t pos, std::string_view key) {
  if (pos + key.size() > text.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto a = static_cast<unsigned char>(text[pos + i]);
    const auto b = static_cast<unsigned char>(key[i]);
    if (std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

// Where the value of the first `key:` (any case, key optionally quoted) begins.
std::optional<std::size_t> find_member(std::string_view text, std::string_view key) {
  if (key.empty()) return std::nullopt;
  // Occurrences not followed by a colon are passed over, so looking for "coin" does not stop at
  // "coin_intention": the next character there is an underscore. Mentions of the key in running
  // prose are skipped in the same way.
  for (std::size_t i = 0; i + key.size() <= text.size(); ++i) {
    if (!ascii_iequal_at(text, i, key)) continue;
    std::size_t j = i + key.size();
    if (j < text.size() && (text[j] == '"' || text[j] == '\'')) ++j;
    j = skip_space(text, j);
    if (j < text.size() && text[j] == ':') return skip_space(text, j + 1);
  }
  return std::nullopt;
}

// End (one past) of the quote that closes the quoted stretch opening at `pos`, or npos.
std::size_t quoted_end(std::string_view text, std::size_t pos) {
  const char quote = text[pos];
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    // A backslash hides the character after it, so an escaped quote does not end the stretch. A
    // backslash at the very end moves past the text and the result is npos.
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

std::optional<Json> json_or_literal(std::string_view piece) {
  if (auto v = decode_json(piece)) return v;
  return parse_relaxed_literal(piece);
}

// One salvaged member value. `cut`: the answer ended inside it (a quote or bracket never closed, or,
// in an answer that opened a map, a bare value running to the end of the text), so the value read
// may be only the start of what the model meant.
struct MemberValue {
  std::optional<Json> value;
  bool cut = false;
};

// Reads one value by its first character: quoted text, a bracketed list or map, or a bare word up
// to a separator. `opened_map` says whether the answer contains a brace; without one, reaching the
// end of the text is a normal way for a bare value to finish.
MemberValue read_member_value(std::string_view text, std::size_t pos, bool opened_map) {
  pos = skip_space(text, pos);
  if (pos >= text.size()) return {std::nullopt, opened_map};
  const char c = text[pos];
  if (c == '"' || c == '\'') {
    const std::size_t end = quoted_end(text, pos);
    // With no closing quote the rest of the text is the value, escapes left undecoded, and it is
    // marked cut.
    if (end == std::string_view::npos) return {Json(std::string(utils::strip(text.substr(pos + 1)))), true};
    const std::string_view piece = text.substr(pos, end - pos);
    auto v = c == '"' ? decode_json(piece) : parse_relaxed_literal(piece);
    if (v) return {std::move(v)};
    // The quotes match but the inside does not decode, for example because of a raw line break in
    // a double-quoted string. The characters between the quotes are then taken literally, and the
    // member does not count as cut.
    return {Json(std::string(piece.substr(1, piece.size() - 2)))};
  }
  if (c == '[' || c == '{') {
    const char closer = c == '[' ? ']' : '}';
    int depth = 0;
    for (std::size_t i = pos; i < text.size();) {
      const char ch = text[i];
      // Quoted stretches are jumped over whole, so brackets inside strings do not affect the
      // depth.
      if (ch == '"' || ch == '\'') {
        i = quoted_end(text, i);
        if (i == std::string_view::npos) return {std::nullopt, true};
        continue;
      }
      // Only the kind of bracket that opened the value is counted; a list's end is found by square
      // brackets alone, and json_or_literal() judges the contents. Balanced text that does not
      // decode gives no value but is not cut.
      if (ch == c) {
        ++depth;
      } else if (ch == closer && --depth == 0) {
        return {json_or_literal(text.substr(pos, i + 1 - pos))};
      }
      ++i;
    }
    return {std::nullopt, true};
  }
  const std::size_t end = text.find_first_of(",\n\r}", pos);
  const bool to_end = end == std::string_view::npos;
  const std::string piece(utils::strip(text.substr(pos, to_end ? text.size() - pos : end - pos)));
  // In {"score": 7 the text may have stopped before ".5", so the 7 is cut. In a plain "score: 7"
  // it is complete.
  const bool cut = to_end && opened_map;
  if (piece.empty()) return {std::nullopt, cut};
  // JSON comes first so that numbers keep their type. Next come the yes/no and null words in any
  // letter case, and whatever remains is kept as text.
  if (auto v = decode_json(piece)) return {std::move(v), cut};
  const std::string lower = utils::ascii_lower(piece);
  if (lower == "yes" || lower == "true") return {Json(true), cut};
  if (lower == "no" || lower == "false") return {Json(false), cut};
  if (lower == "none" || lower == "null") return {Json(nullptr), cut};
  return {Json(piece), cut};
}

// The members found, cut ones included (they are the Part's salvage), and the names of the cut ones.
std::pair<Json, std::vector<std::string>> salvage_members(std::string_view text, const std::vector<std::string>& keys) {
  Json out = Json::object();
  std::vector<std::string> cut;
  // One brace anywhere in the text decides for all keys whether a bare value at the end counts as
  // cut.
  const bool opened_map = text.find('{') != std::string_view::npos;
  for (const auto& key : keys) {
    auto pos = find_member(text, key);
    if (!pos) continue;
    MemberValue member = read_member_value(text, *pos, opened_map);
    // A key can be cut without having a value, as when the text ends right after its colon, so the
    // two results are recorded separately. If no value was found the map is returned as null
    // rather than as an empty object.
    if (member.cut) cut.push_back(key);
    if (member.value) out[key] = std::move(*member.value);
  }
  return {out.empty() ? Json() : std::move(out), std::move(cut)};
}

// --- Decision -------------------------------------------------------------------------------

const std::vector<std::string>& decision_keys() {
  // Salvage looks for these names only. A spelling added to kAliases must be added here too, or it
  // will be honoured in a decoded map but missed in a broken one.
  static const std::vector<std::string> keys = {
      "mode",         "thought",         "reason",          "score",          "remember_up",    "follow_up",
      "remember",     "coin_intention",  "coin_intent",     "coin",           "fav_intention",  "favorite_intention",
      "collect_intent", "favorite",      "learning_topic",  "replies",        "engagement_signal"};
  return keys;
}

// The spellings accepted for one yes/no member, in order of preference; normalise_decision() skips
// empty names, which fill unused places.
struct AliasGroup {
  std::string_view target;
  std::array<std::string_view, 4> names;
};

constexpr std::array<AliasGroup, 3> kAliases = {{
    {"coin_intention", {"coin_intention", "coin_intent", "coin", ""}},
    {"fav_intention", {"fav_intention", "favorite_intention", "collect_intent", "favorite"}},
    {"remember_up", {"remember_up", "follow_up", "remember", ""}},
}};

Json engagement_signal(bool asks, bool campaign, std::string action, std::string reason) {
  Json es = Json::object();
  es["asks_for_support"] = asks;
  es["keyword_campaign"] = campaign;
  es["suggested_action"] = std::move(action);
  es["reason"] = std::move(reason);
  return es;
}

// Produces the full set of four members whatever came in: a missing or non-object value reads like
// an empty map, so both flags are false and the action is "none". An action outside kActions also
// becomes "none", which leaves callers a closed set of words to handle.
Json normalise_engagement(const Json* decoded) {
  static const Json kEmpty = Json::object();
  const Json& es = decoded && decoded->is_object() ? *decoded : kEmpty;
  const auto flag = [&](std::string_view key) {
    const Json* v = decision_member(es, key);
    return v ? truth(*v) : false;
  };
  std::string action = utils::to_lower(utils::strip(first_truthy_text(es, {"suggested_action"}, "")));
  static const std::array<std::string_view, 5> kActions = {"coin", "like", "none", "comment", "favorite"};
  if (std::find(kActions.begin(), kActions.end(), action) == kActions.end()) action = "none";
  return engagement_signal(flag("asks_for_support"), flag("keyword_campaign"), std::move(action),
                           utils::cp_cut(first_truthy_text(es, {"reason"}, ""), 240));
}

std::string topic_from_title(std::string_view title) {
  static const Regex brackets(R"([【】\[\]《》<>#|]+)");
  static const Regex spaces(R"(\s+)");
  // Brackets become spaces before runs of space are collapsed, so text on either side of a bracket
  // does not join up. Stripping precedes the cut, so leading separators do not use up the short
  // length limit.
  const std::string plain = spaces.replace(brackets.replace(title, " "), " ");
  const std::string topic = utils::cp_cut(utils::strip(plain, " -_:："), 10);
  return topic.empty() ? "视频知识" : topic;
}

bool has_any_term(std::string_view text, std::initializer_list<std::string_view> terms) {
  return std::any_of(terms.begin(), terms.end(), [&](std::string_view t) { return text.find(t) != std::string_view::npos; });
}

}  // namespace

// The reader works on bytes and copies them through, so invalid UTF-8 is mended first. `fixed` has
// to live until read_all() returns because the reader only holds a view; the returned value owns
// its strings.
std::optional<Json> parse_relaxed_literal(std::string_view text) {
  if (!utils::is_valid_utf8(text)) {
    const std::string fixed = utils::fix_utf8(text);
    return LiteralReader(fixed).read_all();
  }
  return LiteralReader(text).read_all();
}

// Accepts text after the first value, so {"score": 8} followed by a closing remark still decodes,
// whereas decode_json() refuses it.
std::optional<Json> decode_json_prefix(std::string_view text) { return sax_decode(text, false); }

std::optional<Json> decode_json(std::string_view text) { return sax_decode(text, true); }

// Takes the first of three message fields that holds non-blank text, so reasoning text is used
// only when the content has none. Wrong types or missing levels lead to an empty result rather
// than an error.
std::string response_text(const Json& reply) {
  const Json* choices = decision_member(reply, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return {};
  const Json* message = decision_member((*choices)[0], "message");
  if (!message) return {};
  for (auto name : {"content", "reasoning_content", "reasoning"}) {
    const Json* v = decision_member(*message, name);
    if (!v) continue;
    if (v->is_string()) {
      const auto text = utils::strip(v->get_ref<const std::string&>());
      if (!text.empty()) return std::string(text);
    } else if (v->is_array()) {
      // Content may arrive as a list of parts; strings and the text of objects are joined without
      // a separator, so a sentence split across parts is whole again.
      std::string joined;
      for (const auto& part : *v) {
        if (part.is_string()) {
          joined += part.get_ref<const std::string&>();
        } else if (part.is_object()) {
          joined += first_truthy_text(part, {"text", "content"}, "");
        }
      }
      const auto text = utils::strip(joined);
      if (!text.empty()) return std::string(text);
    }
  }
  return {};
}

namespace {

// decode_ai_mapping with what its salvage found cut; `map` keeps the cut members.
MappingReading decode_mapping(std::string_view raw, const std::vector<std::string>& expected_keys) {
  // Declared outside the branch because `raw` is pointed at it, and `trimmed` in turn looks into
  // `raw`.
  std::string fixed;
  if (!utils::is_valid_utf8(raw)) {
    fixed = utils::fix_utf8(raw);
    raw = fixed;
  }
  std::string_view trimmed = utils::strip(raw);
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (trimmed.starts_with(kBom)) trimmed.remove_prefix(kBom.size());
  if (trimmed.empty()) return {};

  static const Regex fence_open("^```(?:json|javascript|python)?\\s*", Regex::kIgnoreCase);
  static const Regex fence_close("\\s*```$");
  const std::string cleaned = fence_close.replace(fence_open.replace(trimmed, "", 1), "", 1);

  // Candidates are tried front to back. Text from the first brace goes ahead of the full text,
  // which skips any introduction. Without a brace, a list of members is wrapped in one: "score":
  // 8, "mode": "x", becomes {"score": 8, "mode": "x"} after its outer commas are stripped.
  std::vector<std::string> candidates{cleaned};
  static const Regex bare_key(R"re("?(?:mode|score|thought|reason|learning_topic)"?\s*:)re");
  if (const auto brace = cleaned.find('{'); brace != std::string::npos) {
    candidates.insert(candidates.begin(), cleaned.substr(brace));
  } else if (bare_key.contains(cleaned)) {
    candidates.insert(candidates.begin(), "{" + std::string(utils::strip(utils::strip(cleaned), ",")) + "}");
  }

  static const Regex trailing_comma(R"(,\s*([}\]]))");
  static const Regex py_constant(R"(\b(?:True|False|None)\b)");
  // Indexed because the body may append to the vector, which would invalidate iterators;
  // `candidate` is a copy for the same reason.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string candidate(utils::strip(candidates[i]));
    if (auto v = decode_json_prefix(candidate)) {
      if (v->is_object()) return {std::move(*v), true, {}};
      if (v->is_string()) {
        // A map sent as a JSON string: try the inner text in its turn. It is always shorter,
        // so the list stays finite.
        const std::string inner(utils::strip(v->get_ref<const std::string&>()));
        if (!inner.empty() && inner != candidate) candidates.push_back(inner);
      }
    }
    // Catches maps in Python notation, with single quotes or True and None. Unlike the prefix
    // reading above, it needs the candidate to contain nothing else.
    if (auto v = parse_relaxed_literal(candidate); v && v->is_object()) return {std::move(*v), true, {}};
    // Helps text that mixes notations, such as {"a": true, "b": None,}: JSON refuses None and the
    // last comma, and the literal reader refuses true. After both replacements it is plain JSON.
    std::string repaired = trailing_comma.replace(candidate, [](const Regex::Match& m) { return std::string(m.str(1)); });
    repaired = py_constant.replace(repaired, [](const Regex::Match& m) {
      return std::string(m.str() == "True" ? "true" : m.str() == "False" ? "false" : "null");
    });
    if (auto v = decode_json(repaired); v && v->is_object()) return {std::move(*v), true, {}};
  }
  // No candidate gave a map, so members are searched for in the cleaned text, and the reading is
  // marked as not whole.
  auto [members, cut] = salvage_members(cleaned, expected_keys);
  return {std::move(members), false, std::move(cut)};
}

}  // namespace

Json decode_ai_mapping(std::string_view raw, const std::vector<std::string>& expected_keys) {
  return decode_mapping(raw, expected_keys).map;
}

// Differs from decode_ai_mapping() in dropping members that were cut off, since their values may
// be incomplete. Their names stay in `cut` for salvage_note(). If nothing else was read the map
// becomes null, which callers take as no decision.
MappingReading read_ai_mapping(std::string_view raw, const std::vector<std::string>& expected_keys) {
  MappingReading reading = decode_mapping(raw, expected_keys);
  if (reading.map.is_object() && !reading.cut.empty()) {
    for (const auto& key : reading.cut) reading.map.erase(key);
    if (reading.map.empty()) reading.map = Json();
  }
  return reading;
}

// Meant for readings that are not whole. Names the dropped members when there are any; otherwise
// it only says that the answer was read item by item.
std::string salvage_note(const MappingReading& reading) {
  if (!reading.cut.empty()) return "回答中途截断，未写完的 " + utils::join(reading.cut, "、") + " 已舍弃";
  return "回答不是完整的JSON对象，已逐项读取";
}

// A value that utils::score_of() accepts is usable as it stands. Failing that, a number is taken
// from the value or from its text form, and within 0 to 10 it counts as repaired. Booleans are
// excluded, so true is not read as 1.
ModelAnswer<double> read_model_score(const Json& value) {
  if (value.is_null()) return {AnswerState::kUnusable, 0.0, "没有评分"};
  if (const std::optional<double> score = utils::score_of(value)) return {AnswerState::kUsable, *score, {}};
  const std::string text = py_str(value);
  std::optional<double> number;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (!value.is_boolean()) {
    if (const auto in_text = utils::first_number_in(text)) number = in_text->value;
  }
  if (!number) return {AnswerState::kUnusable, 0.0, "评分「" + utils::cp_cut(text, 40) + "」不是数字"};
  if (!std::isfinite(*number) || *number < 0.0 || *number > 10.0) {
    return {AnswerState::kUnusable, 0.0, "评分 " + utils::cp_cut(text, 40) + " 不在 0-10 之内"};
  }
  // Adding 0.0 turns -0.0, which passes the range check above, into plain 0.0.
  return {AnswerState::kRepaired, *number + 0.0, "评分取自文本「" + utils::cp_cut(text, 40) + "」"};
}

// Estimates a decision without the model, from text lengths, title words and an optional visual
// score. Length steps add up: subtitles of length 600 earn 0.9 + 0.5, which with the base and a
// subject term gives 4.7 + 1.4 + 0.6 = 6.7. The yes/no intentions stay false.
VideoDecision local_fallback_decision(std::string_view title, std::string_view subtitle_text,
                                      std::string_view comment_text, std::string_view danmaku_text,
                                      std::optional<double> visual_score) {
  const std::size_t s = utils::cp_len(utils::strip(subtitle_text));
  const std::size_t c = utils::cp_len(utils::strip(comment_text));
  // The additions run in this fixed order so that the rounded result is reproducible.
  double score = 4.7;
  if (s >= 150) score += 0.9;
  if (s >= 500) score += 0.5;
  if (s >= 1200) score += 0.4;
  if (c >= 150) score += 0.2;
  if (c >= 500) score += 0.2;
  if (utils::cp_len(utils::strip(danmaku_text)) >= 80) score += 0.1;
  // Each point away from 5 moves the score by 0.15, at most 0.5 either way: 8 adds 0.45 and 10
  // adds 0.5. NaN is left out because clamp would pass it on and spoil the whole sum.
  if (visual_score && !std::isnan(*visual_score)) score += std::clamp((*visual_score - 5.0) * 0.15, -0.5, 0.5);

  // Lower-casing lets "Reaction" match its term. Only the start of the subtitles is searched, and
  // each term list counts once however many of its words occur; if both lists match, they cancel
  // out.
  const std::string haystack = utils::to_lower(std::string(title) + "\n" + utils::cp_cut(subtitle_text, 800));
  if (has_any_term(haystack, {"教程", "原理", "分析", "研究", "科普", "技术", "代码", "编程", "维修", "实验", "方法", "指南",
                              "经验", "评测", "简历", "医学", "历史", "经济"})) {
    score += 0.6;
  }
  if (has_any_term(haystack, {"搞笑", "整活", "鬼畜", "高光", "集锦", "对局", "抽卡", "reaction"})) score -= 0.6;
  // All additions together reach 8.1, so the upper bound does take effect and holds the local
  // estimate to 7.5.
  score = round1(std::clamp(score, 3.0, 7.5));
  // Uses the rounded score. Subtitles of length 150 alone give 4.7 + 0.9 = 5.6, which is not
  // enough; a subject term lifts that to 6.2 and a topic is derived from the title.
  const bool learnable = s >= 150 && score >= 6.0;

  Json d = Json::object();
  d["mode"] = "本地兜底";
  d["thought"] = "AI结构化结果不可用；按字幕(" + std::to_string(s) + "字)和讨论信息保守评估";
  d["score"] = score;
  d["remember_up"] = false;
  d["coin_intention"] = false;
  d["fav_intention"] = false;
  d["learning_topic"] = learnable ? topic_from_title(title) : "";
  d["replies"] = Json::array();
  d["engagement_signal"] = engagement_signal(false, false, "none", "local fallback");
  return d;
}

namespace {

// The decision of a decoded map (cut members already left out) and the reading of its score.
std::pair<VideoDecision, ModelAnswer<double>> normalise_decision(const Json& data, const VideoDecision& local) {
  // Starts from a copy, so members not handled below pass through unchanged; the known ones are
  // then overwritten with checked values.
  VideoDecision d = data;
  for (const auto& group : kAliases) {
    bool value = false;
    for (auto name : group.names) {
      // The first spelling present decides, even when its value is false: with coin_intention
      // false and coin true the result is false. If none is present the member is still written,
      // as false.
      if (const Json* v = name.empty() ? nullptr : decision_member(data, name)) {
        value = truth(*v);
        break;
      }
    }
    d[group.target] = value;
  }
  const Json* score_member = decision_member(data, "score");
  ModelAnswer<double> score = read_model_score(score_member ? *score_member : Json());
  // An unreadable score is replaced by the local estimate, so the member is a number either way.
  // `local` must contain "score", because indexing a const Json with a missing key is undefined;
  // local_fallback_decision() sets it.
  d["score"] = score.readable() ? round1(score.value) : local["score"].get<double>();
  d["mode"] = utils::cp_cut(first_truthy_text(data, {"mode"}, "普通"), 20);
  d["thought"] = utils::cp_cut(first_truthy_text(data, {"thought", "reason"}, "AI已完成内容判断"), 500);
  d["learning_topic"] = utils::cp_cut(utils::strip(first_truthy_text(data, {"learning_topic"}, "")), 30);
  const Json* replies = decision_member(data, "replies");
  d["replies"] = replies && replies->is_array() ? *replies : Json::array();
  d["engagement_signal"] = normalise_engagement(decision_member(data, "engagement_signal"));
  return {std::move(d), std::move(score)};
}

}  // namespace

// The local estimate is built first because it serves twice: as the entire result when no map was
// read, and as the source of the score when only that is unreadable. Salvaged members or a score
// taken from text lower the state to repaired, with the reasons joined in the note.
ModelAnswer<VideoDecision> read_video_decision(std::string_view raw, const LocalEstimateInputs& in) {
  VideoDecision local = local_fallback_decision(in.title, in.subtitle_text, in.comment_text, in.danmaku_text,
                                                in.visual_score);
  const MappingReading reading = read_ai_mapping(raw, decision_keys());
  if (!reading.map.is_object()) {
    return {AnswerState::kUnusable, std::move(local),
            reading.cut.empty() ? std::string(kNoDecisionInAnswer) : salvage_note(reading)};
  }
  auto [decision, score] = normalise_decision(reading.map, local);
  // A decision without a readable score is unusable, but the model's other members are still
  // returned along with the local score. The note says why, and also mentions salvage if that was
  // needed.
  if (!score.readable()) {
    std::string why = std::move(score.note);
    if (!reading.whole) why += "；" + salvage_note(reading);
    return {AnswerState::kUnusable, std::move(decision), std::move(why)};
  }
  std::vector<std::string> notes;
  if (!reading.whole) notes.push_back(salvage_note(reading));
  if (score.state == AnswerState::kRepaired) notes.push_back(std::move(score.note));
  if (notes.empty()) return {AnswerState::kUsable, std::move(decision), {}};
  return {AnswerState::kRepaired, std::move(decision), utils::join(notes, "；")};
}

// Stricter than the video path: the stretch from the first opening brace to the last closing one
// must be valid JSON, with no repair or salvage, so a damaged answer is unusable. Text around the
// object is ignored.
ModelAnswer<FollowDecision> read_follow_decision(std::string_view answer) {
  const auto open = answer.find('{');
  const auto close = answer.rfind('}');
  if (open == std::string_view::npos) return {AnswerState::kUnusable, {}, "回答中没有JSON对象"};
  if (close == std::string_view::npos || close < open) return {AnswerState::kUnusable, {}, "回答中途截断，JSON对象没有结束"};
  const std::optional<Json> decoded = decode_json(answer.substr(open, close - open + 1));
  if (!decoded || !decoded->is_object()) return {AnswerState::kUnusable, {}, "回答中的JSON对象无法解析"};
  FollowDecision decision;
  const Json* action = decision_member(*decoded, "action");
  // An absent or null action leaves FollowDecision's initial value in place, and that value goes
  // through the same check as one from the model.
  if (action && !action->is_null()) {
    if (!action->is_string()) return {AnswerState::kUnusable, {}, "action 不是文本: " + utils::cp_cut(py_str(*action), 40)};
    decision.action = utils::to_lower(std::string(utils::strip(action->get_ref<const std::string&>())));
  }
  // Compared after stripping and lower-casing, so " Follow " passes. Anything outside the three
  // words makes the answer unusable instead of being mapped to "none".
  if (decision.action != "follow" && decision.action != "unfollow" && decision.action != "none") {
    return {AnswerState::kUnusable, {}, "action「" + utils::cp_cut(decision.action, 40) + "」不是 follow/unfollow/none"};
  }
  if (const Json* reason = decision_member(*decoded, "reason"); reason && !reason->is_null()) {
    decision.reason = reason->is_string() ? reason->get<std::string>() : py_str(*reason);
  }
  return {AnswerState::kUsable, std::move(decision), {}};
}

// The flag is true only when no member at all could be read and the local estimate was returned in
// full. Unlike read_video_decision(), this goes through decode_ai_mapping(), so members that were
// cut off are kept, and a score borrowed from the local estimate is not reported.
std::pair<VideoDecision, bool> parse_video_decision(std::string_view raw, const LocalEstimateInputs& in) {
  VideoDecision local = local_fallback_decision(in.title, in.subtitle_text, in.comment_text, in.danmaku_text,
                                                in.visual_score);
  const Json data = decode_ai_mapping(raw, decision_keys());
  if (data.is_null()) return {std::move(local), true};
  return {normalise_decision(data, local).first, false};
}

}  // namespace mirawen::brain
