#pragma once
// The console's factory reset (main-menu key R): shows the reset groups, previews what the chosen
// groups would delete, asks for the word RESET, erases, and puts the console's settings back to
// its own default table whatever groups were chosen.

#include "core/factory_reset.hpp"

namespace mirawen::cli {

// The process's folders as the reset sees them, with the console's settings document for the
// configured custom folders.
core::ResetInputs console_reset_inputs();

// Interactive; replaces the console's settings document. Does not wait for Enter at the end.
void quick_factory_reset_all(const core::ResetInputs& inputs = console_reset_inputs());

}  // namespace mirawen::cli
