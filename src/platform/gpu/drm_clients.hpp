// The kernel's DRM client usage statistics of this process: every open DRM file shows, in its
// /proc/<pid>/fdinfo entry, "drm-" keys naming the driver, the client, each engine's busy time
// (nanoseconds, or cycles against the GPU's total cycles) and the memory it holds per region.
// Drivers print their own engine names (amdgpu gfx/enc/dma, i915 render/video/copy, xe
// rcs/vcs/bcs, …); `engine_class` sorts them into 3D, video encode and copy.
//
//   auto before = gpu::read_drm_clients("/proc/self/fdinfo");
//   … two seconds …
//   auto after = gpu::read_drm_clients("/proc/self/fdinfo");
//   for (auto& e : gpu::engine_loads(before, after, period_ns)) use(e.name, e.cls, e.percent);
//   auto vram = gpu::clients_video_memory(after);   // bytes, or none
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalen::platform::gpu {

enum class EngineClass { ThreeD, VideoEncode, Copy, Other };

// The class of a driver's engine name ("gfx" → 3D, "enc" → video encode, "bcs" → copy, "dec" →
// other).
EngineClass engine_class(std::string_view engine);

struct EngineCounter {
    std::optional<std::uint64_t> busy_ns;       // drm-engine-<name>
    std::optional<std::uint64_t> cycles;        // drm-cycles-<name>
    std::optional<std::uint64_t> total_cycles;  // drm-total-cycles-<name>
};

struct DrmClient {
    std::string driver;                             // drm-driver
    std::string pdev;                               // drm-pdev, may be empty
    std::optional<std::uint64_t> id;                // drm-client-id
    std::map<std::string, EngineCounter> engines;   // by engine name
    std::map<std::string, std::uint64_t> resident;  // memory region → bytes held (drm-resident-, drm-memory-)
    std::string key;                                // identity across files and readings

    // "amdgpu 0000:03:00.0 client 7": how the dump lines name the client.
    std::string label() const;
};

// One fdinfo text; none when it is not a DRM client's (no "drm-driver" line). Lines that do not
// follow the format (no colon, a key with white space, a value that is not a number with a
// known unit) are ignored.
std::optional<DrmClient> parse_drm_fdinfo(std::string_view text);

// Every DRM client behind the files of one fdinfo folder, each once: files that share a client
// (a duplicated descriptor) show the same driver, device and client id and are counted once.
std::vector<DrmClient> read_drm_clients(const std::filesystem::path& fdinfo_dir);

struct EngineLoad {
    std::string name;  // "amdgpu 0000:03:00.0 client 7 gfx"
    EngineClass cls = EngineClass::Other;
    double percent = 0;  // of one engine; a group of engines can pass 100
};

// Each engine's load between two readings `period_ns` apart: busy-time growth over the period,
// or cycle growth over total-cycle growth. Clients or engines missing from either reading, and
// counters that went backwards, give no entry.
std::vector<EngineLoad> engine_loads(const std::vector<DrmClient>& before, const std::vector<DrmClient>& after,
                                     std::uint64_t period_ns);

// Whether any client reports engine counters (so that a period without work reads 0, not n/a).
bool clients_have_engines(const std::vector<DrmClient>& clients);

// Video memory the clients hold: their device-local regions ("vram…", "local…"); on a device
// without such regions (an integrated GPU keeps its buffers in system memory) all regions. None
// when no client reports memory.
std::optional<std::uint64_t> clients_video_memory(const std::vector<DrmClient>& clients);

}  // namespace korvalen::platform::gpu
