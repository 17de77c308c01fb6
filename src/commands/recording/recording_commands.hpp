// Recording, preview and status commands: start_recording / stop_recording (manual recording
// "Manuelle Aufnahme"), get_recording_status, is_game_running, get_abandon_countdown,
// start_preview / stop_preview, get_available_encoders, get_display_resolutions,
// detect_log_dir, list_audio_apps, open_url.
//
//   register_recording_commands(registry, {[&] { return shell.app_state(); }});
//
// Manual recording: a start claims the slot of the recording in progress (AppState
// `active_recording`) in the same step as it checks it, so two overlapping starts cannot both
// pass, and frees it again when the recorder does not start. A stop takes the request out of
// the slot before it stops the recorder (so the orchestrator never finishes the same row) and
// finishes that row the way its starter would, manual or automatic: end time with the clock
// offset, lead-in, keystone and PvP facts, technical record, thumbnail, and the combat-log
// slice holding the recording's start asked of the tailer for the orchestrator's analysis. A
// stop that fails while the recorder is left idle closes the row as aborted and frees the slot,
// so a new start is possible. Start and stop of these commands are serialised among themselves,
// and a stop that finds the orchestrator's claim marked `starting` (its recorder and row not
// ready yet) waits for it and then stops what it started, so from any number of callers at
// once, the orchestrator included, every row ends finished or aborted.
#pragma once

#include "platform/desktop/open.hpp"
#include "state/app_state.hpp"
#include "util/strict_json.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvalen::commands {

class CommandRegistry;

struct RecordingCommandLinks {
    std::function<std::shared_ptr<state::AppState>()> state;  // null until the set-up managed it
    // The service clock's offset in ms (none on failure); default: time::fetch_server_time_offset.
    std::function<std::optional<std::int64_t>()> clock_offset;
    // Opens http(s) addresses (default: xdg-open).
    std::shared_ptr<platform::DesktopOpener> opener;
    // The lists of the settings page (defaults: the recorder's and the sound server's).
    std::function<std::vector<std::string>()> audio_apps;
};

void register_recording_commands(CommandRegistry& registry, RecordingCommandLinks links);

// The countdown for a deadline (epoch ms) at `now_ms`: ceil((deadline - now) / 1000), at least 0.
std::uint32_t abandon_countdown_secs(std::int64_t deadline_ms, std::int64_t now_ms);

// True for the addresses open_url opens: "https://…" or "http://…", compared case-sensitively.
bool is_http_url(const std::string& url);

}  // namespace korvalen::commands
