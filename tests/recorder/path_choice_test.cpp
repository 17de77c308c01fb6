/*
 * Drives the choice between the GPU and the CPU recording path, and the recorder built on it, with
 * fake paths standing in for capture. The PathChoice tests call recording_thread_main directly,
 * with the stop flag already set, and read the result from a future. The recorder tests go through
 * WgcRecorder: a start returns once the path has announced its video or has ended, the path polls
 * its stop flag, and the stop collects the outcome. Fakes are shared with the recording thread, so
 * they must outlive the recorder, and their plain fields may change only between recordings.
 */
#include "recorder/wgc.hpp"

#include "util/log.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

namespace korvalen::recorder {
namespace {

using core::BackendError;
using settings::RecorderMode;

// Fake paths that record which one ran and what they answered.
struct FakePaths {
    // Atomic because under WgcRecorder the path runs on the recording thread while the test reads
    // and writes from its own.
    std::atomic<int> gpu_runs{0}, cpu_runs{0};
    // The flag after the error says whether frames were already written: false lets automatic mode
    // turn to the CPU path, true rules that out. The field after it holds the partial outcome, if
    // a playable one was left.
    GpuResult gpu_result = GpuFailure{BackendError::backend("gpu recorder: no hardware encoder"), false, {}};
    bool cpu_ok = true;
    bool cpu_waits_for_stop = false;
    bool cpu_announces_path = true;
    std::atomic<bool> cpu_gives_up{false};  // ends a waiting CPU path by itself (with cpu_ok false: a failure)
    std::optional<std::filesystem::path> gpu_announces;  // a video the GPU path created first

