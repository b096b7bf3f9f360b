#pragma once
// Creator-centre routes of the fake site: every statistics, upload-list, comment and bullet-comment
// path of the creator centre answers code 0 with {"path": <the path asked>}. The entries without a
// known address are pointed at "/x/web/fake/<entry>" by point_creative_center_entries.

#include "support/entry_overrides.hpp"
#include "support/fake_site.hpp"

namespace mirawen::test {

void install_creative_center_routes(FakeSite& site);
void point_creative_center_entries(EntryOverrides& entries);

}  // namespace mirawen::test
