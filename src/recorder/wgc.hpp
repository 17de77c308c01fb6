// The recording engine's face: the `Recorder` interface, its one implementation `WgcRecorder`,
// the recording thread that chooses the GPU or CPU path, and the game window / game folder
// lookups.
//
//   auto rec = std::make_shared<WgcRecorder>(cfg.recordings_dir, cfg.recorder);
//   if (auto r = rec->start_recording("Raid/2026-01-01"); !r) show(r.error().display());
//   ...
//   auto out = rec->stop_recording();   // waits until the file is written
//   if (out) library.finish(out->path, out->tech);
//
// Every operation may be called from any thread. start_recording and stop_recording block (they
// read config.toml, stop the preview, start_recording waits up to 2 s until the recording's
// folder exists, and stop_recording waits for the file): call them from a blocking pool, not from
// an event-loop thread.
//
// The video's path is known while the recording runs (`current_video_path`), so its library row
// can name the file from the start: a recording that never finishes (crash, power loss) is still
// found by the crash recovery and the orphan sweep.
//
// Path choice (record_mode × encoder, exact texts):
//   cpu_compatibility, any            → CPU                 INFO "record backend: cpu (encoder=…)"
//   auto|gpu_performance, "cpu"       → CPU                 INFO "record backend: cpu (encoder=…)"
//   auto, "auto"                      → GPU, CPU fallback   see below
//   gpu_performance, "auto" / other   → GPU                 INFO "record backend: gpu (encoder=…)"
// The automatic fallback applies only to a GPU failure at start-up (WARN "record backend: cpu
// (auto fallback, reason: …)"); a GPU failure after frames were written keeps that file.
#pragma once

#include "core/backend_error.hpp"
#include "recorder/metrics.hpp"
#include "recorder/record_cpu.hpp"
#include "recorder/record_gpu.hpp"
#include "recorder/stream/preview.hpp"
#include "settings/records.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace korvalen::recorder {

class Recorder {
public:
    virtual ~Recorder() = default;
    // Starts a recording into `sub_folder` below the recordings folder (none or empty: the
    // recordings folder itself). Fails with "already recording".
    virtual core::BackendResult<void> start_recording(std::optional<std::string> sub_folder) = 0;
    // Ends the recording and waits for its file. Fails with "not recording", "recording thread
    // dropped sender" or the recording path's error text.
    virtual core::BackendResult<RecordingOutcome> stop_recording() = 0;
    virtual bool is_recording() = 0;
    virtual core::BackendResult<void> start_preview() = 0;
    virtual void stop_preview() = 0;
    // Told, on the recording's own thread, when a recording ends by itself with an error before
    // anyone asked it to stop (its file cannot be written, its capture failed): the error text
    // and the video's path (empty when none was made). The recording still counts as running
    // until stop_recording collects it. The listener must not block. One listener; an empty
    // function removes it.
    using FailureListener = std::function<void(const std::string& error, const std::string& video)>;
    virtual void set_failure_listener(FailureListener) {}
    // Replaces the cover slots of the preview and of the next recording.
    virtual void update_preview_cover_slots(std::vector<settings::CoverSlot> slots) = 0;
    // The running live preview's stream address with its access token; empty when none runs.
    virtual std::string preview_url() const { return {}; }
    // The video file of the recording in progress, once its path has created it (normally by the
    // time start_recording returns); none while idle, before that, or when the recording could
    // not create its folder. Cleared by stop_recording.
    virtual std::optional<std::string> current_video_path() const { return std::nullopt; }
};

// The recording thread's one result: the outcome, or the path's error.
using RecordingResult = core::BackendResult<RecordingOutcome>;

// The two recording paths; tests replace them to drive the path choice. Each tells the sink its
// video's path as soon as its folder exists.
struct RecordingPathRunners {
    std::function<GpuResult(std::shared_ptr<std::atomic<bool>>, const std::filesystem::path&,
                            const settings::RecorderConfig&, const VideoPathSink&)>
        gpu;
    std::function<core::BackendResult<RecordingOutcome>(std::shared_ptr<std::atomic<bool>>,
                                                        const std::filesystem::path&, settings::RecorderConfig,
                                                        const VideoPathSink&)>
        cpu;
};

// The product's runners: run_gpu_recording and run_cpu_recording with `cpu_options`.
RecordingPathRunners default_path_runners(CpuPathOptions cpu_options = {});

