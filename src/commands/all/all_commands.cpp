/*
 * Passes each area's links to that area's registration, all on the one registry, and keeps nothing
 * itself.
 */
#include "commands/all/all_commands.hpp"

namespace korvalen::commands {

// The bundle is taken by value so that its members can be moved out; each is moved once, so no
// call gets a spent one.
void register_all_commands(CommandRegistry& r, AllCommandLinks links) {
    register_settings_commands(r, std::move(links.settings));
    register_library_commands(r, std::move(links.library));
    register_storage_commands(r, std::move(links.storage));
    register_reanalysis_commands(r, std::move(links.reanalysis));
    register_recording_commands(r, std::move(links.recording));
    register_clip_commands(r, std::move(links.clips));
    register_audio_commands(r, std::move(links.audio));
    register_shell_commands(r, std::move(links.shell));
    register_gamedata_commands(r, std::move(links.gamedata));
    register_cloud_commands(r, std::move(links.cloud));
    register_update_commands(r, std::move(links.update));
}

}  // namespace korvalen::commands
