// Capture of one audio source on its own thread: the microphone (a sound-server source), one
// application (its playing stream, recorded from its sink's monitor and followed when it
// restarts or moves), or everything the default output plays. Every packet becomes one chunk of
// 48 kHz stereo 16-bit samples, stamped with its position on the recording's clock, gated (the
// microphone) and handed to the mixer through a bounded queue without ever waiting.
#pragma once

#include "core/error.hpp"
#include "recorder/audio/queue.hpp"
#include "recorder/audio/sources.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvalen::platform::pulse {
class Connection;
struct SampleSpec;
}  // namespace korvalen::platform::pulse

namespace korvalen::recorder::audio {

// One converted packet of one source.
struct AudioChunk {
    std::vector<int16_t> samples;  // interleaved stereo at 48 kHz; n frames = 2n samples
    uint32_t source_index = 0;
    uint64_t position = 0;  // first frame, in 48 kHz frames since the recording epoch
};

using ChunkQueue = BoundedQueue<AudioChunk>;
constexpr std::size_t kChunkQueueCapacity = 256;

struct CaptureParams {
    uint32_t source_index = 0;
    AudioSource source;
    std::shared_ptr<ChunkQueue> chunks;
    std::shared_ptr<std::atomic<bool>> stop;
    std::chrono::steady_clock::time_point epoch;
    bool gate_on = false;
    float gate_threshold = 0.01f;
    bool level_logging = false;
};

// Places chunks on the recording's clock: a chunk of n frames read at `now` ends at `now`;
// consecutive chunks are contiguous, and the stream jumps forward (never back) once it has
// fallen more than 20 ms behind the clock (after a pause in which the source sent nothing).
// A lag of less than 200 ms moves the stream only when it lasts 100 ms: a sound server on a
// busy machine delivers late now and then, and jumping on each late delivery would shift the
// source later and later against the video.
class ChunkClock {
public:
    explicit ChunkClock(std::chrono::steady_clock::time_point epoch) : epoch_(epoch) {}
    uint64_t stamp(uint64_t frames, std::chrono::steady_clock::time_point now);

private:
    std::chrono::steady_clock::time_point epoch_;
    uint64_t running_ = 0;
    bool first_ = true;
    std::optional<std::chrono::steady_clock::time_point> lag_since_;  // a small lag first seen
    uint64_t min_lag_ = 0;                                            // the smallest lag seen since then, in frames
};

// Frames at 48 kHz from `epoch` to `now` (0 before the epoch).
uint64_t frames_since(std::chrono::steady_clock::time_point epoch, std::chrono::steady_clock::time_point now);

// The thread body: opens the source, captures until the stop flag is set. A source that cannot
// be opened ends with WARN "audio source ended: …"; an application that is not running is
// skipped with a WARN. A source that goes away while recording stays silent; an application
// source picks up its next stream.
void audio_capture_thread_main(CaptureParams params);

// The capture device to use for `device_id`: that source when it exists, else (WARN "mic device
// '…' unavailable (…); using default") the default source. NotFound when there is neither.
core::Result<std::string> open_mic_device(platform::pulse::Connection& pa, const std::optional<std::string>& device_id);

// Takes the whole frames out of `pending` (a partial frame stays for the next read) and returns
// them as 48 kHz stereo 16-bit samples; empty when no whole frame is there.
std::vector<int16_t> take_stereo_48k(std::vector<uint8_t>& pending, const platform::pulse::SampleSpec& spec);

// Process ids whose executable name (file name of /proc/<pid>/exe, of argv[0] — also with
// Windows separators, as under Wine — or the short comm name) equals `name` ignoring case.
std::vector<uint32_t> find_processes_by_name(const std::string& name);

}  // namespace korvalen::recorder::audio
