/*
 * Puts an icon with a menu in the desktop's tray by exporting a StatusNotifierItem object and a
 * dbusmenu menu on the session D-Bus. create_tray_icon() saves the icon file if asked, builds the
 * object with its pixmap and menu, and calls publish(), which exports both and watches for the
 * tray's watcher. Whenever the watcher appears, the item is registered with it by bus name; the
 * host then reads the properties and sends clicks, which end in on_activate or on_menu.
 * Registration and clicks arrive through the GLib main loop, which must be running.
 */
#include "platform/gtk/tray.hpp"

#include "util/log.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

namespace korvalen::platform {

namespace {

constexpr log::ModuleLogger<"korvalen::tray"> lg;

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kNoHost = "no tray host on the session bus: the tray icon is not shown";

// GDBus checks incoming calls against this text before method_call() and get_property() see them,
// so a new property or method needs an entry here as well as a branch there.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The icon as the item's pixmap: ARGB32 in network byte order, one size.
GVariant* icon_pixmaps(const std::vector<unsigned char>& png) {
    GVariantBuilder b;
    // The type is fixed at the start so that an icon that is missing or cannot be decoded still
    // gives a valid, empty array.
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    const bool ok = !png.empty() && gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
                    gdk_pixbuf_loader_close(loader, nullptr);
    // A loader has to be closed before its last reference goes, even if nothing was written;
    // gdk-pixbuf warns otherwise.
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pix = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The loop below reads one byte per channel and at least red, green and blue, so other layouts
    // are turned away.
    if (pix && gdk_pixbuf_get_bits_per_sample(pix) == 8 && gdk_pixbuf_get_n_channels(pix) >= 3) {
        const int w = gdk_pixbuf_get_width(pix), h = gdk_pixbuf_get_height(pix);
        const int stride = gdk_pixbuf_get_rowstride(pix), n = gdk_pixbuf_get_n_channels(pix);
        const guchar* px = gdk_pixbuf_read_pixels(pix);
        std::vector<guchar> argb;
        argb.reserve(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // Rows may be padded, so the step from row to row is the stride and not w * n. An
                // RGB image 5 pixels wide has 15 bytes per row and typically a stride of 16: pixel
                // x = 2, y = 1 then starts at 16 + 6 = 22.
                const guchar* p = px + y * stride + x * n;
                // Alpha moves to the front: the bytes 10 20 30 80 become 80 10 20 30. Without an
                // alpha channel the pixel is opaque. Writing single bytes gives the same order on
                // every machine.
                argb.push_back(n == 4 ? p[3] : 0xFF);
                argb.push_back(p[0]);
                argb.push_back(p[1]);
                argb.push_back(p[2]);
            }
        }
        // Copies the bytes, so the vector may go out of scope. The builder takes over the new
        // value.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        g_variant_builder_add(&b, "(ii@ay)", w, h, bytes);
    } else if (!png.empty()) {
        lg()->warn("tray: the icon could not be decoded; the host shows it by name only");
    }
    // The pixbuf belongs to the loader, so this has to wait until the pixels are copied.
    g_object_unref(loader);
    // The result is a floating reference, which the caller has to sink.
    return g_variant_builder_end(&b);
}

// GDBus and the menu items hold a plain pointer to this object, so it must stay at one address for
// as long as it lives.
class StatusNotifierTray final : public TrayIcon {
public:
    StatusNotifierTray(const TrayOptions& o, std::function<void(const std::string&)> on_menu,
                       std::function<void()> on_activate)
        : o_(o), on_menu_(std::move(on_menu)), on_activate_(std::move(on_activate)) {
        // Keeps the bus names of several icons in one process apart: in process 4242 the first
        // gets "org.kde.StatusNotifierItem-4242-1", the next ends in "-2".
        static std::atomic<int> counter{0};
        name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
        // Converted once and kept, since the host may read the property repeatedly.
        pixmaps_ = g_variant_ref_sink(icon_pixmaps(o.icon_png));
        build_menu();
    }

