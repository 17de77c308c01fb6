// Thread priority classes of the recording threads. A thread raises its own scheduling priority
// for the kind of work it does and restores it when it ends:
//
//   task        index   used by                                   Linux priority
//   "Capture"     0     capture threads                           nice -5
//   "Playback"    1     encoder threads, the side-track writer    nice -5
//   "Pro Audio"   2     audio capture and mixer threads           SCHED_RR 10, else nice -11
//
// Best effort: without the right (no CAP_SYS_NICE, RLIMIT_RTPRIO/RLIMIT_NICE 0) the thread logs a
// WARN once and keeps its normal priority.
//
//   auto reg = mmcss_register(MmcssTask::ProAudio);
//   ... thread work ...
//   mmcss_revert(reg);
#pragma once

#include <string_view>

namespace korvalen::recorder {

enum class MmcssTask { Capture = 0, Playback = 1, ProAudio = 2 };

std::string_view mmcss_task_name(MmcssTask task);

// What the calling thread had before registering; only a registered thread is reverted.
struct MmcssRegistration {
    bool registered = false;
    int tid = 0;
    int old_policy = 0;
    int old_priority = 0;  // sched priority for realtime policies
    int old_nice = 0;
};

// Raises the calling thread's priority for `task`. Logs DEBUG "MMCSS: thread registered as
// \"<task>\"" on success, WARN "MMCSS \"<task>\" unavailable (<error>) — running at normal
// priority" when refused (target korvalen::recorder::mmcss). Never fails.
MmcssRegistration mmcss_register(MmcssTask task);
// Index form (0 Capture, 1 Playback, 2 Pro Audio; other values count as Capture).
MmcssRegistration mmcss_register(int task_index);

// Restores what `reg` saved, on the thread that registered; does nothing when not registered.
// A failure is ignored.
void mmcss_revert(const MmcssRegistration& reg);

}  // namespace korvalen::recorder
