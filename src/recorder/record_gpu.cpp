#include "recorder/record_gpu.hpp"

#include "platform/x11/x11_capture.hpp"
#include "platform/x11/x11_window.hpp"
#include "recorder/audio/pipeline.hpp"
#include "recorder/compositor.hpp"
#include "recorder/gpu_encoder.hpp"
#include "recorder/mailbox.hpp"
#include "recorder/mmcss.hpp"
#include "recorder/passthrough_mux.hpp"
#include "recorder/record_cpu.hpp"
#include "recorder/wgc.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <pthread.h>

namespace korvalen::recorder {

namespace {

using clock_type = std::chrono::steady_clock;
using core::BackendError;

auto lg() {
    static auto l = log::get("korvalen::recorder::record_gpu");
    return l;
}

std::int64_t units_since(clock_type::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - start).count() / 100;
}

// Mixed sound from the mixer to the encoder thread: bounded, never blocks the mixer.
class MixChannel {
public:
    static constexpr std::size_t kCapacity = 256;
    bool try_send(audio::MixBlock&& b) {
        std::lock_guard lk(mu_);
        if (closed_ || q_.size() >= kCapacity) return false;
        q_.push_back(std::move(b));
        return true;
    }
    std::optional<audio::MixBlock> try_recv() {
        std::lock_guard lk(mu_);
        if (q_.empty()) return std::nullopt;
        auto b = std::move(q_.front());
        q_.pop_front();
        return b;
    }
    void close() {
        std::lock_guard lk(mu_);
        closed_ = true;
    }
    bool closed() const {
        std::lock_guard lk(mu_);
        return closed_;
    }

private:
    mutable std::mutex mu_;
    std::deque<audio::MixBlock> q_;
    bool closed_ = false;
};

// The one result of a recording: frames written, or an error text.
class ResultChannel {
public:
    // Frames written; an error; or the error of a file that refused data, ending the recording.
    struct FileRefused {
        std::string error;
    };
    using Message = std::variant<std::uint64_t, std::string, FileRefused>;
    void send(Message m) {
        {
            std::lock_guard lk(mu_);
            if (msg_) return;
            msg_ = std::move(m);
        }
        cv_.notify_all();
    }
    std::optional<Message> recv(std::chrono::milliseconds timeout) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, timeout, [&] { return msg_.has_value(); });
        return msg_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<Message> msg_;
};

using Buffer = std::shared_ptr<std::vector<std::uint8_t>>;
constexpr std::int64_t kEarlyAudioMax = 30 * 10'000'000LL;
using Mailbox = FrameMailbox<Buffer>;

// Everything the encoder thread owns.
struct GpuPipeline {
    Compositor compositor;
    std::shared_ptr<MixChannel> mix;
    std::filesystem::path video_path;
    std::unique_ptr<HwEncoder> encoder;
    std::unique_ptr<PassthroughMux> mux;
    VideoSampleQueue pending{600};
    std::shared_ptr<Mailbox> mailbox;
    std::shared_ptr<RecorderMetrics> metrics;
    std::shared_ptr<std::atomic<std::uint64_t>> ticks;
    std::uint64_t frames_written = 0, video_errors = 0, audio_errors = 0;
    std::int64_t audio_origin = 0;
    std::deque<audio::MixBlock> early_audio;  // sound that arrived before the file existed
    std::int64_t early_audio_duration = 0;
    bool first_frame_taken = false;
    clock_type::time_point start;
    std::uint32_t fps = 60, encode_w = 0, encode_h = 0, capture_w = 0, capture_h = 0;
    bool has_audio = false;
    std::string quality;
    // Why the recording cannot go on (its file refuses data); it then ends at once with this
    // error instead of encoding on into a file that takes nothing.
    std::string fatal;
};

