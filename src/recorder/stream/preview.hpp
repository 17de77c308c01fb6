// The live preview: the game window (or the primary monitor) captured at up to 30 frames per
// second, cover slots painted over each frame, reduced to at most 1280 × 720, encoded as JPEG
// (quality 85) and streamed by the MJPEG server to the settings page.
//
//   auto comp = std::make_shared<SharedCompositor>(slots);
//   LivePreview preview(comp, {.server = {.port = 9788, .allowed_origins = {ui_origin}}});
//   preview.start();                 // new access token per start; preview.url() carries it
//   comp->set_slots(new_slots);      // the next frame uses them
//   preview.stop();                  // joins capture, JPEG and server threads
//
// Threads: the capture session's thread (frame handler), the JPEG thread, and the server's. The
// handler accepts at most one frame per 16 ms and hands it over through a channel of capacity 1:
// while the JPEG thread is busy, one frame waits and later ones are dropped.
#pragma once

#include "recorder/compositor.hpp"
#include "recorder/stream/mjpeg_server.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvalen::platform {
class CaptureSession;
}

namespace korvalen::recorder::stream {

// A compositor behind its own mutex, shared by the preview's frame handler and the recorder.
class SharedCompositor {
public:
    explicit SharedCompositor(std::vector<settings::CoverSlot> slots, std::filesystem::path covers = covers_dir())
        : comp_(std::move(slots), std::move(covers)) {}
    void set_slots(std::vector<settings::CoverSlot> slots) {
        std::lock_guard lk(mu_);
        comp_.set_slots(std::move(slots));
    }
    // Paints the enabled slots into the frame (nothing when none is enabled).
    void compose(std::uint8_t* buf, std::size_t len, std::uint32_t w, std::uint32_t h, std::uint64_t t) {
        std::lock_guard lk(mu_);
        if (comp_.has_enabled_slot()) comp_.compose_cpu(buf, len, w, h, t);
    }

private:
    std::mutex mu_;
    Compositor comp_;
};

struct JpegImage {
    std::vector<std::uint8_t> bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The size a frame is reduced to: unchanged up to 1280 × 720, else scaled by the smaller of
// 1280/width and 720/height (f32), each side truncated and at least 1.
std::pair<std::uint32_t, std::uint32_t> preview_size(std::uint32_t width, std::uint32_t height);

// One BGRA frame as a JPEG image (quality 85), area-averaged down to preview_size.
JpegImage frame_to_jpeg(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height);

// Whether a frame offered `since_last` after the last accepted one is taken (at least 16 ms).
bool accept_preview_frame(std::chrono::nanoseconds since_last);

struct LivePreviewOptions {
    MjpegServerOptions server;  // token: empty → a new random token per start
    std::uint32_t fps = 30;
    std::optional<std::uint32_t> window;  // capture this window instead of looking for the game
};

class LivePreview {
public:
    LivePreview(std::shared_ptr<SharedCompositor> compositor, LivePreviewOptions options);
    ~LivePreview();
    LivePreview(const LivePreview&) = delete;
    LivePreview& operator=(const LivePreview&) = delete;

    // Stops a running preview, then starts server, capture and JPEG thread. The error text when
    // the server cannot bind its port ("live preview: MJPEG bind :9788 failed: Address already
    // in use"; nothing else starts then) or the capture could not start (no target).
    std::string start();
    void stop();
    bool running() const;
    // The stream address with the token of the running preview (empty when not running or
    // when the server could not bind).
    std::string url() const;
    std::shared_ptr<PreviewSubscribers> subscribers() const { return subscribers_; }
    // Images encoded since the start (for diagnostics and tests).
    std::uint64_t images() const { return images_->load(); }

    struct Channel;

private:
    std::shared_ptr<SharedCompositor> compositor_;
    LivePreviewOptions options_;
    std::shared_ptr<PreviewSubscribers> subscribers_ = std::make_shared<PreviewSubscribers>();
    std::shared_ptr<std::atomic<std::uint64_t>> images_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    mutable std::mutex mu_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::unique_ptr<platform::CaptureSession> session_;
    std::shared_ptr<Channel> channel_;
    std::thread jpeg_thread_;
    std::unique_ptr<MjpegServer> server_;
};

}  // namespace korvalen::recorder::stream
