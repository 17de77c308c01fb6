// The TypeScript description of the command surface: every command area registers into one
// registry (with empty links: nothing runs), and the registry writes the argument and result
// types of each command and the payload of each event.
#pragma once

#include <string>

namespace korvalen::bridge {

std::string generate_command_types();

}  // namespace korvalen::bridge
