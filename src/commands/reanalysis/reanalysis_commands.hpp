// The re-analysis commands: reparse_phases (with the "reparse-phases" progress event),
// reparse_spans, reparse_all_talents, reparse_all_defensives, recording_phases_stale, and
// cancel_reparse, which stops the passes that are running.
//
//   register_reanalysis_commands(registry, {config_path, state, events, post_blocking});
//
// A pass lists its rows under the library lock, then works through the slices in parallel: the
// command's own thread and up to `parallelism - 1` helpers posted to the blocking pool take rows
// one at a time, and each row's statements run under a short hold of the library lock. Progress
// events are sent one at a time, with `current` counting the recordings done so far.
#pragma once

#include "commands/registry/registry.hpp"
#include "core/event_sink.hpp"
#include "core/events.hpp"
#include "state/app_state.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace korvalen::commands {

struct ReanalysisCommandLinks {
    std::filesystem::path config_path;
    std::function<std::shared_ptr<state::AppState>()> state;
    std::shared_ptr<core::EventSink> events;  // null: progress is not sent
    Post post_blocking;                       // null: one row after another on the calling thread
    unsigned parallelism = 0;                 // rows in flight; 0: the machine's hardware threads
};

void register_reanalysis_commands(CommandRegistry& registry, ReanalysisCommandLinks links);

// The payload of "reparse-phases".
using core::ReparsePhasesProgress;

}  // namespace korvalen::commands