    // The lambdas hold this and read the fields when they run, so a test can change the answers
    // after the recorder was built. The object must stay in place for as long as a recorder can
    // call them.
    RecordingPathRunners runners() {
        RecordingPathRunners r;
        r.gpu = [this](std::shared_ptr<std::atomic<bool>>, const std::filesystem::path&,
                       const settings::RecorderConfig&, const VideoPathSink& on_video_path) {
            ++gpu_runs;
            if (gpu_announces && on_video_path) on_video_path(*gpu_announces);
            return gpu_result;
        };
        r.cpu = [this](std::shared_ptr<std::atomic<bool>> stop, const std::filesystem::path& dir,
                       settings::RecorderConfig cfg,
                       const VideoPathSink& on_video_path) -> core::BackendResult<RecordingOutcome> {
            ++cpu_runs;
            // Announced before the wait, because start_recording waits for this call; naming the
            // video only at the end would hold up the start. The sink is tested first, as
            // run_thread passes none.
            if (cpu_announces_path && on_video_path) on_video_path(dir / "cpu.mp4");
            while (cpu_waits_for_stop && !stop->load() && !cpu_gives_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Looked at after the wait, so a path that is set to fail still announces its video
            // and keeps running until it is stopped or gives up. Its failure then surfaces at the
            // stop and not at the start.
            if (!cpu_ok) return BackendError::backend("cpu failed");
            RecordingOutcome o;
            o.path = (dir / "cpu.mp4").string();
            o.tech.path = "cpu";
            o.tech.quality = cfg.quality;
            return o;
        };
        return r;
    }
};

RecordingResult run_thread(settings::RecorderConfig cfg, FakePaths& fake) {
    std::promise<RecordingResult> p;
    auto f = p.get_future();
    // Set from the outset: the path runs on the calling thread, so nothing could raise the flag
    // later, and a path that polls it ends at once.
    auto stop = std::make_shared<std::atomic<bool>>(true);
    recording_thread_main(std::move(cfg), "/out", stop, std::move(p), fake.runners());
    return f.get();
}

// Either the mode or the encoder can ask for the CPU: GpuPerformance with encoder cpu still
// records there, and CpuCompatibility does so in spite of hevc. In automatic mode the encoder
// "Auto" is not the same text as "auto", so it counts as an explicit choice and its GPU failure is
// reported as it is.
TEST(PathChoice, ModeAndEncoderPickThePathAndItsLogLine) {
    struct Case {
        RecorderMode mode;
        const char* encoder;
        bool cpu;
        const char* line;
    } cases[] = {
        {RecorderMode::CpuCompatibility, "hevc", true, "record backend: cpu (encoder=hevc)"},
        {RecorderMode::Auto, "cpu", true, "record backend: cpu (encoder=cpu)"},
        {RecorderMode::GpuPerformance, "cpu", true, "record backend: cpu (encoder=cpu)"},
        {RecorderMode::GpuPerformance, "auto", false, "record backend: gpu (encoder=auto)"},
        {RecorderMode::Auto, "Auto", false, "record backend: gpu (encoder=Auto)"},  // case matters
        {RecorderMode::GpuPerformance, "h264", false, "record backend: gpu (encoder=h264)"},
    };
    for (auto& c : cases) {
        log::Capture cap;
        FakePaths fake;
        settings::RecorderConfig cfg;
        cfg.record_mode = c.mode;
        cfg.encoder = c.encoder;
        auto r = run_thread(cfg, fake);
        EXPECT_EQ(fake.cpu_runs.load(), c.cpu ? 1 : 0) << c.encoder;
        EXPECT_EQ(fake.gpu_runs.load(), c.cpu ? 0 : 1) << c.encoder;
        EXPECT_TRUE(cap.contains(c.line)) << c.line;
        EXPECT_FALSE(cap.contains("auto fallback"));
        if (!c.cpu) {  // an explicitly chosen GPU path that fails is not replaced
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().display(), "backend: gpu recorder: no hardware encoder");
        }
    }
}

TEST(PathChoice, AutomaticModeFallsBackToCpuWhenGpuFailsAtStartUp) {
    log::Capture cap;
    FakePaths fake;
    settings::RecorderConfig cfg;  // auto / "auto"
    auto r = run_thread(cfg, fake);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().tech.path, "cpu");
    EXPECT_EQ(fake.cpu_runs.load(), 1);
    // The reason quotes the error's display text, so the error's own "backend: " prefix is part of
    // the expected line.
    EXPECT_TRUE(
        cap.contains("record backend: cpu (auto fallback, reason: backend: gpu recorder: no hardware encoder)"));
}

TEST(PathChoice, AutomaticModeWithTheRealGpuPathFallsBackForReal) {
    log::Capture cap;
    FakePaths fake;
    auto runners = fake.runners();
    // Only the GPU side is real; the CPU side stays fake so that nothing is captured after the
    // fallback. The test needs the real path to fail before its first frame: if it recorded,
    // cpu_runs would stay 0.
    runners.gpu = default_path_runners().gpu;  // this machine has no hardware encoder
    std::promise<RecordingResult> p;
    auto f = p.get_future();
    recording_thread_main(settings::RecorderConfig{}, "/out", std::make_shared<std::atomic<bool>>(true), std::move(p),
                          runners);
    ASSERT_TRUE(f.get().ok());
    EXPECT_EQ(fake.cpu_runs.load(), 1);
    EXPECT_TRUE(cap.contains("(auto fallback, reason: backend: gpu recorder: "));
}

// Once frames were written, a restart on the CPU is ruled out, and the rest of the failure decides
// the result: with a partial outcome the recording counts as finished, without one the error is
// returned.
TEST(PathChoice, GpuFailureAfterFramesKeepsTheFileAndDoesNotRestartOnCpu) {
    log::Capture cap;
    FakePaths fake;
    RecordingOutcome partial;
    partial.path = "/out/recording_x/recording_x.mp4";
    partial.tech.path = "gpu-dxgi";
    fake.gpu_result = GpuFailure{BackendError::backend("gpu recorder: device lost"), true, partial};
    auto r = run_thread(settings::RecorderConfig{}, fake);
    EXPECT_EQ(fake.cpu_runs.load(), 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().path, partial.path);
    EXPECT_FALSE(cap.contains("auto fallback"));
    EXPECT_TRUE(cap.contains("gpu recording failed after frames were written; keeping"));

    // Nothing playable was left: the error is reported, still without a CPU restart.
    FakePaths fake2;
    fake2.gpu_result = GpuFailure{BackendError::backend("gpu recorder: device lost"), true, std::nullopt};
    auto r2 = run_thread(settings::RecorderConfig{}, fake2);
    EXPECT_EQ(fake2.cpu_runs.load(), 0);
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error().display(), "backend: gpu recorder: device lost");

    // The file refused data and the path ended the recording itself: a failure to report at once
    // (the file written so far stays on disk), neither a finished recording nor a CPU restart.
    FakePaths fake3;
    // The partial outcome is the same as in the first run, so file_refused alone turns the result
    // from a kept recording into an error.
    fake3.gpu_result =
        GpuFailure{BackendError::backend("video file: No space left on device"), true, partial, /*file_refused=*/true};
    auto r3 = run_thread(settings::RecorderConfig{}, fake3);
    EXPECT_EQ(fake3.cpu_runs.load(), 0);
    ASSERT_FALSE(r3.ok());
    EXPECT_EQ(r3.error().display(), "backend: video file: No space left on device");
    EXPECT_TRUE(cap.contains("gpu recording ended: its file refused data; " + partial.path + " kept as written"));
}

