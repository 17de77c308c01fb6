// Window and monitor capture on the X server: the Linux stand-in for the window-capture facility.
//
// A CaptureSession runs one capture thread with its own event loop on its own X connection and
// a wake-up descriptor (the "posted quit message"). At most every `min_interval` it offers the
// handler a frame; the handler decides whether to read it (`CaptureFrame::read`, an XShm
// GetImage of the window's composite pixmap, so covered windows still capture) or to skip it
// cheaply. The session ends when the handler returns Stop, when `post_quit` is called, when a
// read fails, or when the target goes away (DestroyNotify / BadWindow: `on_closed` runs first).
//
//   struct Handler : CaptureHandler {
//       Action on_frame(CaptureFrame& f) override {
//           auto r = f.read();
//           if (r.status == ReadStatus::Ok) use(r.view);
//           return Action::Continue;
//       }
//   };
//   std::string err;
//   auto s = CaptureSession::start({.window = id, .min_interval = 16ms}, std::make_unique<Handler>(), &err);
//   ... s->post_quit(); s->join();
//
// Frames are 8-bit BGRX (blue, green, red, one unused byte; the BGRA layout with undefined
// alpha), top row first, rows tightly packed (width × 4 bytes). A resized window delivers frames
// of its new size from the next tick (ConfigureNotify). A minimised (unmapped) window delivers
// its last frame again, marked `repeated`, so the recording's timeline goes on; before any
// frame was read it delivers nothing. Without a window the target is the primary monitor: the
// primary RandR output's area of the root window, or the whole root window.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace korvalen::platform {

struct FrameView {
    const std::uint8_t* data = nullptr;  // valid until the handler returns
    std::uint32_t width = 0, height = 0;
    bool repeated = false;  // the window is minimised; this is its last frame again
};

enum class ReadStatus { Ok, Skip, Error };

struct ReadResult {
    ReadStatus status = ReadStatus::Skip;
    FrameView view;     // when Ok
    std::string error;  // when Error
};

class CaptureFrame {
public:
    virtual ~CaptureFrame() = default;
    // Reads the frame into memory. Skip: nothing to read this tick (window unmapped before its
    // first frame, a resize in flight). Error ends the session after the handler returns.
    virtual ReadResult read() = 0;
    // The instant the frame was offered (the tick).
    std::chrono::steady_clock::time_point when;
};

class CaptureHandler {
public:
    enum class Action { Continue, Stop };
    virtual ~CaptureHandler() = default;
    // Capture thread, one frame at a time.
    virtual Action on_frame(CaptureFrame& frame) = 0;
    // Capture thread, once, when the target window or monitor went away; the session then ends.
    virtual void on_closed() {}
};

struct CaptureSettings {
    std::optional<std::uint32_t> window;  // none: the primary monitor
    std::chrono::microseconds min_interval{16'000};
    // X11 images never contain the pointer or a border; both settings exist to state intent.
    bool cursor = false;
    bool border = false;
    std::string thread_name = "x11-capture";  // at most 15 characters
};

class CaptureSession {
public:
    // Connects to the X server, checks the target and starts the capture thread. On failure
    // returns null and puts the reason into `error`.
    static std::unique_ptr<CaptureSession> start(const CaptureSettings& settings,
                                                 std::unique_ptr<CaptureHandler> handler, std::string* error);
    // Posts quit and joins the capture thread.
    ~CaptureSession();
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    // Sets the halt flag and wakes the capture thread, whose loop then ends. Safe from any
    // thread, also after the thread ended. False when the wake-up could not be written.
    bool post_quit();
    // True until the capture thread has ended.
    bool running() const;
    // Waits for the capture thread to end (idempotent).
    void join();
    // True when the session ended because the target went away.
    bool target_closed() const;
    // Human-readable description of the target ("window 0x…", "monitor 1920x1080+0+0 (primary
    // output)", "root window 1920x1080").
    std::string target_description() const;
    // The target's size when the session started (the size its first frame will have, unless it
    // changes before). 0 × 0 when unknown.
    std::uint32_t initial_width() const;
    std::uint32_t initial_height() const;

    struct Impl;

private:
    explicit CaptureSession(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvalen::platform
