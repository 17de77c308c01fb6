#include "media/thumbnail.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/media_support.hpp"
#include "util/log.hpp"

namespace korvalen::thumbnail {
namespace {

namespace fs = std::filesystem;
using clip::test::TempDir;

TEST(ThumbnailSeek, Bounds) {
    struct Case { std::optional<std::int64_t> lead; std::optional<std::uint64_t> dur; double seek; };
    for (const Case& c : {Case{std::nullopt, 3u, 1.5}, Case{std::nullopt, 1u, 0.5}, Case{-2000, 600u, 6.0},
                          Case{30000, 20u, 18.5}, Case{std::nullopt, std::nullopt, 8.0},
                          Case{-60000, std::nullopt, 0.5}})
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
    ASSERT_TRUE(r.path.has_value()) << r.error;
    EXPECT_EQ(*r.path, video.string() + ".thumb.jpg");
    auto p = clip::test::probe(*r.path);
    ASSERT_EQ(p["streams"].size(), 1u);
    EXPECT_EQ(p["streams"][0]["codec_name"], "mjpeg");
    EXPECT_EQ(p["streams"][0]["width"], 1280);
    EXPECT_EQ(p["streams"][0]["height"], 720);
    EXPECT_TRUE(cap.contains("thumbnail: " + *r.path));
    EXPECT_TRUE(cap.contains("t=1.5s)"));

    // A narrow video keeps its width; the height is even.
    const fs::path narrow = dir / "recording_N/recording_N.mp4";
    clip::test::make_video(narrow, 2, "320x181");
    auto n = make_thumbnail(narrow.string(), 0, std::nullopt);  // seek 8 s is past the end: retried at 0.5 s
    ASSERT_TRUE(n.path.has_value()) << n.error;
    auto np = clip::test::probe(*n.path);
    EXPECT_EQ(np["streams"][0]["width"], 320);
    EXPECT_EQ(np["streams"][0]["height"].get<int>() % 2, 0);
}

TEST(Thumbnail, Failures) {
    TempDir dir;
    auto missing = make_thumbnail((dir / "nope.mp4").string(), std::nullopt, std::nullopt);
    EXPECT_FALSE(missing.path);
    EXPECT_EQ(missing.error, "no video at " + (dir / "nope.mp4").string());

    const std::string video = (dir / "v.mp4").string();
    std::ofstream(video) << "x";
    // A program that succeeds but writes an empty file: the file is removed.
    const fs::path empty = dir / "empty-ffmpeg";
    std::ofstream(empty) << "#!/bin/sh\nfor last; do :; done\n: > \"${last#file:}\"\nexit 0\n";
    fs::permissions(empty, fs::perms::owner_all);
    auto e = make_thumbnail(video, std::nullopt, 1u, empty.string());
    EXPECT_EQ(e.error, "ffmpeg wrote an empty thumbnail");
    EXPECT_FALSE(fs::exists(video + ".thumb.jpg"));
    // A failing program: exit status and the last three lines, last first.
    const fs::path fail = dir / "fail-ffmpeg";
    std::ofstream(fail) << "#!/bin/sh\necho a >&2\necho b >&2\necho c >&2\necho d >&2\nexit 3\n";
    fs::permissions(fail, fs::perms::owner_all);
    EXPECT_EQ(run_ffmpeg_thumbnail(fail.string(), video, video + ".thumb.jpg", 1.0), "ffmpeg exit exit code: 3: d | c | b");
    auto f = make_thumbnail(video, std::nullopt, 1u, fail.string());  // seek 0.5: no retry
    EXPECT_EQ(f.error, "ffmpeg exit exit code: 3: d | c | b");
}

TEST(Thumbnail, SpawnReturnsAtOnceAndLogsFailures) {
    TempDir dir;
    korvalen::log::Capture cap;
    spawn_thumbnail((dir / "gone.mp4").string(), std::nullopt, std::nullopt);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!cap.contains("thumbnail generation failed (non-fatal)") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(cap.contains("thumbnail generation failed (non-fatal) for " + (dir / "gone.mp4").string() +
                             ": no video at " + (dir / "gone.mp4").string()));
}

}  // namespace
}  // namespace korvalen::thumbnail
