/*
 * Turns the failures of libraries, the system and the AI service into Chinese sentences a user can
 * act on. An exception or error code is first judged by its type and number; where those don't
 * settle it, its text is searched. The search compares where the known library texts start and
 * takes the earliest, keeps the words in front of it, and replaces the rest with a cause and a
 * piece of advice. Failures of the AI service take a separate path that looks at the HTTP status
 * before the transport error. The tables are constant and the functions keep no state between
 * calls, so there is no order of calls to respect.
 */
#include "utils/net_failure.hpp"

#include <boost/asio/multiple_exceptions.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace mirawen::utils {
namespace {

// The error number follows this text directly, so number_after reads "curl: (28) ..." as 28.
constexpr std::string_view kTransportPrefix = "curl: (";
// What follows this text is the kind and number of the parser's exception, such as
// "parse_error.101]", which data_failure_cause tells apart by how it starts.
constexpr std::string_view kParserPrefix = "[json.exception.";
// The site client's refusal: this sentence, then the site's whole reply as JSON.
constexpr std::string_view kRefusalPrefix = "接口返回错误代码：";
// This stop takes several bytes in UTF-8, so a search has to step over it by its size and not by
// one.
constexpr std::string_view kRefusalStop = "。";

struct ArchiveText {
  std::string_view text;  // as the archive library writes it
  std::string_view cause;
};

constexpr std::string_view kDamagedArchive = "压缩包已损坏，其中的数据无法读取";
// The order of the rows doesn't decide a match, because first_archive_text takes the text that
// stands earliest in the message. The size must equal the number of rows: a row left unfilled
// would hold an empty text, which is found at position 0 of any message.
constexpr std::array<ArchiveText, 11> kArchiveTexts{{
    {"Not a zip archive", "文件不是有效的 zip 压缩包（可能是空文件、没有下载完整，或根本不是压缩包）"},
    {"Premature end of file", "压缩包不完整，文件在中途被截断了"},
    {"Unexpected length of data", "压缩包不完整，文件在中途被截断了"},
    {"Zip archive inconsistent", kDamagedArchive},
    {"CRC error", kDamagedArchive},
    {"Compressed data invalid", kDamagedArchive},
    // libzip's text for a failure of the deflate stream, followed by zlib's own ("data error").
    {"Zlib error", kDamagedArchive},
    {"Compression method not supported", "压缩包使用了不支持的压缩方式"},
    {"No password provided", "压缩包已加密，无法读取"},
    {"Wrong password provided", "压缩包已加密，无法读取"},
    {"Multi-disk zip archives not supported", "不支持分卷压缩包"},
}};

// What to do about a failure, by its kind.
enum class Advice { kNetwork, kArchive, kData, kFiles, kRetry, kMemory, kInternal };

// Each enumerator has its own return, without a default, so a compiler can warn about a new one
// that is left out. The return after the switch only serves a value outside the enumeration.
std::string_view advice_text(Advice advice) {
  switch (advice) {
    case Advice::kNetwork: return "请检查网络和代理设置后重试";
    case Advice::kArchive: return "请换一个完整的文件再试";
    case Advice::kData: return "请稍后重试，或检查对应的文件";
    case Advice::kFiles: return "请检查磁盘空间和文件夹权限后重试";
    case Advice::kRetry: return "请稍后重试";
    case Advice::kMemory: return "请关闭一些程序后重试";
    case Advice::kInternal: return "请重试；如果一再出现，请把出错前后的操作告诉开发者";
  }
  return {};
}

// The cause carries no closing punctuation, because sentence() puts a comma and the advice after
// it.
struct Words {
  std::string cause;
  Advice advice;
};

constexpr std::string_view kCancelled = "操作被中途取消了（程序正在停止，或者等待时间太长）";

// The system's failures, by their number and by the text the C library gives them.
struct SystemText {
  int code;
  std::string_view text;
  std::string_view cause;
  Advice advice;
};
// Rows are found by number in system_words, and by text in category_words and filesystem_words. A
// search by text takes the first row that matches, not the earliest place in the message: "Too
// many open files in system" already matches the EMFILE row, which does no harm while both rows
// carry the same words.
constexpr std::array<SystemText, 24> kSystemTexts{{
    {ENOENT, "No such file or directory", "找不到文件或文件夹", Advice::kFiles},
    {EACCES, "Permission denied", "没有读写权限", Advice::kFiles},
    {EPERM, "Operation not permitted", "没有读写权限", Advice::kFiles},
    {ENOSPC, "No space left on device", "磁盘空间不足", Advice::kFiles},
    {EDQUOT, "Disk quota exceeded", "磁盘配额已用完", Advice::kFiles},
    {EROFS, "Read-only file system", "磁盘或文件夹是只读的", Advice::kFiles},
    {EEXIST, "File exists", "同名的文件或文件夹已经存在", Advice::kFiles},
    {ENOTDIR, "Not a directory", "路径中有一段不是文件夹", Advice::kFiles},
    {EISDIR, "Is a directory", "要读写的是一个文件夹，不是文件", Advice::kFiles},
    {ENOTEMPTY, "Directory not empty", "文件夹不是空的", Advice::kFiles},
    {EMFILE, "Too many open files", "同时打开的文件太多", Advice::kRetry},
    {ENFILE, "Too many open files in system", "同时打开的文件太多", Advice::kRetry},
    {EIO, "Input/output error", "磁盘读写出错", Advice::kFiles},
    {ENAMETOOLONG, "File name too long", "文件名太长", Advice::kFiles},
    {EXDEV, "Invalid cross-device link", "不能在两个磁盘之间直接移动", Advice::kFiles},
    {ENOMEM, "Cannot allocate memory", "内存不足", Advice::kMemory},
    {ECANCELED, "Operation canceled", kCancelled, Advice::kRetry},
    {ECONNREFUSED, "Connection refused", "无法连接到服务器，对方可能没有运行或端口不对", Advice::kNetwork},
    {ECONNRESET, "Connection reset by peer", "连接被中途断开", Advice::kNetwork},
    {ECONNABORTED, "Software caused connection abort", "连接被中途断开", Advice::kNetwork},
    {EPIPE, "Broken pipe", "连接被中途断开", Advice::kNetwork},
    {ETIMEDOUT, "Connection timed out", "连接超时，网络太慢或服务器没有回应", Advice::kNetwork},
    {ENETUNREACH, "Network is unreachable", "网络不通，无法到达服务器", Advice::kNetwork},
    {EHOSTUNREACH, "No route to host", "网络不通，无法到达服务器", Advice::kNetwork},
}};

Words system_words(int code) {
  for (const SystemText& t : kSystemTexts) {
    if (t.code == code) return {std::string(t.cause), t.advice};
  }
  // A number without a row stays visible in the words, so the failure can still be looked up.
  return {"系统操作失败（错误码 " + std::to_string(code) + "）", Advice::kRetry};
}

// The words of an error code as Boost writes it ("[category:value"): the system's own numbers, the
// event loop's name look-up and end of stream; any other category by its message.
Words category_words(std::string_view category, int value, std::string_view message) {
  // Only these two categories use the system's own numbers. In another category the same number
  // means something else, so it must not reach system_words.
  if (category == "system" || category == "generic") return system_words(value);
  if (category == "asio.netdb" || category == "asio.addrinfo") {
    return {"无法解析服务器地址，可能没有联网或域名有误", Advice::kNetwork};
  }
  // Value 2 of this category is the end of stream. Its other values go on to the search by text
  // and then to the general network words.
  if (category == "asio.misc" && value == 2) return {"连接被对方关闭了", Advice::kNetwork};
  for (const SystemText& t : kSystemTexts) {
    if (message.find(t.text) != std::string_view::npos) return {std::string(t.cause), t.advice};
  }
  // Reached only when the message matched no row of the system table, so a known cause such as a
  // refused connection wins over these vague words.
  if (category.starts_with("asio") || category.starts_with("beast") || category.starts_with("boost.beast")) {
    return {"网络连接出错", Advice::kNetwork};
  }
  return {"系统操作失败（错误码 " + std::to_string(value) + "）", Advice::kRetry};
}

// A standard exception's own what(): a text it starts with, or (`whole`) that is all of it.
struct StandardText {
  std::string_view text;
  bool whole;
  std::string_view cause;
  Advice advice;
};
constexpr std::string_view kNumberUnreadable = "数据中有一个数字无法读取（不是数字，或者超出了范围）";
constexpr std::string_view kInternal = "程序内部出错（处理数据时位置越界或缺少数据）";
// With `whole` set, the text must not run on into a longer word: "stol" is refused inside "stoll",
// which has its own row. The others are beginnings that more text may follow, as in
// "vector::_M_range_check".
constexpr std::array<StandardText, 24> kStandardTexts{{
    {"stoi", true, kNumberUnreadable, Advice::kData},
    {"stol", true, kNumberUnreadable, Advice::kData},
    {"stoll", true, kNumberUnreadable, Advice::kData},
    {"stoul", true, kNumberUnreadable, Advice::kData},
    {"stoull", true, kNumberUnreadable, Advice::kData},
    {"stof", true, kNumberUnreadable, Advice::kData},
    {"stod", true, kNumberUnreadable, Advice::kData},
    {"stold", true, kNumberUnreadable, Advice::kData},
    {"basic_string::", false, kInternal, Advice::kInternal},
    {"basic_string_view::", false, kInternal, Advice::kInternal},
    {"vector::", false, kInternal, Advice::kInternal},
    {"deque::", false, kInternal, Advice::kInternal},
    {"map::at", false, kInternal, Advice::kInternal},
    {"unordered_map::at", false, kInternal, Advice::kInternal},
    {"array::at", false, kInternal, Advice::kInternal},
    {"bitset::", false, kInternal, Advice::kInternal},
    {"bad optional access", false, kInternal, Advice::kInternal},
    {"std::bad_variant_access", false, kInternal, Advice::kInternal},
    {"std::get: wrong index for variant", false, kInternal, Advice::kInternal},
    {"bad_function_call", false, kInternal, Advice::kInternal},
    {"bad_weak_ptr", false, kInternal, Advice::kInternal},
    {"std::bad_cast", false, kInternal, Advice::kInternal},
    {"std::bad_alloc", false, "内存不足", Advice::kMemory},
    {"filesystem error: ", false, "", Advice::kFiles},  // words of its own (filesystem_words)
}};

// The cast matters because the bytes of Chinese text can be negative as char, and std::isalnum is
// undefined for such values.
bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Where a standard exception's text starts in `detail`: at its start or after a blank, colon or
// bracket, and for a whole text, followed by no further letter.
std::optional<std::pair<std::size_t, const StandardText*>> first_standard_text(std::string_view detail) {
  std::optional<std::pair<std::size_t, const StandardText*>> first;
  for (const StandardText& t : kStandardTexts) {
    for (auto at = detail.find(t.text); at != std::string_view::npos; at = detail.find(t.text, at + 1)) {
      // A byte of 0x80 or more is the end of a Chinese character, so a library text that follows
      // Chinese words without a blank counts as well.
      const bool starts = at == 0 || std::string_view(" :(\t").find(detail[at - 1]) != std::string_view::npos ||
                          static_cast<unsigned char>(detail[at - 1]) >= 0x80;
      const std::size_t end = at + t.text.size();
      const bool ends = !t.whole || end == detail.size() || !is_word_char(detail[end]);
      if (starts && ends) {
        // The pointer leads into the constant table, so it stays valid after the return. On a tie,
        // the row that comes first in the table is kept.
        if (!first || at < first->first) first.emplace(at, &t);
        break;
      }
    }
  }
  return first;
}

// The words of "filesystem error: <what>: <message> [<path>] [<path>]" (libstdc++'s form).
Words filesystem_words(std::string_view text) {
  Words words{"文件读写失败", Advice::kFiles};
  for (const SystemText& t : kSystemTexts) {
    if (text.find(t.text) != std::string_view::npos) {
      words = {std::string(t.cause), t.advice};
      break;
    }
  }
  const auto open = text.find(" [");
  // Searching for the closing bracket only after an opening one was found lets a single test below
  // cover both missing brackets.
  const auto close = open == std::string_view::npos ? open : text.find(']', open);
  if (close != std::string_view::npos) words.cause += "（" + std::string(text.substr(open + 2, close - open - 2)) + "）";
  return words;
}

// An error code's mark as Boost writes it: "[" category ":" number, the category in lower case
// with dots ("[system:125", "[asio.misc:2").
struct CodeMark {
  std::size_t at;
  std::string_view category;
  int value;
};
// Limiting the names keeps other bracketed text, such as "[note:12]", from being read as an error
// code.
bool is_code_category(std::string_view name) {
  return name == "system" || name == "generic" || name.starts_with("asio.") || name.starts_with("boost.") ||
         name.starts_with("beast.");
}

std::optional<CodeMark> find_code_mark(std::string_view detail) {
  for (auto at = detail.find('['); at != std::string_view::npos; at = detail.find('[', at + 1)) {
    std::size_t i = at + 1;
    while (i < detail.size() && (std::islower(static_cast<unsigned char>(detail[i])) || detail[i] == '.' || detail[i] == '_')) ++i;
    // Refuses a bracket with no name, with no colon right after the name, or with an unknown
    // category, and goes on with the next bracket. "[json.exception.parse_error.101]" drops out
    // here, because a digit stops the name before any colon.
    if (i == at + 1 || i >= detail.size() || detail[i] != ':' || !is_code_category(detail.substr(at + 1, i - at - 1))) continue;
    std::size_t j = i + 1;
    const bool negative = j < detail.size() && detail[j] == '-';
    if (negative) ++j;
    const std::size_t digits = j;
    int value = 0;
    while (j < detail.size() && detail[j] >= '0' && detail[j] <= '9' && j - digits < 9) value = value * 10 + (detail[j++] - '0');
    // The number must be followed by a blank, a closing bracket or the end of the text. A tenth
    // digit is none of these, so an overlong number is refused and not cut short.
    if (j == digits || (j < detail.size() && detail[j] != ' ' && detail[j] != ']')) continue;
    return CodeMark{at, detail.substr(at + 1, i - at - 1), negative ? -value : value};
  }
  return std::nullopt;
}

// Where the library's text that ends in the mark at `mark` begins: after the last ": " before it,
// and before the names of operations that Boost puts in front of its message ("co_await: ",
// "connect: ").
std::size_t library_start(std::string_view detail, std::size_t mark) {
  const auto colon = detail.rfind(": ", mark);
  std::size_t start = colon == std::string_view::npos ? 0 : colon + 2;
  while (start >= 2 && detail.substr(start - 2, 2) == ": ") {
    std::size_t name = start - 2;
    while (name > 0 && is_word_char(detail[name - 1])) --name;
    // Stops when no name stands before the colon, or when the name is joined to something other
    // than a blank, so that only a separate word is taken for an operation.
    if (name == start - 2 || (name > 0 && detail[name - 1] != ' ')) break;
    start = name;
  }
  return start;
}

// A number written in `text` right after `label` (0 when there is none).
int number_after(std::string_view text, std::string_view label) {
  const auto at = text.find(label);
  if (at == std::string_view::npos) return 0;
  int n = 0;
  for (std::size_t i = at + label.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) n = n * 10 + (text[i] - '0');
  return n;
}

// The archive library's text that starts first in `detail`.
std::optional<std::pair<std::size_t, const ArchiveText*>> first_archive_text(std::string_view detail) {
  std::optional<std::pair<std::size_t, const ArchiveText*>> first;
  for (const ArchiveText& t : kArchiveTexts) {
    const auto at = detail.find(t.text);
    if (at != std::string_view::npos && (!first || at < first->first)) first.emplace(at, &t);
  }
  return first;
}

enum class Family { kConnection, kArchive, kData, kSystem, kCancelled, kStandard };

struct Found {
  std::size_t at;  // where the library's text starts
  Family family;
};

// The library text that starts first in `detail`.
std::optional<Found> find_failure(std::string_view detail) {
  std::optional<Found> first;
  auto consider = [&](std::size_t at, Family family) {
    // On a tie the family offered first stays. "Operation canceled [system:125]" starts at the
    // same place for kSystem and kCancelled, and kSystem keeps it; on Linux both lead to the same
    // words.
    if (at != std::string_view::npos && (!first || at < first->at)) first = Found{at, family};
  };
  consider(detail.find(kTransportPrefix), Family::kConnection);
  consider(detail.find(kParserPrefix), Family::kData);
  if (auto archive = first_archive_text(detail)) consider(archive->first, Family::kArchive);
  if (auto mark = find_code_mark(detail)) consider(library_start(detail, mark->at), Family::kSystem);
  // The event loop's cancellation, also without its code ("Operation canceled" as an error's message).
  for (std::string_view text : {std::string_view("Operation canceled"), std::string_view("Operation cancelled")}) {
    if (const auto at = detail.find(text); at != std::string_view::npos) consider(library_start(detail, at), Family::kCancelled);
  }
  if (auto standard = first_standard_text(detail)) consider(standard->first, Family::kStandard);
  return first;
}

// `text` must start where find_failure found `family`. The optionals are dereferenced without a
// test because that match is still present in the cut text; with any other pairing they could be
// empty.
Words words_of(std::string_view text, Family family) {
  switch (family) {
    case Family::kConnection: return {*connection_failure_cause(text), Advice::kNetwork};
    case Family::kArchive: return {*archive_failure_cause(text), Advice::kArchive};
    case Family::kData: return {*data_failure_cause(text), Advice::kData};
    case Family::kCancelled: return {std::string(kCancelled), Advice::kRetry};
    case Family::kSystem: {
      const CodeMark mark = *find_code_mark(text);
      // Passes the words before the mark as the message, so a category without known numbers can
      // still be recognised by its text.
      return category_words(mark.category, mark.value, text.substr(0, mark.at));
    }
    case Family::kStandard: {
      const StandardText& t = *first_standard_text(text)->second;
      if (t.text == "filesystem error: ") return filesystem_words(text);
      return {std::string(t.cause), t.advice};
    }
  }
  return {};
}

// With "下载失败: " in front and the words for a curl timeout, the result is "下载失败:
// 连接超时，网络太慢或服务器没有回应，请检查网络和代理设置后重试".
std::string sentence(std::string_view before, const Words& words) {
  return std::string(before) + words.cause + "，" + std::string(advice_text(words.advice));
}

bool holds_non_ascii(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

// Returns nothing only when the curl prefix is missing. With the prefix but an unlisted or
// unreadable number, the general words for a failed request are returned, which is what lets
// words_of dereference the result.
std::optional<std::string> connection_failure_cause(std::string_view detail) {
  if (detail.find(kTransportPrefix) == std::string_view::npos) return std::nullopt;
  switch (number_after(detail, kTransportPrefix)) {
    case 5: return "无法解析代理服务器的地址";
    case 6: return "无法解析服务器地址，可能没有联网或域名有误";
    case 7: return "无法连接到服务器，对方可能没有运行或端口不对";
    case 28: return "连接超时，网络太慢或服务器没有回应";
    case 35: case 51: case 53: case 54: case 58: case 59: case 60: case 77: case 83: case 90: case 91:
      return "安全连接（TLS）建立失败";
    case 47: return "重定向次数过多";
    case 18: case 52: case 55: case 56: return "连接被中途断开";
    case 97: return "代理服务器拒绝了连接";
    default: return "网络请求失败";
  }
}

std::optional<std::string> archive_failure_cause(std::string_view detail) {
  const auto first = first_archive_text(detail);
  if (!first) return std::nullopt;
  return std::string(first->second->cause);
}

// The tests run from the particular to the general: the exceptions with words of their own come
// first, then whatever is not a parse error, then the parse errors. "out_of_range.403] key 'name'
// not found" becomes "数据中缺少“name”一项".
std::optional<std::string> data_failure_cause(std::string_view detail) {
  const auto at = detail.find(kParserPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = detail.substr(at + kParserPrefix.size());
  // The text the parser quotes ("... parsing '1e400'", "key 'name' not found").
  const auto quoted = [&rest]() -> std::string {
    const auto open = rest.find('\'');
    const auto close = open == std::string_view::npos ? open : rest.find('\'', open + 1);
    return close == std::string_view::npos ? std::string() : std::string(rest.substr(open + 1, close - open - 1));
  };
  if (rest.starts_with("out_of_range.406")) return "数字 " + quoted() + " 太大，超出了能够表示的范围";
  if (rest.starts_with("out_of_range.403") && !quoted().empty()) return "数据中缺少“" + quoted() + "”一项";
  if (rest.starts_with("type_error.316")) return "内容中有无效的 UTF-8 字符";
  if (!rest.starts_with("parse_error")) return "数据的格式与预期不符（缺少某一项或某一项的类型不对）";
  // Must come before the position, because the parser's message about empty input names a line and
  // column too, which would tell the user nothing.
  if (rest.find("empty input") != std::string_view::npos) return "内容为空，不是有效的 JSON";
  const int line = number_after(rest, "at line "), column = number_after(rest, ", column ");
  // Both numbers are needed; a message that lacks either one gets the plain sentence.
  if (line > 0 && column > 0) {
    return "内容不是有效的 JSON（第 " + std::to_string(line) + " 行第 " + std::to_string(column) + " 列附近有误）";
  }
  return "内容不是有效的 JSON";
}

namespace {

// The status of the first "HTTP <3 digits>" in `detail`; 0 when there is none.
int http_status_in(std::string_view detail) {
  for (auto at = detail.find("HTTP "); at != std::string_view::npos; at = detail.find("HTTP ", at + 1)) {
    const std::string_view rest = detail.substr(at + 5);
    if (rest.size() >= 3 && std::all_of(rest.begin(), rest.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }) &&
        (rest.size() == 3 || !(rest[3] >= '0' && rest[3] <= '9'))) {
      return (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
    }
  }
  return 0;
}

// Only `detail` is turned to lower case, so the words passed in must already be in lower case to
// match.
bool mentions_any(std::string_view detail, std::initializer_list<std::string_view> words) {
  std::string lower(detail);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

}  // namespace

// The order of the tests decides. "HTTP 429" with "insufficient_quota" asks for a top-up, while a
// plain 429 asks to wait a few minutes; a 403 that mentions the quota is likewise not blamed on
// the key. The curl text is looked at only when no earlier test applied, and nothing is returned
// when that is missing too.
std::optional<std::string> model_failure_words(std::string_view detail) {
  const int status = http_status_in(detail);
  // Without a status this reads "HTTP 0", so the branches that can be reached without one put
  // other words in its place.
  const std::string code = "HTTP " + std::to_string(status);
  // A 429 that says the quota is used up is no passing rate limit: waiting does not help.
  const bool quota = mentions_any(detail, {"insufficient_quota", "insufficient quota", "insufficient balance",
                                           "quota exceeded", "exceeded your current quota", "余额不足", "欠费"});
  if (status == 402 || (quota && (status == 429 || status == 403 || status == 0))) {
    return "AI 账户余额或额度已用完（" + (status ? code : std::string("额度不足")) +
           "），请充值，或在「配置编辑」中换用其他 API Key";
  }
  if (status == 401 || status == 403) {
    return "AI 服务不接受当前的 API Key（" + code + "），请在「配置编辑」中检查 API Key 是否正确、是否已过期";
  }
  if (status == 429) return "AI 服务限流：请求过于频繁（HTTP 429），请稍等几分钟再试";
  if (status >= 500 && status <= 599) {
    return "AI 服务暂时不可用（" + code + "，服务方出了故障），与 API Key 无关，请稍后再试";
  }
  // Stands before the general 4xx case, so a 400 that says "model_not_found" points to the model
  // name.
  if (status == 404 || mentions_any(detail, {"model_not_found", "model is not found", "unsupported model"})) {
    return "AI 服务找不到所选的模型（" + (status ? code : std::string("模型不存在")) +
           "），请在「配置编辑」中检查模型名称和接口地址";
  }
  if (status >= 400 && status <= 499) {
    return "AI 服务拒绝了这次请求（" + code + "），请检查「配置编辑」中的模型名称和接口地址";
  }
  if (const auto cause = connection_failure_cause(detail)) {
    // A timeout gets its own words, because the service may merely be slow and the address need
    // not be wrong.
    if (number_after(detail, kTransportPrefix) == 28) {
      return "AI 服务没有在时限内回应（连接超时），服务可能暂时不可用，请稍后再试";
    }
    return "无法连接 AI 服务（" + *cause + "），请检查网络和「配置编辑」中的接口地址";
  }
  return std::nullopt;
}

// Gives only the cause, without the words in front or the advice, and nothing when no library text
// is known; failure_words returns the text itself in that case.
std::optional<std::string> failure_cause(std::string_view detail) {
  const std::optional<Found> found = find_failure(detail);
  if (!found) return std::nullopt;
  return words_of(detail.substr(found->at), found->family).cause;
}

namespace {

// Where the JSON object that starts at `at` ends (one past its closing brace), or npos when the
// text breaks off first.
std::size_t object_end(std::string_view text, std::size_t at) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// `detail` without the site's whole reply that follows each of its refusals: the refusal's own
// sentence (code and message) says it all, and the reply is for whoever debugs.
std::string without_site_replies(std::string_view detail) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = detail.find(kRefusalPrefix, from)) != std::string_view::npos;) {
    // The next refusal bounds the search for a stop, so a refusal without a reply can't claim the
    // reply of a later one.
    const std::size_t next = detail.find(kRefusalPrefix, at + kRefusalPrefix.size());
    // The sentence ends at the stop that the reply follows (the site's message may hold stops too).
    std::size_t stop = at;
    std::size_t reply = std::string_view::npos;
    while ((stop = detail.find(kRefusalStop, stop)) != std::string_view::npos && stop < next) {
      stop += kRefusalStop.size();
      std::size_t i = stop;
      while (i < detail.size() && std::isspace(static_cast<unsigned char>(detail[i]))) ++i;
      if (i < detail.size() && detail[i] == '{') {
        reply = i;
        break;
      }
    }
    // No reply belongs to this refusal, so its text is copied unchanged up to the next refusal or
    // the end.
    if (reply == std::string_view::npos) {
      out.append(detail.substr(from, next == std::string_view::npos ? std::string_view::npos : next - from));
      from = next == std::string_view::npos ? detail.size() : next;
      continue;
    }
    out.append(detail.substr(from, stop - from));
    const std::size_t end = object_end(detail, reply);
    // A reply that breaks off has no closing brace, and the rest of the text is dropped with it.
    // Otherwise the search resumes behind the reply, so a refusal quoted inside it is not treated
    // as a new one.
    from = end == std::string_view::npos ? detail.size() : end;
  }
  out.append(detail.substr(from));
  return out;
}

}  // namespace

std::string failure_words(std::string_view detail) {
  // The replies go first, because a text inside the JSON could otherwise be taken for a library
  // failure. The views below point into this local copy, which has to live until the sentence is
  // built.
  const std::string text = without_site_replies(detail);
  const std::optional<Found> found = find_failure(text);
  if (!found) return text;
  return sentence(std::string_view(text).substr(0, found->at), words_of(std::string_view(text).substr(found->at), found->family));
}

std::string failure_words(const std::exception& error) {
  try {
    // Tested by type, so running out of memory is recognised whatever the text of what() is.
    if (dynamic_cast<const std::bad_alloc*>(&error)) return sentence("", {"内存不足", Advice::kMemory});
    // A race of coroutines whose every side failed: the first failure tells it.
    if (const auto* several = dynamic_cast<const boost::asio::multiple_exceptions*>(&error)) {
      // The first failure comes as an exception pointer and goes through that overload, which
      // rethrows it to get at its real type.
      return failure_words(several->first_exception());
    }
    const std::string_view text = error.what();
    // Must come before the test for std::system_error, which is its base class; in the other order
    // the path would be lost.
    if (const auto* fs_error = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
      Words words = fs_error->code().category() == std::generic_category() ||
                            fs_error->code().category() == std::system_category()
                        ? system_words(fs_error->code().value())
                        : filesystem_words(text);
      if (!fs_error->path1().empty()) words.cause += "（" + fs_error->path1().string() + "）";
      return sentence("", words);
    }
    if (const auto* system_error = dynamic_cast<const std::system_error*>(&error)) {
      const std::error_code& code = system_error->code();
      if (code.category() == std::generic_category() || code.category() == std::system_category()) {
        // what() is the thrower's words, ": " and the code's message: the words stay when they are ours.
        const std::string message = code.message();
        // For "保存失败: Permission denied" this leaves "保存失败", and the result starts with
        // "保存失败：没有读写权限". English words in front are dropped, as the Chinese bytes are what marks
        // words meant for the user.
        std::string_view before = text.ends_with(": " + message) ? text.substr(0, text.size() - message.size() - 2) : "";
        return sentence(holds_non_ascii(before) ? std::string(before) + "：" : std::string(), system_words(code.value()));
      }
    }
    // Everything else is judged by its text, including a std::system_error with a category other
    // than the two above.
    return failure_words(text);
  } catch (...) {
    return sentence("", {"发生了未知错误", Advice::kInternal});
  }
}

std::string failure_words(const std::exception_ptr& error) {
  try {
    // Rethrowing is the way to reach the exception's type. A null pointer, or something thrown
    // that is no std::exception, ends at the unknown error below.
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return failure_words(e);
  } catch (...) {
  }
  return sentence("", {"发生了未知错误", Advice::kInternal});
}

// Unlike the overloads for exceptions, this gives the cause alone, without advice, so a caller can
// build it into a sentence of its own.
std::string failure_words(const std::error_code& error) {
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    return system_words(error.value()).cause;
  }
  return category_words(error.category().name(), error.value(), error.message()).cause;
}

}  // namespace mirawen::utils
