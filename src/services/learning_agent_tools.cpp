// The learning agent's tools and the handler that runs them for the model.

#include "services/learning_agent.hpp"

#include "api/subtitles.hpp"
#include "core/globals.hpp"
#include "core/json_util.hpp"
#include "core/user_data.hpp"
#include "knowledge/kb_files.hpp"
#include "knowledge/web_verify.hpp"
#include "services/learning_common.hpp"
#include "services/quiz_generator.hpp"
#include "utils/cancellation.hpp"
#include "utils/display.hpp"
#include "utils/helpers.hpp"
#include "utils/net_failure.hpp"
#include "utils/regex.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"
#include "vidkit/utils/hosts.hpp"
#include "vidkit/utils/site_get.hpp"
#include "vidkit/utils/utils.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace fs = std::filesystem;

namespace mirawen::services {
namespace {

constexpr double kRequestTimeout = 15.0;
constexpr std::string_view kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";
constexpr std::size_t kModelContentChars = 8000;
constexpr std::size_t kDescriptionChars = 200;
constexpr std::size_t kWebSnippetChars = 500;
constexpr std::size_t kReportPreviewChars = 300;

// BILI_SORT_OPTIONS: tool value → the site's `order`.
constexpr std::pair<std::string_view, std::string_view> kSortOrders[] = {
    {"default", "totalrank"}, {"newest", "pubdate"}, {"most_played", "click"},
    {"most_faved", "stow"},   {"most_danmaku", "dm"}, {"most_comments", "scores"},
};

std::string_view site_order(std::string_view sort_by) {
  for (const auto& [value, order] : kSortOrders)
    if (value == sort_by) return order;
  return kSortOrders[0].second;
}

std::string tool_text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string text_arg(const Json& args, const char* key, std::string fallback = "") {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return fallback;
  return tool_text_of(*it);
}

int count_arg(const Json& args, const char* key, int fallback) {
  auto it = args.find(key);
  return it == args.end() ? fallback : whole_number(*it, key);
}

// Python's items[:count]: a negative count leaves out that many from the end.
std::size_t slice_end(std::size_t size, int count) {
  if (count >= 0) return std::min<std::size_t>(size, static_cast<std::size_t>(count));
  const std::size_t dropped = static_cast<std::size_t>(-static_cast<long long>(count));
  return dropped >= size ? 0 : size - dropped;
}

vidkit::HttpRequest direct_request(std::string url, std::string_view referer, const vidkit::SiteCookies& cookies) {
  vidkit::HttpRequest r = vidkit::site_request(std::move(url), referer, kRequestTimeout, cookies);
  for (auto& [name, value] : r.headers)
    if (name == "User-Agent") value = kUserAgent;
  return r;
}

Json site_video_hit(const Json& item) {
  const Json v = item.is_object() ? item : Json::object();
  std::string title = utils::replace_all(utils::replace_all(tool_text_of(v.value("title", Json(""))), "<em class=\"keyword\">", ""),
                                         "</em>", "");
  const Json play = v.value("play", Json(0));
  return {{"bvid", tool_text_of(v.value("bvid", Json("")))},
          {"title", std::move(title)},
          {"author", tool_text_of(v.value("author", Json("")))},
          {"play", play.is_null() ? Json(0) : play},
          {"duration", tool_text_of(v.value("duration", Json("")))},
          {"description", utils::cp_cut(tool_text_of(v.value("description", Json(""))), kDescriptionChars)}};
}

// The list kept in metadata under `key`, made on first use.
Json& metadata_list(LearningAgentSession& session, const char* key) {
  Json& metadata = session.metadata();
  if (!metadata.is_object()) metadata = Json::object();
  Json& list = metadata[key];
  if (!list.is_array()) list = Json::array();
  return list;
}

// The first entry of each BV id stays; entries without one (a failed search's) go.
void dedupe_videos(Json& videos) {
  Json kept = Json::array();
  std::set<std::string> seen;
  for (auto& v : videos) {
    const std::string bvid = v.is_object() ? tool_text_of(v.value("bvid", Json(""))) : std::string();
    if (!bvid.empty() && seen.insert(bvid).second) kept.push_back(std::move(v));
  }
  videos = std::move(kept);
}

std::string page_text(std::string_view html) {
  static const utils::Regex tag("<[^>]+>");
  return std::string(utils::strip(tag.replace(html, "")));
}

awaitable<Json> run_learning_tool(LearningAgentSession& session, const std::function<void(const Json&)>& on_finalize,
                         const std::string& name, const Json& raw_args) {
  const Json args = raw_args.is_object() ? raw_args : Json::object();
  if (name == "search_bilibili") {
    const int count = count_arg(args, "count", 8);
    Json hits = co_await _search_bilibili_agent(text_arg(args, "query"), count, text_arg(args, "sort_by", "default"));
    Json& videos = metadata_list(session, "searched_videos");
    for (const auto& h : hits) videos.push_back(h);
    dedupe_videos(videos);
    co_return Json{{"count", hits.size()}, {"results", hits}};
  }
  if (name == "web_search") {
    const int count = count_arg(args, "count", 5);
    Json hits = co_await _web_search_agent(text_arg(args, "query"), count);
    Json& pages = metadata_list(session, "web_results");
    for (const auto& h : hits) pages.push_back(h);
    co_return Json{{"count", hits.size()}, {"results", hits}};
  }
  if (name == "get_video_content") {
    Json result = co_await _get_video_content_agent(text_arg(args, "bvid"));
    const std::string content = tool_text_of(result.value("content", Json("")));
    if (utils::cp_len(content) > kModelContentChars) {
      result["content"] = utils::cp_cut(content, kModelContentChars) + "\n... (已截断)";
      result["truncated"] = true;
    }
    metadata_list(session, "video_contents").push_back(result);
    co_return result;
  }
  if (name == "list_kb_files") {
    Json files = _list_kb_files_agent();
    co_return Json{{"count", files.size()}, {"files", files}};
  }
  if (name == "read_kb_file") {
    Json result = _read_kb_file_agent(text_arg(args, "filename"));
    metadata_list(session, "kb_contents").push_back(result);
    co_return result;
  }
  if (name == "finalize_deep_dive") {
    Json result = _save_deep_dive_result(session, text_arg(args, "topic", session.topic), text_arg(args, "report"));
    if (on_finalize) on_finalize(result);
    co_return result;
  }
  if (name == "finalize_quiz") {
    const int count = count_arg(args, "question_count", 0);
    Json result = _save_quiz_result(session, text_arg(args, "source_title"), text_arg(args, "quiz_content"), count,
                                    text_arg(args, "difficulty", "medium"));
    if (on_finalize) on_finalize(result);
    co_return result;
  }
  co_return Json{{"error", "未知工具: " + name}};
}

}  // namespace

ToolHandler _make_tool_handler(LearningAgentSession& session, std::function<void(const Json&)> on_finalize) {
  return [&session, on_finalize = std::move(on_finalize)](const std::string& name, const Json& args) {
    return run_learning_tool(session, on_finalize, name, args);
  };
}

std::string _safe_filename(std::string_view name) {
  return utils::clean_file_name(name, {.refused = utils::FileNameRule::Refused::replace_runs,
                                       .trim_blanks = true,
                                       .trim_dots = true,
                                       .max_chars = 120,
                                       .fallback = "output"});
}

// ---- search -----------------------------------------------------------------------------------

awaitable<Json> _search_bilibili_agent(std::string query, int count, std::string sort_by) {
  std::string error;
  try {
    const vidkit::SiteCookies cookies = vidkit::site_cookies_of(_load_bili_cookies());
    const std::string url = vidkit::site_query_url(
        std::string(vidkit::API_HOST) + "/x/web-interface/search/type",
        Json{{"search_type", "video"}, {"keyword", query}, {"order", site_order(sort_by)}, {"page", 1}});
    vidkit::HttpResponse reply =
        co_await vidkit::http_request(direct_request(url, std::string(vidkit::MAIN_HOST) + "/", cookies));
    const Json data = Json::parse(reply.body);
    Json hits = Json::array();
    if (!data.is_object() || data.value("code", Json()) != 0) co_return hits;
    const Json results = data.value("data", Json::object()).value("result", Json::array());
    if (!results.is_array()) co_return hits;
    for (std::size_t i = 0, end = slice_end(results.size(), count); i < end; ++i) hits.push_back(site_video_hit(results[i]));
    co_return hits;
  } catch (const std::exception& e) {
    error = utils::failure_words(e);
  }
  co_return Json::array({{{"error", error}}});
}

awaitable<Json> _web_search_agent(std::string query, int count) {
  bool failed = false;
  try {
    Json out = Json::array();
    for (const auto& hit : co_await knowledge::web_search(query, count))
      out.push_back({{"title", hit.title}, {"snippet", hit.snippet}, {"url", hit.url}});
    co_return out;
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) utils::log(std::string("联网搜索失败，改用结果页: ") + utils::failure_words(e), "WARN");
    failed = true;
  }
  if (failed) co_return co_await _web_search_result_page(std::move(query), count);
  co_return Json::array();
}

