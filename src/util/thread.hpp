// Thread helpers: naming a thread for the system's tools, and a sleep that a stop request ends.
#pragma once

#include <chrono>
#include <stop_token>
#include <string_view>
#include <thread>

namespace korvalen::util {

// Names the calling thread (or `t`): `name` is cut to the system's 15 characters.
void name_this_thread(std::string_view name);
void name_thread(std::thread& t, std::string_view name);

// Waits `d`, or less when `stop` is requested meanwhile. True when no stop was requested, so a
// loop reads `while (sleep_unless_stopped(interval, stop)) { ... }`.
bool sleep_unless_stopped(std::chrono::milliseconds d, std::stop_token stop);

}  // namespace korvalen::util
