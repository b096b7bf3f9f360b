#pragma once
// The console's one-file backup (main-menu keys E and I): the configuration, the site cookies and
// the agent's state files gathered into one JSON document in the backup folder, and read back.
// By default every secret member is hidden and the private chat context and owner's profile left
// out, so the file can be shared and still restores whole; a full export keeps everything.

namespace mirawen::cli {

// Interactive; waits for Enter at the end.
void export_config();
// Interactive; replaces the console's settings document; waits for Enter at the end.
void import_config();

}  // namespace mirawen::cli
