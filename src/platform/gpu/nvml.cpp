/*
 * Reads GPU memory and per-process load through NVIDIA's management library, loaded at run time so
 * the program starts without it. load opens the library, binds its functions, initialises it and
 * takes device 0; if a step fails it returns null and the Api destructor undoes what was done.
 * process_load keeps the time of its last call, so each call covers the span since the previous
 * one, and the first the span since load.
 */
#include "platform/gpu/nvml.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace korvalen::platform::gpu {

namespace {

// The management library's C interface, as its header declares it (only what is used here).
using nvmlReturn = int;
constexpr nvmlReturn kSuccess = 0;
constexpr nvmlReturn kNotFound = 6;
constexpr nvmlReturn kInsufficientSize = 7;
using nvmlDevice = void*;
struct nvmlMemory {
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
};
// The library fills arrays of this struct directly, so field order and types must match its own
// layout.
struct nvmlProcessUtilizationSample {
    unsigned int pid;
    unsigned long long timeStamp;  // CPU time stamp, µs since 1970
    unsigned int smUtil;
    unsigned int memUtil;
    unsigned int encUtil;
    unsigned int decUtil;
};

std::uint64_t now_epoch_us() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

}  // namespace

// Owns the library handle; the function pointers are valid only while it stays open.
struct Nvml::Api {
    void* handle = nullptr;
    nvmlReturn (*init)() = nullptr;
    nvmlReturn (*shutdown)() = nullptr;
    nvmlReturn (*device_by_index)(unsigned int, nvmlDevice*) = nullptr;
    nvmlReturn (*memory_info)(nvmlDevice, nvmlMemory*) = nullptr;
    nvmlReturn (*process_utilization)(nvmlDevice, nvmlProcessUtilizationSample*, unsigned int*,
                                      unsigned long long) = nullptr;
    bool initialised = false;

    ~Api() {
        // Shutdown is called only after a successful init, and before dlclose, which can unmap the
        // code it points to.
        if (initialised && shutdown) shutdown();
        if (handle) dlclose(handle);
    }
    template <class F>
    bool bind(F& f, const char* name) {
        f = reinterpret_cast<F>(dlsym(handle, name));
        return f != nullptr;
    }
};

std::unique_ptr<Nvml> Nvml::load(const std::string& library) {
    auto api = std::make_unique<Api>();
    api->handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!api->handle) return nullptr;
    // All five functions are required; one missing symbol makes the load fail.
    if (!api->bind(api->init, "nvmlInit_v2") || !api->bind(api->shutdown, "nvmlShutdown") ||
        !api->bind(api->device_by_index, "nvmlDeviceGetHandleByIndex_v2") ||
        !api->bind(api->memory_info, "nvmlDeviceGetMemoryInfo") ||
        !api->bind(api->process_utilization, "nvmlDeviceGetProcessUtilization"))
        return nullptr;
    if (api->init() != kSuccess) return nullptr;
    api->initialised = true;
    nvmlDevice device = nullptr;
    if (api->device_by_index(0, &device) != kSuccess || !device) return nullptr;
    std::unique_ptr<Nvml> n(new Nvml(std::move(api)));
    n->device_ = device;
    n->last_seen_us_ = now_epoch_us();
    return n;
}

Nvml::Nvml(std::unique_ptr<Api> api) : api_(std::move(api)) {}
Nvml::~Nvml() = default;

std::optional<std::uint64_t> Nvml::memory_used() {
    nvmlMemory m{};
    if (api_->memory_info(device_, &m) != kSuccess) return std::nullopt;
    return m.used;
}

std::optional<Nvml::ProcessLoad> Nvml::process_load(std::uint32_t pid) {
    const std::uint64_t since = last_seen_us_;
    // Taken before the queries, so a sample arriving while they run is newer than the next call's
    // start. It moves on even when this call fails.
    last_seen_us_ = now_epoch_us();
    unsigned int count = 0;
    // Without a buffer the call only reports how many samples there are, normally with the
    // insufficient-size code.
    nvmlReturn rc = api_->process_utilization(device_, nullptr, &count, since);
    if (rc == kNotFound) return ProcessLoad{};  // nobody used the GPU since then
    if (rc != kSuccess && rc != kInsufficientSize) return std::nullopt;
    std::vector<nvmlProcessUtilizationSample> samples;
    // Processes can appear between the two calls: room for a few more, and a second try.
    for (int attempt = 0; attempt < 2; ++attempt) {
        samples.assign(static_cast<std::size_t>(count) + 8, nvmlProcessUtilizationSample{});
        // Goes in as the buffer's capacity and comes back as the number of samples: a count of 3
        // makes 11 slots.
        count = static_cast<unsigned int>(samples.size());
        rc = api_->process_utilization(device_, samples.data(), &count, since);
        if (rc != kInsufficientSize) break;
    }
    if (rc == kNotFound) return ProcessLoad{};
    if (rc != kSuccess) return std::nullopt;
    // Cuts off the unused zeroed slots, which would otherwise pass for samples of pid 0.
    samples.resize(std::min<std::size_t>(count, samples.size()));
    ProcessLoad load;
    unsigned n = 0;
    for (const auto& s : samples) {
        if (s.pid != pid) continue;
        load.sm += s.smUtil;
        load.memory += s.memUtil;
        load.encoder += s.encUtil;
        load.decoder += s.decUtil;
        ++n;
    }
    // Several samples of one process are averaged: smUtil of 30 and 50 gives 40. With no match the
    // load keeps its defaults.
    if (n > 1) {
        load.sm /= n;
        load.memory /= n;
        load.encoder /= n;
        load.decoder /= n;
    }
    return load;
}

}  // namespace korvalen::platform::gpu
