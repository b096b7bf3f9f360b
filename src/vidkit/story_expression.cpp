#include "vidkit/story_expression.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace mirawen::vidkit::interactive_video {
namespace {

enum class Tok {
  number, kw_and, kw_or, kw_not, kw_true, kw_false,
  eq, ne, lt, le, gt, ge, plus, minus, star, slash, percent, lparen, rparen, end
};

struct Token {
  Tok kind;
  StoryValue value;  // numbers only
};

[[noreturn]] void reject(const std::string& reason) { throw StoryExpressionException(reason); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_word_char(char c) { return is_word_start(c) || is_digit(c); }

Token read_number(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  bool fraction = false;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  if (pos < text.size() && text[pos] == '.') {
    fraction = true;
    ++pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
  }
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    std::size_t p = pos + 1;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) ++p;
    if (p < text.size() && is_digit(text[p])) {
      while (p < text.size() && is_digit(text[p])) ++p;
      pos = p;
      fraction = true;
    }
  }
  const std::string_view literal = text.substr(start, pos - start);
  if (fraction) {
    // strtod reads the same grammar; the literal is copied so it stops at the literal's end.
    const std::string copy(literal);
    return {Tok::number, std::strtod(copy.c_str(), nullptr)};
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec != std::errc() || end != literal.data() + literal.size()) reject("整数超出 64 位范围：" + std::string(literal));
  return {Tok::number, value};
}

std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t pos = 0;
  auto two = [&](char second) { return pos + 1 < text.size() && text[pos + 1] == second; };
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == ' ' || c == '\t') {
      ++pos;
    } else if (is_digit(c)) {
      tokens.push_back(read_number(text, pos));
    } else if (is_word_start(c)) {
      const std::size_t start = pos;
      while (pos < text.size() && is_word_char(text[pos])) ++pos;
      const std::string_view word = text.substr(start, pos - start);
      if (word == "and") tokens.push_back({Tok::kw_and, {}});
      else if (word == "or") tokens.push_back({Tok::kw_or, {}});
      else if (word == "not") tokens.push_back({Tok::kw_not, {}});
      else if (word == "True") tokens.push_back({Tok::kw_true, true});
      else if (word == "False") tokens.push_back({Tok::kw_false, false});
      else reject("不支持的名称：" + std::string(word));
    } else if (c == '=' && two('=')) {
      tokens.push_back({Tok::eq, {}});
      pos += 2;
    } else if (c == '!' && two('=')) {
      tokens.push_back({Tok::ne, {}});
      pos += 2;
    } else if (c == '<' || c == '>') {
      const bool with_eq = two('=');
      tokens.push_back({c == '<' ? (with_eq ? Tok::le : Tok::lt) : (with_eq ? Tok::ge : Tok::gt), {}});
      pos += with_eq ? 2 : 1;
    } else if ((c == '/' || c == '*') && two(c)) {
      reject(std::string("不支持的运算符：") + c + c);
    } else {
      Tok kind;
      switch (c) {
        case '+': kind = Tok::plus; break;
        case '-': kind = Tok::minus; break;
        case '*': kind = Tok::star; break;
        case '/': kind = Tok::slash; break;
        case '%': kind = Tok::percent; break;
        case '(': kind = Tok::lparen; break;
        case ')': kind = Tok::rparen; break;
        default: reject("不支持的字符：" + std::string(1, c));
      }
      tokens.push_back({kind, {}});
      ++pos;
    }
  }
  tokens.push_back({Tok::end, {}});
  return tokens;
}

// True and False count as 1 and 0 in arithmetic and comparisons.
bool is_fraction(const StoryValue& v) { return std::holds_alternative<double>(v); }
std::int64_t whole(const StoryValue& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  return std::get<std::int64_t>(v);
}
double fraction(const StoryValue& v) { return is_fraction(v) ? std::get<double>(v) : static_cast<double>(whole(v)); }
// Exact for every int64 and every double (the long double mantissa holds 64 bits).
long double exact(const StoryValue& v) {
  return is_fraction(v) ? static_cast<long double>(std::get<double>(v)) : static_cast<long double>(whole(v));
}

