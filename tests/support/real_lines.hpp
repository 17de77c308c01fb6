// Access to the real combat logs of the shared test data, read in place.
#pragma once

#include <string>

namespace korvalen::combatlog::testing {

// The full path of a file below the real test data folder.
std::string real_path(const std::string& relative);
// Line `number` (1-based) of a real log, without its line end; fails the test when missing.
std::string real_line(const std::string& relative, int number);

}  // namespace korvalen::combatlog::testing
