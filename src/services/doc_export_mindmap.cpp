/*
 * Turns one Markdown note into a standalone HTML page that draws it as a mind map. export_mindmap
 * drives the work: it picks the options and the output folder, reads the note, may have the model
 * rewrite it as an outline, builds the page and writes it atomically. Both a model reply and an
 * untouched note pass through _trim_markdown, which keeps headings, list items and images, and
 * then through shape_outline, which rearranges them for the renderer. The finished outline is
 * embedded in the page as a script string, and the browser does the drawing.
 */
#include "services/doc_export.hpp"

#include "core/user_data.hpp"
#include "services/_services_ai.hpp"
#include "services/html_renderer.hpp"
#include "utils/async.hpp"
#include "utils/event_loop_mark.hpp"
#include "utils/helpers.hpp"
#include "utils/net_failure.hpp"
#include "utils/regex.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <fstream>
#include <sstream>
#include <utility>

namespace mirawen::services {

namespace fs = std::filesystem;

namespace {

// Limits the lines _trim_markdown keeps, not the lines it reads. shape_outline runs afterwards and
// may add "概要" headings, so the finished outline can be slightly longer than this.
constexpr std::size_t kMaxOutlineLines = 800;
// Bounds the part of the note sent to the model. Without a model call the note is not cut by this
// limit.
constexpr std::size_t kOutlineInputChars = 6000;
// Offline, the CDN copies of the renderer cannot load, and the page would otherwise stay blank.
constexpr std::string_view kRendererMissing =
    "思维导图的渲染脚本（d3、markmap）未能加载，无法绘制导图：它们来自公共 CDN，需要联网；离线使用时，把 "
    "d3.js、markmap-view.js、markmap-lib.js 放入程序目录的 assets/mindmap 文件夹后重新导出。";
constexpr std::string_view kDefaultOutlinePrompt = "请将这份笔记整理成适合思维导图的结构化大纲。";

// The renderer scripts in load order, with the CDN address used when no local copy can be read
// (d3 at major version 7; the markmap packages at their latest versions).
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kMindmapCdn = {{
    {"d3", "https://cdn.jsdelivr.net/npm/d3@7/dist/d3.min.js"},
    {"markmap-view", "https://cdn.jsdelivr.net/npm/markmap-view/dist/browser/index.js"},
    {"markmap-lib", "https://cdn.jsdelivr.net/npm/markmap-lib/dist/browser/index.iife.js"},
}};

// Reads the bytes unchanged, so callers deal with encoding themselves. A file that cannot be
// opened throws: export_mindmap lets that pass to its caller, while _mindmap_script_tags takes it
// as "no local copy". An empty file gives an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The length limit covers the stem alone, because export_mindmap appends ".mindmap.html"
// afterwards.
std::string _sanitize_filename(std::string_view name) {
  utils::FileNameRule rule;
  rule.refused = utils::FileNameRule::Refused::replace_runs;
  rule.trim_dots = true;
  rule.max_chars = 120;
  rule.fallback = "mindmap";
  return utils::clean_file_name(name, rule);
}

// An absolute argument is used as given, and a relative one selects MINDMAPS_DIR rather than a
// folder below the working directory. The settings are consulted only when the argument is absent
// or empty.
fs::path resolve_mindmap_dir(const std::optional<fs::path>& output_dir, const Json& options) {
  fs::path dir;
  if (output_dir && !output_dir->empty()) {
    dir = output_dir->is_absolute() ? *output_dir : core::MINDMAPS_DIR();
  } else {
    // configured_folder receives a whole configuration, so the section is wrapped under its
    // "mindmap" key again.
    dir = core::configured_folder(Json{{"mindmap", options}}, core::FolderSetting::kMindMap).value_or(core::MINDMAPS_DIR());
  }
  fs::create_directories(dir);
  return dir;
}

// A value of another type, such as a number or null, counts as missing and gives the fallback.
std::string mindmap_option_text(const Json& options, const char* key, std::string_view fallback) {
  const auto it = options.find(key);
  return it != options.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// Accepts a number or a numeric string. Zero doubles as "not set", so a missing key, unreadable
// text, 0 and 0.5 (truncated to 0) all give 3, while "4" gives 4 and 2.9 gives 2. Negative values
// pass through and are raised to 1 by _trim_markdown.
int max_depth_option(const Json& options) {
  const auto it = options.find("max_depth");
  int depth = 0;
  if (it != options.end()) {
    if (it->is_number()) {
      depth = static_cast<int>(it->get<double>());
    } else if (it->is_string()) {
      try {
        depth = std::stoi(std::string(utils::strip(it->get<std::string>())));
      } catch (const std::exception&) {
      }
    }
  }
  return depth == 0 ? 3 : depth;
}

// Takes its strings by value, since the coroutine frame must own them across the suspension in
// call_ai. A reply of nothing but whitespace becomes nullopt, which the caller tells apart from a
// failed call that throws.
awaitable<std::optional<std::string>> _ai_outline_async(std::string markdown, std::string prompt) {
  Json messages = Json::array();
  messages.push_back({{"role", "system"},
                      {"content", "你负责把知识笔记转换为思维导图大纲，只输出 Markdown 标题层级（#/##/###）和要点列表。\n"
                                  "要求：保留核心知识与逻辑结构，剔除冗余铺垫；不要输出代码块以外的解释文字。\n"
                                  "用户附加要求：" +
                                      prompt}});
  messages.push_back({{"role", "user"}, {"content", utils::cp_cut(markdown, kOutlineInputChars)}});
  AiCallOptions options;
  options.temperature = 0.3;
  options.verbose = false;
  std::string reply = co_await call_ai(std::move(messages), options);
  std::string trimmed(utils::strip(reply));
  if (trimmed.empty()) co_return std::nullopt;
  co_return trimmed;
}

// Blocks the calling thread on a loop of its own until the model has answered.
std::optional<std::string> outline_on_fresh_loop(const std::string& markdown, const std::string& prompt) {
  boost::asio::io_context loop;
  const utils::EventLoopThreadMark mark;
  std::optional<std::string> outline;
  std::exception_ptr failure;
  // The completion handler writes to locals by reference. That works because loop.run() returns
  // only after the coroutine has finished, while those locals are still alive. A failure is stored
  // here and rethrown after the loop ends.
  boost::asio::co_spawn(loop, _ai_outline_async(markdown, prompt),
                        [&](std::exception_ptr e, std::optional<std::string> value) {
                          failure = e;
                          outline = std::move(value);
                        });
  loop.run();
  if (failure) std::rethrow_exception(failure);
  return outline;
}

// Without a prompt and without require_ai the note is returned as it is and no model is called.
// With require_ai a blank prompt is replaced by the default one, and any failure becomes an
// exception; otherwise a failure or blank reply falls back to the note itself.
std::string _maybe_ai_outline(const std::string& markdown, const std::string& configured_prompt, bool require_ai) {
  const std::string trimmed_prompt(utils::strip(configured_prompt));
  if (trimmed_prompt.empty() && !require_ai) return markdown;
  const std::string prompt = trimmed_prompt.empty() ? std::string(kDefaultOutlinePrompt) : trimmed_prompt;
  // Blocking here on a second loop would stall the one this thread already runs, so the model is
  // not called in that case.
  if (utils::event_loop_runs_in_this_thread()) {
    if (require_ai) throw std::runtime_error("当前异步上下文无法同步强制生成 AI 思维导图大纲");
    return markdown;
  }
  std::optional<std::string> outline;
  std::string loop_failure;
  try {
    outline = outline_on_fresh_loop(markdown, prompt);
  } catch (const std::exception& e) {
    loop_failure = utils::failure_words(e);
  }
  if (outline) return *outline;
  if (require_ai) {
    throw std::runtime_error(loop_failure.empty() ? "AI 思维导图大纲生成失败：未返回有效内容"
                                                  : "AI 思维导图大纲生成失败: " + loop_failure);
  }
  return markdown;
}

// The outline as a script value: non-ASCII kept, and no "<" that could end the script element.
std::string outline_literal(const std::string& outline) {
  // The replace handler matters: the default one throws on invalid UTF-8, which would abort the
  // export.
  const std::string json = Json(outline).dump(-1, ' ', false, Json::error_handler_t::replace);
  return utils::replace_all(json, "<", "\\u003c");
}

// One kept line of the outline: a heading of `level`, or (level 0) a list or image line as it stands.
struct OutlineLine {
  int level;
  std::string text;
};

// The renderer draws only one level of children under each heading (and under the page's root):
// the items of a heading are lost when sub-headings follow them, and of the sub-headings "### b"
// and "## c" under "# a" only "## c" stays. So sibling headings all take the level of the one with
// the fewest marks, and the items of a heading that also has sub-headings go into a sub-heading of
// their own ("概要") on that level. Every line keeps the parent its original level gives it.
std::vector<std::string> shape_outline(const std::vector<OutlineLine>& kept) {
  // Owners are numbered 0 for the root and i + 1 for the heading kept[i].
  const std::size_t n = kept.size();
  // owner[i] is the nearest open heading above line i. child_level holds, for each owner, the
  // smallest level among its direct sub-headings, and has n + 1 slots because slot 0 is the root.
  std::vector<std::size_t> owner(n, 0);
  std::vector<int> child_level(n + 1, 0);  // 0: no sub-headings
  std::vector<std::size_t> open;           // the headings a new line can still belong to
  for (std::size_t i = 0; i < n; ++i) {
    if (kept[i].level == 0) {
      owner[i] = open.empty() ? 0 : open.back() + 1;
      continue;
    }
    while (!open.empty() && kept[open.back()].level >= kept[i].level) open.pop_back();
    // The loop above has closed headings of the same or a deeper level, so what remains on top is
    // the parent. After "# a" and "### b", a "## c" closes b and becomes a child of a.
    owner[i] = open.empty() ? 0 : open.back() + 1;
    int& level = child_level[owner[i]];
    // Zero means "none yet" and must not enter the minimum, or the level would stay 0.
    level = level == 0 ? kept[i].level : std::min(level, kept[i].level);
    open.push_back(i);
  }
  // The second pass needs the finished child_level, since a later sibling can still lower the
  // level of an earlier one.
  std::vector<std::string> lines;
  std::vector<bool> items_opened(n + 1, false);
  for (std::size_t i = 0; i < n; ++i) {
    const int siblings_level = child_level[owner[i]];
    if (kept[i].level > 0) {
      lines.push_back(std::string(static_cast<std::size_t>(siblings_level), '#') + " " + kept[i].text);
      continue;
    }
    // An owner's items always come before its first sub-heading, because later items belong to
    // that sub-heading, so one "概要" per owner is enough. For example "# a", "- x", "### b", "## c"
    // gives a the child level 2 and comes out as "# a", "## 概要", "- x", "## b", "## c".
    if (siblings_level > 0 && !items_opened[owner[i]]) {
      lines.push_back(std::string(static_cast<std::size_t>(siblings_level), '#') + " 概要");
      items_opened[owner[i]] = true;
    }
    lines.push_back(kept[i].text);
  }
  return lines;
}

}  // namespace

// Sorts each line into heading, list item or image and drops the rest, such as plain paragraphs.
// The result is never empty: a note with nothing to keep gives a placeholder outline.
std::string _trim_markdown(std::string_view markdown, int max_depth, bool include_images, int max_images) {
  static const utils::Regex heading(R"(^(#{1,6})\s+(.+)$)");
  static const utils::Regex image(R"(^\s*!\[([^\]]*)\]\((data:[^)]*|[^\s)]+)\))");
  max_depth = std::max(1, max_depth);
  std::vector<OutlineLine> kept;
  int images = 0;
  for (std::string line : utils::split(markdown, "\n")) {
    if (kept.size() >= kMaxOutlineLines) break;
    // List lines are kept untrimmed for the sake of their indentation, so the carriage return of a
    // CRLF note has to go here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (const auto m = heading.match(line)) {
      const int level = static_cast<int>(m->str(1).size());
      // Only the heading itself is dropped when it is too deep. Its list items stay and attach to
      // the last kept heading: with max_depth 2, "## a", "### b", "- x" becomes "## a", "- x".
      if (level <= max_depth) kept.push_back({level, std::string(utils::strip(m->str(2)))});
      continue;
    }
    const std::string_view trimmed = utils::strip(line);
    if (trimmed.starts_with("- ") || trimmed.starts_with("* ")) {
      kept.push_back({0, line});
      continue;
    }
    if (include_images && images < max_images) {
      if (const auto m = image.match(line)) {
        const std::string_view alt = utils::strip(m->str(1));
        // An image becomes a list item so that the renderer gives it a node. The two-space indent
        // nests it under a preceding top-level "- " item.
        kept.push_back({0, "  - ![ " + std::string(alt.empty() ? "图" : alt) + " ](" + std::string(m->str(2)) + ")"});
        ++images;
      }
    }
  }
  if (kept.empty()) return "# 知识笔记\n\n- 暂无可用于生成思维导图的标题层级";
  return utils::join(shape_outline(kept), "\n");
}

// Each script is decided separately, so local copies and CDN links can be mixed in one page. The
// order of kMindmapCdn is kept, since the later scripts rely on the earlier ones.
std::string _mindmap_script_tags(const fs::path& assets_dir) {
  std::string tags;
  for (const auto& [name, cdn] : kMindmapCdn) {
    std::optional<std::string> local;
    try {
      local = read_text(assets_dir / (std::string(name) + ".js"));
    } catch (const std::exception&) {
    }
    if (local) {
      // "<\/script" means the same inside a script's strings and patterns and cannot end the element.
      tags += "<script>" + utils::replace_all(*local, "</script", "<\\/script") + "</script>\n";
    } else {
      tags += "<script src=\"" + std::string(cdn) + "\"></script>\n";
    }
  }
  return tags;
}

// Any theme other than "dark" gives the light colours. The title is escaped once, for both places
// that show it, while the outline goes into the script through outline_literal instead.
std::string markdown_to_mindmap_html(std::string_view markdown, std::string_view title, std::string_view theme,
                                     int max_depth, bool include_images) {
  const bool dark = theme == "dark";
  const std::string bg = dark ? "#0d1117" : "#ffffff";
  const std::string fg = dark ? "#e6edf3" : "#1f2328";
  const std::string shown_title = escape_html(title);
  const std::string outline = _trim_markdown(markdown, max_depth, include_images);
  std::string page;
  page += "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"UTF-8\">\n"
          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n<title>" +
          shown_title + "</title>\n<style>\n";
  page += "html, body, #mindmap { margin: 0; padding: 0; width: 100%; height: 100%; overflow: hidden; background: " + bg +
          "; color: " + fg +
          "; font-family: -apple-system, BlinkMacSystemFont, \"Segoe UI\", \"PingFang SC\", \"Microsoft YaHei\", "
          "\"Noto Sans CJK SC\", sans-serif, \"Apple Color Emoji\", \"Segoe UI Emoji\", \"Noto Color Emoji\"; }\n"
          "#mindmap { display: block; }\n"
          ".toolbar { position: fixed; top: 16px; left: 16px; z-index: 10; background: rgba(128, 128, 128, 0.15); "
          "backdrop-filter: blur(12px); -webkit-backdrop-filter: blur(12px); border: 1px solid rgba(128, 128, 128, 0.25); "
          "border-radius: 12px; padding: 10px 14px; }\n"
          ".toolbar h1 { margin: 0; font-size: 15px; }\n"
          ".toolbar p { margin: 4px 0 0; font-size: 12px; opacity: 0.7; }\n"
          ".markmap-foreign { overflow: hidden; }\n"
          ".markmap-foreign img { display: block; max-width: 200px; max-height: 150px; border-radius: 8px; "
          "margin: 4px 0; box-shadow: 0 1px 4px rgba(0, 0, 0, 0.2); }\n"
          ".notice { position: fixed; top: 50%; left: 50%; transform: translate(-50%, -50%); max-width: 560px; "
          "margin: 0; padding: 16px 20px; font-size: 14px; line-height: 1.6; border-radius: 12px; "
          "border: 1px solid rgba(128, 128, 128, 0.35); background: rgba(128, 128, 128, 0.12); }\n"
          "</style>\n</head>\n<body>\n";
  page += "<div class=\"toolbar\"><h1>" + shown_title + "</h1><p>由 mirawen_bot 自动生成</p></div>\n";
  page += "<svg id=\"mindmap\"></svg>\n";
  page += "<p id=\"mindmap-notice\" class=\"notice\" role=\"alert\" hidden>" + std::string(kRendererMissing) + "</p>\n";
  // These tags stand after the svg and the notice and before the page's own script, which looks up
  // both elements and window.markmap as soon as it runs. If the library is absent, it shows the
  // notice and stops.
  page += _mindmap_script_tags(core::PROJECT_DIR() / "assets" / "mindmap");
  // Raw HTML in a note stays text: the outline comes from notes the model wrote, and markup in a
  // node must not run in the page.
  page += "<script>\n(function () {\n  var outline = " + outline_literal(outline) +
          ";\n"
          "  var lib = window.markmap;\n"
          "  if (!lib || !lib.Transformer || !lib.Markmap) {\n"
          "    document.getElementById('mindmap-notice').hidden = false;\n"
          "    return;\n"
          "  }\n"
          "  var transformer = new lib.Transformer();\n"
          "  if (transformer.md && transformer.md.set) transformer.md.set({ html: false });\n"
          "  var root = transformer.transform(outline).root;\n"
          "  var svg = document.getElementById('mindmap');\n"
          "  var view = lib.Markmap.create(svg, { autoFit: true, duration: 500 }, root);\n"
          "  svg.addEventListener('load', function (event) {\n"
          "    if (!event.target || event.target.tagName !== 'IMG') return;\n"
          "    try { view.fit(); } catch (e) {}\n"
          "  }, true);\n"
          "})();\n</script>\n</body>\n</html>\n";
  return page;
}

// The folder is resolved and created before the model is asked, so an unusable folder fails before
// the slow step. Notes with the same file name share one target, and a later export replaces the
// earlier page.
fs::path export_mindmap(const fs::path& note, const std::optional<fs::path>& output_dir, const Json* config) {
  std::error_code ec;
  if (!fs::is_regular_file(note, ec)) throw NoteNotFound("笔记文件不存在: " + note.string());
  // Stays an empty object when the configuration or its "mindmap" section is missing or of the
  // wrong type, so each option below takes its default.
  Json options = Json::object();
  if (config && config->is_object()) {
    const auto it = config->find("mindmap");
    if (it != config->end() && it->is_object()) options = *it;
  }
  const fs::path dir = resolve_mindmap_dir(output_dir, options);
  const std::string markdown = utils::fix_utf8(read_text(note));
  const std::string outline = _maybe_ai_outline(markdown, mindmap_option_text(options, "prompt", ""),
                                                options.contains("require_ai") && utils::truthy(options["require_ai"]));
  const std::string title = note.stem().string();
  // Images are on unless switched off, whereas require_ai above is off unless switched on.
  const bool images = !options.contains("include_images") || utils::truthy(options["include_images"]);
  const std::string page =
      markdown_to_mindmap_html(outline, title, mindmap_option_text(options, "theme", "default"), max_depth_option(options), images);
  const fs::path target = dir / (_sanitize_filename(title) + ".mindmap.html");
  utils::atomic_write_file(target, page);
  return target;
}

}  // namespace mirawen::services
