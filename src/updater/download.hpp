// The package download: one GET streamed into memory with a callback per received chunk, a size
// cap, a connect limit, a stall limit and an overall limit. No Authorization header is ever sent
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
};

// download_package: the whole body of a 2xx answer to GET `url`, exactly as received.
[[nodiscard]] UpdateResult<std::string> download_package(
    const std::string& url, const DownloadLimits& limits,
    const std::function<void(const DownloadProgress&)>& on_progress);

}  // namespace korvalen::updater
