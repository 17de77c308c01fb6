/*
 * Checks how frames pass from a producer to a consumer through a small pool of slots, and how the
 * output clock times them. A slot goes from acquire to publish to take_latest, and at most one
 * published frame waits: a newer one replaces it and counts as dropped. The clock tests pass in
 * their own "now", so they never sleep, while the waiting test uses real threads with generous
 * limits.
 */
#include "recorder/mailbox.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace korvalen::recorder {
namespace {

using Mailbox = FrameMailbox<int>;  // the "texture" is just a number here

// Slots come off the free stack from the highest index down, which is why the expected indices are
// 2, then 1. Publishing slot 1 pushes slot 2 back on top of slot 0, so the last acquire returns 2
// and not 0.
TEST(FrameMailbox, TwoPublishesBeforeATakeDropTheFirst) {
    Mailbox mb({10, 11, 12});
    auto [a, ta] = mb.acquire();
    EXPECT_EQ(a, 2u);  // the top of the free stack
    EXPECT_EQ(ta, 12);
    mb.publish(a, 5);
    auto [b, tb] = mb.acquire();
    EXPECT_EQ(b, 1u);
    mb.publish(b, 6);
    EXPECT_EQ(mb.dropped(), 1u);
    auto taken = mb.take_latest();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->index, 1u);
    EXPECT_EQ(taken->texture, 11);
    EXPECT_EQ(taken->time, 6);
    // The first slot went back to the free stack: the next acquire gets it.
    EXPECT_EQ(mb.acquire().first, 2u);
}

TEST(FrameMailbox, TakeWithNothingPendingReturnsNothing) {
    Mailbox mb({1, 2});
    EXPECT_FALSE(mb.take_latest());
    EXPECT_EQ(mb.dropped(), 0u);
}

// One slot is held by the consumer and one is pending. With two slots nothing is free, so acquire
// has to take back the pending one and count a drop; with three, slot 0 is still free and the
// pending frame survives.
TEST(FrameMailbox, PendingSlotIsReclaimedOnlyWhenThePoolIsTooSmall) {
    for (int slots : {2, 3}) {
        std::vector<int> tex(static_cast<size_t>(slots));
        Mailbox mb(tex);
        auto [i1, t1] = mb.acquire();
        mb.publish(i1);
        auto taken = mb.take_latest();
        ASSERT_TRUE(taken);
        auto [i2, t2] = mb.acquire();
        mb.publish(i2);
        auto [i3, t3] = mb.acquire();
        if (slots == 2) {
            EXPECT_EQ(i3, i2);  // the pending frame was reclaimed
            EXPECT_EQ(mb.dropped(), 1u);
        } else {
            EXPECT_NE(i3, i2);
            EXPECT_EQ(mb.dropped(), 0u);
        }
    }
}

TEST(FrameMailbox, ReleasingAnIndexNotInUseStillFreesIt) {
    Mailbox mb({1, 2});
    auto [i, t] = mb.acquire();  // slot 1
    mb.release(i);               // never taken by the encoder
    EXPECT_EQ(mb.acquire().first, i);
}

TEST(FrameMailbox, WaitUntilReturnsEarlyOnPublishCloseOrPendingFrame) {
    using namespace std::chrono;
    Mailbox mb({1, 2, 3});
    auto t0 = steady_clock::now();
    mb.wait_until(t0 + milliseconds(20));  // nothing: waits to the deadline
    // One millisecond of slack below the 20 ms deadline.
    EXPECT_GE(steady_clock::now() - t0, milliseconds(19));

    std::thread pub([&] {
        std::this_thread::sleep_for(milliseconds(50));
        auto [i, t] = mb.acquire();
        mb.publish(i);
    });
    t0 = steady_clock::now();
    mb.wait_until(t0 + seconds(30));
    // The 10 s limit lies far above the 50 ms publish delay and far below the 30 s deadline, so a
    // slow machine passes but a missed wake-up fails.
    EXPECT_LT(steady_clock::now() - t0, seconds(10));
    pub.join();

    t0 = steady_clock::now();
    mb.wait_until(t0 + seconds(30));  // a frame is pending: at once
    EXPECT_LT(steady_clock::now() - t0, seconds(1));
    // Empties the mailbox, so that the next wait can be ended by close alone and not by a leftover
    // frame.
    ASSERT_TRUE(mb.take_latest());

    std::thread closer([&] {
        std::this_thread::sleep_for(milliseconds(50));
        mb.close();
    });
    t0 = steady_clock::now();
    mb.wait_until(t0 + seconds(30));
    EXPECT_LT(steady_clock::now() - t0, seconds(10));
    closer.join();
    EXPECT_TRUE(mb.is_closed());
    t0 = steady_clock::now();
    mb.wait_until(t0 + seconds(30));  // closed: at once
    EXPECT_LT(steady_clock::now() - t0, seconds(1));
}

TEST(CadenceClock, DeadlinesAndPresentationTimesAt60) {
    auto start = std::chrono::steady_clock::now();
    CadenceClock c(60, start);
    // Each deadline is worked out from the tick number, not by adding a rounded interval: three
    // times 16,666,666 would give 49,999,998 instead of 50,000,000. Presentation times are in
    // units of 100 ns, also rounded down.
    const std::int64_t ns[] = {0, 16'666'666, 33'333'333, 50'000'000};
    const std::uint64_t pts[] = {0, 166'666, 333'333, 500'000};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(c.deadline() - start, std::chrono::nanoseconds(ns[i]));
        EXPECT_EQ(c.pts(), pts[i]);
        c.advance(start);  // never behind
    }
}

TEST(CadenceClock, SkipsTicksOnlyAfterFiveIntervalsBehind) {
    auto start = std::chrono::steady_clock::now();
    CadenceClock c(60, start);
    // After advancing to tick 1, "now" is 100 ms past tick 1's deadline: 6 ticks skipped.
    c.advance(start + std::chrono::nanoseconds(16'666'666) + std::chrono::milliseconds(100));
    // One tick for the advance itself plus the 6 whole intervals that fit into 100 ms.
    EXPECT_EQ(c.tick(), 7u);

    CadenceClock d(60, start);
    d.advance(start + std::chrono::nanoseconds(16'666'666 + 4 * 16'666'667));  // 4 intervals
    // Four intervals behind is still tolerated: the clock stays on tick 1 and its deadline is left
    // in the past.
    EXPECT_EQ(d.tick(), 1u);
}

// A rate of 0 acts like 1 frame per second, so no interval is ever divided by zero; one second is
// 10,000,000 units of 100 ns.
TEST(CadenceClock, ZeroFpsTicksOncePerSecond) {
    auto start = std::chrono::steady_clock::now();
    CadenceClock c(0, start);
    c.advance(start);
    EXPECT_EQ(c.deadline() - start, std::chrono::seconds(1));
    EXPECT_EQ(c.pts(), 10'000'000u);
}

}  // namespace
}  // namespace korvalen::recorder
