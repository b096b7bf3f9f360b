/*
 * Searches the web for a topic, has a model judge a learned note against the hits, and rewrites
 * the note with a record of the verdict. web_search() tries one engine after another; each fetches
 * a page and hands it to a parser that returns SearchHit values, and failures there become an
 * empty list so the next engine gets its turn. The hits can be passed to
 * verify_knowledge_with_ai(), which yields a verdict object or the default one.
 * backup_and_rewrite_knowledge() takes corrected text and such a verdict, and copies the old note
 * aside before it replaces it.
 */
#include "knowledge/web_verify.hpp"

#include "api/subtitles.hpp"
#include "brain/decision.hpp"
#include "services/_services_ai.hpp"
#include "utils/cancellation.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/regex.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"
#include "vidkit/clients/http_engine.hpp"
#include "vidkit/utils/hosts.hpp"
#include "vidkit/utils/utils.hpp"

#include <libxml/HTMLparser.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace mirawen::knowledge {
namespace {

// Both limits apply to visible text, after tags and outer blanks are gone.
constexpr std::size_t kTitleChars = 120;
constexpr std::size_t kSnippetChars = 300;
constexpr double kPageTimeout = 12.0;
constexpr double kWikipediaTimeout = 15.0;
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Mobile Safari/537.36";
constexpr std::string_view kWikipediaUserAgent = "MirawenBot/1.0 (knowledge verification)";

// ---- page text -------------------------------------------------------------------------------

std::string page_text(std::string_view html, std::size_t max_chars) {
  // Tags go first, so that blanks inside them can be stripped and markup does not use up the
  // limit: "<b> x</b>" gives "x". Entities such as &amp; are left as they stand.
  static const utils::Regex tag("<[^>]+>");
  return utils::cp_cut(utils::strip(tag.replace(html, "")), max_chars);
}

std::string first_group(const utils::Regex& re, std::string_view html) {
  // No match gives an empty string, which the page parsers treat as a missing part.
  auto m = re.search(html);
  return m ? std::string(m->str(1)) : std::string();
}

// ---- the DuckDuckGo reader -------------------------------------------------------------------

struct DuckReader {
  // The state the SAX callbacks below share, reached through their `ctx` pointer. Hits beyond this
  // number are dropped.
  std::size_t limit = 0;
  std::vector<SearchHit> hits;
  // Filled in steps: the address when a result link opens, the title when it closes, the snippet
  // when its cell closes, which also stores the hit.
  SearchHit current;
  // Tell duck_text() which buffer the text belongs to; outside both elements text is ignored.
  bool in_link = false, in_snippet = false;
  std::string title, snippet;
};

// libxml2 passes names and values alternately, ended by a null name, and a null array for a tag
// without attributes. A value may itself be null. An absent attribute and an empty one both come
// back as an empty string.
std::string attribute(const xmlChar** attrs, const char* name) {
  for (int i = 0; attrs && attrs[i]; i += 2) {
    if (xmlStrcasecmp(attrs[i], reinterpret_cast<const xmlChar*>(name)) == 0)
      return attrs[i + 1] ? reinterpret_cast<const char*>(attrs[i + 1]) : "";
  }
  return {};
}

bool is_tag(const xmlChar* name, const char* wanted) {
  return xmlStrcasecmp(name, reinterpret_cast<const xmlChar*>(wanted)) == 0;
}

// The class is matched as a substring, so an element carrying further classes is found too.
// Clearing the buffer here keeps text of an earlier result out of this one.
void duck_start(void* ctx, const xmlChar* name, const xmlChar** attrs) {
  auto* r = static_cast<DuckReader*>(ctx);
  if (is_tag(name, "a") && attribute(attrs, "class").find("result-link") != std::string::npos) {
    r->current.url = attribute(attrs, "href");
    r->in_link = true;
    r->title.clear();
  } else if (is_tag(name, "td") && attribute(attrs, "class").find("result-snippet") != std::string::npos) {
    r->in_snippet = true;
    r->snippet.clear();
  }
}

// The parser may deliver one stretch of text in several calls, and nested tags such as <b> split
// it further, hence the appending. The bytes are not null-terminated, so `len` has to be used.
void duck_text(void* ctx, const xmlChar* ch, int len) {
  auto* r = static_cast<DuckReader*>(ctx);
  std::string_view text(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len));
  if (r->in_link) r->title += text;
  if (r->in_snippet) r->snippet += text;
}

