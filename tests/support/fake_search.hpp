#pragma once
// Loopback fake of the web search services: one server answering the result pages of all four
// (Bing "/search", Sogou's mobile "/web/sl", DuckDuckGo's lite "/lite/", Wikipedia's OpenSearch
// "/w/api.php") in the forms their readers expect, with the variants each reader handles. Every
// service starts with an empty result page; failures (non-200, slow, a redirect) are scripted per
// path as on any FakeServer. "/moved/search" serves the Bing page too, as a redirect target.

#include "support/fake_server.hpp"

#include <mutex>
#include <string>

namespace mirawen::test {

enum class BingForm {
  kAlgo,      // <li class="b_algo"> blocks with h2 title, link and p snippet
  kAnswer,    // <li class="b_ans"> blocks: no h2, the title is the first link's text
  kHeadings,  // no list items: runs of an h2 followed by a p
  kNoResults  // a page without any result block
};

class FakeSearch : public FakeServer {
 public:
  static constexpr const char* kBing = "/search";
  static constexpr const char* kBingMoved = "/moved/search";
  static constexpr const char* kSogou = "/web/sl";
  static constexpr const char* kDuckDuckGo = "/lite/";
  static constexpr const char* kWikipedia = "/w/api.php";

  FakeSearch();
  ~FakeSearch() override { stop(); }  // its handlers use its members

  // Result i (from 1) of each service is titled "<service> 结果 i" and links to
  // https://example.org/<service>/i.
  void set_bing(BingForm form, int results);
  // `titles` results of which the first `snippets` have a snippet (each of the four snippet classes in turn).
  void set_sogou(int titles, int snippets);
  void set_duckduckgo(int records);
  void set_wikipedia(int hits);

  // The value of MIRAWEN_HOST_MAP that sends all four services here.
  std::string host_map() const;

 private:
  std::string bing_page() const;
  std::string sogou_page() const;
  std::string duckduckgo_page() const;
  std::string wikipedia_reply() const;

  mutable std::mutex pages_mutex_;
  BingForm bing_form_ = BingForm::kNoResults;
  int bing_results_ = 0, sogou_titles_ = 0, sogou_snippets_ = 0, duck_records_ = 0, wiki_hits_ = 0;
};

}  // namespace mirawen::test