// Creates the muxer once the encoder has produced output; a failure keeps the samples queued for
// the next attempt.
std::string ensure_mux(GpuPipeline& p) {
    if (p.mux) return {};
    auto c = PassthroughMux::create(p.video_path, p.encoder->context(), p.has_audio);
    if (!c.mux) return "mux: " + c.error;
    p.mux = std::move(c.mux);
    return {};
}

std::string write_pending(GpuPipeline& p) {
    if (!p.mux) return {};
    auto r = p.pending.write_into(*p.mux);
    for (std::uint64_t i = 0; i < r.written; ++i) p.metrics->count_written_frame();
    p.frames_written += r.written;
    if (r.errors) {
        p.video_errors += r.errors - 1;  // the caller counts the tick's failure itself
        return r.first_error;
    }
    return {};
}

void write_audio_block(GpuPipeline& p, const audio::MixBlock& b) {
    if (auto e = p.mux->write_audio(b.pcm.data(), b.pcm.size(), b.time - p.audio_origin, b.duration); !e.empty()) {
        ++p.audio_errors;
        if (p.audio_errors == 1 || p.audio_errors % 300 == 0)
            lg()->warn("audio buffer (error #{}): {}", p.audio_errors, e);
    }
}

// Moves queued sound into the file. Until the file exists (the encoder's first output may take a
// while) the blocks are kept here, up to 30 s, so that the mixer's channel never overflows.
void drain_audio_into_mux(GpuPipeline& p) {
    if (!p.has_audio) return;
    if (!p.mux) {
        while (auto b = p.mix->try_recv()) {
            p.early_audio_duration += b->duration;
            p.early_audio.push_back(std::move(*b));
        }
        while (p.early_audio_duration > kEarlyAudioMax && !p.early_audio.empty()) {
            p.early_audio_duration -= p.early_audio.front().duration;
            p.early_audio.pop_front();
            p.metrics->dropped_audio_blocks.fetch_add(1);
        }
        return;
    }
    if (!p.mux->has_audio()) return;
    for (auto& b : p.early_audio) write_audio_block(p, b);
    p.early_audio.clear();
    p.early_audio_duration = 0;
    for (int i = 0; i < 32; ++i) {
        auto b = p.mix->try_recv();
        if (!b) return;
        write_audio_block(p, *b);
    }
}

void encode_tick(GpuPipeline& p, std::uint64_t tick_time) {
    auto taken = p.mailbox->take_latest();
    if (!taken) {
        drain_audio_into_mux(p);
        return;
    }
    const auto t0 = clock_type::now();
    if (!p.first_frame_taken) {
        p.audio_origin = units_since(p.start);
        p.first_frame_taken = true;
    }
    std::string error;
    const GpuFrame frame{taken->texture->data(), p.capture_w, p.capture_h, tick_time};
    auto composed = p.compositor.compose(frame, p.encode_w, p.encode_h);
    if (!composed) {
        error = composed.error().message;
    } else if (!p.encoder) {
        error = "enc_mft not ready";
    } else {
        const auto& cf = composed.value();
        std::vector<EncodedSample> out;
        const auto feed0 = clock_type::now();
        error = p.encoder->encode(cf.nv12, cf.sample_time, cf.duration, out);
        p.metrics->encoder_wait_us.fetch_add(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - feed0).count()));
        for (auto& s : out) p.pending.push(std::move(s));
        if (error.empty() && !p.pending.empty()) {
            error = ensure_mux(p);
            if (error.empty()) error = write_pending(p);
            if (error.empty()) p.metrics->count_cadence(static_cast<std::uint64_t>(cf.sample_time));
        }
    }
    p.mailbox->release(taken->index);
    // A file that refuses data may still take a write into the muxer's buffer: ask the file.
    if (p.fatal.empty() && p.mux) {
        if (auto why = p.mux->file_refused()) p.fatal = error.empty() ? *why : error;
    }
    if (error.empty()) {
        p.metrics->add_frame_time_us(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - t0).count()));
    } else {
        ++p.video_errors;
        p.metrics->frame_errors.fetch_add(1);
        if (p.video_errors == 1 || p.video_errors % 300 == 0)
            lg()->warn("video frame (error #{}): {}", p.video_errors, error);
    }
    drain_audio_into_mux(p);
}

