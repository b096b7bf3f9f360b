// A 300 KB article converted from its page state to Markdown, beside libxml2 parsing the same HTML
// and a bare walk over the parsed tree's text: the conversion should take at most 1.2 times the latter.

#include "vidkit/article.hpp"

#include "support/run_coroutine.hpp"

#include <benchmark/benchmark.h>
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using mirawen::Json;

// An article body mixing every kind of markup an editor writes, about `bytes` long.
std::string make_article_html(std::size_t bytes) {
  std::string html;
  int i = 0;
  // Size is tested only before each section, so the result overshoots `bytes` by less than one
  // section, and 0 gives an empty string.
  while (html.size() < bytes) {
    // The running number makes each section's text, links and ids differ.
    const std::string n = std::to_string(i++);
    html += "<h1>第 " + n + " 节 Section</h1>";
    html += "<p>这是一段正文 with some English words, a_b*c and <strong>重点 " + n +
            "</strong> 以及 <span class=\"color-blue-01\">彩色文字</span> and <span class=\"font-size-20\">large</span>"
            " 还有 <span style=\"text-decoration: line-through\">删除线</span>。</p>";
    html += "<p>公式 <img class=\"latex\" alt=\"x%5E2%2By%5E2\"> 与链接 <a href=\"https://www.bilibili.com/read/cv" + n +
            "\">文章 " + n + "</a></p>";
    html += "<figure class=\"img-box\"><img data-src=\"//i0.hdslb.com/bfs/article/" + n +
            ".png\"><figcaption>图 " + n + "</figcaption></figure>";
    html += "<blockquote><p>引用的内容 quoted text " + n + "</p></blockquote>";
    html += "<ul><li>第一项 item</li><li>第二项 item</li></ul>";
    html += "<figure class=\"code-box\"><pre data-lang=\"cpp@1\" codecontent=\"int%20main()%20%7B%20return%20" + n +
            "%3B%20%7D\"></pre></figure>";
    // The aid holds two comma-separated ids: section 7 yields "7,71".
    html += "<figure class=\"img-box\"><img class=\"video-card\" aid=\"" + n + "," + n + "1\" data-src=\"x\"></figure>";
  }
  return html;
}

// Built on the first call and kept until exit, so the benchmarks share one input and references
// into it stay valid. Each calls it before its timed loop, which keeps generation out of the
// figures.
const Json& page_state() {
  static const Json state = {{"readInfo",
                              {{"id", 1},
                               {"title", "基准文章"},
                               {"category", {{"id", 3}, {"name", "科技"}}},
                               {"dyn_id_str", "555"},
                               {"content", make_article_html(300 * 1024)}}}};
  return state;
}

void BM_ArticleToMarkdown(benchmark::State& state) {
  const Json& page = page_state();
  for (auto _ : state) {
    const Json& info = page.at("readInfo");
    // The shared state is const, so the body can only be dropped from a copy. That copy, body
    // included, is part of the measured time.
    Json meta = info;
    meta.erase("content");
    // get_ref hands over the stored string without a second copy, and throws if the value is not a
    // string.
    const auto nodes =
        mirawen::test::run_coroutine(mirawen::vidkit::article::parse_content(info.at("content").get_ref<const std::string&>()));
    std::string markdown = mirawen::vidkit::article::render_markdown(meta, nodes);
    benchmark::DoNotOptimize(markdown);
  }
}
BENCHMARK(BM_ArticleToMarkdown)->Unit(benchmark::kMillisecond);

// Siblings are handled by the loop and children by recursion, so stack depth follows nesting, not
// article length. A null node gives 0. Lengths are UTF-8 bytes: "<p>第<b>ab</b></p>" counts 3 + 2 =
// 5. Attributes are not among the children, so alt texts and links add nothing.
std::size_t text_bytes(const xmlNode* node) {
  std::size_t bytes = 0;
  for (; node != nullptr; node = node->next) {
    if (node->type == XML_TEXT_NODE && node->content != nullptr) bytes += xmlStrlen(node->content);
    bytes += text_bytes(node->children);
  }
  return bytes;
}

void BM_Libxml2ParseAndTextWalk(benchmark::State& state) {
  const std::string html = "<div>" + page_state().at("readInfo").at("content").get<std::string>() + "</div>";
  for (auto _ : state) {
    // The encoding is passed explicitly because the fragment declares none.
    xmlDoc* doc = htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
                                 HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
    benchmark::DoNotOptimize(text_bytes(xmlDocGetRootElement(doc)));
    // The tree belongs to the caller, so it is freed on each pass, within the measured time.
    xmlFreeDoc(doc);
  }
}
BENCHMARK(BM_Libxml2ParseAndTextWalk)->Unit(benchmark::kMillisecond);

// Parsing and freeing without the walk; subtracting this from the benchmark above leaves the cost
// of text_bytes.
void BM_Libxml2Parse(benchmark::State& state) {
  const std::string html = "<div>" + page_state().at("readInfo").at("content").get<std::string>() + "</div>";
  for (auto _ : state) {
    xmlDoc* doc = htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
                                 HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
    benchmark::DoNotOptimize(doc);
    xmlFreeDoc(doc);
  }
}
BENCHMARK(BM_Libxml2Parse)->Unit(benchmark::kMillisecond);

}  // namespace
