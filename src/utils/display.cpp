#include "utils/display.hpp"

#include "utils/net_failure.hpp"
#include "utils/regex.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <streambuf>

namespace mirawen::utils {
namespace {

struct LevelStyle {
  std::string_view level;
  std::string_view colour;
  std::string_view icon;
};

constexpr std::string_view kWhite = "\033[37m";
constexpr std::string_view kReset = "\033[0m";

constexpr LevelStyle kLevels[] = {
    {"INFO", kWhite, "[INFO]"},          {"SUCCESS", "\033[32m", "[OK]"},    {"WARN", "\033[33m", "[WARN]"},
    {"ERROR", "\033[31m", "[ERROR]"},    {"SCAN", "\033[36m", "[SCAN]"},     {"EYE", "\033[35m", "[EYE]"},
    {"BRAIN", "\033[34m", "[BRAIN]"},    {"ACT", "\033[32m", "[FAST]"},      {"MEM", "\033[94m", "[MEM]"},
    {"NOTE", kWhite, "[NOTE]"},          {"COIN", "\033[33m", "[COIN]"},     {"DIAG", "\033[90m", "[DIAG]"},
    {"LEARN", "\033[95m", "[LEARN]"},    {"ENERGY", "\033[96m", "[FAST]"},   {"LOGIN", "\033[93m", "[LOGIN]"},
    {"CONFIG", "\033[92m", "[CONFIG]"},  {"KB", "\033[95m", "[KB]"},         {"INTEREST", "\033[93m", "[TARGET]"},
    {"COMMENT", "\033[96m", "[MSG]"},    {"EVOLVE", "\033[95m", "[EVOLVE]"}, {"SUBTITLE", "\033[36m", "[SUB]"},
    {"DM", kWhite, "[DM]"},
};

const LevelStyle& style_of(std::string_view level) {
  static constexpr LevelStyle kOther{"", kWhite, "[INFO]"};
  for (const auto& s : kLevels) {
    if (s.level == level) return s;
  }
  return kOther;
}

// A secret's name, the separator as written, then the value up to a delimiter. A quote may close
// the name, so JSON texts such as "api_key": "sk-..." are covered as well; the word Bearer may
// follow an opening quote or "=" too, so that the token after it, not the word, is hidden.
// A new name goes into may_start_name as well. The pattern is tried at chosen places only: \G
// holds it to the place it is tried at.
const Regex& sensitive_pattern() {
  static const Regex re(
      R"(\G(SESSDATA|bili_jct|DedeUserID|ac_time_value|access_token|refresh_token|api[_ \-]?key|authorization|password))"
      R"((["']?(?:\s*[=:]\s*["']?Bearer\s+|\s*[=:]\s*["']?|\s+Bearer\s+)))"
      R"([^,\s"'};]+)",
      Regex::kIgnoreCase);
  return re;
}

// Whether `name` (lower case) may stand at `i`, told from ASCII alone: ASCII letters compare
// caselessly, and a byte beyond ASCII may be a character the caseless pattern folds to a letter
// ("ſ" U+017F for "s", "K" U+212A for "k"), so it leaves the answer to the pattern.
bool may_be_name(std::string_view text, std::size_t i, std::string_view name) {
  for (std::size_t k = 1; k < name.size(); ++k) {
    if (i + k >= text.size()) return false;
    auto c = static_cast<unsigned char>(text[i + k]);
    if (c >= 0x80) return true;
    if (c != name[k] && (c | 0x20) != name[k]) return false;
  }
  return true;
}

// Whether a name of the pattern may begin at `i`. The pattern is tried only where this holds,
// which finds the same matches as searching the whole line at a fraction of the cost: most log
// lines hold no name at all.
bool may_start_name(std::string_view text, std::size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  if (c == 0xC5) return true;  // "ſ" for the "s" of SESSDATA
  if (c < 'A' || c > 'z') return false;
  switch (c | 0x20) {
    case 's': return may_be_name(text, i, "sessdata");
    case 'b': return may_be_name(text, i, "bili_jct");
    case 'd': return may_be_name(text, i, "dedeuserid");
    case 'a':
      return may_be_name(text, i, "ac_time_value") || may_be_name(text, i, "access_token") ||
             may_be_name(text, i, "api") || may_be_name(text, i, "authorization");
    case 'r': return may_be_name(text, i, "refresh_token");
    case 'p': return may_be_name(text, i, "password");
    default: return false;
  }
}

std::string redact_valid(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!may_start_name(text, i)) continue;
    auto m = sensitive_pattern().search(text, i);
    if (!m) continue;
    if (out.empty()) out.reserve(text.size() + 8);
    out.append(text, copied, m->end(2) - copied);
    out += "***";
    copied = m->end();
    i = copied - 1;
  }
  if (copied == 0) return std::string(text);
  out.append(text, copied);
  return out;
}

std::shared_mutex g_quiet_mutex;  // guards g_quiet_source
std::function<bool()> g_quiet_source;
std::mutex g_output_mutex;

bool quiet_mode() {
  // Called outside the lock: the source takes the settings' lock, under which the settings'
  // first load installs the source.
  std::function<bool()> source;
  {
    std::shared_lock lock(g_quiet_mutex);
    source = g_quiet_source;
  }
  if (!source) return false;
  try {
    return source();
  } catch (...) {
    return false;
  }
}

}  // namespace

void set_quiet_mode_source(std::function<bool()> source) {
  std::unique_lock lock(g_quiet_mutex);
  g_quiet_source = std::move(source);
}

