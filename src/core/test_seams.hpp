#pragma once
// Test seams of the settings, for test programs that run many tests in one process: what the
// process took from the user-data folder and the configuration at its first use is taken again at
// the next use, as in a new process. Only while no other thread uses the settings. Declared apart
// from config.hpp and globals.hpp, which most units include, since no unit of the program calls them.

namespace mirawen::core {

// The next use lays the user-data folder out and loads the in-memory document and the
// knowledge-base folder again (config.cpp).
void reload_config_for_tests();

// The pins dropped; the next frozen reader takes a new copy (globals.cpp).
void reset_settings_for_tests();

}  // namespace mirawen::core
