// Recording metrics: the shared per-recording counters (`RecorderMetrics`), the record of how a
// recording was made (`RecordingTech`, stored as JSON in the library) and the finished
// recording (`RecordingOutcome`). The resource sampler that logs the counters every two seconds
// lives here too (`spawn_metrics_sampler`).
//
//   auto m = RecorderMetrics::create(60, "cpu");
//   m->set_path("cpu");
//   m->frames_written.fetch_add(1);
//   RecordingTech t = m->to_tech("high", /*vfr=*/false);
//   std::string json = recording_tech_to_json(t);
//
// The JSON form of RecordingTech is declared once, in records_json.hpp.
#pragma once

#include "core/error.hpp"
#include "platform/gpu/usage.hpp"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace korvalen::recorder {

struct RecordingTech {
    std::uint32_t fps = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string encoder;  // the encoder's name (the part after the last "→" of the metrics text)
    std::string path;     // "cpu", "gpu-dxgi", "gpu-blur-bgra", or "init"
    bool vfr = false;
    std::string quality;
    std::string app_version = KORVALEN_VERSION;  // the build's version
    std::optional<std::uint64_t> first_frame_epoch_ms;

    friend bool operator==(const RecordingTech&, const RecordingTech&) = default;
};

// The successful result of a recording.
struct RecordingOutcome {
    std::string path;  // the written MP4 video
    RecordingTech tech;

    friend bool operator==(const RecordingOutcome&, const RecordingOutcome&) = default;
};

// Compact JSON, keys in declaration order, `first_frame_epoch_ms` null when absent. Never throws
// (invalid UTF-8 is replaced).
std::string recording_tech_to_json(const RecordingTech& tech);

// Reads the JSON form strictly (a key given twice, a fraction where an integer belongs or a value
// out of range refuses it). The first eight keys are required; `first_frame_epoch_ms` may be
// missing or null. Fails with Invalid and the reader's message (naming a missing key as
// "missing field `vfr`").
core::Result<RecordingTech> recording_tech_from_json(const std::string& json);

// Shared by the recording path's threads, the sampler and `to_tech`. Counters are atomics that
// only the recording paths write (the sampler exchanges the cb_* ones with 0); the three texts
// and the size are behind their own mutexes, held only for a copy or a replacement.
class RecorderMetrics {
public:
    static std::shared_ptr<RecorderMetrics> create(std::uint32_t fps, std::string encoder);

    void set_encoder(std::string encoder);
    void set_path(const std::string& path);
    void set_size(std::uint32_t width, std::uint32_t height);

    std::string encoder() const;
    std::string path() const;
    std::pair<std::uint32_t, std::uint32_t> size() const;
    std::uint32_t fps() const { return fps_; }

    // Condenses the metrics into the record stored with the recording.
    RecordingTech to_tech(const std::string& quality, bool vfr) const;

    // Counts one successfully written frame; the first one stores `first_frame_epoch_ms` (now,
    // UTC ms since 1970). Returns the count before the increment.
    std::uint64_t count_written_frame();
    // The first frame that entered the recording was captured at `when`: its wall-clock time is
    // the recording's first-frame time (the lead-in's anchor), however long the encoder then took
    // to take it. Only the first call counts; without one, the first written frame's time serves.
    void note_first_capture(std::chrono::steady_clock::time_point when);
    // Adds one timed frame (write or encode time) to the cb_* counters.
    void add_frame_time_us(std::uint64_t us);

    std::atomic<std::uint64_t> frames_written{0};
    std::atomic<std::uint64_t> frame_errors{0};
    std::atomic<std::uint64_t> first_frame_epoch_ms{0};  // 0: none yet
    std::atomic<std::uint64_t> cb_total_us{0};
    std::atomic<std::uint64_t> cb_max_us{0};
    std::atomic<std::uint64_t> cb_count{0};
    // GPU cadence counters.
    std::atomic<std::uint64_t> on_time{0};
    std::atomic<std::uint64_t> late{0};
    std::atomic<std::uint64_t> lost_frame{0};
    std::atomic<std::uint64_t> worst_gap_us{0};
    std::atomic<std::uint64_t> last_pts{std::numeric_limits<std::uint64_t>::max()};
    std::atomic<std::uint64_t> encoder_wait_us{0};
    // What the bounded hand-offs between threads refused (every drop is counted here).
    std::atomic<std::uint64_t> dropped_frames{0};        // video frames refused by a full queue
    std::atomic<std::uint64_t> dropped_audio_blocks{0};  // audio blocks refused or discarded
    std::atomic<std::uint64_t> resized_frames{0};        // frames fitted after a window resize

    // GPU path: records one output interval ending at `pts` (100-ns units) in the cadence counters.
    void count_cadence(std::uint64_t pts);

private:
    RecorderMetrics(std::uint32_t fps, std::string encoder) : fps_(fps), encoder_(std::move(encoder)) {}

    const std::uint32_t fps_;
    mutable std::mutex mu_;                 // guards encoder_, path_, size_
    std::string encoder_;                   // guarded by mu_
    std::string path_ = "init";             // guarded by mu_
    std::uint32_t width_ = 0, height_ = 0;  // guarded by mu_
};

// The encoder name that reaches RecordingTech: the text after the last "→", trimmed.
std::string encoder_name_of(const std::string& encoder_text);

// Where the sampler reads the graphics figures (tests point it at a fixture tree).
struct MetricsSamplerOptions {
    platform::gpu::GpuUsageOptions gpu;
};

// Starts the sampler thread (named "recorder-metric": Linux thread names hold 15 characters).
// It logs one line every two seconds (target korvalen::recorder::metrics) until `stop` is set;
// the first line is preceded by one "metrics gpu-dump: " line per graphics engine reading
// (target korvalen::recorder::metrics::gpu). The caller sets `stop` and joins the thread.
std::thread spawn_metrics_sampler(std::shared_ptr<RecorderMetrics> metrics, std::shared_ptr<std::atomic<bool>> stop,
                                  MetricsSamplerOptions options = {});

// The sampler's body; returns within ~100 ms of `stop` being set.
void metrics_sampler_main(std::shared_ptr<RecorderMetrics> metrics, std::shared_ptr<std::atomic<bool>> stop,
                          MetricsSamplerOptions options = {});

// One line of the sampler, field by field.
struct MetricsLine {
    std::string path;
    std::string encoder;
    double fps = 0;  // measured over the period
    std::uint32_t nominal_fps = 0;
    double cpu = 0;                                   // percent of all processors
    std::optional<double> gpu_3d, gpu_enc, gpu_copy;  // percent; none: nothing measures it
    std::optional<std::uint64_t> vram_bytes;          // none: nothing tells
    std::uint64_t cb_avg_us = 0, cb_max_us = 0;
    std::uint64_t verr = 0;  // failed frames of the period
};

// "metrics: path=gpu-dxgi enc=auto→h264_vaapi fps=59.9/60 cpu=7.5% gpu_3d=n/a gpu_enc=12.0%
// gpu_copy=0.0% vram=812MB cb_avg=850us cb_max=2100us verr=0"
std::string metrics_line_text(const MetricsLine& line);
// "12.3%", or "n/a" for none.
std::string gpu_load_text(std::optional<double> percent);
// Whole MiB followed by "MB" ("812MB"), or "n/a" for none.
std::string vram_text(std::optional<std::uint64_t> bytes);

// Processor time (user + system) of this process in 100-ns units; 0 when unavailable.
std::uint64_t process_cpu_time_100ns();

}  // namespace korvalen::recorder