std::string redact_sensitive_text(std::string_view text) {
  return is_valid_utf8(text) ? redact_valid(text) : redact_valid(fix_utf8(text));
}

std::string readable_size(std::uintmax_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // 1023.96 KB would print as "1024.0 KB": the next unit takes it.
  while (value >= 1023.95 && unit + 1 < std::size(kUnits)) value /= 1024.0, ++unit;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
  return buf;
}

std::string mask_secret(std::string_view value) {
  if (value.empty()) return "(未配置)";
  std::size_t n = cp_len(value);
  if (n <= 12) return std::string(n, '*');
  return cp_substr(value, 0, 6) + "..." + cp_substr(value, n - 4);
}

namespace {

void append_frame(std::string& out, std::string_view level, const LevelStyle& style) {
  out += style.icon;
  // An icon that is the level's own name in brackets says it already: "[LOGIN] msg", never
  // "[LOGIN] [LOGIN  ] msg".
  const bool icon_names_level =
      style.icon.size() == level.size() + 2 && style.icon.substr(1, level.size()) == level;
  if (!icon_names_level) {
    out += " [";
    out += level;
    for (std::size_t n = cp_len(level); n < 7; ++n) out += ' ';
    out += "]";
  }
  out += ' ';
}

// Appends the uncoloured line to `out`; false when quiet mode drops it.
bool append_line(std::string& out, std::string_view msg, std::string_view level, const LevelStyle& style) {
  if ((level == "INFO" || level == "SCAN" || level == "DM") && quiet_mode()) return false;
  append_frame(out, level, style);
  out += shown_text(msg);
  return true;
}

}  // namespace

std::string shown_text(std::string_view msg) { return failure_words(redact_sensitive_text(msg)); }

std::string format_log_line(std::string_view msg, std::string_view level) {
  std::string line;
  append_line(line, msg, level, style_of(level));
  return line;
}

namespace {

void write_line(std::FILE* stream, std::string_view colour, std::string_view line) {
  std::string out;
  out.reserve(line.size() + 16);
  const bool paint = ::isatty(::fileno(stream)) == 1;
  if (paint) out += colour;
  out += line;
  if (paint) out += kReset;
  out += '\n';
  // One write per line: the panel reads children's output (standard error merged into it) line by
  // line as it comes.
  std::lock_guard lock(g_output_mutex);
  std::fwrite(out.data(), 1, out.size(), stream);
  std::fflush(stream);
}

void log_to(std::FILE* stream, std::string_view msg, std::string_view level) {
  const LevelStyle& style = style_of(level);
  std::string line;
  line.reserve(msg.size() + 32);
  if (append_line(line, msg, level, style)) write_line(stream, style.colour, line);
}

}  // namespace

void log(std::string_view msg, std::string_view level) { log_to(stdout, msg, level); }

void log_failure(std::string_view msg, std::string_view level) { log_to(stderr, msg, level); }

void log_failure_detail(std::string_view where, std::string_view detail) {
  const char* on = std::getenv("MIRAWEN_DEBUG");
  if (!on || !parse_switch(on).value_or(false)) return;
  const LevelStyle& style = style_of("DEBUG");
  std::string line;
  append_frame(line, "DEBUG", style);
  line += redact_sensitive_text(std::string(where) + ": " + std::string(detail));
  write_line(stderr, style.colour, line);
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

void print_coloured_line(std::string_view colour, std::string_view line) { write_line(stdout, colour, line); }

namespace {

// Passes text on to the stream buffer it wraps, without the colour codes in it. A code may arrive
// in pieces, so the start of one is held back until it is known to be a code or plain text.
class ColourStrippingBuf : public std::streambuf {
 public:
  void wrap(std::streambuf* target) { target_ = target; }
  bool wraps_cout() const { return std::cout.rdbuf() == this; }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // std::cout is written from several threads (chunked speech recognition, the tray).
    std::lock_guard lock(mutex_);
    std::string out;
    for (std::streamsize i = 0; i < n; ++i) take(s[i], out);
    if (!out.empty()) target_->sputn(out.data(), static_cast<std::streamsize>(out.size()));
    return n;
  }

  int sync() override {
    std::lock_guard lock(mutex_);
    return target_->pubsync();
  }

 private:
  void take(char c, std::string& out) {
    // Longer than any colour code: no code, the text goes out as written.
    constexpr std::size_t kLongestCode = 16;
    if (held_.empty()) {
      if (c == '\033') {
        held_ = c;
      } else {
        out += c;
      }
      return;
    }
    const bool code_goes_on = held_.size() == 1 ? c == '[' : ((c >= '0' && c <= '9') || c == ';');
    if (code_goes_on && held_.size() < kLongestCode) {
      held_ += c;
    } else if (c == 'm' && held_.size() >= 2) {
      held_.clear();
    } else {
      out += held_;
      held_.clear();
      take(c, out);
    }
  }

  std::mutex mutex_;
  std::streambuf* target_ = nullptr;
  std::string held_;
};

}  // namespace

void drop_cout_colours_unless_terminal() {
  // Never destroyed: std::cout is flushed at exit, after the function's statics are gone.
  static ColourStrippingBuf* const filter = new ColourStrippingBuf;
  if (stdout_is_terminal() || filter->wraps_cout()) return;
  filter->wrap(std::cout.rdbuf());
  std::cout.rdbuf(filter);
}

}  // namespace mirawen::utils