// The recording thread's body: chooses the path, runs it and sends one result. The path that
// runs tells `on_video_path` its video's path (after an automatic fallback, the CPU path's).
void recording_thread_main(settings::RecorderConfig cfg, std::filesystem::path output_dir,
                           std::shared_ptr<std::atomic<bool>> stop, std::promise<RecordingResult> result,
                           const RecordingPathRunners& runners, const VideoPathSink& on_video_path = {});

// What the recorder needs from outside; the defaults are the product's.
struct RecorderOptions {
    RecordingPathRunners runners = default_path_runners();
    // Reads the settings at each start (default: load_config(config_path())).
    std::function<settings::AppConfig()> load_settings;
    // The live preview's stream server (port 9788; the front end's origin goes into
    // `server.allowed_origins`, and `server.token` may carry the UI session token — empty: a new
    // random token per preview start) and, for tests, a fixed capture window.
    stream::LivePreviewOptions preview;
};

class WgcRecorder final : public Recorder {
public:
    WgcRecorder(std::filesystem::path recordings_dir, settings::RecorderConfig config, RecorderOptions options = {});
    ~WgcRecorder() override;

    core::BackendResult<void> start_recording(std::optional<std::string> sub_folder) override;
    core::BackendResult<RecordingOutcome> stop_recording() override;
    bool is_recording() override;
    core::BackendResult<void> start_preview() override;
    void stop_preview() override;
    void update_preview_cover_slots(std::vector<settings::CoverSlot> slots) override;
    // The running preview's stream address with its access token; empty when none runs.
    std::string preview_url() const override;
    std::optional<std::string> current_video_path() const override;
    void set_failure_listener(FailureListener listener) override;

    // The cover slots the next recording starts with.
    std::vector<settings::CoverSlot> cover_slots() const;

    // How long start_recording waits for the recording's folder before it returns anyway.
    static constexpr std::chrono::seconds kPathWait{2};

private:
    // Filled by the recording thread: the video's path once it exists, and whether (and with
    // which error) the thread has ended.
    struct PathSlot {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<std::string> video;    // guarded by mu
        std::optional<std::string> failure;  // the error it ended with; guarded by mu
        bool ended = false;                  // guarded by mu
        bool stop_asked = false;             // stop_recording has begun; guarded by mu
    };
    struct ListenerCell {
        std::mutex mu;
        FailureListener listener;  // guarded by mu
    };

    struct ActiveRecording {
        std::shared_ptr<std::atomic<bool>> stop;
        std::future<RecordingResult> result;
        std::thread thread;
        bool preview_was_running = false;
    };

    bool preview_running();
    static std::optional<std::string> wait_for_path(PathSlot& slot);
    void abandon_start();

    const std::filesystem::path recordings_dir_;
    const settings::RecorderConfig config_;
    RecorderOptions options_;
    mutable std::mutex cover_mu_;
    std::vector<settings::CoverSlot> cover_slots_;  // guarded by cover_mu_
    std::shared_ptr<std::atomic<bool>> preview_stop_;
    mutable std::mutex preview_mu_;
    bool preview_server_ = false;  // guarded by preview_mu_
    std::shared_ptr<stream::SharedCompositor> preview_compositor_;
    std::unique_ptr<stream::LivePreview> preview_;  // guarded by preview_mu_
    std::mutex active_mu_;                          // held across a whole start_recording
    std::optional<ActiveRecording> active_;         // guarded by active_mu_
    mutable std::mutex slot_mu_;
    std::shared_ptr<PathSlot> slot_;  // the running recording's; guarded by slot_mu_
    std::shared_ptr<ListenerCell> failure_listener_ = std::make_shared<ListenerCell>();
};

// The game's main window: the first visible top-level window of another process whose title
// contains "World of Warcraft". Every error means "no game window".
struct GameWindowLookup {
    std::optional<std::uint32_t> window;
    std::string error;  // when none: "not found: World of Warcraft", "invalid title", or the system error
};
GameWindowLookup find_game_window();

// The "Logs" folder beside the running game's executable (wow.exe, wowt.exe, wowb.exe,
// wowclassic.exe, wowclassict.exe, any letter case), or none.
std::optional<std::filesystem::path> find_game_logs_dir();

}  // namespace korvalen::recorder
