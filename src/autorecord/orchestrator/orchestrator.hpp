// The auto-recording orchestrator: the single receiver of the combat-event channel and the one
// owner of every recording, automatic or manual. For each event it applies the live test, asks
// the planner (auto_plan.hpp) what to do and carries the steps out: recorder start and stop,
// library row, overrun, discard of resets, the slice stored beside the video, analysis into the
// row, storage cap, thumbnail and "library-changed". The manual recording commands and the exit
// path do not touch the recorder or a row themselves: they ask the orchestrator
// (state::RecordingRequests), which starts, names and finishes their recordings by the same code.
//
//   AutoRecordingTask task(std::move(ctx));   // thread "auto-record"
//   task.start();
//   ...
//   task.stop();                              // or close the channel: the task ends
//
// Start of a recording, automatic (latency matters: the fight is already on) or manual:
//   slot entry -> recorder start -> clock offset (asked for in parallel, so a slow service never
//   delays the picture) -> pull number -> row (naming the video the recorder is writing, so a
//   recording that never finishes is still found with its video) -> the slot entry with
//   everything the row needs at its end (offset, log start, affixes, PvP facts, the slice of its
//   start line) -> "library-changed". An automatic start while a manual recording runs records
//   nothing; a manual start while anything records is refused ("already recording").
// End of a recording:
//   [its fight's end: slot entry marked as stopping -> overrun wait, which a user's stop or the
//   exit cuts short] -> recorder stop -> slot emptied -> discard of a reset (only when its fight
//   ended it: under 10 s from the start to the recorder's stop, overrun included, unless its end
//   says the fight succeeded: a kill, a completed key, a finished arena match) | lead-in,
//   technical record -> slice beside the video + analysis (or plain finish; a recording with a
//   video but no slice that was aborted or stopped by the user asks the tailer for the slice
//   holding its start line, a manual one for the open slice, and is analysed when it arrives)
//   -> aborted mark -> PvP facts -> thumbnail -> storage cap -> "library-changed".
// Lines the log already held when the tailer opened it (LogLine::history, up to HistoryEnd) are
// planned as ever, but what they start is held back (HistoryHold): a fight that ended in them is
// not recorded again (a restart right after a fight), one still running starts at HistoryEnd.
// The user's stop ends the recording in progress at once, manual or automatic: an automatic one
// is finished with what is known of its fight so far (success unknown, not aborted); when its
// fight's own end comes later, nothing is stopped or rewritten (only the recording's own slice,
// when it came with the end line, is still analysed into the row).
// Quitting (StopForExit) ends the recording in progress at once and closes its row before the
// answer: aborted at its real end (a recording in its overrun keeps its fight's result), the
// video named and kept; from then on nothing starts.
// A recording the recorder reports failed (RecorderFailed, from the recorder's failure listener:
// its file cannot be written, its capture failed) ends at once, automatic (through the planner)
// and manual alike; the row is marked aborted with the video written so far, and
// "recording-failed" {error, id, title} goes to the page.
//
// Settings: the rules and the storage cap are copied at start; a settings save pushes the new
// recorder settings into RecorderSettingsUpdates and they apply from the next event on (within a
// tick, 15 s), with the current season's encounters as the encounter database then has them.
//
// Threads: one thread runs the whole loop and is the only writer of the recording slot and of
// the recording rows' starts and ends; combat events queue in the channel while it waits, and
// requests wait in their queue (a request wakes the loop at once and ends an overrun wait). The
// finishing steps of a stopped recording (slice analysis into the row, thumbnail, storage cap,
// "library-changed") run as one job on the blocking pool, so a long analysis never delays the
// next pull's start; at exit they run at once, the row first. Locks are held only around single
// steps and never two at once.
//
// Failures: every library write is checked; a failed one is logged with the recording's id and
// what was not stored. An analysis whose writes failed is kept and tried again every few seconds
// (its slice stays beside the video for a re-analysis in any case), unless the library refused
// them as read-only: no retry would store them, and they are logged once. A recorder that fails ends
// only its recording: the row is marked aborted and the video it wrote is kept.
#pragma once

#include "autorecord/planner/auto_plan.hpp"
#include "combatlog/parser/log_event.hpp"
#include "combatlog/post_process/records.hpp"
#include "combatlog/tailer/shared.hpp"
#include "core/event_sink.hpp"
#include "encounters/db/records.hpp"
#include "state/app_state.hpp"
#include "state/recorder_settings_updates.hpp"
#include "state/recording_requests.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace korvalen::recorder {
class Recorder;
}

