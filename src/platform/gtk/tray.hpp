// The tray icon: an Ayatana AppIndicator (StatusNotifierItem) with a menu. The menu opens on a
// left and a right click (the indicator host decides); choosing an item calls `on_menu` with
// the item's id on the main thread. Without a tray host (no StatusNotifierWatcher on the
// session bus, e.g. under Xvfb) the icon exists but nothing shows it.
#pragma once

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
    std::filesystem::path icon_dir;  // where the icon file is written for the indicator host
    std::vector<TrayItem> items;
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual std::vector<std::string> item_texts() const = 0;
    // Simulates choosing an item (tests and the headless mode).
    virtual void activate(const std::string& id) = 0;
};

struct TrayResult {
    std::unique_ptr<TrayIcon> icon;
    std::string error;  // empty on success
};

// Main thread only, after init_gui().
TrayResult create_tray_icon(const TrayOptions& options, std::function<void(const std::string& id)> on_menu);

// True when a StatusNotifier host is on the session bus.
bool tray_host_available();

}  // namespace korvalen::platform