[[noreturn]] void overflow() { reject("整数运算超出 64 位范围"); }

StoryValue arithmetic(Tok op, const StoryValue& a, const StoryValue& b) {
  if (op == Tok::slash) {
    if (exact(b) == 0) reject("除数为零");
    if (!is_fraction(a) && !is_fraction(b) && whole(a) == std::numeric_limits<std::int64_t>::min() && whole(b) == -1) {
      overflow();
    }
    return fraction(a) / fraction(b);
  }
  if (is_fraction(a) || is_fraction(b)) {
    const double x = fraction(a), y = fraction(b);
    switch (op) {
      case Tok::plus: return x + y;
      case Tok::minus: return x - y;
      case Tok::star: return x * y;
      default: {
        if (y == 0) reject("除数为零");
        // The remainder takes the divisor's sign.
        double r = std::fmod(x, y);
        if (r != 0) {
          if ((y < 0) != (r < 0)) r += y;
        } else {
          r = std::copysign(0.0, y);
        }
        return r;
      }
    }
  }
  const std::int64_t x = whole(a), y = whole(b);
  std::int64_t r = 0;
  switch (op) {
    case Tok::plus:
      if (__builtin_add_overflow(x, y, &r)) overflow();
      return r;
    case Tok::minus:
      if (__builtin_sub_overflow(x, y, &r)) overflow();
      return r;
    case Tok::star:
      if (__builtin_mul_overflow(x, y, &r)) overflow();
      return r;
    default:
      if (y == 0) reject("除数为零");
      if (y == -1) {
        if (x == std::numeric_limits<std::int64_t>::min()) overflow();
        return std::int64_t{0};
      }
      r = x % y;
      if (r != 0 && ((r < 0) != (y < 0))) r += y;
      return r;
  }
}

bool compare(Tok op, const StoryValue& a, const StoryValue& b) {
  const long double x = exact(a), y = exact(b);
  switch (op) {
    case Tok::eq: return x == y;
    case Tok::ne: return x != y;
    case Tok::lt: return x < y;
    case Tok::le: return x <= y;
    case Tok::gt: return x > y;
    default: return x >= y;
  }
}

bool is_comparison(Tok t) { return t == Tok::eq || t == Tok::ne || t == Tok::lt || t == Tok::le || t == Tok::gt || t == Tok::ge; }

