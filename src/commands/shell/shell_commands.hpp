// Identity, dialogs, licences and the file manager: get_identity, set_identity,
// pick_recordings_dir, pick_log_dir, pick_cover_image, open_licenses, reveal_in_explorer,
// open_log_dir. (Autostart is platform::set_autostart, applied by the start-up and
// save_settings.)
//
//   register_shell_commands(registry, {[&] { return shell.app_state(); }, data_dir,
//                                      platform::make_gtk_file_dialogs()});
//
// get_identity answers the identity held at run time (the start-up seeds it from config.toml)
// and brings the stored copy in line with it; null when none is held.
// reveal_in_explorer shows only what lies inside the recordings folder of config.toml: an
// existing file or folder is shown selected through the file manager's D-Bus interface; a
// path that no longer exists opens the folder that held it when that folder is inside. Nothing
// else is opened, and it always answers null.
#pragma once

#include "platform/desktop/dialogs.hpp"
#include "platform/desktop/open.hpp"
#include "state/app_state.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace korvalen::commands {

class CommandRegistry;

struct ShellCommandLinks {
    std::function<std::shared_ptr<state::AppState>()> state;  // null until the set-up managed it
    std::filesystem::path data_dir;                           // config.toml, covers/, logs/
    std::shared_ptr<platform::FileDialogs> dialogs;
    std::shared_ptr<platform::DesktopOpener> opener;  // default: xdg-open / FileManager1
    // The installation's resource folder (THIRD-PARTY-LICENSES.txt); default: the folder of the
    // running program. An error text instead of a folder fails open_licenses with it.
    std::function<std::filesystem::path()> resource_dir;
};

void register_shell_commands(CommandRegistry& registry, ShellCommandLinks links);

// What reveal_in_explorer does for `path` with the recordings folder `root`: true when it asked
// the opener to show or open something.
bool reveal_in_file_manager(const std::string& path, const std::filesystem::path& root,
                            platform::DesktopOpener& opener);

}  // namespace korvalen::commands
