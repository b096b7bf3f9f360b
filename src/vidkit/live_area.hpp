#pragma once
// Look-ups in the site's tree of live areas (main areas, each with its sub-areas under `list`) and
// the rooms broadcasting in one area. The tree is fetched once per process and shared by every
// caller and thread; each fetch replaces it whole, so a caller's snapshot never changes under it.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mirawen::vidkit::live_area {

// Replaces the tree with the site's current one.
awaitable<void> fetch_live_area_data();

// Every look-up below raises ApiException("请先调用 fetch_live_area_data()") while no non-empty
// tree has been fetched.

// (main area, sub-area) as the site gave them: (main, nullopt) for a main area, (nullopt, nullopt)
// when nothing matches. A main area is tested before its own sub-areas; the first match wins.
using AreaPair = std::pair<std::optional<Json>, std::optional<Json>>;
AreaPair get_area_info_by_id(std::int64_t id);
// Matches the first area whose name contains `name` (case-sensitive).
AreaPair get_area_info_by_name(std::string_view name);

// Each main area without its `list`, followed by its sub-areas, each with `father` holding that
// main area's entry.
Json get_area_list();
// The stored tree itself (shared, read-only), not a copy.
std::shared_ptr<const Json> get_area_list_sub();

// The rooms of an area (a sub-area, or every room of a main area). `order`: empty for the site's
// default, else a `sort_type` of the reply's `new_tags`. An id the tree does not hold raises
// ArgsException before anything is sent.
awaitable<Json> get_list_by_area(std::int64_t area_id, int page = 1, std::string order = "",
                                 Credential credential = {});

namespace detail {
// Test seam: forgets the tree, as in a fresh process.
void reset_area_tree_for_tests();
}  // namespace detail

}  // namespace mirawen::vidkit::live_area
