#pragma once
// The console's one-file backup (main-menu keys E and I): the configuration, the site cookies and
// the agent's state files gathered into one JSON document in the backup folder, and read back.
// By default every secret member is hidden and the private chat context and owner's profile left
// out, so the file can be shared and still restores whole; a full export keeps everything.

#include <functional>
#include <string_view>

namespace mirawen::cli {

// Interactive; waits for Enter at the end.
void export_config();
// Interactive; replaces the console's settings document; waits for Enter at the end. A restore:
// refused while another process holds the agent lock, which it holds itself meanwhile; every
// section is checked before the first write, and a failure after it puts back what was written.
void import_config();

namespace detail {
// Called with each step of an import's writes ("stores", "index", "settings") before it runs;
// nothing: no call.
void set_import_step_hook_for_tests(std::function<void(std::string_view step)> hook);
}  // namespace detail

}  // namespace mirawen::cli
