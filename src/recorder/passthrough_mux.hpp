// The MP4 muxer of the GPU recording path: stores the hardware encoder's samples unchanged and
// encodes the mixed sound to AAC (48 kHz stereo, 128 kbit/s).
//
//   auto c = PassthroughMux::create(path, encoder.context(), /*audio=*/true);
//   VideoSampleQueue q;                       // keeps samples while no mux exists yet
//   q.push(std::move(samples));
//   q.write_into(*c.mux, counters);           // from the first key frame, in order
//   c.mux->write_audio(pcm, bytes, block_time - audio_origin, duration);
//   c.mux->finalize();
//
// Times are 100-ns units on the video's time line. The file is fragmented MP4 (a fragment per key
// frame, empty moov), so a crash keeps what was written. Audio is never written out of order:
// a block (or the part of it) that lies before the end of the sound already written — for
// example captured before the audio origin — is dropped or trimmed; a gap of more than 100 ms is
// filled with silence so that the sound stays on the video's time line.
#pragma once

#include "recorder/gpu_encoder.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

struct AVCodecContext;

namespace korvalen::recorder {

// How one audio block is laid on the time line, in frames at 48 kHz: skip `skip` frames of its
// start, and put `silence` frames of silence before the rest. `write` is false when nothing of
// the block remains.
struct AudioPlacement {
    std::uint64_t skip = 0;
    std::uint64_t silence = 0;
    bool write = true;
};
// `next` is the position (frames) where the sound written so far ends; `start` the block's
// position (frames, may be negative: before the origin); `frames` its length.
AudioPlacement place_audio_block(std::int64_t next, std::int64_t start, std::uint64_t frames);

class PassthroughMux {
public:
    struct Created {
        std::unique_ptr<PassthroughMux> mux;  // null on failure
        std::string error;
    };
    // `video` is the opened encoder whose samples will be written (codec, size, extradata).
    static Created create(const std::filesystem::path& path, const AVCodecContext* video, bool audio);
    ~PassthroughMux();
    PassthroughMux(const PassthroughMux&) = delete;
    PassthroughMux& operator=(const PassthroughMux&) = delete;

    // "WriteSample video: …" on failure.
    std::string write_video(const EncodedSample& sample);
    // Interleaved 16-bit stereo PCM at 48 kHz; `time` relative to the video's time line.
    std::string write_audio(const std::uint8_t* pcm, std::size_t bytes, std::int64_t time, std::int64_t duration);
    // Writes what the audio encoder holds and the trailer. "PassthroughMux Finalize: …".
    std::string finalize();
    bool has_audio() const;
    // Why the file refuses data (a full disk, a size limit, an I/O error: nothing more can be
    // written to it); none while it takes data.
    std::optional<std::string> file_refused() const;
    // Audio frames dropped or trimmed because they lay before sound already written.
    std::uint64_t audio_frames_dropped() const;

    struct Impl;

private:
    explicit PassthroughMux(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Video samples waiting for the muxer. The encoder's first outputs may arrive before the muxer
// can be created (or its creation fails and is retried at the next tick): they wait here instead
// of being lost. When the queue grows past its limit, the oldest group of pictures goes first, so
// the queue always starts with a key frame.
class VideoSampleQueue {
public:
    explicit VideoSampleQueue(std::size_t max_samples = 600) : max_(max_samples) {}
    void push(EncodedSample&& s);
    std::size_t size() const { return samples_.size(); }
    bool empty() const { return samples_.empty(); }
    // Samples given up (queue limit, or no key frame before them).
    std::uint64_t dropped() const { return dropped_; }

    struct Result {
        std::uint64_t written = 0;
        std::uint64_t errors = 0;
        std::string first_error;
    };
    // Writes every waiting sample in order; a sample whose write fails is counted as an error,
    // never as written.
    Result write_into(PassthroughMux& mux);

private:
    void trim_to_key_frame();
    std::deque<EncodedSample> samples_;
    std::size_t max_;
    std::uint64_t dropped_ = 0;
    bool keyed_ = false;  // the first key frame has been queued
};

}  // namespace korvalen::recorder