void encoder_thread_main(std::unique_ptr<GpuPipeline> pp, std::shared_ptr<std::atomic<bool>> stop,
                         std::shared_ptr<ResultChannel> result) {
    auto& p = *pp;
    auto reg = mmcss_register(MmcssTask::Playback);
    CadenceClock clk(p.fps);
    for (;;) {
        const auto deadline = clk.deadline();
        p.mailbox->wait_until(deadline);
        if (deadline > clock_type::now()) std::this_thread::sleep_until(deadline);
        encode_tick(p, clk.pts());
        p.ticks->fetch_add(1);
        clk.advance();
        if (!p.fatal.empty() && !stop->load()) {
            lg()->error("recording cannot write its file: {} — ending it now", p.fatal);
            stop->store(true);
        }
        // The loop ends once capture has finished (mailbox closed). After a stop the mixer's
        // last blocks must still reach the file, so a stop ends the loop only once the audio
        // pipeline has delivered everything (its channel is closed).
        if (p.mailbox->is_closed()) break;
        if (stop->load() && p.mix->closed()) break;
    }
    encode_tick(p, clk.pts());
    // The mixer's last blocks arrive after the stop: wait (bounded) until the audio pipeline has
    // ended, moving sound into the file meanwhile so that its channel never fills.
    const auto audio_deadline = clock_type::now() + std::chrono::seconds(5);
    while (p.has_audio && !p.mix->closed() && clock_type::now() < audio_deadline) {
        drain_audio_into_mux(p);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (p.video_errors > 0 || p.audio_errors > 0)
        lg()->error("gpu recording: video errors {}/{} frames, audio errors {}", p.video_errors, p.frames_written,
                    p.audio_errors);

    ResultChannel::Message msg;
    if (!p.encoder) {
        msg = std::string("no frames arrived");
    } else {
        std::vector<EncodedSample> tail;
        if (auto e = p.encoder->drain(tail); !e.empty()) {
            lg()->warn("encoder drain: {}", e);
            tail.clear();
        }
        for (auto& s : tail) p.pending.push(std::move(s));
        if (!p.mux && !p.pending.empty()) {
            if (auto e = ensure_mux(p); !e.empty()) lg()->error("{}", e);
        }
        if (p.mux) {
            // Failed writes at the end are counted and reported, never counted as written.
            auto r = p.pending.write_into(*p.mux);
            for (std::uint64_t i = 0; i < r.written; ++i) p.metrics->count_written_frame();
            p.frames_written += r.written;
            if (r.errors) {
                p.video_errors += r.errors;
                p.metrics->frame_errors.fetch_add(r.errors);
                lg()->error("gpu recording: {} video samples could not be written at the end: {}", r.errors,
                            r.first_error);
            }
            if (p.mux->has_audio()) {
                for (auto& b : p.early_audio) write_audio_block(p, b);
                p.early_audio.clear();
                while (auto b = p.mix->try_recv()) write_audio_block(p, *b);
            }
        }
        if (p.pending.dropped() > 0)
            lg()->warn("gpu recording: {} encoded samples given up before the file could take them",
                       p.pending.dropped());
        if (!p.mux) {
            msg = std::string("no frames arrived");
        } else {
            auto fin = p.mux->finalize();
            if (!p.fatal.empty())
                msg = ResultChannel::FileRefused{p.fatal};
            else if (!fin.empty())
                msg = "mux finish: " + fin;
            else if (p.frames_written == 0)
                msg = "no frames arrived";
            else
                msg = p.frames_written;
            if (p.mux->audio_frames_dropped() > 0)
                lg()->info("gpu recording: {} audio frames before the video's start were left out",
                           p.mux->audio_frames_dropped());
        }
    }
    const auto& m = *p.metrics;
    lg()->info(
        "cadence: {} on time, {} late, {} with a lost frame, worst gap {:.1f} ms, mailbox dropped {}, "
        "encoder wait {:.0f} ms total",
        m.on_time.load(), m.late.load(), m.lost_frame.load(), m.worst_gap_us.load() / 1000.0, p.mailbox->dropped(),
        m.encoder_wait_us.load() / 1000.0);
    pp.reset();  // encoder, muxer and buffers are released before the result goes out
    result->send(std::move(msg));
    mmcss_revert(reg);
}

// The capture thread's handler: builds the pipeline on the first frame and publishes frames.
class GpuCaptureHandler final : public platform::CaptureHandler {
public:
    struct Params {
        std::shared_ptr<std::atomic<bool>> stop;
        std::shared_ptr<ResultChannel> result;
        std::shared_ptr<MixChannel> mix;
        std::shared_ptr<RecorderMetrics> metrics;
        std::filesystem::path video_path;
        settings::RecorderConfig cfg;
        clock_type::time_point start;
        bool has_audio = false;
        std::vector<HwEncoderCandidate> encoders;
    };

    explicit GpuCaptureHandler(Params p) : p_(std::move(p)), compositor_(p_.cfg.cover_slots) {
        has_blur_ = compositor_.has_blur();
    }
    ~GpuCaptureHandler() override {
        finish(std::nullopt);
        if (reg_) mmcss_revert(*reg_);
    }

    Action on_frame(platform::CaptureFrame& frame) override {
        if (p_.stop->load()) {
            finish(std::nullopt);
            return Action::Stop;
        }
        auto r = frame.read();
        if (r.status == platform::ReadStatus::Error) return Action::Stop;
        if (r.status != platform::ReadStatus::Ok) return Action::Continue;
        const auto& v = r.view;
        if (mailbox_) {
            if (v.width == capture_w_ && v.height == capture_h_) {
                auto [i, buf] = mailbox_->acquire();
                std::memcpy(buf->data(), v.data, buf->size());
                mailbox_->publish(i, units_since(p_.start));
            } else {
                if (skipped_++ == 0)
                    lg()->warn("frame size changed {}×{} → {}×{}; skipping", capture_w_, capture_h_, v.width, v.height);
            }
            return Action::Continue;
        }
        if (reg_) mmcss_revert(*reg_);
        reg_ = mmcss_register(MmcssTask::Capture);
        if (auto e = build_pipeline(v); !e.empty()) {
            lg()->error("gpu init failed: {}", e);
            finish("init: " + e);
            return Action::Stop;
        }
        return Action::Continue;
    }
    void on_closed() override { lg()->info("WGC session closed"); }

private:
    std::string build_pipeline(const platform::FrameView& v) {
        const auto [ew, eh] = compute_output_size(v.width, v.height, p_.cfg.output_width, p_.cfg.output_height);
        p_.metrics->set_size(ew, eh);
        const std::string label = has_blur_ ? "gpu-blur-bgra" : "gpu-dxgi";
        p_.metrics->set_path(label);
        lg()->info("recording (gpu/{}) {}×{}→{}×{}, {} audio → {}", label, v.width, v.height, ew, eh,
                   p_.has_audio ? "with" : "no", p_.video_path.string());
        const std::uint32_t fps = effective_fps(p_.cfg.fps);
        HwEncoderOptions eo{p_.cfg.encoder, p_.cfg.quality, ew, eh, fps, p_.encoders, {}};
        // On a VAAPI device the compositor scales and converts on the card and the encoder takes
        // its surfaces; a card that cannot run the passes leaves them in memory, as without one.
        eo.card_frames = [&](AVBufferRef* device) -> AVBufferRef* {
            auto r = compositor_.use_card(device, v.width, v.height, ew, eh);
            if (!r) {
                lg()->warn("compositor passes stay in memory: {}", r.error().message);
                return nullptr;
            }
            return *r;
        };
        auto opened = HwEncoder::open(eo);
        if (!opened) {
            compositor_.use_memory();
            return opened.error().message;
        }
        auto encoder = std::move(*opened);
        if (!encoder->takes_card_frames() && compositor_.on_card()) compositor_.use_memory();
        p_.metrics->set_encoder(p_.cfg.encoder + "→" + encoder->name());
        std::vector<Buffer> pool;
        for (int i = 0; i < 3; ++i)
            pool.push_back(
                std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(v.width) * v.height * 4));
        lg()->debug("mailbox pool: {}×{} fmt=BGRA", v.width, v.height);
        auto pipeline =
            std::make_unique<GpuPipeline>(GpuPipeline{std::move(compositor_), p_.mix, p_.video_path, {}, {}});
        pipeline->encoder = std::move(encoder);
        pipeline->mailbox = std::make_shared<Mailbox>(std::move(pool));
        pipeline->metrics = p_.metrics;
        pipeline->ticks = std::make_shared<std::atomic<std::uint64_t>>(0);
        pipeline->start = p_.start;
        pipeline->fps = fps;
        pipeline->encode_w = ew;
        pipeline->encode_h = eh;
        pipeline->capture_w = v.width;
        pipeline->capture_h = v.height;
        pipeline->has_audio = p_.has_audio;
        pipeline->quality = p_.cfg.quality;
        mailbox_ = pipeline->mailbox;
        capture_w_ = v.width;
        capture_h_ = v.height;
        try {
            encoder_thread_ =
                util::start_thread("recorder-encode", encoder_thread_main, std::move(pipeline), p_.stop, p_.result);
        } catch (const std::system_error& e) {
            mailbox_.reset();
            return std::string("spawn encode thread: ") + e.what();
        }
        return {};
    }

    void finish(std::optional<std::string> error) {
        if (finished_) return;
        finished_ = true;
        if (skipped_ > 0) lg()->warn("gpu recording: {} frames skipped on size change", skipped_);
        if (mailbox_) {
            mailbox_->close();
            // Waits for the encoder thread to finish the file; a hung one is abandoned.
            const auto until = clock_type::now() + std::chrono::seconds(20);
            // The result channel tells when the encoder thread has sent its one message.
            while (clock_type::now() < until) {
                if (p_.result->recv(std::chrono::milliseconds(50))) break;
            }
            if (p_.result->recv(std::chrono::milliseconds(0))) {
                if (encoder_thread_.joinable()) encoder_thread_.join();
            } else {
                lg()->error("encode thread did not finish in 20 s — abandoning it");
                if (encoder_thread_.joinable()) encoder_thread_.detach();
            }
            return;
        }
        p_.result->send(error ? *error : std::string("no frames arrived"));
    }

    Params p_;
    Compositor compositor_;
    bool has_blur_ = false;
    std::optional<MmcssRegistration> reg_;
    std::shared_ptr<Mailbox> mailbox_;
    std::thread encoder_thread_;
    std::uint32_t capture_w_ = 0, capture_h_ = 0;
    std::uint64_t skipped_ = 0;
    bool finished_ = false;
};

