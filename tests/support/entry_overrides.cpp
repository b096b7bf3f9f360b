/*
 * Redirects table entries by copying the current entry, replacing only its url and installing the
 * copy as an override until the guard is destroyed.
 */
#include "support/entry_overrides.hpp"

#include "vidkit/utils/hosts.hpp"
#include "vidkit/utils/network.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace mirawen::test {

EntryOverrides::~EntryOverrides() { vidkit::detail::reset_api_entry_overrides_for_tests(); }

EntryOverrides& EntryOverrides::point(std::string_view table, std::string_view entry, std::string_view path) {
  std::vector<std::string> keys;
  for (std::size_t start = 0;;) {
    const auto dot = entry.find('.', start);
    // For the last part dot is npos and substr stops at the end: "a.b" gives "a", then "b".
    keys.emplace_back(entry.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  Json value = vidkit::get_api(table, keys);
  value["url"] = std::string(vidkit::API_HOST) + std::string(path);
  vidkit::detail::override_api_entry_for_tests(table, entry, std::move(value));
  return *this;
}

}  // namespace mirawen::test
