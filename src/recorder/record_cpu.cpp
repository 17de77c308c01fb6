/*
 * Records a window or monitor, plus mixed audio, into one MP4 with a software encoder. A capture
 * session turns each frame into a message, the audio pipeline adds its blocks, and the calling
 * thread takes both kinds from one bounded queue and feeds the MP4 writer. The sides share a stop
 * flag, a count of waiting frames, a buffer pool, the target size and the metrics. Shutdown order
 * matters: capture ends, the audio pipeline stops, the queue is drained, and only then is the file
 * finalized.
 */
#include "recorder/record_cpu.hpp"

#include "platform/x11/x11_capture.hpp"
#include "platform/x11/x11_window.hpp"
#include "recorder/compositor.hpp"
#include "recorder/mmcss.hpp"
#include "recorder/mux.hpp"
#include "util/log.hpp"

#if __has_include("recorder/audio/pipeline.hpp")
#include "recorder/audio/pipeline.hpp"
#include "util/thread.hpp"
#define KORVALEN_HAVE_AUDIO_PIPELINE 1
#else
// With 0, start_audio is not compiled and has_audio is fixed to false, so the file is opened
// without audio whatever CpuPathOptions::audio says.
#define KORVALEN_HAVE_AUDIO_PIPELINE 0
#endif

#include <libyuv/convert_from_argb.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <thread>

#include <fmt/format.h>

namespace korvalen::recorder {

namespace {

// The logger is fetched on the first call instead of during static initialisation. C++ runs that
// initialisation once even when several threads arrive together.
auto& lg() {
    static auto l = log::get("korvalen::recorder::record_cpu");
    return l;
}

using core::BackendError;
using clock = std::chrono::steady_clock;

}  // namespace

// ---- WriterChannel --------------------------------------------------------------------------

struct WriterChannel::State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<CpuWriterMsg> queue;  // guarded by mu
    // While the receiver lives, video + audio equals queue.size(). The kinds are counted apart
    // because each has its own limit: 512 waiting audio blocks still leave room for 8 frames.
    std::size_t video = 0;           // guarded by mu: video messages in queue
    std::size_t audio = 0;           // guarded by mu
    // Counts live tokens, not Sender objects; copies of one Sender share a token and count once.
    std::size_t senders = 0;         // guarded by mu
    bool receiver_gone = false;      // guarded by mu
};

// Marks one sending end. When the last Sender copy drops it, the destructor lowers the count and
// wakes the receiver, whose wait also ends at zero senders. Holding State by shared_ptr keeps the
// mutex and condition variable alive even if the channel itself is already gone.
struct WriterChannel::Sender::Token {
    std::shared_ptr<WriterChannel::State> s;
    ~Token() {
        {
            std::lock_guard lk(s->mu);
            --s->senders;
        }
        s->cv.notify_all();
    }
};

WriterChannel::WriterChannel() : s_(std::make_shared<State>()) {}

// State can outlive the channel through sender tokens, so receiver_gone makes every later try_send
// return false, and clearing the queue frees the waiting frame buffers now instead of with the
// last token.
WriterChannel::~WriterChannel() {
    std::lock_guard lk(s_->mu);
    s_->receiver_gone = true;
    s_->queue.clear();
}

WriterChannel::Sender WriterChannel::sender() {
    Sender out;
    {
        std::lock_guard lk(s_->mu);
        ++s_->senders;
    }
    out.token_ = std::make_shared<Sender::Token>();
    // Has to be set before the token can be destroyed, because the destructor dereferences it.
    out.token_->s = s_;
    return out;
}

// The message is moved from only on success; after a refusal the caller still holds it intact. An
// empty Sender, default-constructed or reset, refuses everything.
bool WriterChannel::Sender::try_send(CpuWriterMsg&& m) const {
    if (!token_) return false;
    auto& s = *token_->s;
    const bool is_video = std::holds_alternative<CpuWriterMsg::Video>(m.msg);
    {
        std::lock_guard lk(s.mu);
        if (s.receiver_gone) return false;
        // Only the limit for this kind is checked: with 8 frames queued a ninth is refused, while
        // an audio block still goes in as long as fewer than 512 wait.
        if (is_video ? s.video >= kVideoCapacity : s.audio >= kAudioCapacity) return false;
        (is_video ? s.video : s.audio)++;
        s.queue.push_back(std::move(m));
    }
    // Notified after the lock is released, so the woken receiver does not at once block on the
    // same mutex.
    s.cv.notify_one();
    return true;
}

