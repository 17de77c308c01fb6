/*
 * Checks the table of dungeon time limits, held in seconds, and the verdict on a run measured in
 * milliseconds. The table is built on first use and shared by the whole process, so the order of
 * the tests matters for the first one. A verdict follows the rating when there is one and
 * otherwise compares the duration with the table. When both are available and disagree, the rating
 * still decides and a warning is logged.
 */
#include "encounters/dungeon_timers/dungeon_timers.hpp"

#include "util/log.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

using namespace korvalen;
using namespace korvalen::dungeon_timers;

namespace {

// Runs first in this executable (suites run in declaration order): nothing has built the
// table yet, and a verdict for map 0 must not build it.
TEST(DungeonTimerTable, MapZeroDoesNotBuildTheTable) {
    // Stops the test at once if the table already exists, since the check after the map 0 verdict
    // would then say nothing.
    ASSERT_FALSE(dungeon_timer_table_built());
    EXPECT_EQ(mplus_timed_verdict(0, 1000, std::nullopt), MplusVerdict::Unknown);
    EXPECT_FALSE(dungeon_timer_table_built());
    EXPECT_EQ(mplus_timed_verdict(2290, 1000, std::nullopt), MplusVerdict::Timed);
    EXPECT_TRUE(dungeon_timer_table_built());
}

TEST(DungeonTimerTable, SeedHoldsAllEntries) {
    auto seed = seed_text();
    // Together with the next line: the seed text ends in exactly one newline.
    EXPECT_EQ(seed.back(), '\n');
    EXPECT_NE(seed[seed.size() - 2], '\n');
    const auto& t = dungeon_timer_table();
    EXPECT_EQ(t.size(), 77u);
    EXPECT_EQ(t.at(643), 2040u);
    EXPECT_EQ(t.at(1358), 5100u);
    EXPECT_EQ(t.at(2290), 1800u);
    EXPECT_EQ(t.at(2915), 1800u);
}

TEST(DungeonTimerTable, BuildsOnceUnderConcurrency) {
    std::vector<std::thread> threads;
    std::vector<const TimerTable*> seen(8);
    // The vector has its full size before the threads start and each thread writes its own
    // element, so no lock is needed. `i` is captured by value because the loop keeps changing it.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &dungeon_timer_table(); });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

// A bad key costs only its own entry: "x1", "-3" and 4294967296, which exceeds 32 bits, are
// skipped, while "+12" reads as 12. A bad value such as -5 discards the whole table and logs a
// warning.
TEST(DungeonTimerTable, SeedKeysAndFailures) {
    auto t = build_timer_table(R"({"+12": 5, "7": 6, "x1": 1, "-3": 2, "4294967296": 3})");
    EXPECT_EQ(t, (TimerTable{{12, 5}, {7, 6}}));
    log::Capture cap;
    EXPECT_TRUE(build_timer_table(R"({"1": -5})").empty());
    EXPECT_TRUE(
        cap.contains("WARN korvalen::dungeon_timers: dungeon timers: seed unparseable (invalid value: integer `-5`, "
                     "expected u32) \u2014 timed/depleted unknown"));
}

// The limit is inclusive: map 2290 has 1800 s, so 1,800,000 ms is still timed and one more
// millisecond is depleted. No duration, or a map without an entry, gives Unknown. The largest
// 64-bit duration must come out as depleted, not wrap round to a small number.
TEST(MplusVerdict, TimerBoundaries) {
    struct Case {
        std::uint32_t map;
        std::optional<std::uint64_t> duration;
        MplusVerdict expected;
    };
    const Case cases[] = {
        {2290, 1'800'000, MplusVerdict::Timed},
        {2290, 1'800'001, MplusVerdict::Depleted},
        {2290, 0, MplusVerdict::Timed},
        {1358, 5'100'000, MplusVerdict::Timed},
        {1358, 5'100'001, MplusVerdict::Depleted},
        {2290, std::nullopt, MplusVerdict::Unknown},
        {1, 1000, MplusVerdict::Unknown},
        {0, 1000, MplusVerdict::Unknown},
        {2290, UINT64_MAX, MplusVerdict::Depleted},
    };
    for (const auto& c : cases) EXPECT_EQ(mplus_timed_verdict(c.map, c.duration, std::nullopt), c.expected) << c.map;
}

// A rating above zero means timed; zero, a negative number or NaN means depleted, whatever the map
// or duration.
TEST(MplusVerdict, RatingWinsAndMismatchWarns) {
    log::Capture cap;
    EXPECT_EQ(mplus_timed_verdict(0, std::nullopt, 12.5), MplusVerdict::Timed);
    EXPECT_EQ(mplus_timed_verdict(1, 1000, 12.5), MplusVerdict::Timed);
    EXPECT_EQ(mplus_timed_verdict(2290, std::nullopt, -3.0), MplusVerdict::Depleted);
    EXPECT_EQ(mplus_timed_verdict(2290, 1'700'000, 5.0), MplusVerdict::Timed);  // agreeing: no warning
    // NaN compares false with everything, so it fails the test for a positive rating.
    EXPECT_EQ(mplus_timed_verdict(2290, std::nullopt, std::nan("")), MplusVerdict::Depleted);
    EXPECT_TRUE(cap.lines().empty());
    // 1,700,000 ms is within 1800 s, so the table says timed while the rating of 0 says depleted.
    // This is the first disagreement in the test, hence exactly one line.
    EXPECT_EQ(mplus_timed_verdict(2290, 1'700'000, 0.0), MplusVerdict::Depleted);
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_NE(cap.lines()[0].find(
                  " WARN korvalen::dungeon_timers: m+ verdict mismatch on map 2290: rating says depleted, "
                  "timer table says timed (run 1700000 ms vs 1800 s) \u2014 the timer table is probably wrong"),
              std::string::npos);
    EXPECT_EQ(mplus_timed_verdict(2290, 1'900'000, 1.0), MplusVerdict::Timed);
    EXPECT_TRUE(cap.contains("rating says timed, timer table says depleted (run 1900000 ms vs 1800 s)"));
}

TEST(MplusVerdict, UploadWords) {
    EXPECT_STREQ(upload_result_text(MplusVerdict::Timed), "in_time");
    EXPECT_STREQ(upload_result_text(MplusVerdict::Depleted), "depleted");
    EXPECT_STREQ(upload_result_text(MplusVerdict::Unknown), "other");
}

}  // namespace