GpuFailure failure(const std::string& text, bool after_frames = false) {
    return GpuFailure{BackendError::backend("gpu recorder: " + text), after_frames, std::nullopt};
}

}  // namespace

GpuResult run_gpu_recording(std::shared_ptr<std::atomic<bool>> stop, const std::filesystem::path& output_dir,
                            const settings::RecorderConfig& cfg) {
    return run_gpu_recording(std::move(stop), output_dir, cfg, GpuPathOptions{});
}

GpuResult run_gpu_recording(std::shared_ptr<std::atomic<bool>> stop, const std::filesystem::path& output_dir,
                            const settings::RecorderConfig& cfg, const GpuPathOptions& options) {
    const std::uint32_t fps = effective_fps(cfg.fps);
    // Fail fast, before any folder, thread or file exists: without a hardware encoder for the
    // codec the automatic mode records on the CPU path instead.
    {
        auto probe = HwEncoder::open({cfg.encoder, cfg.quality, 1280, 720, fps, options.encoders});
        if (!probe) return failure("init: " + probe.error().message);
    }
    auto paths = make_recording_paths(output_dir, std::chrono::system_clock::now());
    if (!paths) return failure(paths.error().message);
    if (options.on_video_path) options.on_video_path(paths->video);
    const auto start = clock_type::now();
    auto mix = std::make_shared<MixChannel>();
    auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto audio_pipeline = audio::start_audio_pipeline_gpu(
        cfg, paths->video_no_ext, stop, start, [mix](audio::MixBlock&& b) { return mix->try_send(std::move(b)); },
        dropped);
    const bool has_audio = audio_pipeline != nullptr;
    if (!has_audio) mix->close();

    auto metrics = RecorderMetrics::create(fps, cfg.encoder);
    auto metrics_stop = std::make_shared<std::atomic<bool>>(false);
    std::thread sampler;
    if (cfg.metrics_logging) {
        // Diagnosis only: a sampler that cannot start costs the metrics, not the recording.
        try {
            sampler = spawn_metrics_sampler(metrics, metrics_stop);
        } catch (const std::system_error& e) {
            lg()->warn("recording without performance metrics: cannot start the sampler: {}", e.what());
        }
    }

    auto result = std::make_shared<ResultChannel>();
    GpuCaptureHandler::Params params{stop, result, mix, metrics, paths->video, cfg, start, has_audio, options.encoders};
    platform::CaptureSettings cs;
    cs.window = platform::find_window_by_title(options.window_title).window;  // none: the primary monitor
    cs.min_interval = std::chrono::microseconds(1'000'000 / fps);
    cs.thread_name = "gpu-capture";
    std::string err;
    auto session = platform::CaptureSession::start(cs, std::make_unique<GpuCaptureHandler>(std::move(params)), &err);
    if (session)
        while (!stop->load() && session->running()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The audio pipeline delivers its last blocks first, then the capture ends and the handler's
    // clean-up hands the end of the file to the encoder thread and waits for it.
    audio_pipeline.reset();
    mix->close();
    if (session) {
        session->post_quit();
        session->join();
        session.reset();
    }
    metrics_stop->store(true);
    if (sampler.joinable()) sampler.join();

    auto msg = result->recv(std::chrono::seconds(10));
    if (!msg) return GpuFailure{BackendError::backend("gpu recorder did not report a result"), false, std::nullopt};
    const auto* refused = std::get_if<ResultChannel::FileRefused>(&*msg);
    if (const std::string* e = refused ? &refused->error : std::get_if<std::string>(&*msg)) {
        std::error_code ec;
        if (metrics->frames_written.load() == 0) {
            std::filesystem::remove(paths->video, ec);
            return failure(*e);
        }
        // Frames were written before the failure: the file is fragmented, so what reached it
        // plays; it is kept and handed back instead of being thrown away.
        GpuFailure f = failure(*e, true);
        f.file_refused = refused != nullptr;
        if (std::filesystem::is_regular_file(paths->video, ec))
            f.partial = RecordingOutcome{paths->video.string(), metrics->to_tech(cfg.quality, true)};
        return f;
    }
    const auto n = std::get<std::uint64_t>(*msg);
    lg()->info("recording (gpu) wrote {} video frames → {}", n, paths->video.string());
    return RecordingOutcome{paths->video.string(), metrics->to_tech(cfg.quality, true)};
}

}  // namespace korvalen::recorder
