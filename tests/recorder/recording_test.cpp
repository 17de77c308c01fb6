// End-to-end recordings of the fakegame window on the CPU path, checked with ffprobe/ffmpeg.
#include "recorder/audio/devices.hpp"
#include "recorder/wgc.hpp"

#include "fixtures/fakegame/fakegame_process.hpp"
#include "support/wait.hpp"
#include "util/log.hpp"
#include "video_probe.hpp"
#include "x11_test_util.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <thread>

namespace korvalen::recorder {
namespace {

using korvalen::test::FakeGameProcess;
using korvalen::test::frame_counters;
using korvalen::test::frame_times;
using korvalen::test::probe;
using korvalen::test::unique_title;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

struct Rig {
    std::filesystem::path dir = korvalen::test::temp_dir("rec");
    std::string title;
    settings::AppConfig app;
    std::unique_ptr<WgcRecorder> rec;

    Rig(std::string window_title, std::uint32_t w, std::uint32_t h, std::uint32_t fps, bool audio = false)
        : title(std::move(window_title)) {
        app.recordings_dir = dir;
        app.recorder.output_width = w;
        app.recorder.output_height = h;
        app.recorder.fps = fps;
        app.recorder.quality = "medium";
        app.recorder.record_mode = settings::RecorderMode::CpuCompatibility;
        RecorderOptions o;
        CpuPathOptions cpu;
        cpu.window_title = title;
        cpu.audio = audio;
        o.runners = default_path_runners(cpu);
        o.load_settings = [this] { return app; };
        rec = std::make_unique<WgcRecorder>(dir, app.recorder, o);
    }
    ~Rig() { std::filesystem::remove_all(dir); }
};

// The video's frames against the fakegame counter: time stamps increase, the counter never
// goes back, and counter time (counter / game fps) tracks presentation time.
void expect_counter_tracks_time(const std::string& path, double game_fps, double tolerance_s = 0.3) {
    auto t = frame_times(path);
    auto c = frame_counters(path);
    ASSERT_EQ(t.size(), c.size());
    ASSERT_GE(t.size(), 2u);
    int bad = 0;
    for (size_t i = 1; i < t.size(); ++i) {
        ASSERT_GT(t[i], t[i - 1]) << "frame " << i;
        ASSERT_GE(c[i], c[i - 1]) << "frame " << i;
        double drift = (c[i] - c[0]) / game_fps - (t[i] - t[0]);
        if (std::abs(drift) > tolerance_s) ++bad;
    }
    EXPECT_EQ(bad, 0) << "frames whose counter time strays from their time stamp";
    EXPECT_GT(c.back(), c.front());
}

struct Format {
    std::uint32_t w, h, fps;
};

class TenSecondRecording : public ::testing::TestWithParam<Format> {};

TEST_P(TenSecondRecording, MatchesTheWallClockAndTheGameCounter) {
    KORVALEN_REQUIRE_DISPLAY();
    auto f = GetParam();
    std::string title = unique_title("ten");
    FakeGameProcess game(
        {"--title", title, "--size", std::to_string(f.w) + "x" + std::to_string(f.h), "--fps", std::to_string(f.fps)});
    ASSERT_TRUE(game.started()) << game.error();
    Rig rig(title, f.w, f.h, f.fps);
    ASSERT_TRUE(rig.rec->start_recording(std::string("Raid/2026-01-01")));
    auto t0 = clock_type::now();
    std::this_thread::sleep_for(10s);
    auto wall = std::chrono::duration<double>(clock_type::now() - t0).count();
    auto out = rig.rec->stop_recording();
    ASSERT_TRUE(out) << out.error().display();

    EXPECT_EQ(std::filesystem::path(out->path).parent_path().parent_path(), rig.dir / "Raid" / "2026-01-01");
    EXPECT_EQ(out->tech.path, "cpu");
    EXPECT_EQ(out->tech.encoder, "libx264");
    EXPECT_EQ(out->tech.width, f.w);
    EXPECT_EQ(out->tech.height, f.h);
    EXPECT_EQ(out->tech.fps, f.fps);
    EXPECT_FALSE(out->tech.vfr);
    EXPECT_TRUE(out->tech.first_frame_epoch_ms);

    auto p = probe(out->path);
    ASSERT_TRUE(p.ok);
    ASSERT_TRUE(p.video());
    EXPECT_EQ(p.video()->codec_name, "h264");
    EXPECT_EQ(p.video()->width, static_cast<int>(f.w));
    EXPECT_EQ(p.video()->height, static_cast<int>(f.h));
    EXPECT_FALSE(p.audio());
    EXPECT_NEAR(p.duration, wall, 0.5);
    auto times = frame_times(out->path);
    EXPECT_GE(times.size(), static_cast<size_t>(wall * f.fps * 0.5)) << "far too few frames";
    expect_counter_tracks_time(out->path, f.fps);
}

// 1080p60 is a question of how fast the machine encodes (frames dropped when the software encoder
// falls behind shift the timeline): bench/recorder measures it, with the drops, against FFmpeg's
// grabber. The test keeps the format whose timing the path guarantees on any machine.
INSTANTIATE_TEST_SUITE_P(Formats, TenSecondRecording, ::testing::Values(Format{1280, 720, 30}), [](const auto& info) {
    return std::to_string(info.param.h) + "p" + std::to_string(info.param.fps);
});

// The largest gap between consecutive frame times.
double max_gap(const std::vector<double>& t) {
    double g = 0;
    for (size_t i = 1; i < t.size(); ++i) g = std::max(g, t[i] - t[i - 1]);
    return g;
}

TEST(Recording, ResizedGameWindowKeepsRecordingAtTheOutputSize) {
    KORVALEN_REQUIRE_DISPLAY();
    std::string title = unique_title("resize");
    FakeGameProcess game({"--title", title, "--size", "640x360", "--fps", "30"});
    ASSERT_TRUE(game.started()) << game.error();
    Rig rig(title, 640, 360, 30);
    log::Capture cap;
    ASSERT_TRUE(rig.rec->start_recording(std::nullopt));
    auto t0 = clock_type::now();
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(game.command("resize 320 180"), "ok resize 320 180");  // same aspect
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(game.command("resize 400 300"), "ok resize 400 300");  // other aspect: bars
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(game.command("resize 960 540"), "ok resize 960 540");  // larger than the output
    std::this_thread::sleep_for(1500ms);
    auto wall = std::chrono::duration<double>(clock_type::now() - t0).count();
    auto out = rig.rec->stop_recording();
    ASSERT_TRUE(out) << out.error().display();
    auto p = probe(out->path);
    ASSERT_TRUE(p.video());
    EXPECT_EQ(p.video()->width, 640);
    EXPECT_EQ(p.video()->height, 360);
    EXPECT_NEAR(p.duration, wall, 0.5);
    auto t = frame_times(out->path);
    EXPECT_LT(max_gap(t), 0.5) << "the video froze";
    EXPECT_GT(t.back(), wall - 1.0);
    EXPECT_TRUE(cap.contains("game window resized to 320x180"));
    // Frames from the same-aspect phases decode to the game's counter, in order.
    auto c = frame_counters(out->path);
    ASSERT_EQ(c.size(), t.size());
    auto filled = [](double x) { return x < 2.8 || x > 5.0; };  // letterboxed frames skipped
    for (size_t i = 1; i < c.size(); ++i)
        if (filled(t[i]) && filled(t[i - 1])) {
            EXPECT_GE(c[i], c[i - 1]) << i;
        }
}

TEST(Recording, MinimisedWindowKeepsTheTimelineAndClosedWindowEndsTheVideo) {
    KORVALEN_REQUIRE_DISPLAY();
    std::string title = unique_title("minclose");
    FakeGameProcess game({"--title", title, "--size", "320x180", "--fps", "30"});
    ASSERT_TRUE(game.started()) << game.error();
    Rig rig(title, 320, 180, 30);
    ASSERT_TRUE(rig.rec->start_recording(std::nullopt));
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(game.command("minimize"), "ok minimize");
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(game.command("restore"), "ok restore");
    std::this_thread::sleep_for(1500ms);
    // When the window closed, on the clock of the video's first frame (the wall clock).
    const auto close_epoch_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    ASSERT_EQ(game.command("close"), "ok close");
    std::this_thread::sleep_for(1500ms);  // the recording goes on without video
    auto out = rig.rec->stop_recording();
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_TRUE(out->tech.first_frame_epoch_ms);
    auto p = probe(out->path);
    ASSERT_TRUE(p.video());
    auto t = frame_times(out->path);
    EXPECT_LT(max_gap(t), 0.5) << "minimising froze the timeline";
    // The last frame is from just before the close (about 4.5 s in, later on a loaded machine).
    const double closed_at =
        static_cast<double>(close_epoch_ms - static_cast<std::int64_t>(*out->tech.first_frame_epoch_ms)) / 1000;
    EXPECT_NEAR(t.back(), closed_at, 0.6);
    auto c = frame_counters(out->path);
    ASSERT_EQ(c.size(), t.size());
    // While minimised the last picture repeats: a run of equal counters about 1.5 s long.
    size_t run = 1, best = 1;
    for (size_t i = 1; i < c.size(); ++i) {
        run = c[i] == c[i - 1] ? run + 1 : 1;
        best = std::max(best, run);
    }
    EXPECT_GE(best, 20u);
}

TEST(Recording, GameSoundIsWrittenAsAnAacStream) {
    KORVALEN_REQUIRE_DISPLAY();
    if (!std::getenv("PULSE_SERVER") && !std::getenv("XDG_RUNTIME_DIR")) GTEST_SKIP() << "needs PulseAudio";
    std::string title = unique_title("sound");
    FakeGameProcess game({"--title", title, "--size", "320x180", "--fps", "30", "--tone", "1000:-6"});
    ASSERT_TRUE(game.started()) << game.error();
    // The sources are fixed when the recording starts: wait until the game's tone is playing.
    auto playing = [&] {
        for (const auto& p : korvalen::recorder::audio::list_audio_processes())
            if (p.pid == static_cast<uint32_t>(game.pid())) return true;
        return false;
    };
    ASSERT_TRUE(test::wait_until(playing, 5s, 50ms)) << "the game's tone never reached the sound server";
    Rig rig(title, 320, 180, 30, /*audio=*/true);
    rig.app.recorder.record_desktop = true;
    ASSERT_TRUE(rig.rec->start_recording(std::nullopt));
    auto t0 = clock_type::now();
    std::this_thread::sleep_for(4s);
    auto wall = std::chrono::duration<double>(clock_type::now() - t0).count();
    auto out = rig.rec->stop_recording();
    ASSERT_TRUE(out) << out.error().display();
    auto p = probe(out->path);
    ASSERT_TRUE(p.video());
    ASSERT_TRUE(p.audio()) << "no audio stream";
    EXPECT_EQ(p.audio()->codec_name, "aac");
    EXPECT_EQ(p.audio()->sample_rate, 48000);
    EXPECT_EQ(p.audio()->channels, 2);
    EXPECT_NEAR(p.duration, wall, 0.5);
    auto vol = korvalen::test::run_capture("ffmpeg -v info -i " + korvalen::test::shell_quote(out->path) +
                                           " -map 0:a -af volumedetect -f null - 2>&1");
    auto pos = vol.find("max_volume: ");
    ASSERT_NE(pos, std::string::npos) << vol;
    EXPECT_GT(std::atof(vol.c_str() + pos + 12), -30.0) << "the tone did not reach the recording";
}

TEST(Recording, CoverSlotsArePaintedIntoEveryFrame) {
    KORVALEN_REQUIRE_DISPLAY();
    std::string title = unique_title("cover");
    FakeGameProcess game({"--title", title, "--size", "320x180", "--fps", "30"});
    ASSERT_TRUE(game.started()) << game.error();
    Rig rig(title, 320, 180, 30);
    // A white slot over the left half of the counter strip: its eight high bits read as 1.
    settings::CoverSlot slot;
    slot.id = "test";
    slot.x_pct = 0;
    slot.y_pct = 0;
    slot.w_pct = 50;
    slot.h_pct = 12.5;
    slot.fill.type = settings::CoverFill::Type::Color;
    slot.fill.r = slot.fill.g = slot.fill.b = 255;
    rig.rec->update_preview_cover_slots({slot});
    ASSERT_TRUE(rig.rec->start_recording(std::nullopt));
    std::this_thread::sleep_for(1500ms);
    auto out = rig.rec->stop_recording();
    ASSERT_TRUE(out) << out.error().display();
    auto c = frame_counters(out->path);
    ASSERT_GE(c.size(), 10u);
    for (auto v : c) EXPECT_EQ(v & 0xFF00u, 0xFF00u);
}

TEST(Recording, NoFrameMeansNoSuccess) {
    KORVALEN_REQUIRE_DISPLAY();
    // An iconified window that was never shown: found, but it never delivers a picture.
    std::string title = unique_title("noframe");
    FakeGameProcess game({"--title", title, "--size", "320x180", "--unmapped"});
    ASSERT_TRUE(game.started()) << game.error();
    ASSERT_EQ(game.command("minimize"), "ok minimize");
    Rig rig(title, 320, 180, 30);
    ASSERT_TRUE(rig.rec->start_recording(std::nullopt));
    std::this_thread::sleep_for(1s);
    auto out = rig.rec->stop_recording();
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().display().find("no video was recorded"), std::string::npos) << out.error().display();
    // Nothing is left behind: no empty recording folder.
    EXPECT_TRUE(std::filesystem::is_empty(rig.dir));
}

TEST(Recording, ZeroFpsAndZeroOutputSizeAreDefended) {
    KORVALEN_REQUIRE_DISPLAY();
    std::string title = unique_title("zero");
    FakeGameProcess game({"--title", title, "--size", "320x180", "--fps", "30"});
    ASSERT_TRUE(game.started()) << game.error();
    Rig rig(title, 0, 0, 0);
    log::Capture cap;
    ASSERT_TRUE(rig.rec->start_recording(std::nullopt));
    std::this_thread::sleep_for(2500ms);
    auto out = rig.rec->stop_recording();
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_TRUE(cap.contains("frame rate 0 is not usable; recording at 1 fps"));
    auto p = probe(out->path);
    ASSERT_TRUE(p.video());
    EXPECT_EQ(p.video()->width, 320);  // no box: the captured size
    EXPECT_EQ(p.video()->height, 180);
    EXPECT_GE(frame_times(out->path).size(), 2u);
}

TEST(Recording, MetricsLoggingRunsTheSamplerOnlyWhenOn) {
    KORVALEN_REQUIRE_DISPLAY();
    std::string title = unique_title("metrics");
    FakeGameProcess game({"--title", title, "--size", "320x180", "--fps", "30"});
    ASSERT_TRUE(game.started()) << game.error();
    for (bool on : {true, false}) {
        Rig rig(title, 320, 180, 30);
        rig.app.recorder.metrics_logging = on;
        log::Capture cap;
        ASSERT_TRUE(rig.rec->start_recording(std::nullopt));
        std::this_thread::sleep_for(2500ms);
        ASSERT_TRUE(rig.rec->stop_recording());
        EXPECT_EQ(cap.contains("metrics: path=cpu enc=cpu→libx264 fps="), on);
    }
}

TEST(Recording, TwoRecordingsInOneSecondGetTheirOwnFiles) {
    KORVALEN_REQUIRE_DISPLAY();
    std::string title = unique_title("twice");
    FakeGameProcess game({"--title", title, "--size", "320x180", "--fps", "30"});
    ASSERT_TRUE(game.started()) << game.error();
    Rig rig(title, 320, 180, 30);
    std::vector<std::string> paths;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(rig.rec->start_recording(std::nullopt));
        std::this_thread::sleep_for(300ms);
        auto out = rig.rec->stop_recording();
        ASSERT_TRUE(out) << out.error().display();
        paths.push_back(out->path);
    }
    EXPECT_NE(paths[0], paths[1]);
    for (auto& p : paths) EXPECT_TRUE(probe(p).video()) << p;
}

