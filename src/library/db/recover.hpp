// Opening the library when its file is damaged: the file is never deleted. It is kept beside as
// `library.db.broken-<UTC time>` (with its -wal and -shm files), a fresh library is made at the
// old name, and every row that can still be read is carried into it, table by table (row by row
// where a table is damaged part-way).
//
//   LibraryRecovery rec;
//   auto db = open_or_recover_library_db(data_dir / "library.db", &rec);
//   if (rec.happened()) tell_user(rec.summary());
#pragma once

#include "library/db/library_db.hpp"

#include <cstdint>
#include <filesystem>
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

// open_library_db; when that fails, the recovery above (`report` says what happened). Fails only
// when the damaged file cannot be moved aside or the fresh library cannot be made.
DbResult<LibraryDb> open_or_recover_library_db(const std::filesystem::path& path, LibraryRecovery* report);

}  // namespace korvalen::library
