// A library's failure text read as a cause in the user's words: the transport's, the event
// loop's and the system's, the archive library's, the JSON parser's and a standard exception's;
// other texts (a site's refusal, the program's own words) pass through.

#include "utils/net_failure.hpp"

#include "utils/storage.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bitset>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace mirawen::utils {
namespace {

TEST(ConnectionFailureCause, TheTransportsTextBecomesACauseInTheUsersWords) {
  // The number in parentheses after "curl:" picks the cause, also when other words stand before
  // it, as in the second row. Code 3 has no wording of its own here and gets the general 网络请求失败,
  // so an unusual curl failure still reads as a network failure.
  const struct {
    const char* detail;
    // Empty means the text is no transport failure at all: the last row has a number, -1, but no
    // "curl:".
    std::optional<std::string> cause;
  } rows[] = {
      {"curl: (6) Could not resolve host: api.example", "无法解析服务器地址，可能没有联网或域名有误"},
      {"HTTP request failed: curl: (7) Failed to connect to 127.0.0.1 port 9", "无法连接到服务器，对方可能没有运行或端口不对"},
      {"curl: (28) Operation timed out after 10001 milliseconds", "连接超时，网络太慢或服务器没有回应"},
      {"curl: (60) SSL certificate problem", "安全连接（TLS）建立失败"},
      {"curl: (18) transfer closed with 20 bytes remaining to read", "连接被中途断开"},
      {"curl: (3) URL using bad/illegal format", "网络请求失败"},
      {"B站二维码状态异常：-1", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(connection_failure_cause(row.detail), row.cause) << row.detail;
}

TEST(FailureCause, ArchiveAndParserTextsBecomeCausesAndOtherTextsNone) {
  const struct {
    const char* detail;
    // Merely naming the subject is not enough for a cause: "JSON archive" gives none.
    std::optional<std::string> cause;
  } rows[] = {
      {"无法打开备份文件: Not a zip archive", "文件不是有效的 zip 压缩包（可能是空文件、没有下载完整，或根本不是压缩包）"},
      {"Premature end of file", "压缩包不完整，文件在中途被截断了"},
      {"Read error: CRC error", "压缩包已损坏，其中的数据无法读取"},
      {"Zlib error: data error", "压缩包已损坏，其中的数据无法读取"},
      {"[json.exception.parse_error.101] parse error at line 3, column 14: syntax error while parsing object key - "
       "unexpected '}'; expected string literal",
       "内容不是有效的 JSON（第 3 行第 14 列附近有误）"},
      {"[json.exception.parse_error.101] parse error at line 1, column 1: attempting to parse an empty input; check "
       "that your input string or stream contains the expected JSON",
       "内容为空，不是有效的 JSON"},
      {"[json.exception.type_error.302] type must be string, but is number", "数据的格式与预期不符（缺少某一项或某一项的类型不对）"},
      {"curl: (6) Could not resolve host: api.example", "无法解析服务器地址，可能没有联网或域名有误"},
      // The text that comes first names the failure.
      {"curl: (28) timed out while reading: [json.exception.parse_error.101] parse error", "连接超时，网络太慢或服务器没有回应"},
      {"视频时长 900s 超过上限 600s", std::nullopt},
      {"JSON archive", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(failure_cause(row.detail), row.cause) << row.detail;
}

// Every model call layer's failure text, each kind in its own words; an outage is never blamed on the key.
TEST(ModelFailureWords, EachKindOfFailureIsToldApart) {
  // The HTTP status is found behind other words too, as in 模型请求失败：HTTP 500, or inside （HTTP 402）.
  // Status 429 is settled by the reply: insufficient_quota means the account has run out and
  // waiting will not help, while "Rate limit reached" passes in a few minutes. Where there is no
  // status, the curl code decides: 28 is a timeout of the service, and 7 puts its connection cause
  // in parentheses.
  const struct {
    const char* detail;
    // A status ends after three digits: "HTTP 5030" must not be read as 503 and reported as an
    // outage.
    std::optional<std::string> words;
  } rows[] = {
      {R"(HTTP 503 Service Unavailable: {"error":{"message":"no healthy upstream"}})",
       "AI 服务暂时不可用（HTTP 503，服务方出了故障），与 API Key 无关，请稍后再试"},
      {"HTTP 502: (empty body)", "AI 服务暂时不可用（HTTP 502，服务方出了故障），与 API Key 无关，请稍后再试"},
      {"模型请求失败：HTTP 500 upstream exploded", "AI 服务暂时不可用（HTTP 500，服务方出了故障），与 API Key 无关，请稍后再试"},
      {R"(HTTP 401 Unauthorized: {"error":{"message":"Incorrect API key provided"}})",
       "AI 服务不接受当前的 API Key（HTTP 401），请在「配置编辑」中检查 API Key 是否正确、是否已过期"},
      {"HTTP 403: forbidden", "AI 服务不接受当前的 API Key（HTTP 403），请在「配置编辑」中检查 API Key 是否正确、是否已过期"},
      {"HTTP 402: insufficient balance", "AI 账户余额或额度已用完（HTTP 402），请充值，或在「配置编辑」中换用其他 API Key"},
      {R"(HTTP 429 Too Many Requests: {"error":{"code":"insufficient_quota"}})",
       "AI 账户余额或额度已用完（HTTP 429），请充值，或在「配置编辑」中换用其他 API Key"},
      {"AI账户余额或配额不足（HTTP 402）", "AI 账户余额或额度已用完（HTTP 402），请充值，或在「配置编辑」中换用其他 API Key"},
      {"HTTP 429 Too Many Requests: Rate limit reached", "AI 服务限流：请求过于频繁（HTTP 429），请稍等几分钟再试"},
      {R"(HTTP 404: {"error":{"code":"model_not_found"}})",
       "AI 服务找不到所选的模型（HTTP 404），请在「配置编辑」中检查模型名称和接口地址"},
      {"HTTP 400 Bad Request: context too long", "AI 服务拒绝了这次请求（HTTP 400），请检查「配置编辑」中的模型名称和接口地址"},
      {"curl: (28) Operation timed out after 120001 milliseconds",
       "AI 服务没有在时限内回应（连接超时），服务可能暂时不可用，请稍后再试"},
      {"curl: (7) Failed to connect to 127.0.0.1 port 9",
       "无法连接 AI 服务（无法连接到服务器，对方可能没有运行或端口不对），请检查网络和「配置编辑」中的接口地址"},
      {"HTTP 5030 is no status", std::nullopt},
      {"AI返回的JSON无法解析", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(model_failure_words(row.detail), row.words) << row.detail;
}

TEST(ReadableFailureLine, TheLibraryTextGivesWayToItsCauseAndWhatToDo) {
  // What stands before the library's text is kept, time and level included, along with the
  // separator as it was, a colon or a plain space. The advice after the cause follows its kind:
  // the network and proxy for curl, the file for JSON, another archive for a bad zip. A line
  // without a library text comes back unchanged, and its own brackets, such as [OK], are not taken
  // for a library's.
  const struct {
    const char* line;
    const char* shown;
  } rows[] = {
      {"[12:00:01] [ERROR] 扫码登录失败: curl: (6) Could not resolve host: passport.example",
       "[12:00:01] [ERROR] 扫码登录失败: 无法解析服务器地址，可能没有联网或域名有误，请检查网络和代理设置后重试"},
      {"[12:00:02] 读取记忆失败 [json.exception.parse_error.101] parse error at line 1, column 9: syntax error",
       "[12:00:02] 读取记忆失败 内容不是有效的 JSON（第 1 行第 9 列附近有误），请稍后重试，或检查对应的文件"},
      {"恢复失败: Not a zip archive", "恢复失败: 文件不是有效的 zip 压缩包（可能是空文件、没有下载完整，或根本不是压缩包），请换一个完整的文件再试"},
      {"[12:00:03] [OK] 已完成 3 个视频", "[12:00:03] [OK] 已完成 3 个视频"},
  };
  for (const auto& row : rows) EXPECT_EQ(readable_failure_line(row.line), row.shown) << row.line;
}

// What no user may read: the libraries' own words.
void expect_no_library_text(const std::string& shown, const std::string& row) {
  // Fragments rather than whole messages, so that a half-replaced text is caught too, such as a
  // cause followed by a leftover "[system:" tag.
  for (const char* text : {"curl:", "co_await", "[system:", "Operation canceled", "[json.exception", "stoll", "basic_string",
                           "filesystem error", "bad_alloc", "[asio."}) {
    EXPECT_EQ(shown.find(text), std::string::npos) << row << " shows " << text << ": " << shown;
  }
}

TEST(FailureWords, EveryLibrarysTextGivesWayToWhatFailedAndWhatToDo) {
  // The whole library text has to go, not just its first words: the event loop's row ends in a
  // bracket with a source path and a function name. Details the user can act on survive, such as
  // the path /data/kb in the file error and the number 1e400. The function name "stoll" alone
  // counts as a library text, yet "stolen goods" must pass untouched.
  const struct {
    const char* name;
    // A site's refusal may be followed by its raw JSON reply, which is cut out while words after
    // it stay. Finding the end of the reply takes care with quoted braces: in {"m":"}"} the first
    // closing brace belongs to a string. A full stop does not end the message either:
    // 风控校验失败。请稍后再试。 is kept whole.
    const char* detail;
    const char* shown;
  } rows[] = {
      {"a lost answer", "评论回复发送失败: curl: (52) Empty reply from server",
       "评论回复发送失败: 连接被中途断开，请检查网络和代理设置后重试"},
      {"a failed name look-up", "网页搜索请求失败 (https://search.example/html/): curl: (6) Could not resolve host: search.example",
       "网页搜索请求失败 (https://search.example/html/): 无法解析服务器地址，可能没有联网或域名有误，请检查网络和代理设置后重试"},
      {"the event loop's cancellation", "读取评论失败: co_await: Operation canceled [system:125 at /usr/include/boost/asio/impl/co_spawn.hpp:12:5 in function 'f']",
       "读取评论失败: 操作被中途取消了（程序正在停止，或者等待时间太长），请稍后重试"},
      {"a cancellation without its code", "Operation canceled", "操作被中途取消了（程序正在停止，或者等待时间太长），请稍后重试"},
      {"a refused connection", "连接失败: connect: Connection refused [system:111]",
       "连接失败: 无法连接到服务器，对方可能没有运行或端口不对，请检查网络和代理设置后重试"},
      {"the end of a stream", "读取回答失败: End of file [asio.misc:2]", "读取回答失败: 连接被对方关闭了，请检查网络和代理设置后重试"},
      {"a full disk", "保存失败: No space left on device [system:28]", "保存失败: 磁盘空间不足，请检查磁盘空间和文件夹权限后重试"},
      {"a number that is none", "读取设置失败: stoll", "读取设置失败: 数据中有一个数字无法读取（不是数字，或者超出了范围），请稍后重试，或检查对应的文件"},
      {"a position past the end", "basic_string::substr: __pos (which is 10) > this->size() (which is 5)",
       "程序内部出错（处理数据时位置越界或缺少数据），请重试；如果一再出现，请把出错前后的操作告诉开发者"},
      {"a file error's text", "filesystem error: cannot create directories: Permission denied [/data/kb]",
       "没有读写权限（/data/kb），请检查磁盘空间和文件夹权限后重试"},
      {"a JSON document that is not one", "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error",
       "内容不是有效的 JSON（第 1 行第 2 列附近有误），请稍后重试，或检查对应的文件"},
      {"a number too large", "[json.exception.out_of_range.406] number overflow parsing '1e400'",
       "数字 1e400 太大，超出了能够表示的范围，请稍后重试，或检查对应的文件"},
      // Refusals of the site and the program's own words are already the user's.
      {"the site's refusal", "B站拒绝了这条评论（12015）：需要输入验证码", "B站拒绝了这条评论（12015）：需要输入验证码"},
      {"the site's refusal as the client raises it", "接口返回错误代码：-101，信息：账号未登录。", "接口返回错误代码：-101，信息：账号未登录。"},
      {"the site's refusal with its whole reply", "跳过视频 102: 接口返回错误代码：-412，信息：请求被拦截。\n{\"code\":-412,\"message\":\"请求被拦截 {x}\",\"data\":null}",
       "跳过视频 102: 接口返回错误代码：-412，信息：请求被拦截。"},
      {"a refusal whose message holds a stop", "接口返回错误代码：-352，信息：风控校验失败。请稍后再试。\n{\"code\":-352}",
       "接口返回错误代码：-352，信息：风控校验失败。请稍后再试。"},
      {"two refusals, words after the reply", "接口返回错误代码：1，信息：a。 {\"code\":1} 重试 接口返回错误代码：2，信息：b。{\"m\":\"}\"}",
       "接口返回错误代码：1，信息：a。 重试 接口返回错误代码：2，信息：b。"},
      {"the program's own words", "视频时长 900s 超过上限 600s", "视频时长 900s 超过上限 600s"},
      {"a word that only looks like one", "restored 3 items: stolen goods", "restored 3 items: stolen goods"},
      {"a log line's own brackets", "[12:00:03] [OK] [kb] 已完成 3 个视频", "[12:00:03] [OK] [kb] 已完成 3 个视频"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(failure_words(row.detail), row.shown) << row.name;
    // This checks the expected text, so a library's words written into the table by mistake are
    // caught as well. Rows that pass through unchanged are left out. The std::string makes this a
    // comparison of contents; two bare char pointers would compare addresses.
    if (std::string(row.shown) != row.detail) expect_no_library_text(row.shown, row.name);
  }
}

// The exceptions themselves: their type tells what their text does not.
TEST(FailureWords, AnExceptionIsToldByItsType) {
  // An exception_ptr keeps the exception alive with its real type after the handler has ended, so
  // the table can hold it.
  const auto json_error = [](const char* text) -> std::exception_ptr {
    try {
      (void)nlohmann::json::parse(text);
    } catch (...) {
      return std::current_exception();
    }
    // Reached only when the text parses and there is no exception to hand back.
    return nullptr;
  };
  // Takes any callable, and the catch-all also keeps a thrown value that is no std::exception,
  // such as the 42 in the last row.
  const auto thrown = [](auto&& raise) -> std::exception_ptr {
    try {
      raise();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  };
  // The type alone does not settle the words. std::stoi with too many digits and substr(9) on
  // three characters both throw std::out_of_range, yet one is a number that cannot be read and the
  // other an internal error. Likewise std::stoll("abc") and 模板名称不能为空 are both
  // std::invalid_argument, but the second already speaks to the user and is kept.
  const struct {
    const char* name;
    std::exception_ptr error;
    const char* shown;
  } rows[] = {
      {"std::stoll of a word", thrown([] { (void)std::stoll("abc"); }),
       "数据中有一个数字无法读取（不是数字，或者超出了范围），请稍后重试，或检查对应的文件"},
      {"std::stoi out of range", thrown([] { (void)std::stoi("99999999999999"); }),
       "数据中有一个数字无法读取（不是数字，或者超出了范围），请稍后重试，或检查对应的文件"},
      {"std::string::substr past the end", thrown([] { (void)std::string("abc").substr(9); }),
       "程序内部出错（处理数据时位置越界或缺少数据），请重试；如果一再出现，请把出错前后的操作告诉开发者"},
      {"std::vector::at past the end", thrown([] { (void)std::vector<int>{}.at(3); }),
       "程序内部出错（处理数据时位置越界或缺少数据），请重试；如果一再出现，请把出错前后的操作告诉开发者"},
      {"a bit set of a text that is none", thrown([] { (void)std::bitset<4>(std::string("12")); }),
       "程序内部出错（处理数据时位置越界或缺少数据），请重试；如果一再出现，请把出错前后的操作告诉开发者"},
      {"out of memory", thrown([] { throw std::bad_alloc(); }), "内存不足，请关闭一些程序后重试"},
      {"a race whose sides all failed", thrown([] {
         // The expected words begin with 检查失败, which stands only in the inner exception, so the
         // wrapper has to be opened to find them.
         throw boost::asio::multiple_exceptions(std::make_exception_ptr(std::runtime_error("检查失败: curl: (52) Empty reply from server")));
       }),
       "检查失败: 连接被中途断开，请检查网络和代理设置后重试"},
      {"a file error", thrown([] {
         // The path comes from the exception and is shown in parentheses, while the English
         // "cannot open" is dropped.
         throw std::filesystem::filesystem_error("cannot open", "/data/x.json", std::make_error_code(std::errc::permission_denied));
       }),
       "没有读写权限（/data/x.json），请检查磁盘空间和文件夹权限后重试"},
      {"a system error with our words", thrown([] { throw std::system_error(ENOSPC, std::generic_category(), "写入备份失败"); }),
       "写入备份失败：磁盘空间不足，请检查磁盘空间和文件夹权限后重试"},
      {"the event loop's cancellation", thrown([] {
         // The context "co_await" is dropped, whereas the Chinese context of the system error
         // above is kept and joined to its cause with a full-width colon.
         throw boost::system::system_error(boost::asio::error::operation_aborted, "co_await");
       }),
       "操作被中途取消了（程序正在停止，或者等待时间太长），请稍后重试"},
      {"a name look-up", thrown([] { throw boost::system::system_error(boost::asio::error::host_not_found, "resolve"); }),
       "无法解析服务器地址，可能没有联网或域名有误，请检查网络和代理设置后重试"},
      {"a parse error", json_error("{\"a\": }"), "内容不是有效的 JSON（第 1 行第 7 列附近有误），请稍后重试，或检查对应的文件"},
      {"a number too large", json_error("[1e400]"), "数字 1e400 太大，超出了能够表示的范围，请稍后重试，或检查对应的文件"},
      {"our own words", thrown([] { throw std::invalid_argument("模板名称不能为空"); }), "模板名称不能为空"},
      {"not an exception", thrown([] { throw 42; }), "发生了未知错误，请重试；如果一再出现，请把出错前后的操作告诉开发者"},
  };
  for (const auto& row : rows) {
    // The column in the parse error row can be counted: in {"a": } the closing brace is the
    // seventh character. The text [1e400] is well formed, so the parser reports a number out of
    // range there and no position is shown.
    const std::string shown = failure_words(row.error);
    EXPECT_EQ(shown, row.shown) << row.name;
    expect_no_library_text(shown, row.name);
  }
}

TEST(ParseJsonHugeNumbersAsText, ANumberBeyondADoubleIsKeptAsItsText) {
  // 1e400 and -2E+999 lie beyond the largest double, about 1.8e308, and become strings with their
  // spelling unchanged.
  const Json parsed = parse_json_huge_numbers_as_text(R"({"a": 1e400, "b": -2E+999, "c": "1e400 \" 1e400", "d": 1.5, "e": 1e-400, "f": [12345678901234567890123]})");
  EXPECT_EQ(parsed["a"], "1e400");
  EXPECT_EQ(parsed["b"], "-2E+999");
  // Inside a string the same digits are left alone, and the escaped quote must not be taken for
  // the end of the string, or the second 1e400 would look like a number.
  EXPECT_EQ(parsed["c"], "1e400 \" 1e400");
  EXPECT_EQ(parsed["d"], 1.5);
  // Too small is not too large: 1e-400 underflows to zero and stays a number.
  EXPECT_EQ(parsed["e"], 0.0);
  // These 23 digits do not fit a 64-bit integer but do fit a double, so the value stays a number,
  // with its last digits rounded.
  EXPECT_TRUE(parsed["f"][0].is_number());
  // Keeping huge numbers does not excuse bad syntax: the object is cut off after the comma, and
  // the error is the parser's parse_error, not the one for a number out of range.
  EXPECT_THROW((void)parse_json_huge_numbers_as_text("{\"a\": 1e400,"), nlohmann::json::parse_error);
}

}  // namespace
}  // namespace mirawen::utils
