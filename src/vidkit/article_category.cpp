/*
 * Answers category look-ups by parsing the category tree and walking its two levels, main entries
 * and their "children". The text comes from the override when one is set, otherwise from the
 * packaged file; a mutex guards the override, since look-ups and the setter may run on different
 * threads. Every call parses its own tree, so results are copies that callers may change freely.
 */
#include "vidkit/article_category.hpp"

#include "utils/resources.hpp"
#include "vidkit/utils/network.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <stdexcept>

namespace mirawen::vidkit::article_category {
namespace {

constexpr std::string_view kTreeFile = "vidkit/data/article_category.json";

std::mutex g_override_mutex;
std::optional<std::string> g_tree_override;

Json read_tree() {
  {
    std::lock_guard lock(g_override_mutex);
    if (g_tree_override) return Json::parse(*g_tree_override);
  }
  const auto bytes = utils::resource(kTreeFile);
  if (!bytes) throw std::runtime_error("missing package data file " + std::string(kTreeFile));
  return Json::parse(*bytes);
}

template <typename Value>
CategoryPair find(const char* member, const Value& wanted) {
  // The range-for keeps the temporary tree alive for the whole loop; the matches are copied out
  // before it goes. An entry lacking `member` or "children" throws.
  for (const auto& main : read_tree()) {
    if (main.at(member) == wanted) return {main, std::nullopt};
    for (const auto& sub : main.at("children")) {
      if (sub.at(member) == wanted) return {main, sub};
    }
  }
  return {std::nullopt, std::nullopt};
}

}  // namespace

CategoryPair get_category_info_by_id(std::int64_t id) { return find("id", id); }

CategoryPair get_category_info_by_name(std::string_view name) { return find("name", std::string(name)); }

Json get_categories_list() {
  Json flat = Json::array();
  for (const auto& main : read_tree()) {
    // A copy, because `main` still needs its "children" below. A main category with two
    // sub-categories yields three entries.
    Json father = main;
    father.erase("children");
    flat.push_back(father);
    for (Json sub : main.at("children")) {
      sub["father"] = father;
      flat.push_back(std::move(sub));
    }
  }
  return flat;
}

Json get_categories_list_sub() { return read_tree(); }

awaitable<Json> get_category_recommend_articles(std::int64_t category_id, ArticleOrder order, int page_num,
                                                int page_size) {
  co_return co_await call_entry(
      "article-category", "info.recommends",
      {{"cid", category_id}, {"sort", static_cast<int>(order)}, {"pn", page_num}, {"ps", page_size}}, nullptr);
}

namespace detail {

void override_tree_for_tests(std::optional<std::string> tree_text) {
  std::lock_guard lock(g_override_mutex);
  g_tree_override = std::move(tree_text);
}

}  // namespace detail

}  // namespace mirawen::vidkit::article_category
