// Access to the real combat logs of the shared test data, read in place.
#pragma once

#include <string>

namespace korvalen::test {}

// Helpers of one area; the shared helpers (korvalen::test) are reached through it as well.
namespace korvalen::combatlog::test {

using namespace korvalen::test;

// The full path of a file below the real test data folder.
std::string real_path(const std::string& relative);
// Line `number` (1-based) of a real log, without its line end; fails the test when missing.
std::string real_line(const std::string& relative, int number);

}  // namespace korvalen::combatlog::test
