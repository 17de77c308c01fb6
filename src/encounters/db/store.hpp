// The file `encounter_db.json` and the one shared in-memory copy of the encounter database.
//
// File form: the database as pretty-printed JSON (two-space indent, UTF-8, no final newline),
// read by the strict rules of records_json.hpp. The file is written only right before a newer
// copy replaces the shared one, always through a temporary file in the same folder that is
// renamed over the old file, so a crash never leaves half a database behind.
//
// Sharing: SharedEncounterDb is a reference-counted cell holding the value behind a read-write
// lock. Readers copy out what they need (`copy`, `read`) and never hold the lock across file,
// network or analysis work. Replacements go through `install_if_newer`, which serialises every
// installer (start-up refresh, reload command) and compares versions again while it holds the
// install lock, so an older copy can never replace a newer one.
//
// Example:
//   auto db = encounter_db::make_shared_db(encounter_db::load_encounter_db(dir / "encounter_db.json"));
//   auto ids = db->read([](const EncounterDb& d) { return current_encounter_ids_of(d); });
#pragma once

#include "encounters/db/records.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace korvalen::encounter_db {

// load_encounter_db: the database in `path`. A missing or unreadable file gives the empty
// database silently; an invalid one gives a WARN "encounter_db: failed to parse {}: {}", is
// kept beside as `<name>.broken-<UTC time>`, and gives the empty database. Never fails.
EncounterDb load_encounter_db(const std::filesystem::path& path);

// save_encounter_db: writes `db` to `path` through a temporary file and a rename. Failures are
// logged at WARN ("encounter_db: write failed {}: {}") and reported by the result only; the old
// file is then left as it was.
bool save_encounter_db(const EncounterDb& db, const std::filesystem::path& path);

// EncounterDbCell: the shared copy. Thread-safe; every method may block briefly on the lock.
class EncounterDbCell {
public:
    explicit EncounterDbCell(EncounterDb db) : db_(std::move(db)) {}

    // A full copy, taken under the read lock.
    EncounterDb copy() const {
        std::shared_lock lock(mu_);
        return db_;
    }
    // Runs `f(const EncounterDb&)` under the read lock; `f` must be quick and must not block.
    template <class F>
    auto read(F&& f) const {
        std::shared_lock lock(mu_);
        return f(static_cast<const EncounterDb&>(db_));
    }
    std::uint32_t schema_version() const {
        std::shared_lock lock(mu_);
        return db_.schema_version;
    }

    // install_if_newer: when `candidate` is newer than the shared copy, writes it to `path`
    // (save_encounter_db) and swaps it in under the write lock, also when the save failed (the
    // run then uses the new copy while the file keeps the old one). Installers are serialised and
    // the version is compared under that serialisation, so of two racing installers the older
    // copy loses. Returns true when `candidate` was installed.
    bool install_if_newer(EncounterDb candidate, const std::filesystem::path& path);

private:
    mutable std::shared_mutex mu_;
    EncounterDb db_;         // guarded by mu_
    std::mutex install_mu_;  // held by an installer from the version check to the swap
};

using SharedEncounterDb = std::shared_ptr<EncounterDbCell>;

inline SharedEncounterDb make_shared_db(EncounterDb db) { return std::make_shared<EncounterDbCell>(std::move(db)); }

}  // namespace korvalen::encounter_db
