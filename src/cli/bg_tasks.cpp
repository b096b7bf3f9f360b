/*
 * Prints a blank line and a fixed yellow notice, consulting no task state.
 */
#include "cli/bg_tasks.hpp"

#include "cli/console_io.hpp"

namespace mirawen::cli {

void _show_bg_tasks() {
  print();
  print("[INFO] 没有后台任务", Colour::kYellow);
}

}  // namespace mirawen::cli
