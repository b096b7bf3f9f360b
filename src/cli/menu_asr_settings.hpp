#pragma once
// The console's speech-recognition dialogue (section `asr`): one pass that changes the console's
// document and variables but does not save; its caller saves. A backend, model or device change
// also resets the process-wide recognition engine when one has been built.

namespace mirawen::corvane_bot {
class ASREngine;
}

namespace mirawen::cli {

// Acts on the process-wide engine when this process has built one.
void _configure_asr_settings();
// The same acting on `engine` (none: no engine exists).
void _configure_asr_settings(corvane_bot::ASREngine* engine);

}  // namespace mirawen::cli
