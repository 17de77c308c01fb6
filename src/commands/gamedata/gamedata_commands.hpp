// Game knowledge commands: get_encounter_db_info, reload_encounter_db, set_defensives_cache,
// gamedata_fetch.
//
//   register_gamedata_commands(registry, {[&] { return shell.app_state(); }, data_dir});
//
// reload_encounter_db goes through the same version-checked install as the start-up refresh
// (EncounterDbCell::install_if_newer), so an older copy never replaces a newer one.
// gamedata_fetch fetches only addresses of the service's own hosts (the origins of the API and
// web bases; https, or loopback http in tests), with a time limit of 30 s per request, a body
// cap of 32 MiB and a cap of 64 MiB on a decompressed gzip body. It follows up to 10 redirects
// (the service may hand its files to another host, never from https down to plain http); an
// answer 400-599 fails, and a redirect's own body is never answered as the file.
#pragma once

#include "state/app_state.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace korvalen::commands {

class CommandRegistry;

struct GamedataCommandLinks {
    std::function<std::shared_ptr<state::AppState>()> state;  // null until the set-up managed it
    std::filesystem::path data_dir;                           // encounter_db.json, defensives_cache.json
};

void register_gamedata_commands(CommandRegistry& registry, GamedataCommandLinks links);

// Empty when gamedata_fetch may fetch `url`, else why not.
std::string gamedata_url_refusal(const std::string& url);

}  // namespace korvalen::commands
