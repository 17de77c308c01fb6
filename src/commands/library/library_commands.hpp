// The library commands: list_recordings, get_library_rev, delete_local_recording,
// set_permanent, get_meter_events, get_boss_hp, recording_advanced_logging, and the main-thread
// command cloud_resumable_uploads.
//
//   register_library_commands(registry, {[&] { return shell.app_state(); }});
//
// Each takes the library lock only across its statements; file work (deleting a recording's
// files, reading a slice) runs outside it. Errors reach the page as "backend: " + the text.
// delete_local_recording refuses the recording in progress ("still recording: stop the
// recording before deleting it").
#pragma once

#include "state/app_state.hpp"

#include <functional>
#include <memory>

namespace korvalen::commands {

class CommandRegistry;

struct LibraryCommandLinks {
    std::function<std::shared_ptr<state::AppState>()> state;  // null until the set-up managed it
};

void register_library_commands(CommandRegistry& registry, LibraryCommandLinks links);

}  // namespace korvalen::commands
