/*
 * Turns captured frames into JPEG images and hands them to the stream's subscribers. The capture
 * handler copies a frame, has the compositor paint on the copy and offers it to a channel with one
 * place; the JPEG thread takes it from there, shrinks and encodes it and publishes the result.
 * LivePreview owns the session, the channel, the thread and the server. It shuts them down in the
 * direction the frames flow, so each stage ends after the one that feeds it.
 */
#include "recorder/stream/preview.hpp"

#include <pthread.h>
#include "platform/x11/x11_capture.hpp"
#include "recorder/wgc.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>

namespace korvalen::recorder::stream {

namespace {

auto lg() {
    static auto l = log::get("korvalen::recorder::wgc");
    return l;
}

// Tightly packed BGRA: width × height × 4 bytes with no padding between rows.
struct PreviewFrame {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

}  // namespace

// Capacity-1 hand-off from the frame handler to the JPEG thread.
struct LivePreview::Channel {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<PreviewFrame> frame;
    bool sender_closed = false;

    // Never waits for the receiver. A refused frame is not moved from and stays with the caller.
    bool try_send(PreviewFrame&& f) {
        {
            std::lock_guard lk(mu);
            if (frame || sender_closed) return false;
            frame = std::move(f);
        }
        cv.notify_one();
        return true;
    }
    // May be called more than once: the handler's destructor, stop() and a failed start all use
    // it. The flag is never cleared, so each start needs a new channel.
    void close_sender() {
        {
            std::lock_guard lk(mu);
            sender_closed = true;
        }
        cv.notify_all();
    }
    // Waits up to 500 ms; nothing when timed out; `ended` once the sender closed and it is empty.
    std::optional<PreviewFrame> recv(bool& ended) {
        std::unique_lock lk(mu);
        cv.wait_for(lk, std::chrono::milliseconds(500), [&] { return frame.has_value() || sender_closed; });
        // Tested before `sender_closed`, so a frame still waiting when the sender closes is
        // delivered, and only the following call reports the end.
        if (frame) {
            auto f = std::move(frame);
            // Moving from an optional leaves it engaged. Without this reset try_send() would see
            // the place as taken and refuse every later frame.
            frame.reset();
            return f;
        }
        ended = sender_closed;
        return std::nullopt;
    }
};

std::pair<std::uint32_t, std::uint32_t> preview_size(std::uint32_t width, std::uint32_t height) {
    if (width < 1281 && height < 721) return {width, height};
    // The smaller ratio keeps both sides within bounds. 1280 × 1024 gives min(1, 0.703125), hence
    // 900 × 720.
    const float s = std::min(1280.0f / static_cast<float>(width), 720.0f / static_cast<float>(height));
    auto side = [s](std::uint32_t v) {
        const auto r = static_cast<std::uint32_t>(static_cast<float>(v) * s);
        // A very flat frame would lose a side: 2560 × 1 scales by 0.5, and the height 0.5
        // truncates to 0.
        return r == 0 ? 1u : r;
    };
    return {side(width), side(height)};
}

JpegImage frame_to_jpeg(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height) {
    JpegImage out;
    // Unusable input gives an image with no bytes and size 0 × 0.
    if (!bgra || width == 0 || height == 0) return out;
    const auto [nw, nh] = preview_size(width, height);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(nw) * nh * 3);
    if (nw == width && nh == height) {
        for (std::size_t i = 0, n = static_cast<std::size_t>(width) * height; i < n; ++i) {
            // Swaps blue and red, since the encoder below is told the pixels are RGB, and leaves
            // out the fourth byte.
            rgb[i * 3] = bgra[i * 4 + 2];
            rgb[i * 3 + 1] = bgra[i * 4 + 1];
            rgb[i * 3 + 2] = bgra[i * 4];
        }
    } else {
        // The source range [a, b) that output position i averages. Neighbouring ranges meet
        // without gap or overlap: from 1920 to 1280, positions 0, 1 and 2 read [0, 1), [1, 3) and
        // [3, 4). A range holds at least one pixel, so the divisor n below is never zero.
        auto span = [](std::uint64_t i, std::uint64_t src, std::uint64_t dst) {
            const std::uint64_t a = i * src / dst;
            const std::uint64_t b = std::min<std::uint64_t>(std::max<std::uint64_t>((i + 1) * src / dst, a + 1), src);
            return std::pair{a, b};
        };
        for (std::uint32_t j = 0; j < nh; ++j) {
            const auto [y0, y1] = span(j, height, nh);
            for (std::uint32_t i = 0; i < nw; ++i) {
                const auto [x0, x1] = span(i, width, nw);
                std::uint64_t r = 0, g = 0, b = 0;
                for (std::uint64_t y = y0; y < y1; ++y) {
                    const std::uint8_t* p = bgra + (y * width + x0) * 4;
                    for (std::uint64_t x = x0; x < x1; ++x, p += 4) {
                        b += p[0];
                        g += p[1];
                        r += p[2];
                    }
                }
                const std::uint64_t n = (y1 - y0) * (x1 - x0);
                std::uint8_t* d = &rgb[(static_cast<std::size_t>(j) * nw + i) * 3];
                d[0] = static_cast<std::uint8_t>(r / n);
                d[1] = static_cast<std::uint8_t>(g / n);
                d[2] = static_cast<std::uint8_t>(b / n);
            }
        }
    }
    out.width = nw;
    out.height = nh;
    tjhandle h = tjInitCompress();
    if (!h) return out;
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // The pitch 0 means rows without padding. With `jpeg` null, TurboJPEG allocates the output
    // itself, which is why it goes back through tjFree and not free or delete.
    tjCompress2(h, rgb.data(), static_cast<int>(nw), 0, static_cast<int>(nh), TJPF_RGB, &jpeg, &size, TJSAMP_420, 85,
                0);
    if (jpeg) {
        out.bytes.reserve(static_cast<std::size_t>(nw) * nh / 8);
        out.bytes.assign(jpeg, jpeg + size);
        tjFree(jpeg);
    }
    tjDestroy(h);
    return out;
}

bool accept_preview_frame(std::chrono::nanoseconds since_last) {
    // The cast truncates to whole milliseconds, so 15.9 ms counts as 15 and is refused.
    return std::chrono::duration_cast<std::chrono::milliseconds>(since_last).count() >= 16;
}

namespace {

class PreviewCapture final : public platform::CaptureHandler {
public:
    PreviewCapture(std::shared_ptr<LivePreview::Channel> ch, std::shared_ptr<std::atomic<bool>> stop,
                   std::shared_ptr<SharedCompositor> comp)
        : ch_(std::move(ch)), stop_(std::move(stop)), comp_(std::move(comp)) {
        lg()->info("WGC session started");
        // `last_` starts at the present, so a frame arriving in the first 16 ms is skipped too.
        start_ = last_ = std::chrono::steady_clock::now();
    }
    // The JPEG thread ends through this: once the session drops its handler, recv() reports the
    // end.
    ~PreviewCapture() override { ch_->close_sender(); }

