#include "media/thumbnail.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/media_support.hpp"
#include "util/log.hpp"

namespace korvalen::thumbnail {
namespace {

namespace fs = std::filesystem;
using clip::test::TempDir;

TEST(ThumbnailSeek, Bounds) {
    struct Case {
        std::optional<std::int64_t> lead;
        std::optional<std::uint64_t> dur;
        double seek;
    };
    for (const Case& c :
         {Case{std::nullopt, 3u, 1.5}, Case{std::nullopt, 1u, 0.5}, Case{-2000, 600u, 6.0}, Case{30000, 20u, 18.5},
          Case{std::nullopt, std::nullopt, 8.0}, Case{-60000, std::nullopt, 0.5}})
        EXPECT_DOUBLE_EQ(thumbnail_seek_secs(c.lead, c.dur), c.seek);
    EXPECT_EQ(thumbnail_path("/a/recording_X.mp4"), "/a/recording_X.mp4.thumb.jpg");
}

TEST(Thumbnail, RealVideoGivesABoundedJpeg) {
    TempDir dir;
    const fs::path video = dir / "recording_X/recording_X.mp4";
    clip::test::make_video(video, 3, "1920x1080");
    std::ofstream(video.string() + ".thumb.jpg") << "old";  // an existing thumbnail is overwritten
    korvalen::log::Capture cap;
    auto r = make_thumbnail(video.string(), std::nullopt, 3u);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, video.string() + ".thumb.jpg");
    auto p = clip::test::probe(*r);
    ASSERT_EQ(p["streams"].size(), 1u);
    EXPECT_EQ(p["streams"][0]["codec_name"], "mjpeg");
    EXPECT_EQ(p["streams"][0]["width"], 1280);
    EXPECT_EQ(p["streams"][0]["height"], 720);
    EXPECT_TRUE(cap.contains("thumbnail: " + *r));
    EXPECT_TRUE(cap.contains("t=1.5s)"));

    // A narrow video keeps its width; the height is even.
    const fs::path narrow = dir / "recording_N/recording_N.mp4";
    clip::test::make_video(narrow, 2, "320x181");
    auto n = make_thumbnail(narrow.string(), 0, std::nullopt);  // seek 8 s is past the end: retried at 0.5 s
    ASSERT_TRUE(n.ok()) << n.error().message;
    auto np = clip::test::probe(*n);
    EXPECT_EQ(np["streams"][0]["width"], 320);
    EXPECT_EQ(np["streams"][0]["height"].get<int>() % 2, 0);
}

TEST(Thumbnail, Failures) {
    TempDir dir;
    auto missing = make_thumbnail((dir / "nope.mp4").string(), std::nullopt, std::nullopt);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), (core::Error{core::Errc::NotFound, "no video at " + (dir / "nope.mp4").string()}));

    const std::string video = (dir / "v.mp4").string();
    std::ofstream(video) << "x";
    // A program that succeeds but writes an empty file: the file is removed.
    const fs::path empty = dir / "empty-ffmpeg";
    std::ofstream(empty) << "#!/bin/sh\nfor last; do :; done\n: > \"${last#file:}\"\nexit 0\n";
    fs::permissions(empty, fs::perms::owner_all);
    auto e = make_thumbnail(video, std::nullopt, 1u, empty.string());
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), (core::Error{core::Errc::Internal, "ffmpeg wrote an empty thumbnail"}));
    EXPECT_FALSE(fs::exists(video + ".thumb.jpg"));
    // A failing program: exit status and the last three lines, last first.
    const fs::path fail = dir / "fail-ffmpeg";
    std::ofstream(fail) << "#!/bin/sh\necho a >&2\necho b >&2\necho c >&2\necho d >&2\nexit 3\n";
    fs::permissions(fail, fs::perms::owner_all);
    EXPECT_EQ(run_ffmpeg_thumbnail(fail.string(), video, video + ".thumb.jpg", 1.0),
              "ffmpeg exit exit code: 3: d | c | b");
    auto f = make_thumbnail(video, std::nullopt, 1u, fail.string());  // seek 0.5: no retry
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message, "ffmpeg exit exit code: 3: d | c | b");
    // A program that opens its output and then fails, as on a full disk: no empty file is left,
    // after the retry at 0.5 s either.
    const fs::path full = dir / "full-ffmpeg";
    std::ofstream(full) << "#!/bin/sh\nfor last; do :; done\n: > \"${last#file:}\"\n"
                           "echo 'No space left on device' >&2\nexit 1\n";
    fs::permissions(full, fs::perms::owner_all);
    auto d = make_thumbnail(video, std::nullopt, 20u, full.string());
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message, "ffmpeg exit exit code: 1: No space left on device");
    EXPECT_FALSE(fs::exists(video + ".thumb.jpg"));
}

