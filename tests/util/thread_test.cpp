// Named threads and the stop-aware sleep.
#include "util/thread.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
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

    std::stop_source stop;
    std::thread u([tok = stop.get_token()] { sleep_unless_stopped(60s, tok); });
    name_thread(u, "thumbnails");
    EXPECT_EQ(name_of(u.native_handle()), "thumbnails");
    stop.request_stop();
    u.join();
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