// Closing tags count only while the matching flag is set; ordinary links and table cells pass
// without effect.
void duck_end(void* ctx, const xmlChar* name) {
  auto* r = static_cast<DuckReader*>(ctx);
  if (is_tag(name, "a") && r->in_link) {
    r->in_link = false;
    r->current.title = utils::cp_cut(utils::strip(r->title), kTitleChars);
  } else if (is_tag(name, "td") && r->in_snippet) {
    r->in_snippet = false;
    r->current.snippet = utils::cp_cut(utils::strip(r->snippet), kSnippetChars);
    // A title or a snippet is enough for a hit. Once the limit is reached the rest of the page is
    // still parsed but nothing more is stored.
    if ((!r->current.title.empty() || !r->current.snippet.empty()) && r->hits.size() < r->limit)
      r->hits.push_back(r->current);
    // Without this reset, a snippet cell with no link before it would inherit the previous
    // result's title and address.
    r->current = SearchHit{};
  }
}

// ---- fetching --------------------------------------------------------------------------------

std::string with_query(std::string_view base, std::string_view path, const Json& params) {
  return std::string(base) + std::string(path) + "?" + vidkit::to_form_urlencoded(params);
}

// The page text for status 200; nothing for any other status or a failed transfer.
awaitable<std::optional<std::string>> fetch_page(std::string url, vidkit::HeaderList extra_headers) {
  vidkit::HttpRequest request;
  // Only the request uses the mapped address; `url` keeps the original for the log line below.
  request.url = vidkit::apply_host_map(url);
  request.headers = {{"User-Agent", std::string(kUserAgent)},
                     {"Accept", "text/html,application/xhtml+xml"},
                     {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"}};
  // Appended after the common headers, so an extra one does not replace a header of the same name.
  request.headers.insert(request.headers.end(), extra_headers.begin(), extra_headers.end());
  request.timeout = kPageTimeout;
  request.follow_redirects = true;
  std::optional<vidkit::HttpResponse> response;
  try {
    response = co_await vidkit::http_request(std::move(request));
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) {
      // The query string is cut off, which keeps the search words out of the log. A cancelled
      // request is not logged.
      utils::log("网页搜索请求失败 (" + url.substr(0, url.find('?')) + "): " + utils::failure_words(e), "WARN");
    }
  }
  if (!response || response->status != 200) co_return std::nullopt;
  // The repair comes before parsing because the parsers work on UTF-8, and the DuckDuckGo one
  // declares that encoding to libxml2.
  co_return utils::fix_utf8(response->body);
}

// Runs one text-rule parser; a failure is logged and counts as no hits.
std::vector<SearchHit> parse_or_nothing(std::vector<SearchHit> (*parse)(std::string_view, int), std::string_view page,
                                        int limit, std::string_view engine) {
  try {
    return parse(page, limit);
  } catch (const std::exception& e) {
    utils::log(std::string(engine) + "搜索解析失败: " + utils::failure_words(e), "WARN");
    return {};
  }
}

awaitable<std::vector<SearchHit>> search_bing(const std::string& query, int limit) {
  auto page = co_await fetch_page(with_query(WEB_SEARCH_HOSTS.bing, "/search", {{"q", query}, {"count", limit}}), {});
  co_return page ? parse_or_nothing(parse_bing_page, *page, limit, "Bing") : std::vector<SearchHit>{};
}

awaitable<std::vector<SearchHit>> search_sogou(const std::string& query, int limit) {
  auto page = co_await fetch_page(with_query(WEB_SEARCH_HOSTS.sogou_mobile, "/web/sl", {{"keyword", query}, {"vr", "1"}}),
                                  {{"Referer", std::string(WEB_SEARCH_HOSTS.sogou_mobile) + "/"}});
  co_return page ? parse_or_nothing(parse_sogou_page, *page, limit, "搜狗") : std::vector<SearchHit>{};
}

awaitable<std::vector<SearchHit>> search_duckduckgo(const std::string& query, int limit) {
  auto page = co_await fetch_page(with_query(WEB_SEARCH_HOSTS.duckduckgo_lite, "/lite/", {{"q", query}}), {});
  if (!page) co_return std::vector<SearchHit>{};
  try {
    co_return parse_duckduckgo_page(*page, limit);
  } catch (const std::exception& e) {
    utils::log(std::string("[WARN] DuckDuckGo搜索解析失败: ") + utils::failure_words(e), "WARN");
  }
  co_return std::vector<SearchHit>{};
}

// Reads a JSON API instead of a page, so it builds its own request and does not go through
// fetch_page(). Hits gathered before an exception are still returned.
awaitable<std::vector<SearchHit>> search_wikipedia(const std::string& query, int limit) {
  std::vector<SearchHit> hits;
  try {
    vidkit::HttpRequest request;
    request.url = vidkit::apply_host_map(with_query(
        WEB_SEARCH_HOSTS.wikipedia, "/w/api.php",
        {{"action", "opensearch"}, {"search", query}, {"limit", limit}, {"format", "json"}}));
    request.headers = {{"User-Agent", std::string(kWikipediaUserAgent)}};
    request.timeout = kWikipediaTimeout;
    request.follow_redirects = true;
    vidkit::HttpResponse response = co_await vidkit::http_request(std::move(request));
    if (response.status == 200) {
      Json data = Json::parse(response.body);
      // An opensearch reply is an array of four: the query, then titles, descriptions and links as
      // parallel lists. at() throws on a shorter reply, which the catch below turns into a log
      // line.
      const Json& titles = data.at(1);
      const Json& descriptions = data.at(2);
      const Json& links = data.at(3);
      // Stops at the shortest of the three lists, so no index runs past an end.
      for (std::size_t i = 0; i < titles.size() && i < descriptions.size() && i < links.size(); ++i)
        hits.push_back({titles[i].get<std::string>(), descriptions[i].get<std::string>(), links[i].get<std::string>()});
    }
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) utils::log(std::string("[WARN] Wikipedia搜索失败: ") + utils::failure_words(e), "WARN");
  }
  co_return hits;
}