// The process's queue: returns at once, makes the thumbnail on its thread, logs a failure; once
// stopped (the exit path) it refuses further jobs.
TEST(Thumbnail, QueuedReturnsAtOnceLogsFailuresAndStopsAtExit) {
    TempDir dir;
    korvalen::log::Capture cap;
    const fs::path video = dir / "recording_Q/recording_Q.mp4";
    clip::test::make_video(video, 2, "320x180");
    queue_thumbnail((dir / "gone.mp4").string(), std::nullopt, std::nullopt);
    queue_thumbnail(video.string(), std::nullopt, 2u);
    stop_thumbnails();  // makes what is queued, then joins
    EXPECT_TRUE(cap.contains("thumbnail generation failed (non-fatal) for " + (dir / "gone.mp4").string() +
                             ": no video at " + (dir / "gone.mp4").string()));
    EXPECT_TRUE(fs::exists(video.string() + ".thumb.jpg")) << "the queued thumbnail was made before the stop";
    queue_thumbnail(video.string(), std::nullopt, 2u);
    EXPECT_TRUE(cap.contains("thumbnail not made for " + video.string() + ": the program is ending"));
}

std::string thread_name() {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

// Jobs run one at a time, in order, on the thread "thumbnails"; a full queue refuses (logged);
// stop() makes the waiting jobs and joins; a throwing maker ends only its job.
TEST(ThumbnailQueue, BoundedOrderedNamedAndJoined) {
    korvalen::log::Capture cap;
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    bool first_started = false;
    std::vector<std::string> made;
    std::vector<std::string> names;
    {
        ThumbnailQueue q(2, [&](const ThumbJob& j) -> ThumbResult {
            std::unique_lock lk(mu);
            names.push_back(thread_name());
            if (j.video_path == "a") {
                first_started = true;
                cv.notify_all();
                cv.wait(lk, [&] { return release; });  // holds the thread until the queue is full
            }
            if (j.video_path == "throws") throw std::runtime_error("boom");
            made.push_back(j.video_path);
            return j.video_path + ".thumb.jpg";
        });
        ASSERT_TRUE(q.push({"a", std::nullopt, std::nullopt}));
        {
            std::unique_lock lk(mu);
            cv.wait(lk, [&] { return first_started; });
        }
        EXPECT_TRUE(q.push({"throws", std::nullopt, std::nullopt}));
        EXPECT_TRUE(q.push({"c", std::nullopt, std::nullopt}));
        EXPECT_FALSE(q.push({"d", std::nullopt, std::nullopt})) << "two waiting: the third is refused";
        EXPECT_TRUE(cap.contains("thumbnail not made for d: 2 thumbnails are already waiting"));
        {
            std::lock_guard lk(mu);
            release = true;
        }
        cv.notify_all();
        q.stop();
        EXPECT_FALSE(q.push({"e", std::nullopt, std::nullopt}));
    }
    EXPECT_EQ(made, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(names, (std::vector<std::string>{"thumbnails", "thumbnails", "thumbnails"}));
    EXPECT_TRUE(cap.contains("thumbnail generation failed (non-fatal) for throws: boom"));
}

}  // namespace
}  // namespace korvalen::thumbnail
