/*
 * Answers look-ups over one process-wide tree of live areas and lists the rooms broadcasting in an
 * area. A fetch stores a new immutable tree under a mutex; each look-up takes its own shared
 * pointer to the current tree and then reads it without the lock. The tree has to be fetched
 * first, otherwise the look-ups raise. The room listing resolves its area id through the same tree
 * before sending anything, because the request also needs the id of the main area.
 */
#include "vidkit/live_area.hpp"

#include "vidkit/exceptions.hpp"
#include "vidkit/live.hpp"
#include "vidkit/utils/hosts.hpp"
#include "vidkit/utils/network.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <mutex>

namespace mirawen::vidkit::live_area {
namespace {

// Replaced whole by each fetch and never changed in place, so readers walk a snapshot unlocked.
std::mutex g_tree_mutex;
std::shared_ptr<const Json> g_tree;

// The returned pointer keeps its tree alive even if a fetch replaces the shared one midway. A
// null, empty or non-array tree counts as not fetched.
std::shared_ptr<const Json> loaded_tree() {
  std::shared_ptr<const Json> tree;
  {
    std::lock_guard lock(g_tree_mutex);
    tree = g_tree;
  }
  if (!tree || !tree->is_array() || tree->empty()) throw ApiException("请先调用 fetch_live_area_data()");
  return tree;
}

// A main area's `id` read as an integer (the site sends a number; a decimal text is read too).
std::optional<std::int64_t> main_id(const Json& area) {
  const auto it = area.find("id");
  if (it == area.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (!it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "12a" stops at its third character and counts as no id.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A sub-area's `id` as decimal text (the site sends a text; a number is written out).
std::optional<std::string> sub_id(const Json& area) {
  const auto it = area.find("id");
  if (it == area.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  return std::nullopt;
}

// An empty `name` is found in every text, so it matches the first area that has a text `name`.
bool name_contains(const Json& area, std::string_view name) {
  const auto it = area.find("name");
  return it != area.end() && it->is_string() && it->get_ref<const std::string&>().find(name) != std::string::npos;
}

template <typename MainMatch, typename SubMatch>
AreaPair walk(const Json& tree, MainMatch main_matches, SubMatch sub_matches) {
  for (const Json& main : tree) {
    if (!main.is_object()) continue;
    if (main_matches(main)) return {main, std::nullopt};
    // A main area without a usable `list` can still match by itself; only its sub-areas are
    // skipped.
    const auto list = main.find("list");
    if (list == main.end() || !list->is_array()) continue;
    for (const Json& sub : *list) {
      if (sub.is_object() && sub_matches(sub)) return {main, sub};
    }
  }
  return {std::nullopt, std::nullopt};
}

}  // namespace

awaitable<void> fetch_live_area_data() {
  // The request finishes before the lock is taken, so the mutex is not held across a suspension,
  // and a request that raises leaves the earlier tree in place.
  auto tree = std::make_shared<const Json>(co_await live::get_area_info());
  std::lock_guard lock(g_tree_mutex);
  g_tree = std::move(tree);
}

AreaPair get_area_info_by_id(std::int64_t id) {
  const auto tree = loaded_tree();
  // Sub-area ids are compared as text and main ids as integers: for id 7 a main id "07" matches, a
  // sub-area id "07" does not.
  const std::string text = std::to_string(id);
  return walk(
      *tree, [&](const Json& main) { return main_id(main) == id; },
      [&](const Json& sub) { return sub_id(sub) == text; });
}

AreaPair get_area_info_by_name(std::string_view name) {
  const auto tree = loaded_tree();
  const auto matches = [&](const Json& area) { return name_contains(area, name); };
  return walk(*tree, matches, matches);
}

Json get_area_list() {
  const auto tree = loaded_tree();
  Json out = Json::array();
  for (const Json& main : *tree) {
    if (!main.is_object()) continue;
    Json flat = main;
    // Dropped before the copy serves as `father`, otherwise each sub-area would carry all its
    // siblings.
    flat.erase("list");
    out.push_back(flat);
    const auto list = main.find("list");
    if (list == main.end() || !list->is_array()) continue;
    for (const Json& sub : *list) {
      if (!sub.is_object()) continue;
      Json entry = sub;
      entry["father"] = flat;
      out.push_back(std::move(entry));
    }
  }
  return out;
}

std::shared_ptr<const Json> get_area_list_sub() { return loaded_tree(); }

awaitable<Json> get_list_by_area(std::int64_t area_id, int page, std::string order, Credential credential) {
  // The pair holds copies, so a fetch that replaces the tree during the awaits below does not
  // affect them.
  const auto [main, sub] = get_area_info_by_id(area_id);
  if (!main) throw ArgsException("直播分区不存在：" + std::to_string(area_id));
  const auto parent_id = main_id(*main);
  if (!parent_id) throw ArgsException("直播分区没有可读的 id：" + std::to_string(area_id));
  // Every room of a main area is asked for with area id 0.
  const std::int64_t sent_area = sub ? area_id : 0;

  // Sub-area 371 under main area 9 gives areaId=371 and parentAreaId=9; main area 9 itself gives 0
  // and 9. The request parameters below carry the same pair.
  const std::string page_url = std::string(LIVE_HOST) + "/p/eden/area-tags?areaId=" + std::to_string(sent_area) +
                               "&parentAreaId=" + std::to_string(*parent_id);
  const auto webid = co_await get_webid(page_url, credential);

  Json params = {{"platform", "web"},       {"parent_area_id", *parent_id}, {"area_id", sent_area},
                 {"page", page},            {"sort_type", std::move(order)}, {"web_location", "444.253"}};
  // Without a web id the request still goes out, only lacking this parameter.
  if (webid) params["w_webid"] = *webid;
  co_return co_await call_entry("live-area", "info.list", std::move(params), nullptr, std::move(credential));
}

namespace detail {

void reset_area_tree_for_tests() {
  std::lock_guard lock(g_tree_mutex);
  g_tree.reset();
}

}  // namespace detail

}  // namespace mirawen::vidkit::live_area
