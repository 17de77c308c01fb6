/*
 * Turns the recorder's configuration into a running audio pipeline. Both public start functions go
 * through start_from_config, which copies the audio settings, collects the sources and builds the
 * spec from them. They differ only in the counter put in MixerOutput, which decides whether the
 * mixer counts and logs refused blocks.
 */
#include "recorder/audio/pipeline.hpp"
#include "recorder/audio/pipeline_start.hpp"
#include "recorder/audio/sources.hpp"

#include "settings/settings.hpp"

namespace korvalen::recorder::audio {

AudioSettings audio_settings_of(const settings::RecorderConfig& cfg) {
    AudioSettings s;
    s.audio_apps = cfg.audio_apps;
    s.record_desktop = cfg.record_desktop;
    s.record_mic = cfg.record_mic;
    s.mic_device_id = cfg.mic_device_id;
    // Still in dB here; pipeline_spec_of converts it to the linear threshold.
    s.mic_gate_db = cfg.mic_gate_db;
    s.mic_volume = cfg.mic_volume;
    s.desktop_volume = cfg.desktop_volume;
    // Ends up as level_logging in each source's capture parameters.
    s.metrics_logging = cfg.metrics_logging;
    return s;
}

namespace {

std::unique_ptr<AudioPipeline> start_from_config(const settings::RecorderConfig& cfg,
                                                 const std::filesystem::path& video,
                                                 std::shared_ptr<std::atomic<bool>> stop,
                                                 std::chrono::steady_clock::time_point epoch, MixerOutput out) {
    // One copy serves both the choice of sources and their gains, so the two cannot disagree.
    const AudioSettings s = audio_settings_of(cfg);
    auto sources = collect_audio_sources(s);
    if (sources.empty()) return nullptr;
    return start_audio_pipeline(pipeline_spec_of(s, std::move(sources)), video, std::move(stop), epoch, std::move(out));
}

}  // namespace

std::unique_ptr<AudioPipeline> start_audio_pipeline_cpu(const settings::RecorderConfig& cfg,
                                                        const std::filesystem::path& video_path_without_ext,
                                                        std::shared_ptr<std::atomic<bool>> stop,
                                                        std::chrono::steady_clock::time_point epoch, MixSink sink) {
    // The null counter is what makes the mixer drop refused blocks without a word.
    return start_from_config(cfg, video_path_without_ext, std::move(stop), epoch,
                             MixerOutput{std::move(sink), nullptr});
}

std::unique_ptr<AudioPipeline> start_audio_pipeline_gpu(const settings::RecorderConfig& cfg,
                                                        const std::filesystem::path& video_path_without_ext,
                                                        std::shared_ptr<std::atomic<bool>> stop,
                                                        std::chrono::steady_clock::time_point epoch, MixSink sink,
                                                        std::shared_ptr<std::atomic<uint64_t>> dropped) {
    // A null counter would mark this as the CPU path in the mixer and silence its warnings, so a
    // caller that passes none gets a private one.
    if (!dropped) dropped = std::make_shared<std::atomic<uint64_t>>(0);
    return start_from_config(cfg, video_path_without_ext, std::move(stop), epoch,
                             MixerOutput{std::move(sink), std::move(dropped)});
}

}  // namespace korvalen::recorder::audio
