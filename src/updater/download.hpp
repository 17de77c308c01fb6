// The package download: one GET streamed into memory with a callback per received chunk, a size
// cap, a connect limit, a stall limit, a minimum rate (by the package's size, also when the
// answer does not announce it) and an overall limit. No Authorization header is ever sent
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
    // it must receive at least the package's length divided by `slowest_download` per second,
    // and never less than `min_rate_floor` bytes per second. The length is the one the answer
    // announces, else the one the release manifest gives; when neither says, the package is
    // taken to be `unannounced_size` long, or as long as what has arrived once that is more, so
    // that a server which leaves the length out is held to the same rule.
    std::chrono::milliseconds rate_window{30'000};
    std::chrono::milliseconds slowest_download{20 * 60'000};
    std::uint64_t min_rate_floor = 4096;
    std::uint64_t unannounced_size = 8ull << 20;
};

// The least bytes per second a download of `total` bytes must keep up; with no total known,
// one of `unannounced_size` bytes, or of `received` once more than that has arrived.
std::uint64_t minimum_rate(const DownloadLimits& limits, std::optional<std::uint64_t> total,
                           std::uint64_t received = 0);

// download_package: the whole body of a 2xx answer to GET `url`, exactly as received.
// `expected_size` (the release manifest's, when it gives one) is the length the package must
// have: an answer announcing another length, or a body that runs past it or ends short of it,
// fails.
[[nodiscard]] UpdateResult<std::string> download_package(
    const std::string& url, const DownloadLimits& limits, std::optional<std::uint64_t> expected_size,
    const std::function<void(const DownloadProgress&)>& on_progress);

}  // namespace korvalen::updater