bool WriterChannel::recv_for(CpuWriterMsg& out, std::chrono::milliseconds timeout) {
    std::unique_lock lk(s_->mu);
    // With no senders left the wait ends at once, whatever the timeout. Messages still queued at
    // that point are delivered first; false comes only once the queue is empty.
    s_->cv.wait_for(lk, timeout, [&] { return !s_->queue.empty() || s_->senders == 0; });
    if (s_->queue.empty()) return false;
    // Moved out before pop_front destroys it. The counter to lower is then chosen from out, which
    // now holds the message.
    out = std::move(s_->queue.front());
    s_->queue.pop_front();
    (std::holds_alternative<CpuWriterMsg::Video>(out.msg) ? s_->video : s_->audio)--;
    return true;
}

bool WriterChannel::closed_and_empty() const {
    std::lock_guard lk(s_->mu);
    return s_->senders == 0 && s_->queue.empty();
}

std::size_t WriterChannel::queued_video() const {
    std::lock_guard lk(s_->mu);
    return s_->video;
}

// ---- sizes, rates, names --------------------------------------------------------------------

std::pair<std::uint32_t, std::uint32_t> compute_output_size(std::uint32_t w, std::uint32_t h, std::uint32_t bw,
                                                            std::uint32_t bh) {
    // Starting at 1.0 and only taking minima means the picture is never enlarged, and one factor
    // for both sides keeps the aspect. Example: 3440x1440 in a 1920x1080 box gives min(0.558,
    // 0.75), so 1920x804.
    double s = 1.0;
    if (w > 0 && bw > 0) s = std::min(s, double(bw) / w);
    if (h > 0 && bh > 0) s = std::min(s, double(bh) / h);
    // Turns a scaled side into an even number of at least 2, since 4:2:0 video halves the colour
    // planes in both directions. 805 becomes 804; 0, 1 and 2 all become 2.
    auto side = [&](std::uint32_t v) {
        double r = std::round(v * s);  // halves away from zero
        r = std::clamp(r, 0.0, double(std::numeric_limits<std::uint32_t>::max()));
        auto u = static_cast<std::uint32_t>(r);
        if (u < 3) u = 2;
        return u & ~1u;
    };
    return {side(w), side(h)};
}

std::uint32_t bitrate_for_quality(const std::string& q) {
    // The comparison is exact and case-sensitive, so "High" falls through to 4 M.
    if (q == "high") return 16'000'000;
    if (q == "medium") return 8'000'000;
    if (q == "lossless") return 50'000'000;
    return 4'000'000;
}

std::uint32_t effective_fps(std::uint32_t fps) { return std::clamp<std::uint32_t>(fps, 1, 240); }

core::Result<RecordingPaths> make_recording_paths(const std::filesystem::path& output_dir,
                                                  std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
    std::error_code ec;
    std::filesystem::create_directories(output_dir, ec);
    if (ec) {
        // The real reason (a full disk, no rights), not the missing parent it leaves behind.
        return core::Error{core::Errc::Io, fmt::format("cannot create {}: {}", output_dir.string(), ec.message())};
    }
    // Tries up to 999 names per second of the clock: n = 1 is the bare stem, n = 2 appends "_2",
    // and the last is "_999".
    for (int n = 1; n < 1000; ++n) {
        std::string stem = std::string("recording_") + stamp + (n == 1 ? "" : "_" + std::to_string(n));
        RecordingPaths p;
        p.folder = output_dir / stem;
        // mkdir is atomic: exactly one recording gets each name, in this or any other process.
        if (!std::filesystem::create_directory(p.folder, ec)) {
            // False without an error code means a directory of this name is already there, so the
            // next suffix is tried. A real error ends the search, since another suffix would not
            // help.
            if (!ec) continue;  // exists already
            return core::Error{core::Errc::Io, fmt::format("cannot create {}: {}", p.folder.string(), ec.message())};
        }
        // Only the folder is created here; the two video paths are just names for later use.
        p.video_no_ext = p.folder / stem;
        p.video = p.folder / (stem + ".mp4");
        return p;
    }
    return core::Error{core::Errc::Busy, "no free recording name in " + output_dir.string()};
}

