#pragma once
// PCRE2 in UTF + UCP mode: compiled once (with JIT where available), safe to share between
// threads. Offsets are byte offsets into the subject.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::utils {

class Regex {
 public:
  enum Flags : unsigned {
    kNone = 0,
    kIgnoreCase = 1u << 0,
    kMultiline = 1u << 1,  // ^ and $ at line breaks
    kDotAll = 1u << 2,     // . matches a line break
    kExtended = 1u << 3,   // white space and # comments in the pattern are ignored
  };

  class Match {
   public:
    // Group 0 is the whole match. An unset group gives an empty view and has() false.
    bool has(std::size_t group) const;
    std::string_view str(std::size_t group = 0) const;
    std::string_view str(std::string_view name) const;
    std::size_t start(std::size_t group = 0) const;
    std::size_t end(std::size_t group = 0) const;
    std::size_t groups() const { return spans_.size(); }  // including group 0

   private:
    friend class Regex;
    std::string_view subject_;
    std::vector<std::pair<std::size_t, std::size_t>> spans_;  // npos start: unset
    const Regex* re_ = nullptr;
  };

  // Throws std::invalid_argument with PCRE2's message on a bad pattern.
  explicit Regex(std::string_view pattern, unsigned flags = kNone);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // Match anchored at `pos` (Python's re.match).
  std::optional<Match> match(std::string_view subject, std::size_t pos = 0) const;
  // First match at or after `pos` (Python's re.search).
  std::optional<Match> search(std::string_view subject, std::size_t pos = 0) const;
  // Match of the whole subject (Python's re.fullmatch).
  std::optional<Match> full_match(std::string_view subject) const;
  bool contains(std::string_view subject) const { return search(subject).has_value(); }
  // Every non-overlapping match, left to right.
  std::vector<Match> find_all(std::string_view subject) const;
  // Replaces matches (all when count is 0) by the callback's text.
  std::string replace(std::string_view subject, const std::function<std::string(const Match&)>& fn,
                      std::size_t count = 0) const;
  // Replaces matches by a literal text (no group references).
  std::string replace(std::string_view subject, std::string_view literal, std::size_t count = 0) const;
  // Python's re.split without groups in the output.
  std::vector<std::string> split(std::string_view subject) const;
  // Number of a named group, or -1.
  int group_number(std::string_view name) const;

 private:
  struct Impl;
  std::optional<Match> run(std::string_view subject, std::size_t pos, unsigned options) const;
  std::unique_ptr<Impl> impl_;
};

// Escapes every character that has a meaning in a pattern.
std::string regex_escape(std::string_view text);

}  // namespace mirawen::utils
