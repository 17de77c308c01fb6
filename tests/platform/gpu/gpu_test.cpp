// The graphics readers on fixture trees in the kernel's formats: which adapter is the first,
// what a client's fdinfo says (and what garbage it may hold), how two readings give engine loads
// and memory, and the management library loaded at run time.
#include "platform/gpu/adapter.hpp"
#include "platform/gpu/drm_clients.hpp"
#include "platform/gpu/nvml.hpp"
#include "platform/gpu/usage.hpp"

#include "platform/gpu/gpu_fixtures.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace korvalen::platform::gpu {
namespace {

using test::GpuTree;
using namespace std::chrono_literals;

TEST(FirstRenderAdapter, IsTheLowestRenderNodeWithASysfsDevice) {
    {
        GpuTree t;
        t.amdgpu_adapter(1);
        auto a = first_render_adapter(t.root());
        ASSERT_TRUE(a);
        EXPECT_EQ(a->node, "renderD128");
        EXPECT_EQ(a->vendor, 0x1002u);
        EXPECT_EQ(a->device, 0x73bfu);
        // The fixture's driver link leads to a folder that does not exist, so the name has to come
        // from the link's text, not from following it.
        EXPECT_EQ(a->driver, "amdgpu");
        EXPECT_EQ(a->sysfs_device, t.root() / "sys/class/drm/renderD128/device");
    }
    {
        // Numeric order; a node without a sysfs device is passed over; other names in the folder
        // are not render nodes.
        GpuTree t;
        t.write("dev/dri/renderD127", "");  // no sysfs device
        t.adapter(129, "0x8086", "0x46a6", "i915");
        t.adapter(130, "0x10de", "0x2484", "nvidia");
        // Fits the prefix but has no number after it.
        t.write("dev/dri/renderDx", "");
        t.write("dev/dri/by-path/pci-0000:00:02.0-render", "");
        auto a = first_render_adapter(t.root());
        ASSERT_TRUE(a);
        EXPECT_EQ(a->node, "renderD129");
        EXPECT_EQ(a->driver, "i915");
        EXPECT_EQ(a->vendor, 0x8086u);
    }
    {
        // A platform device (no PCI ids) whose driver is named only in uevent.
        GpuTree t;
        t.write("dev/dri/renderD128", "");
        // There are no vendor and device files and no driver link here, so the ids stay 0 and the
        // name comes from the DRIVER= line among the others.
        t.write("sys/class/drm/renderD128/device/uevent", "OF_NAME=gpu\nDRIVER=panfrost\nMODALIAS=of:Ngpu\n");
        auto a = first_render_adapter(t.root());
        ASSERT_TRUE(a);
        EXPECT_EQ(a->vendor, 0u);
        EXPECT_EQ(a->driver, "panfrost");
    }
    {
        GpuTree t;  // no /dev/dri at all
        // A missing folder gives an empty result, not an error.
        EXPECT_FALSE(first_render_adapter(t.root()));
        t.write("dev/dri/card0", "");  // a display node only
        EXPECT_FALSE(first_render_adapter(t.root()));
    }
}

TEST(FirstRenderAdapter, AmdgpuVideoMemoryComesFromItsSysfsFile) {
    GpuTree t;
    t.amdgpu_adapter(851443712);
    auto a = first_render_adapter(t.root());
    ASSERT_TRUE(a);
    EXPECT_EQ(amdgpu_vram_used(*a), 851443712u);
    // The file is read anew on the next call. A number followed by text is refused as a whole,
    // since taking the 12 would report a wrong amount.
    t.write("sys/class/drm/renderD128/device/mem_info_vram_used", "12 bytes\n");
    EXPECT_FALSE(amdgpu_vram_used(*a));
    auto other = *a;
    other.driver = "i915";  // the file is amdgpu's own
    // Valid again, so only the driver's name can cause the empty result.
    t.write("sys/class/drm/renderD128/device/mem_info_vram_used", "1\n");
    EXPECT_FALSE(amdgpu_vram_used(other));

    // The prefix is optional, its case does not matter and white space around the number is
    // allowed: "10de" is read as 0x10de.
    for (auto [text, want] : {std::pair{"0x1002\n", 0x1002u}, {"10de", 0x10deu}, {" 0X8086 ", 0x8086u}})
        EXPECT_EQ(parse_sysfs_hex(text), want) << text;
    // 0x1ffffffff needs 33 bits and is refused instead of being cut to 0xffffffff.
    for (const char* bad : {"", "0x", "0x12g4", "0x1ffffffff", "-1"}) EXPECT_FALSE(parse_sysfs_hex(bad)) << bad;
}

TEST(DrmFdinfo, ReadsEnginesMemoryAndIdentityAndIgnoresWhatDoesNotFollowTheFormat) {
    // A line that does not fit costs only itself; the good lines around it still count.
    // 18446744073709551616 is 2^64, which would wrap to 0 in 64 bits.
    const std::string text = test::fd_header() +
                             "drm-driver:\tamdgpu\n"
                             "drm-pdev:\t0000:03:00.0\n"
                             "drm-client-id:\t42\n"
                             "drm-engine-gfx:\t1500 ns\n"
                             "drm-engine-enc:\t25\n"                       // no unit: still nanoseconds
                             "drm-engine-capacity-enc:\t2\n"               // a count, not an engine
                             "drm-engine-dma 12 ns\n"                      // no colon
                             "drm engine-x:\t5 ns\n"                       // white space in the key
                             "drm-engine-dec:\tlots ns\n"                  // not a number
                             "drm-engine-jpeg:\t12 parsecs\n"              // unknown unit
                             "drm-engine-vpe:\t18446744073709551616 ns\n"  // beyond 64 bits
                             "drm-cycles-rcs:\t77\n"                       // cycles without their total
                             "drm-memory-vram:\t1 MiB\n"
                             "drm-resident-vram:\t2048 KiB\n"  // wins over the older alias
                             "drm-memory-gtt:\t4096\n"         // bytes
                             "drm-resident-stolen:\t5 TiB\n"   // unknown unit
                             "\x01\x02\xff garbage\n"
                             ":\n"
                             "drm-driver-extra\n";
    auto c = parse_drm_fdinfo(text);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->driver, "amdgpu");
    EXPECT_EQ(c->pdev, "0000:03:00.0");
    EXPECT_EQ(c->id, 42u);
    EXPECT_EQ(c->label(), "amdgpu 0000:03:00.0 client 42");
    // Only gfx and enc remain. rcs has no entry, since busy cycles mean nothing without a total to
    // divide them by.
    ASSERT_EQ(c->engines.size(), 2u);
    EXPECT_EQ(c->engines.at("gfx").busy_ns, 1500u);
    EXPECT_EQ(c->engines.at("enc").busy_ns, 25u);
    // 2048 KiB is 2 << 20 bytes; the older key's 1 MiB would give 1 << 20. gtt has no unit and
    // counts as bytes, and stolen is left out because of its unit.
    EXPECT_EQ(c->resident, (std::map<std::string, std::uint64_t>{{"gtt", 4096}, {"vram", 2u << 20}}));

