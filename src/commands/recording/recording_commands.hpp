// Recording, preview and status commands: start_recording / stop_recording (manual recording
// "Manuelle Aufnahme"), get_recording_status, is_game_running, get_abandon_countdown,
// start_preview / stop_preview, get_available_encoders, get_display_resolutions,
// detect_log_dir, list_audio_apps, open_url.
//
//   register_recording_commands(registry, {[&] { return shell.app_state(); }});
//
// Manual recording: start_recording and stop_recording ask the owner of every recording, the
// auto-recording orchestrator (AppState `recording_requests`), and wait for its answer. It starts
// a manual recording like an automatic one (its row names its video from the start) and refuses
// with "already recording" while anything records; a stop ends the recording in progress, manual
// or automatic, and finishes its row by the same code as every other end (end time with the
// clock offset, lead-in, keystone and PvP facts, technical record, thumbnail, the combat-log
// slice asked of the tailer and analysed into the row). Requests are served one at a time, so
// from any number of callers at once every row ends finished or aborted.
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