// ---- verification ----------------------------------------------------------------------------

const std::vector<std::string> kVerdictKeys = {"overall_reliable", "overall_score",   "issues",           "supplements",
                                               "recommend_rewrite", "rewrite_reason", "corrected_content"};

// The reply from its first "{" to the brace that closes it (braces counted without regard to
// quotes), else to its last "}".
std::string json_object_span(std::string_view reply) {
  // In `ok {"a":{}} end` the depth goes 1, 2, 1, 0 and the result is `{"a":{}}`. A reply without
  // any opening brace is returned whole and left to the decoder.
  std::size_t start = reply.find('{');
  if (start == std::string_view::npos) return std::string(reply);
  int depth = 0;
  for (std::size_t i = start; i < reply.size(); ++i) {
    if (reply[i] == '{') ++depth;
    if (reply[i] == '}' && --depth == 0) return std::string(reply.substr(start, i - start + 1));
  }
  // Reached when the braces never balance, as in `{"a":{"b":1}`, where the depth ends at 1 and the
  // text up to the last brace is kept. With no closing brace after the start, everything from the
  // first brace on is returned.
  std::size_t last = reply.rfind('}');
  return last != std::string_view::npos && last > start ? std::string(reply.substr(start, last - start + 1))
                                                         : std::string(reply.substr(start));
}

// The name the value's kind had in the original program's messages.
std::string kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    default: return "dict";
  }
}

