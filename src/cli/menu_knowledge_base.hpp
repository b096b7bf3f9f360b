#pragma once
// The console menu over the whole knowledge base (main-menu key 4): its statistics, folder tree,
// keyword search, duplicate clean-up, the learning log, the model's reorganisation into a
// three-level category tree and the rebuild of the vector index. A failure of one action prints
// one red line and the menu goes on; InputClosed passes to the caller.

namespace mirawen::cli {

// Loops until 0; every answer is read from the console.
void show_knowledge_base_menu();

// Per folder that directly holds ".txt" or ".md" files (dot folders skipped): its file count, with
// the totals. Filesystem failures of the walk pass to the caller.
void show_kb_statistics();

// The last 20 lines of the learning log and its line count.
void show_learning_log();

}  // namespace mirawen::cli
