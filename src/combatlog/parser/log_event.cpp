/*
 * Gives an event its printable name by variant index, and ties a slice file on disk to its owner
 * object, which deletes the file on destruction unless move_to succeeded or release was called
 * before.
 */
#include "combatlog/parser/log_event.hpp"

#include <array>

namespace korvalen::combatlog {

std::string_view event_kind_name(const LogEvent& event) {
    // Must keep the order of LogEvent's alternatives, since the variant index picks the name: 14
    // gives "Tick".
    static constexpr std::array<std::string_view, std::variant_size_v<LogEvent>> names{
        "EncounterStart",  "EncounterEnd",      "ChallengeModeStart", "ChallengeModeEnd", "ZoneChange",
        "ArenaMatchStart", "ArenaMatchEnd",     "UnitDied",           "CombatantInfo",    "SpellInterrupt",
        "LustApplied",     "ExhaustionApplied", "ClogReady",          "ForceStop",        "Tick",
        "RecorderFailed",  "HistoryEnd"};
    return names[event.index()];
}

SliceFileOwner::SliceFileOwner(std::filesystem::path path) : path_(std::move(path)) {}

SliceFileOwner::~SliceFileOwner() {
    if (released_) return;
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

std::error_code SliceFileOwner::move_to(const std::filesystem::path& target) {
    std::error_code ec;
    std::filesystem::rename(path_, target, ec);
    if (ec == std::errc::cross_device_link) {
        ec.clear();
        std::filesystem::copy_file(path_, target, std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) {
            std::error_code ignored;
            std::filesystem::remove(target, ignored);
            return ec;
        }
        // The copy is complete here, so a source that cannot be deleted does not turn the move
        // into a failure.
        std::filesystem::remove(path_, ec);
        ec.clear();
    }
    if (!ec) released_ = true;
    return ec;
}

}  // namespace korvalen::combatlog
