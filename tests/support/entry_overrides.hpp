#pragma once
// Points endpoint-table entries at paths of the fake site for one test: entries without a known
// address (or with one the fake does not serve) become reachable through the request pipeline.
// Each entry keeps its method and flags; every override is removed when the guard goes.

#include <string>
#include <string_view>

namespace mirawen::test {

class EntryOverrides {
 public:
  EntryOverrides() = default;
  ~EntryOverrides();
  EntryOverrides(const EntryOverrides&) = delete;
  EntryOverrides& operator=(const EntryOverrides&) = delete;

  // `entry` ("group.entry") of `table` now goes to `path` on the site's API host, which
  // FakeSite::map_hosts maps to the fake.
  EntryOverrides& point(std::string_view table, std::string_view entry, std::string_view path);
};

}  // namespace mirawen::test
