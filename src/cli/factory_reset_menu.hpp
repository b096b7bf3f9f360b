#pragma once
// The console's factory reset (main-menu key R): shows the reset groups, previews what the chosen
// groups would delete, asks for the word RESET, erases, and puts the console's settings back to
// its own default table whatever groups were chosen.

#include "core/factory_reset.hpp"

namespace mirawen::cli {

// The process's folders as the reset sees them.
core::ResetInputs console_reset_inputs();

// Interactive; replaces the console's settings document. Does not wait for Enter at the end. The
// configured custom folders come from the settings file as stored, read for the preview and again
// for the erase (`inputs.config` is not used).
void quick_factory_reset_all(const core::ResetInputs& inputs = console_reset_inputs());

}  // namespace mirawen::cli
