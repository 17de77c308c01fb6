// The fixed specialisation table: spec id (from COMBATANT_INFO) → class key, spec name, role.
// Class keys are lower-case ("dk" and "dh" abbreviated), spec names English with capitals, roles
// "tank", "healer" or "dps". Unknown ids (0 included) give "unknown", "Unknown", "dps".
#pragma once

#include <cstdint>
#include <string_view>

namespace korvalen::combatlog {

struct SpecInfo {
    std::string_view class_key;
    std::string_view spec_name;
    std::string_view role;
};

SpecInfo spec_info(std::uint32_t spec_id);

}  // namespace korvalen::combatlog
