// The first graphics adapter: the device behind the lowest-numbered render node
// (/dev/dri/renderD128, …), read from sysfs. Every path is taken below a root folder (`/` in
// the product, a fixture tree in tests).
//
//   if (auto a = gpu::first_render_adapter()) log(a->driver, a->vendor);   // "amdgpu", 0x1002
//   auto used = gpu::amdgpu_vram_used(*a);                                  // bytes, or none
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace korvalen::platform::gpu {

struct Adapter {
    std::string node;                    // "renderD128"
    std::uint32_t vendor = 0;            // PCI vendor id; 0 when the device is not on PCI
    std::uint32_t device = 0;            // PCI device id; 0 likewise
    std::string driver;                  // kernel driver: "amdgpu", "i915", "xe", "nvidia", …; empty when unknown
    std::filesystem::path sysfs_device;  // <root>/sys/class/drm/<node>/device

    friend bool operator==(const Adapter&, const Adapter&) = default;
};

// The adapter of the first render node that has a sysfs device; none when there is no render
// node or none of them has one. Never fails loudly: a machine without a graphics card is normal.
std::optional<Adapter> first_render_adapter(const std::filesystem::path& root = "/");

// Video memory in use on an amdgpu adapter (its `mem_info_vram_used`, bytes, device-wide); none
// for other drivers or when the file cannot be read.
std::optional<std::uint64_t> amdgpu_vram_used(const Adapter& adapter);

// "0x1002\n" → 0x1002; none for anything that is not one hexadecimal number.
std::optional<std::uint32_t> parse_sysfs_hex(std::string_view text);

}  // namespace korvalen::platform::gpu