awaitable<Json> _web_search_result_page(std::string query, int count) {
  Json hits = Json::array();
  try {
    vidkit::HttpRequest request;
    request.url = vidkit::apply_host_map(std::string(knowledge::WEB_SEARCH_HOSTS.bing) + "/search?" +
                                         vidkit::to_form_urlencoded(Json{{"q", query}}));
    request.headers = {{"User-Agent", std::string(kUserAgent)}};
    request.timeout = kRequestTimeout;
    vidkit::HttpResponse reply = co_await vidkit::http_request(std::move(request));
    if (reply.status != 200) co_return hits;
    const std::string page = utils::fix_utf8(reply.body);
    static const utils::Regex block(R"re(<li[^>]*class="b_algo"[^>]*>(.*?)</li>)re", utils::Regex::kDotAll);
    static const utils::Regex href(R"re(href="(https?://[^"]*)")re");
    static const utils::Regex h2(R"(<h2[^>]*>(.*?)</h2>)", utils::Regex::kDotAll);
    static const utils::Regex paragraph(R"(<p[^>]*>(.*?)</p>)", utils::Regex::kDotAll);
    for (const auto& m : block.find_all(page)) {
      if (count <= 0 || hits.size() >= static_cast<std::size_t>(count)) break;
      const std::string_view body = m.str(1);
      auto link = href.search(body);
      auto title = h2.search(body);
      if (!link || !title) continue;
      const std::string title_text = page_text(title->str(1));
      if (title_text.empty()) continue;
      auto snippet = paragraph.search(body);
      hits.push_back({{"title", title_text},
                      {"snippet", snippet ? utils::cp_cut(page_text(snippet->str(1)), kWebSnippetChars) : ""},
                      {"url", std::string(link->str(1))}});
    }
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) utils::log(std::string("结果页搜索失败: ") + utils::failure_words(e), "WARN");
    hits = Json::array();
  }
  co_return hits;
}

// ---- subtitles and notes ------------------------------------------------------------------------

awaitable<Json> _get_video_content_agent(std::string bvid) {
  try {
    Json cookies = _load_bili_cookies();
    api::SubtitleFetchResult fetched = co_await api::fetch_bilibili_subtitles(
        bvid, cookies.empty() ? std::nullopt : std::optional<Json>(std::move(cookies)));
    if (fetched.success && !fetched.text.empty())
      co_return Json{{"bvid", bvid}, {"content", fetched.text}, {"length", utils::cp_len(fetched.text)}, {"status", "ok"}};
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) utils::log("字幕获取失败: " + utils::failure_words(e), "WARN");
  }
  co_return Json{{"bvid", bvid}, {"content", ""}, {"length", 0}, {"status", "no_subtitles"}};
}

