#pragma once
// The console's read-only printout of its current settings, from its settings variables; the API
// key is shown masked.

namespace mirawen::cli {

void show_current_config();

}  // namespace mirawen::cli
