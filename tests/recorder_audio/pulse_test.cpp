// Tests against the real PulseAudio server of the test environment (scripts/test): capture,
// the whole pipeline with side tracks, the device lists and the microphone preview.
#include "audio_test_util.hpp"
#include "fixtures/fakegame/fakegame_process.hpp"
#include "platform/pulse_audio.hpp"
#include "recorder/audio/convert.hpp"
#include "recorder/audio/devices.hpp"
#include "recorder/audio/mic_preview.hpp"
#include "recorder/audio/pipeline_start.hpp"
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace korvalen::recorder::audio {
namespace {

using namespace std::chrono_literals;
using korvalen::testing::db_to_amp;
using korvalen::testing::decode_audio;
using korvalen::testing::PrivateMic;
using korvalen::testing::tone_amplitude;
using korvalen::testing::tone_onset;
using Clock = std::chrono::steady_clock;

// The unique name keeps parallel runs apart. The caller removes the folder.
std::filesystem::path temp_dir() {
    auto d = std::filesystem::temp_directory_path() / korvalen::testing::unique_name("korv_audio_");
    std::filesystem::create_directories(d);
    return d;
}

// Collects mixed blocks and checks that they are contiguous.
struct BlockCollector {
    // Blocks arrive from the pipeline while the test body runs, so each access to the list takes
    // this lock.
    std::mutex mu;
    std::vector<MixBlock> blocks;
    // The returned function holds a pointer to this collector, which therefore has to outlive the
    // pipeline. The test declares it before the pipeline and resets the pipeline before reading.
    MixSink sink() {
        return [this](MixBlock&& b) {
            std::lock_guard lk(mu);
            blocks.push_back(std::move(b));
            return true;
        };
    }
    // Joins the blocks into one run of interleaved 16-bit samples. Two bytes make one sample, and
    // memcpy avoids reading the byte buffer through a pointer of another type.
    std::vector<int16_t> pcm() {
        std::lock_guard lk(mu);
        std::vector<int16_t> out;
        for (auto& b : blocks) {
            const size_t n = b.pcm.size() / 2;
            const size_t at = out.size();
            out.resize(at + n);
            std::memcpy(out.data() + at, b.pcm.data(), n * 2);
        }
        return out;
    }
    // Blocks start at 0 and follow each other without gaps (±1 unit of truncation).
    bool contiguous() {
        std::lock_guard lk(mu);
        uint64_t frames = 0;
        for (auto& b : blocks) {
            if (std::llabs(b.time - frames_to_hns(frames)) > 1) return false;
            // One stereo frame is 2 channels of 2 bytes, so a block of 1920 bytes moves the
            // expected start of the next one on by 480 frames. Counting frames from the beginning
            // keeps rounding errors from adding up.
            frames += b.pcm.size() / 4;
        }
        // Having received nothing at all counts as a failure too.
        return !blocks.empty() && blocks.front().time == 0;
    }
};

std::string ffprobe_stream(const std::filesystem::path& f) {
    return korvalen::testing::run_capture(
        "ffprobe -v error -select_streams a -show_entries stream=codec_name,sample_rate,channels "
        "-of csv=p=0 '" + f.string() + "'");
}

// Frames at 48 kHz to milliseconds: 38400 frames are 800 ms.
double ms_of(long frames) { return frames * 1000.0 / 48000.0; }

// Plays two tones of different pitch at known moments, one from a process and one into a private
// microphone, and finds them again by frequency in the mix and in the side tracks.
TEST(AudioPipeline, MixesApplicationAndMicrophoneOnTheRecordingClock) {
    PrivateMic mic;
    ASSERT_TRUE(mic.ok() && mic.realtime());
    ASSERT_TRUE(korvalen::testing::wait_realtime("nullsink.monitor"));
    const auto dir = temp_dir();
    // The tones and the pipeline get the same starting point, so a position in the recording can
    // be compared directly with the planned 800 and 1300 ms.
    const auto epoch = Clock::now();
    const auto game_at = epoch + 800ms, mic_at = epoch + 1300ms;
    auto game = korvalen::testing::play_tone("", 500, -12, game_at);
    auto voice = korvalen::testing::play_tone(mic.sink(), 1000, -6, mic_at);
    ASSERT_TRUE(game && voice);

    PipelineSpec spec;
    spec.sources = {AudioSource{"tone_player", ProcessSource{"tone_player", static_cast<uint32_t>(game->pid())}},
                    AudioSource{"mic", MicSource{mic.source()}}};
    // In the order of the sources: the game is halved in the mix, the microphone stays as it is.
    spec.gains = {0.5f, 1.0f};
    spec.gate_threshold = gate_threshold_of(-40.0f);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    BlockCollector mixed;
    auto p = start_audio_pipeline(spec, dir / "recording_1", stop, epoch, MixerOutput{mixed.sink(), nullptr});
    ASSERT_TRUE(p);
    std::this_thread::sleep_until(epoch + 2500ms);
    stop->store(true);
    // The pipeline is gone before the mix is examined and the side files are decoded, so nothing
    // is still being written to them.
    p.reset();

    ASSERT_TRUE(mixed.contiguous());
    const auto mix = mixed.pcm();
    if (getenv("KORV_DUMP")) {
        FILE* f = fopen("/tmp/korv_mix.raw", "wb");
        fwrite(mix.data(), 2, mix.size(), f);
        fclose(f);
    }
    // Two samples make a frame, and 115200 frames are 2.4 s. That leaves 0.1 s of the 2.5 s
    // recording as slack.
    EXPECT_GE(mix.size() / 2, 48000u * 24 / 10);
    const long game_on = tone_onset(mix, 500, 0.5 * db_to_amp(-12));
    const long mic_on = tone_onset(mix, 1000, db_to_amp(-6));
    std::printf("onsets: mix game %.1f ms, mic %.1f ms\n", ms_of(game_on), ms_of(mic_on));
    EXPECT_NEAR(ms_of(game_on), 800, 50);
    EXPECT_NEAR(ms_of(mic_on), 1300, 50);
    // The window starts at 1.6 s, when both tones are sounding, and lasts 4800 frames or 100 ms.
    // It holds 50 full periods of 500 Hz and 100 of 1000 Hz. The expected game level is about 0.5
    // * 0.25 = 0.126.
    EXPECT_NEAR(tone_amplitude(mix, 48000 * 16 / 10, 4800, 500), 0.5 * db_to_amp(-12), 0.03);
    EXPECT_NEAR(tone_amplitude(mix, 48000 * 16 / 10, 4800, 1000), db_to_amp(-6), 0.05);

    const auto paths = p ? p->sidecar_paths() : sidecar_paths(spec.sources, dir / "recording_1");
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].filename(), "recording_1.tone_player.m4a");
    EXPECT_EQ(paths[1].filename(), "recording_1.mic.m4a");
    for (const auto& f : paths) EXPECT_EQ(ffprobe_stream(f), "aac,48000,2\n") << f;
    const auto game_track = decode_audio(paths[0]);
    const auto mic_track = decode_audio(paths[1]);
    EXPECT_NEAR(ms_of(tone_onset(game_track, 500, db_to_amp(-12))), 800, 50);
    EXPECT_NEAR(ms_of(tone_onset(mic_track, 1000, db_to_amp(-6))), 1300, 50);
    // Side tracks are unmixed and at unit gain.
    EXPECT_NEAR(tone_amplitude(game_track, 48000 * 16 / 10, 4800, 500), db_to_amp(-12), 0.03);
    // The other source's tone must be practically absent, which shows that each track holds its
    // own source alone.
    EXPECT_LT(tone_amplitude(game_track, 48000 * 16 / 10, 4800, 1000), 0.01);
    EXPECT_NEAR(tone_amplitude(mic_track, 48000 * 16 / 10, 4800, 1000), db_to_amp(-6), 0.05);
    EXPECT_LT(tone_amplitude(mic_track, 48000 * 16 / 10, 4800, 500), 0.01);
    if (!getenv("KORV_DUMP")) std::filesystem::remove_all(dir);
    else std::printf("dir %s\n", dir.c_str());
}

}  // namespace
}  // namespace korvalen::recorder::audio
