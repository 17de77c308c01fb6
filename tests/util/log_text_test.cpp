/*
 * Checks how untrusted text is made fit for a log line and how often lines are let through.
 * log_safe writes control bytes, backslashes and invalid UTF-8 as visible escapes and cuts long
 * input. LogRateLimit is given the time by its caller, so one limiter can be walked through a
 * fixed timeline where each step depends on the ones before.
 */
#include "util/log_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvalen::util {
namespace {

using namespace std::chrono_literals;

TEST(LogSafe, WritesOutWhatCouldForgeALineOrDriveATerminal) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"/plain/path.mp4", "/plain/path.mp4"},
        {"a\nZ INFO korvalen: forged", "a\\nZ INFO korvalen: forged"},
        {"x\r\ty", "x\\r\\ty"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"del\x7f", "del\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"Schlachtzug \xc3\xa4\xe2\x82\xac", "Schlachtzug \xc3\xa4\xe2\x82\xac"},  // UTF-8 kept
        {"bad \xff\xc3 \xed\xa0\x80", "bad \\xff\\xc3 \\xed\\xa0\\x80"},           // invalid, surrogate
        {"c1 \xc2\x9b"
         "31m",
         "c1 \\xc2\\x9b31m"},  // CSI as C1
        {"bidi \xe2\x80\xae", "bidi \\xe2\\x80\\xae"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_safe(c.in), c.out) << c.in;
}

TEST(LogSafe, CapsTheLengthWithoutSplittingACharacter) {
    EXPECT_EQ(log_safe(std::string(1000, 'a'), 10), "aaaaaaaaaa…(+990 bytes)");
    // The two-byte ä sits at bytes 9 and 10, across the cap of 10, so the cut moves back to 9 and
    // 5 of the 14 bytes are reported.
    EXPECT_EQ(log_safe("abcdefghi\xc3\xa4xyz", 10), "abcdefghi…(+5 bytes)");
    const std::string out = log_safe(std::string(10 << 20, '\n'));
    EXPECT_LT(out.size(), 600u);
    EXPECT_EQ(out.find('\n'), std::string::npos);
}

TEST(LogRateLimit, OneLinePerPeriodAndTheRestCounted) {
    LogRateLimit limit(1s);
    const auto t0 = LogRateLimit::Clock::time_point{} + 100s;
    EXPECT_EQ(limit.admit(t0), 0u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(limit.admit(t0 + 1ms * i), std::nullopt);
    EXPECT_EQ(limit.take_held_back(t0 + 600ms), 0u) << "not yet a period since the last line";
    EXPECT_EQ(limit.admit(t0 + 1s), 500u);
    EXPECT_EQ(limit.admit(t0 + 1500ms), std::nullopt);
    EXPECT_EQ(limit.take_held_back(t0 + 2s), 1u) << "a burst that ended is summarised by the timer";
    EXPECT_EQ(limit.admit(t0 + 2500ms), std::nullopt) << "the summary counted as the period's line";
    // Counts from the summary at 2s: the line refused at 2.5s is the one reported here, which
    // leaves nothing for the last call.
    EXPECT_EQ(limit.admit(t0 + 3s), 1u);
    EXPECT_EQ(limit.take_held_back(t0 + 9s), 0u);
}

}  // namespace
}  // namespace korvalen::util
