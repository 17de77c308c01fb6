// The end of the program while it records, through the real program on a display of its own with
// a fake game window:
//   - quitting (SIGTERM) during an automatic and during a manual recording stops the recorder
//     within the exit's bounded wait, leaves a playable video, and closes the recording's row at
//     once: aborted, with its real end (its length that of the video), naming the video;
//   - a kill (SIGKILL) during a manual recording leaves a row that names its readable video, and
//     the next start's crash recovery closes it as aborted with that video still named.
#include "app/program.hpp"
#include "fixtures/fakegame/fakegame_process.hpp"
#include "support/private_display.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <regex>

namespace korvalen::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace korvalen::test::program;

std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

// The length of a video as ffprobe reads it, in seconds; 0 when it cannot read it.
double video_secs(const fs::path& video) {
    const std::string d =
        run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + video.string() + "' 2>/dev/null");
    return std::atof(d.c_str());
}

std::optional<fs::path> find_video(const fs::path& dir) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().extension() == ".mp4") return it->path();
    }
    return std::nullopt;
}

// A line of the combat log as the game writes it now ("M/D/YYYY hh:mm:ss.ffff  EVENT,...").
std::string stamped_now(const std::string& event) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t tt = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&tt, &tm);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%d/%d/%d %02d:%02d:%02d.%03d0", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return std::string(stamp) + "  " + event + "\n";
}

// One run of the program recording the fake game: a small CPU recording without sound, the
// combat log folder watched.
struct RecordingRun {
    explicit RecordingRun(const char* tag)
        : logs(box.root / "Logs"),
          recordings(box.root / "recordings"),
          game({"--title", std::string("World of Warcraft ") + tag + " " + std::to_string(::getpid()), "--size",
                "320x180", "--fps", "30"}) {
        fs::create_directories(logs);
        fs::create_directories(recordings);
        std::ofstream(log_file()).flush();
        box.write("config.toml", "recordings_dir = \"" + recordings.string() +
                                     "\"\n\n[recorder]\nrecord_mode = \"cpu_compatibility\"\noutput_width = 320\n"
                                     "output_height = 180\nfps = 15\nrecord_desktop = false\nrecord_mic = false\n\n"
                                     "[[games]]\nversion = \"retail\"\nlog_dir = \"" +
                                     logs.string() + "\"\nenabled = true\n");
    }
    fs::path log_file() const { return logs / "WoWCombatLog-021626_231431.txt"; }
    fs::path db() const { return box.data_dir() / "library.db"; }
    // The one row of the library: aborted, ended_at - started_at, file_path, ended_at is null.
    std::vector<std::string> row() const {
        const std::string r = query(db(),
                                    "SELECT aborted, ended_at - started_at, file_path, ended_at IS NULL, content_type "
                                    "FROM recordings");
        std::vector<std::string> cols;
        if (std::count(r.begin(), r.end(), '\n') != 1) return cols;
        std::stringstream cs(r.substr(0, r.size() - 1));
        for (std::string c; std::getline(cs, c, '|');) cols.push_back(c);
        return cols;
    }
    // Waits until the recording's video holds `secs` seconds that ffprobe reads.
    ::testing::AssertionResult wait_video(double secs) {
        std::optional<fs::path> v;
        if (!test::wait_until([&] { return (v = find_video(recordings)) && video_secs(*v) >= secs; }, 120s, 250ms))
            return ::testing::AssertionFailure() << "no video of " << secs << " s appeared";
        video = *v;
        return ::testing::AssertionSuccess();
    }

    Sandbox box;
    fs::path logs, recordings;
    korvalen::test::FakeGameProcess game;
    fs::path video;
};

