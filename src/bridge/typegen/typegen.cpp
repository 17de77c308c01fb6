#include "bridge/typegen/typegen.hpp"

#include "commands/all/all_commands.hpp"
#include "commands/registry/registry.hpp"

namespace korvalen::bridge {

std::string generate_command_types() {
    // Every area with empty links: nothing runs, the commands are only described.
    commands::CommandRegistry r;
    commands::register_all_commands(r, {});
    return r.typescript();
}

}  // namespace korvalen::bridge
