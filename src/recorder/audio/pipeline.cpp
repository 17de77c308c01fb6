/*
 * Builds and tears down the threads of one recording's sound. A list of sources becomes one
 * capture thread each, all feeding a shared chunk queue that a single mixer thread empties into
 * the sink and the side-track writer. The stop flag and the epoch are common to all of them, so
 * every source is placed on the same clock and one store ends the whole set.
 */
#include "recorder/audio/pipeline.hpp"

#include "recorder/audio/convert.hpp"
#include "recorder/audio/pipeline_start.hpp"
#include "recorder/mmcss.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace korvalen::recorder::audio {

namespace {
constexpr log::ModuleLogger<"korvalen::recorder::audio"> lg;
}  // namespace

AudioPipeline::~AudioPipeline() = default;

namespace {

// Owns the threads of one pipeline. Shutdown: the stop flag is set (by the recording path, or
// here) → capture threads leave within one poll → the mixer drains the queue, emits the rest,
// finishes the side tracks and returns → joined here.
class RunningPipeline final : public AudioPipeline {
public:
    // Constructing sidecars_ already starts the side-track thread, before any capture or mixer
    // thread exists.
    RunningPipeline(std::shared_ptr<std::atomic<bool>> stop, std::vector<std::filesystem::path> paths)
        : stop_(std::move(stop)), sidecars_(std::move(paths)) {}

    // The flag must be set before the joins, since the mixer loop ends only once it sees it. A
    // std::thread destroyed while joinable terminates the program, and the joinable tests let a
    // partly started pipeline pass through here too.
    ~RunningPipeline() override {
        stop_->store(true);
        for (auto& t : captures_)
            if (t.joinable()) t.join();
        if (mixer_.joinable()) mixer_.join();
    }

    uint64_t sidecar_chunks_dropped() const override { return sidecars_.dropped(); }
    std::vector<std::filesystem::path> sidecar_paths() const override { return sidecars_.paths(); }

    std::shared_ptr<std::atomic<bool>> stop_;
    // The mixer thread uses this through a plain pointer, so it must outlive that thread; the
    // destructor body joins the mixer before members are destroyed.
    SidecarWriter sidecars_;
    std::vector<std::thread> captures_;
    std::thread mixer_;
};

}  // namespace

PipelineSpec pipeline_spec_of(const AudioSettings& s, std::vector<AudioSource> sources) {
    PipelineSpec spec;
    // Gains are computed before the list is moved away on the next line. gains[i] belongs to
    // sources[i], the same index the chunks carry.
    for (const auto& src : sources) spec.gains.push_back(gain_of(src, s));
    spec.sources = std::move(sources);
    spec.gate_threshold = gate_threshold_of(s.mic_gate_db);
    spec.level_logging = s.metrics_logging;
    return spec;
}

static std::unique_ptr<AudioPipeline> start_threads(PipelineSpec spec, const std::filesystem::path& video_path,
                                                    std::shared_ptr<std::atomic<bool>> stop,
                                                    std::chrono::steady_clock::time_point epoch, MixerOutput out);

std::unique_ptr<AudioPipeline> start_audio_pipeline(PipelineSpec spec, const std::filesystem::path& video_path,
                                                    std::shared_ptr<std::atomic<bool>> stop,
                                                    std::chrono::steady_clock::time_point epoch, MixerOutput out) {
    // Here the stop flag stays untouched, so a null result alone does not mean the recording is
    // ending.
    if (spec.sources.empty()) return nullptr;
    // A thread that cannot be created ends this recording (the half-built pipeline raises the
    // recording's stop flag as it goes), never the program.
    try {
        return start_threads(std::move(spec), video_path, std::move(stop), epoch, std::move(out));
    } catch (const std::system_error& e) {
        lg()->error("audio capture cannot start its threads, the recording stops: {}", e.what());
        return nullptr;
    }
}

static std::unique_ptr<AudioPipeline> start_threads(PipelineSpec spec, const std::filesystem::path& video_path,
                                                    std::shared_ptr<std::atomic<bool>> stop,
                                                    std::chrono::steady_clock::time_point epoch, MixerOutput out) {
    auto chunks = std::make_shared<ChunkQueue>(kChunkQueueCapacity);
    // The pipeline object exists before the first capture thread, so an exception from a later
    // start runs its destructor, which joins the threads already running.
    auto p = std::make_unique<RunningPipeline>(stop, sidecar_paths(spec.sources, video_path));
    for (std::size_t i = 0; i < spec.sources.size(); ++i) {
        CaptureParams cp;
        // This index selects both the gain in the mixer and the side-track path, so it must follow
        // the order of spec.sources.
        cp.source_index = static_cast<uint32_t>(i);
        cp.source = spec.sources[i];
        cp.chunks = chunks;
        cp.stop = stop;
        cp.epoch = epoch;
        // Every source receives the threshold, but the gate is switched on for microphones alone.
        cp.gate_on = std::holds_alternative<MicSource>(spec.sources[i].kind);
        cp.gate_threshold = spec.gate_threshold;
        cp.level_logging = spec.level_logging;
        p->captures_.push_back(util::start_thread("recorder-audio", [cp = std::move(cp)]() mutable {
            const auto reg = mmcss_register(MmcssTask::ProAudio);
            audio_capture_thread_main(std::move(cp));
            mmcss_revert(reg);
        }));
    }
    // Started last; chunks captured meanwhile wait in the bounded queue. The pointer to sidecars_
    // stays valid because the pipeline lives on the heap and only its owner pointer moves on
    // return.
    p->mixer_ = util::start_thread("recorder-mixer", [chunks, out = std::move(out), sc = &p->sidecars_,
                                                      gains = std::move(spec.gains), stop, epoch]() mutable {
        const auto reg = mmcss_register(MmcssTask::ProAudio);
        run_mixer(std::move(chunks), std::move(out), *sc, std::move(gains), std::move(stop), epoch);
        mmcss_revert(reg);
    });
    return p;
}

}  // namespace korvalen::recorder::audio
