// Sample conversions and levels shared by the recording's capture, the microphone level preview
// and the monitor: any captured format to interleaved 16-bit samples, any rate to 48 kHz stereo,
// RMS levels, and the microphone gate.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace korvalen::recorder::audio {

// How one captured sample is stored (little-endian).
enum class SampleEncoding {
    S16 = 1,  // 16-bit integer
    S24,      // 24-bit integer packed in 3 bytes
    S24In32,  // 24-bit integer in the low 3 bytes of a 32-bit word
    S32,      // 32-bit integer
    F32,      // 32-bit float, full scale ±1.0
};

std::size_t bytes_of(SampleEncoding e);

// Takes the first min(channels, 2) samples of each of `frames` frames and converts them by
// their real width to signed 16 bits (floats: clamped to ±1, ×32767, truncated, NaN → 0;
// integers: their upper 16 significant bits).
std::vector<int16_t> samples_to_i16(const uint8_t* data, std::size_t frames, uint32_t channels,
                                    SampleEncoding encoding);

// Interleaved 16-bit samples of `channels` (1 or 2) channels at `rate` → interleaved stereo at
// 48 kHz (linear interpolation; mono fills both channels). Each call stands alone.
std::vector<int16_t> to_stereo_48k(const std::vector<int16_t>& samples, uint32_t rate, uint32_t channels);

// RMS of all samples (full scale 1.0), in double precision; 0 for none.
double rms_of(const std::vector<int16_t>& samples);

// The level shown by the microphone meter: 20·log10(rms) in dB, at least -96 (also for none).
float level_db(const std::vector<int16_t>& samples);

// Noise gate on whole chunks: opens at once when a chunk's RMS reaches the threshold, stays
// open for 200 ms after the level falls below it, then replaces chunks by silence. Starts closed.
class ChunkGate {
public:
    explicit ChunkGate(float threshold) : threshold_(threshold) {}
    // Zeroes `samples` when the gate is (or becomes) closed; returns whether they passed.
    bool apply(std::vector<int16_t>& samples, std::chrono::steady_clock::time_point now);
    bool open() const { return open_; }

private:
    float threshold_;
    bool open_ = false;
    std::optional<std::chrono::steady_clock::time_point> hold_until_;
};

// 10^(db / 20) in single precision: a gate threshold in dB as a linear RMS amplitude.
float gate_threshold_of(float db);

}  // namespace korvalen::recorder::audio
