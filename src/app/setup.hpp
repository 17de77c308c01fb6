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
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace korvalen::app {

class Shell;
struct Services;

struct [[nodiscard]] SetupError {
    std::string message;  // empty on success; else the fatal-stop message, complete
    bool ok() const { return message.empty(); }
};

// Whether the program can keep its files in `data_dir`: creates it (with `logs/`) when missing
// and writes a scratch file into it. Empty when it can, else what is wrong, naming the folder and
// the system's reason ("... cannot be written: Permission denied ..."), so a read-only or
// foreign-owned data folder is reported as such rather than as a failure of the log or the
// library that would come of it.
std::string data_folder_problem(const std::filesystem::path& data_dir);

// `data_dir` is the data folder (config.toml, library.db, encounter_db.json live there).
SetupError setup_app(Shell& shell, Services& services, const std::filesystem::path& data_dir);

// The window's first state: what the set-up does to "main", in order, given whether the exact
// argument "--minimized" was passed and the settings start_minimized and hide_to_tray.
enum class WindowOp { Show = 1, Minimize, Focus };
std::vector<WindowOp> window_start_ops(bool minimized_arg, bool start_minimized, bool hide_to_tray);

// At exit: stops a running recording and finalises its file on the thread "exit-stop", which
// it owns, and waits at most a limit for it, so a recorder that hangs cannot keep the process
// from ending: the exit path ends the process (_exit) after the limit, and the thread with it.
// The destructor joins the thread; an owner that may be destroyed while `stop` hangs (rather
// than the process ending) waits for it there.
enum class ExitStop { NothingRunning = 1, Stopped, TimedOut, Failed };
class ExitRecordingStop {
public:
    ExitRecordingStop() = default;
    ~ExitRecordingStop();
    ExitRecordingStop(const ExitRecordingStop&) = delete;
    ExitRecordingStop& operator=(const ExitRecordingStop&) = delete;

    // Runs `stop` (it returns whether a recording was running) and waits at most `wait`; Failed
    // when `stop` threw (logged). While an earlier `stop` still runs, no second one starts:
    // TimedOut at once.
    ExitStop run(std::function<bool()> stop, std::chrono::milliseconds wait);

private:
    std::thread thread_;
    std::shared_future<bool> result_;
};

// The capacity of the combat-event channel between intake and orchestrator.
inline constexpr std::size_t kLogEventChannelCapacity = 128;

}  // namespace korvalen::app