std::string local_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The verification record appended to a corrected note. Throws for a score that is no number.
std::string verification_record(const KnowledgeVerdict& verdict) {
  // A missing score counts as 0.7, the same figure the default verdict carries.
  const Json score = verdict.value("overall_score", Json(0.7));
  if (!score.is_number()) throw std::invalid_argument("overall_score 不是数字: " + score.dump());
  const Json issues = verdict.value("issues", Json::array());
  // A null "issues" means none; any other value that is not a list throws, as a wrong score does.
  if (!issues.is_array() && !issues.is_null()) throw std::invalid_argument("issues 不是列表: " + issues.dump());
  char percent[32];
  // Rounded to whole percent: 0.856 is written as 86%.
  std::snprintf(percent, sizeof percent, "%.0f%%", score.get<double>() * 100.0);
  std::string record = "\n\n---\n\n## 🔍 知识验证记录\n\n- **验证时间**: " + local_now() +
                       "\n- **可靠性评分**: " + percent + "\n- **发现的问题**: " +
                       std::to_string(issues.is_array() ? issues.size() : 0) + " 处\n";
  for (const Json& issue : issues.is_array() ? issues : Json::array()) {
    if (!issue.is_object()) continue;
    std::string v = issue.value("verdict", Json("")).is_string() ? issue["verdict"].get<std::string>() : "";
    // Only doubtful, wrong and outdated claims get a line, while the count above covers the whole
    // list. Three issues of which one has another verdict give "3 处" and two lines.
    if (v != "存疑" && v != "错误" && v != "过时") continue;
    std::string claim = issue.value("claim", Json("")).is_string() ? issue["claim"].get<std::string>() : "";
    record += "  - [ERROR] " + utils::cp_cut(claim, 60) + ": " + v + "\n";
  }
  return record;
}

// A copy of the note with its access and modification times.
void copy_with_times(const fs::path& from, const fs::path& to) {
  // The times have to be set after the copy, since writing the file gives it new ones. A failure
  // at any step throws, which in backup_and_rewrite_knowledge() stops the rewrite.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), from.string());
  // utimensat expects the access time first, then the modification time.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) throw std::system_error(errno, std::generic_category(), to.string());
}

}  // namespace

// ---- page forms ------------------------------------------------------------------------------

