#include "platform/x11/x11_capture.hpp"

#include "util/log.hpp"
#include "util/thread.hpp"

#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace korvalen::platform {

namespace {

constexpr log::ModuleLogger<"korvalen::platform::x11_capture"> lg;

struct Free {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

constexpr std::uint8_t kBadWindow = 3;
constexpr std::uint8_t kBadDrawable = 9;

}  // namespace

struct CaptureSession::Impl {
    CaptureSettings settings;
    std::unique_ptr<CaptureHandler> handler;
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    int wake_fd = -1;
    std::thread thread;
    std::atomic<bool> halt{false};
    std::atomic<bool> running{false};
    std::atomic<bool> closed{false};
    std::string description;
    std::uint32_t initial_w = 0, initial_h = 0;  // written before the thread starts

    // Target state; capture thread only once it runs.
    bool is_window = false;
    xcb_window_t window = 0;
    bool composite = false;
    xcb_pixmap_t pixmap = 0;
    bool pixmap_stale = true;
    bool mapped = true;
    std::int16_t src_x = 0, src_y = 0;
    std::uint32_t width = 0, height = 0;

    // Image buffer: a SysV shared-memory segment attached to the server, or none (plain GetImage).
    bool use_shm = false;
    xcb_shm_seg_t seg = 0;
    std::uint8_t* shm = nullptr;
    std::size_t shm_size = 0;
    std::vector<std::uint8_t> plain;  // the GetImage fallback's copy
    std::uint32_t last_w = 0, last_h = 0;
    const std::uint8_t* last = nullptr;  // the last good image (in shm or plain)