TEST(Recording, TheVideoPathIsKnownWhileRecordingAndIsTheFinishedFile) {
    KORVALEN_REQUIRE_DISPLAY();
    std::string title = unique_title("path");
    FakeGameProcess game({"--title", title, "--size", "320x180", "--fps", "30"});
    ASSERT_TRUE(game.started()) << game.error();
    Rig rig(title, 320, 180, 30);
    EXPECT_EQ(rig.rec->current_video_path(), std::nullopt);
    ASSERT_TRUE(rig.rec->start_recording(std::string("Raid/2026-01-01")));
    // Known as soon as the start returns, before any frame: a crash from here on still leaves a
    // row that names its file.
    auto during = rig.rec->current_video_path();
    ASSERT_TRUE(during);
    const std::filesystem::path v(*during);
    EXPECT_EQ(v.parent_path().parent_path(), rig.dir / "Raid" / "2026-01-01");
    EXPECT_EQ(v.extension(), ".mp4");
    EXPECT_EQ(v.stem(), v.parent_path().filename());
    EXPECT_TRUE(std::filesystem::is_directory(v.parent_path()));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(rig.rec->current_video_path(), during);  // unchanged while recording
    auto out = rig.rec->stop_recording();
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->path, *during);
    EXPECT_TRUE(probe(out->path).video());
    EXPECT_EQ(rig.rec->current_video_path(), std::nullopt);
}

