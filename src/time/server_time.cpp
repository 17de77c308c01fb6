/*
 * Estimates how far the local clock is from a server's by timing one HTTP request and comparing
 * the reported time with the midpoint of the exchange. The fetch passes the body through
 * `read_utc_ms`, then the times through `offset_from`, and each step can end in an empty result.
 * `stamp_with_offset` later applies what was found.
 */
#include "time/server_time.hpp"

#include "cloud/http.hpp"
#include "util/log.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <limits>

namespace korvalen::time {

namespace {
constexpr log::ModuleLogger<"korvalen::time"> lg;

std::int64_t to_ms(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
}  // namespace

std::int64_t utc_now_ms() { return to_ms(std::chrono::system_clock::now()); }

std::optional<std::int64_t> offset_from(std::int64_t t0_ms, std::int64_t t1_ms, std::int64_t utc_ms) {
    // With t0 = 1000, t1 = 1100 and utc_ms = 1550 the midpoint is 1050 and the offset 500. The sum
    // is widened first because two large 64-bit times could overflow it.
    __int128 mid = (static_cast<__int128>(t0_ms) + t1_ms) / 2;  // truncates toward zero
    __int128 offset = static_cast<__int128>(utc_ms) - mid;
    if (offset < kMin || offset > kMax) return std::nullopt;
    return static_cast<std::int64_t>(offset);
}

std::optional<std::int64_t> read_utc_ms(const std::string& body, std::string& parse_error) {
    // One parse that throws: its exception carries the position and reason of a bad body.
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        parse_error = e.what();
        return std::nullopt;
    }
    // Valid JSON of the wrong shape leaves `parse_error` untouched, which is how the caller tells
    // it from a broken body.
    if (!json.is_object()) return std::nullopt;
    auto it = json.find("utc_ms");
    if (it == json.end()) return std::nullopt;
    // Must come before the integer test, which is also true for unsigned values: a number above
    // the signed maximum would otherwise be converted and change its value.
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(kMax)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

std::int64_t stamp_with_offset(std::int64_t local_ms, std::optional<std::int64_t> offset) {
    std::int64_t out = 0;
    if (!offset) return local_ms;
    // A sum can overflow only when both terms have the same sign, so the sign of the offset tells
    // which end was passed.
    if (__builtin_add_overflow(local_ms, *offset, &out)) return *offset > 0 ? kMax : kMin;
    return out;
}

std::optional<std::int64_t> fetch_server_time_offset(const TimeSyncOptions& options) {
    try {
        cloud::HttpRequest request;
        request.url = options.url.empty() ? cloud::api_base() + "/time" : options.url;
        request.timeout = options.timeout;
        request.connect_timeout = options.timeout;
        request.max_body_bytes = options.max_body_bytes;
        std::int64_t t0 = utc_now_ms();
        auto result = cloud::http_send(request);
        if (!result.ok()) {
            // A failure after a 2xx head concerns the body, so it is logged as a parse failure;
            // with any other status the number says more than the message.
            if (result.error.after_headers && result.error.status >= 200 && result.error.status <= 299)
                lg()->debug("time: parse failed: {}", result.error.message);
            else if (result.error.after_headers)
                lg()->debug("time: http {}", result.error.status);
            else
                lg()->debug("time: fetch failed: {}", result.error.message);
            return std::nullopt;
        }
        // Taken at the headers, not at the end of the body, so that a slow body does not shift the
        // midpoint.
        std::int64_t t1 = to_ms(result.response->headers_at);
        if (!result.response->success()) {
            lg()->debug("time: http {}", result.response->status);
            return std::nullopt;
        }
        std::string parse_error;
        auto utc_ms = read_utc_ms(result.response->body, parse_error);
        if (!parse_error.empty()) {
            lg()->debug("time: parse failed: {}", parse_error);
            return std::nullopt;
        }
        if (!utc_ms) return std::nullopt;
        auto offset = offset_from(t0, t1, *utc_ms);
        // The limit is inclusive: exactly 30 days (2,592,000,000 ms) either way still counts.
        if (!offset || *offset > kMaxPlausibleOffsetMs || *offset < -kMaxPlausibleOffsetMs) {
            lg()->debug("time: implausible server time {} (offset {} ms) ignored", *utc_ms,
                        offset ? fmt::to_string(*offset) : std::string("out of range"));
            return std::nullopt;
        }
        return offset;
    } catch (const std::exception& e) {
        lg()->debug("time: fetch failed: {}", e.what());
        return std::nullopt;
    }
}

}  // namespace korvalen::time
