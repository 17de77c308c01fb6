/*
 * Checks that registering a thread for a multimedia task raises its scheduling priority, or logs a
 * warning and leaves it alone, and that reverting puts back what was there before. The
 * registrations run on short-lived threads, so a changed priority cannot leak into the test
 * runner's own thread. Each thread reverts what it registered before it ends.
 */
#include "recorder/mmcss.hpp"

#include "util/log.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace korvalen::recorder {
namespace {

// Linux keeps the nice value per thread, so PRIO_PROCESS gets the thread id here to read the
// calling thread's value.
int own_nice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))); }

TEST(Mmcss, RaisesThePriorityOrWarnsAndRevertRestoresIt) {
    for (MmcssTask task : {MmcssTask::Capture, MmcssTask::Playback, MmcssTask::ProAudio}) {
        std::thread([task] {
            log::Capture cap;
            const int before = own_nice();
            int policy_before = 0;
            sched_param sp{};
            pthread_getschedparam(pthread_self(), &policy_before, &sp);
            auto reg = mmcss_register(task);
            const std::string name(mmcss_task_name(task));
            if (reg.registered) {
                int policy = 0;
                pthread_getschedparam(pthread_self(), &policy, &sp);
                // Either way of raising counts: a lower nice value means a higher priority, and
                // SCHED_RR runs ahead of normal scheduling whatever the nice value.
                EXPECT_TRUE(own_nice() < before || policy == SCHED_RR) << name;
                EXPECT_FALSE(cap.contains("unavailable")) << name;
            } else {
                // Without the right to raise priorities: one WARN, normal priority.
                EXPECT_TRUE(cap.contains("MMCSS \"" + name + "\" unavailable (")) << name;
                EXPECT_TRUE(cap.contains(") — running at normal priority")) << name;
                EXPECT_EQ(own_nice(), before) << name;
            }
            // Reached from both branches, so reverting a refused registration has to leave nice
            // value and policy as they were.
            mmcss_revert(reg);
            int policy_after = 0;
            pthread_getschedparam(pthread_self(), &policy_after, &sp);
            EXPECT_EQ(own_nice(), before) << name;
            EXPECT_EQ(policy_after, policy_before) << name;
        }).join();
    }
}

TEST(Mmcss, TaskIndicesNameTheClasses) {
    EXPECT_EQ(mmcss_task_name(MmcssTask::Capture), "Capture");
    EXPECT_EQ(mmcss_task_name(MmcssTask::Playback), "Playback");
    EXPECT_EQ(mmcss_task_name(MmcssTask::ProAudio), "Pro Audio");
    std::thread([] {
        auto reg = mmcss_register(2);
        mmcss_revert(reg);
        MmcssRegistration none;  // a registration that failed is never reverted
        mmcss_revert(none);
    }).join();
}

}  // namespace
}  // namespace korvalen::recorder
