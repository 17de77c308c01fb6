#include "platform/gtk/tray.hpp"

#include "util/log.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <fstream>

namespace korvalen::platform {

namespace {

auto lg() {
    static auto l = log::get("korvalen::tray");
    return l;
}

class IndicatorTray final : public TrayIcon {
public:
    IndicatorTray(AppIndicator* indicator, GtkWidget* menu, std::function<void(const std::string&)> on_menu)
        : indicator_(indicator), menu_(menu), on_menu_(std::move(on_menu)) {}
    ~IndicatorTray() override {
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator_);
        g_object_unref(menu_);
    }

    void add(const TrayItem& item) {
        GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
        items_.push_back({item, w});
        g_object_set_data_full(G_OBJECT(w), "korvalen-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                             auto* t = static_cast<IndicatorTray*>(self);
                             const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "korvalen-id"));
                             if (t->on_menu_ && id) t->on_menu_(id);
                         }),
                         this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
        gtk_widget_show(w);
    }

    std::vector<std::string> item_texts() const override {
        std::vector<std::string> out;
        for (const auto& [item, w] : items_) out.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(w)));
        return out;
    }
    void activate(const std::string& id) override {
        for (const auto& [item, w] : items_) {
            if (item.id == id) gtk_menu_item_activate(GTK_MENU_ITEM(w));
        }
    }

private:
    AppIndicator* indicator_;
    GtkWidget* menu_;
    std::function<void(const std::string&)> on_menu_;
    std::vector<std::pair<TrayItem, GtkWidget*>> items_;
};

}  // namespace

TrayResult create_tray_icon(const TrayOptions& o, std::function<void(const std::string& id)> on_menu) {
    TrayResult r;
    std::string icon_name = o.id;
    if (!o.icon_png.empty() && !o.icon_dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(o.icon_dir, ec);
        std::ofstream f(o.icon_dir / (o.id + ".png"), std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(o.icon_png.data()), static_cast<std::streamsize>(o.icon_png.size()));
        if (!f) {
            r.error = "cannot write the tray icon to " + o.icon_dir.string();
            return r;
        }
    }
    AppIndicator* indicator =
        app_indicator_new(o.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) {
        r.error = "the tray icon could not be created";
        return r;
    }
    if (!o.icon_dir.empty()) app_indicator_set_icon_theme_path(indicator, o.icon_dir.c_str());
    app_indicator_set_title(indicator, o.tooltip.c_str());
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    auto tray = std::make_unique<IndicatorTray>(indicator, menu, std::move(on_menu));
    for (const auto& item : o.items) tray->add(item);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    if (!tray_host_available()) {
        lg()->warn("no tray host on the session bus: the tray icon is not shown");
    }
    r.icon = std::move(tray);
    return r;
}

bool tray_host_available() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    bool has = false;
    if (reply) {
        gboolean b = FALSE;
        g_variant_get(reply, "(b)", &b);
        has = b;
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return has;
}

}  // namespace korvalen::platform
