// Mp4Writer: the software H.264 + AAC MP4 writer of the CPU recording path (FFmpeg libraries:
// libx264, the native aac encoder, libswscale, libavformat).
//
//   Mp4WriterOptions o{.path = p, .width = 1920, .height = 1080, .fps = 60, .bitrate = 16'000'000,
//                      .audio = true};
//   auto w = Mp4Writer::create(o);            // error text on failure
//   w.writer->write_video(bgra, 2560, 1440, t, d);  // any input size: fitted into 1920×1080
//   w.writer->write_audio(pcm, bytes, t, d);
//   w.writer->finalize();
//
// Video: yuv420p limited range with the BT.601 matrix (tagged so; BT.709 primaries and transfer),
// constant bit rate (bit rate = max rate, 1 s buffer), no B-frames, a key frame every two
// seconds, preset "veryfast". Input frames are 8-bit BGRA/BGRX,
// rows tightly packed; a frame whose size differs from the output size is scaled into it with its
// aspect ratio kept (black bars where the aspect differs), so a resized window keeps recording.
// Times are 100-ns units since the recording's epoch; the stream time base is 1/10,000,000, and
// time stamps that do not increase are moved just past the previous one.
// Audio: 16-bit signed little-endian stereo at 48 kHz in, AAC-LC 128 kbit/s out. Blocks are laid
// end to end; a block that starts more than 100 ms after the previous one ended gets silence
// in between, so audio stays on the recording's timeline.
// Container: fragmented MP4 (empty moov, a fragment at least every second), so a crash or power
// loss leaves a playable file up to the last fragment; the finished file is an ordinary MP4 for
// players and ffprobe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvalen::recorder {

struct Mp4WriterOptions {
    std::filesystem::path path;
    std::uint32_t width = 0;  // output size; even, at least 2
    std::uint32_t height = 0;
    std::uint32_t fps = 60;             // at least 1
    std::uint32_t bitrate = 4'000'000;  // bits per second
    bool audio = false;                 // add the AAC stream (stream 1)
    bool fragmented = true;
    std::string preset = "veryfast";
};

// Bytes of an I420 frame in one buffer: the Y plane (width × height), then the U and the V plane
// ((width + 1) / 2 × (height + 1) / 2 each), rows tightly packed.
std::size_t i420_size(std::uint32_t width, std::uint32_t height);

// Takes back a buffer lent to the writer.
using BufferReturn = std::function<void(std::vector<std::uint8_t>&&)>;

class Mp4Writer {
public:
    struct Created {
        std::unique_ptr<Mp4Writer> writer;  // null on failure
        std::string error;                  // "<step>: <FFmpeg's error text>"
    };
    // Opens the file and the encoders and writes the header.
    static Created create(const Mp4WriterOptions& options);

    // Finalises when still open (errors then only logged).
    ~Mp4Writer();
    Mp4Writer(const Mp4Writer&) = delete;
    Mp4Writer& operator=(const Mp4Writer&) = delete;

    // The video encoder's name ("libx264").
    std::string encoder_name() const;

    // Each returns an empty text on success, else the error text.
    std::string write_video(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::int64_t time,
                            std::int64_t duration);
    // An I420 frame (layout of `i420_size`) handed over with its buffer. A frame of the output
    // size goes to the encoder without a copy; any other size is scaled into the output first.
    // `give_back` receives the buffer once nothing refers to it any more (also on failure), on
    // this thread or an encoder thread.
    std::string write_video_i420(std::vector<std::uint8_t>&& planes, std::uint32_t width, std::uint32_t height,
                                 std::int64_t time, std::int64_t duration, BufferReturn give_back);
    std::string write_audio(const std::uint8_t* pcm, std::size_t bytes, std::int64_t time, std::int64_t duration);
    // Flushes the encoders and writes the trailer; the file is complete afterwards.
    std::string finalize();

    // Frames that were scaled into the output with a size other than the first frame's.
    std::uint64_t fitted_frames() const;
    // The file refused data (a full disk, a size limit, an I/O error): nothing more can be
    // written to it.
    bool file_refused() const;

    struct Impl;

private:
    explicit Mp4Writer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Routes FFmpeg's own log (av_log) into ours, target korvalen::ffmpeg, INFO and above. Idempotent.
void install_ffmpeg_log();

// FFmpeg's text for one of its error codes (AVERROR(...)).
std::string av_error_text(int code);

}  // namespace korvalen::recorder
