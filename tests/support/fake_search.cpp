/*
 * Serves search result pages generated from a few counters, and one JSON reply, in place of four
 * search services. The setters store the form and the number of results, and each request renders
 * its page anew from them, so a change shows from the next request on. Setters and renderers share
 * pages_mutex_, because rendering runs on the server's threads. host_map tells the code under test
 * to send the services' hosts to this server.
 */
#include "support/fake_search.hpp"

#include "knowledge/web_verify.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::test {
namespace {

std::string n(int i) { return std::to_string(i); }

// The body is inserted unescaped, so the renderers write entities such as &amp; themselves.
std::string page(const std::string& body) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>搜索</title></head><body>" + body + "</body></html>";
}

std::string host_of(std::string_view base) { return std::string(base.substr(base.find("://") + 3)); }

}  // namespace

FakeSearch::FakeSearch() {
  // Turns a page renderer into a route handler. The inner lambda copies the member pointer because
  // it outlives this constructor.
  auto html = [this](std::string (FakeSearch::*render)() const) {
    return [this, render](const httplib::Request&, httplib::Response& res) {
      res.set_content((this->*render)(), "text/html; charset=utf-8");
    };
  };
  get(kBing, html(&FakeSearch::bing_page));
  get(kBingMoved, html(&FakeSearch::bing_page));
  get(kSogou, html(&FakeSearch::sogou_page));
  get(kDuckDuckGo, html(&FakeSearch::duckduckgo_page));
  get(kWikipedia, [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(wikipedia_reply(), "application/json; charset=utf-8");
  });
}

// Both values change under one lock, so no page mixes the new form with the old count.
void FakeSearch::set_bing(BingForm form, int results) {
  std::lock_guard lock(pages_mutex_);
  bing_form_ = form;
  bing_results_ = results;
}

void FakeSearch::set_sogou(int titles, int snippets) {
  std::lock_guard lock(pages_mutex_);
  sogou_titles_ = titles;
  sogou_snippets_ = snippets;
}

void FakeSearch::set_duckduckgo(int records) {
  std::lock_guard lock(pages_mutex_);
  duck_records_ = records;
}

void FakeSearch::set_wikipedia(int hits) {
  std::lock_guard lock(pages_mutex_);
  wiki_hits_ = hits;
}

std::string FakeSearch::host_map() const {
  const auto& h = knowledge::WEB_SEARCH_HOSTS;
  std::string out;
  for (std::string_view base : {h.bing, h.sogou_mobile, h.duckduckgo_lite, h.wikipedia})
    out += (out.empty() ? "" : ",") + host_of(base) + "=" + base_url();
  return out;
}

std::string FakeSearch::bing_page() const {
  std::lock_guard lock(pages_mutex_);
  std::string body = R"(<header id="b_header"><form action="/search"><input name="q"></form></header><ol id="b_results">)";
  for (int i = 1; i <= bing_results_; ++i) {
    std::string url = "https://example.org/bing/" + n(i);
    switch (bing_form_) {
      case BingForm::kAlgo:
        // An icon link without text precedes the heading and has the same target, so the title has
        // to come from the h2. The strong tag and the &amp; check that markup is stripped and
        // entities are decoded.
        body += R"(<li class="b_algo" data-id=")" + n(i) + R"("><div class="b_tpcn"><a class="tilk" href=")" + url +
                R"(" tabindex="-1"><div class="tpic"></div></a></div><h2><a href=")" + url + R"(" h="ID=SERP">Bing <strong>结果</strong> )" +
                n(i) + R"(</a></h2><div class="b_caption"><p class="b_lineclamp2">Bing 摘要 )" + n(i) +
                R"( &amp; 更多</p></div></li>)";
        break;
      case BingForm::kAnswer:
        // A relative link comes before the result link, so a reader that takes just any first link
        // would get 相关 as the title.
        body += R"(<li class="b_ans"><div><a href="/search?q=related">相关</a></div><a href=")" + url + R"(">Bing 结果 )" +
                n(i) + R"(</a><p>Bing 答案 )" + n(i) + "</p></li>";
        break;
      case BingForm::kHeadings:
        // The link stands outside the heading with its own text, 链接, so title and address come
        // from different elements.
        body += R"(<div class="card"><h2 class="t">Bing 结果 )" + n(i) + R"(</h2><span>·</span><a href=")" + url +
                R"(">链接</a><p class="s">Bing 段落 )" + n(i) + "</p></div>";
        break;
      case BingForm::kNoResults:
        break;
    }
  }
  // Zero results in any form give the same notice as kNoResults, which ignores the count.
  if (bing_form_ == BingForm::kNoResults || bing_results_ == 0)
    body += R"(<li class="b_no"><h1>没有与此相关的结果</h1></li>)";
  return page(body + "</ol>");
}

