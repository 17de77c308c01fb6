/*
 * Follows recording figures from the counters to their two outputs: the JSON description of a
 * recording and the periodic metrics log line. RecorderMetrics gathers counts, which to_tech turns
 * into a RecordingTech that must survive a trip through JSON. The sampler thread reads the same
 * counters together with graphics usage and logs them until its stop flag is set. Graphics figures
 * mostly come from a fixture tree, so the expected percentages do not depend on the machine
 * running the test.
 */
#include "recorder/metrics.hpp"

#include "platform/gpu/gpu_fixtures.hpp"
#include "support/result_matchers.hpp"
#include "support/wait.hpp"
#include "util/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace korvalen::recorder {
namespace {

using ::testing::HasSubstr;

TEST(RecorderMetrics, ToTechOfARecordingWithoutFrames) {
    auto m = RecorderMetrics::create(60, "cpu");
    m->set_path("cpu");
    auto t = m->to_tech("high", false);
    EXPECT_EQ(t.width, 0u);
    EXPECT_EQ(t.height, 0u);
    // With no frame written there is no start time. It must appear as an absent value here and as
    // null in the JSON, not as 0.
    EXPECT_FALSE(t.first_frame_epoch_ms.has_value());
    EXPECT_EQ(t.path, "cpu");
    EXPECT_EQ(t.encoder, "cpu");
    EXPECT_EQ(t.fps, 60u);
    EXPECT_EQ(t.app_version, KORVALEN_VERSION);
    // Compares the whole text, so the order of the keys and the lack of spaces are fixed too.
    // KORVALEN_VERSION has to be a string literal, as it is joined to its neighbours below.
    EXPECT_EQ(recording_tech_to_json(t),
              R"({"fps":60,"width":0,"height":0,"encoder":"cpu","path":"cpu","vfr":false,"quality":"high",)"
              R"("app_version":")" KORVALEN_VERSION R"(","first_frame_epoch_ms":null})");
}

TEST(RecorderMetrics, EncoderNameIsTheTextAfterTheLastArrow) {
    // Without an arrow the whole text is the name, and spaces around the name are trimmed. An
    // arrow with nothing after it gives an empty name, not the text before it.
    struct Case {
        const char* text;
        const char* name;
    } cases[] = {
        {"cpu→Microsoft H264 (software)", "Microsoft H264 (software)"},
        {"cpu", "cpu"},
        {"h264→ NVENC →  libx264  ", "libx264"},
        {"cpu→", ""},
        {"", ""},
    };
    for (auto& c : cases) EXPECT_EQ(encoder_name_of(c.text), c.name) << c.text;
}

TEST(RecorderMetrics, FirstWrittenFrameStoresTheEpochOnce) {
    auto m = RecorderMetrics::create(30, "cpu");
    // The return value is the count before this frame, so 0 marks the first one.
    EXPECT_EQ(m->count_written_frame(), 0u);
    auto first = m->first_frame_epoch_ms.load();
    // As Unix time in milliseconds this is September 2020. A value stored in seconds would be
    // about a thousand times too small and fail.
    EXPECT_GT(first, 1'600'000'000'000u);
    // Lets the clock move on, so a second store would leave a different value and be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    m->count_written_frame();
    EXPECT_EQ(m->first_frame_epoch_ms.load(), first);
    m->set_size(1280, 720);
    auto t = m->to_tech("medium", true);
    ASSERT_TRUE(t.first_frame_epoch_ms);
    EXPECT_EQ(*t.first_frame_epoch_ms, first);
    EXPECT_EQ(t.width, 1280u);
    EXPECT_TRUE(t.vfr);
}

TEST(RecorderMetrics, FrameTimesAccumulateAndKeepTheMaximum) {
    auto m = RecorderMetrics::create(60, "cpu");
    // The largest value sits in the middle, so keeping just the first or the last one would fail.
    for (std::uint64_t us : {100u, 900u, 300u}) m->add_frame_time_us(us);
    EXPECT_EQ(m->cb_total_us.load(), 1300u);
    EXPECT_EQ(m->cb_count.load(), 3u);
    EXPECT_EQ(m->cb_max_us.load(), 900u);
}

TEST(RecorderMetrics, CadenceCountersClassifyOutputIntervals) {
    // Times are in units of 100 ns, and 10,000,000 / 60 rounds down to 166,666. Each interval runs
    // from the previous counted time, so the order of these calls matters.
    auto m = RecorderMetrics::create(60, "gpu");    // nominal 166,666
    m->count_cadence(0);                            // first: not measured
    m->count_cadence(166'666);                      // on time
    m->count_cadence(166'666 + 208'332);            // 1.25 intervals: on time
    m->count_cadence(166'666 + 208'332 + 240'000);  // ~1.44: late
    m->count_cadence(2'000'000);                    // long gap: lost
    m->count_cadence(1'000'000);                    // not later: ignored
    EXPECT_EQ(m->on_time.load(), 2u);
    EXPECT_EQ(m->late.load(), 1u);
    EXPECT_EQ(m->lost_frame.load(), 1u);
    // The time before the long gap was 166,666 + 208,332 + 240,000 = 614,998. The gap of 1,385,002
    // units is divided by 10 to give 138,500 µs.
    EXPECT_EQ(m->worst_gap_us.load(), (2'000'000u - 614'998u) / 10);
}

TEST(RecordingTechJson, RoundTripAndTolerance) {
    // The epoch does not fit in 32 bits, so the round trip also shows that it is kept as a 64-bit
    // number.
    RecordingTech t{60, 1920, 1080, "libx264", "cpu", false, "high", "0.1.0", 1700000000123ull};
    auto back = recording_tech_from_json(recording_tech_to_json(t));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);

    // first_frame_epoch_ms is the one field left out here, and its absence reads as no value. The
    // next case shows that a missing vfr is an error instead.
    auto without = recording_tech_from_json(
        R"({"fps":30,"width":2,"height":2,"encoder":"e","path":"cpu","vfr":false,"quality":"low","app_version":"0.1.0"})");
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->first_frame_epoch_ms);

    auto missing = recording_tech_from_json(
        R"({"fps":30,"width":2,"height":2,"encoder":"e","path":"cpu","quality":"low","app_version":"0.1.0"})");
    EXPECT_THAT(missing, test::FailsWith(core::Errc::Invalid, HasSubstr("missing field `vfr`")));
    // Cut-off JSON must come back as a failed result, not as an exception.
    EXPECT_FALSE(recording_tech_from_json("[1,2"));
}

TEST(RecordingTechJson, RefusesWhatItCannotKeepExactlyAndWritesAnyText) {
    // The common tail of each case. The case text opens the object and supplies fps and width, so
    // fps is the one thing wrong in it.
    const std::string rest =
        R"("height":2,"encoder":"e","path":"cpu","vfr":false,"quality":"low","app_version":"0.1.0"})";
    struct Case {
        const char* name;
        std::string text;
        const char* error_part;
    } cases[] = {
        {"fraction", R"({"fps":30.5,"width":2,)" + rest, "expected u32"},
        {"negative", R"({"fps":-1,"width":2,)" + rest, "expected u32"},
        {"key twice", R"({"fps":30,"fps":31,"width":2,)" + rest, "duplicate field `fps`"},
        {"text for a number", R"({"fps":"30","width":2,)" + rest, "expected u32"},
    };
    for (const auto& c : cases) {
        auto r = recording_tech_from_json(c.text);
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << c.name << ": " << r.error().message;
    }
    // An encoder name that is not UTF-8 (from a driver) is written, replaced, not thrown.
    RecordingTech t{60, 2, 2, "enc\xff", "cpu", false, "high", "0.1.0", std::nullopt};
    auto back = recording_tech_from_json(recording_tech_to_json(t));
    ASSERT_TRUE(back);
    // The single byte 0xFF becomes U+FFFD, which is three bytes in UTF-8. For such a name the
    // round trip therefore does not return the text it was given.
    EXPECT_EQ(back->encoder, "enc\xEF\xBF\xBD");
}

// A sampler reading graphics figures from a fixture tree (an amdgpu card with one client of
// this process) instead of the machine's own.
MetricsSamplerOptions amdgpu_machine(const test_util::GpuTree& t) {
    t.amdgpu_adapter(812ull << 20);
    // The counters are not zero but never change afterwards. Usage is the difference between two
    // readings, so each engine shows 0%.
    t.fdinfo("9", test_util::amdgpu_client(4, {.gfx = 7, .enc = 3}));
    MetricsSamplerOptions o;
    o.gpu.root = t.root();
    // A name that cannot be loaded keeps an NVIDIA driver on the test machine from adding its own
    // figures.
    o.gpu.nvml_library = "libkorvalen-no-such-library.so.1";
    return o;
}

TEST(MetricsSampler, LogsALinePerPeriodAfterTheEngineDumpAndStopsPromptly) {
    log::Capture cap;
    test_util::GpuTree tree;
    auto m = RecorderMetrics::create(60, "cpu→libx264");
    m->set_path("cpu");
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto t = spawn_metrics_sampler(m, stop, amdgpu_machine(tree));
    // Linux allows 15 characters and a terminating zero for a thread name, and "recorder-metric"
    // fills that exactly. It is read right after the spawn, so it must be set by the time
    // spawn_metrics_sampler returns.
    char name[16] = {};
    pthread_getname_np(t.native_handle(), name, sizeof name);
    EXPECT_STREQ(name, "recorder-metric");
    for (int i = 0; i < 25; ++i) m->count_written_frame();
    // Waits for the first line instead of a fixed time, since the sampler logs only after a full
    // period.
    test_util::wait_until([&] { return cap.contains("metrics: path="); }, std::chrono::seconds(10));
    auto before = std::chrono::steady_clock::now();
    stop->store(true);
    t.join();
    // The thread is now waiting for its next period, so a quick join shows that the wait notices
    // the stop flag and does not run to its end.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
    // Stops at "fps=" because the measured rate depends on how long the period really took.
    ASSERT_TRUE(cap.contains("metrics: path=cpu enc=cpu→libx264 fps="));
    // First line: no processor sample yet; the idle engines read 0, the card's memory file 812 MiB.
    EXPECT_TRUE(
        cap.contains("/60 cpu=0.0% gpu_3d=0.0% gpu_enc=0.0% gpu_copy=0.0% vram=812MB cb_avg=0us cb_max=0us "
                     "verr=0"));
    // One dump line per engine, each before the first metrics line, with the engine's own name.
    const auto lines = cap.lines();
    std::vector<std::string> dumps;
    // Starts past the end, so a dump line passes until a metrics line has been seen. After that
    // first_line is smaller than i, and any later dump line fails.
    std::size_t first_line = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("metrics: path=") != std::string::npos) first_line = std::min(first_line, i);
        if (auto p = lines[i].find("metrics gpu-dump: "); p != std::string::npos) {
            EXPECT_LT(i, first_line) << lines[i];
            EXPECT_NE(lines[i].find("korvalen::recorder::metrics::gpu"), std::string::npos) << lines[i];
            // Cuts off what the logger puts before the message, so the full texts can be compared
            // below.
            dumps.push_back(lines[i].substr(p));
        }
    }
    EXPECT_EQ(dumps, (std::vector<std::string>{
                         "metrics gpu-dump: amdgpu 0000:03:00.0 client 4 compute = 0.00%",
                         "metrics gpu-dump: amdgpu 0000:03:00.0 client 4 dec = 0.00%",
                         "metrics gpu-dump: amdgpu 0000:03:00.0 client 4 dma = 0.00%",
                         "metrics gpu-dump: amdgpu 0000:03:00.0 client 4 enc = 0.00%",
                         "metrics gpu-dump: amdgpu 0000:03:00.0 client 4 gfx = 0.00%",
                     }));
}

// What the line says on each kind of machine: two readings two seconds apart of a fixture tree.
TEST(MetricsLine, GraphicsFiguresOnEachKindOfMachine) {
    using test_util::GpuTree;
    // before sets up the tree for the first reading and after changes it for the second. Where
    // counters are in nanoseconds, a share is their growth divided by 2,000,000,000.
    struct Case {
        const char* name;
        std::function<void(const GpuTree&)> before, after;
        const char* gpu;  // the line's graphics fields
    };
    const Case cases[] = {
        {"amdgpu: gfx/enc/dma engines, the card's memory file",
         [](const GpuTree& t) {
             t.amdgpu_adapter(812ull << 20);
             t.plain_fd("0");
             t.fdinfo("7", test_util::amdgpu_client(7, {.gfx = 1'000'000'000}));
         },
         [](const GpuTree& t) {
             // gfx grew by 500,000,000 ns in 2 s, which is 25%; enc gives 10% and dma 1%. The 20%
             // of dec must not show up in any field.
             t.fdinfo("7", test_util::amdgpu_client(
                               7, {.gfx = 1'500'000'000, .dma = 20'000'000, .dec = 400'000'000, .enc = 200'000'000}));
         },
         "gpu_3d=25.0% gpu_enc=10.0% gpu_copy=1.0% vram=812MB"},
        {"i915: render/video/copy, memory of the client in system regions (integrated GPU)",
         [](const GpuTree& t) {
             t.adapter(128, "0x8086", "0x46a6", "i915");
             t.fdinfo("11", test_util::i915_client(2, {}));
         },
         [](const GpuTree& t) {
             // 500 ms of video in 2 s is 25%. The 100 ms of video_enhance would make it 30% if it
             // were added, so it is left out.
             t.fdinfo("11", test_util::i915_client(
                                2, {.render = 300'000'000, .video = 500'000'000, .video_enhance = 100'000'000}));
         },
         "gpu_3d=15.0% gpu_enc=25.0% gpu_copy=0.0% vram=64MB"},
        {"xe: cycle counters, memory of the client in vram0",
         [](const GpuTree& t) {
             t.adapter(128, "0x8086", "0x56a0", "xe");
             t.fdinfo("4", test_util::xe_client(1, {.total = 10'000'000, .rcs = 1'000'000, .bcs = 5}));
         },
         [](const GpuTree& t) {
             // These counters are cycles, so elapsed time plays no part: rcs grew by 2,000,000
             // while total grew by 10,000,000, which is 20%. vcs gives 5%, vecs is not added, and
             // bcs did not move.
             t.fdinfo("4",
                      test_util::xe_client(
                          1, {.total = 20'000'000, .rcs = 3'000'000, .bcs = 5, .vcs = 500'000, .vecs = 1'000'000}));
         },
         "gpu_3d=20.0% gpu_enc=5.0% gpu_copy=0.0% vram=23MB"},
        {"no DRM client and no adapter", [](const GpuTree& t) { t.plain_fd("0"); }, [](const GpuTree&) {},
         "gpu_3d=n/a gpu_enc=n/a gpu_copy=n/a vram=n/a"},
        {"garbage beside a client is ignored",
         [](const GpuTree& t) {
             // The length is given because the text starts with a zero byte, which would otherwise
             // end it at once. The literal is split after \x01 because the d of "drm" is a hex
             // digit and would be read as part of the escape.
             t.fdinfo("3", std::string("\x00\xff\x01"
                                       "drm-driver\n:::\n",
                                       18));
             t.fdinfo("4", "drm-engine-gfx:\t900000000 ns\n");  // no driver: not a client
             t.fdinfo("5", test_util::amdgpu_client(9, {}) + "drm-engine-gfx:\tmany ns\nnonsense\n");
         },
         [](const GpuTree& t) {
             // Grows by 1,000,000,000 ns, so this entry would add 50% to gpu_3d if it were taken
             // for a client.
             t.fdinfo("4", "drm-engine-gfx:\t1900000000 ns\n");
             // The unreadable lines stand before and after a valid client. Its 100,000,000 ns of
             // gfx still give 5%, and the negative dma value leaves gpu_copy at 0.
             t.fdinfo("5", "drm-engine-enc lots\n" + test_util::amdgpu_client(9, {.gfx = 100'000'000}) +
                               "drm-engine-dma:\t-5 ns\n");
         },
         "gpu_3d=5.0% gpu_enc=0.0% gpu_copy=0.0% vram=200MB"},
    };
    // Made-up times make the readings exactly two seconds apart without sleeping, so the
    // percentages come out exact.
    const auto t0 = platform::gpu::GpuUsageReader::clock::time_point{} + std::chrono::hours(1);
    for (const auto& c : cases) {
        GpuTree tree;
        c.before(tree);
        // The reader takes its first reading when it is built, so it has to be created after
        // before() and ahead of after().
        platform::gpu::GpuUsageReader reader({.root = tree.root(), .nvml_library = "libkorvalen-no-such-library.so.1"},
                                             t0);
        c.after(tree);
        const auto s = reader.sample(t0 + std::chrono::seconds(2));
        // The values around the graphics figures are the same for each case, so a mismatch points
        // to the gpu text. 59.94 also checks rounding to one decimal: 59.9.
        MetricsLine line{"gpu-dxgi",    "auto→h264_vaapi", 59.94,        60,  7.5,  s.load_3d,
                         s.load_encode, s.load_copy,       s.vram_bytes, 850, 2100, 0};
        EXPECT_EQ(metrics_line_text(line),
                  std::string("metrics: path=gpu-dxgi enc=auto→h264_vaapi fps=59.9/60 cpu=7.5% ") + c.gpu +
                      " cb_avg=850us cb_max=2100us verr=0")
            << c.name;
    }
}

TEST(MetricsSampler, StopDuringTheWaitLogsNothing) {
    log::Capture cap;
    auto m = RecorderMetrics::create(60, "cpu");
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto t = spawn_metrics_sampler(m, stop);
    // Shorter than the sampler's period, so the stop arrives before the first metrics line is due.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop->store(true);
    t.join();
    EXPECT_FALSE(cap.contains("metrics: path="));
}

}  // namespace
}  // namespace korvalen::recorder
