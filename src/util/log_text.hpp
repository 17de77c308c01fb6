// Texts that came from outside (a request path, a header, a file name) on their way into the
// log: every byte that could forge a line or drive a terminal is written out, and the length is
// capped, so one log line stays one line whatever a client sends.
//
//   lg()->warn("refused {}: {}", util::log_safe(path), why);
//
// And a limiter for messages an outsider can trigger at will (refused requests): at most one
// line per period, the rest counted and summarised in the next line.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvalen::util {

// `text` with control characters (C0, DEL, C1) written as \n, \r, \t or \xNN, a backslash as
// "\\", and every byte that is not part of well-formed UTF-8 as \xNN. Longer texts are cut after
// `max_bytes` bytes of input (never inside a character) and end in "…(+N bytes)".
std::string log_safe(std::string_view text, std::size_t max_bytes = 256);

// Lets one message through per `period`; the ones in between are counted.
//
//   if (auto skipped = limiter.admit()) lg()->warn("refused ... ({} more refused)", *skipped);
//
// Thread-safe.
class LogRateLimit {
public:
    using Clock = std::chrono::steady_clock;
    explicit LogRateLimit(Clock::duration period = std::chrono::seconds(1)) : period_(period) {}

    // The number of messages held back since the last one that passed, when this one may be
    // logged now; none when it is to be held back (and counted).
    std::optional<std::size_t> admit(Clock::time_point now = Clock::now());

    // The held-back count when a period has passed since the last logged line (and resets it),
    // else 0: for a timer that summarises a burst that ended.
    std::size_t take_held_back(Clock::time_point now = Clock::now());

private:
    std::mutex mu_;
    Clock::duration period_;
    std::optional<Clock::time_point> last_;  // guarded by mu_
    std::size_t held_back_ = 0;              // guarded by mu_
};

}  // namespace korvalen::util
