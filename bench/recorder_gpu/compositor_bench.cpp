// Cost per frame of the cover compositor and the preview's JPEG step, and of one graphics
// reading of the metrics sampler (every two seconds while `metrics_logging` is on).
//   build/bench/recorder_gpu/recorder_gpu_bench
#include "platform/gpu/usage.hpp"
#include "recorder/compositor.hpp"
#include "recorder/stream/preview.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace {

using korvalen::recorder::Compositor;
using korvalen::settings::CoverFill;
using korvalen::settings::CoverSlot;

CoverSlot slot(float x, float y, float w, float h, CoverFill f) {
    CoverSlot s;
    // Assigning the literal trips GCC 12's -Wrestrict false positive inside std::string.
    s.id = std::string("b");
    s.x_pct = x;
    s.y_pct = y;
    s.w_pct = w;
    s.h_pct = h;
    s.fill = std::move(f);
    return s;
}

std::vector<std::uint8_t> frame(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7);
    return px;
}

// The default settings' cover (built-in picture, lower left) plus a colour slot, 1080p.
void BM_ComposeCpuPictureAndColour1080p(benchmark::State& st) {
    Compositor c({slot(0, 75, 25, 25, CoverFill::default_cover()), slot(80, 0, 20, 10, CoverFill::color(0, 0, 0))});
    auto px = frame(1920, 1080);
    for (auto _ : st) c.compose_cpu(px.data(), px.size(), 1920, 1080, 0);
}
BENCHMARK(BM_ComposeCpuPictureAndColour1080p)->Unit(benchmark::kMillisecond);

// A blur slot of a quarter of the frame; the cost does not depend on the radius.
void BM_ComposeCpuBlur1080p(benchmark::State& st) {
    Compositor c({slot(0, 0, 50, 50, CoverFill::blur(static_cast<std::uint8_t>(st.range(0))))});
    auto px = frame(1920, 1080);
    for (auto _ : st) c.compose_cpu(px.data(), px.size(), 1920, 1080, 0);
}
BENCHMARK(BM_ComposeCpuBlur1080p)->Arg(4)->Arg(40)->Unit(benchmark::kMillisecond);

// The GPU path's software passes: 1440p capture scaled to 1080p NV12 with a picture slot.
void BM_ComposeGpuSoftware1440To1080(benchmark::State& st) {
    Compositor c({slot(0, 75, 25, 25, CoverFill::default_cover())});
    auto px = frame(2560, 1440);
    std::uint64_t t = 0;
    for (auto _ : st) benchmark::DoNotOptimize(c.compose({px.data(), 2560, 1440, t += 166'666}, 1920, 1080));
}
BENCHMARK(BM_ComposeGpuSoftware1440To1080)->Unit(benchmark::kMillisecond);

// Without scaling: the NV12 conversion alone.
void BM_ComposeGpuSoftware1080NoSlots(benchmark::State& st) {
    Compositor c({});
    auto px = frame(1920, 1080);
    std::uint64_t t = 0;
    for (auto _ : st) benchmark::DoNotOptimize(c.compose({px.data(), 1920, 1080, t += 166'666}, 1920, 1080));
}
BENCHMARK(BM_ComposeGpuSoftware1080NoSlots)->Unit(benchmark::kMillisecond);

// One graphics reading of this process (its adapter, every fdinfo entry, NVML when present) with
// the given number of extra open files: the program holds a few hundred (sockets, logs, the
// library, pipes), and each of them is looked at for DRM statistics.
void BM_GpuUsageReadingOfThisProcess(benchmark::State& st) {
    std::vector<int> fds;
    for (int i = 0; i < st.range(0); ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    korvalen::platform::gpu::GpuUsageReader reader;
    for (auto _ : st) benchmark::DoNotOptimize(reader.sample(std::chrono::steady_clock::now()));
    for (int fd : fds) ::close(fd);
}
BENCHMARK(BM_GpuUsageReadingOfThisProcess)->Arg(0)->Arg(300)->Unit(benchmark::kMicrosecond);

// One preview image: 1440p reduced to 1280×720 and encoded.
void BM_FrameToJpeg1440p(benchmark::State& st) {
    auto px = frame(2560, 1440);
    for (auto _ : st) benchmark::DoNotOptimize(korvalen::recorder::stream::frame_to_jpeg(px.data(), 2560, 1440));
}
BENCHMARK(BM_FrameToJpeg1440p)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
