// The tray icon: a StatusNotifierItem of our own on the session bus. It says it is not a menu
// (ItemIsMenu false), so the tray host calls its Activate on a left click: that calls
// `on_activate`. The menu is exported over com.canonical.dbusmenu (the host shows it on a right
// click); choosing an item calls `on_menu` with the item's id. Both run on the main thread.
//
// The item registers with the StatusNotifierWatcher, and again whenever a watcher appears later
// (a panel restarted). Without a tray host (no watcher on the session bus, e.g. under Xvfb), or
// without a session bus, the absence is logged and the icon simply is not shown.
#pragma once

#include "core/error.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvalen::platform {

struct TrayItem {
    std::string id;
    std::string text;
};

struct TrayOptions {
    std::string id = "korvalen";
    std::string tooltip;
    std::vector<unsigned char> icon_png;
    std::filesystem::path icon_dir;  // where the icon file is written for the tray host
    std::vector<TrayItem> items;
    // The bus name of the StatusNotifierWatcher; tests give one of their own.
    std::string watcher = "org.kde.StatusNotifierWatcher";
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual std::vector<std::string> item_texts() const = 0;
    // Simulates choosing an item (tests and the headless mode).
    virtual void activate(const std::string& id) = 0;
    // The item's bus name ("org.kde.StatusNotifierItem-<pid>-<n>"), empty without a session bus.
    virtual std::string bus_name() const = 0;
};

// The object paths of the item and of its menu.
inline constexpr const char* kTrayItemPath = "/StatusNotifierItem";
inline constexpr const char* kTrayMenuPath = "/StatusNotifierItem/Menu";

// The published icon; Io when its picture cannot be written for the tray host.
using TrayResult = core::Result<std::unique_ptr<TrayIcon>>;

// Main thread only, after init_gui().
TrayResult create_tray_icon(const TrayOptions& options, std::function<void(const std::string& id)> on_menu,
                            std::function<void()> on_activate);

// True when a StatusNotifier host is on the session bus.
bool tray_host_available();

}  // namespace korvalen::platform
