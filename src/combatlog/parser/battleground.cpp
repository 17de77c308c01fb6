/*
 * Maps a zone id to a battleground name through a fixed switch, without state or setup, so whether
 * a value comes back also tells a battleground from any other zone.
 */
#include "combatlog/parser/battleground.hpp"

namespace korvalen::combatlog {

// The views point at string literals, which live as long as the program, so they can be kept
// without copying. Several ids may share one name, as 489 and 2106 do, so the name cannot be
// turned back into a single id.
std::optional<std::string_view> battleground_name(std::int64_t zone_id) {
    switch (zone_id) {
        case 30:
            return "Alterac Valley";
        case 489:
        case 2106:
            return "Warsong Gulch";
        case 529:
        case 1681:
        case 2107:
        case 2177:
            return "Arathi Basin";
        case 566:
        case 968:
            return "Eye of the Storm";
        case 607:
            return "Strand of the Ancients";
        case 628:
            return "Isle of Conquest";
        case 726:
            return "Twin Peaks";
        case 727:
            return "Silvershard Mines";
        case 761:
            return "The Battle for Gilneas";
        case 998:
            return "Temple of Kotmogu";
        case 1105:
        case 2245:
            return "Deepwind Gorge";
        case 1170:
            return "Shado-Pan Showdown";
        case 1191:
            return "Ashran";
        case 1280:
            return "Southshore vs. Tarren Mill";
        case 1691:
            return "Cooking: Impossible";
        case 1803:
            return "Seething Shore";
        case 2118:
            return "Battle for Wintergrasp";
        case 2197:
            return "Korrak's Revenge";
        case 2656:
            return "Deephaul Ravine";
        case 2755:
            return "The Battle for Tol Barad";
        case 2799:
            return "Slayer's Rise";
        default:
            // Negative and zero ids end here too, so the input needs no check beforehand.
            return std::nullopt;
    }
}

}  // namespace korvalen::combatlog
