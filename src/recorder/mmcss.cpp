/*
 * Raises the calling thread's scheduling priority for a kind of work and later puts back what it
 * had. mmcss_register saves the policy, realtime priority and nice value in the struct it returns
 * before it changes anything, and mmcss_revert reads them from there, so both have to run on the
 * same thread.
 */
#include "recorder/mmcss.hpp"

#include "util/log.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvalen::recorder {

namespace {

constexpr log::ModuleLogger<"korvalen::recorder::mmcss"> lg;

int current_tid() { return static_cast<int>(syscall(SYS_gettid)); }

// setpriority on a thread id changes only that thread on Linux.
int set_nice(int tid, int nice) { return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice); }

}  // namespace

std::string_view mmcss_task_name(MmcssTask task) {
    switch (task) {
        case MmcssTask::Capture:
            return "Capture";
        case MmcssTask::Playback:
            return "Playback";
        case MmcssTask::ProAudio:
            return "Pro Audio";
    }
    return "Capture";
}

MmcssRegistration mmcss_register(int task_index) {
    switch (task_index) {
        case 1:
            return mmcss_register(MmcssTask::Playback);
        case 2:
            return mmcss_register(MmcssTask::ProAudio);
        default:
            return mmcss_register(MmcssTask::Capture);
    }
}

MmcssRegistration mmcss_register(MmcssTask task) {
    MmcssRegistration reg;
    reg.tid = current_tid();
    sched_param sp{};
    pthread_getschedparam(pthread_self(), &reg.old_policy, &sp);
    reg.old_priority = sp.sched_priority;
    // getpriority may rightly return -1, so only errno, cleared beforehand, tells a failure from a
    // nice value of -1.
    errno = 0;
    reg.old_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(reg.tid));
    if (errno != 0) reg.old_nice = 0;

    int err = 0;
    if (task == MmcssTask::ProAudio) {
        sched_param rt{};
        rt.sched_priority = 10;
        err = pthread_setschedparam(pthread_self(), SCHED_RR, &rt);
        // If the nice fallback is refused too, err still holds the realtime call's error for the
        // warning.
        if (err != 0 && set_nice(reg.tid, -11) == 0) err = 0;
    } else if (set_nice(reg.tid, -5) != 0) {
        err = errno;
    }
    if (err != 0) {
        lg()->warn("MMCSS \"{}\" unavailable ({}) — running at normal priority", mmcss_task_name(task),
                   std::strerror(err));
        return reg;
    }
    reg.registered = true;
    lg()->debug("MMCSS: thread registered as \"{}\"", mmcss_task_name(task));
    return reg;
}

void mmcss_revert(const MmcssRegistration& reg) {
    // Policy and nice value belong to one thread; from another one, the calls below would change
    // the wrong thread's policy.
    if (!reg.registered || reg.tid != current_tid()) return;
    sched_param sp{};
    sp.sched_priority = reg.old_priority;
    pthread_setschedparam(pthread_self(), reg.old_policy, &sp);
    set_nice(reg.tid, reg.old_nice);
}

}  // namespace korvalen::recorder
