// Prints the combat-log analysis of one slice as one JSON object, its lists in the very form the
// recorder writes them into the library's columns when a recording ends. The browser tests put
// these into a row of the program's library.db, so the run detail shows what a real fight gives.
//
//   e2e_analyse_slice <slice.gz> <data folder>
//
// The data folder gives the encounter database (encounter_db.json) and the defensive table, as
// the program's own analysis takes them.
#include "combatlog/post_process/post_process.hpp"
#include "combatlog/post_process/records_json.hpp"
#include "core/data_files.hpp"
#include "encounters/db/store.hpp"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

std::string text_or_null(const std::optional<std::string>& s) { return s ? nlohmann::json(*s).dump() : "null"; }

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    using namespace korvalen;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <slice.gz> <data folder>\n", argv[0]);
        return 2;
    }
    const fs::path slice = argv[1];
    const fs::path data_dir = argv[2];
    std::error_code ec;
    if (!fs::is_regular_file(slice, ec)) {
        std::fprintf(stderr, "no slice at %s\n", slice.c_str());
        return 1;
    }
    const auto db = encounter_db::load_encounter_db(data_dir / core::kEncounterDbFile);
    const auto a = combatlog::post_process_clog(slice, data_dir, db);
    std::cout << "{\"deaths\":" << combatlog::write_list(a.deaths) << ",\"roster\":" << combatlog::write_list(a.roster)
              << ",\"interrupts\":" << combatlog::write_list(a.interrupts)
              << ",\"bosses\":" << combatlog::write_list(a.bosses)
              << ",\"meter_events\":" << combatlog::write_list(a.meter_events)
              << ",\"boss_hp\":" << combatlog::write_list(a.boss_hp) << ",\"spans\":" << combatlog::write_list(a.spans)
              << ",\"player_name\":" << text_or_null(a.player_name)
              << ",\"recorder_guid\":" << text_or_null(a.recorder_guid)
              << ",\"advanced_logging\":" << (a.advanced_logging ? (*a.advanced_logging ? "true" : "false") : "null")
              << ",\"truncated\":" << (a.truncated ? "true" : "false") << "}\n";
    return a.truncated ? 1 : 0;
}