    // Not a DRM client: no driver line, whatever else it has.
    EXPECT_FALSE(parse_drm_fdinfo(""));
    EXPECT_FALSE(parse_drm_fdinfo(test::fd_header()));
    EXPECT_FALSE(parse_drm_fdinfo("drm-engine-gfx:\t12 ns\ndrm-client-id:\t1\n"));
    EXPECT_FALSE(parse_drm_fdinfo("drm-driver:\t\n"));
}

TEST(DrmFdinfo, EngineNamesOfEachDriverFallIntoTheirClass) {
    // A shared beginning is not enough: video-enhance is no encoder although video is one. A
    // numbered engine such as enc_1 still goes with enc. Case matters, so Gfx falls to Other.
    const std::pair<const char*, EngineClass> cases[] = {
        {"gfx", EngineClass::ThreeD},
        {"render", EngineClass::ThreeD},
        {"rcs", EngineClass::ThreeD},
        {"gpu", EngineClass::ThreeD},
        {"fragment", EngineClass::ThreeD},
        {"vertex-tiler", EngineClass::ThreeD},
        {"bin", EngineClass::ThreeD},
        {"enc", EngineClass::VideoEncode},
        {"enc_1", EngineClass::VideoEncode},
        {"video", EngineClass::VideoEncode},
        {"vcs", EngineClass::VideoEncode},
        {"copy", EngineClass::Copy},
        {"dma", EngineClass::Copy},
        {"sdma", EngineClass::Copy},
        {"bcs", EngineClass::Copy},
        {"dec", EngineClass::Other},
        {"video-enhance", EngineClass::Other},
        {"vecs", EngineClass::Other},
        {"compute", EngineClass::Other},
        {"ccs", EngineClass::Other},
        {"Gfx", EngineClass::Other},
    };
    for (auto [name, cls] : cases) EXPECT_EQ(engine_class(name), cls) << name;
}

