/*
 * Shows one web page in a GTK top-level window behind the AppWindow interface. The constructor
 * builds the window and the web view, connects the signals and then starts loading the page; the
 * window stays hidden until show(). GTK reaches the object through static handlers that get `this`
 * as user data and pass events on to the callbacks given at construction. Each navigation is
 * compared with the page's own origin and the list of frame origins.
 */
#include "platform/gtk/window.hpp"

#include "util/log.hpp"
#include "util/log_text.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace korvalen::platform {

namespace {

constexpr log::ModuleLogger<"korvalen::window"> lg;

class GtkWebWindow final : public AppWindow {
public:
    GtkWebWindow(const WindowOptions& o, WindowCallbacks cb)
        : callbacks_(std::move(cb)), origin_(o.allowed_origin), frame_origins_(o.frame_origins) {
        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        // GTK keeps its own reference to a top-level window and drops it when the window is
        // destroyed. This second one keeps window_ a valid pointer until the destructor releases
        // it.
        g_object_ref_sink(window_);
        gtk_window_set_title(window_, o.title.c_str());
        gtk_window_set_default_size(window_, o.width, o.height);
        if (o.maximized) gtk_window_maximize(window_);
        set_icon(o.icon_png);

        // The page's storage lives in the data folder; the session cookie has no expiry and so
        // is never written to disk. Without a storage folder nothing outlives the process.
        WebKitWebsiteDataManager* data =
            o.storage_dir.empty()
                ? webkit_website_data_manager_new_ephemeral()
                : webkit_website_data_manager_new("base-data-directory", o.storage_dir.c_str(), "base-cache-directory",
                                                  o.cache_dir.c_str(), nullptr);
        WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
        // The context now holds the data manager, as the view will hold the context, so both local
        // references are dropped once handed on.
        g_object_unref(data);
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
        g_object_unref(context);

        WebKitSettings* settings = webkit_web_view_get_settings(view_);
        webkit_settings_set_enable_developer_extras(settings, o.developer_tools);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
        webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
        webkit_settings_set_enable_media(settings, TRUE);
        // Lets the page start audio and video without a click first.
        webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
        if (!o.developer_tools) {
            // No context menu means no "Inspect Element" either.
            g_signal_connect(view_, "context-menu",
                             G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                            gpointer) -> gboolean { return TRUE; }),
                             nullptr);
        }
        // Connected before the load at the end of the constructor, so the first navigation is
        // checked too: o.url must itself lie in one of the allowed origins.
        g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWebWindow::on_decide_policy), this);

        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        // Showing a window does not show its children, so the view is marked visible once here and
        // then appears and disappears with the window.
        gtk_widget_show(GTK_WIDGET(view_));
        g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWebWindow::on_delete), this);
        g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkWebWindow::on_state), this);
        g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkWebWindow::on_configure), this);
        webkit_web_view_load_uri(view_, o.url.c_str());
    }

    // Destroying the window takes the view inside it down as well; the unref then gives back the
    // constructor's reference.
    ~GtkWebWindow() override {
        gtk_widget_destroy(GTK_WIDGET(window_));
        g_object_unref(window_);
    }

    void show() override { gtk_widget_show(GTK_WIDGET(window_)); }
    void hide() override { gtk_widget_hide(GTK_WIDGET(window_)); }
    void minimize() override { gtk_window_iconify(window_); }
    void unminimize() override { gtk_window_deiconify(window_); }
    void set_focus() override { gtk_window_present(window_); }
    // GTK 3 has no getter for this, so the answer comes from the state that on_state() stored
    // last.
    bool is_minimized() const override { return state_ & GDK_WINDOW_STATE_ICONIFIED; }
    // This is the widget's own flag: a minimised window still counts as visible, a hidden one does
    // not.
    bool is_visible() const override { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
    bool is_maximized() const override { return gtk_window_is_maximized(window_); }
    bool is_focused() const override { return gtk_window_is_active(window_); }
    std::string title() const override { return gtk_window_get_title(window_); }

private:
    void set_icon(const std::vector<unsigned char>& png) {
        if (png.empty()) return;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        // The image is complete only after a successful close. An icon that cannot be decoded is
        // dropped silently and the window does without.
        if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            // The pixbuf belongs to the loader. The window takes its own reference, so the loader
            // can be released afterwards.
            if (GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window_, pix);
        }
        g_object_unref(loader);
    }

    // TRUE stops GTK's default handling, which would destroy the window. A callback that returns
    // true therefore keeps the window; false or no callback lets it go.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
        auto* w = static_cast<GtkWebWindow*>(self);
        return w->callbacks_.on_close_requested && w->callbacks_.on_close_requested() ? TRUE : FALSE;
    }
    static gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer self) {
        auto* w = static_cast<GtkWebWindow*>(self);
        w->state_ = e->new_window_state;
        // Minimising need not change the size, so on_resized is also called when the iconified bit
        // changes, in either direction.
        if ((e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) && w->callbacks_.on_resized) w->callbacks_.on_resized();
        return FALSE;
    }
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self) {
        auto* w = static_cast<GtkWebWindow*>(self);
        // This event also comes when the window only moves; comparing sizes filters that out. The
        // stored size starts at 0 x 0, so the first event counts as a resize.
        if ((e->width != w->width_ || e->height != w->height_) && w->callbacks_.on_resized) {
            w->width_ = e->width;
            w->height_ = e->height;
            w->callbacks_.on_resized();
        }
        return FALSE;
    }
    // True when `uri` lies in `origin` ("scheme://host[:port]" followed by a path, a query or
    // nothing): "http://127.0.0.1:80801/" is not in "http://127.0.0.1:8080".
    static bool in_origin(const char* uri, const std::string& origin) {
        return uri && !origin.empty() && std::strncmp(uri, origin.c_str(), origin.size()) == 0 &&
               (uri[origin.size()] == '/' || uri[origin.size()] == '\0' || uri[origin.size()] == '?');
    }
    // The page may navigate only inside our own origin, and to the cloud service's embed player
    // (WebKit asks the same for a frame as for the whole page; the page's policy lets frames
    // load only from those origins, and its links open in the browser through open_url);
    // everything else (links to the web, new windows) is refused here.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                     gpointer self) {
        auto* w = static_cast<GtkWebWindow*>(self);
        // FALSE leaves the decision to WebKit. Responses must leave here, since the cast below
        // holds only for navigation and new-window decisions.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        bool allowed = in_origin(uri, w->origin_);
        for (const auto& o : w->frame_origins_) allowed = allowed || in_origin(uri, o);
        // A new window is refused even when its address is in an allowed origin. A missing address
        // matches no origin and is refused as well.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !allowed) {
            lg()->warn("navigation refused: {}", util::log_safe(uri ? uri : "(none)"));
            webkit_policy_decision_ignore(d);
            return TRUE;
        }
        return FALSE;
    }

    WindowCallbacks callbacks_;
    std::string origin_;
    std::vector<std::string> frame_origins_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GdkWindowState state_ = GdkWindowState(0);
    int width_ = 0;
    int height_ = 0;
};

}  // namespace

// GTK must be initialised before this call. The callbacks later run on the thread of the GTK main
// loop.
std::unique_ptr<AppWindow> create_web_window(const WindowOptions& options, WindowCallbacks callbacks) {
    return std::make_unique<GtkWebWindow>(options, std::move(callbacks));
}

}  // namespace korvalen::platform
