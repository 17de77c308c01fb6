// The window, tray and second-start handlers. They make the program a tray application: closing
// the window can leave it running in the tray, and every way back leads to the window "main".
// All run on the main thread and ignore failures of the window operations.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvalen::platform {
class AppWindow;
}

namespace korvalen::app {

class Shell;

struct WindowEvent {
    enum class Kind { Resized = 1, CloseRequested, Other };
    Kind kind = Kind::Other;
    bool prevent_close = false;  // set by the handler to cancel a close request
};

struct TrayIconEvent {
    enum class Kind { Click = 1, DoubleClick, Enter, Move, Leave };
    enum class Button { Left = 1, Right, Middle };
    enum class ButtonState { Up = 1, Down };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    ButtonState state = ButtonState::Up;
};

// Resized: emits "window-hidden" when the window is minimised. Close requested: with
// hide_to_tray on, cancels the close, hides the window and emits "window-hidden"; off, asks
// the shell to exit with code 0.
void on_window_event(Shell& shell, platform::AppWindow& window, WindowEvent& event);

// "quit": exit with code 0; "show": show and focus "main"; other ids: nothing.
void on_tray_menu_event(Shell& shell, std::string_view id);

// A left-button release shows and focuses "main"; every other event does nothing.
void on_tray_icon_event(Shell& shell, const TrayIconEvent& event);

// A later start of the program: show, unminimise and focus "main". What the later start
// passed (arguments, folder) is not looked at.
void on_second_instance(Shell& shell);

}  // namespace korvalen::app
