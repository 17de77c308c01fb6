#include "recorder/mux.hpp"

#include "util/log.hpp"
#include "video_probe.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

namespace korvalen::recorder {
namespace {

using korvalen::test::frame_counters;
using korvalen::test::frame_times;
using korvalen::test::probe;

std::filesystem::path temp_dir(const std::string& tag) {
    auto base = std::filesystem::temp_directory_path() /
                ("korvalen-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(base);
    return base;
}

// A BGRX picture in the fakegame layout: the counter in 16 blocks across the top eighth.
std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h, std::uint32_t counter) {
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4, 0x40);
    for (std::uint32_t y = 0; y < h / 8; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint32_t bit = (counter >> (15 - x * 16 / w)) & 1;
            std::memset(&px[(std::size_t(y) * w + x) * 4], bit ? 0xFF : 0x00, 4);
        }
    return px;
}

std::vector<std::uint8_t> tone_block(std::int64_t first_sample, int n) {
    std::vector<std::uint8_t> pcm(std::size_t(n) * 4);
    for (int i = 0; i < n; ++i) {
        auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * (first_sample + i) / 48000.0));
        std::memcpy(&pcm[std::size_t(i) * 4], &v, 2);
        std::memcpy(&pcm[std::size_t(i) * 4 + 2], &v, 2);
    }
    return pcm;
}

TEST(Mp4Writer, WritesH264AndAacWithFrameTimesFromTheCaptureClock) {
    auto dir = temp_dir("mux");
    Mp4WriterOptions o;
    o.path = dir / "a.mp4";
    o.width = 320;
    o.height = 240;
    o.fps = 30;
    o.bitrate = 1'000'000;
    o.audio = true;
    auto c = Mp4Writer::create(o);
    ASSERT_TRUE(c.writer) << c.error;
    EXPECT_EQ(c.writer->encoder_name(), "libx264");
    for (int i = 0; i < 90; ++i) {
        auto px = picture(320, 240, static_cast<std::uint32_t>(i));
        ASSERT_EQ(c.writer->write_video(px.data(), 320, 240, i * 333'333LL, 333'333), "");
        auto pcm = tone_block(i * 1600LL, 1600);
        ASSERT_EQ(c.writer->write_audio(pcm.data(), pcm.size(), i * 333'333LL, 333'333), "");
    }
    ASSERT_EQ(c.writer->finalize(), "");
    auto p = probe(o.path.string());
    ASSERT_TRUE(p.ok);
    ASSERT_TRUE(p.video());
    EXPECT_EQ(p.video()->codec_name, "h264");
    EXPECT_EQ(p.video()->pix_fmt, "yuv420p");
    EXPECT_EQ(p.video()->width, 320);
    EXPECT_EQ(p.video()->height, 240);
    ASSERT_TRUE(p.audio());
    EXPECT_EQ(p.audio()->codec_name, "aac");
    EXPECT_EQ(p.audio()->sample_rate, 48000);
    EXPECT_EQ(p.audio()->channels, 2);
    EXPECT_NEAR(p.duration, 3.0, 0.15);
    auto t = frame_times(o.path.string());
    ASSERT_EQ(t.size(), 90u);
    // Relative: the container may shift the whole timeline by the AAC encoder's priming delay.
    for (size_t i = 0; i < t.size(); ++i) EXPECT_NEAR(t[i] - t[0], i / 30.0, 0.002) << i;
    auto counters = frame_counters(o.path.string());
    ASSERT_EQ(counters.size(), 90u);
    for (size_t i = 0; i < counters.size(); ++i) EXPECT_EQ(counters[i], i);
    std::filesystem::remove_all(dir);
}