    ~StatusNotifierTray() override {
        // publish() may have stopped early, so each step first tests whether there is anything to
        // undo. The watch goes first, as its handlers use this object, and bus_ goes last, as
        // unregistering the item needs it.
        if (watch_id_) g_bus_unwatch_name(watch_id_);
        if (own_id_) g_bus_unown_name(own_id_);
        if (bus_ && object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
        if (server_) g_object_unref(server_);
        if (root_) g_object_unref(root_);
        if (bus_) g_object_unref(bus_);
        g_variant_unref(pixmaps_);
    }

    // Puts the item on the session bus and follows the watcher. Without a bus: logged, no icon.
    void publish() {
        GError* err = nullptr;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        if (!bus_) {
            lg()->warn("no session bus ({}): the tray icon is not shown", err ? err->message : "unknown");
            g_clear_error(&err);
            // An empty bus_name() then tells the caller that there is no item on the bus.
            name_.clear();
            return;
        }
        // Parsed once and kept for the whole process, so further icons share it. The text holds
        // one interface, the interfaces[0] used below.
        static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable = {
            &StatusNotifierTray::method_call, &StatusNotifierTray::get_property, nullptr, {}};
        object_id_ =
            g_dbus_connection_register_object(bus_, kTrayItemPath, node->interfaces[0], &vtable, this, nullptr, &err);
        if (!object_id_) {
            lg()->warn("tray: cannot export the item ({}): the tray icon is not shown", err ? err->message : "unknown");
            g_clear_error(&err);
            return;
        }
        // The menu goes out on the same (shared) session connection.
        server_ = dbusmenu_server_new(kTrayMenuPath);
        dbusmenu_server_set_root(server_, root_);
        // The name is requested after the item and its menu are exported, so a host that looks it
        // up finds both in place.
        own_id_ = g_bus_own_name_on_connection(bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr,
                                               nullptr, nullptr, nullptr);
        // Only logged: the watch below stays on, and the icon appears when a host starts later.
        if (!tray_host_available(o_.watcher)) lg()->warn("{}", kNoHost);
        // GDBus reports the present state through one of the two handlers soon after this call,
        // and then each change.
        watch_id_ = g_bus_watch_name_on_connection(bus_, o_.watcher.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   &StatusNotifierTray::watcher_appeared,
                                                   &StatusNotifierTray::watcher_vanished, this, nullptr);
    }

    std::vector<std::string> item_texts() const override {
        std::vector<std::string> out;
        for (const auto& [item, mi] : items_) {
            // Read back from the exported menu items and not from the options, so this gives the
            // labels the host is offered.
            const gchar* label = dbusmenu_menuitem_property_get(mi, DBUSMENU_MENUITEM_PROP_LABEL);
            out.push_back(label ? label : "");
        }
        return out;
    }
    // Sends the menu item the event a click in the host causes, so the id reaches on_menu_ by the
    // same path. An unknown id does nothing; if several items share one, each of them fires.
    void activate(const std::string& id) override {
        for (const auto& [item, mi] : items_) {
            if (item.id == id) dbusmenu_menuitem_handle_event(mi, DBUSMENU_MENUITEM_EVENT_ACTIVATED, nullptr, 0);
        }
    }
    std::string bus_name() const override { return name_; }

    static bool tray_host_available(const std::string& watcher);

private:
    void build_menu() {
        root_ = dbusmenu_menuitem_new();
        for (const auto& item : o_.items) {
            DbusmenuMenuitem* mi = dbusmenu_menuitem_new();
            dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, item.text.c_str());
            // The menu item carries its own copy of the id, freed along with it. The handler below
            // reads it back to tell which item was clicked.
            g_object_set_data_full(G_OBJECT(mi), "korvalen-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(
                mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(+[](DbusmenuMenuitem* m, guint, gpointer self) {
                    auto* t = static_cast<StatusNotifierTray*>(self);
                    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(m), "korvalen-id"));
                    if (t->on_menu_ && id) t->on_menu_(id);
                }),
                this);
            dbusmenu_menuitem_child_append(root_, mi);
            items_.push_back({item, mi});
            g_object_unref(mi);  // the root holds it
        }
    }

    static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                            GDBusMethodInvocation* invocation, gpointer self) {
        auto* t = static_cast<StatusNotifierTray*>(self);
        // Copied first, because replying gives up the invocation, and the name must still be
        // readable after that.
        const std::string m = method;
        // Replying first keeps the host from waiting while on_activate_ runs. The empty reply
        // suits all four methods, as none declares an output.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // A left click: the host calls Activate because the item is not a menu. A middle click
        // (SecondaryActivate), ContextMenu (the host shows our exported menu itself) and the
        // scroll wheel do nothing.
        if (m == "Activate" && t->on_activate_) t->on_activate_();
    }

    // Each property of the introspection text has a branch here. GDBus takes over the returned
    // value, so new ones are passed on still floating.
    static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                  GError**, gpointer self) {
        auto* t = static_cast<StatusNotifierTray*>(self);
        const std::string p = property;
        if (p == "Category") return g_variant_new_string("ApplicationStatus");
        if (p == "Id") return g_variant_new_string(t->o_.id.c_str());
        if (p == "Title") return g_variant_new_string(t->o_.tooltip.c_str());
        if (p == "Status") return g_variant_new_string("Active");
        if (p == "WindowId") return g_variant_new_int32(0);
        // The name is offered only along with a folder, where create_tray_icon() saves the image
        // as the id plus ".png". Otherwise it stays empty and the host has the pixmap to go by.
        if (p == "IconName") return g_variant_new_string(t->o_.icon_dir.empty() ? "" : t->o_.id.c_str());
        if (p == "IconThemePath") return g_variant_new_string(t->o_.icon_dir.c_str());
        if (p == "IconPixmap") return g_variant_ref(t->pixmaps_);  // GDBus drops the reference it gets
        if (p == "OverlayIconName" || p == "AttentionIconName") return g_variant_new_string("");
        if (p == "ToolTip") {
            // Of the four fields (icon name, pixmaps, title, text) only the title is filled.
            return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                                 t->o_.tooltip.c_str(), "");
        }
        if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (p == "Menu") return g_variant_new_object_path(kTrayMenuPath);
        return nullptr;
    }

    static void watcher_appeared(GDBusConnection* bus, const gchar* watcher, const gchar*, gpointer self) {
        auto* t = static_cast<StatusNotifierTray*>(self);
        t->watch_seen_ = true;
        // Sent on every appearance, so a tray host that restarts gets the icon again. The call is
        // asynchronous and does not hold up the main loop. Its reply handler gets no pointer to
        // this object, so a reply that comes after the icon is gone does no harm.
        g_dbus_connection_call(bus, watcher, kWatcherPath, "org.kde.StatusNotifierWatcher",
                               "RegisterStatusNotifierItem", g_variant_new("(s)", t->name_.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &StatusNotifierTray::registered, nullptr);
    }
    static void registered(GObject* bus, GAsyncResult* res, gpointer) {
        GError* err = nullptr;
        GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), res, &err);
        if (r) {
            lg()->info("tray: the icon is registered with the tray host");
            g_variant_unref(r);
        } else {
            lg()->warn("tray: the tray host refused the icon: {}", err ? err->message : "unknown");
            g_clear_error(&err);
        }
    }
    static void watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
        auto* t = static_cast<StatusNotifierTray*>(self);
        // The first call only confirms the absence logged at the start.
        if (t->watch_seen_) lg()->warn("tray: the tray host left the session bus; the icon comes back with it");
        // With no host at the start, the first call sets this without logging. If a host then
        // appears and leaves, the second call logs the warning.
        t->watch_seen_ = true;
    }

    TrayOptions o_;
    std::function<void(const std::string&)> on_menu_;
    std::function<void()> on_activate_;
    std::string name_;
    GVariant* pixmaps_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    guint object_id_ = 0;
    guint own_id_ = 0;
    guint watch_id_ = 0;
    // True once either watcher handler has run.
    bool watch_seen_ = false;
    DbusmenuServer* server_ = nullptr;
    DbusmenuMenuitem* root_ = nullptr;
    std::vector<std::pair<TrayItem, DbusmenuMenuitem*>> items_;  // owned by root_
};

