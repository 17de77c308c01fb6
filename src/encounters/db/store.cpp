/*
 * Loads and saves the encounter database file and installs newer copies into the shared cell.
 * Loading turns every failure it detects into the empty database, whose version 0 lets any copy
 * with a higher version replace it. An install holds one mutex throughout and takes the data lock
 * only for short steps around the file write.
 */
#include "encounters/db/store.hpp"

#include "util/atomic_file.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <fmt/chrono.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace korvalen::encounter_db {

namespace {

constexpr log::ModuleLogger<"korvalen::encounter_db"> lg;

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::error_code ec;
    // The error code overload reports a failure here as "not a regular file" instead of throwing;
    // a folder is refused too.
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(ss).str();
}

// Keeps an unreadable file for inspection instead of letting the next save overwrite it.
void keep_broken(const std::filesystem::path& path) {
    auto stamp = fmt::format("{:%Y%m%dT%H%M%S}", fmt::gmtime(std::time(nullptr)));
    auto target = path;
    // `+=` extends the file name itself, where `/=` would add a folder level, so the kept file
    // stays in the same folder.
    target += ".broken-" + stamp;
    std::error_code ec;
    std::filesystem::rename(path, target, ec);
    if (ec) lg()->warn("encounter_db: could not keep broken file {}: {}", path.string(), ec.message());
}

// Writes `text` to a new file beside `path`, flushes it to disk and renames it over `path`.
bool write_atomically(const std::filesystem::path& path, const std::string& text, std::string& error) {
    auto failed = util::write_file_atomically(path, text, 0644);
    if (failed) error = util::errno_text(failed->error);
    return !failed;
}

}  // namespace

EncounterDb load_encounter_db(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) return {};
    auto db = parse_encounter_db(*text);
    if (!db) {
        lg()->warn("encounter_db: failed to parse {}: {}", path.string(), db.error().message);
        // Moved away before returning, so that a later save to this path finds the name free.
        keep_broken(path);
        return {};
    }
    return std::move(*db);
}

bool save_encounter_db(const EncounterDb& db, const std::filesystem::path& path) {
    std::string text;
    // The whole text is built before the file is touched, so an exception here leaves the old file
    // alone.
    try {
        text = write_encounter_db(db);
    } catch (const std::exception& e) {
        lg()->warn("encounter_db: serialize failed: {}", e.what());
        return false;
    }
    std::string error;
    if (!write_atomically(path, text, error)) {
        lg()->warn("encounter_db: write failed {}: {}", path.string(), error);
        return false;
    }
    return true;
}

bool EncounterDbCell::install_if_newer(EncounterDb candidate, const std::filesystem::path& path) {
    std::lock_guard install(install_mu_);
    // Takes and releases the read lock within the call; holding it on to the write lock below
    // would deadlock.
    auto current = schema_version();
    // An equal version is refused as well: 5 over 5 changes nothing.
    if (candidate.schema_version <= current) {
        lg()->info("encounter_db: already up to date (schema_version={})", current);
        return false;
    }
    // Runs without `mu_`, so readers go on with the old copy during the disk write. It must
    // precede the move below, which empties `candidate`.
    save_encounter_db(candidate, path);
    std::unique_lock lock(mu_);
    db_ = std::move(candidate);
    return true;
}

}  // namespace korvalen::encounter_db
