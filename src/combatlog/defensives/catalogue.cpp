/*
 * Supplies the table of defensive spells, from a cache file or from text compiled into the
 * program. Both texts go through the same strict reader, and the two tables are never merged. Any
 * failure with the cache leads silently to the built-in text, behind which there is no further
 * fallback, so a fault there is fatal.
 */
#include "combatlog/defensives/catalogue.hpp"

#include "combatlog/defensives/records_json.hpp"
#include "core/data_files.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

#include <fstream>
#include <sstream>

namespace korvalen::combatlog {

namespace {

constexpr std::string_view kBuiltin =
#include "combatlog/defensives/builtin_defensives.inc"
    ;

}  // namespace

std::string_view builtin_defensives_json() { return kBuiltin; }

CatalogueRead read_defensive_catalogue(std::string_view text) {
    CatalogueRead out;
    // CatalogueRead::ok() looks only at the error text, so a failure without a message is given
    // one; otherwise it would pass as a readable, empty catalogue.
    auto r = strict_json::from_text<std::vector<DefSpell>>(text);
    if (r.ok())
        out.entries = std::move(*r);
    else
        out.error = r.error.empty() ? "unreadable catalogue" : r.error;
    return out;
}

std::vector<DefSpell> load_defensive_table(const std::filesystem::path& data_dir) {
    std::ifstream in(data_dir / core::kDefensivesCacheFile, std::ios::binary);
    if (in) {
        std::ostringstream buf;
        buf << in.rdbuf();
        std::string text = buf.str();
        if (!in.bad() && util::valid_utf8(text)) {
            auto r = read_defensive_catalogue(text);
            if (r.ok() && !r.entries.empty()) return std::move(r.entries);
        }
    }
    auto builtin = read_defensive_catalogue(kBuiltin);
    if (!builtin.ok() || builtin.entries.empty()) log::fatal_stop("invalid embedded defensives.json");
    return std::move(builtin.entries);
}

}  // namespace korvalen::combatlog
