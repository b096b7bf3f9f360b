#pragma once
// Article categories: look-ups in the category tree that ships with the package (main categories
// with their sub-categories, read afresh on every look-up, no request), and the recommended
// articles of one category from the site.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mirawen::vidkit::article_category {

enum class ArticleOrder { DEFAULT = 0, TIME = 1, LIKE = 2, COMMENTS = 3, FAVORITES = 4 };

// (main category, sub-category) as read from the tree; (main, nullopt) for a main category,
// (nullopt, nullopt) when nothing matches. Main categories are tested before their own
// sub-categories, and a main category's sub-categories before the next main category.
using CategoryPair = std::pair<std::optional<Json>, std::optional<Json>>;
CategoryPair get_category_info_by_id(std::int64_t id);
CategoryPair get_category_info_by_name(std::string_view name);

// Every category: each main category without its "children", followed by its sub-categories,
// each with "father" holding that main category's entry.
Json get_categories_list();
// The tree unchanged.
Json get_categories_list_sub();

// The recommended articles of a category (0: all), without account.
awaitable<Json> get_category_recommend_articles(std::int64_t category_id = 0, ArticleOrder order = ArticleOrder::DEFAULT,
                                                int page_num = 1, int page_size = 20);

namespace detail {
// Test seam: the look-ups read `tree_text` instead of the shipped tree until called with nullopt.
void override_tree_for_tests(std::optional<std::string> tree_text);
}  // namespace detail

}  // namespace mirawen::vidkit::article_category
