// NVIDIA's management library, loaded at run time (dlopen of "libnvidia-ml.so.1", which the
// proprietary driver installs): the first GPU's memory in use and this process's engine load.
// Nothing links against it, so a machine without the driver simply has no `Nvml`.
//
//   if (auto nv = gpu::Nvml::load()) {
//       auto used = nv->memory_used();             // bytes, device-wide
//       auto load = nv->process_load(getpid());    // since the previous call (or the load)
//   }
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace korvalen::platform::gpu {

class Nvml {
public:
    // None when the library is missing, lacks a function this needs, or finds no GPU.
    static std::unique_ptr<Nvml> load(const std::string& library = "libnvidia-ml.so.1");
    ~Nvml();
    Nvml(const Nvml&) = delete;
    Nvml& operator=(const Nvml&) = delete;

    // Memory in use on GPU 0, all processes together; none when the query fails.
    std::optional<std::uint64_t> memory_used();

    // The process's average utilisation, in percent, over the driver's samples since the
    // previous call: streaming multiprocessors (3D and compute), memory controller, encoder,
    // decoder. All 0 when the process had no samples; none when the query fails.
    struct ProcessLoad {
        double sm = 0, memory = 0, encoder = 0, decoder = 0;
    };
    std::optional<ProcessLoad> process_load(std::uint32_t pid);

private:
    struct Api;
    explicit Nvml(std::unique_ptr<Api> api);
    std::unique_ptr<Api> api_;
    void* device_ = nullptr;
    std::uint64_t last_seen_us_ = 0;
};

}  // namespace korvalen::platform::gpu
