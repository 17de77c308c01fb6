// Where Korvalen keeps its own files and where recordings go by default. Both are pure functions
// of the environment: they compute an absolute path and create nothing.
#pragma once

#include <filesystem>

namespace korvalen::settings {

inline constexpr const char* kProductFolder = "Korvalen";

// $APPDATA/Korvalen when APPDATA is an absolute path, else $XDG_DATA_HOME/Korvalen, else
// ~/.local/share/Korvalen. Never relative.
std::filesystem::path data_dir();

// Korvalen inside the XDG videos folder (XDG_VIDEOS_DIR of user-dirs.dirs, else ~/Videos).
// $USERPROFILE/Videos/Korvalen when USERPROFILE is an absolute path. Never relative.
std::filesystem::path default_recordings_dir();

// The user's home folder: $HOME when absolute, else the password database, else "/".
std::filesystem::path home_dir();

// The user's settings folder of every program: $XDG_CONFIG_HOME when absolute, else ~/.config.
std::filesystem::path xdg_config_home();

// The user's runtime folder ($XDG_RUNTIME_DIR when absolute), or empty.
std::filesystem::path xdg_runtime_dir();

}  // namespace korvalen::settings
