// The start-up: runs once on the main thread inside the event loop, after the hidden window
// "main" exists and before any window event or page request is handled. In one pass it turns
// the settings into running objects, in this order:
//   settings -> asset scope -> recorder -> library (fatal "Failed to open library DB: ") ->
//   crash recovery, orphan sweep, storage cap -> folder migration thread (fatal "failed to spawn
//   thread") -> encounter database + refresh -> client_id -> heartbeat -> storage back end
//   (fatal "backend init failed: ") -> shared cells -> PendingUpdate -> AppState -> autostart ->
//   window start state -> combat-event channel (128) -> tailer, game watcher, tick ->
//   orchestrator -> tray icon ("Korvalen anzeigen" / "Beenden").
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace korvalen::app {

class Shell;
struct Services;

struct [[nodiscard]] SetupError {
    std::string message;  // empty on success; else the fatal-stop message, complete
    bool ok() const { return message.empty(); }
};

// `data_dir` is the data folder (config.toml, library.db, encounter_db.json live there).
SetupError setup_app(Shell& shell, Services& services, const std::filesystem::path& data_dir);

// The window's first state: what the set-up does to "main", in order, given whether the exact
// argument "--minimized" was passed and the settings start_minimized and hide_to_tray.
enum class WindowOp { Show = 1, Minimize, Focus };
std::vector<WindowOp> window_start_ops(bool minimized_arg, bool start_minimized, bool hide_to_tray);

// The folder list of the tailer's start line: ["a", "C:\\x"], each path in double quotes with
// backslashes and quotes escaped, separated by ", ".
std::string format_log_dirs(const std::vector<std::filesystem::path>& dirs);

// At exit: runs `stop` (stop the recording, finalise the file) on a helper thread and waits at
// most `wait` for it. `stop` returns whether a recording was running.
enum class ExitStop { NothingRunning = 1, Stopped, TimedOut };
ExitStop stop_recording_before_exit(std::function<bool()> stop, std::chrono::milliseconds wait);

// The capacity of the combat-event channel between intake and orchestrator.
inline constexpr std::size_t kLogEventChannelCapacity = 128;

}  // namespace korvalen::app
