// Thumbnails: a JPEG beside each finished recording and clip, named after the video
// ("<video path>.thumb.jpg"), at most 1280 pixels wide with the height made even, cut by the
// FFmpeg program a few seconds into the fight. queue_thumbnail returns at once; the thumbnail is
// made on the thread "thumbnails", and a failure is logged (WARN, target korvalen::thumbnail) and
// otherwise ignored.
//
// Seek time: 8 s + lead-in (when known), at least 0.5 s and, with a duration d, at most
// max(d - 1.5, 0.5) s; a failed run above 1 s is retried once at 0.5 s.
#pragma once

#include "core/error.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace korvalen::thumbnail {

std::string thumbnail_path(const std::string& video_path);

// The seek time in seconds for a lead-in (ms) and a duration (whole seconds).
double thumbnail_seek_secs(std::optional<std::int64_t> lead_in_ms, std::optional<std::uint64_t> duration_secs);

// The thumbnail's path. NotFound: no video; Unavailable: FFmpeg cannot be started; Internal:
// FFmpeg failed or wrote nothing.
using ThumbResult = core::Result<std::string>;

// Runs FFmpeg once; none on success, else the error text ("ffmpeg spawn: ...",
// "ffmpeg exit <status>: <last three lines of stderr, last first, joined by ' | '>",
// "ffmpeg produced no output file").
std::optional<std::string> run_ffmpeg_thumbnail(const std::string& program, const std::string& video_path,
                                                const std::string& thumb_path, double seek_secs);

// Makes the thumbnail with the FFmpeg of find_ffmpeg (or `program` when given). Blocks.
ThumbResult make_thumbnail(const std::string& video_path, std::optional<std::int64_t> lead_in_ms,
                           std::optional<std::uint64_t> duration_secs, const std::string& program = {});

struct ThumbJob {
    std::string video_path;
    std::optional<std::int64_t> lead_in_ms;
    std::optional<std::uint64_t> duration_secs;
};

// Makes thumbnails one after another on its own thread "thumbnails", which it owns and joins.
// Bounded: a job that finds `capacity` jobs waiting is refused and logged. stop() (and the
// destructor) makes the jobs already queued, then ends and joins the thread; later pushes are
// refused. Thread-safe.
class ThumbnailQueue {
public:
    using Maker = std::function<ThumbResult(const ThumbJob&)>;
    static constexpr std::size_t kDefaultCapacity = 16;

    // `make` defaults to make_thumbnail with the FFmpeg of find_ffmpeg.
    explicit ThumbnailQueue(std::size_t capacity = kDefaultCapacity, Maker make = {});
    ~ThumbnailQueue();
    ThumbnailQueue(const ThumbnailQueue&) = delete;
    ThumbnailQueue& operator=(const ThumbnailQueue&) = delete;

    // Returns at once: false when the job was refused (queue full, or stopped; logged).
    [[nodiscard]] bool push(ThumbJob job);
    void stop();

private:
    void run();

    const std::size_t capacity_;
    const Maker make_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<ThumbJob> jobs_;  // guarded by mu_
    bool stopping_ = false;      // guarded by mu_
    std::thread thread_;
};

// Queues the thumbnail on the process's ThumbnailQueue (started at the first job) and returns at
// once; a refused job is logged.
void queue_thumbnail(const std::string& video_path, std::optional<std::int64_t> lead_in_ms,
                     std::optional<std::uint64_t> duration_secs);

// Stops the process's queue at exit: the queued thumbnails are made, the thread is joined, and
// later jobs are refused.
void stop_thumbnails();

}  // namespace korvalen::thumbnail