TEST(PathChoice, TheSinkLearnsTheVideoOfThePathThatRecords) {
    struct Case {
        const char* name;
        settings::RecorderMode mode;
        GpuResult gpu;
        std::vector<std::string> want;  // every path announced, in order
    } cases[] = {
        {"cpu",
         RecorderMode::CpuCompatibility,
         GpuFailure{BackendError::backend("unused"), false, {}},
         {"/out/cpu.mp4"}},
        // A GPU path that created its folder and failed before a frame: the fallback's video
        // replaces it.
        {"fallback",
         RecorderMode::Auto,
         GpuFailure{BackendError::backend("gpu recorder: init"), false, {}},
         {"/out/gpu.mp4", "/out/cpu.mp4"}},
        {"gpu", RecorderMode::Auto, RecordingOutcome{"/out/gpu.mp4", {}}, {"/out/gpu.mp4"}},
    };
    for (auto& c : cases) {
        FakePaths fake;
        fake.gpu_result = c.gpu;
        // Set for each case, though in CPU mode the GPU path does not run, so its video must not
        // show up in what the sink saw.
        fake.gpu_announces = "/out/gpu.mp4";
        settings::RecorderConfig cfg;
        cfg.record_mode = c.mode;
        std::vector<std::string> seen;
        std::promise<RecordingResult> p;
        auto f = p.get_future();
        recording_thread_main(cfg, "/out", std::make_shared<std::atomic<bool>>(true), std::move(p), fake.runners(),
                              [&](const std::filesystem::path& v) { seen.push_back(v.string()); });
        ASSERT_TRUE(f.get().ok()) << c.name;
        EXPECT_EQ(seen, c.want) << c.name;
    }
}

// In automatic mode the backend is settled when the GPU path returns: an outcome gives this line,
// a failure before any frame gives the fallback line.
TEST(PathChoice, SuccessfulAutomaticGpuRunIsLoggedAfterTheRecording) {
    log::Capture cap;
    FakePaths fake;
    fake.gpu_result = RecordingOutcome{"/out/g.mp4", {}};
    auto r = run_thread(settings::RecorderConfig{}, fake);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(cap.contains("record backend: gpu (auto, ok)"));
}

// ---- WgcRecorder ----------------------------------------------------------------------------

struct RecorderFixture : ::testing::Test {
    FakePaths fake;
    settings::AppConfig app;
    std::unique_ptr<WgcRecorder> rec;
    std::vector<std::filesystem::path> seen_dirs;

    void SetUp() override {
        app.recordings_dir = "/videos";
        app.recorder.record_mode = RecorderMode::CpuCompatibility;
        fake.cpu_waits_for_stop = true;
        RecorderOptions o;
        o.runners = fake.runners();
        // The settings come from app and not from the constructor arguments: videos turn up below
        // /videos, and "/unused" never appears in an expected path. The lambda returns a copy of
        // app as it is at the time of the call.
        o.load_settings = [this] { return app; };
        rec = std::make_unique<WgcRecorder>("/unused", settings::RecorderConfig{}, o);
    }
};

TEST_F(RecorderFixture, StopWhileIdleFailsWithNotRecording) {
    auto r = rec->stop_recording();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "backend: not recording");
}

// The refused start must leave the running recording untouched: it asked for the sub-folder x, yet
// the stop returns /videos/cpu.mp4, the video of the first start.
TEST_F(RecorderFixture, SecondStartFailsWhileRecordingAndIsRecordingFollows) {
    EXPECT_FALSE(rec->is_recording());
    ASSERT_TRUE(rec->start_recording(std::nullopt));
    EXPECT_TRUE(rec->is_recording());
    auto second = rec->start_recording(std::string("x"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "backend: already recording");
    auto out = rec->stop_recording();
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->path, "/videos/cpu.mp4");
    EXPECT_FALSE(rec->is_recording());
}