// SIGTERM while an automatic (a raid pull in progress) and while a manual recording runs: the
// exit stops the recorder and closes the row at once, aborted, with its real end, naming the
// video it kept. Before, the row stayed open and the next start closed it with ended_at =
// started_at (a 0 s row beside a long video).
TEST(QuitWhileRecording, ClosesTheRowAtItsRealEndAndKeepsTheVideo) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (scripts/test runs one)";
    // The program records the first window titled "World of Warcraft": on a display of its own it
    // cannot take another test's fake game for this one.
    korvalen::test::PrivateDisplay x;
    ASSERT_TRUE(x.ready()) << x.error();
    for (const bool manual : {false, true}) {
        SCOPED_TRACE(manual ? "manual" : "automatic");
        RecordingRun r(manual ? "quit manual" : "quit raid");
        ASSERT_TRUE(r.game.started()) << r.game.error();
        Proc app(r.box, {"--no-window"});
        ASSERT_TRUE(app.wait_for("combat log: watching .*WoWCombatLog-021626_231431.txt")) << app.output();
        ASSERT_TRUE(app.wait_for("^KORVALEN_UI=")) << app.output();
        if (manual) {
            auto [status, body] = post_command(log_in(app), "start_recording", "{}");
            ASSERT_EQ(status, 200) << body;
        } else {
            std::ofstream(r.log_file(), std::ios::app | std::ios::binary)
                << stamped_now("ENCOUNTER_START,3133,\"Fractillus\",14,24,2810");
            ASSERT_TRUE(app.wait_for("auto-recording started: Fractillus", 60s)) << app.output();
        }
        ASSERT_TRUE(r.wait_video(6.0)) << app.output();

        app.signal(SIGTERM);
        ASSERT_EQ(app.wait_exit(), 0) << app.output();
        EXPECT_NE(app.output().find("quit: the running recording was stopped and finalised"), std::string::npos)
            << app.output();

        // Read before any next start could touch it.
        const auto cols = r.row();
        ASSERT_EQ(cols.size(), 5u) << query(r.db(), "SELECT * FROM recordings");
        EXPECT_EQ(cols[3], "0") << "the row was left open";
        EXPECT_EQ(cols[0], "1");  // aborted
        EXPECT_EQ(cols[4], manual ? "manual" : "raid");
        EXPECT_EQ(fs::path(cols[2]), r.video);
        ASSERT_TRUE(fs::exists(r.video));
        const double secs = video_secs(r.video);
        const double row_secs = std::atof(cols[1].c_str()) / 1000.0;
        std::cout << "[ metric ] " << (manual ? "manual" : "automatic") << " recording ended by SIGTERM: row "
                  << row_secs << " s, video " << secs << " s\n";
        EXPECT_GT(secs, 6.0);
        // The row runs from before the recorder's start to after its stop: a little longer than
        // the picture, never shorter.
        EXPECT_GE(row_secs, secs - 0.5);
        EXPECT_LE(row_secs, secs + 6.0);
    }
}

// SIGKILL during a manual recording: nothing of the program runs any more, but its row named
// the video from the start. The next start recovers the row as aborted, still naming the video,
// which lies readable in the manual recordings' folder.
TEST(KillWhileRecording, TheRecoveredManualRowNamesItsReadableVideo) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (scripts/test runs one)";
    korvalen::test::PrivateDisplay x;
    ASSERT_TRUE(x.ready()) << x.error();
    RecordingRun r("kill manual");
    ASSERT_TRUE(r.game.started()) << r.game.error();
    {
        Proc app(r.box, {"--no-window"});
        ASSERT_TRUE(app.wait_for("^KORVALEN_UI=")) << app.output();
        auto [status, body] = post_command(log_in(app), "start_recording", "{}");
        ASSERT_EQ(status, 200) << body;
        ASSERT_TRUE(r.wait_video(2.0)) << app.output();
        app.signal(SIGKILL);
        ASSERT_EQ(app.wait_exit(), 128 + SIGKILL);
    }
    auto cols = r.row();
    ASSERT_EQ(cols.size(), 5u) << query(r.db(), "SELECT * FROM recordings");
    EXPECT_EQ(cols[3], "1");  // open: nothing closed it
    EXPECT_EQ(fs::path(cols[2]), r.video) << "the running manual recording's row names no video";

    Proc again(r.box, {"--no-window"});
    ASSERT_TRUE(again.wait_for("^KORVALEN_UI=")) << again.output();
    EXPECT_NE(again.output().find("recovered 1 interrupted recording(s) as aborted"), std::string::npos)
        << again.output();
    cols = r.row();
    ASSERT_EQ(cols.size(), 5u) << query(r.db(), "SELECT * FROM recordings");
    EXPECT_EQ(cols[0], "1");  // aborted
    EXPECT_EQ(cols[1], "0");  // the crash recovery's end: its start
    EXPECT_EQ(cols[4], "manual");
    ASSERT_EQ(fs::path(cols[2]), r.video);
    const std::string rel = fs::relative(r.video, r.recordings).string();
    EXPECT_TRUE(std::regex_match(
        rel, std::regex(R"(Manual/\d{4}-\d{2}-\d{2}/recording_\d{8}_\d{6}/recording_\d{8}_\d{6}\.mp4)")))
        << rel;
    EXPECT_GT(video_secs(r.video), 1.0) << "the video is not readable";
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait_exit(), 0);
}

}  // namespace
}  // namespace korvalen::app