// Recursive descent over the tokens. Every rule takes `live`: false while parsing an operand that
// is not evaluated (the right side of a decided "and"/"or", the rest of a failed comparison chain),
// so the whole text is still checked but nothing of it is computed.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  StoryValue parse() {
    StoryValue v = or_expr(true);
    if (peek() != Tok::end) reject(peek() == Tok::rparen ? "括号不配对" : "缺少运算符");
    return v;
  }

 private:
  Tok peek() const { return tokens_[pos_].kind; }
  const Token& take() { return tokens_[pos_++]; }

  void enter() {
    if (++depth_ > kMaxStoryExpressionDepth) reject("嵌套层数超过 " + std::to_string(kMaxStoryExpressionDepth));
  }
  void leave() { --depth_; }

  StoryValue or_expr(bool live) {
    StoryValue v = and_expr(live);
    while (peek() == Tok::kw_or) {
      take();
      const bool decided = live && story_truth(v);
      StoryValue r = and_expr(live && !decided);
      if (live && !decided) v = r;
    }
    return v;
  }

  StoryValue and_expr(bool live) {
    StoryValue v = not_expr(live);
    while (peek() == Tok::kw_and) {
      take();
      const bool decided = live && !story_truth(v);
      StoryValue r = not_expr(live && !decided);
      if (live && !decided) v = r;
    }
    return v;
  }

  StoryValue not_expr(bool live) {
    if (peek() != Tok::kw_not) return comparison(live);
    take();
    enter();
    const StoryValue v = not_expr(live);
    leave();
    return !story_truth(v);
  }

  StoryValue comparison(bool live) {
    StoryValue left = sum(live);
    if (!is_comparison(peek())) return left;
    bool result = true;
    while (is_comparison(peek())) {
      const Tok op = take().kind;
      StoryValue right = sum(live && result);
      if (live && result) result = compare(op, left, right);
      left = right;
    }
    return result;
  }

  StoryValue sum(bool live) {
    StoryValue v = term(live);
    while (peek() == Tok::plus || peek() == Tok::minus) {
      const Tok op = take().kind;
      const StoryValue r = term(live);
      if (live) v = arithmetic(op, v, r);
    }
    return v;
  }

  StoryValue term(bool live) {
    StoryValue v = factor(live);
    while (peek() == Tok::star || peek() == Tok::slash || peek() == Tok::percent) {
      const Tok op = take().kind;
      const StoryValue r = factor(live);
      if (live) v = arithmetic(op, v, r);
    }
    return v;
  }

  StoryValue factor(bool live) {
    if (peek() != Tok::plus && peek() != Tok::minus) return atom(live);
    const Tok op = take().kind;
    enter();
    const StoryValue v = factor(live);
    leave();
    if (!live) return v;
    if (is_fraction(v)) return op == Tok::minus ? -std::get<double>(v) : std::get<double>(v);
    const std::int64_t w = whole(v);
    if (op == Tok::plus) return w;
    if (w == std::numeric_limits<std::int64_t>::min()) overflow();
    return -w;
  }

  StoryValue atom(bool live) {
    const Token& t = take();
    switch (t.kind) {
      case Tok::number:
      case Tok::kw_true:
      case Tok::kw_false:
        return t.value;
      case Tok::lparen: {
        enter();
        StoryValue v = or_expr(live);
        leave();
        if (take().kind != Tok::rparen) reject("括号不配对");
        return v;
      }
      default:
        reject("缺少运算数");
    }
  }

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

std::string fraction_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  std::string out;
  if (s[0] == '-') {
    out = "-";
    s.erase(0, 1);
  }
  const std::size_t e = s.find('e');
  const int exp = std::stoi(s.substr(e + 1));
  std::string digits = s.substr(0, e);
  if (digits.size() > 1) digits.erase(1, 1);  // the point after the first digit
  // The switch points of the shortest round-trip form: fixed notation from 1e-4 up to 1e16.
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    } else if (digits.size() <= static_cast<std::size_t>(exp) + 1) {
      out += digits + std::string(static_cast<std::size_t>(exp) + 1 - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  const std::string e_digits = std::to_string(std::abs(exp));
  out += std::string("e") + (exp < 0 ? "-" : "+") + (e_digits.size() < 2 ? "0" : "") + e_digits;
  return out;
}

}  // namespace

StoryValue evaluate_story_expression(std::string_view text) {
  if (text.size() > kMaxStoryExpressionBytes) {
    reject("长度超过 " + std::to_string(kMaxStoryExpressionBytes) + " 字节");
  }
  if (text.find_first_not_of(" \t") == std::string_view::npos) reject("表达式为空");
  return Parser(tokenize(text)).parse();
}

bool story_truth(const StoryValue& value) {
  if (const auto* b = std::get_if<bool>(&value)) return *b;
  if (const auto* d = std::get_if<double>(&value)) return *d != 0.0;
  return std::get<std::int64_t>(value) != 0;
}

std::string story_value_text(const StoryValue& value) {
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "True" : "False";
  if (const auto* d = std::get_if<double>(&value)) return fraction_text(*d);
  return std::to_string(std::get<std::int64_t>(value));
}

}  // namespace mirawen::vidkit::interactive_video
