// Refreshing the encounter database from the cloud service (GET <API base>/encounters).
//
// fetch_remote_encounter_db asks the service and hands back its copy only when that copy is a
// complete, valid database whose schema_version is newer than the caller's copy and plausible;
// everything else is logged (target korvalen::encounter_db) and gives nothing:
//   WARN "encounter_db: fetch {url} failed: {error}"       no answer, time-out, too large, HTTP status
//   WARN "encounter_db: read body failed: {error}"        the answer broke off inside the body
//   WARN "encounter_db: parse remote DB failed: {error}"  not a valid database (strict rules)
//   WARN "encounter_db: refusing schema_version {} (current {}): implausible jump"
//   INFO "encounter_db: updating schema_version {} → {} ({generated_at})"
//   INFO "encounter_db: already up to date (schema_version={})"
// refresh_encounter_db_at_start runs it once against the shared copy and installs a newer
// copy through EncounterDbCell::install_if_newer (file first, then the swap; serialised with
// the reload command and checked again there). There is exactly one attempt per run.
//
// Both block on the network: run them on the blocking pool (async.hpp has awaitable forms).
#pragma once

#include "encounters/db/store.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace korvalen::encounter_db {

// A service copy more than this many versions ahead of ours, or at the largest version (which
// no later copy could ever replace), is refused as implausible.
inline constexpr std::uint32_t kMaxSchemaVersionStep = 1'000'000;

struct FetchOptions {
    std::chrono::milliseconds timeout{30'000};  // whole exchange
    std::chrono::milliseconds connect_timeout{10'000};
    std::size_t max_body_bytes = 32u * 1024 * 1024;
};

// The service's encounter database address: the API base followed by "/encounters".
std::string encounters_url();

// True when `candidate` may replace a copy of version `current` as far as its version goes.
bool plausible_schema_step(std::uint32_t current, std::uint32_t candidate);

// fetch_remote_encounter_db: the service's database when it is valid, newer than `current`
// and plausible; otherwise nothing (the reason is logged). Blocks; never throws.
std::optional<EncounterDb> fetch_remote_encounter_db(const EncounterDb& current, const std::string& url,
                                                     const FetchOptions& options = {});

// refresh_encounter_db_at_start: one fetch against a copy of the shared database, then
// install_if_newer into `shared` and `file` (data folder / encounter_db.json). Returns true when
// a newer copy was installed. Blocks; never throws.
bool refresh_encounter_db_at_start(const SharedEncounterDb& shared, const std::filesystem::path& file,
                                   const std::string& url, const FetchOptions& options = {});

// The same against the data folder's encounter_db.json and the service's address. The command
// `reload_encounter_db` uses this path as well (fetch, then install_if_newer), so it and the
// start-up refresh are serialised and never install an older copy over a newer one.
bool refresh_encounter_db_at_start(const SharedEncounterDb& shared);

// The data folder joined with encounter_db.json.
std::filesystem::path default_file_path();

}  // namespace korvalen::encounter_db