std::size_t count_entries(const char* dir) {
    std::size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

std::size_t rss_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
}

TEST(Recording, TwentyStartsAndStopsLeakNoThreadsDescriptorsOrMemory) {
    KORVALEN_REQUIRE_DISPLAY();
    std::string title = unique_title("leak");
    FakeGameProcess game({"--title", title, "--size", "320x180", "--fps", "30"});
    ASSERT_TRUE(game.started()) << game.error();
    Rig rig(title, 320, 180, 30);
    auto cycle = [&] {
        log::Capture cap;
        ASSERT_TRUE(rig.rec->start_recording(std::nullopt));
        // The writer opens (and logs it) before the first frame; the first frames reach the file
        // as its first fragment. A short recording after that.
        (void)test::wait_until(
            [&] {
                if (!cap.contains("recording (cpu) ")) return false;
                auto video = rig.rec->current_video_path();
                std::error_code ec;
                return video && std::filesystem::file_size(*video, ec) > 4096 && !ec;
            },
            20s, 10ms);
        std::this_thread::sleep_for(250ms);
        auto out = rig.rec->stop_recording();
        ASSERT_TRUE(out) << out.error().display();
    };
    for (int i = 0; i < 3; ++i) cycle();  // warm-up: libraries set up their process-wide state
    const auto fds = count_entries("/proc/self/fd");
    const auto tasks = count_entries("/proc/self/task");
    const auto rss = rss_kib();
    for (int i = 0; i < 20; ++i) cycle();
    // A leak grows with every cycle; a thread or descriptor of the last stop may still be on its
    // way out (or was at the baseline), so the counts get time to settle and may end lower.
    EXPECT_TRUE(test::wait_until([&] { return count_entries("/proc/self/fd") <= fds; }, 5s))
        << count_entries("/proc/self/fd") << " descriptors, " << fds << " before";
    EXPECT_TRUE(test::wait_until([&] { return count_entries("/proc/self/task") <= tasks; }, 5s))
        << count_entries("/proc/self/task") << " threads, " << tasks << " before";
    EXPECT_LT(rss_kib(), rss + 40 * 1024) << "RSS grew from " << rss << " KiB";
}

}  // namespace
}  // namespace korvalen::recorder