TEST(DrmClients, AClientSharedByTwoDescriptorsCountsOnce) {
    GpuTree t;
    t.plain_fd("0");
    t.fdinfo("7", test::amdgpu_client(7, {.gfx = 100}));
    t.fdinfo("12", test::amdgpu_client(7, {.gfx = 100}));  // dup(7)
    t.fdinfo("9", test::amdgpu_client(8, {.gfx = 5}));
    // Without a client id nothing tells two files apart: each counts.
    t.fdinfo("10", "drm-driver:\tmsm\ndrm-engine-gpu:\t1 ns\n");
    t.fdinfo("11", "drm-driver:\tmsm\ndrm-engine-gpu:\t1 ns\n");
    const auto clients = read_drm_clients(t.root() / "proc/self/fdinfo");
    // Of six descriptors, 0 is no DRM client and 12 repeats client 7, which leaves four. The
    // indexes below rely on a fixed order from the reader, as a directory listing has none.
    ASSERT_EQ(clients.size(), 4u);
    EXPECT_EQ(clients[0].id, 7u);
    EXPECT_EQ(clients[1].id, 8u);
    EXPECT_EQ(clients[2].key, "fd 10");
    EXPECT_EQ(clients[3].key, "fd 11");
    // Clients 7 and 8 hold 204800 KiB each, together 419430400 bytes; the msm files name no
    // memory. Counting descriptor 12 too would add half as much again.
    EXPECT_EQ(clients_video_memory(clients), 2u * 204800u * 1024u);
    EXPECT_TRUE(read_drm_clients(t.root() / "missing").empty());
}

