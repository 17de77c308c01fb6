// Identity: the local player character, as the settings store it ([identity]) and the commands
// and the combat-log tailer report it.
#pragma once

#include <optional>
#include <string>

namespace korvalen::core {

struct Identity {
    std::string name;  // required
    std::optional<std::string> realm;
    std::string guid;  // required ("Player-..."; empty when set by name)

    friend bool operator==(const Identity&, const Identity&) = default;
};

}  // namespace korvalen::core