// The path waits for a stop, so the winning recording is still running when the slowest thread
// tries. One success and seven "already recording" add up to all eight threads, so a start that
// failed for another reason would show.
TEST_F(RecorderFixture, ConcurrentStartsLetExactlyOneThrough) {
    std::atomic<int> ok{0}, already{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&] {
            auto r = rec->start_recording(std::nullopt);
            if (r)
                ++ok;
            else if (r.error().message() == "already recording")
                ++already;
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(already.load(), 7);
    ASSERT_TRUE(rec->stop_recording());
}

// An empty sub-folder means the same as none, and a name with slashes gives nested folders. The
// three rounds share one recorder, so each stop also has to leave it ready for the next start.
TEST_F(RecorderFixture, SubFolderIsBelowTheRecordingsFolder) {
    for (auto [sub, want] : {std::pair<std::optional<std::string>, std::string>{std::nullopt, "/videos/cpu.mp4"},
                             {std::string(""), "/videos/cpu.mp4"},
                             {std::string("Raid/2026-01-01"), "/videos/Raid/2026-01-01/cpu.mp4"}}) {
        ASSERT_TRUE(rec->start_recording(sub));
        auto out = rec->stop_recording();
        ASSERT_TRUE(out);
        EXPECT_EQ(out->path, want);
    }
}

TEST_F(RecorderFixture, TheVideoPathIsKnownFromTheStartUntilTheStop) {
    EXPECT_EQ(rec->current_video_path(), std::nullopt);  // idle
    ASSERT_TRUE(rec->start_recording(std::string("Raid/2026-01-01")));
    // start_recording returns once the path has named the video, not only at the stop.
    EXPECT_EQ(rec->current_video_path(), std::optional<std::string>("/videos/Raid/2026-01-01/cpu.mp4"));
    auto out = rec->stop_recording();
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->path, "/videos/Raid/2026-01-01/cpu.mp4");
    EXPECT_EQ(rec->current_video_path(), std::nullopt);
}

// A path that gives up before it has made anything (no folder, no file) fails the start itself
// with its reason, at once: no "recording" is answered for a recording that does not run, and
// the recorder is free for the next start.
TEST_F(RecorderFixture, APathThatFailsBeforeItsFolderFailsTheStartAtOnce) {
    log::Capture cap;
    fake.cpu_ok = false;
    fake.cpu_waits_for_stop = false;
    // Without the announcement the path ends before the start has a video to return on, so the
    // start takes the error itself. With it, the same failure would wait for the stop, as in
    // PathErrorIsReportedWithItsDisplayText.
    fake.cpu_announces_path = false;
    auto started = rec->start_recording(std::nullopt);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), "backend: backend: cpu failed");
    // It gave up because the thread ended, not because the wait ran out.
    EXPECT_FALSE(cap.contains("recording folder not created"));
    EXPECT_FALSE(rec->is_recording());
    EXPECT_EQ(rec->current_video_path(), std::nullopt);
    EXPECT_EQ(rec->stop_recording().error().display(), "backend: not recording");
    fake.cpu_ok = true;
    fake.cpu_waits_for_stop = true;
    // cpu_announces_path is still false, so this path waits without naming a video, and the start
    // has to succeed all the same. The recording is left running; destroying the fixture's
    // recorder ends it.
    EXPECT_TRUE(rec->start_recording(std::nullopt));
}

// A recording that fails by itself tells the listener at once, with its error and its video,
// while it counts as running until its stop collects it; a failure at a stop that was asked for
// is that stop's to report, and the listener hears nothing of it.
TEST_F(RecorderFixture, AFailureOnItsOwnIsToldToTheListenerAtOnce) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::string>> told;
    // The listener fires while the test thread is elsewhere, so told is guarded by mu and the wait
    // below is woken through cv.
    rec->set_failure_listener([&](const std::string& error, const std::string& video) {
        std::lock_guard lk(mu);
        told.emplace_back(error, video);
        cv.notify_all();
    });
    fake.cpu_ok = false;
    ASSERT_TRUE(rec->start_recording(std::string("Raid/x")));
    // Ends the waiting path without a stop request, which is what makes the failure one of its
    // own.
    fake.cpu_gives_up = true;
    {
        // The predicate covers a listener that was called before the wait began. The enclosing
        // block releases mu before stop_recording, so a listener call during the stop could not
        // block on it.
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return !told.empty(); }));
        // The listener gets the path's error with one "backend: " prefix, while the stop below
        // wraps that text in a new error and shows two.
        EXPECT_EQ(told[0], std::make_pair(std::string("backend: cpu failed"), std::string("/videos/Raid/x/cpu.mp4")));
    }
    EXPECT_TRUE(rec->is_recording());
    EXPECT_EQ(rec->current_video_path(), std::optional<std::string>("/videos/Raid/x/cpu.mp4"));
    auto out = rec->stop_recording();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), "backend: backend: cpu failed");

    // Reset before the next start, or the second path would give up by itself and the listener
    // would rightly be told again.
    fake.cpu_gives_up = false;
    ASSERT_TRUE(rec->start_recording(std::nullopt));
    EXPECT_FALSE(rec->stop_recording());
    std::lock_guard lk(mu);
    EXPECT_EQ(told.size(), 1u);
}