Json _list_kb_files_agent() {
  std::vector<KbFileEntry> files = scan_kb_files();
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.rel_path < b.rel_path; });
  Json rows = Json::array();
  for (const auto& f : files) rows.push_back({{"name", f.name}, {"rel_path", f.rel_path}, {"size_kb", f.size_kb}});
  return rows;
}

Json _read_kb_file_agent(const std::string& filename, std::size_t max_chars) {
  const fs::path kb = core::FROZEN_KNOWLEDGE_BASE_DIR();
  const fs::path asked(filename);
  std::optional<fs::path> found;
  std::error_code ec;
  // Resolution follows links, so a link inside the folder that leads out is refused here.
  if (!filename.empty() && utils::is_safe_path(asked, kb) && fs::is_regular_file(kb / asked, ec)) {
    found = (kb / asked).lexically_normal();
  } else {
    const std::string last = asked.filename().string();
    // The walk reports no links, so a name can only find a file that lies in the folder.
    knowledge::walk_files(kb, knowledge::DotFolders::kEnter, [&](const fs::path& file) {
      const std::string name = file.filename().string();
      if (!found && (name == filename || (!last.empty() && name == last))) found = file;
    });
  }
  if (!found) return {{"error", "文件不存在: " + filename}};
  std::string text = utils::fix_utf8(core::detail::read_file_bytes(*found));
  if (utils::cp_len(text) > max_chars) text = utils::cp_cut(text, max_chars) + "\n\n... (内容过长已截断)";
  const std::size_t length = utils::cp_len(text);
  return {{"filename", found->string()}, {"content", std::move(text)}, {"length", length}};
}

