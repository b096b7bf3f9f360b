// A slide deck from one video: its facts and subtitles from the site, one model request for the
// fragment, at most one repair request when the slide count is off, then the assembled page.

#include "services/video_to_ppt.hpp"

#include "api/subtitles.hpp"
#include "core/user_data.hpp"
#include "utils/helpers.hpp"
#include "utils/json_access.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"
#include "utils/web_launcher.hpp"
#include "vidkit/clients/http_engine.hpp"
#include "vidkit/utils/hosts.hpp"
#include "vidkit/utils/site_get.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace mirawen::services {
namespace {

using utils::string_member;

namespace asio = boost::asio;

// Seconds. The site limit goes to the video facts request, the model limit to each chat request by
// itself, so a deck that needs a repair can wait for up to 300 twice. The progress line printed
// before the first request tells the user the same limit as 5 minutes; change both together.
constexpr double kSiteTimeout = 20;
constexpr double kModelTimeout = 300;

// Guards `browser_opener`, which the test seam writes and `open_page` reads.
std::mutex opener_mutex;
std::function<void(const std::string&)> browser_opener;

// Does not flush; `_safe_flush` is called separately where a line must show before a long step.
void print_line(const std::string& line) { std::fputs((line + "\n").c_str(), stdout); }

std::string fixed1(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

// A comma goes before a digit when the number of digits left, that one included, is a multiple of
// three: for 1234567 that is at index 1 (6 left) and index 4 (3 left), giving "1,234,567". Index 0
// is excluded so that "123" gets no leading comma.
std::string with_commas(std::size_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// A missing or non-numeric figure counts as 0 and a fractional one is cut toward zero, 12.9 to 12.
// The object check comes first because `stat` may be present but null, which `value` hands through
// instead of the default.
std::int64_t count_member(const Json& map, const char* key) {
  if (!map.is_object()) return 0;
  auto it = map.find(key);
  if (it == map.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<std::int64_t>(it->get<double>()) : it->get<std::int64_t>();
}

// `data` must already be known to be an object, since `value` throws on other types; the caller
// checks this.
SlideVideoInfo video_info_of(const Json& data, const std::string& bvid, const std::string& url) {
  const Json stat = data.value("stat", Json::object());
  // Whole minutes, rounded down: 125 seconds give "2分钟", while 59 seconds or a missing duration
  // give 0 and are shown as "未知".
  const std::int64_t minutes = count_member(data, "duration") / 60;
  return Json{{"title", string_member(data, "title")},
              {"author", string_member(data.value("owner", Json::object()), "name")},
              {"bvid", bvid},
              {"url", url},
              {"desc", string_member(data, "desc")},
              {"stats",
               {{"view", fmt_num(count_member(stat, "view"))},
                {"like", fmt_num(count_member(stat, "like"))},
                {"coin", fmt_num(count_member(stat, "coin"))},
                {"favorite", fmt_num(count_member(stat, "favorite"))},
                {"danmaku", fmt_num(count_member(stat, "danmaku"))},
                {"comment", fmt_num(count_member(stat, "reply"))},
                {"share", fmt_num(count_member(stat, "share"))},
                {"duration", minutes > 0 ? std::to_string(minutes) + "分钟" : std::string("未知")}}}};
}

// The reply text of a chat completion: the non-empty contents of `choices`, joined in order. A
// reply of the wrong shape throws; a content that is not text throws std::invalid_argument.
std::string joined_contents(const Json& reply) {
  // The exception type decides the outcome: the deck function turns std::invalid_argument into a
  // failed result, while std::runtime_error passes through to its caller.
  if (!reply.is_object()) throw std::runtime_error("模型回复不是 JSON 对象");
  // A missing `choices` becomes an empty list and so an empty text, which the caller reports as no
  // content; a null one stays null and is refused by the next check.
  const Json choices = reply.value("choices", Json::array());
  if (!choices.is_array()) throw std::invalid_argument("choices 不是列表");
  std::string out;
  for (const Json& choice : choices) {
    if (!choice.is_object()) throw std::runtime_error("choices 的元素不是 JSON 对象");
    auto message = choice.find("message");
    // A choice without a message, or a message without content, is skipped and does not spoil the
    // text of the others.
    if (message == choice.end() || message->is_null()) continue;
    if (!message->is_object()) throw std::runtime_error("message 不是 JSON 对象");
    auto content = message->find("content");
    if (content == message->end() || content->is_null()) continue;
    if (!content->is_string()) throw std::invalid_argument("message.content 不是文本");
    out += content->get<std::string>();
  }
  return out;
}

// Drops anything the model wrote before the container's opening tag.
std::string trim_head(std::string fragment) {
  auto at = fragment.find("<div class=\"ppt-container\"");
  // The looser search leaves the closing quote out, so it also matches a tag with further classes,
  // such as class="ppt-container dark". With no match at all the fragment is kept whole.
  if (at == std::string::npos) at = fragment.find("<div class=\"ppt-container");
  if (at != std::string::npos && at > 0) fragment.erase(0, at);
  return fragment;
}

// Builds both the first request and the repair request; they differ only in prompt and
// temperature. Each holds a single user message, so the model sees nothing of an earlier exchange
// unless the prompt repeats it.
vidkit::HttpRequest model_request(const SlideDeckOptions& o, const std::string& prompt, double temperature) {
  const Json payload = {{"model", o.model},
                        {"messages", Json::array({{{"role", "user"}, {"content", prompt}}})},
                        {"temperature", temperature},
                        {"max_tokens", 16384}};
  auto [body, headers] = _utf8_json_request(payload);
  vidkit::HttpRequest r;
  r.method = "POST";
  r.url = o.base_url + "/chat/completions";
  // These headers already hold the byte length of the body, so the body must not be altered after
  // this point.
  r.headers = std::move(headers);
  r.headers.emplace_back("Authorization", "Bearer " + o.api_key);
  r.body = std::move(body);
  r.timeout = kModelTimeout;
  return r;
}

// The request with the dots beside it; the dots are cancelled and awaited however it ends.
awaitable<vidkit::HttpResponse> request_with_dots(vidkit::HttpRequest request) {
  auto ex = co_await asio::this_coro::executor;
  // The dots loop has no end of its own, so in practice the request finishes first; `wait_for_one`
  // then cancels the dots, and the group completes only once both have ended. No dot can therefore
  // appear after this returns.
  auto [order, request_error, response, dots_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, vidkit::http_request(std::move(request)), asio::deferred),
          asio::co_spawn(ex, _heartbeat_dots(2.0), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)dots_error;
  // The group delivers a failure as a value; rethrowing it lets the caller catch HttpError as if
  // it had awaited the request directly.
  if (request_error) std::rethrow_exception(request_error);
  co_return std::move(response);
}

// "<stem>.html", or "<stem>_2.html" and on when that exists: a second deck of one title within
// one second must not replace the first. Created exclusively, so concurrent calls cannot collide.
std::filesystem::path write_new_file(const std::filesystem::path& folder, const std::string& stem,
                                     const std::string& content) {
  // n = 1 tries the plain stem, n = 2 adds "_2", and so on until a name is free.
  for (int n = 1;; ++n) {
    const std::filesystem::path path = folder / (stem + (n == 1 ? "" : "_" + std::to_string(n)) + ".html");
    // The "x" makes creation fail with EEXIST when the file is there, so checking and creating are
    // one step.
    std::FILE* f = std::fopen(path.c_str(), "wx");
    if (!f) {
      // Only a taken name is worth another try; any other error, such as a missing permission,
      // would repeat for every n and loop forever.
      if (errno == EEXIST) continue;
      throw std::runtime_error("无法写入 " + path.string() + ": " + std::strerror(errno));
    }
    const bool written = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    // The close is evaluated first so that the file is closed even after a short write, and its
    // result counts because buffered data may only reach the disk then. On failure the partial
    // file is removed, so no truncated page stays behind.
    if (std::fclose(f) != 0 || !written) {
      std::filesystem::remove(path);
      throw std::runtime_error("无法写入 " + path.string());
    }
    return path;
  }
}

void open_page(const std::filesystem::path& path) {
  // A file URL needs an absolute path, and `output_dir` may be relative.
  const std::string url = "file://" + std::filesystem::absolute(path).generic_string();
  std::function<void(const std::string&)> opener;
  {
    // The opener is copied under the lock and called after it is released, so a slow opener holds
    // nobody up and one that replaces itself does not deadlock.
    std::lock_guard lock(opener_mutex);
    opener = browser_opener;
  }
  if (opener) {
    opener(url);
  } else {
    utils::open_in_browser(url);
  }
}

}  // namespace

// One decimal after scaling: 12345 becomes 1.2345 and then "1.2万", 1500 becomes "1.5千". Values
// below 1000, negative ones included, are printed as they are.
std::string fmt_num(std::int64_t n) {
  if (n >= 10000) return fixed1(static_cast<double>(n) / 10000) + "万";
  if (n >= 1000) return fixed1(static_cast<double>(n) / 1000) + "千";
  return std::to_string(n);
}

// The options are taken by value so that the coroutine owns them across its suspensions; a
// reference could outlive the caller's object.
awaitable<SlideDeckResult> generate_ppt_from_bvid(SlideDeckOptions o) {
  std::string theme = normalize_theme_name(o.theme);
  if (theme.empty() || theme == "auto") theme = "claude_slides";
  // Absent and 0 both mean 10 before clamping, so 0 does not end up as 4; 2 becomes 4 and 50
  // becomes 20.
  const int requested = std::clamp(o.slide_count.value_or(0) == 0 ? 10 : *o.slide_count, 4, 20);

  // Filled in as the steps succeed, so a failed result still carries what was known by then, such
  // as the title and the subtitle length.
  SlideDeckResult result = {{"success", false},     {"html_path", ""},           {"title", ""},
                            {"subtitle_chars", 0},  {"theme", theme},            {"slide_count", 0},
                            {"requested_slide_count", requested}, {"error", nullptr}};
  auto fail = [&result](std::string error) {
    result["error"] = std::move(error);
    return result;
  };

  const std::string url = std::string(vidkit::MAIN_HOST) + "/video/" + o.bvid;
  const Json view =
      co_await vidkit::site_wbi_get_json(std::string(vidkit::API_HOST) + "/x/web-interface/view", Json{{"bvid", o.bvid}},
                                         url, kSiteTimeout, o.cookies_obj, vidkit::WbiSigning::plain);
  if (!view.is_object()) throw std::runtime_error("视频信息回复不是 JSON 对象");
  // A reply without `code` yields null, which differs from 0, and so counts as a failure too.
  if (view.value("code", Json()) != 0) co_return fail("获取视频信息失败: " + string_member(view, "message"));
  const Json data = view.value("data", Json());
  if (!data.is_object()) throw std::runtime_error("视频信息回复缺少 data");
  const SlideVideoInfo info = video_info_of(data, o.bvid, url);
  result["title"] = info["title"];

  // Stays without a value when the account has no cookies, rather than passing an empty object.
  std::optional<Json> cookies;
  if (!o.cookies_obj.empty()) {
    cookies = Json::object();
    for (const auto& [name, value] : o.cookies_obj) (*cookies)[name] = value;
  }
  const api::SubtitleFetchResult subs =
      co_await api::fetch_bilibili_subtitles(o.bvid, std::move(cookies), info["title"].get<std::string>());
  // On failure `text` is used as the reason, so it must not be taken for subtitles before
  // `success` is checked.
  if (!subs.success || subs.text.empty()) co_return fail("字幕获取失败: " + subs.text);
  const std::size_t subtitle_chars = utils::cp_len(subs.text);
  result["subtitle_chars"] = subtitle_chars;

  // Passes the clamped count, never 0, so the prompt always asks for a fixed number of slides, the
  // same one that is checked below.
  const std::string prompt = build_slide_prompt(info, subs.text, theme, o.detail_level, o.custom_prompt,
                                                o.enhanced_animations, requested);
  const std::string label = o.detail_level == "simple"     ? "简单"
                            : o.detail_level == "medium"   ? "中长"
                            : o.detail_level == "detailed" ? "详细"
                                                           : o.detail_level;
  print_line("");
  print_line("[PPT] 正在调用AI生成幻灯片... (详情:" + label + ", prompt " +
      fixed1(static_cast<double>(utils::cp_len(prompt)) / 1000) + "K字符, 字幕" + with_commas(subtitle_chars) +
      "字符, 最长等待5分钟)");
  _safe_flush(stdout);

  // Taken from the steady clock so that a change of the system time cannot distort the duration
  // shown.
  const auto started = std::chrono::steady_clock::now();
  vidkit::HttpResponse reply;
  try {
    reply = co_await request_with_dots(model_request(o, prompt, 0.7));
  } catch (const vidkit::HttpError& e) {
    co_return fail(std::string("AI接口连接失败: ") + utils::failure_words(e));
  }
  if (reply.status >= 400) {
    co_return fail("API错误 " + std::to_string(reply.status) + ": " + utils::cp_cut(reply.body, 300));
  }
  std::string fragment;
  try {
    fragment = joined_contents(Json::parse(reply.body));
  } catch (const Json::parse_error& e) {
    co_return fail(std::string("AI响应格式异常: ") + utils::failure_words(e));
  } catch (const std::invalid_argument& e) {
    co_return fail(std::string("AI响应格式异常: ") + utils::failure_words(e));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The leading line break ends the row of dots printed during the wait.
  print_line("\n[PPT] AI生成完成 (" + fixed1(seconds) + "秒, " + with_commas(utils::cp_len(fragment)) + "字符)");
  if (fragment.empty()) co_return fail("AI未返回内容");

  fragment = trim_head(std::move(fragment));
  std::size_t count = count_slide_elements(fragment);
  // The count must match exactly; one slide too many triggers the repair just as one too few does.
  if (count != static_cast<std::size_t>(requested)) {
    const std::string n = std::to_string(requested);
    print_line("[PPT] 页数验收未通过：要求 " + n + " 页，实际 " + std::to_string(count) + " 页，正在请求修复...");
    // Repeats the whole original task and the draft, because the repair is a fresh request without
    // any memory of the first.
    const std::string repair_prompt =
        "你刚才生成的幻灯片页数不符合要求。\n"
        "目标：严格输出 " + n + " 个完整的 <div class=\"slide ...\"> 页面，不能少也不能多。\n"
        "保留原有真实内容并补齐缺少的独立主题页；不要重复封面，不要写 CSS、JS、Markdown 或解释。\n"
        "只返回完整 <div class=\"ppt-container\">...</div>。\n"
        "\n"
        "原始任务：\n" + prompt + "\n"
        "\n"
        "待修复草稿：\n" + fragment;
    vidkit::HttpResponse repair;
    std::string repaired;
    try {
      // Sent without the dots and at half the first temperature, 0.35 against 0.7, as the task is
      // to correct a draft and keep its content.
      repair = co_await vidkit::http_request(model_request(o, repair_prompt, 0.35));
      if (repair.status >= 400) co_return fail("页数修复请求失败：API " + std::to_string(repair.status));
      repaired = std::string(utils::strip(joined_contents(Json::parse(repair.body))));
    } catch (const vidkit::HttpError& e) {
      co_return fail(std::string("页数修复失败：") + utils::failure_words(e));
    } catch (const Json::parse_error& e) {
      co_return fail(std::string("页数修复失败：") + utils::failure_words(e));
    } catch (const std::invalid_argument& e) {
      co_return fail(std::string("页数修复失败：") + utils::failure_words(e));
    }
    repaired = trim_head(std::move(repaired));
    const std::size_t repaired_count = count_slide_elements(repaired);
    // There is no second repair. This return comes before any file is written, so a deck with the
    // wrong count leaves nothing on disk.
    if (repaired_count != static_cast<std::size_t>(requested)) {
      co_return fail("生成页数不符合要求：要求 " + n + " 页，修复后仍为 " + std::to_string(repaired_count) +
                     " 页；未保存该不合格网页。");
    }
    fragment = std::move(repaired);
    count = repaired_count;
    print_line("[PPT] 页数修复通过：" + std::to_string(count) + "/" + n + " 页");
  }

  result["slide_count"] = count;
  print_line("[PPT] 正在组装HTML页面...");
  _safe_flush(stdout);
  std::string html = build_full_html(fragment, theme, o.enhanced_animations);
  print_line("[PPT] HTML组装完成 (" + with_commas(utils::cp_len(html)) + "字符)");

  // Without saving, `html_path` stays empty, which also keeps the browser step below from running;
  // the page is then available only as `html_content`.
  if (o.auto_save) {
    const std::filesystem::path folder = o.output_dir ? std::filesystem::path(*o.output_dir) : core::HTML_EXPORTS_DIR();
    std::filesystem::create_directories(folder);
    // The title is limited to 40 characters and may come out empty; the Unix time appended below
    // still gives a usable stem, for example "abc_1700000000".
    const std::string name = utils::clean_file_name(
        result["title"].get<std::string>(),
        utils::FileNameRule{.refused = utils::FileNameRule::Refused::replace_each, .trim_blanks = false,
                            .max_chars = 40, .fallback = ""});
    const std::filesystem::path path =
        write_new_file(folder, name + "_" + std::to_string(static_cast<std::int64_t>(std::time(nullptr))), html);
    result["html_path"] = path.string();
    print_line("[PPT] 已保存: " + path.string());
  }
  // Moved only here, after the file has been written from the same text.
  result["html_content"] = std::move(html);
  result["success"] = true;
  if (o.open_browser && !result["html_path"].get<std::string>().empty()) {
    open_page(result["html_path"].get<std::string>());
  }
  _safe_flush(stdout);
  co_return result;
}

// An empty function restores the normal browser, since `open_page` tests whether an opener is set.
void detail::set_browser_opener_for_tests(std::function<void(const std::string&)> opener) {
  std::lock_guard lock(opener_mutex);
  browser_opener = std::move(opener);
}

}  // namespace mirawen::services
