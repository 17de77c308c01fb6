// The mixer of a recording: sums the sources' chunks with their gains on the recording's clock
// and emits contiguous blocks of 16-bit stereo, clipped once on the sum.
//
// The mix starts at the recording epoch and is driven by the chunks as well as by the clock: it
// runs 100 ms (4,800 frames) behind the furthest chunk end, and at most 500 ms behind the clock,
// so stretches in which no source delivers (a paused game, a closed voice chat, every source
// gone) leave as silence in time, keeping sound and video aligned. The clock's half second is
// room for a busy machine, whose sound server delivers every source in bursts up to a few
// hundred milliseconds late: that sound is still mixed in its place. What of a chunk lies
// before the emitted position (more than about 100 ms behind the furthest source, or half a
// second behind the clock) is left out of the mix; the whole chunk reaches its side track.
#pragma once

#include "recorder/audio/capture.hpp"
#include "recorder/audio/pipeline.hpp"
#include "recorder/audio/sidecar.hpp"

#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace korvalen::recorder::audio {

constexpr uint64_t kMixLatencyFrames = 4800;     // behind the furthest source
constexpr uint64_t kClockLatencyFrames = 24000;  // behind the clock

// 48 kHz frames → 100-ns units, truncating.
inline int64_t frames_to_hns(uint64_t frames) { return static_cast<int64_t>(frames) * 10'000'000 / 48'000; }

// The mix buffer and its positions; not thread-safe (the mixer thread owns it).
class MixBuffer {
public:
    explicit MixBuffer(std::vector<float> gains) : gains_(std::move(gains)) {}

    // Mixes a chunk in at its position (with its source's gain). The frames before the emitted
    // position came too late and are left out (false then); the rest of the chunk goes in.
    bool add(const AudioChunk& chunk);
    // Emits everything before `target` (silence where no source delivered) as one block;
    // nothing when `target` is not beyond the emitted position.
    std::optional<MixBlock> flush(uint64_t target);

    uint64_t furthest() const { return furthest_; }
    uint64_t emitted() const { return emitted_; }

private:
    std::vector<float> gains_;
    std::deque<std::pair<int32_t, int32_t>> buf_;  // frames from emitted_ on
    uint64_t emitted_ = 0;
    uint64_t furthest_ = 0;
};

// How the mixer delivers blocks and accounts for refused ones.
struct MixerOutput {
    MixSink sink;
    // GPU path: refused blocks are counted here and logged; CPU path: null (dropped silently).
    std::shared_ptr<std::atomic<uint64_t>> dropped;
};

// The mixer thread body: runs until the stop flag is set and the chunk queue is empty, then
// emits everything (up to the later of the last chunk end and the clock), finishes the side
// tracks and returns.
void run_mixer(std::shared_ptr<ChunkQueue> chunks, MixerOutput out, SidecarWriter& sidecars, std::vector<float> gains,
               std::shared_ptr<std::atomic<bool>> stop, std::chrono::steady_clock::time_point epoch);

}  // namespace korvalen::recorder::audio
