// The CPU recording path: frames of the game window are read into memory by the capture thread
// (`start_cpu_capture`, handler `CpuCapture`), handed over a bounded channel (`WriterChannel` of
// `CpuWriterMsg`) to the recording thread, which encodes them with the software H.264 encoder
// together with the mixed audio into one MP4 file (`run_cpu_recording`).
//
//   auto stop = std::make_shared<std::atomic<bool>>(false);
//   std::thread t([&] { result = run_cpu_recording(stop, "/videos/Raid/2026-01-01", cfg); });
//   ... stop->store(true); t.join();
//
// Bounds between the threads (every refusal is counted in RecorderMetrics):
//   capture → writer   at most 8 video frames waiting (`in_flight`), else the frame is dropped
//                      before it is read back (dropped_frames)
//   mixer → writer     at most 512 audio blocks waiting, else the block is refused
//                      (dropped_audio_blocks)
//   audio before the first video frame: at most 10 s kept, oldest discarded (dropped_audio_blocks)
#pragma once

#include "core/backend_error.hpp"
#include "core/error.hpp"
#include "recorder/metrics.hpp"
#include "settings/records.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvalen::recorder {

struct CpuVideoFrame {
    // BGRA, top row first, width × 4 bytes per row; or, when `i420`, the Y, U and V planes of the
    // frame (layout of i420_size in recorder/mux.hpp).
    std::vector<std::uint8_t> pixels;
    std::int64_t time = 0;      // 100-ns units since recording_start
    std::int64_t duration = 0;  // 10,000,000 / fps
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool i420 = false;
};

struct CpuAudioBlock {
    std::vector<std::uint8_t> pcm;  // s16le stereo 48 kHz
    std::int64_t time = 0;          // 100-ns units, same time base
    std::int64_t duration = 0;
};

// One message of the writer channel: a video frame or an audio block.
struct CpuWriterMsg {
    using Video = CpuVideoFrame;
    using Audio = CpuAudioBlock;
    std::variant<Video, Audio> msg;
};

// Bounded multi-producer, single-consumer channel of CpuWriterMsg. It closes when every sending
// end is gone. Producers never block: a full channel refuses the message.
class WriterChannel {
public:
    static constexpr std::size_t kVideoCapacity = 8;
    static constexpr std::size_t kAudioCapacity = 512;

    class Sender {
    public:
        Sender() = default;
        // False when the channel is full (for that kind of message) or the receiver is gone.
        bool try_send(CpuWriterMsg&& m) const;
        explicit operator bool() const { return token_ != nullptr; }
        void reset() { token_.reset(); }

    private:
        friend class WriterChannel;
        struct Token;
        std::shared_ptr<Token> token_;  // copies of one Sender count as one sending end
    };

    WriterChannel();
    ~WriterChannel();
    WriterChannel(const WriterChannel&) = delete;
    WriterChannel& operator=(const WriterChannel&) = delete;

    // A new sending end.
    Sender sender();
    // Moves the next message into `out`; waits at most `timeout`. False on time-out or when
    // closed and empty.
    bool recv_for(CpuWriterMsg& out, std::chrono::milliseconds timeout);
    // True when every sending end is gone and nothing is queued.
    bool closed_and_empty() const;
    std::size_t queued_video() const;

    struct State;

private:
    std::shared_ptr<State> s_;
};

// The encoded size for a captured size: scaled into the box (never enlarged, aspect kept), each
// side rounded half away from zero, raised to 2 when below 3 and made even (rounded down).
// A box side of 0 counts as no limit on that side.
std::pair<std::uint32_t, std::uint32_t> compute_output_size(std::uint32_t width, std::uint32_t height,
                                                            std::uint32_t box_width, std::uint32_t box_height);

// Bits per second for the `quality` setting (exact): high 16 M, medium 8 M, lossless 50 M, else 4 M.
std::uint32_t bitrate_for_quality(const std::string& quality);

// The frame rate actually used: `fps` clamped to 1 … 240 (0 would divide by zero downstream).
std::uint32_t effective_fps(std::uint32_t fps);

// Names and creates the folder of a new recording below `output_dir`: "recording_" + the local
// time of `when` as %Y%m%d_%H%M%S, holding the video of the same name with ".mp4". The folder is
// created exclusively: when that name is taken (a second recording in the same second), "_2",
// "_3", … is appended to the stem, so two recordings never share a folder or a file.
struct RecordingPaths {
    std::filesystem::path folder;
    std::filesystem::path video;         // folder / stem + ".mp4"
    std::filesystem::path video_no_ext;  // folder / stem
};
// Io when a folder cannot be created, Busy when every name of that second is taken.
core::Result<RecordingPaths> make_recording_paths(const std::filesystem::path& output_dir,
                                                  std::chrono::system_clock::time_point when);

// Told the video's path as soon as a recording path has created its folder, before the first
// frame, so the library row can name its file even if the recording never finishes. Called on
// the recording thread; may be empty.
using VideoPathSink = std::function<void(const std::filesystem::path& video)>;

// What a test or benchmark may change about a CPU recording; the product uses the defaults.
struct CpuPathOptions {
    std::string window_title = "World of Warcraft";  // the capture target's title (substring)
    std::string x264_preset = "veryfast";
    bool fragmented = true;
    bool audio = true;            // start the audio pipeline (when one is built in)
    VideoPathSink on_video_path;  // told the video's path once its folder exists
};

// Recycles frame buffers between the capture and the writer, so a 1080p frame does not cost a
// fresh 8 MB allocation (and its page faults) every time. Holds at most `kMax` spare buffers.
class FramePool {
public:
    static constexpr std::size_t kMax = WriterChannel::kVideoCapacity + 2;
    std::vector<std::uint8_t> take(std::size_t bytes);
    void give(std::vector<std::uint8_t>&& buf);

private:
    std::mutex mu_;
    std::vector<std::vector<std::uint8_t>> spare_;  // guarded by mu_
};

// The capture target's size as soon as the capture has started (width << 32 | height; 0 while
// unknown). The writer opens the encoder with it while the capture takes its first frames (the
// capture never waits for the encoder), so the first frames find it ready or nearly so.
using TargetSize = std::atomic<std::uint64_t>;

// Body of the CPU capture thread: captures the game window (or the primary monitor) and sends
// every accepted frame on `tx` until `stop` is set or the capture ends. Each frame is read out of
// the capture buffer once: converted straight to I420 (a third of the bytes of BGRA, and the
// encoder's own format), or copied as BGRA when `keep_bgra` (the writer then paints cover slots
// into it before converting).
void start_cpu_capture(WriterChannel::Sender tx, std::chrono::steady_clock::time_point recording_start,
                       std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<std::uint64_t>> in_flight,
                       std::shared_ptr<RecorderMetrics> metrics, std::uint32_t fps, const std::string& window_title,
                       std::shared_ptr<FramePool> pool = nullptr, std::shared_ptr<TargetSize> target_size = nullptr,
                       bool keep_bgra = false);

// Records on the CPU path into a new recording folder below `output_dir` until `stop` is set;
// returns the finished video, or a Backend error. A recording that wrote no video frame is an
// error ("no video was recorded: …"), never a success.
core::BackendResult<RecordingOutcome> run_cpu_recording(std::shared_ptr<std::atomic<bool>> stop,
                                                        const std::filesystem::path& output_dir,
                                                        settings::RecorderConfig cfg,
                                                        const CpuPathOptions& options = {});

}  // namespace korvalen::recorder
