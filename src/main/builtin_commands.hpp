// The window shell's built-in commands that the page may call ("plugin:app|version",
// "plugin:event|emit", "plugin:window|is_maximized", ...). Window queries run on the main
// thread; without a window they fail with "window not found".
#pragma once

namespace korvalen::commands {
class CommandRegistry;
}

namespace korvalen::app {

class Shell;

void register_builtin_commands(commands::CommandRegistry& registry, Shell& shell);

}  // namespace korvalen::app
