// Named threads and the stop-aware sleep.
#include "util/thread.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace korvalen::util {
namespace {

using namespace std::chrono_literals;

std::string name_of(pthread_t t) {
    char buf[32] = {};
    pthread_getname_np(t, buf, sizeof buf);
    return buf;
}

TEST(ThreadName, SetAndCutToFifteenCharacters) {
    std::string inside;
    std::thread t([&] {
        name_this_thread("a-very-long-thread-name");
        inside = name_of(pthread_self());
    });
    t.join();
    EXPECT_EQ(inside, "a-very-long-thr");
}

// The started thread has its name before its body runs; arguments move in as with std::thread,
// and a jthread's body gets its stop token.
TEST(ThreadName, StartedThreadsAreNamedFromTheirFirstLine) {
    std::string seen;
    auto owned = std::make_unique<int>(7);
    int got = 0;
    std::thread t = start_thread(
        "a-very-long-thread-name",
        [&](std::unique_ptr<int> p, int add) {
            seen = name_of(pthread_self());
            got = *p + add;
        },
        std::move(owned), 1);
    t.join();
    EXPECT_EQ(seen, "a-very-long-thr");
    EXPECT_EQ(got, 8);

    // The starting side sees the name as soon as the thread is started.
    std::stop_source hold;
    std::thread held = start_thread("thumbnails", [tok = hold.get_token()] { sleep_unless_stopped(600s, tok); });
    EXPECT_EQ(name_of(held.native_handle()), "thumbnails");
    hold.request_stop();
    held.join();

    std::string ticked;
    bool stopped = false;
    {
        std::jthread j = start_jthread("clock-tick", [&](std::stop_token st) {
            ticked = name_of(pthread_self());
            stopped = !sleep_unless_stopped(600s, st);
        });
    }  // the jthread's destructor requests the stop and joins
    EXPECT_EQ(ticked, "clock-tick");
    EXPECT_TRUE(stopped);

    std::string plain;
    start_jthread("no-token", [&] { plain = name_of(pthread_self()); }).join();
    EXPECT_EQ(plain, "no-token");

    // A task hands its result, or what it threw, to get().
    auto task = start_task("clock-offset", [] { return name_of(pthread_self()); });
    EXPECT_EQ(task.get(), "clock-offset");
    auto failing = start_task("failing", []() -> int { throw std::runtime_error("no clock"); });
    EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST(SleepUnlessStopped, FullWaitOrEndsAtTheStopRequest) {
    std::stop_source never;
    EXPECT_TRUE(sleep_unless_stopped(1ms, never.get_token()));

    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(sleep_unless_stopped(60s, stopped.get_token())) << "already stopped: returns at once";

    // A request from another thread ends a long sleep: the test would hang otherwise.
    std::stop_source later;
    bool result = true;
    std::thread sleeper([&] { result = sleep_unless_stopped(600s, later.get_token()); });
    later.request_stop();
    sleeper.join();
    EXPECT_FALSE(result);
}

}  // namespace
}  // namespace korvalen::util
