/*
 * Turns window, tray and second-start events into calls on the Shell. The handlers keep no state:
 * each looks up what it needs through the Shell at the time of the call, and a close decision goes
 * back through the event itself. Without a main window, as in a run with --no-window, the paths
 * that show it do nothing.
 */
#include "app/handlers.hpp"

#include "app/shell.hpp"
#include "core/events.hpp"
#include "util/log.hpp"

namespace korvalen::app {

void on_window_event(Shell& shell, platform::AppWindow& window, WindowEvent& event) {
    switch (event.kind) {
        case WindowEvent::Kind::Resized:
            if (window.is_minimized()) core::emit<core::WindowHiddenEvent>(shell.events());
            break;
        case WindowEvent::Kind::CloseRequested: {
            auto state = shell.app_state();
            // The state is null until the shell has been given one; stopping here keeps the
            // dereference below from seeing null.
            if (!state) log::fatal_stop("state not managed: korvalen::state::AppState");
            if (state->hide_to_tray->load()) {
                // The shell's close callback returns this flag, so the window is only hidden and
                // can be shown again later.
                event.prevent_close = true;
                window.hide();
                core::emit<core::WindowHiddenEvent>(shell.events());
            } else {
                shell.request_exit(0);
            }
            break;
        }
        case WindowEvent::Kind::Other:
            break;
    }
}

void on_tray_menu_event(Shell& shell, std::string_view id) {
    if (id == "quit") {
        shell.request_exit(0);
    } else if (id == "show") {
        if (auto* w = shell.main_window()) {
            w->show();
            w->set_focus();
        }
    }
}

void on_tray_icon_event(Shell& shell, const TrayIconEvent& event) {
    if (event.kind != TrayIconEvent::Kind::Click || event.button != TrayIconEvent::Button::Left ||
        event.state != TrayIconEvent::ButtonState::Up) {
        return;
    }
    if (auto* w = shell.main_window()) {
        w->show();
        w->set_focus();
    }
}

void on_second_instance(Shell& shell) {
    if (auto* w = shell.main_window()) {
        w->show();
        w->unminimize();
        w->set_focus();
    }
}

}  // namespace korvalen::app
