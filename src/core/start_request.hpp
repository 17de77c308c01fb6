// StartRequest: a recording to start and, once started, the recording in progress as AppState's
// `active_recording` holds it. The auto-recording planner fills what the log line says of an
// automatic recording; the orchestrator, which starts and ends every recording, makes the manual
// ones and draws the id and start time of both. It carries everything the recording's row needs
// at its end, however the recording ends (its fight's end, the user's stop, a failure, quitting).
#pragma once

#include "core/recording_start.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvalen::core {

struct StartRequest {
    RecordingStart start;    // row id, content type, title, encounter, difficulty, pull, started_at
    bool automatic = false;  // started by the orchestrator; the game watcher aborts only these
    // Keystone run: the affix ids of its start line (the row's keystone facts at the end).
    std::vector<std::uint32_t> affixes;
    // The service clock's offset at the start, in ms: `start.started_at` includes it, and the end
    // time adds it too.
    std::int64_t clock_offset_ms = 0;
    // Time of day (ms since local midnight) of the combat-log line that started the recording, as
    // the log writes it (0: none); the orchestrator turns it into `log_start_ms`.
    std::uint64_t log_ts_ms = 0;
    // Epoch ms of the combat-log line that started the recording (0: none, as for manual ones);
    // the lead-in is this minus the video's first frame.
    std::int64_t log_start_ms = 0;
    // The tailer's number of the combat-log slice that holds the start line (0: none); a flush
    // for this recording asks for this slice only, never a later fight's.
    std::uint64_t log_slice = 0;
    // Arena and battleground: the match facts known at the start (match type, bracket) as the
    // row's PvP JSON; none for other kinds.
    std::optional<std::string> pvp_json;
    // The orchestrator is finishing this recording (waiting its overrun): it is no longer
    // aborted by the game watcher; a user's stop ends the overrun at once.
    bool stopping = false;
};

}  // namespace korvalen::core
