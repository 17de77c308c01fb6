// The player character who records, as the combat log names him: the settings' own record, so
// that a detected player goes into the settings and the shared state without conversion.
#pragma once

#include "settings/records.hpp"

namespace korvalen::combatlog {

using Identity = settings::Identity;

}  // namespace korvalen::combatlog
