// Result<T, E>: a value or an error, [[nodiscard]] so a dropped error warns. The library's
// statements return DbResult<T> (db/sqlite.hpp); callers hand the error's text on.
#pragma once

#include "util/result.hpp"

namespace korvalen::library {

using util::Result;

}  // namespace korvalen::library
