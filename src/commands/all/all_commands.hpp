// Every command area registered into one registry: the one place that knows the whole command
// surface. The program calls it with the links of its services; the type generator and the
// tests call it with empty links (nothing runs then, the commands are only described).
//
//   commands::AllCommandLinks links;
//   links.library = {state_of};
//   ...
//   commands::register_all_commands(registry, std::move(links));
//
// Each area's registration declares its commands whole (name, where each runs, limits); this
// list only names the areas.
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

}  // namespace korvalen::commands
