/*
 * Derives tick times from the tick count instead of adding up intervals, so rounding does not
 * accumulate.
 */
#include "recorder/mailbox.hpp"

namespace korvalen::recorder {

CadenceClock::clock::time_point CadenceClock::deadline() const {
    auto ns = static_cast<std::int64_t>(static_cast<unsigned __int128>(n_) * 1'000'000'000u / fps_);
    return start_ + std::chrono::nanoseconds(ns);
}

std::uint64_t CadenceClock::pts() const {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(n_) * 10'000'000u / fps_);
}

void CadenceClock::advance(clock::time_point now) {
    ++n_;
    auto behind = std::chrono::duration_cast<std::chrono::nanoseconds>(now - deadline()).count();
    if (behind <= 0) return;
    auto lag = static_cast<unsigned __int128>(behind) * fps_;
    // At 60 fps, 100 ms behind gives a lag of 6,000,000,000 and skips 6 ticks; 50 ms is 3
    // intervals and skips none.
    if (lag >= 5'000'000'000u) n_ += static_cast<std::uint64_t>(lag / 1'000'000'000u);
}

}  // namespace korvalen::recorder
