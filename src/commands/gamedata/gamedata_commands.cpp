/*
 * Registers four commands around game data: two describe the loaded encounter database, one of
 * them after trying a refresh, one stores a checked JSON text in the data directory, and one
 * downloads a text from the service. The argument and answer structs come first with their key
 * lists, then private helpers, then the handlers. The database handlers ask for the application
 * state on each call, so they can be registered before it exists and answer state_not_managed
 * until then. A download passes an address check, the redirect loop and, for gzip bodies,
 * inflation and a UTF-8 check.
 */
#include "commands/gamedata/gamedata_commands.hpp"

#include "cloud/http.hpp"
#include "combatlog/defensives/catalogue.hpp"
#include "commands/registry/registry.hpp"
#include "core/backend_error.hpp"
#include "core/data_files.hpp"
#include "encounters/db/records_json.hpp"
#include "encounters/db/store.hpp"
#include "encounters/refresh/refresh.hpp"
#include "util/atomic_file.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace korvalen::commands {

// The description of the loaded encounter database (its raids as the database holds them).
struct EncounterDbInfo {
    std::uint32_t schema_version = 0;
    std::string generated_at;
    std::uint64_t encounter_count = 0;
    std::string url;
    std::vector<encounter_db::CurrentRaid> current_raids;
};

namespace {
// The argument is a JSON document carried as a string, not as a nested object, so its exact text
// can be stored.
struct DefensivesArgs {
    std::string json;
};
struct FetchArgs {
    std::string url;
};
}  // namespace
}  // namespace korvalen::commands

namespace korvalen::strict_json {
using namespace korvalen::commands;
// A specialisation must sit in a namespace that encloses its template, which is why
// korvalen::commands is closed above and reopened below. The using directive also makes the
// argument structs of the unnamed namespace visible here.
template <>
struct Record<EncounterDbInfo> {
    static constexpr std::string_view name = "EncounterDbInfo";
    static constexpr auto fields =
        std::make_tuple(field("schema_version", &EncounterDbInfo::schema_version),
                        field("generated_at", &EncounterDbInfo::generated_at),
                        field("encounter_count", &EncounterDbInfo::encounter_count),
                        field("url", &EncounterDbInfo::url), field("current_raids", &EncounterDbInfo::current_raids));
};
template <>
struct Record<DefensivesArgs> {
    static constexpr std::string_view name = "DefensivesArgs";
    static constexpr auto fields = std::make_tuple(field("json", &DefensivesArgs::json, Need::Required));
};
template <>
struct Record<FetchArgs> {
    static constexpr std::string_view name = "FetchArgs";
    static constexpr auto fields = std::make_tuple(field("url", &FetchArgs::url, Need::Required));
};
}  // namespace korvalen::strict_json

