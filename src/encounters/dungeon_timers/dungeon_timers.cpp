/*
 * Decides whether a keystone run was in time, from its rating, its duration or both. The time
 * limits come from an embedded JSON text that is parsed into a table on first use and then shared
 * for the rest of the run. A rating, when there is one, settles the verdict and the table only
 * serves to cross-check it; without a rating the table decides alone. The verdict is finally
 * mapped to the word used for an upload.
 */
#include "encounters/dungeon_timers/dungeon_timers.hpp"

#include "util/log.hpp"
#include "util/strict_json.hpp"

#include <atomic>
#include <map>
#include <mutex>

namespace korvalen::dungeon_timers {

namespace {

constexpr log::ModuleLogger<"korvalen::dungeon_timers"> lg;

// Keystone time limits: map id (as the combat log gives it for a keystone run) -> seconds.
constexpr std::string_view kSeed = R"SEED({
  "643": 2040,
  "657": 1800,
  "658": 1800,
  "670": 2040,
  "725": 1800,
  "959": 3600,
  "960": 1800,
  "961": 2700,
  "962": 2700,
  "994": 2700,
  "1001": 2700,
  "1004": 2700,
  "1007": 3300,
  "1011": 3000,
  "1175": 1800,
  "1176": 1980,
  "1182": 3300,
  "1195": 1800,
  "1208": 1800,
  "1209": 1680,
  "1279": 1980,
  "1358": 5100,
  "1456": 2100,
  "1458": 1980,
  "1466": 1800,
  "1477": 2280,
  "1492": 1440,
  "1493": 1980,
  "1501": 2160,
  "1516": 2700,
  "1571": 1800,
  "1594": 1980,
  "1651": 2100,
  "1677": 2100,
  "1753": 1200,
  "1754": 1800,
  "1762": 2520,
  "1763": 1800,
  "1771": 2160,
  "1822": 1980,
  "1841": 1800,
  "1862": 2220,
  "1864": 2520,
  "1877": 2160,
  "2097": 1920,
  "2284": 2460,
  "2285": 2340,
  "2286": 1860,
  "2287": 1920,
  "2289": 2280,
  "2290": 1800,
  "2291": 2580,
  "2293": 2040,
  "2441": 1800,
  "2451": 2100,
  "2515": 2250,
  "2516": 2400,
  "2519": 1980,
  "2520": 2100,
  "2521": 1800,
  "2526": 1860,
  "2527": 2100,
  "2579": 2160,
  "2648": 1740,
  "2649": 1950,
  "2651": 1860,
  "2652": 1980,
  "2660": 1800,
  "2661": 1980,
  "2662": 1860,
  "2669": 2100,
  "2773": 1980,
  "2805": 1980,
  "2811": 2040,
  "2830": 1860,
  "2874": 1980,
  "2915": 1800
}
)SEED";

// Kept outside the table's accessor so that asking whether the table exists does not build it.
std::atomic<bool> g_built{false};

// Decimal digits with one optional leading plus sign, within 32 bits.
std::optional<std::uint32_t> parse_map_id(std::string_view key) {
    if (key.starts_with('+')) key.remove_prefix(1);
    // Refuses an empty key and a lone plus sign.
    if (key.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after every digit, so the 64-bit value cannot overflow however long the key is.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Anything but Timed reads as "depleted", so callers must not pass Unknown; the mismatch warning
// below passes only the two decided verdicts.
const char* verdict_word(MplusVerdict v) { return v == MplusVerdict::Timed ? "timed" : "depleted"; }

}  // namespace

// The view points at a constant with static lifetime, so it stays valid for the whole run.
std::string_view seed_text() { return kSeed; }

TimerTable build_timer_table(std::string_view seed) {
    TimerTable table;
    auto parsed = strict_json::from_text<std::map<std::string, std::uint32_t>>(seed);
    if (!parsed.ok()) {
        lg()->warn("dungeon timers: seed unparseable ({}) \u2014 timed/depleted unknown", parsed.error);
        // With an empty table no map has a limit, so verdicts then rest on the rating alone.
        return table;
    }
    // Keys that are not map ids are skipped without a message. Keys come in text order, so if
    // "+643" and "643" were both there, the plain one would be stored last and win.
    for (const auto& [key, limit] : *parsed)
        if (auto id = parse_map_id(key)) table[*id] = limit;
    return table;
}

const TimerTable& dungeon_timer_table() {
    // A local static is initialised once even when several threads arrive together; the others
    // wait until it is ready.
    static const TimerTable table = [] {
        auto t = build_timer_table(kSeed);
        // Set after the build, also when the seed could not be parsed and the table is empty.
        g_built = true;
        return t;
    }();
    return table;
}

bool dungeon_timer_table_built() { return g_built.load(); }

MplusVerdict mplus_timed_verdict(std::uint32_t map_id, std::optional<std::uint64_t> duration_ms,
                                 std::optional<double> run_rating) {
    std::optional<MplusVerdict> timer;
    std::uint32_t limit_s = 0;
    // Map id 0 skips the lookup, and so does not trigger the building of the table.
    if (map_id != 0) {
        const auto& table = dungeon_timer_table();
        auto it = table.find(map_id);
        if (it != table.end() && duration_ms) {
            limit_s = it->second;
            // The limit itself still counts as in time: with 1800 s, 1800000 ms is timed and
            // 1800001 ms is depleted. Widening before the multiplication keeps large limits from
            // wrapping at 32 bits.
            timer = *duration_ms <= static_cast<std::uint64_t>(limit_s) * 1000 ? MplusVerdict::Timed
                                                                               : MplusVerdict::Depleted;
        }
    }
    if (!run_rating) return timer.value_or(MplusVerdict::Unknown);
    // NaN compares false, so it counts as depleted like 0 and negative figures.
    auto rating = *run_rating > 0 ? MplusVerdict::Timed : MplusVerdict::Depleted;
    // A mismatch is only logged and the rating is returned regardless. `timer` is set only when a
    // duration was given, so `duration_ms` holds a value here.
    if (timer && *timer != rating) {
        lg()->warn(
            "m+ verdict mismatch on map {}: rating says {}, timer table says {} (run {} ms vs {} s) \u2014 the timer "
            "table is probably wrong",
            map_id, verdict_word(rating), verdict_word(*timer), *duration_ms, limit_s);
    }
    return rating;
}

const char* upload_result_text(MplusVerdict v) {
    switch (v) {
        case MplusVerdict::Timed:
            return "in_time";
        case MplusVerdict::Depleted:
            return "depleted";
        case MplusVerdict::Unknown:
            // Leaves the switch for the shared "other" below, which also ends the function for a
            // value outside the enumerators.
            break;
    }
    return "other";
}

}  // namespace korvalen::dungeon_timers