// Asks the bus itself whether the name has an owner, which does not start the service. The call
// blocks for up to 2 seconds, and a missing bus, an error or a timeout counts as no host.
bool StatusNotifierTray::tray_host_available(const std::string& watcher) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", watcher.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    bool has = false;
    if (reply) {
        // g_variant_get writes a gboolean, which is as large as an int, so it needs its own
        // variable; the address of `has` would be too small for it.
        gboolean b = FALSE;
        g_variant_get(reply, "(b)", &b);
        has = b;
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return has;
}

}  // namespace

// Only a failure to write the icon file is returned as an error. Without a bus or a tray host the
// caller still gets an object, and the log says that no icon is shown.
TrayResult create_tray_icon(const TrayOptions& o, std::function<void(const std::string& id)> on_menu,
                            std::function<void()> on_activate) {
    if (!o.icon_png.empty() && !o.icon_dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(o.icon_dir, ec);
        std::ofstream f(o.icon_dir / (o.id + ".png"), std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(o.icon_png.data()), static_cast<std::streamsize>(o.icon_png.size()));
        // A failed open also leaves the stream in error, so this test covers a folder that could
        // not be created, and ec need not be read.
        if (!f) return core::Error{core::Errc::Io, "cannot write the tray icon to " + o.icon_dir.string()};
    }
    auto tray = std::make_unique<StatusNotifierTray>(o, std::move(on_menu), std::move(on_activate));
    tray->publish();
    return std::unique_ptr<TrayIcon>(std::move(tray));
}

bool tray_host_available() { return StatusNotifierTray::tray_host_available("org.kde.StatusNotifierWatcher"); }

}  // namespace korvalen::platform
