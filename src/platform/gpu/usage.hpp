// What this process uses of the graphics hardware over a period, from every source that
// answers: the kernel's DRM client statistics (engine busy time and memory per client), amdgpu's
// device memory file, and NVIDIA's management library. A figure that no source offers is none,
// so the caller can write "n/a" instead of a made-up 0.
//
//   gpu::GpuUsageReader r;                      // primes the counters
//   … two seconds …
//   gpu::GpuSample s = r.sample(clock::now());  // load per class over the period, memory now
#pragma once

#include "platform/gpu/adapter.hpp"
#include "platform/gpu/drm_clients.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvalen::platform::gpu {

class Nvml;

struct GpuUsageOptions {
    std::filesystem::path root = "/";  // /dev, /sys and /proc/self are read below it
    std::string nvml_library = "libnvidia-ml.so.1";
    std::uint32_t pid = 0;  // whose NVIDIA samples count; 0: this process
};

struct GpuSample {
    // Percent of one engine, summed over the engines of each class; none when no source
    // measures that class.
    std::optional<double> load_3d, load_encode, load_copy;
    // Video memory in use, bytes; none when no source tells.
    std::optional<std::uint64_t> vram_bytes;
    // Every engine reading of the period under its source's own name ("amdgpu 0000:03:00.0
    // client 7 gfx", "nvml sm"), for the diagnostic dump.
    std::vector<EngineLoad> engines;
};

class GpuUsageReader {
public:
    using clock = std::chrono::steady_clock;
    // Finds the adapter, loads the management library if present and takes the first reading.
    explicit GpuUsageReader(GpuUsageOptions options = {}, clock::time_point now = clock::now());
    ~GpuUsageReader();
    GpuUsageReader(const GpuUsageReader&) = delete;
    GpuUsageReader& operator=(const GpuUsageReader&) = delete;

    // The period from the previous reading (or the construction) to `now`.
    GpuSample sample(clock::time_point now);

    const std::optional<Adapter>& adapter() const { return adapter_; }
    bool has_nvml() const { return nvml_ != nullptr; }

private:
    GpuUsageOptions options_;
    std::optional<Adapter> adapter_;
    std::unique_ptr<Nvml> nvml_;
    std::vector<DrmClient> previous_;
    clock::time_point previous_at_;
};

}  // namespace korvalen::platform::gpu
