/*
 * Turns panel messages and raw child output into readable log lines, and keeps the panel's own
 * lines both in memory and in a size-capped file. A message passes through log_line, which adds
 * the clock, stores the line under the log's mutex and then prints it. Reading goes the other way:
 * the tail of the file, or the memory when no file can be read, is split into lines, stripped of
 * terminal escapes and normalized. Normalizing uses a small parser for printed site results, so
 * that a raw map becomes one sentence. The file helpers take no lock themselves; PanelLog holds
 * its mutex around them.
 */
#include "web_panel/panel_log.hpp"

#include "utils/display.hpp"
#include "utils/json.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;

namespace mirawen::web_panel {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Position of the first "DD:DD:DD" in the text, or npos.
std::size_t find_clock(std::string_view s) {
  // Only the shape is checked, not the ranges, so "99:99:99" also counts as a clock. Text shorter
  // than 8 characters never enters the loop.
  for (std::size_t i = 0; i + 8 <= s.size(); ++i) {
    if (is_digit(s[i]) && is_digit(s[i + 1]) && s[i + 2] == ':' && is_digit(s[i + 3]) && is_digit(s[i + 4]) &&
        s[i + 5] == ':' && is_digit(s[i + 6]) && is_digit(s[i + 7])) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Reads the literal a child prints for a site result: maps, lists and tuples of quoted texts,
// numbers, True, False and None. Anything else fails the whole parse.
class LiteralParser {
 public:
  explicit LiteralParser(std::string_view s) : s_(s) {}

  // Succeeds only when one value fills the whole text, apart from blanks around it: "{'a': 1} x"
  // gives nothing.
  std::optional<Json> parse() {
    auto v = value(0);
    skip_ws();
    if (!v || pos_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  // Maps and sequences read their members with depth + 1, so this limit bounds the recursion, and
  // with it the stack, however deeply a child's output nests its brackets.
  static constexpr int kMaxDepth = 64;

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool eat(char c) {
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  std::optional<Json> value(int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    skip_ws();
    if (pos_ >= s_.size()) return std::nullopt;
    char c = s_[pos_];
    if (c == '{') return map(depth);
    if (c == '[') return sequence(depth, ']');
    if (c == '(') return sequence(depth, ')');
    if (c == '\'' || c == '"') return text();
    for (auto [word, v] : {std::pair{std::string_view("True"), Json(true)}, std::pair{std::string_view("False"), Json(false)},
                           std::pair{std::string_view("None"), Json(nullptr)}}) {
      // Only the start of the word is compared. For "Truex" the leftover "x" then fails in the
      // caller, which expects a separator, a closing bracket or the end.
      if (s_.substr(pos_).starts_with(word)) {
        pos_ += word.size();
        return v;
      }
    }
    return number();
  }

  std::optional<Json> map(int depth) {
    ++pos_;
    Json out = Json::object();
    if (eat('}')) return out;
    while (true) {
      auto key = value(depth + 1);
      if (!key || !eat(':')) return std::nullopt;
      auto v = value(depth + 1);
      if (!v) return std::nullopt;
      // JSON keys must be texts, so any other key is stored as its JSON text: {1: 2} becomes {"1":
      // 2}. When a key repeats, the last value wins.
      out[key->is_string() ? key->get<std::string>() : key->dump()] = std::move(*v);
      if (eat('}')) return out;
      if (!eat(',')) return std::nullopt;
      // A closing bracket may follow a comma directly, so a trailing comma is accepted.
      if (eat('}')) return out;
    }
  }

  // Lists and tuples both become JSON arrays. The bracket check after the comma is what lets a
  // one-element tuple such as (5,) parse.
  std::optional<Json> sequence(int depth, char close) {
    ++pos_;
    Json out = Json::array();
    if (eat(close)) return out;
    while (true) {
      auto v = value(depth + 1);
      if (!v) return std::nullopt;
      out.push_back(std::move(*v));
      if (eat(close)) return out;
      if (!eat(',')) return std::nullopt;
      if (eat(close)) return out;
    }
  }

  std::optional<Json> text() {
    char quote = s_[pos_++];
    std::string out;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      // Only the quote that opened the text ends it, so "it's" in double quotes keeps its
      // apostrophe.
      if (c == quote) return Json(utils::fix_utf8(out));
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) return std::nullopt;
      char e = s_[pos_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'x': case 'u': case 'U': {
          // The three escapes take exactly 2, 4 or 8 hex digits. The number is a code point, not a
          // byte: \xe9 becomes "é", which takes two bytes in UTF-8.
          std::size_t len = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          if (pos_ + len > s_.size()) return std::nullopt;
          unsigned cp = 0;
          auto [end, ec] = std::from_chars(s_.data() + pos_, s_.data() + pos_ + len, cp, 16);
          // Comparing the end pointer refuses a partly valid escape such as \x4g, where from_chars
          // would stop after the first digit without an error.
          if (ec != std::errc() || end != s_.data() + pos_ + len || cp > 0x10FFFF) return std::nullopt;
          pos_ += len;
          out += utils::to_utf8(static_cast<char32_t>(cp));
          break;
        }
        default: out += e; break;  // \\, \', \" and unknown escapes keep the character
      }
    }
    return std::nullopt;
  }

  std::optional<Json> number() {
    std::size_t start = pos_;
    if (pos_ < s_.size() && (s_[pos_] == '-' || s_[pos_] == '+')) ++pos_;
    bool real = false;
    // A sign is accepted here only directly after an exponent letter, as in 1e-5. Looking at pos_
    // - 1 cannot run before the text, because a sign at the very start was already consumed above.
    while (pos_ < s_.size() && (is_digit(s_[pos_]) || s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E' ||
                                ((s_[pos_] == '-' || s_[pos_] == '+') && (s_[pos_ - 1] == 'e' || s_[pos_ - 1] == 'E')))) {
      real = real || !is_digit(s_[pos_]);
      ++pos_;
    }
    std::string_view digits = s_.substr(start, pos_ - start);
    // std::from_chars does not accept a leading plus sign.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits == "-") return std::nullopt;
    if (!real) {
      long long v = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      // An integer too large for long long does not fail here; it falls through and is read as a
      // double, losing precision.
      if (ec == std::errc() && end == digits.data() + digits.size()) return Json(v);
    }
    double d = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return Json(d);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// How a printed value reads as text (a number as written, a text as itself).
std::string value_text(const Json& v) {
  // A text comes back without quotes, so a code printed as '-509' and one printed as -509 compare
  // equal in the caller.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

std::string read_text_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + file.string());
  return utils::fix_utf8(buf.str());
}

// Where the last `n` lines of the text begin (lines end with "\n"; a final one may lack it).
std::size_t tail_start(std::string_view text, std::size_t n) {
  std::size_t pos = text.size();
  // The newline that ends the text closes its last line and must not count as the start of
  // another. For "a\nb\nc\n" and n = 2, pos starts at 5, the search finds the newline at 3 and
  // then the one at 1, and the result is 2, where "b" begins.
  if (pos > 0 && text[pos - 1] == '\n') --pos;
  for (std::size_t k = 1; pos > 0; ++k) {
    std::size_t nl = text.rfind('\n', pos - 1);
    if (nl == std::string_view::npos) return 0;
    if (k == n) return nl + 1;
    pos = nl;
  }
  return 0;
}

// The bytes holding the last `n` lines of a file, starting at a line's beginning. Read from the
// end in growing pieces: a full log is 2 MiB and a view wants only its end.
std::string read_last_lines(const fs::path& file, std::size_t n) {
  std::ifstream in(file, std::ios::binary);
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (!in || ec) throw std::runtime_error("cannot read " + file.string());
  // Log lines rarely pass 200 bytes, so the first piece mostly suffices.
  for (std::uintmax_t want = std::max<std::uintmax_t>(16 * 1024, n * 200);; want *= 2) {
    std::uintmax_t from = size > want ? size - want : 0;
    std::string bytes(static_cast<std::size_t>(size - from), '\0');
    // A short read, as when the file shrank after its size was taken, leaves the stream in a
    // failed state, and the next, larger round could not read without this.
    in.clear();
    in.seekg(static_cast<std::streamoff>(from));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) throw std::runtime_error("cannot read " + file.string());
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    std::size_t start = tail_start(bytes, n);
    // A start above 0 proves that a newline precedes the wanted lines, so the first of them is
    // whole. A start of 0 in a piece from the middle of the file may mean a cut line, so the piece
    // doubles until it is enough or reaches the file's beginning.
    if (start > 0 || from == 0) {
      bytes.erase(0, start);
      return bytes;
    }
  }
}

// The size rule: a file beyond the limit keeps only its last characters.
void cap_runtime_log(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  // The error must be tested first: a failed file_size returns the largest possible value. A file
  // that does not exist yet ends here too.
  if (ec || size <= RUNTIME_LOG_MAX_BYTES) return;
  // The limit counts bytes but the cut counts characters, so it never splits a multi-byte
  // character. It may still begin in the middle of a line.
  std::u32string text = utils::to_u32(read_text_file(file));
  if (text.size() > RUNTIME_LOG_KEEP_CHARS) text.erase(0, text.size() - RUNTIME_LOG_KEEP_CHARS);
  utils::atomic_write_file(file, utils::to_utf8(text));
}

void append_line(const fs::path& file, std::string_view line) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << line << '\n';
}

// Removes terminal escape sequences: ESC "[" parameters 0-? intermediates space-/ and a final @-~.
std::string strip_escapes(std::string_view s) {
  std::size_t first = s.find('\x1b');
  if (first == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, first));
  out.reserve(s.size());
  for (std::size_t i = first; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < s.size() && s[j] >= '0' && s[j] <= '?') ++j;
      while (j < s.size() && s[j] >= ' ' && s[j] <= '/') ++j;
      if (j < s.size() && s[j] >= '@' && s[j] <= '~') {
        // Jumps to the final byte, which the loop's ++i then passes: "\x1b[31mred\x1b[0m" gives
        // "red". A sequence without a valid final byte is kept as it is.
        i = j;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::string clock_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

PanelLog::PanelLog(fs::path file) : file_(std::move(file)) {}

std::string PanelLog::log_line(std::string_view message) {
  std::string line = "[" + clock_text() + "] " + utils::shown_text(message);
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
    if (lines_.size() > PANEL_LOG_MAX_LINES) {
      // Cutting back to 400 rather than 500 means that the front of the vector is erased once in
      // about a hundred lines, not for every new one.
      lines_.erase(lines_.begin(), lines_.end() - static_cast<std::ptrdiff_t>(PANEL_LOG_KEEP_LINES));
    }
    _append_runtime_log(file_, line);
  }
  // Printed after the lock is released, so a slow standard output does not hold up other threads
  // that log or read. Lines of several threads may therefore be printed in another order than they
  // were stored.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return line;
}

std::vector<std::string> PanelLog::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> PanelLog::read_back(int limit) const {
  // Held during the whole read, so that no append or size cut changes the file halfway.
  // _read_runtime_log gets lines_ by reference and relies on this lock.
  std::lock_guard lock(mutex_);
  return _read_runtime_log(file_, lines_, limit);
}

void PanelLog::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
  std::error_code ec;
  if (fs::exists(file_, ec)) fs::resize_file(file_, 0, ec);
}

std::string _strip_terminal_escapes(std::string_view line) { return strip_escapes(line); }

// The size check, the rewrite and the append are separate steps, so callers sharing a file must
// take turns, as log_line does under its mutex. The size is checked before the append, so the file
// may pass the limit by the new line until the next call.
void _append_runtime_log(const fs::path& file, std::string_view line) {
  try {
    std::error_code ec;
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
    cap_runtime_log(file);
    append_line(file, line);
  } catch (const std::exception&) {
    // A log line that cannot be written must not fail the work that logged it.
  }
}

std::string _normalize_platform_result_line(std::string_view line) {
  std::string_view text = utils::strip(line);
  std::string_view prefix;
  std::string_view candidate = text;
  if (!text.empty() && text.front() == '[') {
    std::size_t i = 1;
    while (i < text.size() && (is_digit(text[i]) || text[i] == ':')) ++i;
    // Requires at least one digit or colon between the brackets, so "[12:30:05] {...}" is split
    // into clock and candidate, while "[]" or "[WARN]" stays part of the text.
    if (i > 1 && i < text.size() && text[i] == ']') {
      std::size_t rest = i + 1;
      while (rest < text.size() && (text[rest] == ' ' || text[rest] == '\t')) ++rest;
      prefix = text.substr(0, rest);
      candidate = text.substr(rest);
    }
  }
  std::optional<Json> parsed;
  if (candidate.size() >= 2 && candidate.front() == '{' && candidate.back() == '}') {
    parsed = LiteralParser(candidate).parse();
  }
  // Ordinary output, a map that does not parse and a map without "code" all end here and keep
  // their whole text, including a bracketed clock.
  if (!parsed || !parsed->is_object() || !parsed->contains("code")) return utils::shown_text(text);
  const Json& code = (*parsed)["code"];
  std::string code_text = value_text(code);
  if (code_text == "-509") return std::string(prefix) + "[WARN] [PLATFORM] B站请求频率受限（-509），将在 10 秒后重试";
  if (code_text == "21047") {
    return std::string(prefix) + "[WARN] [PLATFORM] 私信未发送：对方主动回复或关注前，平台最多允许发送 1 条";
  }
  std::string message;
  for (const char* key : {"message", "msg"}) {
    auto it = parsed->find(key);
    // A null or empty "message" lets "msg" supply the explanation instead.
    if (it != parsed->end() && !it->is_null() && !(it->is_string() && it->get_ref<const std::string&>().empty())) {
      message = value_text(*it);
      break;
    }
  }
  message = std::string(utils::strip(message));
  if (message.empty()) message = "平台未提供说明";
  // Only a null code or a numeric zero counts as information; a zero printed as quoted text is
  // shown as a warning.
  bool info = code.is_null() || (code.is_number() && code.get<double>() == 0);
  return std::string(prefix) +
         utils::redact_sensitive_text(std::string(info ? "[INFO]" : "[WARN]") + " [PLATFORM] B站返回代码 " + code_text +
                                      "：" + message);
}

std::string _timestamp_runtime_line(std::string_view line) {
  std::string cleaned = _normalize_platform_result_line(line);
  if (cleaned.empty()) return cleaned;
  // A clock anywhere in the line is enough, so a child's own time is kept and no second one is
  // added.
  if (find_clock(cleaned) != std::string::npos) return cleaned;
  return "[" + clock_text() + "] " + cleaned;
}

std::pair<std::string, std::size_t> _runtime_log_sort_key(std::string_view line, std::size_t position) {
  std::size_t at = find_clock(line);
  // Clocks have a fixed width, so comparing them as text orders them by time. Lines without one
  // sort behind real times, and the position keeps lines of the same second in their given order.
  return {at == std::string_view::npos ? std::string("99:99:99") : std::string(line.substr(at, 8)), position};
}

std::vector<std::string> _read_runtime_log(const fs::path& file, const std::vector<std::string>& memory, int limit) {
  std::size_t n = static_cast<std::size_t>(std::clamp(limit, 1, 5000));
  std::vector<std::string> raw;
  bool from_file = false;
  std::error_code ec;
  if (fs::is_regular_file(file, ec)) {
    try {
      // A line break is never part of a multi-byte character, so decoding the tail alone gives
      // the same text as decoding the whole file.
      std::string text = read_last_lines(file, n);
      if (!utils::is_valid_utf8(text)) text = utils::fix_utf8(text);
      // An existing but empty file counts as read, so the view is then empty and does not fall
      // back to memory.
      from_file = true;
      std::size_t start = 0;
      while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view l(text.data() + start, end - start);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        raw.emplace_back(l);
        start = end + 1;
      }
    } catch (const std::exception&) {
      from_file = false;
    }
  }
  // Replaces whatever was collected before a failure, so lines of the file and of memory never
  // mix.
  if (!from_file) raw = memory;
  if (raw.size() > n) raw.erase(raw.begin(), raw.end() - static_cast<std::ptrdiff_t>(n));
  // Escapes go first: a colour code in front of a printed map would otherwise hide the opening
  // brace or clock that the normalizing looks for.
  for (auto& l : raw) l = _normalize_platform_result_line(strip_escapes(l));
  return raw;
}

}  // namespace mirawen::web_panel