std::vector<SearchHit> parse_bing_page(std::string_view html, int limit) {
  // The lazy `.*?` together with kDotAll lets each pattern span line breaks yet end at the nearest
  // closing tag.
  static const utils::Regex heading_then_paragraph(R"(<h2[^>]*>.*?</h2>.*?<p[^>]*>.*?</p>)", utils::Regex::kDotAll);
  static const utils::Regex absolute_href(R"re(href="(https?://[^"]+)")re");
  static const utils::Regex h2(R"(<h2[^>]*>(.*?)</h2>)", utils::Regex::kDotAll);
  static const utils::Regex link(R"(<a[^>]*>(.*?)</a>)", utils::Regex::kDotAll);
  static const utils::Regex paragraph(R"(<p[^>]*>(.*?)</p>)", utils::Regex::kDotAll);

  // Cuts the page at each opening up to the next "</li>", or to the end of the page when none
  // follows. The pieces are views into `html`, so nothing is copied.
  auto blocks_of = [&](std::string_view opening) {
    std::vector<std::string_view> blocks;
    for (std::size_t at = html.find(opening); at != std::string_view::npos; at = html.find(opening, at + 1)) {
      std::size_t end = html.find("</li>", at);
      blocks.push_back(html.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    }
    return blocks;
  };
  // Three forms in falling order of preference; a later one is tried only when the earlier ones
  // found no block at all.
  std::vector<std::string_view> blocks = blocks_of(R"(<li class="b_algo")");
  if (blocks.empty()) blocks = blocks_of(R"(<li class="b_ans")");
  if (blocks.empty()) {
    for (const auto& m : heading_then_paragraph.find_all(html)) blocks.push_back(m.str());
  }
  std::vector<SearchHit> hits;
  // The limit counts blocks, not hits: with a limit of 5 and one block lacking a title, four hits
  // come back. A negative limit is treated as 0.
  for (std::size_t i = 0; i < blocks.size() && i < static_cast<std::size_t>(std::max(0, limit)); ++i) {
    std::string_view block = blocks[i];
    SearchHit hit;
    // Relative links do not match, so this is the first absolute address anywhere in the block.
    hit.url = first_group(absolute_href, block);
    hit.title = page_text(first_group(h2, block), kTitleChars);
    if (hit.title.empty()) hit.title = page_text(first_group(link, block), kTitleChars);
    hit.snippet = page_text(first_group(paragraph, block), kSnippetChars);
    // A title alone is not enough; it needs a snippet or an address beside it.
    if (!hit.title.empty() && (!hit.snippet.empty() || !hit.url.empty())) hits.push_back(std::move(hit));
  }
  return hits;
}

std::vector<SearchHit> parse_sogou_page(std::string_view html, int limit) {
  static const utils::Regex title_link(R"re(<h3[^>]*>\s*<a[^>]*?href="([^"]*)"[^>]*>(.*?)</a>)re", utils::Regex::kDotAll);
  static const utils::Regex snippet(R"re(<p class="(?:star-wiki|str_info|str-text|str_info_ws)[^"]*"[^>]*>(.*?)</p>)re",
                                    utils::Regex::kDotAll);
  // Titles and snippets are collected separately over the whole page and paired by position: the
  // third heading takes the third snippet. Headings beyond the last snippet get an empty one.
  auto titles = title_link.find_all(html);
  auto snippets = snippet.find_all(html);
  std::vector<SearchHit> hits;
  for (std::size_t i = 0; i < titles.size() && i < static_cast<std::size_t>(std::max(0, limit)); ++i) {
    SearchHit hit{page_text(titles[i].str(2), kTitleChars),
                  i < snippets.size() ? page_text(snippets[i].str(1), kSnippetChars) : std::string(),
                  std::string(titles[i].str(1))};
    if (!hit.title.empty()) hits.push_back(std::move(hit));
  }
  return hits;
}

std::vector<SearchHit> parse_duckduckgo_page(std::string_view html, int limit) {
  // call_once makes the library's global set-up run a single time even when several threads parse
  // their first page together.
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  DuckReader reader;
  reader.limit = static_cast<std::size_t>(std::max(0, limit));
  // Zeroed, so events without a handler here are ignored. The callbacks collect the hits directly
  // and no document tree is needed.
  htmlSAXHandler sax{};
  sax.startElement = duck_start;
  sax.endElement = duck_end;
  sax.characters = duck_text;
  // Text in CDATA sections arrives through its own callback and is treated like any other text.
  sax.cdataBlock = duck_text;
  htmlParserCtxtPtr ctxt = htmlCreatePushParserCtxt(&sax, &reader, nullptr, 0, nullptr, XML_CHAR_ENCODING_UTF8);
  if (!ctxt) throw std::runtime_error("无法创建HTML解析器");
  htmlCtxtUseOptions(ctxt, HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
  // The final 1 marks this chunk as the last, so the parser finishes the page and reports the
  // remaining events before the reader is used.
  htmlParseChunk(ctxt, html.data(), static_cast<int>(html.size()), 1);
  // Freeing the context does not free a document it holds, so that has to happen first and
  // separately.
  if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);
  htmlFreeParserCtxt(ctxt);
  // The explicit move is needed because a member of a local object is not moved implicitly on
  // return; without it the vector would be copied.
  return std::move(reader.hits);
}

// ---- search ----------------------------------------------------------------------------------

awaitable<std::vector<SearchHit>> web_search(std::string query, int limit) {
  // One engine after the other, never in parallel: the first with any hit ends the search.
  for (auto engine : {search_bing, search_sogou, search_duckduckgo}) {
    // The engines take the query by reference and suspend while fetching; it stays valid because
    // this coroutine owns its copy.
    std::vector<SearchHit> hits = co_await engine(query, limit);
    if (!hits.empty()) co_return hits;
  }
  // The last resort, so its result is returned even when empty.
  co_return co_await search_wikipedia(query, limit);
}

// ---- verification ----------------------------------------------------------------------------

KnowledgeVerdict default_knowledge_verdict() {
  // Used when the model's reply cannot be decoded: it rates the note reliable and recommends no
  // rewrite.
  return {{"overall_reliable", true}, {"overall_score", 0.7},     {"issues", Json::array()},
          {"supplements", Json::array()}, {"recommend_rewrite", false}, {"rewrite_reason", ""},
          {"corrected_content", nullptr}};
}

awaitable<KnowledgeVerdict> verify_knowledge_with_ai(std::string note_text, std::string video_title,
                                                     std::optional<std::vector<SearchHit>> web_results) {
  std::string web_block;
  if (web_results && !web_results->empty()) {
    web_block = "【联网搜索结果】:";
    // Looks at the first five hits, and one skipped for its empty snippet still uses up a place.
    // Without results the block stays empty and the prompt has no search section.
    for (std::size_t i = 0; i < web_results->size() && i < 5; ++i) {
      const SearchHit& hit = (*web_results)[i];
      if (hit.snippet.empty()) continue;
      web_block += "\n- [" + hit.title + "] " + utils::cp_cut(hit.snippet, 200) + "\n  URL: " + hit.url;
    }
  }
  std::string user = "请验证以下从B站视频学到的知识是否真实可靠：\n\n【视频标题】: " + video_title +
                     "\n\n【已学习的知识内容】:\n" + utils::cp_cut(note_text, 4000) + "\n\n" + web_block +
                     "\n\n请逐条核实，判断是否有错误、过时或需要补充的内容。";
  Json messages = Json::array({{{"role", "system"}, {"content", std::string(api::SYSTEM_PROMPT_KNOWLEDGE_VERIFY)}},
                               {{"role", "user"}, {"content", user}}});
  services::AiCallOptions options;
  options.timeout = 120.0;
  // Stands outside the try, so a failed model call reaches the caller as an exception; only a
  // reply that cannot be decoded leads to the default verdict.
  std::string reply = co_await services::call_ai(std::move(messages), options);
  try {
    Json result = brain::decode_ai_mapping(json_object_span(utils::strip(reply)), kVerdictKeys);
    if (!result.is_object()) {
      utils::log("知识验证AI返回非dict类型(" + kind_name(result) + ")，使用默认值", "WARN");
      co_return default_knowledge_verdict();
    }
    // Json::exception derives from std::exception, so its handler must come first or the parse
    // message would never be logged.
    co_return result;
  } catch (const Json::exception& e) {
    utils::log(std::string("知识验证JSON解析失败: ") + utils::failure_words(e), "WARN");
  } catch (const std::exception& e) {
    utils::log(std::string("知识验证失败: ") + utils::failure_words(e), "WARN");
  }
  co_return default_knowledge_verdict();
}

// `corrected` is written as given; the verdict only supplies the record appended to it. Any
// exception is logged and reported as false.
bool backup_and_rewrite_knowledge(const fs::path& note_path, std::string_view corrected, const KnowledgeVerdict& verdict) {
  try {
    const fs::path backup = utils::side_file(note_path, "备份_", "");
    copy_with_times(note_path, backup);
    utils::log("📦 原知识文件已备份: " + backup.string(), "KB");
    // The record is built before the write, so a malformed score or issue list throws while the
    // note is still unchanged, though its backup already exists.
    std::string text = std::string(corrected) + verification_record(verdict);
    // Atomically, so a failure half-way never leaves a cut-off note.
    utils::atomic_write_file(note_path, text);
    utils::log("[OK] 知识文件已修正并重写: " + note_path.string(), "SUCCESS");
    return true;
  } catch (const std::exception& e) {
    utils::log(std::string("备份/重写知识文件失败: ") + utils::failure_words(e), "ERROR");
    return false;
  }
}

}  // namespace mirawen::knowledge
