/*
 * Checks how the gap between the local clock and a service's clock is computed, applied to a stamp
 * and fetched over HTTP. The arithmetic and body-reading tests call pure functions; the fixture
 * tests send real requests to a cloud double whose clock, status, delays and body they set first.
 * A failed fetch shows up as an empty optional plus a debug log line, so the fixture lowers the
 * log level and captures the output. The last test runs the same fetch as a coroutine, with a
 * thread pool beside the io_context.
 */
#include "time/server_time.hpp"

#include "cloud_double/cloud_double.hpp"
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace korvalen;
using korvalen::test::CloudDouble;
using korvalen::test::Fault;

namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The offset is the service time minus the midpoint of the two local readings: for 100, 300 and
// 600 the midpoint is 200 and the offset 400.
TEST(ServerTimeOffset, Arithmetic) {
    struct Case {
        std::int64_t t0, t1, utc;
        std::optional<std::int64_t> offset;
    };
    const Case cases[] = {
        {100, 300, 600, 400},
        {100, 101, 100, 0},     // the half millisecond is dropped
        {100, 300, -50, -250},  // a negative service time is plain arithmetic here
        {-3, 0, 0, 1},          // midpoint -1.5 truncates toward zero to -1
        {kMax, kMax, kMax, 0},  // t0 + t1 would overflow 64 bits
        {kMin, kMin, kMin, 0},
        {kMin, kMin, kMax, std::nullopt},  // the offset itself does not fit
        {kMax, kMax, kMin, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(time::offset_from(c.t0, c.t1, c.utc), c.offset) << c.t0 << " " << c.t1 << " " << c.utc;
}

TEST(ServerTimeOffset, StampSaturates) {
    EXPECT_EQ(time::stamp_with_offset(1000, std::nullopt), 1000);
    EXPECT_EQ(time::stamp_with_offset(1000, -400), 600);
    // An overflowing sum is held at the nearest limit instead of wrapping: kMax - 1 plus 5 gives
    // kMax.
    EXPECT_EQ(time::stamp_with_offset(kMax - 1, 5), kMax);
    EXPECT_EQ(time::stamp_with_offset(kMin + 1, -5), kMin);
}

// Two kinds of failure are kept apart: text that is not JSON sets the error, while valid JSON
// without a 64-bit integer in utc_ms gives no value and leaves the error empty. The number
// 9223372036854775808, one above kMax, belongs to the second kind.
TEST(ServerTimeOffset, ReadsOnlyIntegerUtcMs) {
    struct Case {
        const char* body;
        std::optional<std::int64_t> value;
        bool parse_error;
    };
    const Case cases[] = {
        {R"({"utc_ms": 1765000000000, "other": "x"})", 1765000000000, false},
        {R"({"utc_ms": -5})", -5, false},
        {R"({"utc_ms": 9223372036854775807})", kMax, false},
        {R"({"utc_ms": 9223372036854775808})", std::nullopt, false},
        {R"({"utc_ms": 1.5})", std::nullopt, false},
        {R"({"utc_ms": "1765000000000"})", std::nullopt, false},
        {R"({"utc_ms": null})", std::nullopt, false},
        {R"({"time": 5})", std::nullopt, false},
        {R"([1, 2])", std::nullopt, false},
        {R"(<html>)", std::nullopt, true},
        {R"({"utc_ms": 1)", std::nullopt, true},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(time::read_utc_ms(c.body, error), c.value) << c.body;
        EXPECT_EQ(!error.empty(), c.parse_error) << c.body;
    }
}

class ServerTimeSync : public testing::Test {
protected:
    // The fetch reports its failures at debug level, so without this the captured log would stay
    // empty. The logger comes from a registry by name, which is why TearDown sets the level back
    // to info.
    void SetUp() override { logger->set_level(log::Level::debug); }
    void TearDown() override { logger->set_level(log::Level::info); }

    std::optional<std::int64_t> fetch(std::chrono::milliseconds timeout = std::chrono::seconds(4)) {
        return time::fetch_server_time_offset(time::TimeSyncOptions{cloud.api_base() + "/time", timeout});
    }

    std::shared_ptr<log::Logger> logger = log::get("korvalen::time");
    CloudDouble cloud;
    log::Capture cap;
};

TEST_F(ServerTimeSync, OffsetFollowsTheServiceClock) {
    for (std::int64_t skew : {0LL, 90'000LL, -3'600'000LL}) {
        cloud.set_clock_offset_ms(skew);
        auto offset = fetch();
        ASSERT_TRUE(offset) << skew;
        // The offset includes the request's own travel time and the time since the skew was set,
        // so it is compared within two seconds rather than exactly.
        EXPECT_NEAR(static_cast<double>(*offset), static_cast<double>(skew), 2000.0) << skew;
    }
    EXPECT_TRUE(cap.lines().empty());
}

TEST_F(ServerTimeSync, ErrorStatusGivesNone) {
    cloud.set_fault("/api/time", Fault{.status = 503});
    EXPECT_EQ(fetch(), std::nullopt);
    EXPECT_TRUE(cap.contains("DEBUG korvalen::time: time: http 503"));
}

TEST_F(ServerTimeSync, SlowAnswerTimesOut) {
    cloud.set_fault("/api/time", Fault{.delay_headers = std::chrono::seconds(20)});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch(std::chrono::milliseconds(300)), std::nullopt);
    // Far above the 300 ms timeout, to allow for a slow machine, yet below the 20 s header delay:
    // returning in time proves the fetch did not wait for the answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(cap.contains("DEBUG korvalen::time: time: fetch failed: timed out after 300 ms"));
}

TEST_F(ServerTimeSync, LateBodyIsAParseFailure) {
    // Here the headers arrive and only the body is late, so the log must name a parse failure, not
    // the fetch failure of the test before.
    cloud.set_fault("/api/time", Fault{.delay_body = std::chrono::seconds(20)});
    EXPECT_EQ(fetch(std::chrono::milliseconds(500)), std::nullopt);
    EXPECT_TRUE(cap.contains("DEBUG korvalen::time: time: parse failed: "));
}

TEST_F(ServerTimeSync, UnusableBodies) {
    struct Case {
        const char* body;
        const char* log;  // nullptr: no line at all
    };
    const Case cases[] = {
        {R"({"utc_ms": 1.5})", nullptr},
        {R"({"utc_ms": "1765000000000"})", nullptr},
        {R"({})", nullptr},
        {R"(not json)", "time: parse failed: "},
        {R"({"utc_ms": 0})", "time: implausible server time 0 (offset "},
        {R"({"utc_ms": -9223372036854775808})", "time: implausible server time -9223372036854775808"},
        {R"({"utc_ms": 9223372036854775807})", "time: implausible server time 9223372036854775807"},
    };
    for (const auto& c : cases) {
        // A capture of its own for each body, so a line logged for an earlier case cannot spoil
        // the check that this one logs nothing.
        log::Capture one;
        cloud.set_fault("/api/time", Fault{.body = std::string(c.body)});
        EXPECT_EQ(fetch(), std::nullopt) << c.body;
        if (c.log)
            EXPECT_TRUE(one.contains(c.log)) << c.body;
        else
            EXPECT_TRUE(one.lines().empty()) << c.body;
    }
}

TEST_F(ServerTimeSync, UnreachableServiceGivesNone) {
    EXPECT_EQ(time::fetch_server_time_offset(time::TimeSyncOptions{"http://127.0.0.1:1/api/time"}), std::nullopt);
    EXPECT_TRUE(cap.contains("time: fetch failed: "));
}

}  // namespace

#include "time/async.hpp"

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

namespace {

TEST_F(ServerTimeSync, AwaitableForm) {
    cloud.set_clock_offset_ms(60'000);
    asio::io_context io;
    asio::thread_pool pool(1);
    std::optional<std::int64_t> offset;
    // The completion handler writes to locals by reference; they are read only after run() has
    // returned and the pool has been joined.
    asio::co_spawn(io, time::fetch_server_time_offset_async(pool.get_executor(), {cloud.api_base() + "/time"}),
                   [&](std::exception_ptr e, std::optional<std::int64_t> r) {
                       EXPECT_FALSE(e);
                       offset = r;
                   });
    io.run();
    pool.join();
    ASSERT_TRUE(offset);
    EXPECT_NEAR(static_cast<double>(*offset), 60'000.0, 2000.0);
}

}  // namespace
