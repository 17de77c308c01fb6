// The names of the files and folders the program keeps in its data folder (settings/data_dir.hpp
// finds the folder), declared once for every library that reads or writes one of them:
//   data_dir / core::kConfigFile
#pragma once

namespace korvalen::core {

inline constexpr const char* kConfigFile = "config.toml";                     // the settings
inline constexpr const char* kLibraryFile = "library.db";                     // the recordings library
inline constexpr const char* kEncounterDbFile = "encounter_db.json";          // the encounter database
inline constexpr const char* kDefensivesCacheFile = "defensives_cache.json";  // downloaded catalogue
inline constexpr const char* kLogsFolder = "logs";                            // app.log.<YYYY-MM-DD>
inline constexpr const char* kCoversFolder = "covers";                        // the cover pictures chosen
inline constexpr const char* kWebViewFolder = "webview";                      // the window's storage and cache
inline constexpr const char* kUiPortFile = "ui_port";                         // the UI server's last port
inline constexpr const char* kInstanceLockFile = "instance.lock";             // held by the first start

}  // namespace korvalen::core
