/*
 * Finds embedded files by scanning a table of name and content pairs defined elsewhere; results
 * are views into it, not copies.
 */
#include "utils/resources.hpp"

#include <cstddef>
#include <utility>

namespace mirawen::utils {
namespace detail {
extern const std::pair<std::string_view, std::string_view> kResources[];
extern const std::size_t kResourceCount;
}  // namespace detail

std::optional<std::string_view> resource(std::string_view name) {
  for (std::size_t i = 0; i < detail::kResourceCount; ++i) {
    if (detail::kResources[i].first == name) return detail::kResources[i].second;
  }
  return std::nullopt;
}

// Names keep the table's order, so the sorted result rests on the table being sorted. An empty
// prefix matches every name.
std::vector<std::string_view> resource_names(std::string_view prefix) {
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < detail::kResourceCount; ++i) {
    if (detail::kResources[i].first.starts_with(prefix)) names.push_back(detail::kResources[i].first);
  }
  return names;
}

}  // namespace mirawen::utils
