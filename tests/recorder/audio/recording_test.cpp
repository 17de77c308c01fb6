// A real recording on the CPU path with the audio pipeline: the game's sound and the
// microphone end up mixed in the MP4's one AAC track and each in its own side track.
#include "audio_test_util.hpp"
#include "recorder/record_cpu.hpp"
#include "settings/records.hpp"

#include <gtest/gtest.h>

namespace korvalen::recorder::audio {
namespace {

using namespace std::chrono_literals;
using korvalen::test::db_to_amp;
using korvalen::test::decode_audio;
using korvalen::test::steady_tone_amplitude;
using korvalen::test::tone_amplitude;

// ffprobe prints one csv line per stream here, such as "aac,audio,48000,2", so the newlines in the
// result count the streams. The path goes into the shell command in single quotes and must not
// contain one itself.
std::string probe_streams(const std::filesystem::path& f) {
    return korvalen::test::run_capture(
        "ffprobe -v error -show_entries stream=codec_type,codec_name,sample_rate,channels -of csv=p=0 '" + f.string() +
        "'");
}

// When ffprobe prints no number, atof yields 0, so a broken file fails the duration check instead
// of throwing.
double probe_duration(const std::filesystem::path& f) {
    return std::atof(
        korvalen::test::run_capture("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + f.string() + "'")
            .c_str());
}

// The two sources play different pitches, the game 500 Hz and the microphone 1000 Hz, so each
// one's level can be measured on its own even after they are mixed.
TEST(AudioRecording, TenSecondsOfGameAndMicrophoneOnTheCpuPath) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server";
    korvalen::test::PrivateMic mic;
    ASSERT_TRUE(mic.ok() && mic.realtime()) << mic.why();
    ASSERT_TRUE(korvalen::test::wait_realtime("nullsink.monitor"));
    const auto dir = std::filesystem::temp_directory_path() / korvalen::test::unique_name("korv_rec_");
    std::filesystem::create_directories(dir);
    // The game under a name of its own, so parallel tests' games are not captured with it.
    const std::string game_name = korvalen::test::unique_name("raidgame");
    std::filesystem::copy_file(std::string(KORVALEN_BINARY_DIR) + "/tests/fixtures/fakegame/fakegame", dir / game_name);
    const std::string title = "World of Warcraft " + game_name;
    korvalen::test::ChildProcess game((dir / game_name).string(),
                                      {"--title", title, "--size", "320x180", "--fps", "30", "--tone", "500:-20"});
    std::string line;
    // Reads at most five lines until one starts with "window"; rfind with position 0 is a prefix
    // test. Recording must not start earlier, because it finds the game by its window title.
    for (int i = 0; i < 5 && line.rfind("window", 0) != 0; ++i) line = game.read_line(20s);
    ASSERT_EQ(line.rfind("window", 0), 0u) << line;
    auto voice = korvalen::test::play_tone(mic.sink(), 1000, -6);
    ASSERT_TRUE(voice);

    settings::RecorderConfig cfg;
    cfg.output_width = 320;
    cfg.output_height = 180;
    cfg.fps = 30;
    cfg.quality = "medium";
    // With the desktop off, the game is captured only because audio_apps names its executable,
    // which is the name the copied file was given.
    cfg.record_desktop = false;
    cfg.audio_apps = {game_name};
    cfg.record_mic = true;
    cfg.mic_device_id = mic.source();
    cfg.mic_volume = 0.5f;
    CpuPathOptions opt;
    opt.window_title = title;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::optional<core::BackendResult<RecordingOutcome>> result;
    // The thread writes result by reference, so result may be read only after join. No ASSERT may
    // stand between here and the join: it would return early and destroy a joinable thread, which
    // terminates the process.
    std::thread rec([&] { result = run_cpu_recording(stop, dir / "out", cfg, opt); });
    std::this_thread::sleep_for(10s);
    stop->store(true);
    rec.join();
    ASSERT_TRUE(result && *result) << (result && !*result ? result->error().display() : "");
    const std::filesystem::path video = (*result)->path;

    // One video and one (mixed) audio stream.
    const auto streams = probe_streams(video);
    EXPECT_NE(streams.find("h264,video"), std::string::npos) << streams;
    EXPECT_NE(streams.find("aac,audio,48000,2"), std::string::npos) << streams;
    EXPECT_EQ(std::count(streams.begin(), streams.end(), '\n'), 2) << streams;
    EXPECT_NEAR(probe_duration(video), 10.0, 1.0);
    const auto mix = decode_audio(video);
    // Measures 0.1 s (4800 frames) starting 5 s in, well away from both ends. The game's -20 dB is
    // an amplitude of 0.1. The microphone's -6 dB is about 0.5, and mic_volume 0.5 halves that to
    // about 0.25 in the mix.
    EXPECT_NEAR(steady_tone_amplitude(mix, 48000 * 5, 4800, 500), db_to_amp(-20), 0.015);
    EXPECT_NEAR(steady_tone_amplitude(mix, 48000 * 5, 4800, 1000), 0.5 * db_to_amp(-6), 0.04);

    auto side = video;
    side.replace_extension(game_name + ".m4a");
    auto mic_side = video;
    mic_side.replace_extension("mic.m4a");
    ASSERT_TRUE(std::filesystem::exists(side));
    ASSERT_TRUE(std::filesystem::exists(mic_side));
    EXPECT_NEAR(probe_duration(side), 10.0, 1.0);
    EXPECT_NEAR(probe_duration(mic_side), 10.0, 1.0);
    EXPECT_NEAR(steady_tone_amplitude(decode_audio(side), 48000 * 5, 4800, 500), db_to_amp(-20), 0.015);
    // The side track keeps the microphone at its full level of about 0.5: mic_volume acts on the
    // mix alone.
    EXPECT_NEAR(steady_tone_amplitude(decode_audio(mic_side), 48000 * 5, 4800, 1000), db_to_amp(-6), 0.05);
    game.stop();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvalen::recorder::audio