    ~Impl() {
        free_shm();
        if (c) {
            if (is_window && composite) xcb_composite_unredirect_window(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
            if (pixmap) xcb_free_pixmap(c, pixmap);
            xcb_flush(c);
            xcb_disconnect(c);
        }
        if (wake_fd >= 0) close(wake_fd);
    }

    void free_shm() {
        if (shm) {
            if (c) xcb_shm_detach(c, seg);
            shmdt(shm);
            shm = nullptr;
            shm_size = 0;
            last = nullptr;
        }
    }

    bool ensure_shm(std::size_t size, std::string* err) {
        if (shm && shm_size >= size) return true;
        free_shm();
        int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0) {
            *err = fmt::format("shmget: {}", std::strerror(errno));
            return false;
        }
        void* p = shmat(id, nullptr, 0);
        if (p == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            *err = fmt::format("shmat: {}", std::strerror(errno));
            return false;
        }
        seg = xcb_generate_id(c);
        Reply<xcb_generic_error_t> e(
            xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<std::uint32_t>(id), 0)));
        shmctl(id, IPC_RMID, nullptr);  // freed once both sides detach
        if (e) {
            shmdt(p);
            *err = fmt::format("XShm attach failed (X error {})", e->error_code);
            return false;
        }
        shm = static_cast<std::uint8_t*>(p);
        shm_size = size;
        return true;
    }

    // Root-window area of the primary monitor; returns its description.
    std::string pick_monitor() {
        Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, root), nullptr));
        width = g ? g->width : 0;
        height = g ? g->height : 0;
        src_x = src_y = 0;
        std::string whole = fmt::format("root window {}x{}", width, height);
        Reply<xcb_randr_get_output_primary_reply_t> prim(
            xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, root), nullptr));
        if (!prim || prim->output == XCB_NONE) return whole;
        Reply<xcb_randr_get_output_info_reply_t> out(
            xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, prim->output, XCB_CURRENT_TIME), nullptr));
        if (!out || out->crtc == XCB_NONE) return whole;
        Reply<xcb_randr_get_crtc_info_reply_t> crtc(
            xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, out->crtc, XCB_CURRENT_TIME), nullptr));
        if (!crtc || crtc->width == 0 || crtc->height == 0) return whole;
        src_x = crtc->x;
        src_y = crtc->y;
        width = crtc->width;
        height = crtc->height;
        return fmt::format("monitor {}x{}+{}+{} (primary output)", width, height, src_x, src_y);
    }

    bool setup(std::string* err) {
        c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c)) {
            *err = "cannot connect to the X server";
            return false;
        }
        root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd < 0) {
            *err = fmt::format("eventfd: {}", std::strerror(errno));
            return false;
        }
        const xcb_query_extension_reply_t* shm_ext = xcb_get_extension_data(c, &xcb_shm_id);
        use_shm = shm_ext && shm_ext->present;
        if (settings.window) {
            is_window = true;
            window = *settings.window;
            Reply<xcb_get_window_attributes_reply_t> attr(
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
            Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
            if (!attr || !g) {
                *err = fmt::format("window 0x{:x} does not exist", window);
                return false;
            }
            width = g->width;
            height = g->height;
            mapped = attr->map_state != XCB_MAP_STATE_UNMAPPED;
            std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
            xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &mask);
            const xcb_query_extension_reply_t* comp = xcb_get_extension_data(c, &xcb_composite_id);
            if (comp && comp->present) {
                Reply<xcb_composite_query_version_reply_t> v(
                    xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 2), nullptr));
                composite = v && (v->major_version > 0 || v->minor_version >= 2);
            }
            if (composite)
                xcb_composite_redirect_window(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
            else
                lg()->warn("no Composite extension: capturing window 0x{:x} directly (covered parts are lost)", window);
            description = fmt::format("window 0x{:x}", window);
        } else {
            description = pick_monitor();
            std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
            xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
        }
        xcb_flush(c);
        initial_w = width;
        initial_h = height;
        return true;
    }

    // One GetImage of the target into the buffer.
    ReadResult grab() {
        ReadResult r;
        if (is_window && !mapped) {
            if (last) {
                r.status = ReadStatus::Ok;
                r.view = {last, last_w, last_h, true};
            }
            return r;
        }
        if (width == 0 || height == 0) return r;
        xcb_drawable_t drawable = is_window ? window : root;
        if (is_window && composite) {
            if (pixmap_stale) {
                if (pixmap) xcb_free_pixmap(c, pixmap);
                pixmap = xcb_generate_id(c);
                Reply<xcb_generic_error_t> e(
                    xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, window, pixmap)));
                if (e) {
                    pixmap = 0;
                    return on_x_error(e->error_code);
                }
                pixmap_stale = false;
            }
            drawable = pixmap;
        }
        const std::size_t bytes = std::size_t(width) * height * 4;
        xcb_generic_error_t* raw = nullptr;
        if (use_shm) {
            if (!ensure_shm(bytes, &r.error)) {
                r.status = ReadStatus::Error;
                return r;
            }
            Reply<xcb_shm_get_image_reply_t> img(xcb_shm_get_image_reply(
                c,
                xcb_shm_get_image(c, drawable, src_x, src_y, static_cast<std::uint16_t>(width),
                                  static_cast<std::uint16_t>(height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
                &raw));
            Reply<xcb_generic_error_t> e(raw);
            if (e) return on_x_error(e->error_code);
            if (!img || img->size < bytes) return r;  // depth other than 24/32: nothing usable
            last = shm;
        } else {
            Reply<xcb_get_image_reply_t> img(xcb_get_image_reply(
                c,
                xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, src_x, src_y, static_cast<std::uint16_t>(width),
                              static_cast<std::uint16_t>(height), ~0u),
                &raw));
            Reply<xcb_generic_error_t> e(raw);
            if (e) return on_x_error(e->error_code);
            if (!img || static_cast<std::size_t>(xcb_get_image_data_length(img.get())) < bytes) return r;
            plain.assign(xcb_get_image_data(img.get()), xcb_get_image_data(img.get()) + bytes);
            last = plain.data();
        }
        last_w = width;
        last_h = height;
        r.status = ReadStatus::Ok;
        r.view = {last, width, height, false};
        return r;
    }

    ReadResult on_x_error(std::uint8_t code) {
        ReadResult r;
        if (is_window && (code == kBadWindow || code == kBadDrawable)) {
            Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
            if (!g) closed = true;  // BadWindow: the window is gone
        }
        // Anything else (BadMatch while the window resizes or unmaps) skips this tick.
        pixmap_stale = true;
        return r;
    }

    void handle_event(xcb_generic_event_t* ev) {
        switch (ev->response_type & 0x7f) {
            case XCB_CONFIGURE_NOTIFY: {
                auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(ev);
                if (is_window && e->window == window && (e->width != width || e->height != height)) {
                    width = e->width;
                    height = e->height;
                    pixmap_stale = true;
                } else if (!is_window && e->window == root) {
                    pick_monitor();
                }
                break;
            }
            case XCB_DESTROY_NOTIFY:
                if (is_window && reinterpret_cast<xcb_destroy_notify_event_t*>(ev)->window == window) closed = true;
                break;
            case XCB_UNMAP_NOTIFY:
                if (is_window && reinterpret_cast<xcb_unmap_notify_event_t*>(ev)->window == window) {
                    mapped = false;
                    pixmap_stale = true;
                }
                break;
            case XCB_MAP_NOTIFY:
                if (is_window && reinterpret_cast<xcb_map_notify_event_t*>(ev)->window == window) {
                    mapped = true;
                    pixmap_stale = true;
                }
                break;
            default:
                break;
        }
    }

    struct Frame : CaptureFrame {
        Impl* impl;
        ReadResult result;
        bool done = false;
        ReadResult read() override {
            if (!done) {
                result = impl->grab();
                done = true;
            }
            return result;
        }
    };

    void run() {
        using clock = std::chrono::steady_clock;
        const auto interval = std::max(settings.min_interval, std::chrono::microseconds(1000));
        auto next = clock::now();
        const int xfd = xcb_get_file_descriptor(c);
        while (!halt.load()) {
            auto now = clock::now();
            int timeout_ms = 0;
            if (next > now)
                timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
            pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            if (poll(fds, 2, timeout_ms) < 0 && errno != EINTR) break;
            if (fds[1].revents & POLLIN) {
                std::uint64_t v;
                (void)!::read(wake_fd, &v, sizeof v);
            }
            if (halt.load()) break;
            while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
                handle_event(ev);
                std::free(ev);
            }
            if (xcb_connection_has_error(c)) closed = true;
            if (closed.load()) break;
            now = clock::now();
            if (now < next) continue;
            next += interval;
            if (next <= now) next = now + interval;  // after a stall: no burst of catch-up frames
            Frame f;
            f.impl = this;
            f.when = now;
            auto action = handler->on_frame(f);
            if (closed.load()) break;
            if (action == CaptureHandler::Action::Stop) break;
            if (f.done && f.result.status == ReadStatus::Error) {
                lg()->warn("capture of {} ended: {}", description, f.result.error);
                break;
            }
        }
        if (closed.load()) handler->on_closed();
        // The handler (and whatever it holds, e.g. a channel's sending end) goes with the thread.
        handler.reset();
    }
};

