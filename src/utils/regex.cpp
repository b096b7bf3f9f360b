/*
 * Wraps PCRE2 behind a compiled pattern and match results that hold byte offsets. The constructor
 * compiles once; match, search and full_match differ only in the options they hand to run, which
 * does the matching and copies the offsets out. find_all repeats run across the subject, and
 * replace and split rebuild text from the gaps between its matches. A Match views the subject and
 * points back to its Regex, so the subject must outlive it, and the Regex must stay in place while
 * groups are looked up by name.
 */
#include "utils/regex.hpp"

#include <pcre2.h>

#include <stdexcept>

namespace mirawen::utils {

struct Regex::Impl {
  pcre2_code* code = nullptr;
  uint32_t capture_count = 0;
  // PCRE2 ignores a null code here, so an Impl whose pattern failed to compile is destroyed
  // without trouble when the constructor throws.
  ~Impl() { pcre2_code_free(code); }
};

namespace {

// One match block per thread, large enough for every pattern of the program, so a match
// allocates nothing; a pattern with more groups gets a block of its own.
constexpr uint32_t kSharedPairs = 64;

struct MatchDataDeleter {
  void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

pcre2_match_data* thread_match_data() {
  thread_local MatchData md(pcre2_match_data_create(kSharedPairs, nullptr));
  return md.get();
}

}  // namespace

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
  // With PCRE2_MATCH_INVALID_UTF a subject holding broken UTF-8 is still searched around the bad
  // bytes instead of failing with an error.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & kIgnoreCase) options |= PCRE2_CASELESS;
  if (flags & kMultiline) options |= PCRE2_MULTILINE;
  if (flags & kDotAll) options |= PCRE2_DOTALL;
  if (flags & kExtended) options |= PCRE2_EXTENDED;
  int err = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err, &offset,
                              nullptr);
  if (!impl_->code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw std::invalid_argument("bad pattern at " + std::to_string(offset) + ": " +
                                reinterpret_cast<const char*>(buf));
  }
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when JIT is absent
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &impl_->capture_count);
}

// These are defaulted here because unique_ptr needs the complete Impl to destroy it, and the
// header only declares that type.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<Regex::Match> Regex::run(std::string_view subject, std::size_t pos, unsigned options) const {
  // A start equal to the size is allowed, since an empty match can lie at the very end; beyond it
  // PCRE2 would report an error, which would be thrown below.
  if (pos > subject.size()) return std::nullopt;
  MatchData own;
  pcre2_match_data* md = thread_match_data();
  // One pair goes to the whole match, so 63 groups still fit the shared block and 64 do not.
  if (impl_->capture_count + 1 > kSharedPairs) {
    own.reset(pcre2_match_data_create_from_pattern(impl_->code, nullptr));
    md = own.get();
  }
  // The whole subject is passed along with `pos`, not a cut-off tail, so lookbehinds see the text
  // before `pos` and ^ does not take `pos` for the start of the subject.
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), pos, options, md,
                       nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(rc, buf, sizeof buf);
    throw std::runtime_error(std::string("regex match failed: ") + reinterpret_cast<const char*>(buf));
  }
  uint32_t count = pcre2_get_ovector_count(md);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  // The offsets are copied because the next match on this thread overwrites the shared block.
  Match m;
  m.subject_ = subject;
  m.re_ = this;
  m.spans_.reserve(impl_->capture_count + 1);
  // Runs over all groups of the pattern, not just those that took part: "(a)|(b)" on "b" gives
  // (0,1), unset, (0,1).
  for (uint32_t i = 0; i <= impl_->capture_count && i < count; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) {
      m.spans_.emplace_back(std::string_view::npos, std::string_view::npos);
    } else {
      m.spans_.emplace_back(ov[2 * i], ov[2 * i + 1]);
    }
  }
  return m;
}

std::optional<Regex::Match> Regex::match(std::string_view subject, std::size_t pos) const {
  return run(subject, pos, PCRE2_ANCHORED);
}

std::optional<Regex::Match> Regex::search(std::string_view subject, std::size_t pos) const {
  return run(subject, pos, 0);
}

std::optional<Regex::Match> Regex::full_match(std::string_view subject) const {
  // The end anchor takes part in backtracking: "a|ab" over "ab" goes on to the second branch
  // instead of stopping at "a".
  return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  std::size_t pos = 0;
  unsigned options = 0;
  while (pos <= subject.size()) {
    auto m = run(subject, pos, options);
    if (!m) break;
    // After an empty match the next one may start at the same place but must not be empty there
    // (as in Python and Perl): ".*?" over "ab" finds "", "a", "", "b", "".
    options = m->end() == m->start() ? PCRE2_NOTEMPTY_ATSTART : 0;
    pos = m->end();
    out.push_back(std::move(*m));
  }
  return out;
}

std::string Regex::replace(std::string_view subject, const std::function<std::string(const Match&)>& fn,
                           std::size_t count) const {
  std::string out;
  std::size_t last = 0;
  std::size_t done = 0;
  // All matches are found before the first callback runs, so `count` limits the replacements, not
  // the search. Replacing "," by ";" in "a,b,c" with count 1 appends "a" and ";", then the tail
  // "b,c".
  for (const Match& m : find_all(subject)) {
    if (count && done == count) break;
    out.append(subject.substr(last, m.start() - last));
    out += fn(m);
    last = m.end();
    ++done;
  }
  out.append(subject.substr(last));
  return out;
}

std::string Regex::replace(std::string_view subject, std::string_view literal, std::size_t count) const {
  return replace(subject, [&](const Match&) { return std::string(literal); }, count);
}

std::vector<std::string> Regex::split(std::string_view subject) const {
  std::vector<std::string> parts;
  std::size_t last = 0;
  for (const Match& m : find_all(subject)) {
    parts.emplace_back(subject.substr(last, m.start() - last));
    last = m.end();
  }
  // The tail is added even when empty, so n matches give n + 1 parts and a subject without a match
  // comes back whole.
  parts.emplace_back(subject.substr(last));
  return parts;
}

int Regex::group_number(std::string_view name) const {
  // PCRE2 wants a null-terminated name, which a string_view does not promise.
  std::string n(name);
  int rc = pcre2_substring_number_from_name(impl_->code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
  return rc < 0 ? -1 : rc;
}

bool Regex::Match::has(std::size_t group) const {
  return group < spans_.size() && spans_[group].first != std::string_view::npos;
}

std::string_view Regex::Match::str(std::size_t group) const {
  if (!has(group)) return {};
  return subject_.substr(spans_[group].first, spans_[group].second - spans_[group].first);
}

std::string_view Regex::Match::str(std::string_view name) const {
  int n = re_ ? re_->group_number(name) : -1;
  return n < 0 ? std::string_view{} : str(static_cast<std::size_t>(n));
}

std::size_t Regex::Match::start(std::size_t group) const {
  return has(group) ? spans_[group].first : std::string_view::npos;
}

std::size_t Regex::Match::end(std::size_t group) const {
  return has(group) ? spans_[group].second : std::string_view::npos;
}

std::string regex_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The space and # are included for patterns compiled with kExtended, which would otherwise
    // skip them.
    if (std::string_view("\\^$.|?*+()[]{}-/#&~ ").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace mirawen::utils
