/*
 * Keeps the running figures of one recording and turns them into the record stored with the video
 * and a log line about every two seconds. Recording threads add to atomics without a lock, while
 * the texts and the size sit behind one mutex and are copied out. The sampler reads the frame
 * counters as running totals and takes differences, but drains the cb_* counters to 0, so a second
 * sampler on the same object would take figures from the first.
 */
#include "recorder/metrics.hpp"

#include "recorder/records_json.hpp"

#include "util/log.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>

namespace korvalen::recorder {

namespace {

std::uint64_t now_epoch_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Lock-free maximum: a failed exchange reloads cur with the stored value, so the loop ends once v
// is in or something at least as large is there.
void raise_max(std::atomic<std::uint64_t>& a, std::uint64_t v) {
    std::uint64_t cur = a.load();
    while (v > cur && !a.compare_exchange_weak(cur, v)) {
    }
}

}  // namespace

// "auto→h264_vaapi" gives "h264_vaapi"; a text without an arrow comes back whole. The arrow takes
// several bytes in UTF-8, hence the step by arrow.size().
std::string encoder_name_of(const std::string& text) {
    static const std::string arrow = "→";
    auto pos = text.rfind(arrow);
    return util::trimmed(pos == std::string::npos ? text : text.substr(pos + arrow.size()));
}

// The constructor is private, which std::make_shared could not reach.
std::shared_ptr<RecorderMetrics> RecorderMetrics::create(std::uint32_t fps, std::string encoder) {
    return std::shared_ptr<RecorderMetrics>(new RecorderMetrics(fps, std::move(encoder)));
}

void RecorderMetrics::set_encoder(std::string encoder) {
    std::lock_guard lk(mu_);
    encoder_ = std::move(encoder);
}

void RecorderMetrics::set_path(const std::string& path) {
    std::lock_guard lk(mu_);
    path_ = path;
}

void RecorderMetrics::set_size(std::uint32_t width, std::uint32_t height) {
    std::lock_guard lk(mu_);
    width_ = width;
    height_ = height;
}

std::string RecorderMetrics::encoder() const {
    std::lock_guard lk(mu_);
    return encoder_;
}

std::string RecorderMetrics::path() const {
    std::lock_guard lk(mu_);
    return path_;
}

std::pair<std::uint32_t, std::uint32_t> RecorderMetrics::size() const {
    std::lock_guard lk(mu_);
    return {width_, height_};
}

// Each getter locks mu_ for itself, so this method must not hold the mutex while it calls them.
RecordingTech RecorderMetrics::to_tech(const std::string& quality, bool vfr) const {
    RecordingTech t;
    t.encoder = encoder_name_of(encoder());
    t.path = path();
    std::tie(t.width, t.height) = size();
    t.quality = quality;
    t.fps = fps_;
    t.vfr = vfr;
    if (auto ms = first_frame_epoch_ms.load(); ms != 0) t.first_frame_epoch_ms = ms;
    return t;
}

std::uint64_t RecorderMetrics::count_written_frame() {
    std::uint64_t before = frames_written.fetch_add(1);
    if (before == 0) {
        std::uint64_t none = 0;
        // Succeeds only while the value is still 0, so a capture time noted earlier stays.
        first_frame_epoch_ms.compare_exchange_strong(none, now_epoch_ms());
    }
    return before;
}

// A steady_clock time has no calendar date, so the frame's age is measured on that clock and taken
// off the wall clock: captured 40 ms ago at wall time 1,000,000 gives 999,960.
void RecorderMetrics::note_first_capture(std::chrono::steady_clock::time_point when) {
    if (first_frame_epoch_ms.load() != 0) return;
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - when);
    const std::uint64_t now = now_epoch_ms();
    // A `when` in the future, or an age beyond the wall clock itself, counts as now; the unsigned
    // subtraction would otherwise wrap.
    const std::uint64_t at = age.count() > 0 && static_cast<std::uint64_t>(age.count()) < now
                                 ? now - static_cast<std::uint64_t>(age.count())
                                 : now;
    std::uint64_t none = 0;
    first_frame_epoch_ms.compare_exchange_strong(none, at);
}

void RecorderMetrics::add_frame_time_us(std::uint64_t us) {
    cb_total_us.fetch_add(us);
    cb_count.fetch_add(1);
    raise_max(cb_max_us, us);
}

// The limits are 1.25 and 1.5 nominal intervals, in integer arithmetic. At 60 fps nominal is
// 166,666, so a gap of 200,000 is on time, 240,000 late and 333,333 a lost frame. A long gap still
// adds just one to lost_frame.
void RecorderMetrics::count_cadence(std::uint64_t pts) {
    std::uint64_t prev = last_pts.exchange(pts);
    // The maximum value marks "no frame yet". The first pts, or one that does not rise, only
    // becomes the new reference.
    if (prev == std::numeric_limits<std::uint64_t>::max() || pts <= prev) return;
    const std::uint64_t nominal = 10'000'000ull / (fps_ == 0 ? 1 : fps_);
    const std::uint64_t gap = pts - prev;
    if (gap * 4 <= nominal * 5)
        on_time.fetch_add(1);
    else if (gap * 2 <= nominal * 3)
        late.fetch_add(1);
    else
        lost_frame.fetch_add(1);
    raise_max(worst_gap_us, gap / 10);
}

std::string recording_tech_to_json(const RecordingTech& t) { return strict_json::to_text(t); }

