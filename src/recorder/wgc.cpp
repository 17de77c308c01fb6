#include "recorder/wgc.hpp"

#include "platform/x11/x11_window.hpp"
#include "settings/settings.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

#include <pthread.h>

namespace korvalen::recorder {

namespace {

auto& lg() {
    static auto l = log::get("korvalen::recorder::wgc");
    return l;
}

using core::BackendError;

}  // namespace

RecordingPathRunners default_path_runners(CpuPathOptions cpu_options) {
    RecordingPathRunners r;
    r.gpu = [](std::shared_ptr<std::atomic<bool>> stop, const std::filesystem::path& dir,
               const settings::RecorderConfig& cfg, const VideoPathSink& on_video_path) {
        GpuPathOptions options;
        options.on_video_path = on_video_path;
        return run_gpu_recording(std::move(stop), dir, cfg, options);
    };
    r.cpu = [cpu_options](std::shared_ptr<std::atomic<bool>> stop, const std::filesystem::path& dir,
                          settings::RecorderConfig cfg, const VideoPathSink& on_video_path) {
        CpuPathOptions options = cpu_options;
        options.on_video_path = on_video_path;
        return run_cpu_recording(std::move(stop), dir, std::move(cfg), options);
    };
    return r;
}

void recording_thread_main(settings::RecorderConfig cfg, std::filesystem::path output_dir,
                           std::shared_ptr<std::atomic<bool>> stop, std::promise<RecordingResult> result,
                           const RecordingPathRunners& runners, const VideoPathSink& on_video_path) {
    using settings::RecorderMode;
    auto run = [&]() -> RecordingResult {
        const bool cpu = cfg.record_mode == RecorderMode::CpuCompatibility || cfg.encoder == "cpu";
        const bool automatic = cfg.record_mode == RecorderMode::Auto && cfg.encoder == "auto";
        if (cpu) {
            lg()->info("record backend: cpu (encoder={})", cfg.encoder);
            return runners.cpu(stop, output_dir, cfg, on_video_path);
        }
        if (!automatic) lg()->info("record backend: gpu (encoder={})", cfg.encoder);
        GpuResult g = runners.gpu(stop, output_dir, cfg, on_video_path);
        if (g) {
            if (automatic) lg()->info("record backend: gpu (auto, ok)");
            return std::move(g).value();
        }
        const GpuFailure& f = g.error();
        if (automatic && !f.after_frames) {
            lg()->warn("record backend: cpu (auto fallback, reason: {})", f.error.display());
            return runners.cpu(stop, output_dir, cfg, on_video_path);
        }
        if (f.file_refused) {
            // Ended by itself: a failure, told at once like the CPU path's; the file written so
            // far stays where the library's row names it.
            lg()->error("gpu recording ended: its file refused data; {} kept as written",
                        f.partial ? f.partial->path : std::string("nothing"));
            return f.error;
        }
        if (f.partial) {
            // Falling back now would throw away what was recorded and start a new file from this
            // moment: keep the file instead.
            lg()->error("gpu recording failed after frames were written; keeping {}: {}", f.partial->path,
                        f.error.display());
            return *f.partial;
        }
        return f.error;
    };
    RecordingResult out = run();
    result.set_value(std::move(out));
}

// ---- WgcRecorder ----------------------------------------------------------------------------

WgcRecorder::WgcRecorder(std::filesystem::path recordings_dir, settings::RecorderConfig config, RecorderOptions options)
    : recordings_dir_(std::move(recordings_dir)),
      config_(std::move(config)),
      options_(std::move(options)),
      cover_slots_(config_.cover_slots),
      preview_stop_(std::make_shared<std::atomic<bool>>(false)),
      preview_compositor_(std::make_shared<stream::SharedCompositor>(cover_slots_)) {
    if (!options_.load_settings) options_.load_settings = [] { return settings::load_config(settings::config_path()); };
}

WgcRecorder::~WgcRecorder() {
    // A recording still running when the recorder goes away is stopped and its file finished,
    // so no thread outlives the object.
    std::optional<ActiveRecording> a;
    {
        std::lock_guard lk(active_mu_);
        a = std::move(active_);
    }
    if (a) {
        a->stop->store(true);
        if (a->thread.joinable()) a->thread.join();
    }
}

bool WgcRecorder::preview_running() {
    std::lock_guard lk(preview_mu_);
    return preview_server_;
}

// Waits (at most kPathWait) until the recording's path names its video or ends; the error it
// ended with, when it ended at once.
std::optional<std::string> WgcRecorder::wait_for_path(PathSlot& slot) {
    std::optional<std::string> failed_at_once;
    std::unique_lock sl(slot.mu);
    if (!slot.cv.wait_for(sl, kPathWait, [&] { return slot.video || slot.ended; }))
        lg()->warn("recording folder not created within {} s; its path is known later", kPathWait.count());
    if (slot.ended) failed_at_once = slot.failure;
    return failed_at_once;
}

// Takes back a start whose recording ended at once: its thread is joined and a paused preview
// resumes. Called with active_mu_ held.
void WgcRecorder::abandon_start() {
    ActiveRecording a = std::move(*active_);
    active_.reset();
    {
        std::lock_guard sk(slot_mu_);
        slot_.reset();
    }
    try {
        (void)a.result.get();
    } catch (const std::future_error&) {
    }
    if (a.thread.joinable()) a.thread.join();
    if (a.preview_was_running) (void)start_preview();
}

core::BackendResult<void> WgcRecorder::start_recording(std::optional<std::string> sub_folder) {
    std::lock_guard lk(active_mu_);
    if (active_) return BackendError::backend("already recording");
    const bool preview_was_running = preview_running();
    if (preview_was_running) {
        stop_preview();
        lg()->info("preview paused for recording");
    }
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::promise<RecordingResult> promise;
    auto future = promise.get_future();
    settings::AppConfig app = options_.load_settings();
    settings::RecorderConfig cfg = app.recorder;
    std::filesystem::path out = app.recordings_dir;
    if (sub_folder && !sub_folder->empty()) out /= *sub_folder;
    {
        std::lock_guard ck(cover_mu_);
        cfg.cover_slots = cover_slots_;
    }
    auto slot = std::make_shared<PathSlot>();
    std::thread t;
    try {
        t = util::start_thread("recording", [cfg = std::move(cfg), out, stop, p = std::move(promise),
                                             runners = options_.runners, slot, listener = failure_listener_]() mutable {
            auto on_video_path = [slot](const std::filesystem::path& video) {
                std::lock_guard sl(slot->mu);
                slot->video = video.string();
                slot->cv.notify_all();
            };
            std::optional<RecordingResult> result;
            try {
                std::promise<RecordingResult> inner;
                auto done = inner.get_future();
                recording_thread_main(std::move(cfg), std::move(out), stop, std::move(inner), runners, on_video_path);
                result = done.get();
            } catch (const std::exception& e) {
                // The promise is dropped unfulfilled: stop_recording reports the lost thread.
                lg()->error("recording thread failed: {}", e.what());
            }
            std::optional<std::string> failure;
            if (!result)
                failure = "recording thread dropped sender";
            else if (!result->ok())
                failure = result->error().display();
            if (result) p.set_value(std::move(*result));
            std::string video;
            bool asked = false;
            {
                std::lock_guard sl(slot->mu);
                slot->failure = failure;
                slot->ended = true;
                video = slot->video.value_or("");
                asked = slot->stop_asked;
                slot->cv.notify_all();
            }
            // Ended by itself with an error: said at once, not only when someone stops it.
            if (failure && !asked) {
                std::lock_guard ll(listener->mu);
                if (listener->listener) listener->listener(*failure, video);
            }
        });
    } catch (const std::system_error& e) {
        // Only this recording fails to start; the program goes on.
        return core::BackendError::backend(std::string("cannot start the recording thread: ") + e.what());
    }
    active_ = ActiveRecording{stop, std::move(future), std::move(t), preview_was_running};
    {
        std::lock_guard sk(slot_mu_);
        slot_ = slot;
    }
    // The caller's library row should name the video from the start; the path creates its folder
    // within milliseconds (after the hardware encoder probe on the GPU path). A path that fails
    // reports it at stop; a slow one is not waited for longer.
    if (std::optional<std::string> failed_at_once = wait_for_path(*slot)) {
        // The path gave up before it wrote anything (no folder, no file): the start fails with
        // its reason rather than answering success for a recording that does not run.
        abandon_start();
        return BackendError::backend(*failed_at_once);
    }
    lg()->info("WGC recording started");
    return {};
}

void WgcRecorder::set_failure_listener(FailureListener listener) {
    std::lock_guard ll(failure_listener_->mu);
    failure_listener_->listener = std::move(listener);
}

core::BackendResult<RecordingOutcome> WgcRecorder::stop_recording() {
    std::optional<ActiveRecording> a;
    {
        std::lock_guard lk(active_mu_);
        a = std::move(active_);
        active_.reset();
    }
    if (!a) return BackendError::backend("not recording");
    std::shared_ptr<PathSlot> slot;
    {
        std::lock_guard sk(slot_mu_);
        slot = std::move(slot_);
        slot_.reset();
    }
    if (slot) {
        // From here on a failure is this stop's to report.
        std::lock_guard sl(slot->mu);
        slot->stop_asked = true;
    }
    a->stop->store(true);
    std::optional<RecordingResult> r;
    try {
        r = a->result.get();
    } catch (const std::future_error&) {
    }
    // The thread has sent its result (or failed) and is ending; joining keeps no thread behind.
    if (a->thread.joinable()) a->thread.join();
    if (!r) return BackendError::backend("recording thread dropped sender");
    // The path's display text, carried as this command's message (the page has always seen it so).
    if (!r->ok()) return BackendError::backend(r->error().display());
    auto& outcome = r->value();
    lg()->info("WGC recording saved to {}", outcome.path);
    if (a->preview_was_running) {
        (void)start_preview();
        lg()->info("preview resumed after recording");
    }
    return std::move(outcome);
}

std::optional<std::string> WgcRecorder::current_video_path() const {
    std::shared_ptr<PathSlot> slot;
    {
        std::lock_guard sk(slot_mu_);
        slot = slot_;
    }
    if (!slot) return std::nullopt;
    std::lock_guard sl(slot->mu);
    return slot->video;
}

bool WgcRecorder::is_recording() {
    std::lock_guard lk(active_mu_);
    return active_.has_value();
}

core::BackendResult<void> WgcRecorder::start_preview() {
    stop_preview();
    preview_stop_->store(false);
    std::lock_guard lk(preview_mu_);
    preview_ = std::make_unique<stream::LivePreview>(preview_compositor_, options_.preview);
    if (auto err = preview_->start(); !err.empty()) {
        preview_.reset();
        return BackendError::backend(err);
    }
    preview_server_ = true;
    return {};
}

void WgcRecorder::stop_preview() {
    preview_stop_->store(true);
    std::unique_ptr<stream::LivePreview> p;
    {
        std::lock_guard lk(preview_mu_);
        preview_server_ = false;
        p = std::move(preview_);
    }
    if (p) p->stop();
}

std::string WgcRecorder::preview_url() const {
    std::lock_guard lk(preview_mu_);
    return preview_ ? preview_->url() : std::string();
}

void WgcRecorder::update_preview_cover_slots(std::vector<settings::CoverSlot> slots) {
    preview_compositor_->set_slots(slots);
    std::lock_guard lk(cover_mu_);
    cover_slots_ = std::move(slots);
}

std::vector<settings::CoverSlot> WgcRecorder::cover_slots() const {
    std::lock_guard lk(cover_mu_);
    return cover_slots_;
}

// ---- game lookups ---------------------------------------------------------------------------

GameWindowLookup find_game_window() {
    auto r = platform::find_window_by_title("World of Warcraft");
    GameWindowLookup out;
    out.window = r.window;
    if (!r.window) out.error = r.message;
    return out;
}

std::optional<std::filesystem::path> find_game_logs_dir() {
    auto img = platform::find_process_image({"wow.exe", "wowt.exe", "wowb.exe", "wowclassic.exe", "wowclassict.exe"});
    if (!img || !img->path.has_parent_path()) return std::nullopt;
    return img->path.parent_path() / "Logs";
}

}  // namespace korvalen::recorder
