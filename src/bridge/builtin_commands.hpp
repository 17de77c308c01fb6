// The window shell's built-in commands that the page may call ("plugin:app|version",
// "plugin:event|emit", "plugin:window|is_maximized", ...). Window queries run on the main
// thread; without a window they fail with "window not found".
#pragma once

#include <functional>

namespace korvalen::commands {
class CommandRegistry;
}
namespace korvalen::core {
class EventSink;
}
namespace korvalen::platform {
class AppWindow;
}

namespace korvalen::bridge {

// What the built-ins reach of the window shell. `main_window` is called on the main thread and
// answers null when there is no window; `events` outlives the registry.
struct WindowAccess {
    std::function<platform::AppWindow*()> main_window;
    core::EventSink* events = nullptr;
};

void register_builtin_commands(commands::CommandRegistry& registry, WindowAccess access);

}  // namespace korvalen::bridge
