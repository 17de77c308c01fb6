// Waiting in tests for something another thread makes observable (a file, a log line, a counter).
// The condition is checked every few milliseconds up to a bound, so a broken test ends with a
// failure instead of hanging; it never stands in for the event itself.
//
//   ASSERT_TRUE(test::wait_until([&] { return fs::exists(out); }));
//   ASSERT_TRUE(test::wait_until([&] { return cap.contains("watching"); }, 5s));
#pragma once

#include <chrono>
#include <thread>

namespace korvalen::test {

// True as soon as `cond()` holds; false when it still does not after `timeout`.
template <class F>
bool wait_until(F&& cond, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(every);
    }
    return static_cast<bool>(cond());
}

}  // namespace korvalen::test
