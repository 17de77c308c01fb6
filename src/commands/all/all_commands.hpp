// Every command area registered into one registry: the one place that knows the whole command
// surface. The program calls it with the links of its services; the type generator and the
// tests call it with empty links (nothing runs then, the commands are only described).
//
//   commands::AllCommandLinks links;
//   links.library = {state_of};
//   ...
//   commands::register_all_commands(registry, std::move(links));
//
// Besides the commands of command_table(), the program serves the documented extras listed by
// extra_commands().
#pragma once

#include "commands/audio/audio_commands.hpp"
#include "commands/clips/clip_commands.hpp"
#include "commands/cloud/cloud_commands.hpp"
#include "commands/gamedata/gamedata_commands.hpp"
#include "commands/library/library_commands.hpp"
#include "commands/reanalysis/reanalysis_commands.hpp"
#include "commands/recording/recording_commands.hpp"
#include "commands/registry/registry.hpp"
#include "commands/settings/settings_commands.hpp"
#include "commands/shell/shell_commands.hpp"
#include "commands/storage/storage_commands.hpp"
#include "commands/update/update_commands.hpp"

#include <span>
#include <string_view>

namespace korvalen::commands {

struct AllCommandLinks {
    SettingsCommandLinks settings;
    LibraryCommandLinks library;
    StorageCommandLinks storage;
    ReanalysisCommandLinks reanalysis;
    RecordingCommandLinks recording;
    ClipCommandLinks clips;
    AudioCommandLinks audio;
    ShellCommandLinks shell;
    GamedataCommandLinks gamedata;
    CloudCommandLinks cloud;
    UpdateCommandLinks update;
};

// Registers every command area.
void register_all_commands(CommandRegistry& registry, AllCommandLinks links);

// Commands the program serves beyond command_table(): "cancel_reparse" (stops a running
// re-analysis), "cloud_cancel_login" (gives up a Battle.net sign-in that waits for the
// browser), "cloud_realtime_auth" (signs the page's realtime channel so the account token stays
// native) and "get_cloud_endpoints" (the service addresses the page talks to).
std::span<const std::string_view> extra_commands();

}  // namespace korvalen::commands