namespace korvalen::autorecord {

// A recording shorter than this, from its start to the recorder's stop (overrun included), is a
// reset, unless its end says the fight succeeded.
inline constexpr std::int64_t kMinRecordingMs = 10'000;

struct OrchestratorContext {
    std::shared_ptr<combatlog::LogEventChannel> channel;
    std::shared_ptr<core::EventSink> events;
    std::filesystem::path data_dir;
    std::filesystem::path recordings_dir;
    RecordingRules rules;
    std::uint32_t storage_cap_gb = 0;
    std::shared_ptr<state::RecorderSettingsUpdates> settings_updates;  // may be null
    std::shared_ptr<library::SharedLibrary> db;                        // may be null (no library)
    // A copy of the encounter database, taken under its read lock (null: an empty one).
    std::function<encounter_db::EncounterDb()> encounter_db;
    std::shared_ptr<recorder::Recorder> recorder;  // may be null (no engine)
    std::shared_ptr<state::RecordingSlot> active_recording;
    // Manual starts, the user's stops and the exit's stop (may be null: none come).
    std::shared_ptr<state::RecordingRequests> requests;
    // Asks the tailer to end the slice numbered `slice_seq` now if it is still open; returns the
    // request's ticket (its answer is the ClogReady carrying that ticket, without a path when
    // that slice was not open).
    std::function<std::uint64_t(std::uint64_t slice_seq)> request_flush;
    std::shared_ptr<state::Guarded<std::optional<std::int64_t>>> abandon_deadline;
    std::function<std::optional<std::string>()> local_player_name;

    // The outside world; empty members get the program's own.
    std::function<bool()> game_running;                               // find_game_window
    std::function<std::optional<std::int64_t>()> fetch_clock_offset;  // fetch_server_time_offset
    std::function<std::int64_t()> utc_now_ms;
    std::function<std::uint64_t()> local_time_of_day_ms;
    std::function<bool(std::chrono::milliseconds, std::stop_token)> sleep;  // false when cut short
    std::function<void(const std::string& video, std::optional<std::int64_t> lead_in_ms,
                       std::optional<std::uint64_t> duration_secs)>
        make_thumbnail;  // thumbnail::make_thumbnail, run inside the finishing job
    // Runs a finishing job (slice analysis, row writes, thumbnail, storage cap) off the
    // orchestrator's thread: the program's blocking pool. Empty: run it at once (tests).
    std::function<void(std::function<void()>)> post_blocking;
};

// Runs until the channel is closed (and drained), `stop` is requested or the exit's stop was
// served; then closes `requests`. A recording in progress is not stopped (but by the exit's stop).
void auto_recording_task(OrchestratorContext ctx, std::stop_token stop);

// The epoch ms of a log line's time of day `t`, taken to lie within half a day of the local
// clock (a line a little ahead of the clock is a little in the future, never a day ago); none
// for t = 0.
std::optional<std::int64_t> log_time_to_epoch_ms(std::uint64_t t, std::uint64_t now_tod_ms, std::int64_t now_epoch_ms);
std::optional<std::int64_t> log_time_to_epoch_ms(std::uint64_t t);

// Whether the player's team won an arena; fills a missing bracket from the roster size (6:
// "3v3", 4: "2v2"). Solo Shuffle has no single result.
std::optional<bool> resolve_arena_result(std::optional<combatlog::PvpInfo>& pvp, std::optional<std::uint32_t> team,
                                         std::size_t roster_size);

// The local wall-clock time of day in ms (0 .. 86,399,999).
std::uint64_t local_time_of_day_ms();

// Runs auto_recording_task on its own thread.
class AutoRecordingTask {
public:
    explicit AutoRecordingTask(OrchestratorContext ctx) : ctx_(std::move(ctx)) {}
    ~AutoRecordingTask() { stop(); }
    AutoRecordingTask(const AutoRecordingTask&) = delete;
    AutoRecordingTask& operator=(const AutoRecordingTask&) = delete;
    void start();
    void stop();  // requests the stop and joins; safe twice

private:
    OrchestratorContext ctx_;
    std::jthread thread_;
};

}  // namespace korvalen::autorecord
