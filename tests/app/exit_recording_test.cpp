// Quitting while a recording runs: the program's recorder service stops it within the bounded
// wait and the file it leaves is a playable video (checked with ffprobe).
#include "app/services.hpp"

#include "app/setup.hpp"
#include "fixtures/fakegame/fakegame_process.hpp"
#include "recorder/wgc.hpp"
#include "settings/settings.hpp"
#include "support/private_display.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace korvalen::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

std::optional<fs::path> find_video(const fs::path& dir) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().extension() == ".mp4") return it->path();
    }
    return std::nullopt;
}

TEST(ExitWhileRecording, StopsTheRecorderAndLeavesAPlayableFile) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (scripts/test runs one)";
    // The recorder takes the first window titled "World of Warcraft", else the screen. On the
    // shared display that could be another test's fake game window, which stops drawing or
    // vanishes when that test ends: this one records a display of its own.
    test_util::PrivateDisplay x;
    ASSERT_TRUE(x.ready()) << x.error();
    const fs::path root = fs::temp_directory_path() / ("korvalen-exitrec-" + std::to_string(::getpid()));
    fs::remove_all(root);
    ::setenv("APPDATA", (root / "appdata").c_str(), 1);
    const fs::path recordings = root / "recordings";
    fs::create_directories(recordings);

    settings::AppConfig cfg = settings::default_app_config();
    cfg.recordings_dir = recordings;
    cfg.recorder.output_width = 320;
    cfg.recorder.output_height = 180;
    cfg.recorder.fps = 15;
    cfg.recorder.record_mode = settings::RecorderMode::CpuCompatibility;
    ASSERT_TRUE(settings::save_config(cfg, settings::config_path()).ok());

    Services svc = make_services();
    auto rec = svc.recorder->make_recorder(settings::clone_recorder_config(cfg.recorder), recordings);
    ASSERT_TRUE(rec);
    // There is no game window: it records the screen. A capture delivers frames only when the
    // picture changes, so something must move on it, whatever else runs on the display.
    korvalen::testing::FakeGameProcess mover(
        {"--title", "korvalen-exit-test-" + std::to_string(::getpid()), "--size", "320x180", "--fps", "30"});
    ASSERT_TRUE(mover.started()) << mover.error();
    ASSERT_TRUE(rec->start_recording(std::nullopt).ok());
    // Let it write more than a second of frames, as the file itself shows (a loaded machine
    // may take much longer than the wall clock's second to get there).
    std::optional<fs::path> video;
    ASSERT_TRUE(test_util::wait_until([&] { return (video = find_video(recordings)).has_value(); }, 30s))
        << "no recording file appeared";
    const auto frames_in_file = [&] {
        return std::atoi(run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                             "stream=nb_read_frames -of csv=p=0 '" +
                             video->string() + "'")
                             .c_str());
    };
    ASSERT_TRUE(test_util::wait_until([&] { return frames_in_file() > 20; }, 60s, 200ms))
        << "the recording wrote no more than " << frames_in_file() << " frames";

    ExitRecordingStop stopper;
    EXPECT_EQ(stopper.run([&] { return svc.recorder->stop_for_exit(*rec); }, 60s), ExitStop::Stopped);
    EXPECT_FALSE(rec->is_recording());
    const std::string duration =
        run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + video->string() + "'");
    ASSERT_FALSE(duration.empty()) << "ffprobe cannot read " << *video;
    EXPECT_GT(std::stod(duration), 1.0);
    const std::string frames =
        run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
            "stream=nb_read_frames -of csv=p=0 '" +
            video->string() + "'");
    EXPECT_GT(std::atoi(frames.c_str()), 10) << frames;
    // Nothing runs any more: a second stop finds nothing to do.
    EXPECT_EQ(stopper.run([&] { return svc.recorder->stop_for_exit(*rec); }, 10s), ExitStop::NothingRunning);
    ::unsetenv("APPDATA");
    fs::remove_all(root);
}

}  // namespace
}  // namespace korvalen::app