TEST(DrmClients, LoadsNeedBothReadingsAndCountersThatMoveForward) {
    // Makes a client with one engine, counted either in nanoseconds or in cycles with their total.
    // The key pairs a client's first reading with its second.
    auto client = [](const std::string& key, std::optional<std::uint64_t> ns, std::optional<std::uint64_t> cycles,
                     std::optional<std::uint64_t> total) {
        DrmClient c;
        c.driver = "x";
        c.key = key;
        c.engines["gfx"] = {ns, cycles, total};
        return c;
    };
    const std::uint64_t period = 2'000'000'000;
    // 500'000'000 ns busy in a period of 2'000'000'000 ns is 25 %. With cycles the period plays no
    // part: (400 - 100) / (2000 - 1000) is 30 %. A counter that runs backwards would wrap in
    // unsigned arithmetic and a total that stands still would divide by zero, so neither gives a
    // load.
    struct Case {
        const char* name;
        DrmClient before, after;
        std::optional<double> want;
    } cases[] = {
        {"ns", client("a", 0, {}, {}), client("a", 500'000'000, {}, {}), 25.0},
        {"cycles", client("a", {}, 100, 1000), client("a", {}, 400, 2000), 30.0},
        {"ns backwards", client("a", 900, {}, {}), client("a", 100, {}, {}), std::nullopt},
        {"total cycles still", client("a", {}, 1, 1000), client("a", {}, 2, 1000), std::nullopt},
        {"another client", client("a", 0, {}, {}), client("b", 100, {}, {}), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto loads = engine_loads({c.before}, {c.after}, period);
        if (!c.want) {
            // No entry at all, because one with 0 % would claim an idle engine.
            EXPECT_TRUE(loads.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(loads.size(), 1u) << c.name;
        EXPECT_DOUBLE_EQ(loads[0].percent, *c.want) << c.name;
        EXPECT_EQ(loads[0].cls, EngineClass::ThreeD);
    }
    // The counter moves, but a period of 0 leaves nothing to divide by.
    EXPECT_TRUE(engine_loads({client("a", 0, {}, {})}, {client("a", 5, {}, {})}, 0).empty());
}

TEST(Nvml, LoadsAtRunTimeAndReadsMemoryAndThisProcessesLoad) {
    EXPECT_FALSE(Nvml::load("libkorvalen-no-such-library.so.1"));
    // It can be opened but has no nvml functions, so opening alone must not count as success.
    EXPECT_FALSE(Nvml::load("libm.so.6"));  // a library, but not the management one

    auto nv = Nvml::load(FAKE_NVML_LIBRARY);
    ASSERT_TRUE(nv);
    EXPECT_EQ(nv->memory_used(), 812ull << 20);
    // The fake answers "insufficient size" with a count of 3 until there is room for three
    // samples, so the caller may have to ask twice.
    const auto load = nv->process_load(static_cast<std::uint32_t>(getpid()));
    ASSERT_TRUE(load);
    // The mean of this process's two samples; process 1's are not ours.
    EXPECT_DOUBLE_EQ(load->sm, 35.0);
    // The two samples give sm (30 + 40) / 2, memory (20 + 30) / 2, encoder (10 + 14) / 2 and
    // decoder (4 + 6) / 2.
    EXPECT_DOUBLE_EQ(load->memory, 25.0);
    EXPECT_DOUBLE_EQ(load->encoder, 12.0);
    EXPECT_DOUBLE_EQ(load->decoder, 5.0);
    const auto none = nv->process_load(424242);
    // The library answered but has no sample of this process: that is a load of 0, not an empty
    // result.
    ASSERT_TRUE(none);
    EXPECT_EQ(none->sm, 0.0);
}

TEST(GpuUsageReader, AddsEverySourceAndLeavesWhatNobodyMeasuresEmpty) {
    // Times are passed in, so the two seconds between the readings need no waiting.
    const auto t0 = GpuUsageReader::clock::time_point{} + 1h;
    {
        // Nothing answers.
        GpuTree t;
        t.plain_fd("0");
        // The constructor takes the first reading, sample() the second. Naming a library that does
        // not exist keeps one installed on the machine out of the test.
        GpuUsageReader r({.root = t.root(), .nvml_library = "libkorvalen-no-such-library.so.1"}, t0);
        EXPECT_FALSE(r.adapter());
        EXPECT_FALSE(r.has_nvml());
        const auto s = r.sample(t0 + 2s);
        EXPECT_FALSE(s.load_3d || s.load_encode || s.load_copy || s.vram_bytes);
        EXPECT_TRUE(s.engines.empty());
    }
    {
        // The management library only: no copy-engine figure from it.
        GpuTree t;
        GpuUsageReader r({.root = t.root(), .nvml_library = FAKE_NVML_LIBRARY}, t0);
        const auto s = r.sample(t0 + 2s);
        EXPECT_EQ(s.load_3d, 35.0);
        EXPECT_EQ(s.load_encode, 12.0);
        // The library's samples cover sm, memory, encoder and decoder, so the copy load stays
        // empty instead of 0.
        EXPECT_FALSE(s.load_copy);
        EXPECT_EQ(s.vram_bytes, 812ull << 20);
    }
    {
        // A DRM client and the management library: their loads add up, as the engines of two
        // adapters would; the adapter's own memory file comes first.
        GpuTree t;
        t.amdgpu_adapter(100ull << 20);
        t.fdinfo("5", test::amdgpu_client(3, {.gfx = 0, .dma = 0}));
        GpuUsageReader r({.root = t.root(), .nvml_library = FAKE_NVML_LIBRARY}, t0);
        // Same descriptor and client id, later counters: over 2 s, 200'000'000 ns of gfx is 10 %
        // and 40'000'000 ns of dma is 2 %.
        t.fdinfo("5", test::amdgpu_client(3, {.gfx = 200'000'000, .dma = 40'000'000}));
        const auto s = r.sample(t0 + 2s);
        EXPECT_DOUBLE_EQ(*s.load_3d, 10.0 + 35.0);
        EXPECT_DOUBLE_EQ(*s.load_encode, 12.0);
        EXPECT_DOUBLE_EQ(*s.load_copy, 2.0);
        // Loads are added but memory is chosen: the sum with the library's figure would be 912
        // MiB.
        EXPECT_EQ(s.vram_bytes, 100ull << 20);
        std::vector<std::string> names;
        for (const auto& e : s.engines) names.push_back(e.name);
        // The DRM engines come first, sorted by name, then the library's. compute, dec and enc did
        // not move but are listed: a nanosecond counter that stands still is a load of 0, unlike
        // one that runs backwards.
        EXPECT_EQ(names, (std::vector<std::string>{
                             "amdgpu 0000:03:00.0 client 3 compute", "amdgpu 0000:03:00.0 client 3 dec",
                             "amdgpu 0000:03:00.0 client 3 dma", "amdgpu 0000:03:00.0 client 3 enc",
                             "amdgpu 0000:03:00.0 client 3 gfx", "nvml sm", "nvml enc", "nvml dec", "nvml mem"}));
    }
}

}  // namespace
}  // namespace korvalen::platform::gpu
