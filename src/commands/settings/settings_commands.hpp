// The settings commands get_settings and save_settings, and the main-thread command
// update_preview_cover_slots. (Identity and open_log_dir belong to the shell commands.)
//
//   register_settings_commands(registry, {config_path, [&] { return shell.app_state(); },
//                                         [&](auto& dir) { server.allow_folder(dir); },
//                                         [&](bool on) { system.set_autostart(on); }});
//
// Each reads config.toml again at every call. save_settings writes the file first; only once it
// is written does it act on the running program: the upload speed limit, the hide-to-tray flag,
// the autostart entry, the asset scope of the recordings folder, the cover slots, the watched
// log folders and the storage cap. A refused view or a failed write changes none of them.
#pragma once

#include "state/app_state.hpp"

#include <filesystem>
#include <functional>
#include <memory>

namespace korvalen::commands {

class CommandRegistry;

struct SettingsCommandLinks {
    std::filesystem::path config_path;
    std::function<std::shared_ptr<state::AppState>()> state;  // null until the set-up managed it
    std::function<void(const std::filesystem::path&)> allow_folder;
    std::function<void(bool)> set_autostart;
};

void register_settings_commands(CommandRegistry& registry, SettingsCommandLinks links);

}  // namespace korvalen::commands
