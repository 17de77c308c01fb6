#include "platform/desktop/open.hpp"

#include <gio/gio.h>

namespace korvalen::platform {

namespace fs = std::filesystem;

core::Result<void> open_with_desktop(const std::string& target) {
    // "--" is not understood by xdg-open; a target that could be read as an option is refused.
    if (target.empty() || target.front() == '-') return core::Error{core::Errc::Invalid, "xdg-open: refused target"};
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(target.c_str()), nullptr};
    GError* err = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the child itself; nothing waits for it.
    const gboolean ok = g_spawn_async(
        nullptr, argv, nullptr,
        static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
        nullptr, nullptr, nullptr, &err);
    if (ok) return {};
    std::string msg = "xdg-open: " + std::string(err ? err->message : "cannot start");
    if (err) g_error_free(err);
    return core::Error{core::Errc::Unavailable, std::move(msg)};
}

namespace {

// ShowItems on the session bus; empty on success.
std::string show_items_dbus(const fs::path& existing) {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        std::string msg = err ? err->message : "no session bus";
        if (err) g_error_free(err);
        return msg;
    }
    gchar* uri = g_filename_to_uri(existing.c_str(), nullptr, &err);
    if (!uri) {
        std::string msg = err ? err->message : "bad path";
        if (err) g_error_free(err);
        g_object_unref(bus);
        return msg;
    }
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri);
    g_free(uri);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
    g_object_unref(bus);
    if (reply) {
        g_variant_unref(reply);
        return {};
    }
    std::string msg = err ? err->message : "ShowItems failed";
    if (err) g_error_free(err);
    return msg;
}

}  // namespace

core::Result<void> show_in_file_manager(const fs::path& existing) {
    if (show_items_dbus(existing).empty()) return {};
    // Without a file manager on the bus: the containing folder (of a folder, its parent).
    return open_with_desktop(existing.parent_path().string());
}

}  // namespace korvalen::platform
