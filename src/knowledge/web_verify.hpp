#pragma once
// Web search over public result pages (three search engines in a fixed order, then an
// encyclopedia's open-search interface), the model's fact check of a knowledge note, and the
// rewrite of a note with a backup and a verification record. Requests go through the process's
// HTTP engine without site cookies; the engines' hosts are the one table below, which the test
// host map can point at a fake.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::knowledge {

// Scheme and host of each search service, without a trailing slash.
struct WebSearchHosts {
  std::string_view bing;
  std::string_view sogou_mobile;
  std::string_view duckduckgo_lite;
  std::string_view wikipedia;
};
inline constexpr WebSearchHosts WEB_SEARCH_HOSTS{
    "https://www.bing.com", "https://m.sogou.com", "https://lite.duckduckgo.com", "https://en.wikipedia.org"};

struct SearchHit {
  std::string title;    // at most 120 characters (encyclopedia hits unshortened)
  std::string snippet;  // at most 300 characters (encyclopedia hits unshortened)
  std::string url;
};

// The hits of each result page form, at most `limit`. Page text is taken with tags removed and
// trimmed; character references stay as they are (the DuckDuckGo reader decodes them).
std::vector<SearchHit> parse_bing_page(std::string_view html, int limit);
std::vector<SearchHit> parse_sogou_page(std::string_view html, int limit);
// Throws std::runtime_error when the reader cannot be started.
std::vector<SearchHit> parse_duckduckgo_page(std::string_view html, int limit);

// The first engine's hits that has any, else the empty list; never fails.
awaitable<std::vector<SearchHit>> web_search(std::string query, int limit = 5);

// The model's verdict on a note: a map with (some of) overall_reliable, overall_score, issues,
// supplements, recommend_rewrite, rewrite_reason, corrected_content.
using KnowledgeVerdict = Json;
KnowledgeVerdict default_knowledge_verdict();

// Asks the model to check the note, with the web hits as evidence; the default verdict whenever
// the answer cannot be used. Never fails.
awaitable<KnowledgeVerdict> verify_knowledge_with_ai(std::string note_text, std::string video_title,
                                                     std::optional<std::vector<SearchHit>> web_results = std::nullopt);

// Copies the note to "备份_<name>" beside it, then replaces the note (atomically) by `corrected`
// followed by the verification record. False on any failure; a backup already made stays.
[[nodiscard]] bool backup_and_rewrite_knowledge(const std::filesystem::path& note_path, std::string_view corrected,
                                                const KnowledgeVerdict& verdict);

}  // namespace mirawen::knowledge