    Action on_frame(platform::CaptureFrame& frame) override {
        if (stop_->load()) return Action::Stop;
        const auto now = std::chrono::steady_clock::now();
        if (!accept_preview_frame(now - last_)) return Action::Continue;
        // Set before the read, so a frame that could not be read also uses up its 16 ms.
        last_ = now;
        auto r = frame.read();
        if (r.status == platform::ReadStatus::Error) return Action::Stop;
        if (r.status != platform::ReadStatus::Ok) return Action::Continue;
        PreviewFrame f;
        f.width = r.view.width;
        f.height = r.view.height;
        // The copy lets the compositor paint without touching the capture's buffer, and lets the
        // pixels outlive this call on their way to the other thread.
        f.pixels.assign(r.view.data, r.view.data + static_cast<std::size_t>(f.width) * f.height * 4);
        // Time since the session began in units of 100 ns: one second is 10,000,000.
        const auto t = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count() / 100;
        comp_->compose(f.pixels.data(), f.pixels.size(), f.width, f.height, static_cast<std::uint64_t>(t));
        (void)ch_->try_send(std::move(f));  // busy encoder: the frame is dropped
        return Action::Continue;
    }
    void on_closed() override { lg()->info("WGC session closed"); }

private:
    std::shared_ptr<LivePreview::Channel> ch_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<SharedCompositor> comp_;
    std::chrono::steady_clock::time_point start_, last_;
};

void preview_jpeg_thread_main(std::shared_ptr<LivePreview::Channel> ch, std::shared_ptr<PreviewSubscribers> subs,
                              std::shared_ptr<std::atomic<std::uint64_t>> images) {
    for (;;) {
        bool ended = false;
        auto f = ch->recv(ended);
        if (!f) {
            // Without a frame and without the end, it was only the 500 ms timeout.
            if (ended) return;
            continue;
        }
        auto jpeg = frame_to_jpeg(f->pixels.data(), f->width, f->height);
        images->fetch_add(1);
        // One encoded image is shared by the clients, so their number does not add encoding work.
        publish_preview_jpeg(*subs, std::make_shared<const std::vector<std::uint8_t>>(std::move(jpeg.bytes)));
    }
}

}  // namespace

LivePreview::LivePreview(std::shared_ptr<SharedCompositor> compositor, LivePreviewOptions options)
    : compositor_(std::move(compositor)), options_(std::move(options)) {}

LivePreview::~LivePreview() { stop(); }

std::string LivePreview::start() {
    // Before the lock, because stop() takes the same mutex, which is not recursive.
    stop();
    std::lock_guard lk(mu_);
    // A new flag and a new channel for each start: the old ones stay stopped and closed, and
    // whatever still holds them is not brought back to life.
    stop_ = std::make_shared<std::atomic<bool>>(false);
    channel_ = std::make_shared<Channel>();
    images_->store(0);

    MjpegServerOptions so = options_.server;
    if (so.token.empty()) so.token = random_token();
    auto started = MjpegServer::start(so, subscribers_);  // a failed bind is logged there
    // Without its stream the page cannot show the preview: the start fails with the reason
    // (another program on the port) rather than capturing for nobody.
    if (!started) return "live preview: " + started.error().message;
    server_ = std::move(*started);

    platform::CaptureSettings cs;
    cs.window = options_.window;
    if (!cs.window) cs.window = find_game_window().window;  // none: the primary monitor
    // 30 frames per second give 33333 µs. A rate of 0 is treated as 1, which avoids dividing by
    // zero.
    cs.min_interval = std::chrono::microseconds(1'000'000 / std::max<std::uint32_t>(options_.fps, 1));
    cs.thread_name = "preview-capture";
    std::string err;
    session_ =
        platform::CaptureSession::start(cs, std::make_unique<PreviewCapture>(channel_, stop_, compositor_), &err);
    jpeg_thread_ = util::start_thread("preview-jpeg", preview_jpeg_thread_main, channel_, subscribers_, images_);
    if (!session_) {
        // The JPEG thread is already running; closing the channel makes it return, and the next
        // stop() joins it.
        channel_->close_sender();
        lg()->warn("live preview: capture could not start: {}", err);
        return "live preview: " + err;
    }
    return {};
}

void LivePreview::stop() {
    // Everything is moved out under the lock and joined after releasing it, so running() and url()
    // do not block meanwhile. A second stop() finds nothing left to join.
    std::unique_lock lk(mu_);
    if (stop_) stop_->store(true);
    auto session = std::move(session_);
    auto server = std::move(server_);
    auto channel = channel_;
    std::thread jpeg = std::move(jpeg_thread_);
    lk.unlock();
    if (session) {
        // The capture thread must be gone before the channel closes, and the JPEG thread before
        // the server stops: a last waiting frame is still encoded and published.
        session->post_quit();
        session->join();
        session.reset();  // drops the handler: the channel's sender closes
    }
    if (channel) channel->close_sender();
    if (jpeg.joinable()) jpeg.join();
    if (server) server->stop();
}

bool LivePreview::running() const {
    std::lock_guard lk(mu_);
    return session_ && session_->running();
}

std::string LivePreview::url() const {
    std::lock_guard lk(mu_);
    return server_ ? server_->url() : std::string();
}

}  // namespace korvalen::recorder::stream
