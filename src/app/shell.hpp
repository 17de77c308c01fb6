// What the set-up and the window/tray/second-start handlers need of the window shell. The
// program's shell (app.cpp) implements it over GTK, the tray and the UI server; tests use a
// fake. Every method runs on the main thread unless noted.
#pragma once

#include "core/error.hpp"
#include "core/event_sink.hpp"
#include "core/events.hpp"
#include "platform/gtk/window.hpp"
#include "state/app_state.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvalen::state {
class Runtime;
}

namespace korvalen::app {

using state::Runtime;

struct TrayMenuItem {
    std::string id;
    std::string text;
};

class Shell {
public:
    virtual ~Shell() = default;

    // The window labelled "main", or null (none, or running without a window).
    virtual platform::AppWindow* main_window() = 0;
    // Emits an event to every page (any thread).
    virtual core::EventSink& events() = 0;
    virtual std::shared_ptr<core::EventSink> shared_events() = 0;
    // Ends the event loop and the process with `code` (a recording is finalised first).
    virtual void request_exit(int code) = 0;
    // Lets the page load files in `folder` and below.
    virtual void allow_asset_folder(const std::filesystem::path& folder) = 0;
    // Sets the recordings folder of the page's scope anew (replacing the previous one); a folder
    // the settings refuse is not served and the refusal is told to the page and the log.
    virtual void set_recordings_folder(const std::filesystem::path& folder) { allow_asset_folder(folder); }
    // Something the start-up did that the user should know (a library kept aside, a recordings
    // folder refused): logged, and sent to the page as the event "startup-notice" (its payload
    // `core::StartupNotice`), also to a page that connects later.
    virtual void startup_notice(const core::StartupNotice& notice) {}
    // The process's command-line arguments, the program path first.
    virtual const std::vector<std::string>& args() const = 0;
    virtual Runtime& runtime() = 0;

    // The managed state: set once by the set-up, read by handlers and commands.
    virtual void manage(std::shared_ptr<state::PendingUpdate> pending) = 0;
    virtual void manage(std::shared_ptr<state::AppState> state) = 0;
    virtual std::shared_ptr<state::AppState> app_state() const = 0;

    // Creates the tray icon; the items call on_tray_menu_event with their id.
    virtual core::Result<void> create_tray(const std::string& tooltip, const std::vector<TrayMenuItem>& items) = 0;
};

}  // namespace korvalen::app
