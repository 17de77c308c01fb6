// Time-of-day arithmetic and saturating integer helpers for combat-log values.
//
// Combat-log lines carry only a time of day (ms since local midnight). A slice never spans more
// than one day, so a later line whose number is smaller than an earlier one has crossed 00:00:
// every difference of two line times wraps once over midnight instead of clamping to 0.
// Values read from a log (health, amounts, cooldown sums) can be hostile; sums saturate.
#pragma once

#include <cstdint>
#include <limits>

namespace korvalen::combatlog {

inline constexpr std::uint64_t kDayMs = 86'400'000;

// Milliseconds from `earlier` to `later`, both times of day; one wrap over midnight.
inline constexpr std::uint64_t ms_between(std::uint64_t earlier, std::uint64_t later) {
    if (later >= earlier) return later - earlier;
    return later + kDayMs - earlier;
}

// Whole seconds from `ref` to `t` (one wrap over midnight), saturated to 32 bits.
inline constexpr std::uint32_t seconds_since(std::uint64_t t, std::uint64_t ref) {
    std::uint64_t s = ms_between(ref, t) / 1000;
    return s > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(s);
}

inline constexpr std::int64_t sat_add(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

inline constexpr std::uint64_t sat_add_u(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
    return r;
}

inline constexpr std::uint64_t sat_mul_u(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
    return r;
}

// Whole percent of `hp` in `max_hp` (hp below 0 counts as 0), capped at 100; 0 when max_hp <= 0.
// Computed in 128 bits so that hostile health values cannot overflow.
inline constexpr std::uint8_t health_pct(std::int64_t hp, std::int64_t max_hp) {
    if (max_hp <= 0) return 0;
    __int128 h = hp < 0 ? 0 : hp;
    __int128 p = h * 100 / max_hp;
    return p > 100 ? 100 : static_cast<std::uint8_t>(p);
}

// True for a unit id of at least 7 characters that begins with "Player-".
template <class S>
inline bool is_player_guid(const S& guid) {
    return guid.size() >= 7 && guid.compare(0, 7, "Player-") == 0;
}

}  // namespace korvalen::combatlog
