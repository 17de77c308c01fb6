// RecordingStart: what the library needs of a recording when it starts (the row inserted by
// `insert_recording`, the name the local back end stores it under). The orchestrator and the
// manual recording command fill it from their start request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/content_type.hpp"

namespace korvalen::core {

struct RecordingStart {
    std::string id;  // random UUID v4, lower-case hyphenated
    ContentType content_type = ContentType::Raid;
    std::string title;
    std::optional<std::uint32_t> encounter_id;  // raid: encounter id; keystone run: keystone level
    std::optional<std::uint32_t> difficulty;    // raid: difficulty id; keystone run: keystone level
    std::uint32_t pull_number = 1;
    std::int64_t started_at = 0;  // epoch ms (UTC, server-corrected)
    // Keystone run: the dungeon's map id from the start line, so pulls are numbered per
    // dungeon and level (column keystone_map_id). None for every other kind.
    std::optional<std::uint32_t> keystone_map_id;
    // The video path the recording will be written to, when the caller knows it at the start.
    // Stored at insert so that a recording whose finish never lands is still known to the
    // orphan sweep.
    std::optional<std::string> file_path;
};

}  // namespace korvalen::core
