// Battleground zones: which zone ids (of a ZONE_CHANGE line) are battlegrounds, and their names.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvalen::combatlog {

// The battleground's name for a battleground zone id ("Arathi Basin" for 529, 1681, 2107 and
// 2177); nothing for any other zone.
std::optional<std::string_view> battleground_name(std::int64_t zone_id);

}  // namespace korvalen::combatlog
