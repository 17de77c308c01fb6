// StartRequest: the recording in progress as AppState's `active_recording` holds it, filled by
// the orchestrator (automatic recordings) and the manual recording command.
#pragma once

#include "core/recording_start.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace korvalen::core {

struct StartRequest {
    RecordingStart start;  // row id, content type, title, encounter, difficulty, started_at
    bool automatic = false;         // the game watcher aborts only automatic recordings
    std::optional<std::uint32_t> keystone_level;
    std::optional<std::string> pvp_bracket;  // "arena", "solo_shuffle", "skirmish", "battleground"
};

}  // namespace korvalen::core
