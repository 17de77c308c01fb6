// The settings and identity commands: get_settings, save_settings, get_identity, set_identity.
//
//   register_settings_commands(registry, {config_path, [&] { return shell.app_state(); },
//                                         [&](auto& dir) { server.allow_folder(dir); },
//                                         [&](bool on) { system.set_autostart(on); }});
//
// Each reads config.toml again at every call; save_settings also pushes the live values into
// the running objects (cover slots, upload speed limit, hide-to-tray, watched log folders, the
// asset scope, autostart) and applies the storage cap.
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
