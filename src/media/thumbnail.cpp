/*
 * Cuts one frame from a video into a JPEG and runs such work one job at a time on a background
 * thread. A queued request waits in a bounded deque until the worker takes it, computes a seek
 * time, runs FFmpeg, retries near the start if needed and checks the size of the file. Failures in
 * the worker end as log lines and do not reach whoever queued the job. Once the process-wide queue
 * has been stopped it is not created again, so stopping belongs at program end.
 */
#include "media/thumbnail.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "media/clip.hpp"
#include "media/process.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

namespace korvalen::thumbnail {

namespace fs = std::filesystem;

namespace {
auto& lg() {
    static auto l = korvalen::log::get("korvalen::thumbnail");
    return l;
}
}  // namespace

std::string thumbnail_path(const std::string& video_path) { return video_path + ".thumb.jpg"; }

double thumbnail_seek_secs(std::optional<std::int64_t> lead_in_ms, std::optional<std::uint64_t> duration_secs) {
    // A lead-in of 2000 ms gives 10 s. With a duration of 5 s the upper limit is 3.5 s, so 3.5 is
    // returned; with 1 s the limit would be -0.5 and is raised to 0.5. A strongly negative lead-in
    // also ends at 0.5.
    double seek = 8.0 + (lead_in_ms ? static_cast<double>(*lead_in_ms) / 1000.0 : 0.0);
    seek = std::max(seek, 0.5);
    if (duration_secs) seek = std::min(seek, std::max(static_cast<double>(*duration_secs) - 1.5, 0.5));
    return seek;
}

std::optional<std::string> run_ffmpeg_thumbnail(const std::string& program, const std::string& video_path,
                                                const std::string& thumb_path, double seek_secs) {
    // No shell is involved: the single quotes in the scale expression are for FFmpeg's filter
    // parser, which would otherwise take the comma as a separator between filters. A 1920x1080
    // video becomes 1280x720, and a narrower one keeps its width.
    const std::vector<std::string> args = {"-y",
                                           "-ss",
                                           fmt::format("{:.3f}", seek_secs),
                                           "-i",
                                           clip::ffmpeg_file_arg(video_path),
                                           "-frames:v",
                                           "1",
                                           "-q:v",
                                           "3",
                                           "-vf",
                                           "scale='min(1280,iw)':-2",
                                           clip::ffmpeg_file_arg(thumb_path)};
    const auto r = clip::run_program(program, args);
    if (r.spawn_error) return fmt::format("ffmpeg spawn: {}", std::strerror(r.spawn_error));
    if (!r.success()) {
        auto lines = clip::last_lines(r.err, 3);
        std::string joined;
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) joined += (joined.empty() ? "" : " | ") + *it;
        return fmt::format("ffmpeg exit {}: {}", r.status_text(), joined);
    }
    std::error_code ec;
    if (!fs::exists(fs::path(thumb_path), ec)) return std::string("ffmpeg produced no output file");
    return std::nullopt;
}

ThumbResult make_thumbnail(const std::string& video_path, std::optional<std::int64_t> lead_in_ms,
                           std::optional<std::uint64_t> duration_secs, const std::string& program) {
    std::error_code ec;
    if (!fs::exists(fs::path(video_path), ec) || ec)
        return core::Error{core::Errc::NotFound, fmt::format("no video at {}", video_path)};
    const std::string exe = program.empty() ? clip::find_ffmpeg() : program;
    const std::string thumb = thumbnail_path(video_path);
    const double seek = thumbnail_seek_secs(lead_in_ms, duration_secs);
    auto err = run_ffmpeg_thumbnail(exe, video_path, thumb, seek);
    // A seek time of at most 1 s is already close to the fallback of 0.5 s, so a second run is not
    // tried for it.
    if (err && seek > 1.0) {
        lg()->debug("thumbnail: seek {:.1f}s produced nothing ({}) — retrying at 0.5s", seek, *err);
        err = run_ffmpeg_thumbnail(exe, video_path, thumb, 0.5);
    }
    if (err) {
        // A run that failed after opening its output (a full disk) leaves an empty file that
        // would show as a broken picture.
        if (fs::is_regular_file(fs::symlink_status(fs::path(thumb), ec)) && fs::file_size(fs::path(thumb), ec) == 0 &&
            !ec)
            fs::remove(fs::path(thumb), ec);
        // The error kind is read from the text: the prefix must match the spawn message of
        // run_ffmpeg_thumbnail, or a program that cannot be started would be reported as Internal.
        return core::Error{err->starts_with("ffmpeg spawn") ? core::Errc::Unavailable : core::Errc::Internal, *err};
    }
    const auto size = fs::file_size(fs::path(thumb), ec);
    // A successful exit does not prove that a picture was written, so an empty file is removed and
    // reported as a failure.
    if (ec || size == 0) {
        fs::remove(fs::path(thumb), ec);
        return core::Error{core::Errc::Internal, "ffmpeg wrote an empty thumbnail"};
    }
    lg()->info("thumbnail: {} ({} bytes, t={:.1f}s)", thumb, size, seek);
    return thumb;
}