std::unique_ptr<CaptureSession> CaptureSession::start(const CaptureSettings& settings,
                                                      std::unique_ptr<CaptureHandler> handler, std::string* error) {
    auto impl = std::make_unique<Impl>();
    impl->settings = settings;
    impl->handler = std::move(handler);
    std::string err;
    if (!impl->setup(&err)) {
        if (error) *error = err;
        return nullptr;
    }
    Impl* p = impl.get();
    p->running = true;
    try {
        p->thread = util::start_thread(settings.thread_name, [p] {
            p->run();
            p->running = false;
        });
    } catch (const std::system_error& e) {
        p->running = false;
        if (error) *error = std::string("failed to spawn thread: ") + e.what();
        return nullptr;
    }
    return std::unique_ptr<CaptureSession>(new CaptureSession(std::move(impl)));
}

CaptureSession::CaptureSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CaptureSession::~CaptureSession() {
    post_quit();
    join();
}

bool CaptureSession::post_quit() {
    impl_->halt = true;
    std::uint64_t one = 1;
    return ::write(impl_->wake_fd, &one, sizeof one) == sizeof one;
}

bool CaptureSession::running() const { return impl_->running.load(); }

void CaptureSession::join() {
    if (impl_->thread.joinable()) impl_->thread.join();
}

bool CaptureSession::target_closed() const { return impl_->closed.load(); }

std::string CaptureSession::target_description() const { return impl_->description; }

std::uint32_t CaptureSession::initial_width() const { return impl_->initial_w; }

std::uint32_t CaptureSession::initial_height() const { return impl_->initial_h; }

}  // namespace korvalen::platform