TEST_F(RecorderFixture, PathErrorIsReportedWithItsDisplayText) {
    fake.cpu_ok = false;
    ASSERT_TRUE(rec->start_recording(std::nullopt));
    auto out = rec->stop_recording();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), "backend: backend: cpu failed");  // the path's display, prefixed again
}

// A path that throws leaves no result behind. Here it does so before it announces a video, so the
// start has to turn the missing result into an error and leave the recorder idle.
TEST(WgcRecorder, ThreadThatDiesWithoutResultIsReported) {
    RecorderOptions o;
    o.runners.cpu = [](auto, const auto&, auto, const auto&) -> core::BackendResult<RecordingOutcome> {
        throw std::runtime_error("boom");
    };
    o.runners.gpu = default_path_runners().gpu;
    o.load_settings = [] {
        settings::AppConfig a;
        a.recorder.record_mode = RecorderMode::CpuCompatibility;
        return a;
    };
    WgcRecorder rec("/unused", {}, o);
    auto started = rec.start_recording(std::nullopt);
    ASSERT_FALSE(started);
    // message() is the bare text; display() would put "backend: " in front of it.
    EXPECT_EQ(started.error().message(), "recording thread dropped sender");
    EXPECT_FALSE(rec.is_recording());
}

// Cover slots take another way than the other settings: they come from the constructor's
// configuration and later updates, since the loaded settings here contain none and the first run
// still sees slot a.
TEST(WgcRecorder, CoverSlotsApplyFromTheNextRecording) {
    settings::RecorderConfig cfg;
    settings::CoverSlot a;
    a.id = "a";
    cfg.cover_slots = {a};
    std::vector<std::vector<settings::CoverSlot>> used;
    std::mutex mu;
    RecorderOptions o;
    o.runners.cpu = [&](std::shared_ptr<std::atomic<bool>> stop, const std::filesystem::path& dir,
                        settings::RecorderConfig c,
                        const VideoPathSink& on_video_path) -> core::BackendResult<RecordingOutcome> {
        on_video_path(dir / "v.mp4");
        {
            std::lock_guard lk(mu);
            // The runner stores its slots after the announcement, so start_recording may return
            // before this line has run. For that reason used is read only after both stops.
            used.push_back(c.cover_slots);
        }
        while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return RecordingOutcome{};
    };
    o.runners.gpu = default_path_runners().gpu;
    o.load_settings = [] {
        settings::AppConfig app;
        app.recorder.record_mode = RecorderMode::CpuCompatibility;
        return app;
    };
    WgcRecorder rec("/unused", cfg, o);
    ASSERT_TRUE(rec.start_recording(std::nullopt));
    settings::CoverSlot b;
    b.id = "b";
    // The start has returned, so the runner already has its own copy of the configuration, and
    // slot b can appear in the second run at the earliest.
    rec.update_preview_cover_slots({b});  // during the recording
    ASSERT_TRUE(rec.stop_recording());
    ASSERT_TRUE(rec.start_recording(std::nullopt));
    ASSERT_TRUE(rec.stop_recording());
    ASSERT_EQ(used.size(), 2u);
    ASSERT_EQ(used[0].size(), 1u);
    EXPECT_EQ(used[0][0].id, "a");
    ASSERT_EQ(used[1].size(), 1u);
    EXPECT_EQ(used[1][0].id, "b");
}

// The path leaves its loop only on a stop request, so a destructor that did not ask for one and
// then waited would hang, and one that did not wait could leave finished false. No GPU runner is
// set, as the loaded settings choose the CPU path.
TEST(WgcRecorder, DestroyingTheRecorderFinishesARunningRecording) {
    std::atomic<bool> finished{false};
    RecorderOptions o;
    o.runners.cpu = [&](std::shared_ptr<std::atomic<bool>> stop, const std::filesystem::path& dir,
                        settings::RecorderConfig,
                        const VideoPathSink& on_video_path) -> core::BackendResult<RecordingOutcome> {
        on_video_path(dir / "v.mp4");
        while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        finished = true;
        return RecordingOutcome{};
    };
    o.load_settings = [] {
        settings::AppConfig app;
        app.recorder.record_mode = RecorderMode::CpuCompatibility;
        return app;
    };
    {
        // The inner scope destroys rec before the check and before finished, which the path writes
        // through a reference.
        WgcRecorder rec("/unused", {}, o);
        ASSERT_TRUE(rec.start_recording(std::nullopt));
    }
    EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace korvalen::recorder
