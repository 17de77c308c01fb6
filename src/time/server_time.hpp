// The offset of the cloud service's clock from the local clock (GET <API base>/time, answer
// {"utc_ms": <ms since 1970 UTC>}). Recordings are stamped with local UTC ms plus the offset,
// so start times taken on different machines can be compared.
//
//   t0 = local UTC ms before the request, t1 = local UTC ms when the headers arrived,
//   offset = utc_ms - (t0 + t1) / 2 (division truncated toward zero).
//
// Every failure gives no offset and is logged at DEBUG (target korvalen::time):
//   "time: fetch failed: {}"   no answer, time-out (4 s on the whole exchange)
//   "time: http {}"            status outside 200..299
//   "time: parse failed: {}"   the body is not JSON, or broke off
//   "time: implausible server time {} (offset {} ms) ignored"
// A body without an integer `utc_ms` gives no offset without a log line. The arithmetic is
// done in 128 bits and never overflows; an offset of more than kMaxPlausibleOffsetMs either way
// is taken for a broken answer, not a clock difference.
//
// Example:
//   auto offset = time::fetch_server_time_offset();          // blocks up to 4 s
//   auto started_ms = time::stamp_with_offset(time::utc_now_ms(), offset);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace korvalen::time {

inline constexpr std::int64_t kMaxPlausibleOffsetMs = 30LL * 24 * 3600 * 1000;  // 30 days

struct TimeSyncOptions {
    std::string url;  // empty: the API base followed by "/time"
    std::chrono::milliseconds timeout{4'000};
    std::size_t max_body_bytes = 64 * 1024;
};

// The local clock as UTC milliseconds since 1970 (remainder dropped).
std::int64_t utc_now_ms();

// utc_ms minus the midpoint of t0 and t1; none when the result does not fit in 64 bits.
std::optional<std::int64_t> offset_from(std::int64_t t0_ms, std::int64_t t1_ms, std::int64_t utc_ms);

// The service's `utc_ms` from an answer body: none when the body is not a JSON object holding
// an integer `utc_ms` within signed 64 bits. Sets `parse_error` when the body is not JSON.
std::optional<std::int64_t> read_utc_ms(const std::string& body, std::string& parse_error);

// local_ms plus the offset (0 when none), saturating at the ends of the 64-bit range.
std::int64_t stamp_with_offset(std::int64_t local_ms, std::optional<std::int64_t> offset);

// fetch_server_time_offset: one fresh request; blocks up to the time limit. Thread-safe.
std::optional<std::int64_t> fetch_server_time_offset(const TimeSyncOptions& options = {});

}  // namespace korvalen::time
