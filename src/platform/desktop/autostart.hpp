// Autostart: an XDG autostart entry `korvalen.desktop` in $XDG_CONFIG_HOME/autostart (default
// ~/.config/autostart) that starts the program with --minimized at log-in.
#pragma once

#include <filesystem>
#include <string>

namespace korvalen::platform {

// Writes (on) or removes (off) the entry. Returns the error text, empty on success.
std::string set_autostart(bool on, const std::filesystem::path& executable);

// The entry's file path.
std::filesystem::path autostart_file();

// Quotes an argument for a desktop entry's Exec key (desktop-entry specification).
std::string desktop_exec_quote(const std::string& arg);

}  // namespace korvalen::platform