std::string FakeSearch::sogou_page() const {
  std::lock_guard lock(pages_mutex_);
  static const char* kClasses[] = {"str-text-info", "star-wiki", "str_info", "str_info_ws"};
  std::string body = R"(<div class="results">)";
  for (int i = 1; i <= sogou_titles_; ++i) {
    body += R"(<div class="vrResult" id="sogou_vr_)" + n(i) + R"("><h3 class="vr-title">)" + "\n  " +
            R"(<a href="https://example.org/sogou/)" + n(i) + R"(" id="uigs_)" + n(i) + R"(">搜狗 <em>结果</em> )" + n(i) +
            "</a></h3>";
    // Snippets beyond the number of titles have no effect. The classes repeat after four: result 1
    // and result 5 both get str-text-info.
    if (i <= sogou_snippets_)
      body += std::string(R"(<p class=")") + kClasses[(i - 1) % 4] + R"(" data-v="1">搜狗 摘要 )" + n(i) + "</p>";
    // Each result ends with a paragraph that is not a snippet; a reader that ignores the class
    // would pick it up where the snippet is left out.
    body += R"(<p class="other">不是摘要</p></div>)";
  }
  return page(body + "</div>");
}

std::string FakeSearch::duckduckgo_page() const {
  std::lock_guard lock(pages_mutex_);
  std::string body = R"(<form action="/lite/" method="post"><input name="q"></form><table border="0">)";
  for (int i = 1; i <= duck_records_; ++i) {
    // A record spans three table rows: title, snippet and displayed host. The reader has to pair
    // title and snippet across rows, and the class attributes are in single quotes, unlike the
    // others.
    body += R"(<tr><td valign="top">)" + n(i) + R"(.&nbsp;</td><td><a rel="nofollow" href="https://example.org/duckduckgo/)" +
            n(i) + R"(" class='result-link'>DuckDuckGo 结果 )" + n(i) + R"( &amp; co</a></td></tr>)" +
            R"(<tr><td>&nbsp;</td><td class='result-snippet'>DuckDuckGo 片段 <b>)" + n(i) + R"(</b></td></tr>)" +
            R"(<tr><td>&nbsp;</td><td><span class='link-text'>example.org</span></td></tr>)";
  }
  if (duck_records_ == 0) body += "<tr><td>No results.</td></tr>";
  return page(body + "</table>");
}

std::string FakeSearch::wikipedia_reply() const {
  std::lock_guard lock(pages_mutex_);
  // The two copies are taken while titles is still empty, so all three start as empty arrays and
  // not as null.
  nlohmann::ordered_json titles = nlohmann::ordered_json::array(), descriptions = titles, links = titles;
  for (int i = 1; i <= wiki_hits_; ++i) {
    titles.push_back("Wikipedia 结果 " + n(i));
    descriptions.push_back("");
    links.push_back("https://example.org/wikipedia/" + n(i));
  }
  // The lists are parallel: entry i of each belongs to the same hit. Two hits give two titles, two
  // empty descriptions and two links; the first item is a fixed word, not the term asked for.
  return nlohmann::ordered_json::array({"query", titles, descriptions, links}).dump();
}

}  // namespace mirawen::test