ThumbnailQueue::ThumbnailQueue(std::size_t capacity, Maker make)
    : capacity_(capacity), make_(make ? std::move(make) : Maker([](const ThumbJob& j) {
          return make_thumbnail(j.video_path, j.lead_in_ms, j.duration_secs);
      })) {
    // The thread starts in the constructor body, when the other members that run() uses are
    // already constructed.
    thread_ = util::start_thread("thumbnails", [this] { run(); });
}

ThumbnailQueue::~ThumbnailQueue() { stop(); }

bool ThumbnailQueue::push(ThumbJob job) {
    {
        std::lock_guard lk(mu_);
        if (stopping_) {
            lg()->warn("thumbnail not made for {}: the program is ending", job.video_path);
            return false;
        }
        // The job being made has already left the deque and does not count, so with a capacity of
        // 16 one job can be in work while 16 wait.
        if (jobs_.size() >= capacity_) {
            lg()->warn("thumbnail not made for {}: {} thumbnails are already waiting", job.video_path, jobs_.size());
            return false;
        }
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
}

void ThumbnailQueue::stop() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    cv_.notify_one();
    // The joinable test makes a repeated stop harmless, such as the destructor's call after an
    // explicit one. The call must not come from the worker itself, which cannot join its own
    // thread.
    if (thread_.joinable()) thread_.join();
}

void ThumbnailQueue::run() {
    for (;;) {
        ThumbJob job;
        {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // stopping, and nothing left to make
            // The job is taken out under the lock but made after its release, so push does not
            // wait for a running FFmpeg.
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        std::string failed;
        // An exception leaving the thread function would end the whole program, so it is turned
        // into a log line and the next job follows.
        try {
            if (auto r = make_(job); !r) failed = r.error().message;
        } catch (const std::exception& e) {
            failed = e.what();
        }
        if (!failed.empty()) lg()->warn("thumbnail generation failed (non-fatal) for {}: {}", job.video_path, failed);
    }
}

namespace {
std::mutex g_queue_mu;
std::unique_ptr<ThumbnailQueue> g_queue;  // guarded by g_queue_mu
bool g_queue_stopped = false;             // guarded by g_queue_mu
}  // namespace

void queue_thumbnail(const std::string& video_path, std::optional<std::int64_t> lead_in_ms,
                     std::optional<std::uint64_t> duration_secs) {
    // The lock is held across creation and push, so stop_thumbnails cannot take the queue away in
    // between.
    std::lock_guard lk(g_queue_mu);
    if (g_queue_stopped) {
        lg()->warn("thumbnail not made for {}: the program is ending", video_path);
        return;
    }
    if (!g_queue) g_queue = std::make_unique<ThumbnailQueue>();
    (void)g_queue->push({video_path, lead_in_ms, duration_secs});  // a refusal is logged
}

void stop_thumbnails() {
    // The queue is moved out under the lock and stopped after its release. Callers of
    // queue_thumbnail are thus refused at once instead of waiting for the remaining jobs. If no
    // job ever came, there is nothing to stop.
    std::unique_ptr<ThumbnailQueue> queue;
    {
        std::lock_guard lk(g_queue_mu);
        g_queue_stopped = true;
        queue = std::move(g_queue);
    }
    if (queue) queue->stop();
}

}  // namespace korvalen::thumbnail
