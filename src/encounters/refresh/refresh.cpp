/*
 * Fetches the encounter database from the cloud service and installs it when it is newer than the
 * shared one. refresh_encounter_db_at_start() copies the shared database, passes the copy to
 * fetch_remote_encounter_db() and gives an accepted result to install_if_newer(). The fetch
 * applies its checks in order: transport, HTTP status, parsing, newer version, plausible step. The
 * first one that fails logs its reason and ends the attempt with nothing, leaving the shared
 * database as it was.
 */
#include "encounters/refresh/refresh.hpp"

#include "cloud/http.hpp"
#include "core/data_files.hpp"
#include "settings/data_dir.hpp"
#include "util/log.hpp"
#include "util/strict_json.hpp"

#include <limits>

namespace korvalen::encounter_db {

namespace {
constexpr log::ModuleLogger<"korvalen::encounter_db"> lg;
}  // namespace

std::string encounters_url() { return cloud::api_base() + "/encounters"; }

// A step back or no step counts as plausible here; the fetch has already turned those away. From
// version 5, 1'000'005 is accepted and 1'000'006 refused.
bool plausible_schema_step(std::uint32_t current, std::uint32_t candidate) {
    if (candidate == std::numeric_limits<std::uint32_t>::max()) return false;
    // The comparison must come first: with candidate below current the unsigned subtraction would
    // wrap to a huge step.
    return candidate <= current || candidate - current <= kMaxSchemaVersionStep;
}

std::optional<EncounterDb> fetch_remote_encounter_db(const EncounterDb& current, const std::string& url,
                                                     const FetchOptions& options) {
    try {
        cloud::HttpRequest request;
        request.url = url;
        request.timeout = options.timeout;
        request.connect_timeout = options.connect_timeout;
        request.max_body_bytes = options.max_body_bytes;
        auto result = cloud::http_send(request);
        if (!result.ok()) {
            if (result.error.after_headers && result.error.kind == cloud::HttpErrorKind::Transfer)
                lg()->warn("encounter_db: read body failed: {}", result.error.message);
            else
                lg()->warn("encounter_db: fetch {} failed: {}", url, result.error.message);
            return std::nullopt;
        }
        // An error page is never taken for a database, even one that happens to parse.
        if (!result.response->success()) {
            lg()->warn("encounter_db: fetch {} failed: HTTP status {}", url, result.response->status);
            return std::nullopt;
        }
        auto parsed = parse_encounter_db(strict_json::utf8_lossy(result.response->body));
        if (!parsed) {
            lg()->warn("encounter_db: parse remote DB failed: {}", parsed.error().message);
            return std::nullopt;
        }
        // Equal versions stop here too, so a service copy with changed contents but the same
        // schema_version is not taken.
        if (parsed->schema_version <= current.schema_version) {
            lg()->info("encounter_db: already up to date (schema_version={})", current.schema_version);
            return std::nullopt;
        }
        if (!plausible_schema_step(current.schema_version, parsed->schema_version)) {
            lg()->warn("encounter_db: refusing schema_version {} (current {}): implausible jump",
                       parsed->schema_version, current.schema_version);
            return std::nullopt;
        }
        lg()->info("encounter_db: updating schema_version {} \u2192 {} ({})", current.schema_version,
                   parsed->schema_version, parsed->generated_at);
        return std::move(*parsed);
    } catch (const std::exception& e) {  // allocation failures and the like
        lg()->warn("encounter_db: fetch {} failed: {}", url, e.what());
        return std::nullopt;
    }
}

bool refresh_encounter_db_at_start(const SharedEncounterDb& shared, const std::filesystem::path& file,
                                   const std::string& url, const FetchOptions& options) {
    // The fetch compares against a snapshot, which may be out of date by the time it ends;
    // install_if_newer() checks the version again.
    auto copy = shared->copy();
    auto newer = fetch_remote_encounter_db(copy, url, options);
    if (!newer) return false;
    return shared->install_if_newer(std::move(*newer), file);
}

bool refresh_encounter_db_at_start(const SharedEncounterDb& shared) {
    return refresh_encounter_db_at_start(shared, default_file_path(), encounters_url());
}

std::filesystem::path default_file_path() { return settings::data_dir() / core::kEncounterDbFile; }

}  // namespace korvalen::encounter_db
