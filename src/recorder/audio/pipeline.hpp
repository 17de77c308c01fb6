// The audio pipeline of one recording: one capture thread per audio source, one mixer thread
// that sums the sources on the recording's clock and hands contiguous blocks of mixed sound to
// the recording path, and the side-track thread "rec-sidecars" that writes every source
// unmixed into its own .m4a file beside the video.
//
//   auto stop = std::make_shared<std::atomic<bool>>(false);
//   auto epoch = std::chrono::steady_clock::now();
//   auto audio = start_audio_pipeline_cpu(cfg, folder / "recording_20260101_120000", stop, epoch,
//       [&](MixBlock&& b) { return writer.push_audio(std::move(b)); });
//   ...                       // record
//   stop->store(true);        // then:
//   audio.reset();            // joins every audio thread; side tracks are finalised
//
// Threads are joinable and owned by the returned object (not detached), so that a recording
// path, and tests, can stop a pipeline and know that no thread or open file is left behind.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace korvalen::settings {
struct RecorderConfig;
}

namespace korvalen::recorder::audio {

// One block of mixed sound: interleaved stereo signed 16-bit little-endian samples at 48 kHz
// (4 bytes per frame, left first). `time` and `duration` are in 100-ns units since the
// recording epoch. The first block starts at time 0 and consecutive blocks are contiguous (a
// block's time plus duration may differ from the next block's time by one unit through
// truncation); the mix runs about 100 ms behind the sources and goes on as silence, half a
// second behind the clock, while no source delivers, so it stays aligned with the video. A
// block holds at most 1 s.
struct MixBlock {
    std::vector<uint8_t> pcm;
    int64_t time = 0;
    int64_t duration = 0;
};

// Receives the mixed blocks on the mixer thread. Returns false when the receiver is gone or
// full; the block is then dropped (and, on the GPU path, counted). It must not block.
using MixSink = std::function<bool(MixBlock&&)>;

// A running pipeline. Destroying it joins every capture, mixer and side-track thread; the
// caller sets the stop flag first (the destructor sets it too, so a forgotten flag cannot hang).
// When the destructor returns, the last block has gone to the sink and every side track is
// finalised.
class AudioPipeline {
public:
    virtual ~AudioPipeline();

    // Count of side-track chunks that could not be written because the side-track queue was
    // full (oldest dropped) — 0 in a healthy recording.
    virtual uint64_t sidecar_chunks_dropped() const = 0;
    // The side-track paths, one per source in source order (files exist only for sources
    // that delivered sound).
    virtual std::vector<std::filesystem::path> sidecar_paths() const = 0;
};

// CPU path. `video_path_without_ext` names the video file without its extension; the side
// tracks are named after it with "<label>.m4a". Returns nullptr when the settings give no
// audio source (the recording then has no audio stream). The sink is called for every block;
// a false result drops the block silently (the writer has gone).
std::unique_ptr<AudioPipeline> start_audio_pipeline_cpu(const settings::RecorderConfig& cfg,
                                                        const std::filesystem::path& video_path_without_ext,
                                                        std::shared_ptr<std::atomic<bool>> stop,
                                                        std::chrono::steady_clock::time_point epoch, MixSink sink);

// GPU path: like the CPU path, but a block the sink refuses (full or closed) is counted in
// `dropped` and logged (WARN "audio mix backlog full — dropped N block(s)" at the 1st drop and
// every 200th).
std::unique_ptr<AudioPipeline> start_audio_pipeline_gpu(const settings::RecorderConfig& cfg,
                                                        const std::filesystem::path& video_path_without_ext,
                                                        std::shared_ptr<std::atomic<bool>> stop,
                                                        std::chrono::steady_clock::time_point epoch, MixSink sink,
                                                        std::shared_ptr<std::atomic<uint64_t>> dropped);

}  // namespace korvalen::recorder::audio
