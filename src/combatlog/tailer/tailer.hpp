// The combat-log tailer: follows the newest WoWCombatLog*.txt of the watched folders, parses each
// new line and sends its events to the combat-event channel, keeps a gzip slice of every fight
// (seeded with up to 200 lines read before it), detects the local player, honours flush requests
// and stops stuck recordings after ten minutes of silence.
//
//   CombatLogTailer tailer(TailerLinks{folders, channel, local_player, flush});
//   tailer.start();          // thread "clog-tailer"
//   ...
//   tailer.stop();           // request, wake, join
//
// States of the task: waiting for folders (2 s polls) -> waiting for a file (3 s polls) -> tailing
// a file -> (switch: back to the search at once | file error: back-off 5 s, then search) -> ended
// (channel closed or stop requested). Reading a file: lines are read as fast as they come; only a
// read that finds nothing waits one poll interval (200 ms).
//
// Slices are delivered as ClogReady events that own their file (see SliceFileOwner): a slice that
// no one claims is removed when its event is dropped. Every slice ends in a ClogReady: by its end
// line, a flush request, the silence backstop, or the end of the file's tailing (switch, file
// error, truncation or replacement of the file). Slices end where the planner ends a fight, so
// each pull's slice holds that pull only: a new ENCOUNTER_START ends an open encounter slice (the
// pull's end line was missed) and a boss pulled after leaving a keystone's dungeon ends the run's
// slice, both before the new start line, which opens a slice of its own; an ENCOUNTER_END of
// another encounter is only written. Every event names the slice its line went into
// (LogLine::slice_seq). A flush request names the slice it wants and is answered exactly once,
// with that slice if it is still open, else without a path, so a requester never takes (nor cuts
// off) a later fight's slice.
//
// What a file holds when it is opened (at the program's start, or when it is opened again) was
// written before the tailer looked: the events of those lines go out marked as history
// (LogLine::history), followed by one HistoryEnd, so a fight that starts and ends in them is not
// taken for one happening now. The very file the tailer last let go of (after a file error, or
// when the watched folders lost it and found it again) goes on where its lines ended, so no line
// is sent twice: a running fight's start read again would cut its recording and start a second
// one. When the watched folders change but their newest log is still the file being read, the
// tailer does not let go of it at all (its open slice goes on). A ZONE_CHANGE that names no zone
// (zone id 0) moves no one: it ends no arena or battleground slice and leaves no dungeon.
//
// Only regular files are read: a file is opened non-blocking and checked before reading, and the
// search passes over anything else (a FIFO named like a combat log would block the reader).
#pragma once

#include "combatlog/tailer/clog_slice.hpp"
#include "combatlog/tailer/shared.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace korvalen::combatlog {

struct TailerLinks {
    std::shared_ptr<WatchedFolders> log_dirs;
    std::shared_ptr<LogEventSink> events;
    std::shared_ptr<LocalPlayerSlot> local_player;
    std::shared_ptr<FlushRequests> flush;
    // Where slices are written; the default private temporary folder when empty.
    std::shared_ptr<SliceFolder> slices;
};

struct TailerOptions {
    std::chrono::milliseconds poll_interval{200};
    std::chrono::milliseconds folder_wait{2000};
    std::chrono::milliseconds file_wait{3000};
    std::chrono::milliseconds error_backoff{5000};
    std::uint64_t silence_polls = 3000;              // idle polls before the silence backstop (~10 min)
    std::uint32_t folder_check_polls = 5;            // idle polls between folder checks (~1 s)
    std::uint64_t search_after_polls = 50;           // idle polls before the file search runs (~10 s)
    std::uint32_t idle_report_polls = 75;            // idle polls between DEBUG reports (~15 s)
    std::uint64_t tail_from_end_above = 10'485'760;  // bytes
    std::chrono::seconds tail_from_end_age{300};
    std::size_t max_line_bytes = 1 << 20;  // longer "lines" are skipped up to their line feed
    std::size_t recent_lines = 200;        // lines kept to seed the next slice
    // The wall clock for file ages; tests move it.
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    // Waits `d` or until `stop`; returns false when stopped. Tests make waits short.
    std::function<bool(std::chrono::milliseconds d, std::stop_token stop)> sleep;
};

enum class TailOutcome {
    ChannelClosed,  // the receiving end is gone
    SwitchFile,     // look for the newest file again
    Restart,        // the file was cut shorter or replaced: read it again from its start
    Stopped,        // stop was requested
    FileError,      // open, seek or read failed; `error` tells why
};

// Where reading of a file begins.
struct TailStart {
    enum class Mode { ByRule, FromStart, At } mode = Mode::ByRule;
    // For At: where the last reading of the file ended. Only the very same file goes on there:
    // the same device and inode, still starting with `head` (a file made anew may get the inode
    // number of a deleted one at once) and not shorter than `offset`. Any other file under that
    // name, and one cut shorter, is read by the start rule.
    std::uint64_t offset = 0;
    std::uint64_t device = 0, inode = 0;
    std::string head;  // the file's first bytes (at most kHeadBytes) when it was left
    static constexpr std::size_t kHeadBytes = 256;
};

struct TailResult {
    TailOutcome outcome = TailOutcome::SwitchFile;
    std::string error;
    // For SwitchFile and FileError: where the next opening of this same file goes on (after its
    // last line read). None when the file was not read.
    std::optional<TailStart> resume;
};

// The newest combat-log file ("WoWCombatLog*.txt") of the folders by last-write time; on equal
// times the earlier folder and the earlier listing entry win.
std::optional<std::filesystem::path> find_newest_combat_log(const std::vector<std::filesystem::path>& folders);

// Follows one file until one of the outcomes above.
TailResult tail_combat_log(const std::filesystem::path& path, const TailerLinks& links, const TailerOptions& options,
                           std::stop_token stop, TailStart start = {});

// The task body: search, tail, switch, back off; returns when the channel is closed or on stop.
void combat_log_tailer_task(TailerLinks links, TailerOptions options, std::stop_token stop);

// "12.5s", "301s", "1.5ms", "0ns": a duration as the log messages write it.
std::string format_age(std::chrono::nanoseconds d);

// Runs `combat_log_tailer_task` on its own thread.
class CombatLogTailer {
public:
    explicit CombatLogTailer(TailerLinks links, TailerOptions options = {});
    ~CombatLogTailer();  // stops and joins
    CombatLogTailer(const CombatLogTailer&) = delete;
    CombatLogTailer& operator=(const CombatLogTailer&) = delete;

    void start();
    // Requests the stop, wakes every wait and joins. Safe to call twice.
    void stop();

private:
    TailerLinks links_;
    TailerOptions options_;
    std::jthread thread_;
};

}  // namespace korvalen::combatlog
