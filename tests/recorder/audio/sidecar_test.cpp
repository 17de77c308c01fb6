#include "recorder/audio/sidecar.hpp"
#include "recorder/audio/aac_file.hpp"

#include "audio_test_util.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace korvalen::recorder::audio {
namespace {

using korvalen::test::decode_audio;
using korvalen::test::tone_amplitude;
using korvalen::test::tone_onset;

std::vector<int16_t> tone(uint64_t frames, double hz, double amp, uint64_t phase0 = 0) {
    std::vector<int16_t> s(frames * 2);
    for (uint64_t i = 0; i < frames; ++i)
        s[2 * i] = s[2 * i + 1] = static_cast<int16_t>(amp * 32767 * std::sin(2 * M_PI * hz * (phase0 + i) / 48000.0));
    return s;
}

double duration_of(const std::filesystem::path& f) {
    return std::atof(
        korvalen::test::run_capture("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + f.string() + "'")
            .c_str());
}

using TempDir = korvalen::test::TempDir;

TEST(AacFileWriter, WritesAnM4aThatStartsAtItsFirstSample) {
    TempDir d;
    std::string err;
    auto f = AacFileWriter::open(d.path() / "t.m4a", &err);
    ASSERT_TRUE(f) << err;
    ASSERT_TRUE(f->write_silence(24000, &err)) << err;
    const auto s = tone(48000, 1000, 0.5);
    ASSERT_TRUE(f->write(s.data(), 48000, &err)) << err;
    EXPECT_EQ(f->frames_written(), 72000u);
    ASSERT_TRUE(f->finish(&err)) << err;
    EXPECT_EQ(korvalen::test::run_capture(
                  "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 '" +
                  (d.path() / "t.m4a").string() + "'"),
              "aac,48000,2\n");
    EXPECT_NEAR(duration_of(d.path() / "t.m4a"), 1.5, 0.03);
    const auto pcm = decode_audio(d.path() / "t.m4a");
    EXPECT_NEAR(tone_onset(pcm, 1000, 0.5), 24000, 48);  // within 1 ms
    EXPECT_NEAR(tone_amplitude(pcm, 48000, 4800, 1000), 0.5, 0.02);
}

TEST(AacFileWriter, UnwritablePathFails) {
    std::string err;
    EXPECT_FALSE(AacFileWriter::open("/nonexistent-dir/x.m4a", &err));
    EXPECT_NE(err.find("/nonexistent-dir/x.m4a"), std::string::npos) << err;
}

// Tracks start at the epoch, gaps become silence, and every track runs to the end of the
// recording — also the track of a source that went away early (a closed voice chat).
TEST(SidecarWriter, TracksShareTheRecordingTimeLine) {
    TempDir d;
    const std::vector<std::filesystem::path> paths{d.path() / "v.game.m4a", d.path() / "v.voice.m4a",
                                                   d.path() / "v.never.m4a"};
    {
        SidecarWriter w(paths);
        auto push = [&](AudioChunk c) {
            while (w.queued() > 64) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            w.push(std::move(c));
        };
        // game: from 2 s on (first chunk at 96000), with a 5 s jump at 3 s.
        for (uint64_t k = 0; k < 100; ++k) push({tone(480, 500, 0.25, k * 480), 0, 96000 + k * 480});
        for (uint64_t k = 0; k < 100; ++k) push({tone(480, 500, 0.25, k * 480), 0, 144000 + 240000 + k * 480});
        // voice: 0.5 s to 1 s, then the program closes.
        for (uint64_t k = 0; k < 50; ++k) push({tone(480, 1000, 0.5, k * 480), 1, 24000 + k * 480});
        w.finish(48000 * 10);
        EXPECT_EQ(w.dropped(), 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(paths[2]));  // never delivered: no file
    EXPECT_NEAR(duration_of(paths[0]), 10.0, 0.03);
    EXPECT_NEAR(duration_of(paths[1]), 10.0, 0.03);
    const auto game = decode_audio(paths[0]);
    const auto voice = decode_audio(paths[1]);
    EXPECT_NEAR(tone_onset(game, 500, 0.25), 96000, 96);
    EXPECT_LT(tone_amplitude(game, 48000 * 5, 4800, 500), 0.01);  // the 5 s jump is silence
    EXPECT_NEAR(tone_amplitude(game, 48000 * 8 + 480 * 20, 2400, 500), 0.25, 0.02);
    EXPECT_NEAR(tone_onset(voice, 1000, 0.5), 24000, 96);
    EXPECT_LT(tone_amplitude(voice, 48000 * 5, 4800, 1000), 0.01);
}

// Two streams of one source (overlapping positions) are summed, not appended one after another.
TEST(SidecarWriter, OverlappingChunksOfOneSourceAreSummed) {
    TempDir d;
    const std::vector<std::filesystem::path> paths{d.path() / "v.app.m4a"};
    {
        SidecarWriter w(paths);
        for (uint64_t k = 0; k < 100; ++k) {
            while (w.queued() > 64) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            w.push({tone(480, 500, 0.2, k * 480), 0, k * 480});
            w.push({tone(480, 1000, 0.2, k * 480), 0, k * 480 + 24});  // a little later
        }
        w.finish(48000);
    }
    EXPECT_NEAR(duration_of(paths[0]), 1.0, 0.03);
    const auto pcm = decode_audio(paths[0]);
    EXPECT_NEAR(tone_amplitude(pcm, 24000, 4800, 500), 0.2, 0.02);
    EXPECT_NEAR(tone_amplitude(pcm, 24000, 4800, 1000), 0.2, 0.02);
}

TEST(SidecarWriter, UnwritableFolderWarnsPerChunkAndWritesNothing) {
    // Below a regular file: no folder can be created there, even for root.
    TempDir d;
    std::ofstream(d.path() / "file") << "x";
    const std::vector<std::filesystem::path> paths{d.path() / "file" / "v.mic.m4a"};
    log::Capture cap;
    {
        SidecarWriter w(paths);
        for (uint64_t k = 0; k < 3; ++k) w.push({tone(480, 500, 0.25), 0, k * 480});
        w.finish(4800);
    }
    int warnings = 0;
    for (const auto& l : cap.lines())
        if (l.find("sidecar write failed: sidecar writer: ") != std::string::npos) ++warnings;
    EXPECT_EQ(warnings, 3);
    EXPECT_FALSE(std::filesystem::exists(paths[0]));
}

}  // namespace
}  // namespace korvalen::recorder::audio
