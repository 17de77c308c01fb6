/*
 * Turns successive readings of the DRM client counters into load percentages and merges in
 * NVIDIA's figures and a memory reading. The constructor keeps a first reading and its time;
 * sample() compares a new one with it, sums the engine loads per class and keeps the new reading
 * as the next baseline.
 */
#include "platform/gpu/usage.hpp"

#include "platform/gpu/nvml.hpp"

#include <unistd.h>

namespace korvalen::platform::gpu {

namespace {

void add(std::optional<double>& sum, double v) { sum = sum.value_or(0.0) + v; }

}  // namespace

GpuUsageReader::GpuUsageReader(GpuUsageOptions options, clock::time_point now)
    : options_(std::move(options)),
      adapter_(first_render_adapter(options_.root)),
      nvml_(Nvml::load(options_.nvml_library)) {
    if (options_.pid == 0) options_.pid = static_cast<std::uint32_t>(::getpid());
    previous_ = read_drm_clients(options_.root / "proc/self/fdinfo");
    previous_at_ = now;
}

GpuUsageReader::~GpuUsageReader() = default;

GpuSample GpuUsageReader::sample(clock::time_point now) {
    GpuSample s;
    auto clients = read_drm_clients(options_.root / "proc/self/fdinfo");
    const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(now - previous_at_).count();
    if (clients_have_engines(clients)) {
        // Engines that are there but idle read 0.0 %, not "n/a".
        s.load_3d = s.load_encode = s.load_copy = 0.0;
        // A negative difference is passed as 0, because the unsigned cast would turn it into an
        // enormous period.
        s.engines = engine_loads(previous_, clients, period > 0 ? static_cast<std::uint64_t>(period) : 0);
    }
    if (nvml_) {
        if (auto l = nvml_->process_load(options_.pid)) {
            s.engines.push_back({"nvml sm", EngineClass::ThreeD, l->sm});
            s.engines.push_back({"nvml enc", EngineClass::VideoEncode, l->encoder});
            s.engines.push_back({"nvml dec", EngineClass::Other, l->decoder});
            s.engines.push_back({"nvml mem", EngineClass::Other, l->memory});
            // Keeps a sum the DRM branch has set and turns none into 0.0. The copy load is left
            // alone, as NVML brings no copy figure.
            s.load_3d = s.load_3d.value_or(0.0);
            s.load_encode = s.load_encode.value_or(0.0);
        }
    }
    // Loads add up within a class: two 3D engines at 30 and 25 percent give load_3d 55, so a sum
    // can pass 100.
    for (const auto& e : s.engines) {
        switch (e.cls) {
            case EngineClass::ThreeD:
                add(s.load_3d, e.percent);
                break;
            case EngineClass::VideoEncode:
                add(s.load_encode, e.percent);
                break;
            case EngineClass::Copy:
                add(s.load_copy, e.percent);
                break;
            case EngineClass::Other:
                break;
        }
    }
    if (adapter_) s.vram_bytes = amdgpu_vram_used(*adapter_);
    // The first source that answers wins and the figures are never added. NVML comes last because
    // its number covers all processes.
    if (!s.vram_bytes) s.vram_bytes = clients_video_memory(clients);
    if (!s.vram_bytes && nvml_) s.vram_bytes = nvml_->memory_used();
    previous_ = std::move(clients);
    previous_at_ = now;
    return s;
}

}  // namespace korvalen::platform::gpu
