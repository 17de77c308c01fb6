// The pipeline start below the settings: a given list of sources with their gains. The two
// start functions of pipeline.hpp build this from RecorderConfig; tests use it directly.
#pragma once

#include "recorder/audio/mixer.hpp"
#include "recorder/audio/pipeline.hpp"
#include "recorder/audio/sources.hpp"

namespace korvalen::recorder::audio {

struct PipelineSpec {
    std::vector<AudioSource> sources;
    std::vector<float> gains;      // one per source
    float gate_threshold = 0.01f;  // linear RMS; applied to microphone sources
    bool level_logging = false;
};

PipelineSpec pipeline_spec_of(const AudioSettings& s, std::vector<AudioSource> sources);

// Starts one capture thread per source, the mixer and the side-track writer. nullptr when
// `spec.sources` is empty.
std::unique_ptr<AudioPipeline> start_audio_pipeline(PipelineSpec spec, const std::filesystem::path& video_path,
                                                    std::shared_ptr<std::atomic<bool>> stop,
                                                    std::chrono::steady_clock::time_point epoch, MixerOutput out);

}  // namespace korvalen::recorder::audio