// ---- frame pool ----------------------------------------------------------------------------

std::vector<std::uint8_t> FramePool::take(std::size_t bytes) {
    // Hands out the most recently returned buffer, or a new one when none is spare. The lock
    // covers only the exchange, so a resize that has to allocate does not hold up the other thread
    // in give.
    std::vector<std::uint8_t> buf;
    {
        std::lock_guard lk(mu_);
        if (!spare_.empty()) {
            buf = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    buf.resize(bytes);  // no zeroing beyond what grows; the caller overwrites every byte
    return buf;
}

void FramePool::give(std::vector<std::uint8_t>&& buf) {
    std::lock_guard lk(mu_);
    // kMax is 10: eight queued frames, one being filled and one being written. A buffer beyond
    // that is not moved from, so it stays with the caller and is freed there.
    if (spare_.size() < kMax) spare_.push_back(std::move(buf));
}

// ---- capture --------------------------------------------------------------------------------

namespace {

// The frame handler of the CPU capture session (on_cpu_frame).
class CpuCapture final : public platform::CaptureHandler {
public:
    // A null pool is replaced by a private one, so on_frame can use pool_ unchecked. The rate must
    // not be 0, because on_frame divides by it; start_cpu_capture clamps it first.
    CpuCapture(WriterChannel::Sender tx, clock::time_point start, std::shared_ptr<std::atomic<bool>> stop,
               std::shared_ptr<std::atomic<std::uint64_t>> in_flight, std::shared_ptr<RecorderMetrics> metrics,
               std::uint32_t fps, std::shared_ptr<FramePool> pool, bool keep_bgra)
        : tx_(std::move(tx)),
          start_(start),
          stop_(std::move(stop)),
          in_flight_(std::move(in_flight)),
          metrics_(std::move(metrics)),
          fps_(fps),
          pool_(pool ? std::move(pool) : std::make_shared<FramePool>()),
          keep_bgra_(keep_bgra) {}

    Action on_frame(platform::CaptureFrame& frame) override {
        // Done on the first frame because the constructor runs on the thread of start_cpu_capture,
        // while this method runs where the session delivers its frames.
        if (!registered_) {
            prio_ = mmcss_register(MmcssTask::Capture);
            registered_ = true;
        }
        if (stop_->load()) return Action::Stop;
        // Checked before frame.read(), so a frame that would be refused costs no read or
        // conversion. With 8 frames waiting, the ninth is only counted as dropped.
        if (in_flight_->load() >= WriterChannel::kVideoCapacity) {
            metrics_->dropped_frames.fetch_add(1);
            return Action::Continue;
        }
        auto r = frame.read();
        if (r.status != platform::ReadStatus::Ok) return Action::Continue;  // errors end the session
        CpuWriterMsg::Video v;
        v.width = r.view.width;
        v.height = r.view.height;
        if (keep_bgra_) {
            // The copy relies on rows of exactly width × 4 bytes with no padding; the I420 branch
            // passes the same stride. A 1920x1080 frame takes 8,294,400 bytes.
            const std::size_t bytes = std::size_t(v.width) * v.height * 4;
            v.pixels = pool_->take(bytes);
            std::memcpy(v.pixels.data(), r.view.data, bytes);
        } else {
            v.i420 = true;
            v.pixels = pool_->take(i420_size(v.width, v.height));
            // Chroma sides round up so an odd last column or row keeps its colour: width 1921
            // gives cw 961. At 1920x1080 the planes take 2,073,600 + 2 × 518,400 = 3,110,400
            // bytes, with Y, U and V back to back.
            const int w = static_cast<int>(v.width), h = static_cast<int>(v.height), cw = (w + 1) / 2;
            std::uint8_t* y = v.pixels.data();
            std::uint8_t* u = y + std::size_t(w) * h;
            std::uint8_t* vp = u + std::size_t(cw) * ((h + 1) / 2);
            // libyuv names ARGB after the little-endian word; in memory the bytes are B, G, R, A,
            // which is the layout of the captured frame.
            libyuv::ARGBToI420(r.view.data, w * 4, y, w, u, cw, vp, cw, w, h);
        }
        // Nanoseconds divided by 100 give the 100-ns units used throughout: a frame 50 ms after
        // the start gets 500,000.
        v.time = std::chrono::duration_cast<std::chrono::nanoseconds>(frame.when - start_).count() / 100;
        // Integer division: 60 fps gives 166,666 units, a fraction less than the true frame
        // length.
        v.duration = 10'000'000 / fps_;
        // Counted before sending, because the writer may take the frame and subtract before
        // try_send even returns. Adding afterwards could push the unsigned counter below zero; it
        // would wrap to a huge value and the check above would drop frames.
        in_flight_->fetch_add(1);
        if (!tx_.try_send(CpuWriterMsg{std::move(v)})) {
            in_flight_->fetch_sub(1);
            metrics_->dropped_frames.fetch_add(1);
        } else {
            metrics_->note_first_capture(frame.when);
        }
        return Action::Continue;
    }

    ~CpuCapture() override {
        if (registered_) mmcss_revert(prio_);
    }

private:
    WriterChannel::Sender tx_;
    clock::time_point start_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<std::atomic<std::uint64_t>> in_flight_;
    std::shared_ptr<RecorderMetrics> metrics_;
    std::uint32_t fps_;
    std::shared_ptr<FramePool> pool_;
    bool keep_bgra_ = false;
    bool registered_ = false;
    MmcssRegistration prio_;
};

}  // namespace

// Blocks its thread for the whole capture. The sender moves into the frame handler, so this
// sending end lives as long as the handler does. If the session cannot start, the function logs
// and returns; the recording itself still runs until stop is set.
void start_cpu_capture(WriterChannel::Sender tx, clock::time_point recording_start,
                       std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<std::uint64_t>> in_flight,
                       std::shared_ptr<RecorderMetrics> metrics, std::uint32_t fps, const std::string& window_title,
                       std::shared_ptr<FramePool> pool, std::shared_ptr<TargetSize> target_size, bool keep_bgra) {
    fps = effective_fps(fps);
    platform::CaptureSettings cs;
    auto found = platform::find_window_by_title(window_title);
    if (found.window) {
        cs.window = *found.window;
    } else {
        lg()->info("no game window ({}); capturing the primary monitor", found.message);
    }
    // Microseconds between frames, truncated: 60 fps gives 16,666.
    cs.min_interval = std::chrono::microseconds(1'000'000 / fps);
    cs.thread_name = "cpu-capture";
    std::string err;
    auto session =
        platform::CaptureSession::start(cs,
                                        std::make_unique<CpuCapture>(std::move(tx), recording_start, stop, in_flight,
                                                                     metrics, fps, std::move(pool), keep_bgra),
                                        &err);
    if (!session) {
        lg()->warn("capture could not start: {}", err);
        return;
    }
    if (!cs.window) lg()->info("capturing {}", session->target_description());
    // Packed into one atomic so the writer never sees a width without its height. The width is
    // widened before the shift, since shifting a 32-bit value by 32 is undefined.
    if (target_size) target_size->store(std::uint64_t(session->initial_width()) << 32 | session->initial_height());
    while (!stop->load() && session->running()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The quit request is skipped only when the session has already ended by itself because its
    // target closed. The join below happens in either case.
    if (session->running() || !session->target_closed()) session->post_quit();
    session->join();
    if (session->target_closed()) lg()->info("game window closed; the recording goes on without video");
}

// ---- writer ---------------------------------------------------------------------------------

namespace {

constexpr std::int64_t kPendingAudioMax = 10 * 10'000'000;  // 10 s in 100-ns units

// State of the recording thread, which alone calls these methods, so nothing here is locked. It
// passes through up to two stages: without a writer, audio is held back; with one, messages are
// written. If creating the writer fails, writer_error is set and all later messages are discarded.
// cfg and opt are references and must outlive this object. The first six members are filled by
// position in run_cpu_recording, so their order matters.
struct CpuWriter {
    settings::RecorderConfig& cfg;
    const CpuPathOptions& opt;
    RecordingPaths paths;
    std::shared_ptr<RecorderMetrics> metrics;
    std::shared_ptr<FramePool> pool;
    Compositor compositor;  // the recording's cover slots, fixed for its whole length
    std::uint32_t fps = 60;
    bool has_audio = false;
    std::unique_ptr<Mp4Writer> writer;
    std::string writer_error;  // set when creating the writer failed: messages are discarded
    std::deque<CpuWriterMsg::Audio> pending_audio;
    std::int64_t pending_audio_duration = 0;
    // video_frames counts attempts, including the ones that fail; video_errors is the part of them
    // that failed.
    std::uint64_t video_frames = 0, video_errors = 0, audio_errors = 0;
    std::uint32_t out_w = 0, out_h = 0, first_w = 0, first_h = 0;
    bool resize_logged = false;
    // Why the recording cannot go on (its file cannot be created or refuses data); the
    // recording then ends at once with this error instead of running on without a picture.
    std::string fatal;

    // Tells a file that refuses data from a single failed sample: only the former becomes fatal,
    // and the first such error is kept.
    void check_file(const std::string& e) {
        if (fatal.empty() && writer && writer->file_refused()) fatal = e;
    }

    void audio(CpuWriterMsg::Audio&& a) {
        if (!writer_error.empty()) return;
        if (!writer) {
            pending_audio_duration += a.duration;
            pending_audio.push_back(std::move(a));
            // Drops the oldest blocks until at most 10 s remain, but always keeps the newest one,
            // even if it is longer than that. With 10 ms blocks (100,000 units each) 1000 fit, and
            // the 1001st pushes out the first.
            while (pending_audio_duration > kPendingAudioMax && pending_audio.size() > 1) {
                pending_audio_duration -= pending_audio.front().duration;
                pending_audio.pop_front();
                metrics->dropped_audio_blocks.fetch_add(1);
            }
            return;
        }
        if (auto e = writer->write_audio(a.pcm.data(), a.pcm.size(), a.time, a.duration); !e.empty()) {
            ++audio_errors;
            // Logs errors 1, 300, 600 and so on, so a permanent failure does not flood the log.
            if (audio_errors == 1 || audio_errors % 300 == 0)
                lg()->warn("audio WriteSample (error #{}): {}", audio_errors, e);
            check_file(e);
        }
    }

    // Opens the MP4 from the target size or, if that was not known yet, from the first frame. The
    // size given here becomes the reference for detecting resized frames, and the output size
    // stays fixed from then on. A failure sets both writer_error, which discards later messages,
    // and fatal, which makes write_until_stopped end the recording.
    bool create_writer(std::uint32_t w, std::uint32_t h) {
        std::tie(out_w, out_h) = compute_output_size(w, h, cfg.output_width, cfg.output_height);
        first_w = w;
        first_h = h;
        Mp4WriterOptions o;
        o.path = paths.video;
        o.width = out_w;
        o.height = out_h;
        o.fps = fps;
        o.bitrate = bitrate_for_quality(cfg.quality);
        o.audio = has_audio;
        o.fragmented = opt.fragmented;
        o.preset = opt.x264_preset;
        auto created = Mp4Writer::create(o);
        if (!created.writer) {
            writer_error = "create main writer: " + created.error;
            lg()->error("{}", writer_error);
            fatal = writer_error;
            pending_audio.clear();
            return false;
        }
        writer = std::move(created.writer);
        lg()->info("recording (cpu) {}x{}→{}x{}, {} audio source(s) → {}", w, h, out_w, out_h,
                   has_audio ? "with" : "no", paths.video.string());
        metrics->set_encoder("cpu→" + writer->encoder_name());
        metrics->set_size(out_w, out_h);
        bool first_failure = true;
        // Held-back blocks go in before any newer one, so audio reaches the writer in the order it
        // arrived. Each failure is counted, but only the first is logged.
        for (auto& a : pending_audio) {
            if (auto e = writer->write_audio(a.pcm.data(), a.pcm.size(), a.time, a.duration); !e.empty()) {
                if (first_failure && audio_errors == 0) lg()->warn("audio WriteSample (pending): {}", e);
                first_failure = false;
                ++audio_errors;
            }
        }
        pending_audio.clear();
        pending_audio_duration = 0;
        return true;
    }

    void video(CpuWriterMsg::Video&& v) {
        if (!writer_error.empty()) return;
        // Taken before composing and before a possible create_writer, so the frame time in the
        // metrics includes both.
        const auto t0 = clock::now();
        // Covers are painted at the captured size, before the writer scales or converts anything.
        // A frame stamped before the recording start has a negative time, which the unsigned cast
        // would turn into a huge one, hence the clamp to 0.
        if (!v.i420)
            compositor.compose_cpu(v.pixels.data(), v.pixels.size(), v.width, v.height,
                                   static_cast<std::uint64_t>(std::max<std::int64_t>(v.time, 0)));
        if (!writer && !create_writer(v.width, v.height)) return;
        if ((v.width != first_w || v.height != first_h) && !resize_logged) {
            resize_logged = true;
            lg()->info("game window resized to {}x{}; scaling it into the recording's {}x{}", v.width, v.height, out_w,
                       out_h);
        }
        // Counts every frame whose size differs from the first, while the message above appears
        // once. Such frames are still passed on with their own size, and the writer fits them in.
        if (v.width != first_w || v.height != first_h) metrics->resized_frames.fetch_add(1);
        ++video_frames;
        std::string e;
        if (v.i420) {
            // The writer takes over the buffer and hands it back through the callback, which owns
            // a reference to the pool and so does not depend on this object. The BGRA call only
            // reads the pixels, so that buffer is returned right after it.
            e = writer->write_video_i420(std::move(v.pixels), v.width, v.height, v.time, v.duration,
                                         [p = pool](std::vector<std::uint8_t>&& b) { p->give(std::move(b)); });
        } else {
            e = writer->write_video(v.pixels.data(), v.width, v.height, v.time, v.duration);
            pool->give(std::move(v.pixels));
        }
        if (e.empty()) {
            metrics->count_written_frame();
            metrics->add_frame_time_us(static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - t0).count()));
        } else {
            ++video_errors;
            metrics->frame_errors.fetch_add(1);
            if (video_errors == 1 || video_errors % 300 == 0)
                lg()->warn("video WriteSample (error #{}): {}", video_errors, e);
            check_file(e);
        }
    }
};

void remove_if_empty(const std::filesystem::path& folder) {
    std::error_code ec;
    // remove() is not recursive, so a file that appears after the check makes it fail instead of
    // being deleted with the folder.
    if (std::filesystem::is_empty(folder, ec) && !ec) std::filesystem::remove(folder, ec);
}

#if KORVALEN_HAVE_AUDIO_PIPELINE
// The recording's sound: the pipeline hands its mixed blocks to the writer's channel; a block the
// full channel cannot take is counted as dropped.
std::unique_ptr<audio::AudioPipeline> start_audio(const settings::RecorderConfig& cfg, const RecordingPaths& paths,
                                                  std::shared_ptr<std::atomic<bool>> stop,
                                                  clock::time_point recording_start, WriterChannel& channel,
                                                  std::shared_ptr<RecorderMetrics> metrics) {
    // The callback keeps this sending end for as long as the pipeline holds it, so the channel
    // stays open while audio can still arrive.
    auto tx = channel.sender();
    return audio::start_audio_pipeline_cpu(cfg, paths.video_no_ext, stop, recording_start,
                                           [tx, metrics](audio::MixBlock&& b) {
                                               CpuWriterMsg::Audio a{std::move(b.pcm), b.time, b.duration};
                                               if (tx.try_send(CpuWriterMsg{std::move(a)})) return true;
                                               metrics->dropped_audio_blocks.fetch_add(1);
                                               return false;
                                           });
}
#endif

// Writes until the stop was requested and the capture side is done, opening the encoder once the
// capture knows the target's size; a file that cannot be written requests the stop.
template <class Handle>
void write_until_stopped(CpuWriter& w, WriterChannel& channel, Handle& handle, const TargetSize& target_size,
                         const std::atomic<bool>& capture_done, std::atomic<bool>& stop) {
    CpuWriterMsg m;
    bool opened_early = false;
    for (;;) {
        // The early opening is tried once. A target size with a zero side is ignored, and the
        // first video frame then opens the writer through CpuWriter::video.
        if (!opened_early && !w.writer && w.writer_error.empty()) {
            if (std::uint64_t wh = target_size.load(); wh != 0) {
                opened_early = true;
                const auto tw = static_cast<std::uint32_t>(wh >> 32), th = static_cast<std::uint32_t>(wh);
                if (tw > 0 && th > 0) w.create_writer(tw, th);
            }
        }
        // stop is shared with the capture and the audio pipeline, so setting it here ends them
        // too. The loop goes on taking messages until the capture has finished.
        if (!w.fatal.empty() && !stop.load()) {
            lg()->error("recording cannot write its file: {} — ending it now", w.fatal);
            stop.store(true);
        }
        // The wait is short until the target size has been seen, so that it is noticed within
        // about 10 ms.
        if (channel.recv_for(m, std::chrono::milliseconds(opened_early ? 100 : 10))) {
            handle(m);
            continue;
        }
        // Reached only when no message came. Both flags are needed: after stop alone the capture
        // may still be sending, and a finished capture alone may just mean the window closed while
        // sound goes on.
        if (capture_done.load() && stop.load()) break;
    }
}

// Reports the worst result only: write errors before dropped frames before success. It has to run
// before finish_file, which resets the writer that fitted_frames is read from.
void log_summary(const CpuWriter& w, const RecorderMetrics& metrics) {
    const std::uint64_t dropped = metrics.dropped_frames.load();
    const std::uint64_t dropped_audio = metrics.dropped_audio_blocks.load();
    if (w.video_errors || w.audio_errors)
        lg()->error(
            "recording finished with write errors: video {}/{} frames, audio {}, {} frames dropped "
            "(encoder backpressure)",
            w.video_errors, w.video_frames, w.audio_errors, dropped);
    else if (dropped)
        lg()->warn(
            "recording wrote {} video frames, dropped {} (software encoder couldn't keep up — capped "
            "queue to protect memory)",
            w.video_frames, dropped);
    else
        lg()->info("recording wrote {} video frames without errors", w.video_frames);
    if (dropped_audio) lg()->warn("recording dropped {} audio block(s) (queue full)", dropped_audio);
    if (auto fitted = w.writer ? w.writer->fitted_frames() : 0)
        lg()->info("{} frame(s) were scaled into the recording after the game window changed size", fitted);
}

// Finalizes the file, or removes what holds no picture, and says what the recording became.
core::BackendResult<RecordingOutcome> finish_file(CpuWriter& w, const MmcssRegistration& writer_prio,
                                                  const RecordingPaths& paths, const RecorderMetrics& metrics,
                                                  const settings::RecorderConfig& cfg) {
    // No writer means either that creating it failed or that neither a target size nor a frame
    // ever came. The folder goes only if nothing else was put into it.
    if (!w.writer) {
        mmcss_revert(writer_prio);
        remove_if_empty(paths.folder);
        if (!w.writer_error.empty()) return BackendError::backend(w.writer_error);
        return BackendError::backend("no video was recorded: the capture delivered no frames");
    }
    // The writer is finalized and destroyed before the priority is given back and before the file
    // may be removed below.
    std::string fin = w.writer->finalize();
    w.writer.reset();
    mmcss_revert(writer_prio);
    // The file written before the failure stays: its fragments up to the failure play.
    if (!w.fatal.empty()) return BackendError::backend(w.fatal);
    // rfind with position 0 is a prefix test; it avoids "Finalize: Finalize…", while "disk full"
    // becomes "Finalize: disk full".
    if (!fin.empty()) return BackendError::backend(fin.rfind("Finalize", 0) == 0 ? fin : "Finalize: " + fin);
    // The writer may have been opened from the target size alone, so an existing file does not
    // prove that it holds a picture.
    if (metrics.frames_written.load() == 0) {
        std::error_code ec;
        std::filesystem::remove(paths.video, ec);
        remove_if_empty(paths.folder);
        return BackendError::backend(w.video_frames == 0 ? "no video was recorded: the capture delivered no frames"
                                                         : "no video was recorded: every frame failed to encode");
    }
    return RecordingOutcome{paths.video.string(), metrics.to_tech(cfg.quality, false)};
}

}  // namespace

core::BackendResult<RecordingOutcome> run_cpu_recording(std::shared_ptr<std::atomic<bool>> stop,
                                                        const std::filesystem::path& output_dir,
                                                        settings::RecorderConfig cfg, const CpuPathOptions& options) {
    // Values no encoder can take are replaced here too, whatever the settings loader did.
    const std::uint32_t fps = effective_fps(cfg.fps);
    if (fps != cfg.fps) lg()->warn("frame rate {} is not usable; recording at {} fps", cfg.fps, fps);

    auto paths = make_recording_paths(output_dir, std::chrono::system_clock::now());
    if (!paths) return BackendError::backend("cpu recorder: " + paths.error().message);
    if (options.on_video_path) options.on_video_path(paths->video);

    // The common zero for audio and video timestamps; both producers get this same value, which
    // keeps them in step.
    const auto recording_start = clock::now();
    WriterChannel channel;
    auto in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto metrics = RecorderMetrics::create(fps, "cpu");
    metrics->set_path("cpu");

#if KORVALEN_HAVE_AUDIO_PIPELINE
    // Declared after the channel, so on an early return the pipeline is destroyed before the
    // channel is.
    std::unique_ptr<audio::AudioPipeline> pipeline;
    if (options.audio) pipeline = start_audio(cfg, *paths, stop, recording_start, channel, metrics);
    const bool has_audio = pipeline != nullptr;
#else
    const bool has_audio = false;
#endif

    auto capture_done = std::make_shared<std::atomic<bool>>(false);
    auto pool = std::make_shared<FramePool>();
    auto target_size = std::make_shared<TargetSize>(0);
    std::thread capture;
    try {
        // Frames stay BGRA only while a cover slot needs painting into them.
        const bool keep_bgra = std::any_of(cfg.cover_slots.begin(), cfg.cover_slots.end(),
                                           [](const settings::CoverSlot& s) { return s.enabled; });
        // The lambda is mutable so it can move its sender on; a copy left in it would keep the
        // channel open until the lambda is destroyed.
        capture = util::start_thread(
            "cpu-capture-ctl", [tx = channel.sender(), recording_start, stop, in_flight, metrics, fps,
                                title = options.window_title, capture_done, pool, target_size, keep_bgra]() mutable {
                start_cpu_capture(std::move(tx), recording_start, stop, in_flight, metrics, fps, title, pool,
                                  target_size, keep_bgra);
                // Set after the session has been joined, so once the writer reads true no further
                // frame is sent.
                capture_done->store(true);
            });
    } catch (const std::system_error& e) {
        // Only this recording fails; the program goes on.
        return BackendError::backend(std::string("cpu recorder: cannot start the capture thread: ") + e.what());
    }

    auto metrics_stop = std::make_shared<std::atomic<bool>>(false);
    std::thread sampler;
    if (cfg.metrics_logging) {
        try {
            sampler = spawn_metrics_sampler(metrics, metrics_stop);
        } catch (const std::system_error& e) {
            lg()->warn("recording without performance metrics: cannot start the sampler: {}", e.what());
        }
    }

    // The writer encodes: it (and the encoder threads it creates, which inherit its priority)
    // runs in the "Playback" class so a busy machine delays other work before the recording. It
    // is registered before the encoder's threads exist. The encoder is opened as soon as the
    // capture knows the target's size, while the first frames are already being captured: the
    // capture never waits for it, so the first frame is the first picture after the start.
    const MmcssRegistration writer_prio = mmcss_register(MmcssTask::Playback);
    CpuWriter w{cfg, options, *paths, metrics, pool, Compositor(cfg.cover_slots)};
    w.fps = fps;
    w.has_audio = has_audio;
    auto handle = [&](CpuWriterMsg& m) {
        if (auto* v = std::get_if<CpuWriterMsg::Video>(&m.msg)) {
            // Subtracted before encoding: the frame in work no longer counts as waiting, and the
            // capture may queue another in its place.
            in_flight->fetch_sub(1);
            w.video(std::move(*v));
        } else {
            w.audio(std::move(std::get<CpuWriterMsg::Audio>(m.msg)));
        }
    };
    write_until_stopped(w, channel, handle, *target_size, *capture_done, *stop);
    // Then the audio pipeline stops (its mixer hands over its last blocks) and what is still
    // queued is written.
    capture.join();
#if KORVALEN_HAVE_AUDIO_PIPELINE
    // Must come before the final drain, or the mixer's last blocks would arrive after it and be
    // lost.
    pipeline.reset();
#endif
    // Both producers are gone, so a zero timeout is enough: recv_for returns false only when the
    // queue is empty.
    CpuWriterMsg m;
    while (channel.recv_for(m, std::chrono::milliseconds(0))) handle(m);

    // The sampler stops after the drain, so its samples can cover the last frames written.
    metrics_stop->store(true);
    if (sampler.joinable()) sampler.join();

    log_summary(w, *metrics);

    return finish_file(w, writer_prio, *paths, *metrics, cfg);
}

}  // namespace korvalen::recorder
