// Fixture trees for the graphics readers: the files of /dev/dri, /sys/class/drm and
// /proc/self/fdinfo below a temporary root, written in the kernel's documented formats (DRM
// client usage stats; amdgpu's sysfs memory files). Each client fixture is one fdinfo text with
// the counters given, so a test writes a reading, advances the counters and writes the next.
//
//   GpuTree t;
//   t.amdgpu_adapter(812ull << 20);
//   t.fdinfo("7", amdgpu_client(7, {.gfx = 1'000'000'000}));
//   gpu::GpuUsageReader r({.root = t.root()}, t0);
#pragma once

#include "support/temp_dir.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace korvalen::test {

class GpuTree {
public:
    GpuTree() : tmp_("korvalen-gpu") { std::filesystem::create_directories(root() / "proc/self/fdinfo"); }
    const std::filesystem::path& root() const { return tmp_.path(); }

    void write(const std::string& rel, const std::string& text) const {
        const auto p = root() / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    }
    void link(const std::string& rel, const std::string& target) const {
        const auto p = root() / rel;
        std::filesystem::create_directories(p.parent_path());
        std::filesystem::create_symlink(target, p);
    }
    void fdinfo(const std::string& fd, const std::string& text) const { write("proc/self/fdinfo/" + fd, text); }
    // An ordinary open file's fdinfo, which every process has plenty of.
    void plain_fd(const std::string& fd) const { fdinfo(fd, "pos:\t0\nflags:\t02100002\nmnt_id:\t25\nino:\t1057\n"); }

    // /dev/dri/{card<n>,renderD<minor>} and the render node's PCI device in sysfs.
    void adapter(unsigned minor, const std::string& vendor, const std::string& device,
                 const std::string& driver) const {
        const std::string node = "renderD" + std::to_string(minor);
        write("dev/dri/card" + std::to_string(minor - 128), "");
        write("dev/dri/" + node, "");
        const std::string dev = "sys/class/drm/" + node + "/device";
        write(dev + "/vendor", vendor + "\n");
        write(dev + "/device", device + "\n");
        link(dev + "/driver", "../../../../bus/pci/drivers/" + driver);
    }
    void amdgpu_adapter(std::uint64_t vram_used) const {
        adapter(128, "0x1002", "0x73bf", "amdgpu");
        write("sys/class/drm/renderD128/device/mem_info_vram_used", std::to_string(vram_used) + "\n");
        write("sys/class/drm/renderD128/device/mem_info_vram_total", std::to_string(16ull << 30) + "\n");
    }

private:
    TempDir tmp_;
};

// The fdinfo header every file carries before the driver's keys.
inline std::string fd_header() { return "pos:\t0\nflags:\t02100002\nmnt_id:\t26\nino:\t685\n"; }

struct AmdgpuCounters {
    std::uint64_t gfx = 0, compute = 0, dma = 0, dec = 0, enc = 0;
};
// amdgpu: nanosecond engines gfx/compute/dma/dec/enc, memory in KiB under the older
// drm-memory- keys, and driver-specific amd- keys.
inline std::string amdgpu_client(unsigned id, AmdgpuCounters c, std::uint64_t vram_kib = 204800) {
    return fd_header() + "drm-driver:\tamdgpu\ndrm-pdev:\t0000:03:00.0\ndrm-client-id:\t" + std::to_string(id) +
           "\ndrm-memory-vram:\t" + std::to_string(vram_kib) +
           " KiB\ndrm-memory-gtt: \t4096 KiB\n"
           "drm-memory-cpu: \t0 KiB\namd-memory-visible-vram:\t" +
           std::to_string(vram_kib) +
           " KiB\n"
           "amd-evicted-vram:\t0 KiB\ndrm-engine-gfx:\t" +
           std::to_string(c.gfx) + " ns\ndrm-engine-compute:\t" + std::to_string(c.compute) + " ns\ndrm-engine-dma:\t" +
           std::to_string(c.dma) + " ns\ndrm-engine-dec:\t" + std::to_string(c.dec) + " ns\ndrm-engine-enc:\t" +
           std::to_string(c.enc) + " ns\n";
}

struct I915Counters {
    std::uint64_t render = 0, copy = 0, video = 0, video_enhance = 0;
};
// i915 on an integrated GPU: render/copy/video/video-enhance with two video engines, memory only
// in system regions.
inline std::string i915_client(unsigned id, I915Counters c) {
    return fd_header() + "drm-driver:\ti915\ndrm-pdev:\t0000:00:02.0\ndrm-client-id:\t" + std::to_string(id) +
           "\ndrm-total-system0:\t98304 KiB\ndrm-shared-system0:\t0\ndrm-resident-system0:\t65536 KiB\n"
           "drm-purgeable-system0:\t0\ndrm-active-system0:\t0\ndrm-total-stolen-system0:\t0\n"
           "drm-resident-stolen-system0:\t0\ndrm-engine-render:\t" +
           std::to_string(c.render) + " ns\ndrm-engine-copy:\t" + std::to_string(c.copy) + " ns\ndrm-engine-video:\t" +
           std::to_string(c.video) + " ns\ndrm-engine-capacity-video:\t2\ndrm-engine-video-enhance:\t" +
           std::to_string(c.video_enhance) + " ns\n";
}

struct XeCounters {
    std::uint64_t total = 0, rcs = 0, bcs = 0, vcs = 0, vecs = 0;
};
// xe on a discrete card: cycle counters against the GPU's total cycles, memory in vram0 and gtt.
inline std::string xe_client(unsigned id, XeCounters c) {
    const std::string t = std::to_string(c.total);
    return fd_header() + "drm-driver:\txe\ndrm-client-id:\t" + std::to_string(id) +
           "\ndrm-pdev:\t0000:03:00.0\ndrm-total-system:\t0\ndrm-resident-system:\t0\ndrm-total-gtt:\t192 KiB\n"
           "drm-resident-gtt:\t192 KiB\ndrm-total-vram0:\t23992 KiB\ndrm-shared-vram0:\t16 MiB\n"
           "drm-resident-vram0:\t23992 KiB\ndrm-cycles-rcs:\t" +
           std::to_string(c.rcs) + "\ndrm-total-cycles-rcs:\t" + t + "\ndrm-cycles-bcs:\t" + std::to_string(c.bcs) +
           "\ndrm-total-cycles-bcs:\t" + t + "\ndrm-cycles-vcs:\t" + std::to_string(c.vcs) +
           "\ndrm-total-cycles-vcs:\t" + t + "\ndrm-engine-capacity-vcs:\t2\ndrm-cycles-vecs:\t" +
           std::to_string(c.vecs) + "\ndrm-total-cycles-vecs:\t" + t + "\ndrm-engine-capacity-vecs:\t2\n";
}

}  // namespace korvalen::test
