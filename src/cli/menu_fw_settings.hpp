#pragma once
// The console's editor of the recommendation-service link (section `fw`). It only edits and saves
// the settings; it never contacts the service. Every change is saved at once.

namespace mirawen::cli {

void configure_fw_settings();

}  // namespace mirawen::cli
