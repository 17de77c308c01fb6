// The application window: a GTK 3 top-level window holding a WebKitGTK web view that shows the
// page from the UI server. Created hidden; the start-up decides whether it is shown.
//
//   auto w = platform::create_web_window(opts, callbacks);  // main thread, after init_gui()
//   w->show(); w->set_focus();
//
// Every method runs on the main thread (the GTK main loop's).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvalen::platform {

class AppWindow {
public:
    virtual ~AppWindow() = default;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void minimize() = 0;
    virtual void unminimize() = 0;
    virtual void set_focus() = 0;
    virtual bool is_minimized() const = 0;
    virtual bool is_visible() const = 0;
    virtual bool is_maximized() const = 0;
    virtual bool is_focused() const = 0;
    virtual std::string title() const = 0;
};

struct WindowOptions {
    std::string title;
    int width = 1200;  // restored size, logical pixels
    int height = 800;
    bool maximized = true;       // maximised when first shown
    std::string url;             // loaded once at creation (the one-time launch address)
    std::string allowed_origin;  // the only origin the web view may navigate to
    // Further origins a navigation may go to: the cloud service's embed player, shown in a
    // sandboxed frame of the page (the page's policy lets frames load only from these). New
    // windows are never opened.
    std::vector<std::string> frame_origins;
    bool developer_tools = false;
    // Where the web view keeps the page's storage (local storage, IndexedDB) and its cache;
    // empty: nothing is kept beyond the process.
    std::string storage_dir;
    std::string cache_dir;
    std::vector<unsigned char> icon_png;  // window icon (scaled by the window manager)
};

struct WindowCallbacks {
    std::function<void()> on_resized;          // size or minimised state changed
    std::function<bool()> on_close_requested;  // true: cancel the close
};

// Creates the window hidden. Never null once init_gui() succeeded.
std::unique_ptr<AppWindow> create_web_window(const WindowOptions& options, WindowCallbacks callbacks);

}  // namespace korvalen::platform