// ---- saving -------------------------------------------------------------------------------------

Json _save_deep_dive_result(LearningAgentSession& session, const std::string& topic, const std::string& report) {
  const fs::path folder = core::HTML_EXPORTS_DIR() / "deep_dives";
  fs::create_directories(folder);
  std::vector<std::string> sources;
  const Json& metadata = session.metadata();
  auto list = [&](const char* key) {
    return metadata.is_object() && metadata.contains(key) && metadata[key].is_array() ? metadata[key] : Json::array();
  };
  for (const auto& v : list("searched_videos"))
    sources.push_back("- BV: " + tool_text_of(v.value("bvid", Json(""))) + " — " + tool_text_of(v.value("title", Json(""))) +
                      " (UP: " + tool_text_of(v.value("author", Json(""))) + ")");
  for (const auto& w : list("web_results"))
    sources.push_back("- [" + tool_text_of(w.value("title", Json(""))) + "](" + tool_text_of(w.value("url", Json(""))) + ")");

  std::string text = "# 📚 深入学习报告 (Agent): " + topic + "\n\n**生成时间**: " + local_time_text("%Y-%m-%d %H:%M:%S") +
                     "\n**模式**: Agent 多轮对话\n**会话ID**: " + session.session_id + "\n\n---\n\n" + report +
                     "\n\n---\n\n## 📖 参考来源\n";
  text += sources.empty() ? "(Agent 未记录明确来源)\n" : utils::join(sources, "\n") + "\n\n";
  text += "\n---\n*本报告由 AI Agent 自动生成，仅供参考学习*\n";
  const fs::path path = write_unused_markdown(
      folder, "deepdive_agent_" + utils::cp_cut(_safe_filename(topic), 40) + "_" + local_time_text("%Y%m%d_%H%M%S"), text);

  try {
    const fs::path copy_folder = core::FROZEN_KNOWLEDGE_BASE_DIR() / "深入学习";
    fs::create_directories(copy_folder);
    utils::atomic_write_file(copy_folder / path.filename(), text);
  } catch (const std::exception& e) {
    utils::log("深入学习报告未能复制到知识库: " + utils::failure_words(e), "WARN");
  }

  const std::string preview =
      utils::cp_len(report) > kReportPreviewChars ? utils::cp_cut(report, kReportPreviewChars) + "..." : report;
  Json result = {{"status", "saved"}, {"topic", topic}, {"saved_path", path.string()}, {"report_preview", preview}};
  session.results().push_back(result);
  session.save();
  return result;
}

Json _save_quiz_result(LearningAgentSession& session, const std::string& source_title, const std::string& quiz_content,
                       int question_count, const std::string& difficulty) {
  fs::create_directories(QUIZ_EXPORT_DIR());
  const fs::path path = write_unused_markdown(
      QUIZ_EXPORT_DIR(),
      "quiz_agent_" + utils::cp_cut(_safe_filename(source_title), 60) + "_" + local_time_text("%Y%m%d_%H%M%S"),
      quiz_content + "\n\n---\n*本考题由 AI Agent 自动生成，来源: " + source_title + "*");
  Json result = {{"status", "saved"},
                 {"source_title", source_title},
                 {"question_count", question_count},
                 {"difficulty", difficulty},
                 {"saved_path", path.string()}};
  session.results().push_back(result);
  session.save();
  return result;
}

}  // namespace mirawen::services