TEST(Mp4Writer, FramesOfAnotherSizeAreFittedIntoTheOutput) {
    auto dir = temp_dir("mux-resize");
    Mp4WriterOptions o;
    o.path = dir / "r.mp4";
    o.width = 320;
    o.height = 240;
    o.fps = 30;
    auto c = Mp4Writer::create(o);
    ASSERT_TRUE(c.writer) << c.error;
    struct Size {
        std::uint32_t w, h;
    } sizes[] = {{320, 240}, {160, 120}, {640, 480}, {400, 200}, {2, 2}, {321, 241}};
    std::int64_t t = 0;
    for (auto s : sizes)
        for (int i = 0; i < 10; ++i, t += 333'333) {
            auto px = picture(s.w, s.h, static_cast<std::uint32_t>(t / 333'333));
            ASSERT_EQ(c.writer->write_video(px.data(), s.w, s.h, t, 333'333), "") << s.w << "x" << s.h;
        }
    EXPECT_EQ(c.writer->fitted_frames(), 50u);
    ASSERT_EQ(c.writer->finalize(), "");
    auto p = probe(o.path.string());
    ASSERT_TRUE(p.video());
    EXPECT_EQ(p.video()->width, 320);
    EXPECT_EQ(p.video()->height, 240);
    auto counters = frame_counters(o.path.string());
    ASSERT_EQ(counters.size(), 60u);
    // Same-aspect sizes fill the frame, so their counters decode.
    for (int i : {0, 9, 10, 19, 20, 29}) EXPECT_EQ(counters[static_cast<size_t>(i)], static_cast<std::uint32_t>(i));
    std::filesystem::remove_all(dir);
}

// The same picture as `picture`, as I420 planes (limited range: white 235, black 16).
std::vector<std::uint8_t> i420_picture(std::uint32_t w, std::uint32_t h, std::uint32_t counter) {
    std::vector<std::uint8_t> px(i420_size(w, h), 128);
    std::memset(px.data(), 0x48, std::size_t(w) * h);
    for (std::uint32_t y = 0; y < h / 8; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            px[std::size_t(y) * w + x] = ((counter >> (15 - x * 16 / w)) & 1) ? 235 : 16;
    return px;
}

TEST(Mp4Writer, LentI420FramesAreEncodedAndGivenBackOnce) {
    auto dir = temp_dir("mux-i420");
    Mp4WriterOptions o;
    o.path = dir / "i.mp4";
    o.width = 320;
    o.height = 240;
    o.fps = 30;
    auto c = Mp4Writer::create(o);
    ASSERT_TRUE(c.writer) << c.error;
    std::vector<std::size_t> returned;  // sizes of the buffers given back, in order
    auto give_back = [&](std::vector<std::uint8_t>&& b) { returned.push_back(b.size()); };
    // Output size (lent to the encoder), another size of the same aspect (scaled) and BGRA
    // frames, interleaved: every frame decodes with its counter.
    std::int64_t t = 0;
    for (std::uint32_t i = 0; i < 30; ++i, t += 333'333) {
        if (i % 3 == 0) {
            ASSERT_EQ(c.writer->write_video_i420(i420_picture(320, 240, i), 320, 240, t, 333'333, give_back), "");
        } else if (i % 3 == 1) {
            ASSERT_EQ(c.writer->write_video_i420(i420_picture(160, 120, i), 160, 120, t, 333'333, give_back), "");
        } else {
            auto px = picture(320, 240, i);
            ASSERT_EQ(c.writer->write_video(px.data(), 320, 240, t, 333'333), "");
        }
    }
    EXPECT_EQ(returned.size(), 20u);
    EXPECT_EQ(c.writer->fitted_frames(), 10u);
    // Refused frames come back too: a buffer too small for its size, and any frame after the end.
    EXPECT_EQ(c.writer->write_video_i420(std::vector<std::uint8_t>(100), 320, 240, t, 333'333, give_back),
              "empty frame");
    EXPECT_EQ(returned.size(), 21u);
    EXPECT_EQ(returned.back(), 100u);
    ASSERT_EQ(c.writer->finalize(), "");
    EXPECT_EQ(c.writer->write_video_i420(i420_picture(320, 240, 0), 320, 240, t, 333'333, give_back),
              "writer already finalised");
    EXPECT_EQ(returned.size(), 22u);
    auto counters = frame_counters(o.path.string());
    ASSERT_EQ(counters.size(), 30u);
    for (std::uint32_t i = 0; i < 30; ++i) EXPECT_EQ(counters[i], i) << i;
    // Odd sizes have chroma planes of the rounded-up half size.
    EXPECT_EQ(i420_size(321, 241), 321u * 241u + 2u * 161u * 121u);
    std::filesystem::remove_all(dir);
}

// A frame the recorder drops leaves a gap at its capture time: the frames after it keep their
// own times, wherever the gap falls (inside a fragment, at a fragment's or a key frame's edge,
// several in a row, a long stall). A shift would put every later frame off the game's clock.
TEST(Mp4Writer, DroppedFramesLeaveGapsAndNeverShiftLaterFrames) {
    auto dir = temp_dir("mux-gaps");
    Mp4WriterOptions o;
    o.path = dir / "g.mp4";
    o.width = 128;
    o.height = 72;
    o.fps = 60;
    o.audio = true;
    ASSERT_TRUE(o.fragmented);
    auto c = Mp4Writer::create(o);
    ASSERT_TRUE(c.writer) << c.error;
    const std::int64_t period = 10'000'000 / 60;
    auto dropped = [](int i) {
        return (i >= 59 && i <= 61) ||                                       // around the first fragment's end
               (i >= 118 && i <= 121) ||                                     // around the second key frame
               i == 150 || i == 152 || i == 181 || (i >= 200 && i < 260) ||  // a one-second stall
               i == 299 || i == 359;  // the frames just before a fragment / a key frame
    };
    std::vector<std::uint32_t> kept;
    for (int i = 0; i < 420; ++i) {
        // Audio keeps flowing through the gaps, as it does while the video queue is full.
        auto pcm = tone_block(i * 800LL, 800);
        ASSERT_EQ(c.writer->write_audio(pcm.data(), pcm.size(), i * period, period), "");
        if (dropped(i)) continue;
        kept.push_back(static_cast<std::uint32_t>(i));
        auto px = picture(128, 72, static_cast<std::uint32_t>(i));
        ASSERT_EQ(c.writer->write_video(px.data(), 128, 72, i * period, period), "") << i;
    }
    ASSERT_EQ(c.writer->finalize(), "");
    auto t = frame_times(o.path.string());
    auto counters = frame_counters(o.path.string());
    ASSERT_EQ(t.size(), kept.size());
    ASSERT_EQ(counters.size(), kept.size());
    for (size_t k = 0; k < kept.size(); ++k) {
        EXPECT_EQ(counters[k], kept[k]) << k;
        EXPECT_NEAR(t[k] - t[0], kept[k] / 60.0, 0.002) << "frame " << kept[k];
    }
    std::filesystem::remove_all(dir);
}

TEST(Mp4Writer, NonIncreasingTimesAreMovedForward) {
    auto dir = temp_dir("mux-ts");
    Mp4WriterOptions o;
    o.path = dir / "t.mp4";
    o.width = 64;
    o.height = 64;
    o.fps = 30;
    auto c = Mp4Writer::create(o);
    ASSERT_TRUE(c.writer) << c.error;
    auto px = picture(64, 64, 1);
    for (std::int64_t t : {0LL, 333'333LL, 333'333LL, 100LL, 1'000'000LL})
        ASSERT_EQ(c.writer->write_video(px.data(), 64, 64, t, 333'333), "");
    ASSERT_EQ(c.writer->finalize(), "");
    auto t = korvalen::test::frame_pts(o.path.string());
    ASSERT_EQ(t.size(), 5u);
    for (size_t i = 1; i < t.size(); ++i) EXPECT_GT(t[i], t[i - 1]);
    std::filesystem::remove_all(dir);
}

TEST(Mp4Writer, RefusesFormatsNoEncoderTakes) {
    auto dir = temp_dir("mux-bad");
    struct Case {
        std::uint32_t w, h, fps, bitrate;
    } cases[] = {{0, 0, 30, 1000}, {320, 240, 0, 1000}, {321, 240, 30, 1000}, {320, 240, 30, 0}};
    for (auto& k : cases) {
        Mp4WriterOptions o;
        o.path = dir / "x.mp4";
        o.width = k.w;
        o.height = k.h;
        o.fps = k.fps;
        o.bitrate = k.bitrate;
        auto c = Mp4Writer::create(o);
        EXPECT_FALSE(c.writer);
        EXPECT_NE(c.error.find("invalid video format"), std::string::npos) << c.error;
        EXPECT_FALSE(std::filesystem::exists(o.path));
    }
    Mp4WriterOptions o;
    o.path = dir / "no-such-folder" / "x.mp4";
    o.width = o.height = 64;
    auto c = Mp4Writer::create(o);
    EXPECT_FALSE(c.writer);
    EXPECT_NE(c.error.find("open "), std::string::npos) << c.error;
    std::filesystem::remove_all(dir);
}

TEST(Mp4Writer, AnUnfinishedFileIsPlayableUpToTheLastFragment) {
    auto dir = temp_dir("mux-crash");
    Mp4WriterOptions o;
    o.path = dir / "c.mp4";
    o.width = 320;
    o.height = 240;
    o.fps = 30;
    auto c = Mp4Writer::create(o);
    ASSERT_TRUE(c.writer) << c.error;
    for (int i = 0; i < 150; ++i) {  // 5 s
        auto px = picture(320, 240, static_cast<std::uint32_t>(i));
        ASSERT_EQ(c.writer->write_video(px.data(), 320, 240, i * 333'333LL, 333'333), "");
    }
    // What a crash right now would leave behind: the file as it is on disk, without a trailer.
    std::filesystem::copy_file(o.path, dir / "crashed.mp4");
    ASSERT_EQ(c.writer->finalize(), "");
    auto crashed = (dir / "crashed.mp4").string();
    auto p = probe(crashed);
    ASSERT_TRUE(p.ok) << korvalen::test::run_capture("ffprobe -v error -show_format " + crashed + " 2>&1") << " size "
                      << std::filesystem::file_size(crashed);
    ASSERT_TRUE(p.video());
    auto counters = frame_counters(crashed);
    EXPECT_GE(counters.size(), 60u);  // at least 2 s survived (fragments of at most 1 s, + encoder delay)
    for (size_t i = 0; i < counters.size(); ++i) EXPECT_EQ(counters[i], i);
    std::filesystem::remove_all(dir);
}

TEST(FfmpegLog, LibraryMessagesReachOurLog) {
    log::Capture cap;
    install_ffmpeg_log();
    auto dir = temp_dir("mux-log");
    Mp4WriterOptions o;
    o.path = dir / "l.mp4";
    o.width = o.height = 64;
    auto c = Mp4Writer::create(o);  // libx264 announces itself at INFO
    ASSERT_TRUE(c.writer);
    c.writer.reset();
    bool found = false;
    for (auto& l : cap.lines()) found = found || l.find("korvalen::ffmpeg") != std::string::npos;
    EXPECT_TRUE(found);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvalen::recorder