namespace korvalen::commands {

namespace fs = std::filesystem;
using core::BackendError;

namespace {

constexpr log::ModuleLogger<"korvalen::commands"> lg;

constexpr std::size_t kMaxBody = 32u * 1024 * 1024;
// A body within kMaxBody can inflate to many times its size, so the output needs a limit of its
// own.
constexpr std::size_t kMaxInflated = 64u * 1024 * 1024;

// Makes the message an error value. The handler of gamedata_fetch answers with a std::string, so
// returning the bare message there would pass it off as the fetched text.
BackendError refuse(const std::string& message) { return fail(message); }

EncounterDbInfo describe(const encounter_db::EncounterDb& db) {
    EncounterDbInfo info;
    info.schema_version = db.schema_version;
    info.generated_at = db.generated_at;
    info.encounter_count = db.encounters.size();
    info.url = encounter_db::encounters_url();
    // Full raid entries win. Bare encounter ids are used only when there are none, and with
    // neither the list stays empty.
    if (!db.current_raids.empty()) {
        info.current_raids = db.current_raids;
    } else if (!db.current_encounter_ids.empty()) {
        std::vector<std::uint32_t> ids(db.current_encounter_ids.begin(), db.current_encounter_ids.end());
        // Sorting makes the answer independent of the container's order: ids 30, 10, 20 become one
        // raid with id 0, an empty name and the list 10, 20, 30.
        std::sort(ids.begin(), ids.end());
        info.current_raids.push_back({0, "", std::move(ids)});
    }
    return info;
}

// "scheme://host[:port]" in lower case, or empty when the address has no plain authority.
std::string origin_of(const std::string& url) {
    const auto sep = url.find("://");
    if (sep == std::string::npos) return {};
    const auto end = url.find_first_of("/?#", sep + 3);
    std::string origin = url.substr(0, end);
    const std::string authority = origin.substr(sep + 3);
    // With an "@" the text in front of it is user information and not the host, and some URL
    // parsers read a backslash as a slash. Such an address has no single clear host to compare.
    if (authority.empty() || authority.find_first_of("@\\ ") != std::string::npos) return {};
    return util::ascii_lower(origin);
}

// Inflates a gzip body; the error text on failure.
std::string gunzip(const std::string& in, std::string& out) {
    // Appends to out as it goes, so after an error out may hold part of the text and the caller
    // must drop it. An empty return value means success.
    z_stream zs{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer; a bare zlib or
    // deflate stream fails.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return "gzip: cannot initialise";
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    char buf[65536];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            std::string msg = std::string("gzip: ") + (zs.msg ? zs.msg : "corrupt stream");
            inflateEnd(&zs);
            return msg;
        }
        out.append(buf, sizeof buf - zs.avail_out);
        // Checked after each chunk, so out exceeds the limit by at most one 64 KiB buffer before
        // the loop stops.
        if (out.size() > kMaxInflated) {
            inflateEnd(&zs);
            return "gzip: decompressed body too large";
        }
        // Input used up with room left in the buffer means inflate has nothing more to give, so
        // the stream was cut short. With a full buffer more output may be pending, and the loop
        // goes on.
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
            inflateEnd(&zs);
            return "gzip: unexpected end of stream";
        }
    }
    inflateEnd(&zs);
    return {};
}

constexpr int kMaxRedirects = 10;

// GET `url`, following redirects as a browser would (at most kMaxRedirects, never from https
// down to plain http): a redirect's own body is never taken for the file. An error status is
// a failure; any other final answer is the file.
util::Result<cloud::HttpResponse, std::string> fetch_following_redirects(const std::string& first) {
    std::string url = first;
    for (int hop = 0;; ++hop) {
        cloud::HttpRequest req;
        req.url = url;
        // Applies to one request. With ten redirects there can be eleven requests, so a whole
        // fetch may take up to 330 s.
        req.timeout = std::chrono::seconds(30);
        req.max_body_bytes = kMaxBody;
        auto res = cloud::http_send(req);
        if (!res.ok()) return res.error.message;
        const long status = res.response->status;
        if (status >= 400 && status <= 599) return "HTTP status " + std::to_string(status) + " for url (" + url + ")";
        if (status < 300 || status > 399) return std::move(*res.response);
        // Refers into res, which ends with this pass of the loop; the assignment to url below
        // copies the text in time.
        const std::string& next = res.response->redirect_url;
        if (next.empty()) return "HTTP status " + std::to_string(status) + " without a location for url (" + url + ")";
        // Hops 0 to 9 may each follow a redirect. At hop 10 the test is 11 > 10, so an eleventh
        // redirect is refused.
        if (hop + 1 > kMaxRedirects) return "too many redirects for url (" + first + ")";
        if (std::string why = cloud::check_url(next); !why.empty()) return "redirect refused: " + why;
        if (url.starts_with("https:") && !next.starts_with("https:"))
            return std::string("redirect refused: from https to plain http");
        url = next;
    }
}

}  // namespace

