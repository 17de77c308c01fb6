// DefensiveState: the state of one defensive cooldown, potion or external of a dead player at
// the moment of the death. A list of them is the "defensives" member of every DeathRecord.
//
// JSON form (compact, every member always written, in this order):
//   {"spell_id":u32,"name":text,"kind":"own"|"potion"|"external",
//    "status":"available"|"on_cooldown"|"active_at_death"|"expired",
//    "secs_ago":u32|null,"caster":text|null,"requires_warlock":bool,
//    "duration_secs":u32,"charges_total":u8,"charges_available":u8}
// Readers require the first four members; the rest default to null, null, false, 0, 1, 0.
#pragma once

#include "util/strict_json.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace korvalen::combatlog {

// The words the analysis writes; stored records are read with any text, so the members stay
// texts and their fields name the vocabulary for the page (strict_json::WordText).
// Whose cooldown it is: the player's own ("own", catalogue category "self"), a potion, or an
// external from another player.
struct DefensiveKindWords {
    static constexpr std::string_view name = "DefensiveKind";
    static constexpr std::array<std::string_view, 3> words{"own", "potion", "external"};
};

// Its state at the death; externals are "active_at_death" or "expired".
struct DefensiveStatusWords {
    static constexpr std::string_view name = "DefensiveStatus";
    static constexpr std::array<std::string_view, 4> words{"available", "on_cooldown", "active_at_death", "expired"};
};

struct DefensiveState {
    std::uint32_t spell_id = 0;
    std::string name;
    std::string kind;
    std::string status;
    std::optional<std::uint32_t> secs_ago;
    std::optional<std::string> caster;
    bool requires_warlock = false;
    std::uint32_t duration_secs = 0;
    std::uint8_t charges_total = 1;
    std::uint8_t charges_available = 0;

    bool operator==(const DefensiveState&) const = default;
};

}  // namespace korvalen::combatlog
