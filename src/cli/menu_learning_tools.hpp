#pragma once
// The learning-tools menu (main-menu key J): the quiz, the deep dive and the re-export of saved
// deep-dive reports. A tool's failure is reported and the menu comes back; Ctrl+C and the end of
// input pass to the caller.

namespace mirawen::cli {

void show_learning_tools_menu();

}  // namespace mirawen::cli
