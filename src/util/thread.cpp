/*
 * Names threads through pthreads and sleeps on a local condition variable that a stop request
 * wakes.
 */
#include "util/thread.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <string>

namespace korvalen::util {

namespace {
// A longer name would fail with ERANGE and set nothing.
std::string cut(std::string_view name) { return std::string(name.substr(0, 15)); }
}  // namespace

void name_this_thread(std::string_view name) { pthread_setname_np(pthread_self(), cut(name).c_str()); }

void detail::name_thread(std::thread::native_handle_type thread, std::string_view name) {
    pthread_setname_np(thread, cut(name).c_str());
}

bool sleep_unless_stopped(std::chrono::milliseconds d, std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // The false predicate keeps spurious wake-ups from ending the wait early.
    cv.wait_for(lk, stop, d, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace korvalen::util
