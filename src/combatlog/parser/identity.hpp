// The player character who records, as the combat log names him: the same record the settings store, so
// that a detected player goes into the settings and the shared state without conversion.
#pragma once

#include "core/identity.hpp"

namespace korvalen::combatlog {

using Identity = core::Identity;

}  // namespace korvalen::combatlog