std::string gamedata_url_refusal(const std::string& url) {
    const std::string origin = origin_of(url);
    // Must come before the comparison: a base without a usable origin would also give an empty
    // string and would match.
    if (origin.empty()) return "not an address of the service: " + url;
    // Compares whole origins, not prefixes, so a host that merely begins with the service's name
    // does not match. Both sides go through origin_of, which makes the case of letters irrelevant.
    const bool ours = origin == origin_of(cloud::api_base()) || origin == origin_of(cloud::web_base());
    if (!ours) return "not an address of the service: " + url;
    if (std::string why = cloud::check_url(url); !why.empty()) return why;
    return {};
}

void register_gamedata_commands(CommandRegistry& r, GamedataCommandLinks links) {
    // The handlers outlive this call, so they share ownership of the links instead of referring to
    // a local.
    auto l = std::make_shared<GamedataCommandLinks>(std::move(links));
    auto describe_loaded = [l]() -> CommandResult<EncounterDbInfo> {
        auto st = l->state ? l->state() : nullptr;
        if (!st || !st->encounter_db) return state_not_managed();
        // The description is built inside the read callback and returned by value, so nothing of
        // the database is used after the read ends.
        return st->encounter_db->read([](const encounter_db::EncounterDb& db) { return describe(db); });
    };
    r.add_typed<NoArgs, EncounterDbInfo>(
        {"get_encounter_db_info", RunOn::Task},
        [describe_loaded](const NoArgs&, const Invocation&) { return describe_loaded(); });
    r.add_typed<NoArgs, EncounterDbInfo>(
        {"reload_encounter_db", RunOn::Network},
        [l, describe_loaded](const NoArgs&, const Invocation&) -> CommandResult<EncounterDbInfo> {
            // Looked up here because the refresh needs the database cell. The refresh result is
            // dropped on purpose: if it brings nothing new, the command still succeeds and
            // describes the database that is loaded.
            auto st = l->state ? l->state() : nullptr;
            if (!st || !st->encounter_db) return state_not_managed();
            (void)encounter_db::refresh_encounter_db_at_start(st->encounter_db, l->data_dir / core::kEncounterDbFile,
                                                              encounter_db::encounters_url());
            return describe_loaded();
        });
    r.add_typed<DefensivesArgs, Unit>(
        {"set_defensives_cache", RunOn::Task},
        [l](const DefensivesArgs& args, const Invocation&) -> CommandResult<Unit> {
            // Parsing serves only as a check: the text is stored as received, and a text that does
            // not parse leaves the existing file untouched.
            auto read = combatlog::read_defensive_catalogue(args.json);
            if (!read.ok()) return refuse("invalid defensives JSON: " + read.error);
            const fs::path file = l->data_dir / core::kDefensivesCacheFile;
            if (auto err = util::write_file_atomically(file, args.json, 0644)) {
                return refuse("write defensives cache: " + std::string(std::strerror(err->error)));
            }
            lg()->info("defensives cache updated → {}", file.string());
            return Unit{};
        });
    r.add_typed<FetchArgs, std::string>({"gamedata_fetch", RunOn::Network},
                                        [](const FetchArgs& args, const Invocation&) -> CommandResult<std::string> {
                                            if (std::string why = gamedata_url_refusal(args.url); !why.empty())
                                                return refuse(why);
                                            auto fetched = fetch_following_redirects(args.url);
                                            if (!fetched) return refuse(fetched.error());
                                            const std::string& body = fetched->body;
                                            // Gzip is recognised by its two leading bytes, not by
                                            // a response header. The casts matter where char is
                                            // signed: 0x8b would then be negative and never equal
                                            // the constant.
                                            if (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x1f &&
                                                static_cast<unsigned char>(body[1]) == 0x8b) {
                                                std::string text;
                                                if (std::string err = gunzip(body, text); !err.empty())
                                                    return refuse(err);
                                                // Inflated text must be valid UTF-8 or the command
                                                // fails, whereas a plain body goes through
                                                // utf8_lossy below and is not refused for its
                                                // encoding.
                                                if (!util::valid_utf8(text))
                                                    return refuse("gzip: stream did not contain valid UTF-8");
                                                return text;
                                            }
                                            return strict_json::utf8_lossy(body);
                                        });
}

}  // namespace korvalen::commands
