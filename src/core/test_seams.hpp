#pragma once
// Test seams of the settings, for test programs that run many tests in one process: what the
// process took from the user-data folder and the configuration at its first use is taken again at
// the next use, as in a new process, and hooks that make an interleaving of two writers certain.
// Only while no other thread uses the settings. Declared apart
// from config.hpp and globals.hpp, which most units include, since no unit of the program calls them.

#include <functional>

namespace mirawen::core {

// Runs `hook` after every read of the stored settings file by the settings layer (config.cpp), on
// the reading thread; an empty function removes it. Set only while no other thread uses the settings.
void set_config_read_hook_for_tests(std::function<void()> hook);
// Runs `hook` on a thread that finds the settings lock held by another thread of the process, just
// before it waits for it (config.cpp).
void set_config_lock_wait_hook_for_tests(std::function<void()> hook);

// The next use lays the user-data folder out and loads the in-memory document and the
// knowledge-base folder again (config.cpp).
void reload_config_for_tests();

// The pins dropped; the next frozen reader takes a new copy (globals.cpp).
void reset_settings_for_tests();

}  // namespace mirawen::core
