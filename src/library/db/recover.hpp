// Opening the library at start, whatever state its file is in. The file is never deleted, and
// it is set aside only when it is really damaged:
//   - damaged (not a database, corrupt, tables the program cannot use, a folder in its place):
//     kept beside as `library.db.broken-<UTC time>` (with its -wal and -shm files), a fresh
//     library is made at the old name, and every row that can still be read is carried into it,
//     table by table (row by row where a table is damaged part-way);
//   - held locked by another program (an SQLite browser, a backup tool): waited for, up to a
//     limit, then refused;
//   - read-only for this program: opened read-only when its tables are current, else refused;
//   - anything else (no permission to read it, an I/O error, a full disk): refused.
// A refused file is left exactly as it is; the error says why and that it was left alone.
//
//   LibraryOpening how;
//   auto db = open_or_recover_library_db(data_dir / "library.db", &how, {.on_busy = log_wait});
//   if (how.recovery.happened()) tell_user(how.recovery.summary());
#pragma once

#include "library/db/library_db.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace korvalen::library {

struct LibraryRecovery {
    std::string open_error;         // why the library could not be opened; empty: no recovery
    std::filesystem::path kept_as;  // where the damaged file now is
    std::int64_t rows_carried = 0;  // rows copied into the fresh library (every table)
    std::int64_t recordings_carried = 0;
    std::string salvage_error;  // the first problem met while copying, if any
    bool happened() const { return !open_error.empty(); }
    // One line for the log and the page.
    std::string summary() const;
};

// What opening the library took.
struct LibraryOpening {
    LibraryRecovery recovery;             // a damaged file kept aside (recovery.happened())
    std::chrono::milliseconds waited{0};  // how long another program held the file locked (0: not at all)
    bool read_only = false;               // the file cannot be written: opened read-only
};

// How long the open waits for a library that another program holds locked. Each attempt waits
// `attempt` inside SQLite (its busy time-out); attempts follow one another until `limit` has
// passed.
struct LibraryWait {
    std::chrono::milliseconds limit = std::chrono::seconds(120);
    std::chrono::milliseconds attempt = kBusyTimeout;
    // After each attempt that found the file locked: the time waited so far and SQLite's text.
    std::function<void(std::chrono::milliseconds waited, const std::string& why)> on_busy;
};

// Opens the library by the rules above (`report` says what it took). Fails when the file is
// refused, when a damaged file cannot be moved aside or when the fresh library cannot be made.
DbResult<LibraryDb> open_or_recover_library_db(const std::filesystem::path& path, LibraryOpening* report,
                                               const LibraryWait& wait = {});

}  // namespace korvalen::library