core::Result<RecordingTech> recording_tech_from_json(const std::string& json) {
    auto r = strict_json::from_text<RecordingTech>(json);
    if (!r.ok()) return core::Error{core::Errc::Invalid, r.error};
    return std::move(*r.value);
}

std::uint64_t process_cpu_time_100ns() {
    rusage ru{};
    if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
    auto tv = [](const timeval& v) {
        return static_cast<std::uint64_t>(v.tv_sec) * 10'000'000ull + static_cast<std::uint64_t>(v.tv_usec) * 10ull;
    };
    return tv(ru.ru_utime) + tv(ru.ru_stime);
}

namespace {

// The affinity mask comes first because it holds the processors this process may really use. The
// result is at least 1, as the sampler divides by it.
double processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

}  // namespace

std::string gpu_load_text(std::optional<double> percent) {
    return percent ? fmt::format("{:.1f}%", *percent) : std::string("n/a");
}

std::string vram_text(std::optional<std::uint64_t> bytes) {
    return bytes ? fmt::format("{}MB", *bytes >> 20) : std::string("n/a");
}

std::string metrics_line_text(const MetricsLine& l) {
    return fmt::format(
        "metrics: path={} enc={} fps={:.1f}/{} cpu={:.1f}% gpu_3d={} gpu_enc={} gpu_copy={} vram={} "
        "cb_avg={}us cb_max={}us verr={}",
        l.path, l.encoder, l.fps, l.nominal_fps, l.cpu, gpu_load_text(l.gpu_3d), gpu_load_text(l.gpu_enc),
        gpu_load_text(l.gpu_copy), vram_text(l.vram_bytes), l.cb_avg_us, l.cb_max_us, l.verr);
}

void metrics_sampler_main(std::shared_ptr<RecorderMetrics> metrics, std::shared_ptr<std::atomic<bool>> stop,
                          MetricsSamplerOptions options) {
    constexpr log::ModuleLogger<"korvalen::recorder::metrics"> lg;
    constexpr log::ModuleLogger<"korvalen::recorder::metrics::gpu"> gpu_lg;
    using clock = std::chrono::steady_clock;
    const double cpus = processor_count();
    // The adapter, the engine counters and the memory sources are found once; a source that
    // does not answer leaves its figures "n/a" for the whole recording.
    platform::gpu::GpuUsageReader gpu(options.gpu, clock::now());

    std::uint64_t prev_frames = 0, prev_errors = 0;
    auto prev_at = clock::now();
    std::optional<std::pair<std::uint64_t, clock::time_point>> prev_cpu;
    bool first = true;

    for (;;) {
        // Twenty sleeps of 100 ms with a check before and after each one, so a stop during the
        // last sleep still prevents another line.
        for (int i = 0; i <= 20; ++i) {
            if (stop->load()) return;
            if (i < 20) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        auto now = clock::now();
        MetricsLine line;
        // The period is measured, since sleeps overshoot: 119 frames in 2.01 s give 59.2 fps.
        double period = std::chrono::duration<double>(now - prev_at).count();
        std::uint64_t frames = metrics->frames_written.load();
        std::uint64_t errors = metrics->frame_errors.load();
        std::uint64_t d_frames = frames > prev_frames ? frames - prev_frames : 0;
        line.verr = errors > prev_errors ? errors - prev_errors : 0;
        line.fps = period > 0 ? d_frames / period : 0.0;
        line.nominal_fps = metrics->fps();

        // Reading and clearing in one step loses no addition made meanwhile, and makes the maximum
        // that of this period alone.
        std::uint64_t total = metrics->cb_total_us.exchange(0);
        std::uint64_t count = metrics->cb_count.exchange(0);
        line.cb_max_us = metrics->cb_max_us.exchange(0);
        line.cb_avg_us = count ? total / count : 0;

        std::uint64_t cpu_now = process_cpu_time_100ns();
        auto cpu_at = clock::now();
        // The first line has no earlier reading to compare with and reports 0%.
        if (prev_cpu) {
            double elapsed_100ns =
                std::chrono::duration<double, std::ratio<1, 10'000'000>>(cpu_at - prev_cpu->second).count();
            if (elapsed_100ns > 0 && cpus > 0) {
                // Two of eight processors busy for 2 s: 40,000,000 used of 20,000,000 * 8 gives
                // 25%.
                double used = cpu_now > prev_cpu->first ? double(cpu_now - prev_cpu->first) : 0.0;
                line.cpu = used / (elapsed_100ns * cpus) * 100.0;
            }
        }

        const auto g = gpu.sample(clock::now());
        if (first)
            for (const auto& e : g.engines) gpu_lg()->info("metrics gpu-dump: {} = {:.2f}%", e.name, e.percent);
        line.gpu_3d = g.load_3d;
        line.gpu_enc = g.load_encode;
        line.gpu_copy = g.load_copy;
        line.vram_bytes = g.vram_bytes;
        line.path = metrics->path();
        line.encoder = metrics->encoder();
        lg()->info("{}", metrics_line_text(line));

        first = false;
        prev_frames = frames;
        prev_errors = errors;
        // The time from the top of the pass, not the present one, so the time spent on sampling
        // and logging belongs to the next period.
        prev_at = now;
        prev_cpu = std::make_pair(cpu_now, cpu_at);
    }
}

std::thread spawn_metrics_sampler(std::shared_ptr<RecorderMetrics> metrics, std::shared_ptr<std::atomic<bool>> stop,
                                  MetricsSamplerOptions options) {
    return util::start_thread("recorder-metric", metrics_sampler_main, std::move(metrics), std::move(stop),
                              std::move(options));
}

}  // namespace korvalen::recorder
