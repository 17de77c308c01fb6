// A unique temporary folder that is removed with its content when the test ends.
#pragma once

#include "support/temp_dir.hpp"

namespace korvalen::test {

using TempDir = korvalen::test_util::TempDir;

}  // namespace korvalen::test
