#pragma once
// The program's version. It is set in one place, the project's VERSION in CMakeLists.txt; the
// build generates the one unit that defines it, so a new version rebuilds that unit alone.

#include <string_view>

namespace mirawen::core {

std::string_view program_version();

}  // namespace mirawen::core
