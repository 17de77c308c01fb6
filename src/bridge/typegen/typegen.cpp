#include "bridge/typegen/typegen.hpp"

#include "commands/library/library_commands.hpp"
#include "commands/reanalysis/reanalysis_commands.hpp"
#include "commands/registry/registry.hpp"
#include "commands/settings/settings_commands.hpp"
#include "commands/storage/storage_commands.hpp"

namespace korvalen::bridge {

std::string generate_command_types() {
    commands::CommandRegistry r;
    commands::add_standard_events(r);
    // Command areas: one line each.
    commands::register_settings_commands(r, {});
    commands::register_library_commands(r, {});
    commands::register_storage_commands(r, {});
    commands::register_reanalysis_commands(r, {});
    return r.typescript();
}

}  // namespace korvalen::bridge