namespace korvalen::recorder {
namespace {

TEST(CpuCapture, AStalledWriterCapsTheQueueAtEightAndCountsTheDrops) {
    KORVALEN_REQUIRE_DISPLAY();
    std::string title = unique_title("stall");
    FakeGameProcess game({"--title", title, "--size", "320x180", "--fps", "30"});
    ASSERT_TRUE(game.started()) << game.error();
    WriterChannel channel;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto metrics = RecorderMetrics::create(30, "cpu");
    auto size = std::make_shared<TargetSize>(0);
    const auto start = clock_type::now();
    std::thread capture(start_cpu_capture, channel.sender(), start, stop, in_flight, metrics, 30, title, nullptr, size,
                        false);
    // Nobody reads: after eight frames every further one is refused and counted.
    EXPECT_TRUE(test::wait_until([&] { return metrics->dropped_frames.load() >= 10; }, 20s, 20ms));
    EXPECT_EQ(in_flight->load(), 8u);
    EXPECT_EQ(channel.queued_video(), 8u);
    EXPECT_GE(metrics->dropped_frames.load(), 10u);
    EXPECT_EQ(size->load(), (std::uint64_t(320) << 32) | 180u);
    // Taking one frame off makes room for exactly one more.
    CpuWriterMsg m;
    const std::uint64_t dropped_before = metrics->dropped_frames.load();
    const auto freed = clock_type::now();
    ASSERT_TRUE(channel.recv_for(m, 0ms));
    in_flight->fetch_sub(1);
    auto v = std::get<CpuVideoFrame>(std::move(m.msg));
    EXPECT_EQ(v.width, 320u);
    EXPECT_EQ(v.height, 180u);
    // Without cover slots a frame travels as I420: a full-size luma plane and two quarter-size
    // chroma planes.
    EXPECT_TRUE(v.i420);
    EXPECT_EQ(v.pixels.size(), 320u * 180u + 2u * 160u * 90u);
    EXPECT_EQ(v.duration, 333'333);
    EXPECT_TRUE(test::wait_until([&] { return channel.queued_video() >= 8; }, 20s, 10ms));
    EXPECT_EQ(channel.queued_video(), 8u);
    auto t0 = clock_type::now();
    stop->store(true);
    capture.join();
    EXPECT_LT(clock_type::now() - t0, 2s);  // a stop ends the capture within a few ticks
    // Every frame carries the instant it was captured, so the refused ones leave a gap: the frame
    // taken after the stall is stamped after the slot was freed and at least one capture interval
    // per refused frame after the last frame before the stall. Nothing is moved to close the gap.
    std::vector<std::int64_t> times{v.time};
    while (channel.recv_for(m, 0ms)) times.push_back(std::get<CpuVideoFrame>(m.msg).time);
    ASSERT_EQ(times.size(), 9u);
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i], times[i - 1]) << i;
    const auto to_100ns = [](auto d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 100; };
    EXPECT_GE(times[8], to_100ns(freed - start));
    EXPECT_GE(times[8] - times[7], static_cast<std::int64_t>(dropped_before) * 333'330 - 2);
}

}  // namespace
}  // namespace korvalen::recorder
