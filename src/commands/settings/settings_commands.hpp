// The settings commands get_settings and save_settings, and the main-thread command
// update_preview_cover_slots. (Identity and open_log_dir belong to the shell commands.)
//
//   register_settings_commands(registry, {config_path, [&] { return shell.app_state(); },
//                                         [&](auto& dir) { server.allow_folder(dir); },
//                                         [&](bool on) { system.set_autostart(on); }});
//
// Each reads config.toml again at every call. save_settings sets the upload speed limit, the
// hide-to-tray flag and autostart at once; after the file was written it widens the asset scope
// to the new recordings folder, hands the cover slots to the recorder, replaces the watched log
// folders and applies the storage cap. A failed write leaves the scope as it was.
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
