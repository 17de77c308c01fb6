// The player character who records, as the combat log names him.
#pragma once

#include <optional>
#include <string>

namespace korvalen::combatlog {

struct Identity {
    std::string name;                  // character name without realm
    std::optional<std::string> realm;  // realm without region suffix, when the log gives one
    std::string guid;                  // unit id beginning "Player-"
    bool operator==(const Identity&) const = default;
};

}  // namespace korvalen::combatlog
