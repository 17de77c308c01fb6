// The package download: one GET streamed into memory with a callback per received chunk, a size
// cap, a connect limit, a stall limit, a minimum rate and an overall limit. No Authorization header is ever sent
// and redirects are not followed.
#pragma once

#include "updater/updater.hpp"

#include <string>

namespace korvalen::updater {

struct DownloadLimits {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds stall_timeout{60'000};
    std::chrono::milliseconds total_timeout{30 * 60'000};
    std::uint64_t max_bytes = 512ull << 20;
    // A download that is alive but too slow to finish in reasonable time ends: over each window
    // it must receive at least the announced length divided by `slowest_download` per second,
    // and never less than `min_rate_floor` bytes per second (also when no length is announced).
    std::chrono::milliseconds rate_window{30'000};
    std::chrono::milliseconds slowest_download{20 * 60'000};
    std::uint64_t min_rate_floor = 4096;
};

// The least bytes per second a download of `total` bytes (none: not announced) must keep up.
std::uint64_t minimum_rate(const DownloadLimits& limits, std::optional<std::uint64_t> total);

// download_package: the whole body of a 2xx answer to GET `url`, exactly as received.
[[nodiscard]] UpdateResult<std::string> download_package(
    const std::string& url, const DownloadLimits& limits,
    const std::function<void(const DownloadProgress&)>& on_progress);

}  // namespace korvalen::updater
